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

  // Folds `size` bytes of device memory into the register, copying them to a host buffer of
  // its own at most `chunk` bytes at a time (0 means 4 MiB); the host buffer lives for this
  // call only and is never larger than `size`. A size of 0 makes no CUDA call. A failing copy
  // throws std::runtime_error ("CUDA error at ..."); the chunks folded before it stay folded.
  // A host buffer that cannot be allocated throws std::bad_alloc before any copy.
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
