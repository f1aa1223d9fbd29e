#pragma once

// Every default of the I/O layer, in one place: what a transport, the staging pool, the bulk
// reader or a CRC of device memory uses when it is given nothing else. IoConfig's initialisers
// come from here.

#include <cstddef>

namespace rtio::defaults {

// Host staging of the host-staged transports (IoConfig::staging_bytes) and the largest single
// host/device copy they make.
inline constexpr size_t kStagingBytes = size_t{8} << 20;
// GPUDirect Storage: the unit of work of a parallel cuFile read, and the staging of its
// host-staged read, when the transport is given 0.
inline constexpr size_t kGdsChunkBytes = kStagingBytes;
// GPUDirect Storage: the slices of its host-staged write when it is given 0.
inline constexpr size_t kGdsWriteStagingBytes = size_t{512} << 10;
// Threads of one GPUDirect Storage read (IoConfig::gds_threads).
inline constexpr int kGdsThreads = 4;
// Device bytes checksummed on the host are copied back in chunks of this size: Crc32::update_gpu
// given a chunk of 0, the key files' check of their device sections, the bulk reader's check.
inline constexpr size_t kCrcChunkBytes = size_t{4} << 20;
// The bulk reader copies a file that GPUDirect Storage carried back for its check in up to this
// many parts at once.
inline constexpr size_t kDeviceCrcParts = 2;
// A mapped read maps the file this much at a time (whole chunks of its staging, at least one), so
// that what it keeps mapped, and resident, is bounded whatever the size of the read.
inline constexpr size_t kMappedWindowBytes = size_t{64} << 20;
// Workers of the library's I/O pool (IoConfig::io_threads, or KESTO_IO_THREADS): enough to keep
// several NVMe queues busy and the device copies of a large read in flight while the next tasks
// are read.
inline constexpr int kIoThreads = 8;
// Files a bulk read has in flight per disk directory (IoConfig::io_depth): one, so that each disk
// serves its files one at a time, in request order, unless the caller asks for more.
inline constexpr int kIoDepth = 1;
// A staged read of a file this large or larger is split into tasks of kTaskBytes (or of the staging
// size when that is smaller), each read into a pinned staging buffer of its own and copied to the
// device by a worker of the pool: one file is read by as many workers as it has tasks.
inline constexpr size_t kTaskBytes = size_t{2} << 20;
inline constexpr size_t kSplitReadBytes = size_t{16} << 20;
// The process-wide pool of staging buffers keeps at most this many buffers, and bytes, for the
// transfers that come next.
inline constexpr size_t kPoolBuffers = 16;
inline constexpr size_t kPoolBytes = size_t{256} << 20;

}  // namespace rtio::defaults
