/*
 * Wraps the open, lock, sync, rename and unlink calls of a generate run in helpers that add the
 * system's reason to a failure. A descriptor lives in an Fd and is closed with it, and since an
 * flock lasts only as long as its open file, keeping a DirectoryLock alive is what keeps a key set
 * claimed. Its constructor locks the lock file first and the directory second; record() and
 * write_record() then work through the locked file. Some functions hand errno or a plain result
 * back instead of throwing, which leaves the decision to the caller.
 */
#include "durable_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <common/io/keystore/durable_file.h>

#include "tool_support.h"

namespace kesto_tool {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held so far before taking the other's, so a lock that rested on it alone
// ends here. The self-check keeps a self-move from closing the descriptor it should keep.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  const int closed = ::close(fd_);
  // Cleared even when the close failed: the number may already be reused, and a second close from
  // the destructor could hit someone else's descriptor.
  fd_ = -1;
  return closed == 0 ? 0 : errno;
}

Fd open_directory(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throw ToolError(path + ": cannot open the directory: " + system_words(errno));
  return fd;
}

Fd open_own_directory(int parent, const std::string& name) {
  return Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Another run holds a lock this one asked for.
[[noreturn]] void refuse_held(const std::string& dir) {
  throw ToolError(dir + ": another kesto-io generate is writing this key set");
}

}  // namespace

DirectoryLock::DirectoryLock(int dir_fd, const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / file_name()).string();
  // A file removed or replaced between the open and the flock is no lock: a few rounds are
  // enough for anything but a loop that replaces it on purpose.
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts && !file_.valid(); ++attempt) {
    // O_NONBLOCK: a FIFO put there must not hang the open; O_NOFOLLOW: a link is refused, so
    // that nothing is created wherever it leads.
    Fd fd(::openat(dir_fd, file_name(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   0644));
    if (!fd.valid()) {
      const int error = errno;
      if (error == ELOOP)
        throw ToolError(path + ": the lock file is a symbolic link; refusing to follow it");
      throw ToolError(path + ": cannot create the lock file: " + system_words(error));
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
      throw ToolError(path + ": cannot examine the lock file: " + system_words(errno));
    if (!S_ISREG(opened.st_mode)) throw ToolError(path + ": the lock file is not a regular file");
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) refuse_held(dir);
      throw ToolError(path + ": cannot lock: " + system_words(error));
    }
    // The flock rests on the inode, not on the name. If this run locked inode 10 while inode 11
    // now stands at the name, another run could lock 11 at the same time; fd then closes at the
    // end of this round and the next one opens afresh.
    struct stat named {};
    if (::fstatat(dir_fd, file_name(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(opened, named)) {
      file_ = std::move(fd);
    }
  }
  if (!file_.valid()) throw ToolError(path + ": the lock file keeps being replaced");
  // A descriptor of its own: flock belongs to the open file description, which a dup()
  // would share with the caller's descriptor.
  dir_ = Fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_.valid()) throw ToolError(dir + ": cannot lock: " + system_words(errno));
  if (::flock(dir_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) refuse_held(dir);
    throw ToolError(dir + ": cannot lock: " + system_words(error));
  }
}

std::string DirectoryLock::record() const {
  std::string text;
  char buffer[4096];
  // Reads at explicit offsets until a read gives 0: a record of 5000 bytes comes as at most 4096
  // bytes, then the rest.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file_.get(), buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

int DirectoryLock::write_record(const std::string& text) const {
  // Overwrites from offset 0 and cuts the file only afterwards: 120 bytes over a record of 300
  // leave 180 old ones behind the new text until ftruncate drops them. A write of 0 bytes counts
  // as EIO, so the loop cannot spin.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n =
        ::pwrite(file_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? EIO : errno;
    done += static_cast<size_t>(n);
  }
  return ::ftruncate(file_.get(), static_cast<off_t>(text.size())) == 0 ? 0 : errno;
}

void lock_disk_directory(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
  const int error = errno;
  if (error == EWOULDBLOCK)
    throw ToolError(path + ": another kesto-io generate is writing into this disk directory");
  throw ToolError(path + ": cannot lock: " + system_words(error));
}

void sync_directory(int fd, const std::string& dir) {
  if (const int error = kesto::sync_folder(fd); error != 0)
    throw ToolError(dir + ": syncing the directory failed: " + system_words(error));
}

void sync_directory(const std::string& dir) {
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid())
    throw ToolError(dir + ": cannot open the directory to sync it: " + system_words(errno));
  sync_directory(fd.get(), dir);
}

void rename_file(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    throw ToolError(from + ": cannot rename to " + to + ": " + system_words(errno));
  }
}

bool remove_file_at(int dir_fd, const std::string& name) {
  // Flag 0 removes a file or a link itself, not its target, and refuses a directory.
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace kesto_tool
