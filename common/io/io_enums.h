#pragma once

// The enums that both the configuration and the transport factory speak, in a header of their
// own so that neither has to include the other for them.

#include <cstdint>

namespace rtio {

// Where the caller's buffers live.
enum class IoLoc : int32_t {
  device = 0,  // CUDA device memory
  host = 1,    // host memory: never served by GPUDirect Storage
};

// Which kind of transport the caller asks the factory for. Any value outside the four
// enumerators behaves as auto_.
enum class IoPolicy : int32_t {
  auto_ = 0,   // GPUDirect Storage when enabled and available, else host-staged
  gds = 1,     // GPUDirect Storage demanded: its absence is an error, not a fallback
  staged = 2,  // always StagedTransport
  mmap = 3,    // always MmapTransport
};

// Which way carried a transport's last device transfer (IoTransport::transfer_way()), for
// callers that must tell a fallback from the way they asked for without reading names.
enum class TransferWay : int32_t {
  none = 0,          // no device transfer yet
  staged = 1,        // through host staging from read()/write() of the file
  mapped = 2,        // through host staging from a memory mapping of the file
  gds = 3,           // GPUDirect Storage (cuFile)
  gds_fallback = 4,  // host staging in place of GPUDirect Storage, which could not carry it
};

}  // namespace rtio
