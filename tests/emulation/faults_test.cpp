// Tests of the fault layer in both its modes, counting and no-O_DIRECT: linked into this program
// and driven by its controls and the environment, and preloaded into faults_probe, a program that
// does not link it, driven by the environment.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/faults.h"
#include "support/run_process.h"
#include "support/test_support.h"

// The checked forms exist in the C library's headers only in fortified builds.
extern "C" int __open_2(const char*, int);
extern "C" int __open64_2(const char*, int);
extern "C" int __openat_2(int, const char*, int);
extern "C" int __openat64_2(int, const char*, int);

namespace {

using kesto_test::ScopedFaults;
using kesto_test::ScopedODirectRefusal;
using kesto_test::TempDir;

// Joins directory, stem and number, so that ("/t", "f", 2) gives /t/f2. The three calls of a case
// thereby work on separate files, and a check can tell which of them took effect.
std::string numbered(const std::string& dir, const char* name, int i) { return dir + "/" + name + std::to_string(i); }

// lstat looks at the name itself, so a symbolic link would count as existing whatever it points
// to. Nothing is opened to find out.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The bytes are copied by range and not as a C string, so a NUL inside the file survives. The
// pwrite cases depend on that when they compare a log with a hole in it.
std::string contents(const std::string& path) {
  const auto bytes = kesto_test::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// 0 when the call worked, else its errno.
int result(bool ok) { return ok ? 0 : errno; }

// A file holding `text`, made through descriptor calls only.
void put_fd(const std::string& path, const std::string& text = "data") {
  // One open, one write and one close, which is the 3 that the counting test expects of this
  // helper. A case whose own kind is open, write or close must not prepare its files with it, or
  // the preparation would use up the count.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A failed ASSERT leaves this helper but not the test that called it; the test goes on with the
  // failure recorded.
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A file holding `text`, made through stdio calls only.
void put_stdio(const std::string& path, const std::string& text = "data") {
  // One fopen, one fwrite and one fclose, counted under those names and not as open, write or
  // close. That is why the checked-open cases can prepare a file with this helper while opens are
  // being counted.
  FILE* stream = std::fopen(path.c_str(), "w");
  ASSERT_NE(stream, nullptr) << path;
  EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), stream), text.size());
  std::fclose(stream);
}

