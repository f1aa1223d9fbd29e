#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace rtio::detail {

// A zero-filled host buffer of `size` bytes. A size that cannot be had throws std::bad_alloc,
// also one beyond what a vector can hold at all, for which std::vector itself would throw
// std::length_error: to the caller both are memory it cannot get.
inline std::vector<uint8_t> zeroed_host_buffer(size_t size) {
  std::vector<uint8_t> buffer;
  if (size > buffer.max_size()) throw std::bad_alloc();
  buffer.resize(size);
  return buffer;
}

}  // namespace rtio::detail
