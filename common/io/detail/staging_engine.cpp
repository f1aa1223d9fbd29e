#include "common/io/detail/staging_engine.h"

#include <cuda_runtime_api.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace rtio::detail {
namespace {

// No object may exceed PTRDIFF_MAX bytes. Refusing larger sizes here, as std::bad_alloc, also
// keeps the sanitizers' allocators, which abort on such requests, out of it.
constexpr size_t kLargestBuffer = static_cast<size_t>(PTRDIFF_MAX);

size_t page_size() {
  static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Whole pages, so that registering a buffer pins nothing of its neighbours'.
size_t page_rounded(size_t size) { return (size + page_size() - 1) / page_size() * page_size(); }

// Pins `p` for asynchronous copies of every device; false when the runtime pins nothing (a
// machine without a driver), and the copies from it are then synchronous.
bool pin(uint8_t* p, size_t size) {
  return cudaHostRegister(p, page_rounded(size), cudaHostRegisterPortable) == cudaSuccess;
}

// Whether the runtime still has `p` pinned: a cudaDeviceReset undoes registrations.
bool still_pinned(const uint8_t* p) {
  cudaPointerAttributes attributes{};
  return cudaPointerGetAttributes(&attributes, p) == cudaSuccess &&
         attributes.type == cudaMemoryTypeHost;
}

// Uninitialised on purpose: zero-filling would write every byte.
uint8_t* allocate_host(size_t size, bool* pinned) {
  void* p = std::aligned_alloc(page_size(), page_rounded(size));
  if (p == nullptr) throw std::bad_alloc();
  *pinned = pin(static_cast<uint8_t*>(p), size);
  return static_cast<uint8_t*>(p);
}

}  // namespace

void HostMemoryDeleter::operator()(uint8_t* p) const noexcept {
  if (p == nullptr) return;
  // Unpinned already when a reset undid the registration, and at the process's exit the runtime
  // may be gone: either way the memory is ours to free.
  if (pinned) static_cast<void>(cudaHostUnregister(p));
  std::free(p);
}

namespace {

struct PooledBuffer {
  HostMemory bytes;
  size_t capacity;
};

// Keeps the buffers given back most recently, oldest first. A buffer given back to a full pool
// pushes out the oldest ones rather than being dropped itself: otherwise a pool filled by one
// staging size would free every buffer of a larger size that follows it, and each transfer of
// that size would pay for fresh memory again.
class StagingPool {
 public:
  // Room for every buffer it may keep, up front: giving back never allocates.
  StagingPool() { free_.reserve(HostBuffer::kPoolBuffers); }

  // The smallest free buffer of at least `size` bytes, or none (capacity 0).
  PooledBuffer take(size_t size) {
    const std::lock_guard<std::mutex> lock(mutex_);
    size_t best = free_.size();
    for (size_t i = 0; i < free_.size(); ++i) {
      const bool fits = free_[i].capacity >= size;
      if (fits && (best == free_.size() || free_[i].capacity < free_[best].capacity)) best = i;
    }
    if (best == free_.size()) return PooledBuffer{nullptr, 0};
    PooledBuffer taken = std::move(free_[best]);
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
    kept_bytes_ -= taken.capacity;
    return taken;
  }

  // Keeps `buffer` unless it alone exceeds the pool's bounds, pushing out the oldest buffers
  // until it fits; what is pushed out, or not kept, is freed once the lock is gone.
  void give_back(PooledBuffer& buffer) noexcept {
    std::array<PooledBuffer, HostBuffer::kPoolBuffers> pushed_out{};
    const std::lock_guard<std::mutex> lock(mutex_);
    if (buffer.capacity > HostBuffer::kPoolBytes) return;
    size_t out = 0;
    while (free_.size() >= HostBuffer::kPoolBuffers ||
           buffer.capacity > HostBuffer::kPoolBytes - kept_bytes_) {
      kept_bytes_ -= free_.front().capacity;
      pushed_out[out++] = std::move(free_.front());
      free_.erase(free_.begin());
    }
    kept_bytes_ += buffer.capacity;
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<PooledBuffer> free_;  // oldest first
  size_t kept_bytes_ = 0;
};

// Never destroyed: a buffer may still be given back during the process's exit.
StagingPool& pool() {
  static StagingPool* const instance = new StagingPool;
  return *instance;
}

std::atomic<uint64_t> g_bytes_allocated{0};

}  // namespace

uint8_t* HostBuffer::reserve(size_t size) {
  if (size <= capacity_) return bytes_.get();
  release();
  PooledBuffer pooled = pool().take(size);
  if (pooled.capacity == 0) {
    if (size > kLargestBuffer) throw std::bad_alloc();
    bool pinned = false;
    uint8_t* const bytes = allocate_host(size, &pinned);
    pooled = PooledBuffer{HostMemory(bytes, HostMemoryDeleter{pinned}), size};
    g_bytes_allocated.fetch_add(size, std::memory_order_relaxed);
  } else if (pooled.bytes.get_deleter().pinned && !still_pinned(pooled.bytes.get())) {
    pooled.bytes.get_deleter().pinned = pin(pooled.bytes.get(), pooled.capacity);
  }
  bytes_ = std::move(pooled.bytes);
  capacity_ = pooled.capacity;
  return bytes_.get();
}

void HostBuffer::release() noexcept {
  if (capacity_ == 0) return;
  PooledBuffer returned{std::move(bytes_), capacity_};
  capacity_ = 0;
  pool().give_back(returned);
}

uint64_t HostBuffer::bytes_allocated() { return g_bytes_allocated.load(std::memory_order_relaxed); }

void CopyStream::destroy() noexcept {
  if (stream_ == nullptr && !events_[0] && !events_[1] && !legacy_marker_) return;
  // Streams and events go on the device they were made on.
  int current = kHostMemory;
  const bool switched = cudaGetDevice(&current) == cudaSuccess && current != device_ &&
                        cudaSetDevice(device_) == cudaSuccess;
  for (CudaEvent& event : events_) event.reset();
  legacy_marker_.reset();
  if (stream_ != nullptr) static_cast<void>(cudaStreamDestroy(stream_));
  stream_ = nullptr;
  if (switched) static_cast<void>(cudaSetDevice(current));
}

void CopyStream::make(const char* file, int line) {
  int device = kHostMemory;
  check_cuda(cudaGetDevice(&device), file, line);
  if (device != device_) destroy();
  device_ = device;
  if (stream_ == nullptr) {
    check_cuda(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), file, line);
  }
  for (CudaEvent& event : events_) event.make(file, line);
}

StreamDrain::~StreamDrain() {
  // Already on the way out of a failure: the first error is the one reported.
  if (active_) static_cast<void>(cudaStreamSynchronize(stream_));
}

void StreamDrain::finish(const char* file, int line) {
  active_ = false;
  check_cuda(cudaStreamSynchronize(stream_), file, line);
}

}  // namespace rtio::detail
