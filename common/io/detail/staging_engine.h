#pragma once

// The host-staging engine: every device transfer that goes through host memory, in either
// direction, runs the one chunk loop below (file -> host chunk -> device, device -> host chunk
// -> file, device -> host chunk -> CRC), with host buffers that are reused across calls and
// never zero-filled, and a CRC that is folded while the next chunk comes in. Reads to the
// device are double-buffered: chunk i+1 is read into one pinned buffer while chunk i is copied
// to the device from the other, on a blocking stream of the engine's own.

#include <cuda_runtime_api.h>
#include <sys/types.h>

#include <algorithm>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/io/defaults.h"
#include "common/io/detail/crc32_engine.h"
#include "common/io/detail/crc_worker.h"
#include "common/io/detail/cuda_check.h"
#include "common/io/detail/device_scope.h"
#include "common/io/detail/io_pool.h"

namespace rtio::detail {

// Frees host memory of a HostBuffer the way it was allocated.
struct HostMemoryDeleter {
  bool pinned = false;
  uint64_t pinned_in =
      0;  // the device-reset epoch (device_reset_epoch()) it was last known pinned in
  void operator()(uint8_t* p) const noexcept;
};
using HostMemory = std::unique_ptr<uint8_t[], HostMemoryDeleter>;

// Uninitialised host memory, taken from the process-wide staging pool when it is first
// needed and given back to it when its owner goes away, so that one transport after another,
// and one CRC of device memory after another, reuse the same pages: fresh pages from the
// system cost a fault and a zero-fill each, which for a large staging size costs more than the
// transfer. Its bytes are never initialised, since every transfer writes before it reads.
// The memory is our own, pinned with cudaHostRegister (portable: every device's copies run
// asynchronously from it); when the runtime pins none, it is ordinary memory, which the same
// copies copy synchronously. It is not cudaMallocHost memory on purpose: cudaDeviceReset frees
// that, and the pool outlives any one device's state. A reset only unpins ours, and a buffer
// found unpinned when it is taken from the pool is pinned again.
//
// The pool keeps at most kPoolBuffers buffers and kPoolBytes bytes for later owners: those
// given back most recently. The older ones that would not fit, and a buffer larger than the
// whole pool, are freed. Any number of threads may take and give back at once; one HostBuffer is
// used by one thread at a time.
class HostBuffer {
 public:
  static constexpr size_t kPoolBuffers = defaults::kPoolBuffers;
  static constexpr size_t kPoolBytes = defaults::kPoolBytes;

  HostBuffer() = default;
  ~HostBuffer() { release(); }
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;

  // At least `size` bytes. When the buffer is smaller, its memory goes back to the pool and it
  // takes the smallest pooled buffer that is large enough, or else exactly `size` new bytes:
  // either way, what it held is gone. Throws std::bad_alloc when the memory cannot be had; the
  // buffer is then empty.
  uint8_t* reserve(size_t size);
  size_t capacity() const { return capacity_; }

  // Bytes allocated from the system for host buffers so far, in this process: a test's
  // witness that warm transfers allocate nothing.
  static uint64_t bytes_allocated();

 private:
  void release() noexcept;

  HostMemory bytes_;
  size_t capacity_ = 0;
};

// Counts the device resets the library has noticed (a thread's stream found destroyed), so that a
// pooled staging buffer is asked whether it is still pinned only after one: the question is a
// runtime call, which a transfer per small file would otherwise pay each time.
uint64_t device_reset_epoch();

// A stream of one device, and one event per staging buffer. Each thread keeps one per device for
// its life (of_this_thread), so that a transfer, and a transport opened per file, makes no stream
// of its own: the pool's workers and the callers' threads each reuse theirs from transfer to
// transfer; a child forked from the process makes its own. The stream is non-blocking: it neither
// waits for the legacy default stream nor holds it up, so a transfer does not serialise the host's
// own work on that device. Its order with what the host queued before the transfer comes from
// wait_for_legacy() instead. A cudaDeviceReset destroys the stream and events behind it: the next
// of_this_thread() finds them gone and makes them anew.
class CopyStream {
 public:
  CopyStream() = default;
  ~CopyStream() { destroy(); }
  CopyStream(const CopyStream&) = delete;
  CopyStream& operator=(const CopyStream&) = delete;

  // The calling thread's stream for the current device, made (or made anew) as needed; a
  // failing call throws the CUDA error text with file:line.
  static CopyStream& of_this_thread(const char* file, int line);
  // Streams made by of_this_thread() in this process so far: a test's witness that transfers
  // reuse them.
  static uint64_t streams_made();

  cudaStream_t stream() const { return stream_; }
  cudaEvent_t event(size_t i) const { return events_[i].get(); }
  // Orders the stream's next work after everything queued so far for its device (see
  // wait_for_legacy_stream); on the current device. A stream and events that a device reset
  // destroyed are found so here, made anew, and the order taken again.
  void wait_for_legacy(const char* file, int line);
  // Makes the stream wait for `marker`, recorded before; as wait_for_legacy() for a reset.
  void wait_for(cudaEvent_t marker, const char* file, int line);

