// CPU stand-in for the CUDA runtime, as strict as the real one where this project meets it:
//
// - Device memory is out of the host's reach (device_memory.h): a host dereference of a device pointer faults, and
//   every call that touches device memory checks the range against the live allocations the way the real runtime
//   rejects a bad pointer.
// - Stream order is modelled by a queue per device, standing for its legacy default stream: cudaMemset, copies from
//   host memory and copies within device memory are queued, and a queue is worked off, in issue order, on the
//   calling thread, at the points where the runtime documents that the stream is synchronised. A worker thread
//   would model the same order with timing thrown in; the queue keeps every test deterministic and leaves fork()
//   safe. All device bytes are touched under the one lock, so that work issued by different threads is serialised
//   as on the one stream.
// - Streams made by cudaStreamCreate are blocking streams with a worker thread each, which does their work in issue
//   order under the one lock: this is where copies are really asynchronous, reading and writing pinned host memory
//   when their turn comes. Issuing on such a stream first works off the legacy default stream; work on the legacy
//   default stream (and its synchronisations) first waits until the blocking streams of its device are idle. The
//   emulator takes a sample of each pinned source at issue and compares it when the host learns the copy done, to
//   catch a buffer written while still in flight.
// - Contexts: each thread has a current device of its own, device 0 from its first runtime call on; allocations
//   belong to the device current when they were made.
// - The runtime initialises on the process's first call and registers an exit handler then, after which every call
//   answers cudaErrorCudartUnloading, as the real runtime does once its teardown has run.
#include "cuda_runtime_api.h"
#include "device_memory.h"
#include "kesto_cuda_emu_control.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace {

using kesto_cuda_emu::DeviceMemory;

constexpr std::size_t kMaxCopyRecords = 65536;
constexpr int kMaxDevices = 16;
// Staging buffers of copies done that are kept for the next copies, so that a stream of large copies does not map
// and fault in fresh memory for each.
constexpr std::size_t kSpareStagingBuffers = 4;

// Host bytes of a host-to-device copy, read when it was issued.
struct Staging {
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t capacity = 0;
};

// One piece of device work issued but not yet done: a fill, a copy within device memory, or a copy of staged host
// bytes.
struct PendingOp {
  unsigned char* dst;
  const unsigned char* src;  // device bytes of a device-to-device copy, else null
  Staging staged;            // of a host-to-device copy, else empty
  std::size_t count;
  int value;  // of a fill
};

void apply(const PendingOp& op) {
  if (op.staged.bytes) {
    std::memcpy(op.dst, op.staged.bytes.get(), op.count);
  } else if (op.src != nullptr) {
    std::memmove(op.dst, op.src, op.count);
  } else {
    std::memset(op.dst, op.value, op.count);
  }
}

}  // namespace

// One asynchronous copy on a created stream: device or pinned host bytes on either side, or staged bytes of a
// pageable source.
struct AsyncOp {
  unsigned char* dst;
  const unsigned char* src;  // null when `staged` holds the source
  Staging staged;
  std::size_t count;
};

// The pinned source of a copy that the host has not yet learnt done, with a sample of its bytes taken at issue.
struct InFlightSource {
  const unsigned char* src;
  std::size_t count;
  std::uint64_t sample;
  std::uint64_t seq;  // the copy is done once the stream's done count reaches this
};

constexpr std::size_t kReservedStreamOps = 64;

// A stream made by cudaStreamCreate; everything in it but the worker is guarded by the state's mutex.
struct KestoCudaEmuStream {
  int device = 0;
  std::vector<AsyncOp> queue;  // issued and not yet done, oldest first; keeps its capacity
  std::uint64_t issued = 0;
  std::uint64_t done = 0;
  bool running = false;  // the worker is moving the bytes of the operation after `done`, outside the lock
  std::vector<InFlightSource> in_flight;
  bool stop = false;
  int waiters = 0;  // threads waiting on `changed` for `done`; the stream is not deleted while any waits
  std::condition_variable changed;  // the queue, done, stop or waiters changed
  std::thread worker;
};

// An event: done once `stream` has done `seq` operations; no stream: done.
struct KestoCudaEmuEvent {
  KestoCudaEmuStream* stream = nullptr;
  std::uint64_t seq = 0;
};

