#pragma once

// The one checked device read: a read into device memory together with the CRC-32 of the very
// bytes that arrived there, taken the cheapest sound way. A transport that folds the CRC as the
// bytes pass through host memory (IoTransport::read_gpu_folded) gives it for the price of the
// read; otherwise, after GPUDirect Storage, the bytes are copied back from device memory and
// folded. Both the bulk reader and KeyReader check through here, so the decision is made once.

#include <cstddef>
#include <cstdint>

#include "common/io/detail/worker_group.h"
#include "common/io/io_transport.h"

namespace rtio::detail {

// The CRCs of one checked read: of bytes [0, crc_from) and of [crc_from, size).
struct ReadCrcs {
  uint32_t head = 0;
  uint32_t rest = 0;
};

// Reads `size` bytes at file offset 0 into `dst` in one read_gpu_folded(). True with *folded set
// and *crcs filled when the transport folded the bytes' CRC on their way; true with *folded
// false when it did not, and the caller checks the device bytes with device_crcs() (now, or on
// another thread). A head of crc_from bytes costs one small copy back from device memory, since
// the fold covers the whole range. What the transport throws passes through.
//
// REQUIRES: crc_from <= size.
[[nodiscard]] bool read_checked(IoTransport& transport, void* dst, uint64_t size, uint64_t crc_from,
                                ReadCrcs* crcs, bool* folded);

// The CRCs of `size` device bytes at `dst`, copied back in chunks of `chunk` bytes (0: the
// default CRC chunk). With `place`, the bytes past crc_from in up to defaults::kDeviceCrcParts
// parts of whole chunks at once, the first on this thread, the others as tasks there, joined with
// Crc32::combine. Throws the CUDA error text of the first part whose copy failed.
ReadCrcs device_crcs(const void* dst, uint64_t size, uint64_t crc_from, size_t chunk,
                     const TaskPlace* place = nullptr);

}  // namespace rtio::detail
