#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace rtio::detail {

// Owns one POSIX descriptor and closes it when the owner goes away, on every path out of the
// operation that opened it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // Opens `path` with `flags` (and `mode` when creating); check valid(), errno tells why not.
  static UniqueFd open(const char* path, int flags, mode_t mode = 0) noexcept {
    return UniqueFd(::open(path, flags | O_CLOEXEC, mode));
  }

  // Opens the very file `fd` is open on, with other `flags` (O_DIRECT, say), whatever has
  // become of its name since: /proc/self/fd/N leads to the open file, also after it was unlinked
  // or renamed over, where opening the path again would find another file or none.
  static UniqueFd reopen(int fd, int flags) noexcept {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return open(link, flags);
  }

  bool valid() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }

  // Closes the descriptor now; 0, or -1 with errno set. The descriptor is gone either way
  // (Linux releases it also when close fails), so it is never closed twice. For the paths that
  // must know whether closing worked.
  int close() noexcept { return ::close(std::exchange(fd_, -1)); }

  // Closes the descriptor now, if there is one, and does not report errors.
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace rtio::detail
