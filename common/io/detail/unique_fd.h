#pragma once

#include <unistd.h>

#include <utility>

namespace rtio::detail {

// Owns one file descriptor and closes it when the owner goes away, on every path out of the
// operation that opened it. close() is for the paths that must know whether closing worked.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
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

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }

  // Closes the descriptor now; 0, or -1 with errno set. The descriptor is gone either way
  // (Linux releases it also when close fails), so it is never closed twice.
  int close() noexcept { return ::close(std::exchange(fd_, -1)); }

  void reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

}  // namespace rtio::detail
