#pragma once

// A host copy as a DMA engine makes it: a large destination is written with non-temporal
// (streaming) stores, so that it does not pass through the CPU's caches. A staged load copies
// each chunk once and never reads it back on the CPU; through ordinary stores the copy would
// first read every destination line into the cache and then evict the source the next read
// fills. glibc's memcpy turns to such stores only far above the chunk sizes used here.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define RTIO_STREAMING_COPY_SSE2 1
#endif

namespace rtio::detail {

// From this size up copy_streaming() uses streaming stores; below it a copy is small enough
// that its destination is likely read soon, and memcpy is as fast.
inline constexpr size_t kStreamingCopyThreshold = size_t{1} << 20;

// Copies `n` bytes from `src` to `dst` with streaming stores whatever `n` is: ordinary copies
// for the head that brings `dst` to 16-byte alignment and for the tail under 64 bytes. The
// ranges must not overlap. Fenced before it returns, so that another thread that learns of the
// copy through a lock or an atomic sees every byte. memcpy on other processors.
inline void copy_with_streaming_stores(void* dst, const void* src, size_t n) {
#ifdef RTIO_STREAMING_COPY_SSE2
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  const size_t misaligned = reinterpret_cast<uintptr_t>(d) & 15u;
  const size_t head = misaligned == 0 ? 0 : 16 - misaligned;
  if (n < head + 64) {
    if (n != 0) std::memcpy(d, s, n);
    return;
  }
  std::memcpy(d, s, head);
  d += head;
  s += head;
  n -= head;
  for (; n >= 64; d += 64, s += 64, n -= 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
  }
  // Streaming stores are weakly ordered: without the fence a reader on another core could see
  // the lock released before the bytes arrive.
  _mm_sfence();
  if (n != 0) std::memcpy(d, s, n);
#else
  if (n != 0) std::memcpy(dst, src, n);
#endif
}

// Copies `n` bytes from `src` to `dst` (not overlapping): with streaming stores from
// kStreamingCopyThreshold up, with memcpy below it.
inline void copy_streaming(void* dst, const void* src, size_t n) {
  if (n >= kStreamingCopyThreshold) {
    copy_with_streaming_stores(dst, src, n);
  } else if (n != 0) {
    std::memcpy(dst, src, n);
  }
}

}  // namespace rtio::detail
