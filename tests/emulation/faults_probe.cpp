// A small writer for the tests of the fault-injecting interposer preloaded into a program of its
// own: in the directory argv[2] it creates a file, writes, syncs and closes it, renames it, makes
// a directory and removes the file, one call each; before that it writes a file in the directory
// argv[1], whose calls never count. After every call it prints one line to stdout, "NAME ok" or
// "NAME errno=N", so that a test sees which call failed and how far a killed run got.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

void report(const char* name, bool ok) {
  const std::string line = std::string(name) + (ok ? " ok" : " errno=" + std::to_string(errno)) + "\n";
  // Straight to the pipe: nothing waits in a stdio buffer when the process is killed.
  if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) _exit(3);
}

void write_file(const std::string& dir, const char* prefix) {
  const std::string name = std::string(prefix);
  const int fd = ::open((dir + "/a").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  report((name + "open").c_str(), fd >= 0);
  report((name + "write").c_str(), ::write(fd, "abc", 3) == 3);
  report((name + "fsync").c_str(), ::fsync(fd) == 0);
  report((name + "close").c_str(), ::close(fd) == 0);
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
  report("rename", ::rename((dir + "/a").c_str(), (dir + "/b").c_str()) == 0);
  report("mkdir", ::mkdir((dir + "/d").c_str(), 0755) == 0);
  report("unlink", ::unlink((dir + "/b").c_str()) == 0);
  return 0;
}