namespace {

struct State {
  std::mutex mutex;  // guards everything below except the counters, and the device bytes but those a stream
                     // worker is copying (see work_stream)
  DeviceMemory memory;
  std::vector<PendingOp> streams[kMaxDevices];  // each device's legacy default stream: work not yet done
  std::vector<Staging> spare_staging;
  int device_count = 1;
  std::vector<KestoCudaEmuCopy> copy_log;
  unsigned fail_countdown = 0;  // 0: no injection pending
  cudaError_t fail_code = cudaSuccess;
  bool fail_sticky = false;
  cudaError_t sticky = cudaSuccess;  // an error every call that uses the device returns
  KestoCudaEmuCopyHook copy_hook = nullptr;
  void* copy_hook_context = nullptr;
  std::set<KestoCudaEmuStream*> created;  // live streams made by cudaStreamCreate
  std::set<KestoCudaEmuEvent*> events;
  std::map<std::uintptr_t, std::size_t> pinned;  // base -> size of each live pinned host allocation
  std::uint64_t in_flight_overwrites = 0;
  int host_reads[kMaxDevices] = {};         // device-to-host copies of each device reading outside the lock
  std::condition_variable host_reads_done;  // a host_reads count fell
  std::atomic<std::uint64_t> calls[KESTO_CUDA_EMU_ENTRY_COUNT] = {};
};

// Never destroyed: peers and static destructors of the program may still call in during exit.
State& state() {
  static State* const s = new State;
  return *s;
}

std::atomic<bool> g_initialised{false};
std::atomic<bool> g_torn_down{false};

// The calling thread's current device; -1 until its first runtime call.
thread_local int t_device = -1;

void count_call(KestoCudaEmuEntry entry) { state().calls[entry].fetch_add(1, std::memory_order_relaxed); }

// The runtime's exit handler: from here on every call finds the runtime gone.
void tear_down() { g_torn_down.store(true, std::memory_order_release); }

// What every runtime call does first. After the exit teardown it may do nothing else. Otherwise the first call of the
// process initialises the runtime and registers its exit handler, which therefore runs after the exit handlers and
// static destructors registered later and before those registered earlier; and a thread without a current device
// gets device 0.
cudaError_t enter() {
  if (g_torn_down.load(std::memory_order_acquire)) return cudaErrorCudartUnloading;
  static const int registered = std::atexit(tear_down);
  static_cast<void>(registered);
  g_initialised.store(true, std::memory_order_release);
  if (t_device < 0) t_device = 0;
  return cudaSuccess;
}

// Caller holds the mutex.
void recycle(State& s, Staging staging) {
  if (staging.bytes && s.spare_staging.size() < kSpareStagingBuffers) s.spare_staging.push_back(std::move(staging));
}

// A spare staging buffer of at least `count` bytes, or an empty one. Caller holds the mutex.
Staging take_spare(State& s, std::size_t count) {
  for (auto it = s.spare_staging.begin(); it != s.spare_staging.end(); ++it) {
    if (it->capacity < count) continue;
    Staging spare = std::move(*it);
    s.spare_staging.erase(it);
    return spare;
  }
  return {};
}

// Waits until no device-to-host copy reads device memory of `device` (of any device for -1) outside the lock: work
// issued after such a copy may write what it reads. `lock` holds the state's mutex.
void wait_host_reads(State& s, std::unique_lock<std::mutex>& lock, int device) {
  s.host_reads_done.wait(lock, [&s, device] {
    if (device >= 0) return s.host_reads[device] == 0;
    for (const int reads : s.host_reads) {
      if (reads != 0) return false;
    }
    return true;
  });
}

// Works off the queue of one device. `lock` holds the state's mutex.
void drain(State& s, std::unique_lock<std::mutex>& lock, int device) {
  if (s.streams[device].empty()) return;
  wait_host_reads(s, lock, device);
  for (PendingOp& op : s.streams[device]) {
    apply(op);
    recycle(s, std::move(op.staged));
  }
  s.streams[device].clear();
}

// `lock` holds the state's mutex.
void drain_all(State& s, std::unique_lock<std::mutex>& lock) {
  for (int d = 0; d < kMaxDevices; ++d) drain(s, lock, d);
}

// Makes `code` the error every later call returns; the work still queued is lost, as on a faulted GPU. Caller holds
// the mutex.
void make_sticky(State& s, cudaError_t code) {
  s.sticky = code;
  for (auto& stream : s.streams) stream.clear();
  for (KestoCudaEmuStream* stream : s.created) {
    stream->queue.clear();
    stream->in_flight.clear();
    // The operation the worker is doing still finishes, and counts itself done.
    stream->done = stream->issued - (stream->running ? 1 : 0);
    stream->changed.notify_all();
  }
}

// --- Blocking streams ------------------------------------------------------------------------------------------------

// A sample of n bytes (n > 0): every 4096th and the last.
std::uint64_t sample_of(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; i += 4096) h = (h ^ p[i]) * 1099511628211ull;
  return (h ^ p[n - 1]) * 1099511628211ull;
}

