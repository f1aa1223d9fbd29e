#pragma once

// File-system steps of a write that must survive a crash or a power cut, as generate takes them:
// an exclusive lock on a directory, directories held open so that every later step lands in them
// and never where a symbolic link would lead, directory syncs (so that a rename or a new name is
// on stable storage, not only the file's bytes), renames and removals that report the system's
// reason. The syncs and the replacement of a whole file are the library's
// (common/io/keystore/durable_file.h), which the index writer takes too; what is here is how the
// tool names and orders them.

#include <string>

namespace kesto_tool {

// A descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; 0, or the errno of a failed close (the descriptor is gone either way).
  int close();

 private:
  int fd_ = -1;
};

// `path` opened as a directory, following links on the way: the directory the user named.
// Throws ToolError ("PATH: cannot open the directory: REASON").
Fd open_directory(const std::string& path);

// The directory `name` in the directory `parent`, which must be a directory itself and not a
// symbolic link: a link could lead anywhere, into another key set too. An invalid descriptor
// with errno set when it cannot be opened (ELOOP or ENOTDIR for a link or a file).
Fd open_own_directory(int parent, const std::string& name);

// An exclusive, non-blocking flock on DIR/.kesto-io.lock and on DIR itself, held until the
// owner goes away (or the process ends, however it ends: the kernel drops the locks with the
// descriptors). The lock file is opened without following a symbolic link and must be a
// regular file; once locked, it must still be the file at its name (a run that locked a file
// since removed or replaced tries again). The directory's own lock keeps runs apart even when
// someone removes the lock file while it is held. This tool never removes the file: that
// would let a third writer lock a new file while the second still holds the old one.
class DirectoryLock {
 public:
  // Throws ToolError ("DIR: another kesto-io generate is writing this key set") when another
  // process holds the lock, and ToolError naming the lock file when it is a symbolic link or
  // not a regular file, or cannot be made or locked.
  DirectoryLock(int dir_fd, const std::string& dir);
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  static const char* file_name() { return ".kesto-io.lock"; }

  // The lock file also keeps the set's record: a few lines of text that only a run holding the
  // lock reads or writes (what generate made, which generation it reached), so that they need no
  // file of their own. Not synced: a record lost to a crash leaves at most an empty directory
  // behind. record() is "" for a lock file that holds none, or when it cannot be read.
  std::string record() const;
  // Replaces the record; 0, or the errno of the write that failed (the record may then be cut
  // short).
  int write_record(const std::string& text) const;

 private:
  Fd file_;
  Fd dir_;
};

// An exclusive, non-blocking flock on the disk directory held open as `fd`, which lasts as long
// as that descriptor: two runs of generate, of one key set or of two that share the directory,
// never write into it at once. Throws ToolError ("PATH: another kesto-io generate is writing
// into this disk directory") when another run holds it, or naming the system's reason.
void lock_disk_directory(int fd, const std::string& path);

// fsync of the directory itself, which makes the names created, renamed or removed in it
// durable. Throws ToolError naming the directory.
void sync_directory(const std::string& dir);
// The same for a directory held open; `dir` names it in the message.
void sync_directory(int fd, const std::string& dir);

// rename(2) that throws ToolError naming both paths and the system's reason.
void rename_file(const std::string& from, const std::string& to);

// Removes `name` from the directory `dir_fd` when it is there; a file that is already gone is
// not a failure. Returns false, with errno set, when the file stays.
bool remove_file_at(int dir_fd, const std::string& name);

}  // namespace kesto_tool
