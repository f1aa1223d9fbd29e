#pragma once

// The multi-threaded cuFile read of one contiguous range, which the GDS transport's device read
// drives. It knows nothing of transports: it is given the cuFile table, registered handles and
// the range.

#include <cstddef>

#include "common/io/cufile_api.h"
#include "common/io/export.h"

namespace rtio {

// Reads `size` bytes at `file_offset` into device memory at `dev_ptr` with cuFile, spreading
// chunks of `chunk_size` bytes (0: 8 MiB) over `n_handles` registered handles of the same
// file, one thread per handle: the caller's thread drives handles[0] and n_handles - 1
// threads started here drive the others; all are joined before the call returns. Every thread
// of the read has the caller's current CUDA device current, as cuFile needs. Each request
// passes `dev_ptr` itself with the chunk's position as the buffer offset, so that a
// registration of `dev_ptr` serves the whole read. A short cuFile read is continued from where
// it stopped. Returns true when every byte arrived; false when a cuFile read failed (a negative
// result, or 0 or less on a continuation), when n_handles is 0 or negative with a non-zero
// size, when the caller's device could not be made current on a thread of the read, or when a
// thread could not be started. Bytes already placed stay in device memory. Logs nothing and
// throws nothing of its own.
//
// REQUIRES: no device work the caller issued for the destination is still queued on a stream.
// cuFile's DMA does not wait for it, so it would land over the bytes read; the GDS transport
// synchronises the stream before it calls this.
[[nodiscard]] KESTO_IO_API bool gds_parallel_read(const CuFileApi& api, CUfileHandle_t* handles,
                                                  int n_handles, void* dev_ptr, size_t file_offset,
                                                  size_t size, size_t chunk_size);

}  // namespace rtio