// The directory's descriptor, for the *at calls.
class DirFd {
 public:
  // The directory is opened with open and released with close, while the cases that use it count
  // openat, renameat, unlinkat or linkat. Going through openat here would add a second counted
  // call to the openat cases.
  explicit DirFd(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~DirFd() { ::close(fd_); }
  // Copying is ruled out because two owners of one number would close it twice, and the second
  // close could hit a descriptor opened in between.
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The i-th call of a case's entry point on files under `dir`: 0, or the errno it failed with.
using Call = int (*)(const std::string& dir, int i);
// What the three calls left behind, the second one having done nothing.
using Check = void (*)(const std::string& dir);

// One row of the table behind FaultedCall. The two names differ where several entry points share a
// kind: creat and open64 both count as open, and renameat2 counts as renameat.
struct CallCase {
  const char* name;  // the entry point
  const char* op;    // the call name it counts as
  Call call;
  Check check;  // null where a call leaves nothing to see
};

// googletest finds this overload by argument-dependent lookup and shows the entry point's name in
// its messages instead of the raw bytes of the struct.
void PrintTo(const CallCase& c, std::ostream* out) { *out << c.name; }

// Files 1 and 3 prove that the calls around the fault really ran. File 2's absence proves that the
// refused call did not take effect before reporting its error.
void only_second_missing(const std::string& dir, const char* name) {
  EXPECT_TRUE(exists(numbered(dir, name, 1)));
  EXPECT_FALSE(exists(numbered(dir, name, 2)));
  EXPECT_TRUE(exists(numbered(dir, name, 3)));
}

void f_only_second_missing(const std::string& dir) { only_second_missing(dir, "f"); }

// Each file held "data" before an open with O_TRUNC. Files 1 and 3 were emptied, and file 2 still
// has its text, so the refused open did not truncate on its way to failing.
void only_second_kept_data(const std::string& dir) {
  EXPECT_EQ(contents(numbered(dir, "f", 1)), "");
  EXPECT_EQ(contents(numbered(dir, "f", 2)), "data");
  EXPECT_EQ(contents(numbered(dir, "f", 3)), "");
}

// Serves both renames and links: g1 and g3 exist, g2 does not, and f2 is still there under its old
// name. Whether f1 and f3 remain differs between the two, so it is not checked.
void only_second_not_moved(const std::string& dir) {
  only_second_missing(dir, "g");
  EXPECT_TRUE(exists(numbered(dir, "f", 2)));
}

void only_second_left(const std::string& dir) {
  EXPECT_FALSE(exists(numbered(dir, "f", 1)));
  EXPECT_TRUE(exists(numbered(dir, "f", 2)));
  EXPECT_FALSE(exists(numbered(dir, "f", 3)));
}

// All three calls write to one log, each its own digit. The result "13" shows that the second
// digit was dropped and the third still arrived.
void log_has_first_and_third(const std::string& dir) { EXPECT_EQ(contents(dir + "/log"), "13"); }

// The error is passed in already computed, so errno has been read before this close can overwrite
// it. A negative descriptor, from a failed open, is skipped.
int closed(int fd, int error) {
  if (fd >= 0) ::close(fd);
  return error;
}

int open_and_close(int fd) { return closed(fd, result(fd >= 0)); }

// Writes the digit of call `i` to dir/log with `write_one`, which returns whether it wrote.
template <typename WriteOne>
int write_digit(const std::string& dir, int i, int flags, WriteOne write_one) {
  // O_CREAT without O_TRUNC lets the three calls of a case share the log: the first makes it, the
  // later ones keep what it holds. This open and the close below are of other kinds than the
  // writes being counted.
  const int fd = ::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  // Turns the call number into its character, 3 into '3'. This holds for a single digit, and the
  // cases pass 1 to 3.
  const char digit = static_cast<char>('0' + i);
  return closed(fd, result(write_one(fd, digit)));
}

// Every call opens the log afresh, with its offset at 0. O_APPEND puts the digit at the end;
// without it the third call would overwrite the "1" and leave just "3".
template <typename WriteOne>
int append_digit(const std::string& dir, int i, WriteOne write_one) {
  return write_digit(dir, i, O_APPEND, write_one);
}

// Sizes the log to 10, 20 and 30 bytes in turn. With the second call refused the sizes seen are
// 10, 10 and 30, so the file has the requested size exactly when the call reported success.
int truncate_to_tens(const std::string& dir, int i, int (*truncate)(int, off_t)) {
  const int fd = ::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int error = result(truncate(fd, i * 10) == 0);
  struct stat st {};
  ::fstat(fd, &st);
  // The comparison works in both directions: a success that left the size alone fails it, and so
  // does an error that changed the size. For i = 2 both sides are false, since the size is 10 and
  // not 20.
  EXPECT_EQ(st.st_size == i * 10, error == 0) << "a failed ftruncate changed the size";
  return closed(fd, error);
}

// Each function runs with i = 1, 2 and 3 while the second call of kind `op` is set to fail. It
// must therefore make exactly one call of that kind and do its preparation and clean-up with calls
// of other kinds, or the total of 3 no longer holds.
const CallCase kCallCases[] = {
    {"open", "open",
     [](const std::string& d, int i) {
       return open_and_close(::open(numbered(d, "f", i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
     },
     f_only_second_missing},
    {"open64", "open",
     [](const std::string& d, int i) {
       return open_and_close(::open64(numbered(d, "f", i).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
     },
     f_only_second_missing},
    {"creat", "open",
     [](const std::string& d, int i) { return open_and_close(::creat(numbered(d, "f", i).c_str(), 0644)); },
     f_only_second_missing},
    {"creat64", "open",
     [](const std::string& d, int i) { return open_and_close(::creat64(numbered(d, "f", i).c_str(), 0644)); },
     f_only_second_missing},
    {"__open_2", "open",
     [](const std::string& d, int i) {
       // The checked forms have no mode parameter and so cannot create a file. It is made
       // beforehand, and with stdio calls, because put_fd would itself add an open to the kind
       // being counted.
       put_stdio(numbered(d, "f", i));
       return open_and_close(__open_2(numbered(d, "f", i).c_str(), O_WRONLY | O_TRUNC));
     },
     only_second_kept_data},
    {"__open64_2", "open",
     [](const std::string& d, int i) {
       put_stdio(numbered(d, "f", i));
       return open_and_close(__open64_2(numbered(d, "f", i).c_str(), O_WRONLY | O_TRUNC));
     },
     only_second_kept_data},
    {"openat", "openat",
     [](const std::string& d, int i) {
       const DirFd dir(d);
       return open_and_close(::openat(dir.get(), ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
     },
     f_only_second_missing},
    {"openat64", "openat",
     [](const std::string& d, int i) {
       const DirFd dir(d);
       return open_and_close(::openat64(dir.get(), ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
     },
     f_only_second_missing},
    {"__openat_2", "openat",
     [](const std::string& d, int i) {
       // Preparing with put_stdio and opening the directory with plain open both stay outside the
       // openat kind, which leaves the checked call as the one that counts.
       put_stdio(numbered(d, "f", i));
       const DirFd dir(d);
       return open_and_close(__openat_2(dir.get(), ("f" + std::to_string(i)).c_str(), O_WRONLY | O_TRUNC));
     },
     only_second_kept_data},
    {"__openat64_2", "openat",
     [](const std::string& d, int i) {
       put_stdio(numbered(d, "f", i));
       const DirFd dir(d);
       return open_and_close(__openat64_2(dir.get(), ("f" + std::to_string(i)).c_str(), O_WRONLY | O_TRUNC));
     },
     only_second_kept_data},
    {"fopen", "fopen",
     [](const std::string& d, int i) {
       FILE* stream = std::fopen(numbered(d, "f", i).c_str(), "w");
       const int error = result(stream != nullptr);
       if (stream != nullptr) std::fclose(stream);
       return error;
     },
     f_only_second_missing},
    {"fopen64", "fopen",
     [](const std::string& d, int i) {
       // The mode "a+" creates a missing file just as "w" does, so the same check on which files
       // exist serves both stdio opens.
       FILE* stream = ::fopen64(numbered(d, "f", i).c_str(), "a+");
       const int error = result(stream != nullptr);
       if (stream != nullptr) std::fclose(stream);
       return error;
     },
     f_only_second_missing},
    {"write", "write",
     [](const std::string& d, int i) {
       return append_digit(d, i, [](int fd, char digit) { return ::write(fd, &digit, 1) == 1; });
     },
     log_has_first_and_third},
    {"writev", "writev",
     [](const std::string& d, int i) {
       return append_digit(d, i, [](int fd, char digit) {
         iovec part{&digit, 1};
         return ::writev(fd, &part, 1) == 1;
       });
     },
     log_has_first_and_third},
    {"pwrite", "pwrite",
     [](const std::string& d, int i) {
       // Digit i goes to offset i - 1, that is 0, 1 and 2, without O_APPEND, since on Linux pwrite
       // to an appending descriptor ignores the offset. The refused second write leaves a hole at
       // offset 1 that reads back as a zero byte.
       return write_digit(d, i, 0, [i](int fd, char digit) { return ::pwrite(fd, &digit, 1, i - 1) == 1; });
     },
     [](const std::string& d) {
       // The literal is split so that the escape ends after \0; written in one piece, \03 would be
       // a single octal character. The length 3 is given because a plain C string would end at the
       // zero byte.
       EXPECT_EQ(contents(d + "/log"), std::string("1\0"
                                                   "3",
                                                   3));
     }},
    {"pwrite64", "pwrite",
     [](const std::string& d, int i) {
       return write_digit(d, i, 0, [i](int fd, char digit) { return ::pwrite64(fd, &digit, 1, i - 1) == 1; });
     },
     [](const std::string& d) {
       EXPECT_EQ(contents(d + "/log"), std::string("1\0"
                                                   "3",
                                                   3));
     }},
    {"fwrite", "fwrite",
     [](const std::string& d, int i) {
       FILE* stream = std::fopen((d + "/log").c_str(), "a");
       const char digit = static_cast<char>('0' + i);
       // A successful fwrite puts the digit in the stream's buffer, and the fclose below writes it
       // out. A refused one must leave the buffer empty, or that close would still bring the 2
       // into the log.
       const int error = result(std::fwrite(&digit, 1, 1, stream) == 1);
       std::fclose(stream);
       return error;
     },
     log_has_first_and_third},
    // A failed flush did nothing: its bytes wait in the buffer, and the close writes them.
    {"fflush", "fflush",
     [](const std::string& d, int i) {
       FILE* stream = std::fopen((d + "/log").c_str(), "a");
       const char digit = static_cast<char>('0' + i);
       std::fwrite(&digit, 1, 1, stream);
       const int error = result(std::fflush(stream) == 0);
       // The log is read here through another open, which sees bytes that were flushed but not
       // those still in the stream's buffer. After the refused flush the log holds "1" without the
       // 2, and the fclose below then adds it, hence the final "123".
       EXPECT_EQ(contents(d + "/log").find(digit) != std::string::npos, error == 0);
       std::fclose(stream);
       return error;
     },
     [](const std::string& d) { EXPECT_EQ(contents(d + "/log"), "123"); }},
    {"fsync", "fsync",
     [](const std::string& d, int) {
       const int fd = ::open((d + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
       // A sync leaves nothing a reader of the file could see, so this case has no check and rests
       // on the return values and the count.
       return closed(fd, result(::fsync(fd) == 0));
     },
     nullptr},
    {"fdatasync", "fdatasync",
     [](const std::string& d, int) {
       const int fd = ::open((d + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
       return closed(fd, result(::fdatasync(fd) == 0));
     },
     nullptr},
    {"ftruncate", "ftruncate", [](const std::string& d, int i) { return truncate_to_tens(d, i, ::ftruncate); },
     nullptr},
    {"ftruncate64", "ftruncate", [](const std::string& d, int i) { return truncate_to_tens(d, i, ::ftruncate64); },
     nullptr},
    // The descriptor is released also when close fails (the fixture counts descriptors).
    {"close", "close",
     [](const std::string& d, int i) {
       const int fd = ::open(numbered(d, "f", i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
       // The error is taken before the fcntl below, which is expected to fail and sets errno
       // itself.
       const int error = result(::close(fd) == 0);
       EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor outlived its close";
       return error;
     },
     nullptr},
    // A failed fclose releases the stream and its descriptor and loses the buffered bytes.
    {"fclose", "fclose",
     [](const std::string& d, int i) {
       FILE* stream = std::fopen(numbered(d, "f", i).c_str(), "w");
       // One byte stays in the stream's buffer, so the fclose has something to write. File 2
       // exists because its fopen succeeded, but it ends up empty, as its byte is lost with the
       // failed close.
       std::fwrite("x", 1, 1, stream);
       return result(std::fclose(stream) == 0);
     },
     [](const std::string& d) {
       EXPECT_EQ(contents(numbered(d, "f", 1)), "x");
       EXPECT_EQ(contents(numbered(d, "f", 2)), "");
       EXPECT_EQ(contents(numbered(d, "f", 3)), "x");
     }},
    {"rename", "rename",
     [](const std::string& d, int i) {
       // Making the source file counts as open, write and close, so it does not disturb the
       // counting of renames. The cases for links and removals below rely on the same separation.
       put_fd(numbered(d, "f", i));
       return result(std::rename(numbered(d, "f", i).c_str(), numbered(d, "g", i).c_str()) == 0);
     },
     only_second_not_moved},
    {"renameat", "renameat",
     [](const std::string& d, int i) {
       put_fd(numbered(d, "f", i));
       const DirFd dir(d);
       const std::string n = std::to_string(i);
       return result(::renameat(dir.get(), ("f" + n).c_str(), dir.get(), ("g" + n).c_str()) == 0);
     },
     only_second_not_moved},
    {"renameat2", "renameat",
     [](const std::string& d, int i) {
       put_fd(numbered(d, "f", i));
       const DirFd dir(d);
       const std::string n = std::to_string(i);
       // With flags 0 the call behaves as renameat does, so it shares that kind's name and its
       // check.
       return result(::renameat2(dir.get(), ("f" + n).c_str(), dir.get(), ("g" + n).c_str(), 0) == 0);
     },
     only_second_not_moved},
    {"unlink", "unlink",
     [](const std::string& d, int i) {
       put_fd(numbered(d, "f", i));
       return result(::unlink(numbered(d, "f", i).c_str()) == 0);
     },
     only_second_left},
    {"unlinkat", "unlinkat",
     [](const std::string& d, int i) {
       put_fd(numbered(d, "f", i));
       const DirFd dir(d);
       return result(::unlinkat(dir.get(), ("f" + std::to_string(i)).c_str(), 0) == 0);
     },
     only_second_left},
    {"remove", "remove",
     [](const std::string& d, int i) {
       put_fd(numbered(d, "f", i));
       return result(std::remove(numbered(d, "f", i).c_str()) == 0);
     },
     only_second_left},
    {"mkdir", "mkdir",
     [](const std::string& d, int i) { return result(::mkdir(numbered(d, "f", i).c_str(), 0755) == 0); },
     f_only_second_missing},
    {"link", "link",
     [](const std::string& d, int i) {
       put_fd(numbered(d, "f", i));
       return result(::link(numbered(d, "f", i).c_str(), numbered(d, "g", i).c_str()) == 0);
     },
     only_second_not_moved},
    {"linkat", "linkat",
     [](const std::string& d, int i) {
       put_fd(numbered(d, "f", i));
       const DirFd dir(d);
       const std::string n = std::to_string(i);
       return result(::linkat(dir.get(), ("f" + n).c_str(), dir.get(), ("g" + n).c_str(), 0) == 0);
     },
     only_second_not_moved},
};

// The members are initialised in the order they are declared, so temp_ must stay above dir_, which
// is computed from it. The parent_path of a path that ends in a slash removes just the slash:
// /tmp/x/ becomes /tmp/x.
class FaultsTest : public kesto_test::NoDescriptorLeak {
 protected:
  TempDir temp_;
  const std::string dir_ = std::filesystem::path(temp_.file("")).parent_path().string();
};

class FaultedCall : public FaultsTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(FaultedCall, OnlyTheSecondFailsAndItDoesNothing) {
  const CallCase& c = GetParam();
  {
    // The faults cover this block alone. The check further down reads files after the scope has
    // ended, so its own opens and reads cannot be counted or refused.
    ScopedFaults faults(dir_, c.op, 2, ENOSPC);
    EXPECT_EQ(c.call(dir_, 1), 0);
    EXPECT_EQ(c.call(dir_, 2), ENOSPC);
    EXPECT_EQ(c.call(dir_, 3), 0);
    // The refused call is part of the 3. A total of 4 or more would mean that an entry point was
    // counted twice, for instance once itself and once through a function it calls.
    EXPECT_EQ(faults.count(), 3u) << "each call counted once, and no call of another kind";
  }
  if (c.check != nullptr) c.check(dir_);
}

// Test names may hold only letters, digits and underscores, and googletest advises against
// underscores, so each one becomes a u: __open_2 turns into uuopenu2. The names must stay
// distinct, since googletest rejects duplicates.
INSTANTIATE_TEST_SUITE_P(EveryEntry, FaultedCall, ::testing::ValuesIn(kCallCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) ch = ch == '_' ? 'u' : ch;
  return name;
});

// Runs k from 1 to 6 over five writes, so the last round checks that a k beyond the calls made
// fails nothing. Each round has a log of its own.
TEST_F(FaultsTest, NthFailsExactlyTheKthCountedCall) {
  constexpr int kWrites = 5;
  for (int k = 1; k <= kWrites + 1; ++k) {
    SCOPED_TRACE(k);
    const std::string log = numbered(dir_, "log", k);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string expected;
    {
      // Counting starts with the log already open, so the layer has to place each write by its
      // descriptor and not by a path seen at open.
      ScopedFaults faults(dir_, "write", static_cast<unsigned long>(k), EDQUOT);
      for (int i = 1; i <= kWrites; ++i) {
        const char digit = static_cast<char>('0' + i);
        EXPECT_EQ(result(::write(fd, &digit, 1) == 1), i == k ? EDQUOT : 0) << "write " << i;
        // Collects the digits that should have arrived. For k = 2 that is "1345".
        if (i != k) expected += digit;
      }
      // Five in each round: the refused write counts, and counting goes on after the fault has
      // struck.
      EXPECT_EQ(faults.count(), static_cast<unsigned long>(kWrites));
    }
    ::close(fd);
    EXPECT_EQ(contents(log), expected);
  }
}

// Each k gets a new child that writes four digits one at a time. For k = 1 to 4 it must die by
// SIGKILL, and for k = 5 it runs out of writes and exits with 0.
TEST_F(FaultsTest, KillModeEndsAForkedChildRightBeforeTheKthCall) {
  const std::string all = "1234";
  for (int k = 1; k <= static_cast<int>(all.size()) + 1; ++k) {
    SCOPED_TRACE(k);
    const std::string log = numbered(dir_, "log", k);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Configured after the fork, in the child, so that the kill cannot strike the test program.
      // Codes 2 and 3 tell a refused configuration from a failed write, and _exit keeps the child
      // from running the parent's exit handlers.
      if (kesto_faults_configure(dir_.c_str(), "write", static_cast<unsigned long>(k), KESTO_FAULTS_KILL, EIO) != 0) {
        ::_exit(2);
      }
      // This open is not of the kind "write", so it does not move the count: the first digit is
      // call 1.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      for (const char digit : all) {
        if (::write(fd, &digit, 1) != 1) ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (k <= static_cast<int>(all.size())) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    // The kill comes before the k-th write takes effect, so k - 1 digits are left: "12" for k = 3,
    // and all of "1234" for k = 5.
    EXPECT_EQ(contents(log), all.substr(0, static_cast<size_t>(k - 1)));
  }
}

// Goes to `dir` for one scope.
class ScopedWorkingDirectory {
 public:
  // The member initialiser runs before the body, so "." is opened while it still means the old
  // directory. Opening it after the chdir would lose the way back.
  explicit ScopedWorkingDirectory(const std::string& dir) : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedWorkingDirectory() {
    EXPECT_EQ(::fchdir(previous_), 0);
    ::close(previous_);
  }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  int previous_;
};

// An open with O_DIRECT: 1 when the layer refused it, 0 when it went through.
int refused_direct_open(int dirfd, const char* path) {
  // Cleared so that the errno checked after a failure belongs to this open and not to an earlier
  // call.
  errno = 0;
  const int fd = ::openat(dirfd, path, O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd >= 0) return closed(fd, 0);
  // A file system without O_DIRECT support also answers EINVAL, so these tests need temporary
  // directories on one that has it. Any other error is recorded as a failure here, although 1 is
  // still returned.
  EXPECT_EQ(errno, EINVAL) << path << ": the open failed, but not as a refusal";
  return 1;
}

// ---- The directory rule, the same in every mode ------------------------------------------------

// One mode put in force for a directory, and what it does to one open of an existing file.
struct Mode {
  const char* name;
  void (*begin)(const std::string& dir);
  void (*end)();
  // How many times the mode acted on an open of `path` (relative to `dirfd`).
  int (*acts_on)(int dirfd, const char* path);
};

void PrintTo(const Mode& m, std::ostream* out) { *out << m.name; }

// The modes are reduced to one shape, begin, end and a number of effects per open, so that a
// single test can hold them all to the same directory rule.
const Mode kModes[] = {
    {"counting",
     [](const std::string& dir) {
       // Given 0 as the call to fail, the mode is used for counting alone, and acts_on below
       // requires its opens to succeed. Both kinds of open are listed, while acts_on itself goes
       // through openat.
       ASSERT_EQ(kesto_faults_configure(dir.c_str(), "open,openat", 0, KESTO_FAULTS_FAIL, EIO), 0);
     },
     [] { kesto_faults_reset(); },
     [](int dirfd, const char* path) {
       // The difference is taken around this one open. Opens that a place case makes beforehand,
       // such as that of a directory descriptor, are already in `before` and do not count as the
       // mode's effect.
       const unsigned long before = kesto_faults_count();
       const int fd = ::openat(dirfd, path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
       EXPECT_GE(fd, 0) << path;
       closed(fd, 0);
       return static_cast<int>(kesto_faults_count() - before);
     }},
    {"no_odirect_by_control", [](const std::string& dir) { ASSERT_EQ(kesto_faults_refuse_odirect(dir.c_str()), 0); },
     [] { kesto_faults_refuse_odirect(nullptr); }, refused_direct_open},
    {"no_odirect_from_environment",
     [](const std::string& dir) { ASSERT_EQ(::setenv("KESTO_NO_ODIRECT_DIR", dir.c_str(), 1), 0); },
     [] { ::unsetenv("KESTO_NO_ODIRECT_DIR"); }, refused_direct_open},
};

// The files of the rule's cases, all made before a mode is in force: dir/f and dir/sub/f; beside
// the directory other/f, other/link (to the directory) and a file whose name only starts like
// the directory's.
struct Places {
  std::string dir;
  std::string other;
  std::string sibling;
};

struct PlaceCase {
  const char* what;
  bool under;  // whether the file is under the directory
  // How many times the mode acted on the case's open, made with `acts_on`.
  std::function<int(const Places&, int (*acts_on)(int, const char*))> open;
};

// The path a descriptor is reopened through.
std::string through_proc(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Six ways to reach a file under the directory and four to reach one elsewhere. Several are chosen
// so that the text of the path misleads: a link from outside leads in, a .. from inside leads out,
// and a sibling shares the prefix.
const PlaceCase kPlaceCases[] = {
    {"a file in the directory", true,
     [](const Places& p, auto acts_on) { return acts_on(AT_FDCWD, (p.dir + "/f").c_str()); }},
    {"a file in a subdirectory", true,
     [](const Places& p, auto acts_on) { return acts_on(AT_FDCWD, (p.dir + "/sub/f").c_str()); }},
    {"a path relative to the working directory", true,
     [](const Places& p, auto acts_on) {
       // The object must live until the open is done. The return value is computed first and the
       // old working directory restored after it.
       const ScopedWorkingDirectory cwd(p.dir);
       return acts_on(AT_FDCWD, "f");
     }},
    {"a path relative to a directory descriptor", true,
     [](const Places& p, auto acts_on) {
       const DirFd dir(p.dir);
       return acts_on(dir.get(), "sub/f");
     }},
    {"a path through a symbolic link to the directory", true,
     [](const Places& p, auto acts_on) { return acts_on(AT_FDCWD, (p.other + "/link/f").c_str()); }},
    {"a descriptor of a file in the directory, reopened through /proc/self/fd", true,
     [](const Places& p, auto acts_on) {
       const int fd = ::open((p.dir + "/f").c_str(), O_RDONLY | O_CLOEXEC);
       // The argument is evaluated before closed() runs, so the descriptor is still open while its
       // /proc path is in use. After the close that path would name nothing, or another file.
       return closed(fd, acts_on(AT_FDCWD, through_proc(fd).c_str()));
     }},
    {"a file elsewhere", false,
     [](const Places& p, auto acts_on) { return acts_on(AT_FDCWD, (p.other + "/f").c_str()); }},
    {"a name that only starts like the directory", false,
     [](const Places& p, auto acts_on) { return acts_on(AT_FDCWD, p.sibling.c_str()); }},
    {"a path that leaves the directory through ..", false,
     [](const Places& p, auto acts_on) {
       const std::string other_name = std::filesystem::path(p.other).filename().string();
       // With /t/a as the directory and /t/b as the other, this is /t/a/sub/../../b/f, which
       // resolves to /t/b/f. It needs both temporary directories to have the same parent, and sub
       // to exist.
       return acts_on(AT_FDCWD, (p.dir + "/sub/../../" + other_name + "/f").c_str());
     }},
    {"a descriptor of a file elsewhere, reopened through /proc/self/fd", false,
     [](const Places& p, auto acts_on) {
       const int fd = ::open((p.other + "/f").c_str(), O_RDONLY | O_CLOEXEC);
       return closed(fd, acts_on(AT_FDCWD, through_proc(fd).c_str()));
     }},
};

class EveryMode : public FaultsTest, public ::testing::WithParamInterface<Mode> {
 protected:
  // The files exist before a mode begins, so making them is neither counted nor refused. The
  // link's target is the absolute directory path, so it resolves the same from anywhere.
  void SetUp() override {
    FaultsTest::SetUp();
    std::filesystem::create_directory(dir_ + "/sub");
    put_fd(dir_ + "/f");
    put_fd(dir_ + "/sub/f");
    put_fd(places_.other + "/f");
    put_fd(places_.sibling);
    ASSERT_EQ(::symlink(dir_.c_str(), (places_.other + "/link").c_str()), 0);
  }
  // The sibling file lies beside the temporary directory and not in it, so it has to be removed by
  // name. googletest runs this after a failed assertion in the test body too.
  void TearDown() override {
    ::unlink(places_.sibling.c_str());
    FaultsTest::TearDown();
  }

  // other_ has to be declared before places_, which is built from it; dir_ belongs to the base
  // class and is ready by then.
  TempDir other_;
  const Places places_{dir_, std::filesystem::path(other_.file("")).parent_path().string(), dir_ + "-sibling"};
};

TEST_P(EveryMode, ActsOnFilesUnderTheDirectoryAndNowhereElse) {
  const Mode& mode = GetParam();
  // Given with trailing slashes, as a user may write it.
  mode.begin(dir_ + "//");
  // The exact number matters: 1 for a place under the directory, so an open counted twice fails as
  // much as one missed, and 0 elsewhere.
  for (const PlaceCase& c : kPlaceCases) EXPECT_EQ(c.open(places_, mode.acts_on), c.under ? 1 : 0) << c.what;
  mode.end();
  // The same places are tried once more after the mode has ended, now expecting 0 for all of them.
  // For the refusing modes this also shows that the earlier refusals came from the mode and not
  // from the file system.
  for (const PlaceCase& c : kPlaceCases) EXPECT_EQ(c.open(places_, mode.acts_on), 0) << c.what << ", mode ended";
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryMode, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The counting mode -------------------------------------------------------------------------

TEST_F(FaultsTest, CountingCountsEachCallOnAFileUnderTheDirectory) {
  put_fd(dir_ + "/early");
  // Opened before counting starts and used by a probe below, to show that a descriptor from before
  // the configuration is still recognised as lying under the directory.
  const int early = ::open((dir_ + "/early").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(early, 0);

  struct Probe {
    const char* what;
    std::function<void()> act;
    unsigned long counted;
  };
  // The expected numbers follow from one rule: opening for reading does not count, while closes,
  // writes and syncs do. So a read-only open with its close gives 1, and the directory's open,
  // fsync and close give 2. A stream's three calls give 3, without the C library's inner calls.
  const Probe probes[] = {
      {"a read-only open, then its close", [&] { ::close(::open((dir_ + "/early").c_str(), O_RDONLY | O_CLOEXEC)); },
       1},
      {"fopen for reading, then its fclose", [&] { std::fclose(std::fopen((dir_ + "/early").c_str(), "r")); }, 1},
      {"a descriptor opened before", [&] { EXPECT_EQ(::write(early, "x", 1), 1); }, 1},
      {"a file's open, write and close", [&] { put_fd(dir_ + "/d"); }, 3},
      {"the directory itself",
       [&] {
         const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         EXPECT_EQ(::fsync(fd), 0);
         ::close(fd);
       },
       2},
      {"a stream's calls", [&] { put_stdio(dir_ + "/s"); }, 3},
  };
  {
    ScopedFaults faults(dir_, "any");
    for (const Probe& probe : probes) {
      // Each probe is measured from the count before it, so one wrong number does not carry over
      // into the probes after it.
      const unsigned long before = faults.count();
      probe.act();
      EXPECT_EQ(faults.count() - before, probe.counted) << probe.what;
    }
  }
  // put_fd makes three calls that would have counted a moment ago. The 0 shows that the reset
  // cleared the earlier total and that nothing has been added since.
  kesto_faults_reset();
  put_fd(dir_ + "/after");
  EXPECT_EQ(kesto_faults_count(), 0u) << "nothing counts after a reset";
  ::close(early);
}

// ---- The no-O_DIRECT mode ----------------------------------------------------------------------

// The checked forms exist in the C library's headers only in fortified builds; the others are
// there anyway.
enum class Form { path, at, checked_path, checked_at };

// The form decides which function type the looked-up address is cast to, so it must match the
// entry's real parameters; a wrong one would pass the arguments in the wrong places.
struct OpenEntry {
  const char* name;
  Form form;
};

void PrintTo(const OpenEntry& e, std::ostream* out) { *out << e.name; }

// Opens `path` (relative to the working directory unless absolute) through the definition a
// shared library's call binds to; returns the descriptor, or -1 with errno.
int open_through(const OpenEntry& entry, const std::string& path, int flags) {
  void* symbol = ::dlsym(RTLD_DEFAULT, entry.name);
  if (symbol == nullptr) {
    ADD_FAILURE() << entry.name << " has no definition";
    // An errno that no refusal gives, so that a missing definition cannot pass for the EINVAL a
    // test is waiting for.
    errno = ENOSYS;
    return -1;
  }
  switch (entry.form) {
    case Form::path:
      // No mode is passed here or in the next form, so the flags must not include O_CREAT. The
      // callers open files that exist already.
      return reinterpret_cast<int (*)(const char*, int, ...)>(symbol)(path.c_str(), flags);
    case Form::at:
      return reinterpret_cast<int (*)(int, const char*, int, ...)>(symbol)(AT_FDCWD, path.c_str(), flags);
    case Form::checked_path:
      return reinterpret_cast<int (*)(const char*, int)>(symbol)(path.c_str(), flags);
    // Leaves the switch for the return below it, which makes this form's call and gives the
    // function a return on every path.
    case Form::checked_at:
      break;
  }
  return reinterpret_cast<int (*)(int, const char*, int)>(symbol)(AT_FDCWD, path.c_str(), flags);
}

const OpenEntry kOpenEntries[] = {{"open", Form::path},
                                  {"open64", Form::path},
                                  {"openat", Form::at},
                                  {"openat64", Form::at},
                                  {"__open_2", Form::checked_path},
                                  {"__open64_2", Form::checked_path},
                                  {"__openat_2", Form::checked_at},
                                  {"__openat64_2", Form::checked_at}};

class RefusedOpen : public FaultsTest, public ::testing::WithParamInterface<OpenEntry> {};

// Looks up each entry point by name and tries both sides of the rule: O_DIRECT under the directory
// is refused by absolute and by relative path, and an open that lacks either condition goes
// through.
TEST_P(RefusedOpen, ODirectUnderTheDirectoryFailsWithEinvalAndNothingElseDoes) {
  const OpenEntry& entry = GetParam();
  TempDir other;
  const std::string refused = dir_ + "/a.bin";
  const std::string elsewhere = other.file("b.bin");
  put_fd(refused);
  put_fd(elsewhere);
  const ScopedODirectRefusal refusal(dir_);

  for (const int flags : {O_RDONLY | O_DIRECT, O_RDWR | O_DIRECT}) {
    errno = 0;
    EXPECT_EQ(open_through(entry, refused, flags | O_CLOEXEC), -1) << "flags " << flags;
    EXPECT_EQ(errno, EINVAL);
    // Lasts for the rest of this round, so the next flags start from the original working
    // directory again.
    const ScopedWorkingDirectory cwd(dir_);
    errno = 0;
    EXPECT_EQ(open_through(entry, "a.bin", flags | O_CLOEXEC), -1) << "relative, flags " << flags;
    EXPECT_EQ(errno, EINVAL);
  }
  // Each pair drops one condition: the first two open the refused file without O_DIRECT, and the
  // third uses O_DIRECT outside the directory.
  for (const auto& [path, flags] :
       {std::pair{refused, O_RDONLY}, std::pair{refused, O_RDWR}, std::pair{elsewhere, O_RDONLY | O_DIRECT}}) {
    const int fd = open_through(entry, path, flags | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path << " flags " << flags << ": " << std::strerror(errno);
    closed(fd, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryEntry, RefusedOpen, ::testing::ValuesIn(kOpenEntries), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) ch = ch == '_' ? 'u' : ch;
  return name;
});

TEST_F(FaultsTest, NoODirectFollowsTheVariableUntilAControlSetsTheDirectory) {
  TempDir second_temp;
  const std::string second = std::filesystem::path(second_temp.file("")).parent_path().string();
  put_fd(dir_ + "/f");
  put_fd(second + "/f");
  // The first expectation, {0, 0}, needs the variable to be absent, whatever environment the tests
  // were started in.
  const kesto_test::ScopedEnv unset("KESTO_NO_ODIRECT_DIR", nullptr);
  // Whether an O_DIRECT open of the first directory's file and of the second's is refused.
  const auto refusals = [&] {
    return std::pair{refused_direct_open(AT_FDCWD, (dir_ + "/f").c_str()),
                     refused_direct_open(AT_FDCWD, (second + "/f").c_str())};
  };
  using Refusals = std::pair<int, int>;
  EXPECT_EQ(refusals(), (Refusals{0, 0}));
  ::setenv("KESTO_NO_ODIRECT_DIR", dir_.c_str(), 1);
  // The change takes effect at the next open with no call to the layer in between. The steps after
  // it show that a changed value and an empty one are noticed in the same way.
  EXPECT_EQ(refusals(), (Refusals{1, 0}));
  ::setenv("KESTO_NO_ODIRECT_DIR", second.c_str(), 1);
  EXPECT_EQ(refusals(), (Refusals{0, 1})) << "the variable changed";
  ::setenv("KESTO_NO_ODIRECT_DIR", "", 1);
  EXPECT_EQ(refusals(), (Refusals{0, 0})) << "empty";
  {
    const ScopedODirectRefusal refusal(dir_);
    ::setenv("KESTO_NO_ODIRECT_DIR", second.c_str(), 1);
    // The variable now names the second directory, yet the first is the one refused: while a
    // control is in force it replaces the variable and does not add to it.
    EXPECT_EQ(refusals(), (Refusals{1, 0})) << "the control's directory, whatever the variable says";
  }
  // The variable was changed inside the block, so what returns is its present value, the second
  // directory, and not the one it had when the control began.
  EXPECT_EQ(refusals(), (Refusals{0, 1})) << "the variable again once the control gave it back";
}

// ---- Both modes --------------------------------------------------------------------------------

TEST_F(FaultsTest, TheModesWorkTogetherAndEndEachOnItsOwn) {
  const ScopedODirectRefusal refusal(dir_);
  {
    // The second counted open is set to fail while O_DIRECT is refused as well, so the order of
    // the two rules shows in the errno: EINVAL for the first open, ENOSPC for the second.
    ScopedFaults faults(dir_, "open", 2, ENOSPC);
    const auto open_direct = [&](int i) {
      const int fd = ::open(numbered(dir_, "f", i).c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0644);
      return closed(fd, result(fd >= 0));
    };
    EXPECT_EQ(open_direct(1), EINVAL) << "counted, not the fault, then refused";
    EXPECT_EQ(open_direct(2), ENOSPC) << "the fault comes first";
    EXPECT_EQ(open_and_close(::open(numbered(dir_, "f", 3).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
    // All three opens count, including the first, which passed the counting and was then refused
    // for O_DIRECT.
    EXPECT_EQ(faults.count(), 3u);
  }
  // Uses file 3, the one whose open succeeded above; files 1 and 2 were refused before they could
  // be created.
  EXPECT_EQ(refused_direct_open(AT_FDCWD, numbered(dir_, "f", 3).c_str()), 1) << "the refusal outlives the counting";
  {
    ScopedFaults faults(dir_, "open");
    kesto_faults_refuse_odirect(nullptr);
    EXPECT_EQ(refused_direct_open(AT_FDCWD, numbered(dir_, "f", 3).c_str()), 0);
    EXPECT_EQ(open_and_close(::open(numbered(dir_, "f", 4).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
    // The 1 is the creation of file 4. The O_DIRECT open before it goes through openat and is
    // read-only, so it does not count as "open".
    EXPECT_EQ(faults.count(), 1u) << "the counting outlives the refusal";
  }
}

// Both modes are put in force first, then each bad request must return -1 with EINVAL, and finally
// one file shows that the earlier settings still work.
TEST_F(FaultsTest, RefusedConfigurationLeavesBothModesInForce) {
  ScopedFaults faults(dir_, "write");
  const ScopedODirectRefusal refusal(dir_);
  struct Bad {
    const char* what;
    std::function<int()> configure;
  };
  const Bad bad[] = {
      {"no directory", [] { return kesto_faults_configure(nullptr, "any", 1, KESTO_FAULTS_FAIL, EIO); }},
      {"an empty directory", [] { return kesto_faults_configure("", "any", 1, KESTO_FAULTS_FAIL, EIO); }},
      {"an unknown call",
       [&] { return kesto_faults_configure(dir_.c_str(), "fsync,nonsense", 1, KESTO_FAULTS_FAIL, EIO); }},
      {"no calls", [&] { return kesto_faults_configure(dir_.c_str(), "", 1, KESTO_FAULTS_FAIL, EIO); }},
      {"null calls", [&] { return kesto_faults_configure(dir_.c_str(), nullptr, 1, KESTO_FAULTS_FAIL, EIO); }},
      {"errno 0", [&] { return kesto_faults_configure(dir_.c_str(), "any", 1, KESTO_FAULTS_FAIL, 0); }},
      {"an empty directory to refuse O_DIRECT under", [] { return kesto_faults_refuse_odirect(""); }},
  };
  for (const Bad& b : bad) {
    // Cleared before each request, so that an EINVAL left by the previous one cannot satisfy the
    // check.
    errno = 0;
    EXPECT_EQ(b.configure(), -1) << b.what;
    EXPECT_EQ(errno, EINVAL) << b.what;
  }
  put_fd(dir_ + "/f");
  // put_fd opens, writes and closes, and just the write is of the chosen kind. Had one of the bad
  // requests for "any" taken hold, its first counted call would have been set to fail.
  EXPECT_EQ(faults.count(), 1u) << "the write counted, without a fault";
  EXPECT_EQ(refused_direct_open(AT_FDCWD, (dir_ + "/f").c_str()), 1);
}

// ---- In a program of its own, configured by the environment -------------------------------------

// The probe's calls in order, and whether the counting mode counts each.
struct Step {
  const char* name;
  bool counted;
};

// The order and the names must match what the probe prints, since the tests compare whole lines.
// "direct" is not counted, as it is a read-only open, and the calls in the other directory are not
// counted either.
const Step kSteps[] = {{"outside-open", false},  {"outside-write", false},  {"outside-fsync", false},
                       {"outside-close", false}, {"outside-direct", false}, {"open", true},
                       {"write", true},          {"fsync", true},           {"close", true},
                       {"direct", false},        {"rename", true},          {"mkdir", true},
                       {"unlink", true}};
constexpr size_t kStepCount = std::size(kSteps);
// Must equal the number of true entries above: open, write, fsync, close, rename, mkdir and
// unlink.
constexpr size_t kCountedSteps = 7;

// The place in kSteps of the k-th counted call (1-based).
size_t step_of_counted(size_t k) {
  // For k = 5 the answer is 10, the rename: the counted calls sit at 5, 6, 7, 8 and then 10, as
  // "direct" at 9 is passed over. A k beyond the counted calls gives kStepCount.
  size_t i = 0;
  for (size_t seen = 0; i < kStepCount; ++i) {
    if (kSteps[i].counted && ++seen == k) break;
  }
  return i;
}

// The probe's lines when every call worked but those in `failed` (name, errno).
std::vector<std::string> lines_with(const std::vector<std::pair<std::string, int>>& failed = {}) {
  std::vector<std::string> lines;
  // Starts from the table, so the lines come out in the probe's order whatever the order of
  // `failed`. A name that is not in the table has no effect.
  for (const Step& step : kSteps) {
    std::string line = std::string(step.name) + " ok";
    for (const auto& [name, error] : failed) {
      if (name == step.name) line = name + " errno=" + std::to_string(error);
    }
    lines.push_back(line);
  }
  return lines;
}

// Newlines are removed, and empty output gives an empty list, which is how a run that printed
// nothing is recognised.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How the probe gets the layer.
enum class Loading { preloaded, linked };

void PrintTo(Loading loading, std::ostream* out) { *out << (loading == Loading::preloaded ? "preloaded" : "linked"); }

class PreloadedFaults : public ::testing::Test {
 protected:
  // An entry of the form NAME=value sets a variable in the child and a bare NAME removes it. The
  // layer is either preloaded into a probe that lacks it, or already part of the second probe
  // program.
  kesto_test::ProcessResult run(std::vector<std::string> env, Loading loading = Loading::preloaded) {
    if (loading == Loading::preloaded) {
      env.push_back(std::string("LD_PRELOAD=") + KESTO_FAULTS_LIBRARY);
#if defined(__SANITIZE_ADDRESS__)
      // The preloaded library comes before the AddressSanitizer runtime, which accepts that when told.
      const char* asan = std::getenv("ASAN_OPTIONS");
      // Added to the end of the options already set for the test run, so that those still reach
      // the child.
      env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
#endif
    } else {
      // A bare name, so that an LD_PRELOAD inherited from the test run does not reach the linked
      // probe.
      env.push_back("LD_PRELOAD");
    }
    for (const char* name : {"KESTO_FAULTS_UNDER", "KESTO_FAULTS_OPS", "KESTO_FAULTS_NTH", "KESTO_FAULTS_ACTION",
                             "KESTO_FAULTS_ERRNO", "KESTO_FAULTS_COUNT_FILE", "KESTO_NO_ODIRECT_DIR"}) {
      bool given = false;
      // A search from position 0 that must match there is a test for a prefix. The "=" is included
      // so that the whole name has to match.
      for (const auto& setting : env) given = given || setting.rfind(std::string(name) + "=", 0) == 0;
      if (!given) env.push_back(name);  // unset in the child
    }
    // The other directory goes first, in the order the probe expects its arguments. dir_ is read
    // here, after the caller has built `env`, so a directory made by under() in that list is the
    // one the probe gets.
    return kesto_test::run_process(loading == Loading::preloaded ? KESTO_FAULTS_PROBE : KESTO_FAULTS_PROBE_LINKED,
                                   {other_dir_, dir_}, env);
  }
  // A new, empty directory for the probe's next run: what a failed or killed run left stays
  // out of its way.
  std::string new_dir() {
    // The number grows with each call, giving run1, run2 and so on. dir_ is updated as a side
    // effect, which is how the next run() learns of the directory.
    dir_ = std::filesystem::path(temp_.file("run" + std::to_string(++runs_))).string();
    std::filesystem::create_directory(dir_);
    return dir_;
  }
  // Makes a new directory as well as naming it, so it belongs once in the settings of each run; a
  // second call would point dir_ elsewhere.
  std::string under() { return "KESTO_FAULTS_UNDER=" + new_dir(); }
  std::string count_file() const { return "KESTO_FAULTS_COUNT_FILE=" + count_path_; }
  std::string counted() const { return contents(count_path_); }

  TempDir temp_;
  TempDir other_;
  // Holds the count file apart from the two directories the probe works in.
  TempDir scratch_;
  // A path that is not created: a test has to call new_dir() or under() before its first run. It
  // must also stay below temp_, from which it is initialised.
  std::string dir_ = temp_.file("unused");
  int runs_ = 0;
  const std::string other_dir_ = std::filesystem::path(other_.file("")).parent_path().string();
  const std::string count_path_ = scratch_.file("count");
};

// Each mode, none and both, as the environment puts them in force.
struct EnvironmentCase {
  const char* name;
  bool counting;     // KESTO_FAULTS_UNDER is the probe's directory
  bool no_odirect;   // KESTO_NO_ODIRECT_DIR is
  const char* more;  // one more setting, or null
  std::vector<std::pair<std::string, int>> failed;
  const char* count;  // what the count file holds afterwards
};

void PrintTo(const EnvironmentCase& c, std::ostream* out) { *out << c.name; }

// The count file holds this before every run: a run that counts nothing leaves it alone, and one
// that counts replaces it.
const char* const kStaleCount = "999999\n";

// "none" sets a call to fail but no directory, so nothing is counted or refused. In "both" the
// sixth counted call is the mkdir, since "direct" does not count; it gets EIO, the errno when none
// is given, and the unlink after it still brings the count to 7.
const EnvironmentCase kEnvironmentCases[] = {
    {"none", false, false, "KESTO_FAULTS_NTH=1", {}, kStaleCount},
    {"counting", true, false, nullptr, {}, "7\n"},
    {"no_odirect", false, true, nullptr, {{"direct", EINVAL}}, kStaleCount},
    {"both", true, true, "KESTO_FAULTS_NTH=6", {{"direct", EINVAL}, {"mkdir", EIO}}, "7\n"},
};

class EnvironmentMode : public PreloadedFaults,
                        public ::testing::WithParamInterface<std::tuple<EnvironmentCase, Loading>> {};

TEST_P(EnvironmentMode, ActsOnTheCallsUnderTheDirectoryAndNothingElse) {
  const auto& [c, loading] = GetParam();
  kesto_test::write_file(count_path_, kesto_test::bytes_of(kStaleCount));
  const std::string dir = new_dir();
  // The count file is named even when counting is off, so that an untouched stale value proves
  // that a run without counting does not write to it.
  std::vector<std::string> env = {count_file()};
  if (c.counting) env.push_back("KESTO_FAULTS_UNDER=" + dir);
  if (c.no_odirect) env.push_back("KESTO_NO_ODIRECT_DIR=" + dir);
  if (c.more != nullptr) env.push_back(c.more);
  const auto r = run(env, loading);
  // The probe reports a failed call and goes on, so an exit code of 0 is right for the rows with
  // faults too.
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r;
  EXPECT_EQ(lines_of(r.out), lines_with(c.failed));
  EXPECT_EQ(counted(), c.count);
}

// The name of an environment case run one way.
std::string environment_case_name(const ::testing::TestParamInfo<std::tuple<EnvironmentCase, Loading>>& info) {
  // Joins the case and the way of loading, as in both_linked, which keeps the eight combinations
  // apart.
  const Loading loading = std::get<1>(info.param);
  return std::string(std::get<0>(info.param).name) + (loading == Loading::preloaded ? "_preloaded" : "_linked");
}

INSTANTIATE_TEST_SUITE_P(Modes, EnvironmentMode,
                         ::testing::Combine(::testing::ValuesIn(kEnvironmentCases),
                                            ::testing::Values(Loading::preloaded, Loading::linked)),
                         environment_case_name);

TEST_F(PreloadedFaults, NthFailsTheKthCallWithTheGivenErrno) {
  struct Spelling {
    const char* setting;  // null: unset
    int error;
  };
  // The errno may be given as a name, as a number or not at all, and the last of these must give
  // EIO.
  const Spelling spellings[] = {{"KESTO_FAULTS_ERRNO=ENOSPC", ENOSPC}, {"KESTO_FAULTS_ERRNO=122", 122}, {nullptr, EIO}};
  for (size_t k = 1; k <= kCountedSteps; ++k) {
    // Takes the spellings in turn: k = 1 uses the number, k = 2 the unset one, k = 3 the name.
    // Over seven calls each spelling is used at least twice.
    const Spelling& spelling = spellings[k % 3];
    SCOPED_TRACE("k = " + std::to_string(k) + ", " + (spelling.setting ? spelling.setting : "errno unset"));
    std::vector<std::string> env = {under(), "KESTO_FAULTS_NTH=" + std::to_string(k), "KESTO_FAULTS_ACTION=fail"};
    if (spelling.setting != nullptr) env.push_back(spelling.setting);
    const auto r = run(env);
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r;
    const auto lines = lines_of(r.out);
    const size_t faulty = step_of_counted(k);
    ASSERT_GT(lines.size(), faulty) << r;
    // The lines after the faulty one are left alone, because they may fail as a consequence: after
    // a refused open, the write, fsync and close have no valid descriptor to work on.
    for (size_t i = 0; i < faulty; ++i) EXPECT_EQ(lines[i], std::string(kSteps[i].name) + " ok");
    EXPECT_EQ(lines[faulty], std::string(kSteps[faulty].name) + " errno=" + std::to_string(spelling.error));
  }
}

TEST_F(PreloadedFaults, KillModeLeavesTheRightCountBehind) {
  for (size_t k = 1; k <= kCountedSteps; ++k) {
    SCOPED_TRACE(k);
    const auto r = run({under(), count_file(), "KESTO_FAULTS_NTH=" + std::to_string(k), "KESTO_FAULTS_ACTION=kill"});
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGKILL) << r;
    const std::vector<std::string> all = lines_with();
    // The lines expected are those before the k-th counted call. For k = 1 that is the five
    // "outside-" lines, and for k = 5 everything up to and including "direct ok".
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>(all.begin(), all.begin() + step_of_counted(k)))
        << "the k-th call never ran";
    // The call that was about to run is included in the count. The file has to be written before
    // the signal is raised, as nothing in the process runs after SIGKILL.
    EXPECT_EQ(counted(), std::to_string(k) + "\n");
  }
}

TEST_F(PreloadedFaults, OpsChooseTheCallsThatCount) {
  // With two kinds chosen, the fsync is call 1 and the rename is call 2, the one that fails. The
  // open, write and close around them do not move the count.
  const auto r = run({under(), count_file(), "KESTO_FAULTS_OPS=fsync,rename", "KESTO_FAULTS_NTH=2"});
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r;
  // The rename failed, so the unlink of its new name finds nothing.
  EXPECT_EQ(lines_of(r.out), lines_with({{"rename", EIO}, {"unlink", ENOENT}}));
  EXPECT_EQ(counted(), "2\n");
}

TEST_F(PreloadedFaults, AnUnusableSettingEndsTheProgramWithAMessage) {
  for (const char* setting : {"KESTO_FAULTS_OPS=fsync,nonsense", "KESTO_FAULTS_NTH=two", "KESTO_FAULTS_ACTION=explode",
                              "KESTO_FAULTS_ERRNO=EWHATEVER", "KESTO_FAULTS_ERRNO=0"}) {
    SCOPED_TRACE(setting);
    // The directory is given as well, so the counting would be in force if the bad setting were
    // passed over.
    const auto r = run({under(), setting});
    EXPECT_FALSE(r.exited && r.exit_code == 0) << r;
    // The message must repeat the setting as it was given, name and value, so that a user can see
    // which of several was refused.
    EXPECT_NE(r.err.find(std::string("kesto_faults: cannot use ") + setting), std::string::npos) << r;
    EXPECT_TRUE(lines_of(r.out).empty()) << "no call may run unconfigured";
  }
}

}  // namespace
