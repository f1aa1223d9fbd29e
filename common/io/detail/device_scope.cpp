#include "common/io/detail/device_scope.h"

#include "common/io/detail/cuda_check.h"

namespace rtio::detail {

int device_of(const void* ptr, const char* file, int line) {
  cudaPointerAttributes attributes{};
  check_cuda(cudaPointerGetAttributes(&attributes, ptr), file, line);
  // Managed memory migrates; it is used from the device it was allocated against, as device
  // memory is.
  if (attributes.type == cudaMemoryTypeDevice || attributes.type == cudaMemoryTypeManaged) {
    return attributes.device;
  }
  return kHostMemory;
}

DeviceScope::DeviceScope(int device, const char* file, int line) {
  check_cuda(cudaGetDevice(&previous_), file, line);
  device_ = previous_;
  if (device == kHostMemory || device == previous_) return;
  check_cuda(cudaSetDevice(device), file, line);
  device_ = device;
}

DeviceScope::~DeviceScope() {
  // The device was current a moment ago: putting it back cannot fail but after a reset or at
  // exit, and then there is nothing better to do.
  if (device_ != previous_) static_cast<void>(cudaSetDevice(previous_));
}

CudaEvent::~CudaEvent() { reset(); }

void CudaEvent::make(const char* file, int line) {
  if (event_ == nullptr) {
    check_cuda(cudaEventCreateWithFlags(&event_, cudaEventDisableTiming), file, line);
  }
}

void CudaEvent::reset() noexcept {
  if (event_ != nullptr) static_cast<void>(cudaEventDestroy(event_));
  event_ = nullptr;
}

void wait_for_legacy_stream(cudaStream_t stream, CudaEvent& marker, const char* file, int line) {
  marker.make(file, line);
  check_cuda(cudaEventRecord(marker.get(), cudaStreamLegacy), file, line);
  check_cuda(cudaStreamWaitEvent(stream, marker.get(), 0), file, line);
}

void finish_legacy_stream_work(const char* file, int line) {
  CudaEvent marker;
  marker.make(file, line);
  check_cuda(cudaEventRecord(marker.get(), cudaStreamLegacy), file, line);
  check_cuda(cudaEventSynchronize(marker.get()), file, line);
}

void copy_to_host(void* host, const void* device, size_t n, const char* file, int line) {
  check_cuda(cudaMemcpyAsync(host, device, n, cudaMemcpyDeviceToHost, cudaStreamLegacy), file,
             line);
  check_cuda(cudaStreamSynchronize(cudaStreamLegacy), file, line);
}

}  // namespace rtio::detail
