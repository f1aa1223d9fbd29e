#include "common/io/staged_transport.h"

#include "common/io/detail/cuda_check.h"
#include "common/io/detail/device_scope.h"
#include "common/io/detail/host_half.h"
#include "common/io/detail/staging_engine.h"
#include "common/io/detail/stdio_stream.h"

namespace rtio {

StagedTransport::StagedTransport(const std::string& path, const char* mode, size_t staging_size)
    : FileTransport(path, mode, staging_size) {}

bool StagedTransport::write_gpu(const void* src, size_t offset, size_t size) {
  way_ = TransferWay::staged;
  return write_gpu_staged(src, offset, size);
}

bool StagedTransport::read_gpu(void* dst, size_t offset, size_t size) {
  if (size == 0) return true;
  if (!host_->is_open() || staging_size_ == 0) return false;
  way_ = TransferWay::staged;
  const detail::DeviceOfMemory on_device(dst, __FILE__, __LINE__);
  auto* device = static_cast<uint8_t*>(dst);
  std::FILE* const stream = host_->stream();
  // Positioned reads of the descriptor, so that the tasks of a large read may run at once.
  return engine_->to_device_in_tasks(
      size, host_->crc_enabled() ? &host_->crc_register() : nullptr, __FILE__, __LINE__,
      [stream, offset](uint8_t* host, size_t done, size_t n) {
        return detail::pread_at(stream, host, offset + done, n);
      },
      [device](const uint8_t* host, size_t done, size_t n, cudaStream_t copies) {
        RTIO_CUDA_CHECK(cudaMemcpyAsync(device + done, host, n, cudaMemcpyHostToDevice, copies));
      });
}

bool StagedTransport::used_gds() const { return false; }

const char* StagedTransport::transport_name() const { return "staged"; }

}  // namespace rtio
