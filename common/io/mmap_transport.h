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
  bool write_gpu(const void* src, size_t offset, size_t size) override;
  // Maps the whole range at once, folds all of it into the running CRC, then copies it to
  // the device in chunks of at most the staging size. The range must lie inside file_size();
  // a range past it or a failed mapping returns false. A failing device copy throws
  // std::runtime_error; the mapping is released on every path.
  bool read_gpu(void* dst, size_t offset, size_t size) override;
  using IoTransport::read_gpu;

  bool used_gds() const override;
  const char* transport_name() const override;
};

}  // namespace rtio
