#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include <unistd.h>

namespace rtio::detail {

// Throws std::bad_alloc now when `size` bytes of staging could never be had, so that such a size
// fails where it is given, before anything is opened. A transfer touches all of its staging, so
// more than the machine's memory never fits; nothing is allocated to find out (a probe would
// cost a mapping per transport, and sanitizers abort on a request that large).
inline void require_allocatable(size_t size) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return;  // unknown: the transfer finds out
  const auto memory =
      static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
  if (size > memory) throw std::bad_alloc();
}

}  // namespace rtio::detail
