#pragma once

#include <fcntl.h>
#include <unistd.h>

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

  bool valid() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }

  // Closes the descriptor now; errors of close are not reported (nothing was written through
  // a buffered layer that could still fail).
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace rtio::detail
