#include "common/io/detail/staging_engine.h"

#include <atomic>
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

struct PooledBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity;
};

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
    if (best + 1 != free_.size()) free_[best] = std::move(free_.back());
    free_.pop_back();
    kept_bytes_ -= taken.capacity;
    return taken;
  }

  // Keeps `buffer` when it fits the pool's bounds; otherwise it is freed once the lock is gone.
  void give_back(PooledBuffer& buffer) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    const bool room = free_.size() < HostBuffer::kPoolBuffers &&
                      buffer.capacity <= HostBuffer::kPoolBytes - kept_bytes_;
    if (!room) return;
    kept_bytes_ += buffer.capacity;
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<PooledBuffer> free_;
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
    // Uninitialised on purpose: new uint8_t[size]() or a std::vector would write every byte.
    pooled = PooledBuffer{std::unique_ptr<uint8_t[]>(new uint8_t[size]), size};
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

}  // namespace rtio::detail
