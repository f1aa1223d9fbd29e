#include "common/io/detail/staging_engine.h"

#include <cuda_runtime_api.h>

#include <array>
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

// Pinned host memory (cudaMallocHost), which the device copies asynchronously; ordinary memory
// when the runtime has none to give (a machine without a driver), which cudaMemcpyAsync copies
// synchronously instead.
uint8_t* allocate_host(size_t size, bool* pinned) {
  void* p = nullptr;
  if (cudaMallocHost(&p, size) == cudaSuccess && p != nullptr) {
    *pinned = true;
    return static_cast<uint8_t*>(p);
  }
  *pinned = false;
  // Uninitialised on purpose: new uint8_t[size]() or a std::vector would write every byte.
  return new uint8_t[size];
}

}  // namespace

void HostMemoryDeleter::operator()(uint8_t* p) const noexcept {
  if (p == nullptr) return;
  if (pinned) {
    // At the process's exit the runtime may be gone already; the memory goes with the process.
    static_cast<void>(cudaFreeHost(p));
  } else {
    delete[] p;
  }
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

CopyStream::~CopyStream() {
  for (cudaEvent_t event : events_) {
    if (event != nullptr) static_cast<void>(cudaEventDestroy(event));
  }
  if (made_) static_cast<void>(cudaStreamDestroy(stream_));
}

void CopyStream::make(const char* file, int line) {
  if (made_ && events_[0] != nullptr && events_[1] != nullptr) return;
  if (!made_) {
    check_cuda(cudaStreamCreate(&stream_), file, line);
    made_ = true;
  }
  for (cudaEvent_t& event : events_) {
    if (event == nullptr)
      check_cuda(cudaEventCreateWithFlags(&event, cudaEventDisableTiming), file, line);
  }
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
