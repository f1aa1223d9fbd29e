#pragma once

// The staging ring of a stream-ordered load: chunks of the files pass through a few pinned
// buffers on their way to device memory, each sent by a copy queued on the caller's stream
// behind a host function that returns once a thread of the load has filled the chunk's buffer.
//
// Why host functions that wait only for a reading thread: a stream can wait for the host only
// through a host function, and the runtime forbids one to wait for CUDA work that is not ordered
// before it (the runtime may hold other work, or the function's own stream, behind it). So the
// bytes do not go to the device on the load's own streams: the reading thread only reads files
// into the ring and makes no CUDA call, and the copies into device memory are the caller's
// stream's own. The thread waits for nothing but the disk and for the stream to have copied a
// buffer out before it fills it again; that copy comes before the host function that waits for
// the refill, on the same stream, so every wait depends only on work ordered before it.

#include <cuda_runtime_api.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/io/detail/staging_engine.h"

namespace rtio::detail {

class StagingRing {
 public:
  static constexpr size_t kBuffers = 2;  // one is filled while the stream copies the other

  // A ring for `chunks` chunks of at most `chunk_bytes` bytes each. Throws std::bad_alloc when
  // the staging cannot be had.
  StagingRing(size_t chunk_bytes, size_t chunks) : gates_(chunks) {
    for (size_t k = 0; k < chunks; ++k) gates_[k] = Gate{this, k};
    // Taken here, on the queuing thread: the pool may pin them, a CUDA call the reading thread
    // must not make.
    for (size_t b = 0; b < kBuffers; ++b) bytes_[b] = buffers_[b].reserve(chunk_bytes);
  }
  StagingRing(const StagingRing&) = delete;
  StagingRing& operator=(const StagingRing&) = delete;

  // --- The queuing thread ---

  // Queues chunk k on `stream`: the wait for its buffer to be filled, the copy of its `size`
  // bytes to `dst`, and the note that the copy is done. A failure returns the runtime's error;
  // what was queued of the chunk then stays queued, and fail_sending() must follow.
  cudaError_t send(cudaStream_t stream, size_t k, void* dst, size_t size) {
    if (const cudaError_t e = cudaLaunchHostFunc(stream, when_filled, &gates_[k]);
        e != cudaSuccess) {
      return e;
    }
    count_queued_call();
    if (const cudaError_t e =
            cudaMemcpyAsync(dst, buffer_of(k), size, cudaMemcpyHostToDevice, stream);
        e != cudaSuccess) {
      return e;
    }
    if (const cudaError_t e = cudaLaunchHostFunc(stream, when_copied, &gates_[k]);
        e != cudaSuccess) {
      return e;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_queued_;
    sent_ = k + 1;
    changed_.notify_all();
    return cudaSuccess;
  }

  // After a failed send(): no chunk is filled any more, and once the stream has done what was
  // queued (a copy may be queued without its note) nothing more is sent. `error` says why.
  void fail_sending(cudaStream_t stream, std::string error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      send_error_ = std::move(error);
      abandoned_ = true;
      changed_.notify_all();
    }
    // Under a sticky error this returns at once, and the queued copies are lost with the rest.
    static_cast<void>(cudaStreamSynchronize(stream));
    close();
  }

  // Nothing more will be sent.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // --- The reading thread ---

  // The buffer for chunk k once the stream has copied out what it held before, or null when
  // chunk k will never be sent (a send failed before it).
  uint8_t* buffer_for(size_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return copied_ + kBuffers > k || never_sent(k); });
    return never_sent(k) ? nullptr : buffer_of(k);
  }

  // Chunk k's bytes are in its buffer: its copy may go.
  void filled(size_t k) {
    std::lock_guard<std::mutex> lock(mutex_);
    filled_ = k + 1;
    changed_.notify_all();
  }

  // No further chunk will be filled: the copies still queued go with whatever their buffers hold.
  void abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }

  // Chunks copied to the device so far (they are copied in order).
  size_t copied() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return copied_;
  }

  // Waits until nothing more will be sent and every host function queued has returned, so that
  // the ring may go; calls on_copied(copied chunks) outside the lock whenever more were copied.
  template <typename OnCopied>
  void finish(OnCopied on_copied) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t seen = copied_;
    for (;;) {
      changed_.wait(lock, [&] { return all_returned() || copied_ != seen; });
      if (copied_ != seen) {
        seen = copied_;
        lock.unlock();
        on_copied(seen);
        lock.lock();
        continue;
      }
      return;
    }
  }

  // Why sending stopped, or empty.
  std::string send_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return send_error_;
  }

 private:
  struct Gate {
    StagingRing* ring = nullptr;
    size_t chunk = 0;
  };

  uint8_t* buffer_of(size_t k) const { return bytes_[k % kBuffers]; }

  void count_queued_call() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_queued_;
  }

  // Caller holds the mutex.
  bool never_sent(size_t k) const { return abandoned_ || (closed_ && sent_ <= k); }
  bool all_returned() const { return closed_ && calls_returned_ == calls_queued_; }

  // The host functions. They call no CUDA and wait only for the reading thread; they notify under
  // the lock, since the ring may go as soon as the last of them has returned.
  static void when_filled(void* data) {
    const Gate& gate = *static_cast<const Gate*>(data);
    StagingRing& ring = *gate.ring;
    std::unique_lock<std::mutex> lock(ring.mutex_);
    ring.changed_.wait(lock, [&] { return ring.filled_ > gate.chunk || ring.abandoned_; });
    ++ring.calls_returned_;
    ring.changed_.notify_all();
  }

  static void when_copied(void* data) {
    const Gate& gate = *static_cast<const Gate*>(data);
    StagingRing& ring = *gate.ring;
    std::lock_guard<std::mutex> lock(ring.mutex_);
    ring.copied_ = gate.chunk + 1;
    ++ring.calls_returned_;
    ring.changed_.notify_all();
  }

  std::vector<Gate> gates_;  // the host functions' data, one per chunk
  HostBuffer buffers_[kBuffers];
  uint8_t* bytes_[kBuffers] = {};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  size_t filled_ = 0;  // chunks whose bytes are in their buffer
  size_t copied_ = 0;  // chunks the stream has copied to the device
  size_t sent_ = 0;    // chunks queued whole on the stream
  bool abandoned_ = false;
  bool closed_ = false;
  size_t calls_queued_ = 0;
  size_t calls_returned_ = 0;
  std::string send_error_;
};

}  // namespace rtio::detail
