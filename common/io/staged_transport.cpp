#include "common/io/staged_transport.h"

#include <algorithm>

#include "common/io/detail/cuda_check.h"

namespace rtio {

StagedTransport::StagedTransport(const std::string& path, const char* mode, size_t staging_size)
    : FileTransport(path, mode, staging_size) {}

bool StagedTransport::write_gpu(const void* src, size_t offset, size_t size) {
  return write_gpu_staged(src, offset, size);
}

bool StagedTransport::read_gpu(void* dst, size_t offset, size_t size) {
  if (size == 0) return true;
  if (!fp_ || staging_.empty()) return false;
  auto* device = static_cast<uint8_t*>(dst);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(staging_size_, size - done);
    // The host read folds the chunk into the running CRC when it is on.
    if (!FileTransport::read(staging_.data(), offset + done, n)) return false;
    RTIO_CUDA_CHECK(cudaMemcpy(device + done, staging_.data(), n, cudaMemcpyHostToDevice));
    done += n;
  }
  return true;
}

bool StagedTransport::used_gds() const { return false; }

const char* StagedTransport::transport_name() const { return "staged"; }

}  // namespace rtio