// The host has learnt that `stream` did its first `upto` operations: their pinned sources may be written again, and
// one changed since its issue was written while in flight. Caller holds the mutex.
void observe(State& s, KestoCudaEmuStream* stream, std::uint64_t upto) {
  auto& list = stream->in_flight;
  for (auto it = list.begin(); it != list.end();) {
    if (it->seq > upto) {
      ++it;
      continue;
    }
    if (sample_of(it->src, it->count) != it->sample) {
      ++s.in_flight_overwrites;
      std::fprintf(stderr, "kesto_cuda_emu: pinned source %p (%zu bytes) was written while its copy was in flight\n",
                   static_cast<const void*>(it->src), it->count);
    }
    it = list.erase(it);
  }
}

// Waits until `stream` has done its first `upto` operations. `lock` holds the state's mutex.
void wait_done(State& s, std::unique_lock<std::mutex>& lock, KestoCudaEmuStream* stream, std::uint64_t upto) {
  ++stream->waiters;
  stream->changed.wait(lock, [stream, upto] { return stream->done >= upto; });
  --stream->waiters;
  stream->changed.notify_all();
  observe(s, stream, upto);
}

void wait_idle(State& s, std::unique_lock<std::mutex>& lock, KestoCudaEmuStream* stream) {
  wait_done(s, lock, stream, stream->issued);
}

// Waits until the blocking streams of `device` (of every device for -1) are idle, as work on the legacy default
// stream does before it starts. `lock` holds the state's mutex.
void wait_blocking_streams(State& s, std::unique_lock<std::mutex>& lock, int device) {
  // The set may change while this waits: it is looked through afresh after each wait.
  for (bool waited = true; waited;) {
    waited = false;
    for (KestoCudaEmuStream* stream : s.created) {
      if (device >= 0 && stream->device != device) continue;
      if (stream->done < stream->issued) {
        wait_idle(s, lock, stream);
        waited = true;
        break;
      }
      observe(s, stream, stream->done);
    }
  }
}

// The worker of a created stream: does its operations in issue order until it is stopped with nothing left. The
// bytes move outside the lock, so that the streams of several threads copy at once, as a GPU's copy engines do: the
// operation counts as not done meanwhile, and everything that frees memory or reads the result waits for it.
void work_stream(KestoCudaEmuStream* stream) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    stream->changed.wait(lock, [stream] { return stream->stop || !stream->queue.empty(); });
    if (stream->queue.empty()) return;
    // Work issued while a device-to-host copy reads comes after it.
    wait_host_reads(s, lock, stream->device);
    if (stream->queue.empty()) continue;  // cleared by a sticky error meanwhile
    AsyncOp op = std::move(stream->queue.front());
    stream->queue.erase(stream->queue.begin());
    stream->running = true;
    lock.unlock();
    std::memmove(op.dst, op.staged.bytes ? op.staged.bytes.get() : op.src, op.count);
    lock.lock();
    stream->running = false;
    recycle(s, std::move(op.staged));
    ++stream->done;
    stream->changed.notify_all();
  }
}

// Whether [p, p + count) lies wholly in one live pinned allocation. Caller holds the mutex.
bool is_pinned(const State& s, const void* p, std::size_t count) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  auto it = s.pinned.upper_bound(at);
  if (it == s.pinned.begin()) return false;
  --it;
  return at - it->first < it->second && count <= it->second - (at - it->first);
}

// A live created stream, or null. Caller holds the mutex.
KestoCudaEmuStream* created_stream(const State& s, cudaStream_t stream) {
  return s.created.count(stream) != 0 ? stream : nullptr;
}

// --- cudaMemcpy ----------------------------------------------------------------------------------------------------

enum class Space { host, device };

struct Sides {
  Space dst;
  Space src;
};

// The spaces `kind` names; cudaMemcpyDefault tells them by address. False for an unknown kind. Caller holds the
// mutex.
bool sides_of(const State& s, const void* dst, const void* src, cudaMemcpyKind kind, Sides* sides) {
  switch (kind) {
    case cudaMemcpyHostToHost:
      *sides = {Space::host, Space::host};
      return true;
    case cudaMemcpyHostToDevice:
      *sides = {Space::device, Space::host};
      return true;
    case cudaMemcpyDeviceToHost:
      *sides = {Space::host, Space::device};
      return true;
    case cudaMemcpyDeviceToDevice:
      *sides = {Space::device, Space::device};
      return true;
    case cudaMemcpyDefault:
      *sides = {s.memory.in_device_space(dst) ? Space::device : Space::host,
                s.memory.in_device_space(src) ? Space::device : Space::host};
      return true;
  }
  return false;
}

