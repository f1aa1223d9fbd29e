#include "common/io/detail/staging_engine.h"

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace rtio::detail {
namespace {

// No object may exceed PTRDIFF_MAX bytes. Refusing larger sizes here, as std::bad_alloc, also
// keeps the sanitizers' allocators, which abort on such requests, out of it.
constexpr size_t kLargestBuffer = static_cast<size_t>(PTRDIFF_MAX);

class ChunkBufferPool {
 public:
  ChunkBufferPool() { free_.reserve(PooledChunkBuffers::kPoolSize); }

  std::unique_ptr<ChunkBuffers> take() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<ChunkBuffers> buffers = std::move(free_.back());
        free_.pop_back();
        return buffers;
      }
    }
    return std::make_unique<ChunkBuffers>();
  }

  // Frees what it does not keep after the lock is released.
  void give_back(std::unique_ptr<ChunkBuffers> buffers) noexcept {
    if (buffers->capacity() > PooledChunkBuffers::kPooledBytes) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    // Room was reserved up front: keeping a set never allocates.
    if (free_.size() < PooledChunkBuffers::kPoolSize) free_.push_back(std::move(buffers));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<ChunkBuffers>> free_;
};

// Never destroyed: a lease may still end during the process's exit.
ChunkBufferPool& pool() {
  static ChunkBufferPool* const instance = new ChunkBufferPool;
  return *instance;
}

}  // namespace

uint8_t* HostBuffer::reserve(size_t size) {
  if (size <= capacity_) return bytes_.get();
  if (size > kLargestBuffer) throw std::bad_alloc();
  // Uninitialised on purpose: new uint8_t[size]() or a std::vector would write every byte.
  bytes_.reset();
  capacity_ = 0;
  bytes_.reset(new uint8_t[size]);
  capacity_ = size;
  return bytes_.get();
}

PooledChunkBuffers::PooledChunkBuffers() : buffers_(pool().take()) {}

PooledChunkBuffers::~PooledChunkBuffers() { pool().give_back(std::move(buffers_)); }

}  // namespace rtio::detail
