#pragma once

// Helpers for tests of code that meets SIGBUS: a mapping that faults where a file was cut, and whether this process
// lets a program install a SIGBUS handler at all.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kesto_test {

inline size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// A mapping of `pages` pages of a file that was cut to `kept_pages` pages after it was mapped: a byte of a kept page
// reads as kByte, one of a later page raises SIGBUS. Unmapped with the owner; check valid().
class CutMapping {
 public:
  static constexpr uint8_t kByte = 0x6B;

  CutMapping(const std::string& path, size_t pages, size_t kept_pages) : length_(pages * page_size()) {
    write_file(path, std::vector<uint8_t>(length_, kByte));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* addr = ::mmap(nullptr, length_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (addr == MAP_FAILED) return;
    addr_ = static_cast<const uint8_t*>(addr);
    if (::truncate(path.c_str(), static_cast<off_t>(kept_pages * page_size())) != 0) valid_ = false;
  }
  ~CutMapping() {
    if (addr_ != nullptr) ::munmap(const_cast<uint8_t*>(addr_), length_);
  }
  CutMapping(const CutMapping&) = delete;
  CutMapping& operator=(const CutMapping&) = delete;

  bool valid() const { return addr_ != nullptr && valid_; }
  const uint8_t* begin() const { return addr_; }
  size_t length() const { return length_; }
  // A byte in the middle of page `page`.
  const uint8_t* byte_of_page(size_t page) const { return addr_ + page * page_size() + page_size() / 2; }

 private:
  size_t length_;
  const uint8_t* addr_ = nullptr;
  bool valid_ = true;
};

inline void probe_sigbus_handler(int) {}

// Whether a SIGBUS handler installed now would be the one that runs. A sanitizer told to keep SIGBUS to itself
// (handle_sigbus=2) accepts sigaction() and ignores it, and then nothing can contain a fault. Puts the disposition
// back as it was.
inline bool sigbus_handlers_take() {
  struct sigaction probe = {};
  probe.sa_handler = probe_sigbus_handler;
  sigemptyset(&probe.sa_mask);
  struct sigaction before = {};
  if (::sigaction(SIGBUS, &probe, &before) != 0) return false;
  struct sigaction now = {};
  const bool took = ::sigaction(SIGBUS, nullptr, &now) == 0 && now.sa_handler == probe_sigbus_handler;
  ::sigaction(SIGBUS, &before, nullptr);
  return took;
}

}  // namespace kesto_test