// A device side lies wholly inside one live allocation; a host side is neither null nor in device memory, which the
// host cannot reach. Caller holds the mutex.
bool side_ok(const State& s, const void* p, std::size_t count, Space space) {
  if (space == Space::device) return s.memory.holding(p, count, nullptr) != nullptr;
  return p != nullptr && !s.memory.in_device_space(p);
}

// Caller holds the mutex.
cudaError_t check_copy(const State& s, const KestoCudaEmuCopy& call, Sides* sides) {
  if (call.count == 0) return cudaSuccess;
  if (!sides_of(s, call.dst, call.src, call.kind, sides)) return cudaErrorInvalidMemcpyDirection;
  if (!side_ok(s, call.dst, call.count, sides->dst) || !side_ok(s, call.src, call.count, sides->src)) {
    return cudaErrorInvalidValue;
  }
  return cudaSuccess;
}

// What cudaMemcpy and cudaMemcpyAsync settle on arrival, under the lock: an unknown stream (`stream_ok` false), an
// injected failure, a sticky error, the checks; records the call and hands out the hook to run.
cudaError_t admit_copy(State& s, const KestoCudaEmuCopy& call, Sides* sides, KestoCudaEmuCopyHook* hook,
                       void** hook_context, cudaStream_t stream = nullptr) {
  std::lock_guard<std::mutex> lock(s.mutex);
  cudaError_t result = cudaSuccess;
  const bool stream_ok = stream == nullptr || stream == cudaStreamLegacy || created_stream(s, stream) != nullptr;
  if (!stream_ok) {
    result = cudaErrorInvalidResourceHandle;
  } else if (s.fail_countdown != 0 && --s.fail_countdown == 0) {
    result = s.fail_code;
    if (s.fail_sticky) make_sticky(s, s.fail_code);
  } else if (s.sticky != cudaSuccess) {
    result = s.sticky;
  } else {
    result = check_copy(s, call, sides);
  }
  KestoCudaEmuCopy record = call;
  record.result = result;
  if (s.copy_log.size() < kMaxCopyRecords) s.copy_log.push_back(record);
  *hook = s.copy_hook;
  *hook_context = s.copy_hook_context;
  return result;
}

// Holds the bytes of a host-to-device copy while they are read from pageable host memory. That read may fault (a
// file mapping cut short) and be left by a signal handler's jump, so it takes no lock and owns nothing: the buffer
// belongs to the thread until the read is done.
thread_local Staging t_staging;

// Reads a pageable source into the calling thread's staging before the copy is queued, as the runtime does through
// its own pinned memory. The read takes no lock, for the reason t_staging gives.
cudaError_t stage_pageable(State& s, const unsigned char* src, std::size_t count) {
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    t_staging = take_spare(s, count);
  }
  if (!t_staging.bytes) {
    t_staging.bytes.reset(new (std::nothrow) unsigned char[count]);
    if (!t_staging.bytes) return cudaErrorMemoryAllocation;
    t_staging.capacity = count;
  }
  std::memcpy(t_staging.bytes.get(), src, count);
  return cudaSuccess;
}

// Reads the source before returning, as the runtime does through its staging memory; the device is written when
// the stream gets to it. The stream is synchronised first.
cudaError_t issue_host_to_device(State& s, void* dst, const void* src, std::size_t count) {
  if (const cudaError_t staged = stage_pageable(s, static_cast<const unsigned char*>(src), count);
      staged != cudaSuccess) {
    return staged;
  }
  std::unique_lock<std::mutex> lock(s.mutex);
  wait_blocking_streams(s, lock, t_device);
  drain(s, lock, t_device);
  unsigned char* bytes = s.memory.bytes_of(dst, count);
  if (bytes == nullptr) return cudaErrorInvalidValue;  // freed by the hook
  s.streams[t_device].push_back(PendingOp{bytes, nullptr, std::exchange(t_staging, Staging{}), count, 0});
  return cudaSuccess;
}

// Returns once the copy is done, after the work queued before it. The bytes are read outside the lock, so that
// copies of several threads run at once: until they are, nothing frees device memory or writes it for later work.
cudaError_t copy_device_to_host(State& s, void* dst, const void* src, std::size_t count) {
  std::unique_lock<std::mutex> lock(s.mutex);
  wait_blocking_streams(s, lock, t_device);
  drain(s, lock, t_device);
  const unsigned char* bytes = s.memory.bytes_of(src, count);
  if (bytes == nullptr) return cudaErrorInvalidValue;
  const int device = t_device;
  ++s.host_reads[device];
  lock.unlock();
  std::memcpy(dst, bytes, count);
  lock.lock();
  --s.host_reads[device];
  s.host_reads_done.notify_all();
  return cudaSuccess;
}

