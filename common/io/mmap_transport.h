#pragma once

#include <cstddef>
#include <string>

#include "common/io/export.h"
#include "common/io/file_transport.h"

namespace rtio {

// Reads device data straight from a read-only memory mapping of the file, sparing the copy
// into the staging buffer; writes device data as StagedTransport does. A staging size of 0
// refuses device transfers: write_gpu() and read_gpu() of one byte or more return false.
class KESTO_IO_API MmapTransport : public FileTransport {
 public:
  // Opens the file as FileTransport does; throws what it throws.
  MmapTransport(const std::string& path, const char* mode, size_t staging_size);

  // As StagedTransport::write_gpu.
  [[nodiscard]] bool write_gpu(const void* src, size_t offset, size_t size) override;
  // Maps the whole range at once and copies it to the device in chunks of at most the staging
  // size, straight from the mapping: no staging memory is used. With the running CRC on, the
  // whole range is folded on the transport's worker while the copies run. A failing device
  // copy throws std::runtime_error, with the whole range folded into the CRC. The mapping is
  // released on every path, never before the worker is done with it.
  //
  // Files that change under the reader: the range must lie inside file_size() and inside the
  // file as it is at the call, so a range past the end of a file that another process has cut
  // short since it was opened returns false before anything is mapped or copied. A file cut
  // short while the range is being read makes the call return false instead of killing the
  // process with SIGBUS: the running CRC is as it was before the call, the device range holds
  // whatever had arrived, and the transport stays usable for what is left of the file.
  //
  // To contain that SIGBUS, the first read installs a process-wide SIGBUS handler. It takes
  // only a fault in the range that the faulting thread is reading this way, and passes every
  // other SIGBUS to the disposition it replaced: the host's handler, or the default action,
  // which still kills. A host that
  // installs a SIGBUS handler after that must likewise pass on the signals it does not handle,
  // or a cut file kills again. The fault is left by a jump out of the device copy; with the
  // real CUDA runtime that abandons the runtime's own copy code midway, which may leave that
  // runtime in a state that later calls meet.
  [[nodiscard]] bool read_gpu(void* dst, size_t offset, size_t size) override;
  using IoTransport::read_gpu;

  bool used_gds() const override;
  const char* transport_name() const override;
};

}  // namespace rtio
