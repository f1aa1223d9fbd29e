#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace rtio::detail {

// Owns one read-only, private mapping of a file range; unmapped when the owner goes away, on
// every path out of the operation that made it.
class ReadOnlyMapping {
 public:
  // No mapping.
  ReadOnlyMapping() = default;
  // Maps `length` bytes of `fd` from `offset`, which must be a multiple of the page size.
  // Check valid() for the outcome.
  ReadOnlyMapping(int fd, off_t offset, size_t length) : length_(length) {
    void* addr = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, offset);
    if (addr != MAP_FAILED) addr_ = addr;
  }
  ~ReadOnlyMapping() { release(); }

  ReadOnlyMapping(ReadOnlyMapping&& other) noexcept
      : addr_(std::exchange(other.addr_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  ReadOnlyMapping& operator=(ReadOnlyMapping&& other) noexcept {
    if (this != &other) {
      release();
      addr_ = std::exchange(other.addr_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;

  bool valid() const { return addr_ != nullptr; }
  const uint8_t* data() const { return static_cast<const uint8_t*>(addr_); }

 private:
  void release() noexcept {
    if (addr_ != nullptr) ::munmap(addr_, length_);
    addr_ = nullptr;
  }

  void* addr_ = nullptr;
  size_t length_ = 0;
};

}  // namespace rtio::detail