cudaError_t issue_device_to_device(State& s, void* dst, const void* src, std::size_t count) {
  std::unique_lock<std::mutex> lock(s.mutex);
  wait_blocking_streams(s, lock, t_device);
  unsigned char* to = s.memory.bytes_of(dst, count);
  const unsigned char* from = s.memory.bytes_of(src, count);
  if (to == nullptr || from == nullptr) return cudaErrorInvalidValue;
  s.streams[t_device].push_back(PendingOp{to, from, Staging{}, count, 0});
  return cudaSuccess;
}

cudaError_t perform_copy(State& s, const KestoCudaEmuCopy& call, Sides sides) {
  if (sides.dst == Space::host && sides.src == Space::host) {
    std::memmove(call.dst, call.src, call.count);
    return cudaSuccess;
  }
  if (sides.dst == Space::device && sides.src == Space::host) {
    return issue_host_to_device(s, call.dst, call.src, call.count);
  }
  if (sides.dst == Space::host) return copy_device_to_host(s, call.dst, call.src, call.count);
  return issue_device_to_device(s, call.dst, call.src, call.count);
}

// Translates the device sides of an admitted copy to the bytes behind them; false when one was freed meanwhile (by the
// hook). Caller holds the mutex.
bool resolve_sides(const State& s, const KestoCudaEmuCopy& call, Sides sides, unsigned char** dst,
                   const unsigned char** src) {
  *dst = sides.dst == Space::device ? s.memory.bytes_of(call.dst, call.count) : static_cast<unsigned char*>(call.dst);
  *src = sides.src == Space::device ? s.memory.bytes_of(call.src, call.count)
                                    : static_cast<const unsigned char*>(call.src);
  return *dst != nullptr && *src != nullptr;
}

// Queues an admitted copy on a created stream, after the legacy default stream's earlier work. Pinned or device sides
// are left to the worker; a pageable source is staged now, after the stream's earlier work, and a pageable
// destination is written before this returns.
cudaError_t issue_async(State& s, const KestoCudaEmuCopy& call, Sides sides, cudaStream_t handle) {
  std::unique_lock<std::mutex> lock(s.mutex);
  KestoCudaEmuStream* stream = created_stream(s, handle);
  if (stream == nullptr) return cudaErrorInvalidResourceHandle;  // destroyed by the hook
  drain(s, lock, stream->device);
  unsigned char* dst = nullptr;
  const unsigned char* src = nullptr;
  if (!resolve_sides(s, call, sides, &dst, &src)) return cudaErrorInvalidValue;
  const bool src_pageable = sides.src == Space::host && !is_pinned(s, src, call.count);
  const bool dst_pageable = sides.dst == Space::host && !is_pinned(s, dst, call.count);
  AsyncOp op{dst, src, Staging{}, call.count};
  if (src_pageable) {
    wait_idle(s, lock, stream);
    lock.unlock();
    if (const cudaError_t staged = stage_pageable(s, src, call.count); staged != cudaSuccess) return staged;
    lock.lock();
    // The memory on either side may have gone while the lock was let go; the stream is the caller's.
    if (created_stream(s, handle) == nullptr) return cudaErrorInvalidResourceHandle;
    if (!resolve_sides(s, call, sides, &dst, &src)) return cudaErrorInvalidValue;
    op.dst = dst;
    op.staged = std::exchange(t_staging, Staging{});
    op.src = nullptr;
  } else if (sides.src == Space::host) {
    stream->in_flight.push_back(InFlightSource{src, call.count, sample_of(src, call.count), stream->issued + 1});
  }
  stream->queue.push_back(std::move(op));
  ++stream->issued;
  stream->changed.notify_all();
  if (dst_pageable) wait_idle(s, lock, stream);
  return cudaSuccess;
}

// The synchronisations: the current device's stream is worked off, unless a sticky error stands.
cudaError_t synchronize_current() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.sticky != cudaSuccess) return s.sticky;
  wait_blocking_streams(s, lock, t_device);
  drain(s, lock, t_device);
  return cudaSuccess;
}

cudaError_t sticky_error() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.sticky;
}

// One value read from the state under its lock: what each probe below does.
template <typename Read>
auto read_locked(Read read) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return read(static_cast<const State&>(s));
}

}  // namespace

