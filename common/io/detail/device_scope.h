#pragma once

// Which CUDA device a transfer works on. A host may keep buffers on several GPUs, and the
// runtime orders work only within one device: a copy issued on device 0's streams into memory of
// device 1 races with what the host queued on device 1. So every device transfer finds the device
// that owns its memory and makes it current for the length of the call; its streams, events,
// staging and cuFile context then all belong to that device.

#include <cuda_runtime_api.h>

#include <cstddef>

namespace rtio::detail {

// Stands for host memory in device_of(): pageable, pinned or registered.
inline constexpr int kHostMemory = -1;

// The device whose memory holds `ptr`, or kHostMemory when `ptr` is host memory. A failing query
// throws the CUDA error text with file:line.
int device_of(const void* ptr, const char* file, int line);

// Makes a device current on the calling thread for one scope and puts back the device that was
// current before, so that a library call leaves the caller's thread as it found it. kHostMemory
// changes nothing. A device that does not exist throws the CUDA error text with file:line.
class DeviceScope {
 public:
  DeviceScope(int device, const char* file, int line);
  ~DeviceScope();
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;

  // The device current within the scope: the one given, or the caller's for kHostMemory.
  int device() const { return device_; }

 private:
  int previous_ = kHostMemory;
  int device_ = kHostMemory;
};

// The device of one transfer's memory made current for its scope.
class DeviceOfMemory : public DeviceScope {
 public:
  DeviceOfMemory(const void* memory, const char* file, int line)
      : DeviceScope(device_of(memory, file, line), file, line) {}
};

// One event of the device current when it is made, destroyed with its owner.
class CudaEvent {
 public:
  CudaEvent() = default;
  ~CudaEvent();
  CudaEvent(const CudaEvent&) = delete;
  CudaEvent& operator=(const CudaEvent&) = delete;

  // Makes the event unless it is made; a failing call throws the CUDA error text with file:line.
  void make(const char* file, int line);
  void reset() noexcept;
  // Lets go of an event the runtime has destroyed already (by a device reset), without a call.
  void forget() noexcept { event_ = nullptr; }
  cudaEvent_t get() const { return event_; }
  explicit operator bool() const { return event_ != nullptr; }

 private:
  cudaEvent_t event_ = nullptr;
};

// Makes `stream` wait for the work queued so far on the legacy default stream of the current
// device, recording `marker` there. The legacy stream itself waits for every blocking stream of
// the device (the host's own, and the per-thread default streams of a program built with
// per-thread default streams), so what comes after this on `stream` is ordered after everything
// the host queued for the device before, exactly as a synchronous cudaMemcpy was.
void wait_for_legacy_stream(cudaStream_t stream, CudaEvent& marker, const char* file, int line);

// Waits on the calling thread for the same work: for transfers outside CUDA's stream order
// (cuFile's DMA).
void finish_legacy_stream_work(const char* file, int line);

// Copies `n` device bytes to host memory on the legacy default stream of the current device and
// returns once they are there: what cudaMemcpy does in an ordinary build, written so that a build
// with per-thread default streams, where cudaMemcpy means the calling thread's own stream, keeps
// the order with everything the host queued. A failing call throws the CUDA error text with
// file:line.
void copy_to_host(void* host, const void* device, size_t n, const char* file, int line);

}  // namespace rtio::detail
