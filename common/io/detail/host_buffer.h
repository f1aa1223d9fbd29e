#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace rtio::detail {

// Throws std::bad_alloc now when `size` bytes of host memory cannot be had at all, so that a
// staging size no transfer could ever use fails where it is given, before anything is opened.
// The probe is allocated and given back untouched: on Linux that maps no page.
inline void require_allocatable(size_t size) {
  void* probe = ::operator new(size, std::nothrow);
  if (probe == nullptr && size != 0) throw std::bad_alloc();
  ::operator delete(probe);
}

}  // namespace rtio::detail