extern "C" {

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  count_call(KESTO_CUDA_EMU_MALLOC);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  if (const cudaError_t sticky = sticky_error(); sticky != cudaSuccess) return sticky;
  if (devPtr == nullptr) return cudaErrorInvalidValue;
  if (size == 0) {
    *devPtr = nullptr;
    return cudaSuccess;
  }
  State& s = state();
  void* p = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    p = s.memory.allocate(size, t_device);
  }
  if (p == nullptr) return cudaErrorMemoryAllocation;
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  count_call(KESTO_CUDA_EMU_FREE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (devPtr == nullptr) return s.sticky;
  // The queued work may still write this allocation; the runtime synchronises before it frees.
  wait_blocking_streams(s, lock, -1);
  drain_all(s, lock);
  wait_host_reads(s, lock, -1);
  if (!s.memory.release(devPtr)) return cudaErrorInvalidValue;
  return s.sticky;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  count_call(KESTO_CUDA_EMU_MEMCPY);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  const KestoCudaEmuCopy call{dst, src, count, kind, cudaSuccess};
  Sides sides{};
  KestoCudaEmuCopyHook hook = nullptr;
  void* hook_context = nullptr;
  const cudaError_t admitted = admit_copy(s, call, &sides, &hook, &hook_context);
  if (admitted != cudaSuccess || count == 0) return admitted;
  if (hook != nullptr) hook(&call, hook_context);
  return perform_copy(s, call, sides);
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  count_call(KESTO_CUDA_EMU_MEMSET);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.sticky != cudaSuccess) return s.sticky;
  if (count == 0) return cudaSuccess;
  wait_blocking_streams(s, lock, t_device);
  unsigned char* bytes = s.memory.bytes_of(devPtr, count);
  if (bytes == nullptr) return cudaErrorInvalidValue;
  s.streams[t_device].push_back(PendingOp{bytes, nullptr, Staging{}, count, value});
  return cudaSuccess;
}

const char* cudaGetErrorString(cudaError_t error) {
  count_call(KESTO_CUDA_EMU_GET_ERROR_STRING);
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInitializationError:
      return "initialization error";
    case cudaErrorCudartUnloading:
      return "driver shutting down";
    case cudaErrorInvalidDevicePointer:
      return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection:
      return "invalid copy direction for memcpy";
    case cudaErrorInsufficientDriver:
      return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice:
      return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice:
      return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle:
      return "invalid resource handle";
    case cudaErrorNotReady:
      return "device not ready";
    case cudaErrorIllegalAddress:
      return "an illegal memory access was encountered";
    case cudaErrorUnknown:
      return "unknown error";
  }
  return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "cudaSuccess";
    case cudaErrorInvalidValue:
      return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation:
      return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError:
      return "cudaErrorInitializationError";
    case cudaErrorCudartUnloading:
      return "cudaErrorCudartUnloading";
    case cudaErrorInvalidDevicePointer:
      return "cudaErrorInvalidDevicePointer";
    case cudaErrorInvalidMemcpyDirection:
      return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorInsufficientDriver:
      return "cudaErrorInsufficientDriver";
    case cudaErrorNoDevice:
      return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice:
      return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle:
      return "cudaErrorInvalidResourceHandle";
    case cudaErrorNotReady:
      return "cudaErrorNotReady";
    case cudaErrorIllegalAddress:
      return "cudaErrorIllegalAddress";
    case cudaErrorUnknown:
      return "cudaErrorUnknown";
  }
  return "cudaErrorUnknown";
}

