#pragma once

// File-system steps of a write that must survive a crash or a power cut: an exclusive lock on
// a directory, directory syncs (so that a rename or a new name is on stable storage, not only
// the file's bytes), renames and removals that report the system's reason.

#include <string>

namespace kesto_tool {

// An exclusive, non-blocking flock on DIR/.kesto-io.lock, held until the owner goes away (or the
// process ends, however it ends: the kernel drops the lock with the descriptor). The file itself
// stays: removing it would let a third writer lock a new file while the second still holds the
// old one.
class DirectoryLock {
 public:
  // Throws ToolError ("DIR: another kesto-io generate is writing this key set") when another
  // process holds the lock, and ToolError with the system's reason when the lock file cannot be
  // made.
  explicit DirectoryLock(const std::string& dir);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  static const char* file_name() { return ".kesto-io.lock"; }

 private:
  int fd_ = -1;
};

// fsync of the directory itself, which makes the names created, renamed or removed in it
// durable. Throws ToolError naming the directory.
void sync_directory(const std::string& dir);

// rename(2) that throws ToolError naming both paths and the system's reason.
void rename_file(const std::string& from, const std::string& to);

// Removes `path` when it is there; a file that is already gone is not a failure. Returns false
// (and leaves the reason to the caller's judgement) when the file stays.
bool remove_file(const std::string& path);

}  // namespace kesto_tool