 private:
  // Makes what is not made yet on `device`, the current one, after letting go of what a reset
  // destroyed.
  void make(int device, const char* file, int line);
  void forget_if_forked() noexcept;
  // After `error` from a call on the stream: true when it says the stream is gone with a reset,
  // which is then noticed, the stream and events let go and made anew.
  bool remade_after(cudaError_t error, const char* file, int line);
  void forget() noexcept;
  void destroy() noexcept;

  int device_ = kHostMemory;  // the device the stream and events were made on
  pid_t process_ = 0;         // the process they were made in
  cudaStream_t stream_ = nullptr;
  CudaEvent events_[2];
  CudaEvent legacy_marker_;
};

// Synchronises a stream on every way out of a scope, so that no copy is left in flight when
// the call that issued it returns or throws.
class StreamDrain {
 public:
  explicit StreamDrain(cudaStream_t stream) : stream_(stream) {}
  ~StreamDrain();
  StreamDrain(const StreamDrain&) = delete;
  StreamDrain& operator=(const StreamDrain&) = delete;

  // Synchronises now, throwing the CUDA error text with file:line when that fails.
  void finish(const char* file, int line);

 private:
  cudaStream_t stream_;
  bool active_ = true;
};

// The host buffers one transfer moves its chunks through: the first always, the second only
// while a CRC worker folds one chunk as the next is brought into the other.
struct ChunkBuffers {
  HostBuffer slot[2];

  size_t capacity() const { return slot[0].capacity() + slot[1].capacity(); }
};

// Moves `size` bytes in chunks of at most `chunk` bytes through host memory, in order:
//   fill(host, done, n) brings bytes [done, done + n) of the transfer into `host`;
//   drain(host, done, n) takes them on from there.
// Either returns false to end the transfer, which then returns false; what either throws
// leaves it. With `crc` (a run begun by the caller), each filled chunk is handed to the worker
// before it is drained, so that it is folded while the drain and the next fill run; a chunk
// whose fill failed is never handed over.
//
// The buffers are grown to what this transfer needs and no more: min(chunk, size) bytes, and
// with a threaded worker and more than one chunk a second buffer of min(chunk, size - chunk),
// so that a fill never overwrites a chunk still being folded. Memory that cannot be had throws
// std::bad_alloc before the first fill.
//
// REQUIRES: chunk > 0.
template <typename Fill, typename Drain>
bool move_chunks(ChunkBuffers& buffers, size_t size, size_t chunk, CrcWorker* crc, Fill&& fill,
                 Drain&& drain) {
  if (size == 0) return true;
  const bool two = crc != nullptr && crc->threaded() && size > chunk;
  uint8_t* const first = buffers.slot[0].reserve(std::min(chunk, size));
  uint8_t* const second = two ? buffers.slot[1].reserve(std::min(chunk, size - chunk)) : first;
  bool use_second = false;
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(chunk, size - done);
    uint8_t* const host = use_second ? second : first;
    // The chunk that used this buffer before must be folded before the fill overwrites it.
    if (crc != nullptr) crc->wait_pending(two ? 1 : 0);
    if (!fill(host, done, n)) return false;
    if (crc != nullptr) crc->fold(host, n);
    if (!drain(host, done, n)) return false;
    done += n;
    use_second = two && !use_second;
  }
  return true;
}

// How a split read fills one task's staging: bytes [done, done + n) of the transfer into `host`;
// false when they cannot be had. Called from several threads at once.
using TaskFill = std::function<bool(uint8_t* host, size_t done, size_t n)>;
// How it issues the device copy of a filled task on `stream` (cudaMemcpyAsync, checked by the
// caller).
using TaskCopy =
    std::function<void(const uint8_t* host, size_t done, size_t n, cudaStream_t stream)>;

// The staging side of one host-staged transport: its chunk size, its buffers and its CRC
// worker, all kept from one device transfer to the next. Used by one thread at a time, as the
// transport is.
class StagingEngine {
 public:
  // A staging size of 0 moves nothing: every transfer of a byte or more returns false.
  explicit StagingEngine(size_t staging_size, IoPool& pool = IoPool::shared())
      : staging_size_(staging_size), pool_(pool), crc_(pool) {}

  size_t staging_size() const { return staging_size_; }

  // move_chunks() in chunks of the staging size. With `crc`, the chunks are folded into the
  // raw register *crc on the transport's CRC worker; when the call returns or throws, *crc
  // holds every chunk whose fill succeeded.
  template <typename Fill, typename Drain>
  bool transfer(size_t size, uint32_t* crc, Fill&& fill, Drain&& drain) {
    if (size == 0) return true;
    if (staging_size_ == 0) return false;
    if (crc == nullptr) return move_chunks(buffers_, size, staging_size_, nullptr, fill, drain);
    CrcRun run(crc_, *crc);
    try {
      const bool ok = move_chunks(buffers_, size, staging_size_, &crc_, fill, drain);
      *crc = run.finish().reg;
      return ok;
    } catch (...) {
      *crc = run.finish().reg;
      throw;
    }
  }

