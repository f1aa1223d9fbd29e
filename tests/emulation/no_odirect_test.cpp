// Tests of the interposer that refuses O_DIRECT under $KESTO_NO_ODIRECT_DIR. Each open call is reached through the
// program's dynamic symbol table, as a shared library's call binds, so that a definition the executable does not
// export fails here too.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/test_support.h"

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using OpenCheckedFn = int (*)(const char*, int);

// The checked forms exist in the C library's headers only in fortified builds.
extern "C" int __open_2(const char*, int);
extern "C" int __open64_2(const char*, int);

// The executable's own definition of each entry point.
void* own_definition(const std::string& entry) {
  if (entry == "open") return reinterpret_cast<void*>(&::open);
  if (entry == "open64") return reinterpret_cast<void*>(&::open64);
  if (entry == "openat") return reinterpret_cast<void*>(&::openat);
  if (entry == "openat64") return reinterpret_cast<void*>(&::openat64);
  if (entry == "__open_2") return reinterpret_cast<void*>(&::__open_2);
  return reinterpret_cast<void*>(&::__open64_2);
}

// Opens `path` (relative to the working directory unless absolute) through the definition a shared library binds
// to; returns the descriptor or -1 with errno.
int open_through(const std::string& entry, const std::string& path, int flags) {
  void* symbol = ::dlsym(RTLD_DEFAULT, entry.c_str());
  if (symbol == nullptr || symbol != own_definition(entry)) {
    ADD_FAILURE() << entry << " binds to another definition than the executable's";
    errno = ENOSYS;
    return -1;
  }
  if (entry == "openat" || entry == "openat64") {
    return reinterpret_cast<OpenAtFn>(symbol)(AT_FDCWD, path.c_str(), flags);
  }
  if (entry == "__open_2" || entry == "__open64_2") return reinterpret_cast<OpenCheckedFn>(symbol)(path.c_str(), flags);
  return reinterpret_cast<OpenFn>(symbol)(path.c_str(), flags);
}

class NoODirectTest : public kesto_test::NoDescriptorLeak, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    NoDescriptorLeak::SetUp();
    ::setenv("KESTO_NO_ODIRECT_DIR", (refusing_.file("") + "//").c_str(), 1);
    kesto_test::write_file(refused_, {1, 2, 3});
    kesto_test::write_file(sibling_, {1, 2, 3});
    kesto_test::write_file(elsewhere_, {1, 2, 3});
  }
  void TearDown() override {
    ::unsetenv("KESTO_NO_ODIRECT_DIR");
    NoDescriptorLeak::TearDown();
  }

  kesto_test::TempDir refusing_;
  kesto_test::TempDir other_;
  std::string refused_ = refusing_.file("a.bin");
  // A name that shares the directory's name as a string prefix but lies outside it.
  std::string sibling_ = refusing_.file("").substr(0, refusing_.file("").size() - 1) + "-sibling.bin";
  std::string elsewhere_ = other_.file("b.bin");
};

TEST_P(NoODirectTest, RefusesODirectOnlyUnderTheDirectory) {
  const std::string entry = GetParam();
  errno = 0;
  EXPECT_EQ(open_through(entry, refused_, O_RDONLY | O_DIRECT), -1);
  EXPECT_EQ(errno, EINVAL);

  // Relative to the working directory, the same file is refused too.
  const int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(::chdir(refusing_.file("").c_str()), 0);
  errno = 0;
  EXPECT_EQ(open_through(entry, "a.bin", O_RDONLY | O_DIRECT), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(::fchdir(cwd), 0);
  ::close(cwd);

  for (const std::string& path : {refused_, elsewhere_}) {
    for (int flags : {O_RDONLY, O_RDONLY | O_DIRECT}) {
      if (path == refused_ && (flags & O_DIRECT) != 0) continue;
      const int fd = open_through(entry, path, flags);
      EXPECT_GE(fd, 0) << path << " flags " << flags << ": " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
    }
  }
  const int fd = open_through(entry, sibling_, O_RDONLY | O_DIRECT);
  EXPECT_GE(fd, 0) << "a path that only shares the directory's name as a prefix was refused";
  if (fd >= 0) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(EveryEntry, NoODirectTest,
                         testing::Values("open", "open64", "openat", "openat64", "__open_2", "__open64_2"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
