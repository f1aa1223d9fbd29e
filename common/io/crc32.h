#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/io/export.h"

namespace rtio {

// Accumulator of the standard CRC-32 (CRC-32/ISO-HDLC, the CRC of zlib and IEEE 802.3), fed
// from host memory or from CUDA device memory. The CRC of "123456789" is 0xCBF43926.
//
// A computation is reset(), any number of update() / update_gpu(), then finalize(). A new
// accumulator starts in the reset state. One accumulator is used by one thread at a time;
// compute() and compute_gpu() use only locals and may run on many threads at once.
class KESTO_IO_API Crc32 {
 public:
  // Makes sure the byte table is built. The table is a compile-time constant, so this never
  // has work to do; reset() calls it all the same.
  static void table_init();

  // Sets the register to its initial state, 0xFFFFFFFF.
  void reset();
  // Folds `size` host bytes into the register.
  void update(const void* data, size_t size);
  // The CRC of the bytes folded so far (the register complemented). Leaves the accumulator as
  // it is, so updating may go on afterwards.
  uint32_t finalize() const;
  // The CRC of one host buffer.
  static uint32_t compute(const void* data, size_t size);
  // The CRC of bytes A followed by bytes B, from the CRC of A, the CRC of B and the length of
  // B (zlib's crc32_combine): pieces checksummed apart, on different threads or by different
  // parties, give the CRC of the whole without their bytes being read again.
  static uint32_t combine(uint32_t crc_a, uint32_t crc_b, size_t len_b);
  // Joins to the bytes folded so far the `len` bytes that follow them, given by their CRC
  // `crc_of_next` (combine): afterwards finalize() is as if those bytes had been folded in.
  void append(uint32_t crc_of_next, size_t len);

  // Folds `size` bytes of device memory into the register, copying them to host memory at most
  // `chunk` bytes at a time (0 means 4 MiB) with cudaMemcpy on the calling thread. With more
  // than one chunk, each is folded on a helper thread of this call while the next is copied.
  // The host buffers come from a small process-wide pool and go back to it, so that repeated
  // calls allocate nothing; they are never larger than `size` and never zero-filled. A size of
  // 0 makes no CUDA call. A failing copy throws std::runtime_error ("CUDA error at ..."); the
  // chunks copied before it stay folded. Host memory that cannot be had throws std::bad_alloc
  // before any copy.
  void update_gpu(const void* device_data, size_t size, size_t chunk);
  // The CRC of one device buffer; throws what update_gpu throws.
  static uint32_t compute_gpu(const void* device_data, size_t size, size_t chunk);

  // The 256-entry byte table of the CRC, for callers that checksum byte by byte.
  static const std::array<uint32_t, 256>& table();

 private:
  uint32_t state_ = 0xFFFFFFFFu;

  static const std::array<uint32_t, 256> table_;
  static const bool _table_ready;
};

}  // namespace rtio