  // Brings `size` bytes to the device through two pinned buffers: fill(host, done, n) brings
  // bytes [done, done + n) into one buffer while the chunk before is copied to the device from
  // the other; copy(host, done, n, stream) issues the device copy of a filled chunk on `stream`
  // (cudaMemcpyAsync, checked by the caller, so that its error names the caller's file). The
  // copies run on the current device, which must be the destination's, after the work queued
  // for that device before the call (see CopyStream::wait_for_legacy). With
  // `crc`, each filled chunk is folded on the CRC worker before its copy is issued. A buffer is
  // filled again only once both its copy (its event) and its fold are done. Every copy is done
  // when the call returns true, returns false or throws; `file` and `line` name the check of
  // the stream's own calls. *crc then holds every chunk whose fill succeeded.
  template <typename Fill, typename Copy>
  bool to_device(size_t size, uint32_t* crc, const char* file, int line, Fill&& fill, Copy&& copy) {
    if (size == 0) return true;
    if (staging_size_ == 0) return false;
    CopyStream& streams = CopyStream::of_this_thread(file, line);
    streams.wait_for_legacy(file, line);
    if (crc == nullptr) return double_buffered(streams, size, nullptr, file, line, fill, copy);
    CrcRun run(crc_, *crc);
    try {
      const bool ok = double_buffered(streams, size, &crc_, file, line, fill, copy);
      *crc = run.finish().reg;
      return ok;
    } catch (...) {
      *crc = run.finish().reg;
      throw;
    }
  }

  // to_device() for a fill that may run on several threads at once (positioned reads of one
  // descriptor). A transfer of defaults::kSplitReadBytes or more, with a pool that has workers, is
  // split into tasks of defaults::kTaskBytes (the staging size when that is smaller), read and
  // copied by up to the pool's size of lanes at once, this thread one of them: each lane fills a
  // task into pinned staging of its own thread, takes the task's CRC as the bytes pass, issues
  // its copy on its thread's stream and fills the next task while the copy runs. The CRCs are
  // joined in order. What to_device() says of order, errors and *crc holds, the CRC covering the
  // tasks from the first up to the first one whose fill failed.
  bool to_device_in_tasks(size_t size, uint32_t* crc, const char* file, int line,
                          const TaskFill& fill, const TaskCopy& copy);

  // The bytes of each split task.
  size_t task_bytes() const { return std::min(defaults::kTaskBytes, staging_size_); }

 private:
  template <typename Fill, typename Copy>
  bool double_buffered(CopyStream& streams, size_t size, CrcWorker* crc, const char* file, int line,
                       Fill& fill, Copy& copy) {
    const size_t chunk = staging_size_;
    const bool two = size > chunk;
    uint8_t* const host[2] = {
        buffers_.slot[0].reserve(std::min(chunk, size)),
        two ? buffers_.slot[1].reserve(std::min(chunk, size - chunk)) : nullptr};
    const cudaStream_t stream = streams.stream();
    StreamDrain drain(stream);
    bool issued[2] = {false, false};
    size_t i = 0;
    for (size_t done = 0; done < size; done += std::min(chunk, size - done), i = two ? 1 - i : 0) {
      const size_t n = std::min(chunk, size - done);
      // The copy and the fold of the chunk that used this buffer before must be done.
      if (issued[i]) check_cuda(cudaEventSynchronize(streams.event(i)), file, line);
      if (crc != nullptr) crc->wait_pending(two ? 1 : 0);
      if (!fill(host[i], done, n)) return false;
      if (crc != nullptr) crc->fold(host[i], n);
      copy(static_cast<const uint8_t*>(host[i]), done, n, stream);
      // The last chunk's copy is waited for by the drain below.
      if (done + n == size) break;
      check_cuda(cudaEventRecord(streams.event(i), stream), file, line);
      issued[i] = true;
    }
    drain.finish(file, line);
    return true;
  }

  size_t staging_size_;
  IoPool& pool_;
  ChunkBuffers buffers_;
  CrcWorker crc_;
};

// Folds into the raw register `reg` the `size` bytes that copy(host, done, n) brings into host
// memory chunk by chunk (n at most `chunk`), through pooled host buffers. With more than one
// chunk, a worker of this call folds each chunk while the next is copied. When the call returns or
// throws, `reg` holds every chunk whose copy succeeded.
//
// REQUIRES: chunk > 0.
template <typename Copy>
void fold_copied_chunks(uint32_t& reg, size_t size, size_t chunk, Copy&& copy) {
  if (size == 0) return;
  ChunkBuffers buffers;
  if (size <= chunk) {
    uint8_t* const host = buffers.slot[0].reserve(size);
    if (copy(host, size_t{0}, size)) reg = crc32_fold(reg, host, size);
    return;
  }
  CrcWorker worker;
  CrcRun run(worker, reg);
  const auto nothing_more = [](const uint8_t*, size_t, size_t) { return true; };
  try {
    static_cast<void>(move_chunks(buffers, size, chunk, &worker, copy, nothing_more));
  } catch (...) {
    reg = run.finish().reg;
    throw;
  }
  reg = run.finish().reg;
}

}  // namespace rtio::detail