cudaError_t cudaSetDevice(int device) {
  count_call(KESTO_CUDA_EMU_SET_DEVICE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (device < 0 || device >= s.device_count) return cudaErrorInvalidDevice;
  t_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  count_call(KESTO_CUDA_EMU_GET_DEVICE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  if (device == nullptr) return cudaErrorInvalidValue;
  *device = t_device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  if (count == nullptr) return cudaErrorInvalidValue;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  *count = s.device_count;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  count_call(KESTO_CUDA_EMU_DEVICE_SYNCHRONIZE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  return synchronize_current();
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  count_call(KESTO_CUDA_EMU_STREAM_SYNCHRONIZE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  if (stream == nullptr || stream == cudaStreamLegacy) return synchronize_current();
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  KestoCudaEmuStream* created = created_stream(s, stream);
  if (created == nullptr) return cudaErrorInvalidResourceHandle;
  if (s.sticky != cudaSuccess) return s.sticky;
  wait_idle(s, lock, created);
  return s.sticky;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind, cudaStream_t stream) {
  count_call(KESTO_CUDA_EMU_MEMCPY_ASYNC);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  const KestoCudaEmuCopy call{dst, src, count, kind, cudaSuccess};
  Sides sides{};
  KestoCudaEmuCopyHook hook = nullptr;
  void* hook_context = nullptr;
  const cudaError_t admitted = admit_copy(s, call, &sides, &hook, &hook_context, stream);
  if (admitted != cudaSuccess || count == 0) return admitted;
  if (hook != nullptr) hook(&call, hook_context);
  // The legacy default stream orders it as cudaMemcpy; so does a copy within host memory.
  if (stream == nullptr || stream == cudaStreamLegacy || (sides.dst == Space::host && sides.src == Space::host)) {
    return perform_copy(s, call, sides);
  }
  return issue_async(s, call, sides, stream);
}

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
  count_call(KESTO_CUDA_EMU_MALLOC_HOST);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  if (pHost == nullptr || flags != cudaHostAllocDefault) return cudaErrorInvalidValue;
  if (size == 0) {
    *pHost = nullptr;
    return cudaSuccess;
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (size > (std::size_t{1} << 46)) return cudaErrorMemoryAllocation;
  const std::size_t length = (size + page - 1) / page * page;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return cudaErrorMemoryAllocation;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.pinned.emplace(reinterpret_cast<std::uintptr_t>(p), size);
  *pHost = p;
  return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

cudaError_t cudaFreeHost(void* ptr) {
  count_call(KESTO_CUDA_EMU_FREE_HOST);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  if (ptr == nullptr) return cudaSuccess;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.pinned.count(reinterpret_cast<std::uintptr_t>(ptr)) == 0) return cudaErrorInvalidValue;
  // A stream or a device-to-host copy may still read or write it. The waits let the lock go: look it up afresh.
  wait_blocking_streams(s, lock, -1);
  wait_host_reads(s, lock, -1);
  const auto it = s.pinned.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == s.pinned.end()) return cudaErrorInvalidValue;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ::munmap(ptr, (it->second + page - 1) / page * page);
  s.pinned.erase(it);
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* pStream) {
  count_call(KESTO_CUDA_EMU_STREAM_CREATE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  if (pStream == nullptr) return cudaErrorInvalidValue;
  std::unique_ptr<KestoCudaEmuStream> stream(new (std::nothrow) KestoCudaEmuStream);
  if (!stream) return cudaErrorMemoryAllocation;
  stream->device = t_device;
  try {
    // Room for a deep queue up front, so that issuing work never allocates once a stream exists.
    stream->queue.reserve(kReservedStreamOps);
    stream->in_flight.reserve(kReservedStreamOps);
    stream->worker = std::thread(work_stream, stream.get());
  } catch (...) {
    return cudaErrorMemoryAllocation;
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.created.insert(stream.get());
  *pStream = stream.release();
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  count_call(KESTO_CUDA_EMU_STREAM_DESTROY);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (created_stream(s, stream) == nullptr) return cudaErrorInvalidResourceHandle;
  wait_idle(s, lock, stream);
  s.created.erase(stream);
  // Its events are done: the work they wait for is.
  for (KestoCudaEmuEvent* event : s.events) {
    if (event->stream == stream) event->stream = nullptr;
  }
  stream->stop = true;
  stream->changed.notify_all();
  stream->changed.wait(lock, [stream] { return stream->waiters == 0; });
  lock.unlock();
  stream->worker.join();
  delete stream;
  return cudaSuccess;
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  count_call(KESTO_CUDA_EMU_EVENT_CREATE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  if (event == nullptr || (flags & ~static_cast<unsigned>(cudaEventBlockingSync | cudaEventDisableTiming)) != 0) {
    return cudaErrorInvalidValue;
  }
  auto* made = new (std::nothrow) KestoCudaEmuEvent;
  if (made == nullptr) return cudaErrorMemoryAllocation;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.events.insert(made);
  *event = made;
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  count_call(KESTO_CUDA_EMU_EVENT_RECORD);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.events.count(event) == 0) return cudaErrorInvalidResourceHandle;
  if (stream == nullptr || stream == cudaStreamLegacy) {
    // The legacy default stream's work so far, and so that of its blocking streams, is done when it is recorded.
    wait_blocking_streams(s, lock, t_device);
    drain(s, lock, t_device);
    *event = KestoCudaEmuEvent{};
    return s.sticky;
  }
  KestoCudaEmuStream* created = created_stream(s, stream);
  if (created == nullptr) return cudaErrorInvalidResourceHandle;
  *event = KestoCudaEmuEvent{created, created->issued};
  return s.sticky;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  count_call(KESTO_CUDA_EMU_EVENT_SYNCHRONIZE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.events.count(event) == 0) return cudaErrorInvalidResourceHandle;
  if (event->stream != nullptr) wait_done(s, lock, event->stream, event->seq);
  return s.sticky;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  count_call(KESTO_CUDA_EMU_EVENT_DESTROY);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.events.erase(event) == 0) return cudaErrorInvalidResourceHandle;
  delete event;
  return cudaSuccess;
}

// --- Controls ------------------------------------------------------------------------------------------------------

size_t kesto_cuda_emu_live_host_allocations(void) {
  return read_locked([](const State& s) { return s.pinned.size(); });
}

size_t kesto_cuda_emu_live_streams(void) {
  return read_locked([](const State& s) { return s.created.size(); });
}

size_t kesto_cuda_emu_live_events(void) {
  return read_locked([](const State& s) { return s.events.size(); });
}

uint64_t kesto_cuda_emu_in_flight_overwrites(void) {
  return read_locked([](const State& s) { return s.in_flight_overwrites; });
}

uint64_t kesto_cuda_emu_calls(KestoCudaEmuEntry entry) {
  const auto index = static_cast<unsigned>(entry);
  if (index >= KESTO_CUDA_EMU_ENTRY_COUNT) return 0;
  return state().calls[index].load(std::memory_order_relaxed);
}

void kesto_cuda_emu_reset_counters(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& c : s.calls) c.store(0, std::memory_order_relaxed);
  s.copy_log.clear();
  s.fail_countdown = 0;
  s.fail_code = cudaSuccess;
  s.fail_sticky = false;
  s.sticky = cudaSuccess;
  s.copy_hook = nullptr;
  s.copy_hook_context = nullptr;
  s.in_flight_overwrites = 0;
}

void kesto_cuda_emu_fail_copy(unsigned k, cudaError_t code) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fail_countdown = k;
  s.fail_code = code;
  s.fail_sticky = false;
}

void kesto_cuda_emu_fail_copy_sticky(unsigned k, cudaError_t code) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fail_countdown = k;
  s.fail_code = code;
  s.fail_sticky = true;
}

void kesto_cuda_emu_set_copy_hook(KestoCudaEmuCopyHook hook, void* context) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.copy_hook = hook;
  s.copy_hook_context = context;
}

