// A small writer for the tests of the fault layer in a program of its own. In each of two
// directories, first argv[1] (where no call may be counted or refused) and then argv[2], it
// creates a file, writes, syncs and closes it, and opens it again with O_DIRECT; in argv[2] it
// then renames the file, makes a directory and removes the file, one call each. After every call
// it prints one line to stdout, "NAME ok" or "NAME errno=N" (the names of argv[1]'s calls start
// with "outside-"), so that a test sees which call failed and how far a killed run got.
//
// Every call goes through the dynamic symbol lookup, as a shared library's calls do, and the
// program names none of the functions the layer defines: built with the layer linked in, it is
// like the programs whose own code never calls the file system, only their libraries do.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The definition of `name` that a shared library's call binds to.
template <typename Fn>
Fn bound(const char* name) {
  void* symbol = ::dlsym(RTLD_DEFAULT, name);
  if (symbol == nullptr) {
    fprintf(stderr, "no definition of %s\n", name);
    _exit(4);
  }
  return reinterpret_cast<Fn>(symbol);
}

const auto open_file = bound<int (*)(const char*, int, ...)>("open");
const auto write_fd = bound<ssize_t (*)(int, const void*, size_t)>("write");
const auto fsync_fd = bound<int (*)(int)>("fsync");
const auto close_fd = bound<int (*)(int)>("close");
const auto rename_path = bound<int (*)(const char*, const char*)>("rename");
const auto mkdir_path = bound<int (*)(const char*, mode_t)>("mkdir");
const auto unlink_path = bound<int (*)(const char*)>("unlink");

void report(const std::string& name, bool ok) {
  const std::string line = name + (ok ? " ok" : " errno=" + std::to_string(errno)) + "\n";
  // Straight to the pipe: nothing waits in a stdio buffer when the process is killed.
  if (write_fd(STDOUT_FILENO, line.data(), line.size()) < 0) _exit(3);
}

void write_file(const std::string& dir, const std::string& prefix) {
  const std::string path = dir + "/a";
  const int fd = open_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  report(prefix + "open", fd >= 0);
  report(prefix + "write", write_fd(fd, "abc", 3) == 3);
  report(prefix + "fsync", fsync_fd(fd) == 0);
  report(prefix + "close", close_fd(fd) == 0);
  // Read-only, so not a counted open; the descriptor is left for the exit to close, since its
  // close would be a counted call.
  report(prefix + "direct", open_file(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC) >= 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s OTHER_DIR DIR\n", argv[0]);
    return 2;
  }
  const std::string other = argv[1];
  const std::string dir = argv[2];
  write_file(other, "outside-");
  write_file(dir, "");
  report("rename", rename_path((dir + "/a").c_str(), (dir + "/b").c_str()) == 0);
  report("mkdir", mkdir_path((dir + "/d").c_str(), 0755) == 0);
  report("unlink", unlink_path((dir + "/b").c_str()) == 0);
  return 0;
}
