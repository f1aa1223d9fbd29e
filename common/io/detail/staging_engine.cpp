#include "common/io/detail/staging_engine.h"

#include <cuda_runtime_api.h>

#include <unistd.h>

#include <array>
#include <exception>
#include <cstdlib>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/io/crc32.h"
#include "common/io/detail/worker_group.h"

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
    pooled = PooledBuffer{HostMemory(bytes, HostMemoryDeleter{pinned, device_reset_epoch()}), size};
    g_bytes_allocated.fetch_add(size, std::memory_order_relaxed);
  } else if (HostMemoryDeleter& memory = pooled.bytes.get_deleter();
             memory.pinned && memory.pinned_in != device_reset_epoch()) {
    if (!still_pinned(pooled.bytes.get())) memory.pinned = pin(pooled.bytes.get(), pooled.capacity);
    memory.pinned_in = device_reset_epoch();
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

namespace {

std::atomic<uint64_t> g_streams_made{0};
std::atomic<uint64_t> g_device_resets{0};

// What the runtime answers a call on a stream or event that a device reset destroyed.
bool destroyed_by_reset(cudaError_t error) { return error == cudaErrorInvalidResourceHandle; }

}  // namespace

uint64_t device_reset_epoch() { return g_device_resets.load(std::memory_order_acquire); }

CopyStream& CopyStream::of_this_thread(const char* file, int line) {
  // One per device the thread has made transfers on, destroyed when the thread ends.
  thread_local std::vector<std::unique_ptr<CopyStream>> streams;
  int device = 0;
  check_cuda(cudaGetDevice(&device), file, line);
  const auto slot = static_cast<size_t>(device);
  if (slot >= streams.size()) streams.resize(slot + 1);
  if (!streams[slot]) streams[slot] = std::make_unique<CopyStream>();
  streams[slot]->make(device, file, line);
  return *streams[slot];
}

uint64_t CopyStream::streams_made() { return g_streams_made.load(std::memory_order_relaxed); }

void CopyStream::forget() noexcept {
  stream_ = nullptr;
  for (CudaEvent& event : events_) event.forget();
  legacy_marker_.forget();
}

void CopyStream::forget_if_forked() noexcept {
  // A forked child inherits the parent's handles but not their runtime state: they are not its.
  if (process_ != ::getpid()) forget();
  process_ = ::getpid();
}

bool CopyStream::remade_after(cudaError_t error, const char* file, int line) {
  if (!destroyed_by_reset(error)) return false;
  g_device_resets.fetch_add(1, std::memory_order_acq_rel);
  forget();
  make(device_, file, line);
  return true;
}

void CopyStream::wait_for_legacy(const char* file, int line) {
  legacy_marker_.make(file, line);
  cudaError_t error = cudaEventRecord(legacy_marker_.get(), cudaStreamLegacy);
  if (error == cudaSuccess) error = cudaStreamWaitEvent(stream_, legacy_marker_.get(), 0);
  if (remade_after(error, file, line)) {
    legacy_marker_.make(file, line);
    check_cuda(cudaEventRecord(legacy_marker_.get(), cudaStreamLegacy), file, line);
    error = cudaStreamWaitEvent(stream_, legacy_marker_.get(), 0);
  }
  check_cuda(error, file, line);
}

void CopyStream::wait_for(cudaEvent_t marker, const char* file, int line) {
  cudaError_t error = cudaStreamWaitEvent(stream_, marker, 0);
  if (remade_after(error, file, line)) error = cudaStreamWaitEvent(stream_, marker, 0);
  check_cuda(error, file, line);
}

void CopyStream::destroy() noexcept {
  if (stream_ == nullptr && !events_[0] && !events_[1] && !legacy_marker_) return;
  // What a forked child inherited is the parent's to destroy.
  if (process_ != ::getpid()) return forget();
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

void CopyStream::make(int device, const char* file, int line) {
  forget_if_forked();
  if (device != device_) destroy();
  device_ = device;
  if (stream_ == nullptr) {
    check_cuda(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), file, line);
    g_streams_made.fetch_add(1, std::memory_order_relaxed);
  }
  for (CudaEvent& event : events_) event.make(file, line);
}

namespace {

// What the lanes of one split read share; each task is filled by one lane, which alone writes
// its CRC and its flag.
struct SplitRead {
  SplitRead(size_t the_size, size_t the_task, int the_device, cudaEvent_t marker, bool crc,
            const TaskFill& the_fill, const TaskCopy& the_copy, const char* the_file, int the_line)
      : size(the_size),
        task(the_task),
        tasks((the_size + the_task - 1) / the_task),
        device(the_device),
        legacy_marker(marker),
        with_crc(crc),
        fill(the_fill),
        copy(the_copy),
        file(the_file),
        line(the_line),
        crcs(crc ? tasks : 0),
        filled(tasks) {}

  size_t size;
  size_t task;
  size_t tasks;
  int device;
  cudaEvent_t legacy_marker;  // what the host queued before the transfer
  bool with_crc;
  const TaskFill& fill;
  const TaskCopy& copy;
  const char* file;
  int line;
  std::vector<uint32_t> crcs;
  std::vector<unsigned char> filled;
  std::atomic<size_t> next{0};
  StopFlag stop;
  std::mutex error_mutex;
  std::exception_ptr error;

  size_t length_of(size_t k) const { return std::min(task, size - k * task); }
};

// A thread's two staging buffers for the lanes of split reads, kept for the thread's life.
ChunkBuffers& lane_buffers() {
  thread_local ChunkBuffers buffers;
  return buffers;
}

void run_tasks(SplitRead& r) {
  const DeviceScope on_device(r.device, r.file, r.line);
  CopyStream& streams = CopyStream::of_this_thread(r.file, r.line);
  streams.wait_for(r.legacy_marker, r.file, r.line);
  const cudaStream_t stream = streams.stream();
  ChunkBuffers& buffers = lane_buffers();
  StreamDrain drain(stream);
  bool issued[2] = {false, false};
  for (size_t i = 0; !r.stop.raised(); i = 1 - i) {
    const size_t k = r.next.fetch_add(1, std::memory_order_relaxed);
    if (k >= r.tasks) break;
    const size_t done = k * r.task;
    const size_t n = r.length_of(k);
    // The copy that used this buffer before must be done.
    if (issued[i]) check_cuda(cudaEventSynchronize(streams.event(i)), r.file, r.line);
    uint8_t* const host = buffers.slot[i].reserve(r.task);
    if (!r.fill(host, done, n)) {
      r.stop.raise();
      break;
    }
    if (r.with_crc) r.crcs[k] = ~crc32_fold(0xFFFFFFFFu, host, n);
    r.filled[k] = 1;
    r.copy(host, done, n, stream);
    check_cuda(cudaEventRecord(streams.event(i), stream), r.file, r.line);
    issued[i] = true;
  }
  drain.finish(r.file, r.line);
}

// One lane: tasks until none is left or the read stopped; what it throws stops the read and is
// kept for the caller.
void run_lane(SplitRead& r) noexcept {
  try {
    run_tasks(r);
  } catch (...) {
    r.stop.raise();
    const std::lock_guard<std::mutex> lock(r.error_mutex);
    if (!r.error) r.error = std::current_exception();
  }
}

// Joins the CRCs of the tasks filled in a row from the first to the raw register `reg`; true when
// every task was filled.
bool join_task_crcs(const SplitRead& r, uint32_t& reg) {
  for (size_t k = 0; k < r.tasks; ++k) {
    if (r.filled[k] == 0) return false;
    if (r.with_crc) reg = ~Crc32::combine(~reg, r.crcs[k], r.length_of(k));
  }
  return true;
}

}  // namespace

bool StagingEngine::to_device_in_tasks(size_t size, uint32_t* crc, const char* file, int line,
                                       const TaskFill& fill, const TaskCopy& copy) {
  const size_t task = task_bytes();
  if (pool_.threads() == 0 || size < defaults::kSplitReadBytes || task == 0 || size <= task) {
    return to_device(size, crc, file, line, fill, copy);
  }
  int device = 0;
  check_cuda(cudaGetDevice(&device), file, line);
  CudaEvent marker;
  marker.make(file, line);
  check_cuda(cudaEventRecord(marker.get(), cudaStreamLegacy), file, line);
  SplitRead r(size, task, device, marker.get(), crc != nullptr, fill, copy, file, line);
  {
    const size_t lanes = std::min(pool_.threads() + 1, r.tasks);
    WorkerGroup group(pool_, r.stop, lanes - 1);
    for (size_t l = 1; l < lanes; ++l) {
      if (!group.start([&r] { run_lane(r); })) break;
    }
    run_lane(r);
    group.join();
  }
  if (r.error) std::rethrow_exception(r.error);
  uint32_t reg = crc != nullptr ? *crc : 0;
  const bool all = join_task_crcs(r, reg);
  if (crc != nullptr) *crc = reg;
  return all;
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