size_t kesto_cuda_emu_copy_log(KestoCudaEmuCopy* out, size_t max) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::size_t held = s.copy_log.size();
  const std::size_t n = held < max ? held : max;
  if (n != 0) std::memcpy(out, s.copy_log.data(), n * sizeof(KestoCudaEmuCopy));
  return held;
}

size_t kesto_cuda_emu_live_allocations(void) {
  return read_locked([](const State& s) { return s.memory.live_allocations(); });
}

size_t kesto_cuda_emu_live_bytes(void) {
  return read_locked([](const State& s) { return s.memory.live_bytes(); });
}

int kesto_cuda_emu_is_device_range(const void* ptr, size_t size) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.memory.holding(ptr, size, nullptr) != nullptr ? 1 : 0;
}

void* kesto_cuda_emu_device_bytes(const void* ptr, size_t size) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.memory.bytes_of(ptr, size);
}

int kesto_cuda_emu_device_of(const void* ptr) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const kesto_cuda_emu::Allocation* allocation = s.memory.holding(ptr, 1, nullptr);
  return allocation != nullptr ? allocation->device : -1;
}

int kesto_cuda_emu_current_device(void) { return t_device; }

int kesto_cuda_emu_runtime_initialised(void) { return g_initialised.load(std::memory_order_acquire) ? 1 : 0; }

int kesto_cuda_emu_runtime_torn_down(void) { return g_torn_down.load(std::memory_order_acquire) ? 1 : 0; }

int kesto_cuda_emu_set_device_count(int count) {
  if (count < 1 || count > kMaxDevices) return -1;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.device_count = count;
  return 0;
}

size_t kesto_cuda_emu_pending_operations(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::size_t pending = 0;
  for (const auto& stream : s.streams) pending += stream.size();
  for (const KestoCudaEmuStream* stream : s.created) pending += stream->queue.size() + (stream->running ? 1 : 0);
  return pending;
}

int kesto_cuda_emu_peek(void* host, const void* ptr, size_t size) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const unsigned char* bytes = s.memory.bytes_of(ptr, size);
  if (bytes == nullptr) return 0;
  if (size != 0) std::memcpy(host, bytes, size);
  return 1;
}

int kesto_cuda_emu_poke(void* ptr, const void* host, size_t size) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  unsigned char* bytes = s.memory.bytes_of(ptr, size);
  if (bytes == nullptr) return 0;
  if (size != 0) std::memcpy(bytes, host, size);
  return 1;
}

}  // extern "C"
