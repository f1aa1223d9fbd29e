#pragma once

#include <cstddef>
#include <string>

#include "common/io/export.h"
#include "common/io/file_transport.h"

namespace rtio {

// Moves device data through the host staging buffer: every chunk of at most the staging size
// is one cudaMemcpy and one stdio call, so host memory per transport stays bounded by the
// staging size. A staging size of 0 refuses device transfers: write_gpu() and read_gpu() of
// one byte or more return false. Durability, closing and the recorded errno of a failed write
// are FileTransport's: a device write lasts a crash once sync() returned true.
class KESTO_IO_API StagedTransport : public FileTransport {
 public:
  // Opens the file as FileTransport does; throws what it throws.
  StagedTransport(const std::string& path, const char* mode, size_t staging_size);

  // After a false return the chunks written before the failure stay in the file and
  // file_size() is not raised for them. A failing device copy throws std::runtime_error.
  [[nodiscard]] bool write_gpu(const void* src, size_t offset, size_t size) override;
  // Reads each chunk into staging, hands it to the running CRC, then copies it to the device;
  // with the CRC on, a chunk is folded on the transport's worker while the next is read, into
  // a second staging buffer. A short read returns false after the complete chunks before it
  // were copied and folded in; a failing device copy throws std::runtime_error after its chunk
  // was folded in.
  [[nodiscard]] bool read_gpu(void* dst, size_t offset, size_t size) override;
  using IoTransport::read_gpu;

  bool used_gds() const override;
  const char* transport_name() const override;
};

}  // namespace rtio
