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
  // Reads each chunk into one of two pinned staging buffers, hands it to the running CRC, then
  // queues its device copy (cudaMemcpyAsync) on the transport's own stream, so that the
  // next chunk is read into the other buffer while it is copied (and, with the CRC on, folded
  // on the transport's worker). A buffer is read into again only once its copy and its fold are
  // done. As with cudaMemcpy, the bytes are in device memory when the call returns true,
  // ordered after the work the host queued for the destination's device before the call (see
  // io_transport.h); no copy is in flight
  // when it returns or throws. A short read returns false after the complete chunks before it
  // were copied and folded in (the copy of the chunk before it, in flight while it was read,
  // is completed first); a failing device copy throws std::runtime_error after its chunk was
  // folded in, with the chunks before it copied.
  [[nodiscard]] bool read_gpu(void* dst, size_t offset, size_t size) override;
  using IoTransport::read_gpu;

  bool used_gds() const override;
  const char* transport_name() const override;
};

}  // namespace rtio
