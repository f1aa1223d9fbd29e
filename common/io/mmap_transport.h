#pragma once

#include <cstddef>
#include <string>

#include "common/io/export.h"
#include "common/io/file_transport.h"

namespace rtio {

// Reads device data from a read-only memory mapping of the file, sparing the read() system
// calls and their copy out of the page cache; writes device data as StagedTransport does. A staging
// size of 0 refuses device transfers: write_gpu() and read_gpu() of one byte or more return false.
class KESTO_IO_API MmapTransport : public FileTransport {
 public:
  // Opens the file as FileTransport does; throws what it throws.
  MmapTransport(const std::string& path, const char* mode, size_t staging_size);

  // As StagedTransport::write_gpu.
  [[nodiscard]] bool write_gpu(const void* src, size_t offset, size_t size) override;
  // Maps the range a window at a time (64 MiB of whole chunks; one mapping of the file alive at
  // once), copies it chunk by chunk (at most the staging size) from the mapping into the
  // transport's pinned staging, and sends each chunk to the device from there
  // while the next is copied, as the staged read does with its reads. With the running CRC on,
  // each chunk is folded from the staging buffer that went to the device, so the CRC is that of
  // the bytes in device memory even when the file changes under the mapping. A failing device
  // copy throws std::runtime_error, with the chunks that reached staging folded into the CRC.
  // The mapping is released on every path, after the last copy from staging is done.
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
  // which still kills. A host that installs a SIGBUS handler after that must likewise pass on
  // the signals it does not handle, or a cut file kills again. Only the library's own copy from
  // the mapping runs under the guard, never a call into the CUDA runtime, so a fault leaves no
  // runtime call abandoned midway.
  [[nodiscard]] bool read_gpu(void* dst, size_t offset, size_t size) override;
  using IoTransport::read_gpu;

  bool used_gds() const override;
  const char* transport_name() const override;
};

}  // namespace rtio
