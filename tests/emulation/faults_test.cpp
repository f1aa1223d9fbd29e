// Tests of the fault-injecting interposer: linked into this program and driven by its controls,
// and preloaded into faults_probe, a program that does not link it, driven by the environment.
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
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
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
using kesto_test::TempDir;

std::string numbered(const std::string& dir, const char* name, int i) { return dir + "/" + name + std::to_string(i); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string contents(const std::string& path) {
  const auto bytes = kesto_test::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// 0 when the call worked, else its errno.
int result(bool ok) { return ok ? 0 : errno; }

// A file holding `text`, made through descriptor calls only.
void put_fd(const std::string& path, const std::string& text = "data") {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A file holding `text`, made through stdio calls only.
void put_stdio(const std::string& path, const std::string& text = "data") {
  FILE* stream = std::fopen(path.c_str(), "w");
  ASSERT_NE(stream, nullptr) << path;
  EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), stream), text.size());
  std::fclose(stream);
}

// The directory's descriptor, for the *at calls.
class DirFd {
 public:
  explicit DirFd(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~DirFd() { ::close(fd_); }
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

struct CallCase {
  const char* name;  // the entry point
  const char* op;    // the call name it counts as
  Call call;
  Check check;  // null where a call leaves nothing to see
};

void PrintTo(const CallCase& c, std::ostream* out) { *out << c.name; }

void only_second_missing(const std::string& dir, const char* name) {
  EXPECT_TRUE(exists(numbered(dir, name, 1)));
  EXPECT_FALSE(exists(numbered(dir, name, 2)));
  EXPECT_TRUE(exists(numbered(dir, name, 3)));
}

void f_only_second_missing(const std::string& dir) { only_second_missing(dir, "f"); }

void only_second_kept_data(const std::string& dir) {
  EXPECT_EQ(contents(numbered(dir, "f", 1)), "");
  EXPECT_EQ(contents(numbered(dir, "f", 2)), "data");
  EXPECT_EQ(contents(numbered(dir, "f", 3)), "");
}

void only_second_not_moved(const std::string& dir) {
  only_second_missing(dir, "g");
  EXPECT_TRUE(exists(numbered(dir, "f", 2)));
}

void only_second_left(const std::string& dir) {
  EXPECT_FALSE(exists(numbered(dir, "f", 1)));
  EXPECT_TRUE(exists(numbered(dir, "f", 2)));
  EXPECT_FALSE(exists(numbered(dir, "f", 3)));
}

void log_has_first_and_third(const std::string& dir) { EXPECT_EQ(contents(dir + "/log"), "13"); }

int closed(int fd, int error) {
  if (fd >= 0) ::close(fd);
  return error;
}

int open_and_close(int fd) { return closed(fd, result(fd >= 0)); }

// Writes the digit of call `i` to dir/log with `write_one`, which returns whether it wrote.
template <typename WriteOne>
int write_digit(const std::string& dir, int i, int flags, WriteOne write_one) {
  const int fd = ::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  const char digit = static_cast<char>('0' + i);
  return closed(fd, result(write_one(fd, digit)));
}

template <typename WriteOne>
int append_digit(const std::string& dir, int i, WriteOne write_one) {
  return write_digit(dir, i, O_APPEND, write_one);
}

int truncate_to_tens(const std::string& dir, int i, int (*truncate)(int, off_t)) {
  const int fd = ::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int error = result(truncate(fd, i * 10) == 0);
  struct stat st {};
  ::fstat(fd, &st);
  EXPECT_EQ(st.st_size == i * 10, error == 0) << "a failed ftruncate changed the size";
  return closed(fd, error);
}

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
       return write_digit(d, i, 0, [i](int fd, char digit) { return ::pwrite(fd, &digit, 1, i - 1) == 1; });
     },
     [](const std::string& d) {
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
       EXPECT_EQ(contents(d + "/log").find(digit) != std::string::npos, error == 0);
       std::fclose(stream);
       return error;
     },
     [](const std::string& d) { EXPECT_EQ(contents(d + "/log"), "123"); }},
    {"fsync", "fsync",
     [](const std::string& d, int) {
       const int fd = ::open((d + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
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
       const int error = result(::close(fd) == 0);
       EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor outlived its close";
       return error;
     },
     nullptr},
    // A failed fclose releases the stream and its descriptor and loses the buffered bytes.
    {"fclose", "fclose",
     [](const std::string& d, int i) {
       FILE* stream = std::fopen(numbered(d, "f", i).c_str(), "w");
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

class FaultsTest : public kesto_test::NoDescriptorLeak {
 protected:
  TempDir temp_;
  const std::string dir_ = std::filesystem::path(temp_.file("")).parent_path().string();
};

class FaultedCall : public FaultsTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(FaultedCall, OnlyTheSecondFailsAndItDoesNothing) {
  const CallCase& c = GetParam();
  {
    ScopedFaults faults(dir_, c.op, 2, ENOSPC);
    EXPECT_EQ(c.call(dir_, 1), 0);
    EXPECT_EQ(c.call(dir_, 2), ENOSPC);
    EXPECT_EQ(c.call(dir_, 3), 0);
    EXPECT_EQ(faults.count(), 3u) << "each call counted once, and no call of another kind";
  }
  if (c.check != nullptr) c.check(dir_);
}

INSTANTIATE_TEST_SUITE_P(EveryEntry, FaultedCall, ::testing::ValuesIn(kCallCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) ch = ch == '_' ? 'u' : ch;
  return name;
});

TEST_F(FaultsTest, NthFailsExactlyTheKthCountedCall) {
  constexpr int kWrites = 5;
  for (int k = 1; k <= kWrites + 1; ++k) {
    SCOPED_TRACE(k);
    const std::string log = numbered(dir_, "log", k);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string expected;
    {
      ScopedFaults faults(dir_, "write", static_cast<unsigned long>(k), EDQUOT);
      for (int i = 1; i <= kWrites; ++i) {
        const char digit = static_cast<char>('0' + i);
        EXPECT_EQ(result(::write(fd, &digit, 1) == 1), i == k ? EDQUOT : 0) << "write " << i;
        if (i != k) expected += digit;
      }
      EXPECT_EQ(faults.count(), static_cast<unsigned long>(kWrites));
    }
    ::close(fd);
    EXPECT_EQ(contents(log), expected);
  }
}

TEST_F(FaultsTest, KillModeEndsAForkedChildRightBeforeTheKthCall) {
  const std::string all = "1234";
  for (int k = 1; k <= static_cast<int>(all.size()) + 1; ++k) {
    SCOPED_TRACE(k);
    const std::string log = numbered(dir_, "log", k);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (kesto_faults_configure(dir_.c_str(), "write", static_cast<unsigned long>(k), KESTO_FAULTS_KILL, EIO) != 0) {
        ::_exit(2);
      }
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
    EXPECT_EQ(contents(log), all.substr(0, static_cast<size_t>(k - 1)));
  }
}

// Goes to `dir` for one scope.
class ScopedWorkingDirectory {
 public:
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

TEST_F(FaultsTest, OnlyCallsOnFilesUnderTheDirectoryCount) {
  TempDir other;
  // A name that shares the directory's name as a prefix but lies outside it.
  const std::string sibling = dir_ + "-sibling";
  const std::string link = other.file("link");
  ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
  put_fd(dir_ + "/early");
  const int early = ::open((dir_ + "/early").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(early, 0);

  struct Probe {
    const char* what;
    std::function<void()> act;
    unsigned long counted;
  };
  const Probe probes[] = {
      {"a file elsewhere", [&] { put_fd(other.file("x")); }, 0},
      {"a name that only starts like the directory", [&] { put_fd(sibling); }, 0},
      {"a read-only open, then its close", [&] { ::close(::open((dir_ + "/early").c_str(), O_RDONLY | O_CLOEXEC)); },
       1},
      {"fopen for reading, then its fclose", [&] { std::fclose(std::fopen((dir_ + "/early").c_str(), "r")); }, 1},
      {"a descriptor opened before", [&] { EXPECT_EQ(::write(early, "x", 1), 1); }, 1},
      {"a path through a symbolic link", [&] { put_fd(link + "/y"); }, 3},
      {"a path relative to the working directory",
       [&] {
         const ScopedWorkingDirectory cwd(dir_);
         put_fd("relative");
       },
       3},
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
    ScopedFaults faults(dir_ + "//", "any");
    for (const Probe& probe : probes) {
      const unsigned long before = faults.count();
      probe.act();
      EXPECT_EQ(faults.count() - before, probe.counted) << probe.what;
    }
  }
  kesto_faults_reset();
  put_fd(dir_ + "/after");
  EXPECT_EQ(kesto_faults_count(), 0u) << "nothing counts after a reset";
  ::close(early);
  ::unlink(sibling.c_str());
}

TEST_F(FaultsTest, RefusedConfigurationLeavesTheOneInForce) {
  ScopedFaults faults(dir_, "write");
  struct Bad {
    const char* under;
    const char* ops;
    int error;
  };
  const Bad bad[] = {{nullptr, "any", EIO},
                     {"", "any", EIO},
                     {dir_.c_str(), "fsync,nonsense", EIO},
                     {dir_.c_str(), "", EIO},
                     {dir_.c_str(), nullptr, EIO},
                     {dir_.c_str(), "any", 0}};
  for (const Bad& b : bad) {
    errno = 0;
    EXPECT_EQ(kesto_faults_configure(b.under, b.ops, 1, KESTO_FAULTS_FAIL, b.error), -1) << (b.ops ? b.ops : "(null)");
    EXPECT_EQ(errno, EINVAL);
  }
  put_fd(dir_ + "/f");
  EXPECT_EQ(faults.count(), 1u) << "the write counted, without a fault";
}

// ---- Preloaded into a program of its own, configured by the environment -------------------------

// The probe's lines for the four calls in the other directory, which never count.
const std::vector<std::string> kOutside = {"outside-open", "outside-write", "outside-fsync", "outside-close"};
// Its calls under the directory, in order.
const std::vector<std::string> kCounted = {"open", "write", "fsync", "close", "rename", "mkdir", "unlink"};

// The probe's lines when every call worked.
std::vector<std::string> all_ok() {
  std::vector<std::string> lines;
  for (const auto& name : kOutside) lines.push_back(name + " ok");
  for (const auto& name : kCounted) lines.push_back(name + " ok");
  return lines;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class PreloadedFaults : public ::testing::Test {
 protected:
  kesto_test::ProcessResult run(std::vector<std::string> env) {
    env.push_back(std::string("LD_PRELOAD=") + KESTO_FAULTS_LIBRARY);
#if defined(__SANITIZE_ADDRESS__)
    // The preloaded library comes before the AddressSanitizer runtime, which accepts that when told.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
#endif
    for (const char* name : {"KESTO_FAULTS_UNDER", "KESTO_FAULTS_OPS", "KESTO_FAULTS_NTH", "KESTO_FAULTS_ACTION",
                             "KESTO_FAULTS_ERRNO", "KESTO_FAULTS_COUNT_FILE"}) {
      bool given = false;
      for (const auto& setting : env) given = given || setting.rfind(std::string(name) + "=", 0) == 0;
      if (!given) env.push_back(name);  // unset in the child
    }
    return kesto_test::run_process(KESTO_FAULTS_PROBE, {other_dir_, dir_}, env);
  }
  // A new, empty directory for the probe's next run: what a failed or killed run left stays
  // out of its way.
  std::string under() {
    dir_ = std::filesystem::path(temp_.file("run" + std::to_string(++runs_))).string();
    std::filesystem::create_directory(dir_);
    return "KESTO_FAULTS_UNDER=" + dir_;
  }
  std::string count_file() const { return "KESTO_FAULTS_COUNT_FILE=" + count_path_; }
  std::string counted() const { return contents(count_path_); }

  TempDir temp_;
  TempDir other_;
  TempDir scratch_;
  std::string dir_ = temp_.file("unused");
  int runs_ = 0;
  const std::string other_dir_ = std::filesystem::path(other_.file("")).parent_path().string();
  const std::string count_path_ = scratch_.file("count");
};

TEST_F(PreloadedFaults, CountModeCountsEveryCallUnderTheDirectoryAndNothingElse) {
  for (int run_number = 0; run_number < 2; ++run_number) {
    const auto r = run({under(), count_file()});
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r;
    EXPECT_EQ(lines_of(r.out), all_ok());
    EXPECT_EQ(counted(), std::to_string(kCounted.size()) + "\n") << "run " << run_number;
  }
}

TEST_F(PreloadedFaults, NthFailsTheKthCallWithTheGivenErrno) {
  struct Spelling {
    const char* setting;  // null: unset
    int error;
  };
  const Spelling spellings[] = {{"KESTO_FAULTS_ERRNO=ENOSPC", ENOSPC}, {"KESTO_FAULTS_ERRNO=122", 122}, {nullptr, EIO}};
  for (size_t k = 1; k <= kCounted.size(); ++k) {
    const Spelling& spelling = spellings[k % 3];
    SCOPED_TRACE("k = " + std::to_string(k) + ", " + (spelling.setting ? spelling.setting : "errno unset"));
    std::vector<std::string> env = {under(), "KESTO_FAULTS_NTH=" + std::to_string(k), "KESTO_FAULTS_ACTION=fail"};
    if (spelling.setting != nullptr) env.push_back(spelling.setting);
    const auto r = run(env);
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r;
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), kOutside.size() + k) << r;
    for (size_t i = 0; i < kOutside.size() + k - 1; ++i)
      EXPECT_EQ(lines[i].substr(lines[i].size() - 3), " ok") << lines[i];
    EXPECT_EQ(lines[kOutside.size() + k - 1], kCounted[k - 1] + " errno=" + std::to_string(spelling.error));
  }
}

TEST_F(PreloadedFaults, KillModeLeavesTheRightCountBehind) {
  for (size_t k = 1; k <= kCounted.size(); ++k) {
    SCOPED_TRACE(k);
    const auto r = run({under(), count_file(), "KESTO_FAULTS_NTH=" + std::to_string(k), "KESTO_FAULTS_ACTION=kill"});
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGKILL) << r;
    EXPECT_EQ(lines_of(r.out).size(), kOutside.size() + k - 1) << "the k-th call never ran";
    EXPECT_EQ(counted(), std::to_string(k) + "\n");
  }
}

TEST_F(PreloadedFaults, OpsChooseTheCallsThatCount) {
  const auto r = run({under(), count_file(), "KESTO_FAULTS_OPS=fsync,rename", "KESTO_FAULTS_NTH=2"});
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), kOutside.size() + kCounted.size()) << r;
  EXPECT_EQ(lines[kOutside.size() + 2], "fsync ok");
  EXPECT_EQ(lines[kOutside.size() + 4], "rename errno=" + std::to_string(EIO));
  EXPECT_EQ(lines[kOutside.size() + 5], "mkdir ok");
  EXPECT_EQ(counted(), "2\n");
}

TEST_F(PreloadedFaults, WithoutADirectoryNothingCounts) {
  under();  // the probe's directory, not given to the interposer
  const auto r = run({count_file(), "KESTO_FAULTS_NTH=1", "KESTO_FAULTS_ACTION=kill"});
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r;
  EXPECT_EQ(lines_of(r.out), all_ok());
  EXPECT_FALSE(exists(count_path_));
}

TEST_F(PreloadedFaults, AnUnusableSettingEndsTheProgramWithAMessage) {
  for (const char* setting : {"KESTO_FAULTS_OPS=fsync,nonsense", "KESTO_FAULTS_NTH=two", "KESTO_FAULTS_ACTION=explode",
                              "KESTO_FAULTS_ERRNO=EWHATEVER", "KESTO_FAULTS_ERRNO=0"}) {
    SCOPED_TRACE(setting);
    const auto r = run({under(), setting});
    EXPECT_FALSE(r.exited && r.exit_code == 0) << r;
    EXPECT_NE(r.err.find(std::string("kesto_faults: cannot use ") + setting), std::string::npos) << r;
    EXPECT_TRUE(lines_of(r.out).empty()) << "no call may run unconfigured";
  }
}

}  // namespace
