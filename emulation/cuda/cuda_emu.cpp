// CPU stand-in for the CUDA runtime, as strict as the real one where this project meets it:
//
// - Device memory is out of the host's reach (device_memory.h): a host dereference of a device pointer faults, and
//   every call that touches device memory checks the range against the live allocations the way the real runtime
//   rejects a bad pointer.
// - Stream order is modelled by host queues: one per device for its legacy default stream, and one per (thread,
//   device) for the per-thread default streams. cudaMemset, copies from host memory and copies within device memory
//   are queued, and a queue is worked off, in issue order, on the calling thread, at the points where the runtime
//   documents that the stream is synchronised. A worker thread would model the same order with timing thrown in; the
//   queues keep every test deterministic and leave fork() safe. All device bytes are touched under the one lock, so
//   that work issued by different threads is serialised as on the one stream.
// - The per-thread stream is a blocking stream too: issuing on it first works off the legacy queue of its device, and
//   an action on the legacy default stream (by any thread) first works off the per-thread queues of that device. It
//   is never worked off because a created stream issues work: it does not synchronise with created streams.
// - Streams made by cudaStreamCreate(WithFlags) are queues served by the device's copy engines: a fixed number per
//   device (2, as GPUs commonly have; KESTO_CUDA_EMU_COPY_ENGINES from 1 to 8 when set), each a thread started when
//   the device first has work for them, so that making a stream costs no thread and the device's concurrency does
//   not grow with its streams. An engine takes one operation of one stream at a time, round the streams in turn; a
//   stream is served by at most one engine at a time, so its work is done in issue order while several streams of
//   the device progress at once, up to the number of engines. This is where copies are really asynchronous, reading
//   and writing pinned host memory when their turn comes. Issuing on a blocking one first works off the legacy
//   queue; work on the legacy default stream (and its synchronisations) first waits until the blocking streams of
//   its device are idle. A non-blocking stream takes part in neither. The emulator takes a sample of each pinned
//   source at issue and compares it when the host learns the copy done, to catch a buffer written while still in
//   flight.
// - cudaLaunchHostFunc puts a call into the stream's queue, made in the stream's turn outside the lock: for a created
//   stream by the process's one host-function thread (started with the first such call), which the engine hands it
//   to, as a GPU's copy engines go on while the driver calls back; for a host queue by the thread that works it off
//   (the queue goes no further meanwhile). Host functions of all streams are called one at a time, and a runtime call
//   from one is refused, as the runtime allows and demands.
// - cudaStreamWaitEvent puts a wait into the stream's queue. A queue being worked off that reaches it waits for the
//   recorded stream; an engine that finds a created stream's next operation such a wait, not yet done, leaves that
//   stream parked and serves the others, so that a wait ties up no engine. An event recorded on a per-thread stream
//   is made done at once instead, by working that queue off (a sync point the runtime documents), so that no host
//   queue waits for another.
// - Contexts: each thread has a current device of its own, device 0 from its first runtime call on; allocations,
//   pinned memory, registrations, streams and events belong to the device current when they were made, and
//   cudaDeviceReset destroys that device's share of them.
// - The runtime initialises on the process's first call and registers an exit handler then, after which every call
//   answers cudaErrorCudartUnloading, as the real runtime does once its teardown has run.
// - A child forked from a process that used the runtime goes on with a copy of its state but none of its threads:
//   the engines and the host-function thread are started afresh when the child needs them, an operation an engine
//   of the parent was doing at the fork is done again, and a host function being called then counts as returned.
// - Device copies between host and device memory write with streaming stores from 1 MiB up
//   (common/io/detail/streaming_copy.h), as a DMA engine fills no CPU cache.
#include "cuda_runtime_api.h"
#include "device_memory.h"
#include "kesto_cuda_emu_control.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/io/detail/streaming_copy.h"

namespace {

using kesto_cuda_emu::DeviceMemory;

constexpr std::size_t kMaxCopyRecords = 65536;
constexpr int kMaxDevices = 16;
constexpr int kDefaultCopyEngines = 2;
constexpr int kMaxCopyEngines = 8;
// Staging buffers of copies done that are kept for the next copies, so that a stream of large copies does not map
// and fault in fresh memory for each.
constexpr std::size_t kSpareStagingBuffers = 4;
constexpr std::size_t kReservedStreamOps = 64;
constexpr std::uint64_t kEverything = ~std::uint64_t{0};

// Host bytes of a host-to-device copy, read when it was issued.
struct Staging {
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t capacity = 0;
};

}  // namespace

struct CUstream_st;

// One piece of device work issued but not yet done, on any kind of stream: a copy (device or pinned host bytes on
// either side, or staged bytes of a pageable source), a fill, a wait for another stream, or a host function.
struct KestoCudaEmuOp {
  enum class Kind { copy, fill, wait, host_function };
  Kind kind = Kind::copy;
  unsigned char* dst = nullptr;
  const unsigned char* src = nullptr;  // null when `staged` holds the source
  Staging staged;
  std::size_t count = 0;
  int value = 0;                    // of a fill
  bool reads_host_by_dma = false;   // `src` is pinned host memory, watched for writes while in flight
  CUstream_st* wait_on = nullptr;   // of a wait: done once this stream has done `wait_seq` operations;
  std::uint64_t wait_seq = 0;       // null once that stream is gone (its work was done first)
  cudaHostFn_t function = nullptr;  // of a host function, called with `user_data`
  void* user_data = nullptr;
};

namespace {

using Op = KestoCudaEmuOp;

#if defined(__SANITIZE_THREAD__)
#define KESTO_CUDA_EMU_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTO_CUDA_EMU_TSAN 1
#endif
#endif

#ifdef KESTO_CUDA_EMU_TSAN
// ThreadSanitizer's dynamic annotations (its runtime defines them).
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

// Whether [a, a + n) and [b, b + n) share a byte: only a copy within device memory can.
bool overlapping(const unsigned char* a, const unsigned char* b, std::size_t n) {
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  return x < y ? y - x < n : x - y < n;
}

// Moves the bytes as a DMA engine does, past the CPU's caches (an overlapping copy within device memory, which the
// runtime leaves undefined, as memmove).
// A device reads a pinned source by DMA, which is no host thread's access: a host write while the copy is in flight
// is the emulator's to find (in_flight_overwrites, deterministically), not ThreadSanitizer's by the chance of timing.
// The writes of a copy stay visible to it, so that a host reading a pinned destination too early is still caught.
void move_bytes(const Op& op) {
#ifdef KESTO_CUDA_EMU_TSAN
  if (op.reads_host_by_dma) AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
  const unsigned char* from = op.staged.bytes ? op.staged.bytes.get() : op.src;
  if (overlapping(op.dst, from, op.count)) {
    std::memmove(op.dst, from, op.count);
  } else {
    rtio::detail::copy_streaming(op.dst, from, op.count);
  }
#ifdef KESTO_CUDA_EMU_TSAN
  if (op.reads_host_by_dma) AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
}

Op copy_op(unsigned char* dst, const unsigned char* src, std::size_t count) {
  Op op;
  op.dst = dst;
  op.src = src;
  op.count = count;
  return op;
}

Op staged_op(unsigned char* dst, Staging staged, std::size_t count) {
  Op op;
  op.dst = dst;
  op.staged = std::move(staged);
  op.count = count;
  return op;
}

Op fill_op(unsigned char* dst, int value, std::size_t count) {
  Op op;
  op.kind = Op::Kind::fill;
  op.dst = dst;
  op.value = value;
  op.count = count;
  return op;
}

Op wait_op(CUstream_st* on, std::uint64_t seq) {
  Op op;
  op.kind = Op::Kind::wait;
  op.wait_on = on;
  op.wait_seq = seq;
  return op;
}

Op host_function_op(cudaHostFn_t function, void* user_data) {
  Op op;
  op.kind = Op::Kind::host_function;
  op.function = function;
  op.user_data = user_data;
  return op;
}

// Moves the bytes of a copy or a fill; a wait and a host function move none.
void apply(const Op& op) {
  if (op.kind == Op::Kind::fill) {
    std::memset(op.dst, op.value, op.count);
  } else if (op.kind == Op::Kind::copy) {
    move_bytes(op);
  }
}

// A stream worked off on calling threads: a device's legacy default stream, or a thread's per-thread default stream
// on one device. Guarded by the state's mutex.
struct HostQueue {
  int device = 0;
  std::vector<Op> ops;   // issued, oldest first; those before `head` are done (keeps its capacity)
  std::size_t head = 0;  // several threads may work the queue off at once: each goes on from here
  std::uint64_t issued = 0;
  std::uint64_t done = 0;
  bool calling = false;  // a thread is calling the host function at `head`, outside the lock
  std::size_t pending() const { return ops.size() - head; }
};

}  // namespace

// The pinned source of a copy that the host has not yet learnt done, with a sample of its bytes taken at issue.
struct InFlightSource {
  const unsigned char* src;
  std::size_t count;
  std::uint64_t sample;
  std::uint64_t seq;  // the copy is done once the stream's done count reaches this
  // Issued behind a host function that had not returned, which may be what lets the host fill the source: sampled
  // again when the copy starts.
  bool sample_at_start;
};

// A stream made by cudaStreamCreate(WithFlags): a queue the copy engines of its device serve. Guarded by the state's
// mutex, but for `current` while an engine moves its bytes.
struct CUstream_st {
  // Who is doing the operation after `done`.
  enum class Owner { none, engine, host_function_queued, host_function_called };
  int device = 0;
  bool non_blocking = false;
  bool held = false;      // by kesto_cuda_emu_hold_stream: no engine starts anything of it
  std::vector<Op> queue;  // issued and not yet started, oldest first; keeps its capacity
  std::uint64_t issued = 0;
  std::uint64_t done = 0;
  // The operation after `done` has started: an engine moves its bytes (outside the lock), or the host-function thread
  // has it. No engine takes the stream meanwhile, which keeps its work in issue order.
  bool running = false;
  Owner owner = Owner::none;
  Op current;                      // what an engine is doing, kept here so that a forked child can do it again
  std::size_t host_functions = 0;  // queued and not yet returned
  std::vector<InFlightSource> in_flight;
  int waiters = 0;  // threads waiting on `changed` for `done`; the stream is not deleted while any waits
  std::condition_variable changed;  // done or waiters changed
};

// An event: done once `stream` (or the per-thread `queue`) has done `seq` operations; neither: done.
struct KestoCudaEmuEvent {
  int device = 0;  // current when it was made
  CUstream_st* stream = nullptr;
  HostQueue* queue = nullptr;
  std::uint64_t seq = 0;
};

namespace {

// Pinned or registered host memory.
struct HostRange {
  std::size_t size;
  int device;  // current when it was allocated or registered
};

using HostRanges = std::map<std::uintptr_t, HostRange>;  // by base

// The number of devices a process starts with: KESTO_CUDA_EMU_DEVICES (1 to 16) when set, so that
// a test can give a child process several devices; 1 otherwise, or for a value out of range.
int initial_device_count() {
  const char* value = std::getenv("KESTO_CUDA_EMU_DEVICES");
  if (value == nullptr) return 1;
  char* end = nullptr;
  const long count = std::strtol(value, &end, 10);
  return end != value && *end == '\0' && count >= 1 && count <= kMaxDevices ? static_cast<int>(count) : 1;
}

// The number of copy engines each device has: KESTO_CUDA_EMU_COPY_ENGINES (1 to 8) when set, read when the process
// (or a forked child) starts its first engine; 2 otherwise, or for a value out of range.
int copy_engine_count() {
  const char* value = std::getenv("KESTO_CUDA_EMU_COPY_ENGINES");
  if (value == nullptr) return kDefaultCopyEngines;
  char* end = nullptr;
  const long count = std::strtol(value, &end, 10);
  return end != value && *end == '\0' && count >= 1 && count <= kMaxCopyEngines ? static_cast<int>(count)
                                                                                : kDefaultCopyEngines;
}

// The copy engines of one device and the created streams they serve.
struct Engines {
  int started = 0;                    // engine threads of this process serving the device
  std::vector<CUstream_st*> streams;  // the device's live created streams, oldest first
  std::size_t next = 0;               // where the next engine looking for work starts in `streams`
  std::condition_variable wake;       // a stream of the device may have become ready to serve
};

// A host function of a created stream handed to the host-function thread.
struct HostCall {
  CUstream_st* stream;
  cudaHostFn_t function;
  void* user_data;
};

void prepare_fork();
void after_fork_in_parent();
void after_fork_in_child();

struct State {
  std::mutex mutex;  // guards everything below except the counters, and the device bytes but those an engine is
                     // copying (see serve)
  DeviceMemory memory;
  HostQueue legacy[kMaxDevices];  // each device's legacy default stream
  // The per-thread default streams, by (thread key, device); dropped only by cudaDeviceReset.
  std::map<std::pair<std::uint64_t, int>, std::unique_ptr<HostQueue>> per_thread;
  std::vector<Staging> spare_staging;
  int device_count = initial_device_count();
  std::vector<KestoCudaEmuCopy> copy_log;
  unsigned fail_countdown = 0;  // 0: no injection pending
  cudaError_t fail_code = cudaSuccess;
  bool fail_sticky = false;
  cudaError_t sticky = cudaSuccess;  // an error every call that uses the device returns
  KestoCudaEmuCopyHook copy_hook = nullptr;
  void* copy_hook_context = nullptr;
  std::set<CUstream_st*> created;  // live streams made by cudaStreamCreate(WithFlags)
  std::set<KestoCudaEmuEvent*> events;
  HostRanges pinned;      // live cudaMallocHost / cudaHostAlloc memory
  HostRanges registered;  // live cudaHostRegister ranges
  std::uint64_t in_flight_overwrites = 0;
  std::uint64_t device_resets = 0;
  int host_reads[kMaxDevices] = {};         // device-to-host copies of each device reading outside the lock
  std::condition_variable host_reads_done;  // a host_reads count fell
  std::condition_variable host_returned;    // a host queue's `calling` went false
  Engines engines[kMaxDevices];
  int engine_count = 0;             // engines per device; 0 until read from the environment
  std::deque<HostCall> host_calls;  // handed over by the engines, not yet called
  bool host_thread_started = false;
  bool calling_host_function = false;  // one host function at a time, of any stream
  std::condition_variable host_turn;   // calling_host_function or host_calls changed
  bool stall = false;                  // by kesto_cuda_emu_stall_engines
  std::size_t stalled = 0;             // engines waiting for the stall to end
  std::condition_variable stall_changed;
  std::uint64_t streams_created = 0;
  std::uint64_t engine_threads = 0;
  std::atomic<std::uint64_t> calls[KESTO_CUDA_EMU_ENTRY_COUNT] = {};
  std::atomic<std::uint64_t> in_progress{0};

  State() {
    for (int d = 0; d < kMaxDevices; ++d) legacy[d].device = d;
    // A child forked meanwhile gets the state in one piece, and threads of its own.
    ::pthread_atfork(prepare_fork, after_fork_in_parent, after_fork_in_child);
  }
};

// Never destroyed: peers and static destructors of the program may still call in during exit.
State& state() {
  static State* const s = new State;
  return *s;
}

std::atomic<bool> g_initialised{false};
std::atomic<bool> g_torn_down{false};
std::atomic<std::uint64_t> g_next_thread_key{1};

// The calling thread's current device; -1 until its first runtime call.
thread_local int t_device = -1;
// Set while the calling thread runs a host function, from which runtime calls are refused.
thread_local bool t_in_host_function = false;
// Names the calling thread's per-thread streams; 0 until it first needs one. Keys are never reused, so a stream of
// a thread that has ended is never taken for a new thread's.
thread_local std::uint64_t t_thread_key = 0;

// Counts a runtime call for as long as it runs, so that a test can tell a call left by a signal handler's jump (its
// scope never closes) from one that returned.
class CallScope {
 public:
  CallScope() { state().in_progress.fetch_add(1, std::memory_order_relaxed); }
  explicit CallScope(KestoCudaEmuEntry entry) : CallScope() {
    state().calls[entry].fetch_add(1, std::memory_order_relaxed);
  }
  ~CallScope() { state().in_progress.fetch_sub(1, std::memory_order_relaxed); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// The runtime's exit handler: from here on every call finds the runtime gone.
void tear_down() { g_torn_down.store(true, std::memory_order_release); }

// What every runtime call does first. After the exit teardown it may do nothing else. Otherwise the first call of the
// process initialises the runtime and registers its exit handler, which therefore runs after the exit handlers and
// static destructors registered later and before those registered earlier; and a thread without a current device
// gets device 0.
cudaError_t enter() {
  if (g_torn_down.load(std::memory_order_acquire)) return cudaErrorCudartUnloading;
  if (t_in_host_function) return cudaErrorNotPermitted;
  static const int registered = std::atexit(tear_down);
  static_cast<void>(registered);
  g_initialised.store(true, std::memory_order_release);
  if (t_device < 0) t_device = 0;
  return cudaSuccess;
}

// --- fork() ----------------------------------------------------------------------------------------------------------

// The state is taken whole into a child: no thread is in the middle of changing it.
void prepare_fork() { state().mutex.lock(); }

void after_fork_in_parent() { state().mutex.unlock(); }

// Remakes a condition variable that threads of the parent may have been waiting on: in the child they never wake to
// leave it, and a variable that still counts them could block the child's first notification.
void remake(std::condition_variable& cv) { new (&cv) std::condition_variable; }

// The child has only the thread that forked. Its engines and host-function thread start afresh when it needs them; an
// operation an engine of the parent had started is queued again at its stream's head (the copy is made again, in
// whole), and a host function being called by another thread counts as returned, as its caller would have counted it.
void after_fork_in_child() {
  State& s = state();
  const bool forked_in_host_function = t_in_host_function;
  for (Engines& engines : s.engines) {
    engines.started = 0;
    remake(engines.wake);
  }
  s.engine_count = 0;  // read afresh: the child's environment may differ
  s.host_thread_started = false;
  s.stalled = 0;
  for (int& reads : s.host_reads) reads = 0;
  for (CUstream_st* stream : s.created) {
    remake(stream->changed);
    stream->waiters = 0;
    if (stream->owner == CUstream_st::Owner::engine) {
      stream->queue.insert(stream->queue.begin(), std::move(stream->current));
      stream->current = Op{};
      stream->running = false;
      stream->owner = CUstream_st::Owner::none;
    } else if (stream->owner == CUstream_st::Owner::host_function_called && !forked_in_host_function) {
      --stream->host_functions;
      stream->current = Op{};
      stream->running = false;
      stream->owner = CUstream_st::Owner::none;
      ++stream->done;
    }
  }
  if (!forked_in_host_function) {
    s.calling_host_function = false;
    const auto returned = [](HostQueue& q) {
      if (!q.calling) return;
      q.calling = false;
      ++q.head;
      ++q.done;
    };
    for (HostQueue& q : s.legacy) returned(q);
    for (auto& entry : s.per_thread) returned(*entry.second);
  }
  remake(s.host_reads_done);
  remake(s.host_returned);
  remake(s.host_turn);
  remake(s.stall_changed);
  s.mutex.unlock();
}

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::size_t page_rounded(std::size_t n) { return (n + page_size() - 1) / page_size() * page_size(); }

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

// Calls a host function, outside the state's lock, once no other host function runs: the runtime may serialise host
// functions of different streams, so one that waits for another's must show here as the hang it would be. `lock`
// holds the state's mutex.
void call_host_function(State& s, std::unique_lock<std::mutex>& lock, cudaHostFn_t function, void* user_data) {
  s.host_turn.wait(lock, [&s] { return !s.calling_host_function; });
  s.calling_host_function = true;
  lock.unlock();
  t_in_host_function = true;
  function(user_data);
  t_in_host_function = false;
  lock.lock();
  s.calling_host_function = false;
  s.host_turn.notify_all();
}

// Wakes the engines of `device` (of every device for -1) to look for work again. Caller holds the mutex.
void wake_engines(State& s, int device) {
  for (int d = 0; d < kMaxDevices; ++d) {
    if ((device < 0 || d == device) && s.engines[d].started != 0) s.engines[d].wake.notify_all();
  }
}

// --- Created streams -------------------------------------------------------------------------------------------------

// A sample of n bytes (n > 0): every 4096th and the last.
std::uint64_t sample_of(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; i += 4096) h = (h ^ p[i]) * 1099511628211ull;
  return (h ^ p[n - 1]) * 1099511628211ull;
}

// The host has learnt that `stream` did its first `upto` operations: their pinned sources may be written again, and
// one changed since its issue was written while in flight. Caller holds the mutex.
void observe(State& s, CUstream_st* stream, std::uint64_t upto) {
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

bool start_engines(State& s, int device);

// Waits until `stream` has done its first `upto` operations, without the host learning of it (a stream's wait).
// `lock` holds the state's mutex.
void wait_for(std::unique_lock<std::mutex>& lock, CUstream_st* stream, std::uint64_t upto) {
  if (stream->done >= upto) return;
  // In a forked child the work may be the parent's, issued before any engine of the child's was started.
  start_engines(state(), stream->device);
  ++stream->waiters;
  stream->changed.wait(lock, [stream, upto] { return stream->done >= upto; });
  --stream->waiters;
  stream->changed.notify_all();
}

// As wait_for, for the host, which then knows those operations done.
void wait_done(State& s, std::unique_lock<std::mutex>& lock, CUstream_st* stream, std::uint64_t upto) {
  wait_for(lock, stream, upto);
  observe(s, stream, upto);
}

void wait_idle(State& s, std::unique_lock<std::mutex>& lock, CUstream_st* stream) {
  wait_done(s, lock, stream, stream->issued);
}

// Waits until the created streams of `device` (of every device for -1) are idle: only the blocking ones, as work on
// the legacy default stream does before it starts, or all of them, as a device-wide synchronisation does. `lock`
// holds the state's mutex.
void wait_streams(State& s, std::unique_lock<std::mutex>& lock, int device, bool non_blocking_too) {
  // The set may change while this waits: it is looked through afresh after each wait.
  for (bool waited = true; waited;) {
    waited = false;
    for (CUstream_st* stream : s.created) {
      if (device >= 0 && stream->device != device) continue;
      if (stream->non_blocking && !non_blocking_too) continue;
      if (stream->done < stream->issued) {
        wait_idle(s, lock, stream);
        waited = true;
        break;
      }
      observe(s, stream, stream->done);
    }
  }
}

// The copy after the first `done` operations of `stream` starts: a source whose host function has returned by now is
// sampled afresh. Caller holds the mutex.
void sample_at_start(CUstream_st* stream) {
  for (InFlightSource& source : stream->in_flight) {
    if (source.seq != stream->done + 1 || !source.sample_at_start) continue;
    source.sample = sample_of(source.src, source.count);
    source.sample_at_start = false;
  }
}

// Whether an engine may start the next operation of `stream`: there is one, the stream is neither held nor being
// served, and the operation is not a wait for work not yet done (such a stream stays parked until it is). Caller
// holds the mutex.
bool ready_to_serve(const CUstream_st* stream) {
  if (stream->running || stream->held || stream->queue.empty()) return false;
  const Op& next = stream->queue.front();
  return next.kind != Op::Kind::wait || next.wait_on == nullptr || next.wait_on->done >= next.wait_seq;
}

// The stream of `device` an engine serves next, taking the device's streams in turn, or null when none is ready. Work
// issued while a device-to-host copy reads comes after it, so nothing starts meanwhile. Caller holds the mutex.
CUstream_st* next_to_serve(State& s, int device) {
  if (s.host_reads[device] != 0) return nullptr;
  Engines& engines = s.engines[device];
  const std::size_t n = engines.streams.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (engines.next + i) % n;
    CUstream_st* stream = engines.streams[at];
    if (!ready_to_serve(stream)) continue;
    engines.next = (at + 1) % n;
    return stream;
  }
  return nullptr;
}

// The operation after the first `done` of `stream` is done. Caller holds the mutex.
void finish_operation(State& s, CUstream_st* stream) {
  stream->running = false;
  stream->owner = CUstream_st::Owner::none;
  recycle(s, std::move(stream->current.staged));
  stream->current = Op{};
  ++stream->done;
  stream->changed.notify_all();
  // Its next operation, and waits for it on streams of any device, may be ready now.
  wake_engines(s, -1);
}

void run_host_functions();

// Starts the host-function thread unless it runs. Caller holds the mutex.
void start_host_function_thread(State& s) {
  if (s.host_thread_started) return;
  try {
    std::thread(run_host_functions).detach();
    s.host_thread_started = true;
  } catch (...) {
    // Tried again with the next host function; until then the ones handed over wait.
  }
}

// Starts the next operation of `stream` on an engine of its device. A copy or a fill moves its bytes outside the
// lock, so that several streams copy at once, as a GPU's copy engines do: the operation counts as not done
// meanwhile, and everything that frees memory or reads the result waits for it. A host function goes to the
// host-function thread, and the engine moves on; a wait found ready is done at once. `lock` holds the mutex.
void serve(State& s, std::unique_lock<std::mutex>& lock, CUstream_st* stream) {
  stream->current = std::move(stream->queue.front());
  stream->queue.erase(stream->queue.begin());
  stream->running = true;
  Op& op = stream->current;
  if (op.reads_host_by_dma) sample_at_start(stream);
  if (op.kind == Op::Kind::wait) {
    finish_operation(s, stream);
    return;
  }
  if (op.kind == Op::Kind::host_function) {
    // Its start is as a synchronisation of the stream's earlier work: through it the host may learn those copies
    // done, and write their pinned sources again.
    observe(s, stream, stream->done);
    stream->owner = CUstream_st::Owner::host_function_queued;
    s.host_calls.push_back(HostCall{stream, op.function, op.user_data});
    start_host_function_thread(s);
    s.host_turn.notify_all();
    return;
  }
  stream->owner = CUstream_st::Owner::engine;
  if (s.stall) {
    ++s.stalled;
    s.stall_changed.notify_all();
    s.stall_changed.wait(lock, [&s] { return !s.stall; });
    --s.stalled;
  }
  lock.unlock();
  apply(op);
  lock.lock();
  finish_operation(s, stream);
}

// A copy engine of `device`: serves the device's created streams for the life of the process.
void run_engine(int device) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    CUstream_st* stream = nullptr;
    s.engines[device].wake.wait(lock, [&] { return (stream = next_to_serve(s, device)) != nullptr; });
    serve(s, lock, stream);
  }
}

// The host-function thread: calls the host functions the engines hand over, in the order handed, one at a time with
// those of the host queues.
void run_host_functions() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.host_turn.wait(lock, [&s] { return !s.host_calls.empty(); });
    const HostCall call = s.host_calls.front();
    s.host_calls.pop_front();
    call.stream->owner = CUstream_st::Owner::host_function_called;
    call_host_function(s, lock, call.function, call.user_data);
    --call.stream->host_functions;
    finish_operation(s, call.stream);
  }
}

// Starts the copy engines of `device` unless they run; false when it has none and none could be started. Caller
// holds the mutex.
bool start_engines(State& s, int device) {
  // A forked child may have host functions the parent's engines handed over, and no thread to call them yet.
  if (!s.host_calls.empty()) start_host_function_thread(s);
  if (s.engine_count == 0) s.engine_count = copy_engine_count();
  Engines& engines = s.engines[device];
  while (engines.started < s.engine_count) {
    try {
      std::thread(run_engine, device).detach();
    } catch (...) {
      break;
    }
    ++engines.started;
    ++s.engine_threads;
  }
  return engines.started != 0;
}

// Whether [p, p + count) lies wholly in one of `ranges`.
bool within(const HostRanges& ranges, const void* p, std::size_t count) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  auto it = ranges.upper_bound(at);
  if (it == ranges.begin()) return false;
  --it;
  return at - it->first < it->second.size && count <= it->second.size - (at - it->first);
}

// Whether [p, p + count) overlaps one of `ranges`.
bool overlaps(const HostRanges& ranges, std::uintptr_t at, std::size_t count) {
  auto it = ranges.lower_bound(at);
  if (it != ranges.end() && it->first - at < count) return true;
  if (it == ranges.begin()) return false;
  --it;
  return at - it->first < it->second.size;
}

// Whether [p, p + count) lies wholly in pinned or registered memory, which the device reads and writes by DMA. Caller
// holds the mutex.
bool is_pinned(const State& s, const void* p, std::size_t count) {
  return within(s.pinned, p, count) || within(s.registered, p, count);
}

// A live created stream, or null. Caller holds the mutex.
CUstream_st* created_stream(const State& s, cudaStream_t stream) {
  return s.created.count(stream) != 0 ? stream : nullptr;
}

// --- Host queues -----------------------------------------------------------------------------------------------------

// Calls the host function at the head of `q` outside the lock, or, when another thread is calling it, waits until it
// has returned: either way the queue has moved on when this returns, and nothing after the function was done while
// it ran. `lock` holds the state's mutex.
void call_at_head(State& s, std::unique_lock<std::mutex>& lock, HostQueue& q) {
  if (q.calling) {
    s.host_returned.wait(lock, [&q] { return !q.calling; });
    return;
  }
  const cudaHostFn_t function = q.ops[q.head].function;
  void* const user_data = q.ops[q.head].user_data;
  q.calling = true;
  call_host_function(s, lock, function, user_data);
  // A sticky error meanwhile kept the call at the head (see make_sticky).
  q.calling = false;
  ++q.head;
  ++q.done;
  s.host_returned.notify_all();
}

// Works `q` off on the calling thread until it has done `upto` operations (all of them for kEverything). A wait in it
// blocks until the stream it waits for gets there. Other threads may work the same queue off meanwhile, or add to it:
// each goes on from the shared head. `lock` holds the state's mutex.
// With `may_block` false it stops at a wait that would block instead.
void drain(State& s, std::unique_lock<std::mutex>& lock, HostQueue& q, std::uint64_t upto = kEverything,
           bool may_block = true) {
  while (q.head < q.ops.size() && q.done < upto) {
    wait_host_reads(s, lock, q.device);
    if (q.head >= q.ops.size()) break;
    Op& op = q.ops[q.head];
    if (op.kind == Op::Kind::wait && op.wait_on != nullptr && op.wait_on->done < op.wait_seq) {
      if (!may_block) return;
      wait_for(lock, op.wait_on, op.wait_seq);
      continue;  // the lock was let go: the queue may have moved on
    }
    if (op.kind == Op::Kind::host_function || q.calling) {
      call_at_head(s, lock, q);
      continue;  // likewise
    }
    apply(op);
    recycle(s, std::move(op.staged));
    ++q.head;
    ++q.done;
  }
  if (q.head == q.ops.size()) {
    q.ops.clear();
    q.head = 0;
  }
}

// The calling thread's per-thread stream on `device`, made on first use. Caller holds the mutex.
HostQueue* per_thread_queue(State& s, int device) {
  if (t_thread_key == 0) t_thread_key = g_next_thread_key.fetch_add(1, std::memory_order_relaxed);
  auto& slot = s.per_thread[{t_thread_key, device}];
  if (!slot) {
    slot.reset(new HostQueue);
    slot->device = device;
  }
  return slot.get();
}

// Works off the per-thread streams of every thread on `device` (of every device for -1), as an action on the legacy
// default stream of the device does first. `lock` holds the state's mutex.
void drain_per_thread(State& s, std::unique_lock<std::mutex>& lock, int device) {
  // Entries are only ever added meanwhile (cudaDeviceReset alone drops them), which leaves the iterators valid.
  for (auto& entry : s.per_thread) {
    if (device < 0 || entry.first.second == device) drain(s, lock, *entry.second);
  }
}

// What an action on the legacy default stream of `device` waits for first: the blocking streams' earlier work, that
// of the created blocking streams and of the per-thread streams. `lock` holds the state's mutex.
void before_legacy(State& s, std::unique_lock<std::mutex>& lock, int device) {
  wait_streams(s, lock, device, false);
  drain_per_thread(s, lock, device);
}

// Everything queued anywhere, of every device, done: what freeing memory the device may use waits for. `lock` holds
// the state's mutex.
void finish_everything(State& s, std::unique_lock<std::mutex>& lock) {
  wait_streams(s, lock, -1, true);
  drain_per_thread(s, lock, -1);
  for (HostQueue& q : s.legacy) drain(s, lock, q);
  wait_host_reads(s, lock, -1);
}

// Keeps only the host functions of `ops`, in order.
void keep_host_functions(std::vector<Op>& ops, std::size_t from) {
  std::vector<Op> kept;
  for (std::size_t i = from; i < ops.size(); ++i) {
    if (ops[i].kind == Op::Kind::host_function) kept.push_back(std::move(ops[i]));
  }
  ops = std::move(kept);
}

// Makes `code` the error every later call returns; the work still queued is lost, as on a faulted GPU, but for its
// host functions: the runtime still calls a stream's callbacks after an error (telling them of it), and a host
// waiting on one must not hang. Caller holds the mutex.
void make_sticky(State& s, cudaError_t code) {
  s.sticky = code;
  const auto lose = [](HostQueue& q) {
    // A host function being called stays at the head, where its caller counts it done.
    keep_host_functions(q.ops, q.head);
    q.head = 0;
    q.done = q.issued - q.ops.size();
  };
  for (HostQueue& q : s.legacy) lose(q);
  for (auto& entry : s.per_thread) lose(*entry.second);
  for (CUstream_st* stream : s.created) {
    keep_host_functions(stream->queue, 0);
    stream->in_flight.clear();
    // The operation being done still finishes, and counts itself done.
    stream->done = stream->issued - (stream->running ? 1 : 0) - stream->queue.size();
    stream->changed.notify_all();
  }
  wake_engines(s, -1);  // waits for lost work are over
}

// A stream that is going: the events recorded on it are done, and so are the waits for it (its work is done, it was
// waited for). Caller holds the mutex.
void forget_stream(State& s, CUstream_st* gone) {
  for (KestoCudaEmuEvent* event : s.events) {
    if (event->stream == gone) event->stream = nullptr;
  }
  const auto unlink = [gone](std::vector<Op>& ops) {
    for (Op& op : ops) {
      if (op.wait_on == gone) op.wait_on = nullptr;
    }
  };
  for (HostQueue& q : s.legacy) unlink(q.ops);
  for (auto& entry : s.per_thread) unlink(entry.second->ops);
  for (CUstream_st* stream : s.created) unlink(stream->queue);
  wake_engines(s, -1);
}

// Waits for a created stream's work, then takes it from its engines and deletes it. `lock` holds the state's mutex.
void destroy_stream(State& s, std::unique_lock<std::mutex>& lock, CUstream_st* stream) {
  wait_idle(s, lock, stream);
  s.created.erase(stream);
  Engines& engines = s.engines[stream->device];
  const auto at = std::find(engines.streams.begin(), engines.streams.end(), stream);
  if (at != engines.streams.end()) {
    const auto index = static_cast<std::size_t>(at - engines.streams.begin());
    engines.streams.erase(at);
    if (engines.next > index) --engines.next;
    if (engines.next >= engines.streams.size()) engines.next = 0;
  }
  forget_stream(s, stream);
  stream->changed.wait(lock, [stream] { return stream->waiters == 0; });
  delete stream;
}

// --- Which stream a handle names -------------------------------------------------------------------------------------

// The stream a handle names for the calling thread: `per_thread_default` tells whether 0 is its per-thread stream
// (the _ptds/_ptsz entry points) or the legacy default stream (the plain ones).
struct Target {
  enum class Kind { legacy, per_thread, created, unknown } kind;
  CUstream_st* created;
};

// Caller holds the mutex.
Target target_of(const State& s, cudaStream_t stream, bool per_thread_default) {
  if (stream == nullptr) return {per_thread_default ? Target::Kind::per_thread : Target::Kind::legacy, nullptr};
  if (stream == cudaStreamLegacy) return {Target::Kind::legacy, nullptr};
  if (stream == cudaStreamPerThread) return {Target::Kind::per_thread, nullptr};
  CUstream_st* created = created_stream(s, stream);
  return {created != nullptr ? Target::Kind::created : Target::Kind::unknown, created};
}

// The host queue of a legacy or per-thread target on the calling thread's device. Caller holds the mutex.
HostQueue* host_queue(State& s, const Target& target) {
  return target.kind == Target::Kind::per_thread ? per_thread_queue(s, t_device) : &s.legacy[t_device];
}

// Before work is put on the host queue `q` of the calling thread's device: on the legacy default stream the blocking
// streams' earlier work comes first; on a per-thread stream the legacy default stream's. `lock` holds the mutex.
void before_host_queue(State& s, std::unique_lock<std::mutex>& lock, const HostQueue& q) {
  if (&q == &s.legacy[q.device]) {
    before_legacy(s, lock, q.device);
  } else {
    drain(s, lock, s.legacy[q.device]);
  }
}

void push(HostQueue& q, Op op) {
  q.ops.push_back(std::move(op));
  ++q.issued;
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

// What cudaMemcpy and cudaMemcpyAsync settle on arrival, under the lock: an unknown stream, an injected failure, a
// sticky error, the checks; records the call and hands out the hook to run.
cudaError_t admit_copy(State& s, const KestoCudaEmuCopy& call, Sides* sides, KestoCudaEmuCopyHook* hook,
                       void** hook_context, cudaStream_t stream, bool per_thread_default) {
  std::lock_guard<std::mutex> lock(s.mutex);
  cudaError_t result = cudaSuccess;
  if (target_of(s, stream, per_thread_default).kind == Target::Kind::unknown) {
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
// the stream gets to it. The stream is synchronised first: a host function queued on it may still write the source.
cudaError_t issue_host_to_device(State& s, const Target& target, void* dst, const void* src, std::size_t count) {
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    HostQueue& q = *host_queue(s, target);
    before_host_queue(s, lock, q);
    drain(s, lock, q);
  }
  if (const cudaError_t staged = stage_pageable(s, static_cast<const unsigned char*>(src), count);
      staged != cudaSuccess) {
    return staged;
  }
  std::unique_lock<std::mutex> lock(s.mutex);
  HostQueue& q = *host_queue(s, target);
  before_host_queue(s, lock, q);
  drain(s, lock, q);
  unsigned char* bytes = s.memory.bytes_of(dst, count);
  if (bytes == nullptr) return cudaErrorInvalidValue;  // freed by the hook
  push(q, staged_op(bytes, std::exchange(t_staging, Staging{}), count));
  return cudaSuccess;
}

// Returns once the copy is done, after the work queued before it. The bytes are read outside the lock, so that
// copies of several threads run at once: until they are, nothing frees device memory or writes it for later work.
cudaError_t copy_device_to_host(State& s, const Target& target, void* dst, const void* src, std::size_t count) {
  std::unique_lock<std::mutex> lock(s.mutex);
  HostQueue& q = *host_queue(s, target);
  before_host_queue(s, lock, q);
  drain(s, lock, q);
  const unsigned char* bytes = s.memory.bytes_of(src, count);
  if (bytes == nullptr) return cudaErrorInvalidValue;
  const int device = t_device;
  ++s.host_reads[device];
  lock.unlock();
  rtio::detail::copy_streaming(dst, bytes, count);
  lock.lock();
  --s.host_reads[device];
  s.host_reads_done.notify_all();
  wake_engines(s, device);
  return cudaSuccess;
}

cudaError_t issue_device_to_device(State& s, const Target& target, void* dst, const void* src, std::size_t count) {
  std::unique_lock<std::mutex> lock(s.mutex);
  HostQueue& q = *host_queue(s, target);
  before_host_queue(s, lock, q);
  unsigned char* to = s.memory.bytes_of(dst, count);
  const unsigned char* from = s.memory.bytes_of(src, count);
  if (to == nullptr || from == nullptr) return cudaErrorInvalidValue;
  push(q, copy_op(to, from, count));
  return cudaSuccess;
}

// A copy on a legacy or per-thread target, as cudaMemcpy does it.
cudaError_t perform_copy(State& s, const KestoCudaEmuCopy& call, Sides sides, const Target& target) {
  if (sides.dst == Space::host && sides.src == Space::host) {
    std::memmove(call.dst, call.src, call.count);
    return cudaSuccess;
  }
  if (sides.dst == Space::device && sides.src == Space::host) {
    return issue_host_to_device(s, target, call.dst, call.src, call.count);
  }
  if (sides.dst == Space::host) return copy_device_to_host(s, target, call.dst, call.src, call.count);
  return issue_device_to_device(s, target, call.dst, call.src, call.count);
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

// Queues an admitted copy on the per-thread stream: with pinned (or no) host sides it is done when the queue is worked
// off, reading and writing the host side then; a pageable side makes it a cudaMemcpy on that stream.
cudaError_t issue_per_thread_async(State& s, const KestoCudaEmuCopy& call, Sides sides, const Target& target) {
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    const bool pageable = (sides.src == Space::host && !is_pinned(s, call.src, call.count)) ||
                          (sides.dst == Space::host && !is_pinned(s, call.dst, call.count));
    if (!pageable) {
      HostQueue& q = *host_queue(s, target);
      before_host_queue(s, lock, q);
      unsigned char* dst = nullptr;
      const unsigned char* src = nullptr;
      if (!resolve_sides(s, call, sides, &dst, &src)) return cudaErrorInvalidValue;
      push(q, copy_op(dst, src, call.count));
      return cudaSuccess;
    }
  }
  return perform_copy(s, call, sides, target);
}

// Puts `op` at the end of a created stream's queue, for the engines. Caller holds the mutex.
void enqueue(State& s, CUstream_st* stream, Op op) {
  stream->queue.push_back(std::move(op));
  ++stream->issued;
  s.engines[stream->device].wake.notify_one();
}

// Queues an admitted copy on a created stream, after the legacy default stream's earlier work if the stream is a
// blocking one. Pinned or device sides are left to the engines; a pageable source is staged now, after the stream's
// earlier work, and a pageable destination is written before this returns.
cudaError_t issue_async(State& s, const KestoCudaEmuCopy& call, Sides sides, cudaStream_t handle) {
  std::unique_lock<std::mutex> lock(s.mutex);
  CUstream_st* stream = created_stream(s, handle);
  if (stream == nullptr) return cudaErrorInvalidResourceHandle;  // destroyed by the hook
  if (!start_engines(s, stream->device)) return cudaErrorMemoryAllocation;
  if (!stream->non_blocking) drain(s, lock, s.legacy[stream->device]);
  unsigned char* dst = nullptr;
  const unsigned char* src = nullptr;
  if (!resolve_sides(s, call, sides, &dst, &src)) return cudaErrorInvalidValue;
  const bool src_pageable = sides.src == Space::host && !is_pinned(s, src, call.count);
  const bool dst_pageable = sides.dst == Space::host && !is_pinned(s, dst, call.count);
  Op op = copy_op(dst, src, call.count);
  if (src_pageable) {
    wait_idle(s, lock, stream);
    lock.unlock();
    if (const cudaError_t staged = stage_pageable(s, src, call.count); staged != cudaSuccess) return staged;
    lock.lock();
    // The memory on either side may have gone while the lock was let go; the stream is the caller's.
    if (created_stream(s, handle) == nullptr) return cudaErrorInvalidResourceHandle;
    if (!resolve_sides(s, call, sides, &dst, &src)) return cudaErrorInvalidValue;
    op = staged_op(dst, std::exchange(t_staging, Staging{}), call.count);
  } else if (sides.src == Space::host) {
    // Behind a host function the host may still be filling the source now: it is sampled when the copy starts.
    const bool at_start = stream->host_functions != 0;
    stream->in_flight.push_back(
        InFlightSource{src, call.count, at_start ? 0 : sample_of(src, call.count), stream->issued + 1, at_start});
    op.reads_host_by_dma = true;
  }
  enqueue(s, stream, std::move(op));
  if (dst_pageable) wait_idle(s, lock, stream);
  return cudaSuccess;
}

// Puts `op` (a fill, a wait or a host function) on a created stream, after the legacy default stream's earlier work
// if it is a blocking one; cudaErrorMemoryAllocation when the device has no engine to serve it. `lock` holds the
// mutex.
cudaError_t issue_on_created(State& s, std::unique_lock<std::mutex>& lock, CUstream_st* stream, Op op) {
  if (!start_engines(s, stream->device)) return cudaErrorMemoryAllocation;
  if (!stream->non_blocking) drain(s, lock, s.legacy[stream->device]);
  enqueue(s, stream, std::move(op));
  return cudaSuccess;
}

// The synchronisation of the legacy default stream: its work, and the earlier work of the blocking streams, done,
// unless a sticky error stands. A device-wide one also waits for the non-blocking streams.
cudaError_t synchronize_current(bool device_wide) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.sticky != cudaSuccess) return s.sticky;
  wait_streams(s, lock, t_device, device_wide);
  drain_per_thread(s, lock, t_device);
  drain(s, lock, s.legacy[t_device]);
  return s.sticky;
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

// --- The entry points, for either meaning of stream 0 ---------------------------------------------------------------

cudaError_t memcpy_on(void* dst, const void* src, size_t count, cudaMemcpyKind kind, bool per_thread_default) {
  CallScope scope(KESTO_CUDA_EMU_MEMCPY);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  const KestoCudaEmuCopy call{dst, src, count, kind, cudaSuccess};
  Sides sides{};
  KestoCudaEmuCopyHook hook = nullptr;
  void* hook_context = nullptr;
  const cudaError_t admitted = admit_copy(s, call, &sides, &hook, &hook_context, nullptr, per_thread_default);
  if (admitted != cudaSuccess || count == 0) return admitted;
  if (hook != nullptr) hook(&call, hook_context);
  const Target target{per_thread_default ? Target::Kind::per_thread : Target::Kind::legacy, nullptr};
  return perform_copy(s, call, sides, target);
}

cudaError_t memcpy_async_on(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream,
                            bool per_thread_default) {
  CallScope scope(KESTO_CUDA_EMU_MEMCPY_ASYNC);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  const KestoCudaEmuCopy call{dst, src, count, kind, cudaSuccess};
  Sides sides{};
  KestoCudaEmuCopyHook hook = nullptr;
  void* hook_context = nullptr;
  const cudaError_t admitted = admit_copy(s, call, &sides, &hook, &hook_context, stream, per_thread_default);
  if (admitted != cudaSuccess || count == 0) return admitted;
  if (hook != nullptr) hook(&call, hook_context);
  Target target{};
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    target = target_of(s, stream, per_thread_default);
  }
  // A copy within host memory is done at once, as cudaMemcpy does it; the legacy default stream orders every copy as
  // cudaMemcpy does.
  if (target.kind == Target::Kind::legacy || (sides.dst == Space::host && sides.src == Space::host)) {
    return perform_copy(s, call, sides, target);
  }
  if (target.kind == Target::Kind::per_thread) return issue_per_thread_async(s, call, sides, target);
  return issue_async(s, call, sides, stream);
}

cudaError_t memset_on(void* devPtr, int value, size_t count, cudaStream_t stream, bool per_thread_default,
                      KestoCudaEmuEntry entry) {
  CallScope scope(entry);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  const Target target = target_of(s, stream, per_thread_default);
  if (target.kind == Target::Kind::unknown) return cudaErrorInvalidResourceHandle;
  if (s.sticky != cudaSuccess) return s.sticky;
  if (count == 0) return cudaSuccess;
  if (s.memory.bytes_of(devPtr, count) == nullptr) return cudaErrorInvalidValue;
  if (target.kind == Target::Kind::created) {
    return issue_on_created(s, lock, target.created, fill_op(s.memory.bytes_of(devPtr, count), value, count));
  }
  HostQueue& q = *host_queue(s, target);
  before_host_queue(s, lock, q);
  unsigned char* bytes = s.memory.bytes_of(devPtr, count);  // looked up afresh: the lock may have been let go
  if (bytes == nullptr) return cudaErrorInvalidValue;
  push(q, fill_op(bytes, value, count));
  return cudaSuccess;
}

cudaError_t stream_synchronize_on(cudaStream_t stream, bool per_thread_default) {
  CallScope scope(KESTO_CUDA_EMU_STREAM_SYNCHRONIZE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  const Target target = target_of(s, stream, per_thread_default);
  switch (target.kind) {
    case Target::Kind::unknown:
      return cudaErrorInvalidResourceHandle;
    case Target::Kind::legacy:
      lock.unlock();
      return synchronize_current(false);
    case Target::Kind::per_thread:
      if (s.sticky != cudaSuccess) return s.sticky;
      drain(s, lock, *per_thread_queue(s, t_device));
      return s.sticky;
    case Target::Kind::created:
      break;
  }
  if (s.sticky != cudaSuccess) return s.sticky;
  wait_idle(s, lock, target.created);
  return s.sticky;
}

cudaError_t stream_query_on(cudaStream_t stream, bool per_thread_default) {
  CallScope scope(KESTO_CUDA_EMU_STREAM_QUERY);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  const Target target = target_of(s, stream, per_thread_default);
  if (target.kind == Target::Kind::unknown) return cudaErrorInvalidResourceHandle;
  if (s.sticky != cudaSuccess) return s.sticky;
  if (target.kind == Target::Kind::created) {
    CUstream_st* created = target.created;
    if (created->done < created->issued) return cudaErrorNotReady;
    observe(s, created, created->done);
    return cudaSuccess;
  }
  HostQueue& q = *host_queue(s, target);
  if (q.pending() == 0) return cudaSuccess;
  // A GPU moves on by itself: the work found pending is done once it has been seen pending (up to a wait for a
  // created stream), so that a caller that polls gets there, but not one that never asks again. Each operation of the
  // queue already waited, when it was issued, for what had to come before it on other streams.
  drain(s, lock, q, kEverything, false);
  return cudaErrorNotReady;
}

cudaError_t event_record_on(cudaEvent_t event, cudaStream_t stream, bool per_thread_default) {
  CallScope scope(KESTO_CUDA_EMU_EVENT_RECORD);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.events.count(event) == 0) return cudaErrorInvalidResourceHandle;
  const Target target = target_of(s, stream, per_thread_default);
  if (target.kind == Target::Kind::unknown) return cudaErrorInvalidResourceHandle;
  // An event records work of its own device only.
  const int stream_device = target.kind == Target::Kind::created ? target.created->device : t_device;
  if (stream_device != event->device) return cudaErrorInvalidResourceHandle;
  const int device = event->device;
  switch (target.kind) {
    case Target::Kind::legacy:
      // The legacy default stream's work so far, and so that of its blocking streams, is done when it is recorded.
      before_legacy(s, lock, t_device);
      drain(s, lock, s.legacy[t_device]);
      *event = KestoCudaEmuEvent{};
      break;
    case Target::Kind::per_thread: {
      HostQueue* q = per_thread_queue(s, t_device);
      *event = KestoCudaEmuEvent{};
      if (q->done < q->issued) {
        event->queue = q;
        event->seq = q->issued;
      }
      break;
    }
    case Target::Kind::created:
      *event = KestoCudaEmuEvent{};
      event->stream = target.created;
      event->seq = target.created->issued;
      break;
    case Target::Kind::unknown:
      break;
  }
  event->device = device;
  return s.sticky;
}

cudaError_t stream_wait_event_on(cudaStream_t stream, cudaEvent_t event, unsigned int flags, bool per_thread_default) {
  CallScope scope(KESTO_CUDA_EMU_STREAM_WAIT_EVENT);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  const Target target = target_of(s, stream, per_thread_default);
  if (target.kind == Target::Kind::unknown || s.events.count(event) == 0) return cudaErrorInvalidResourceHandle;
  if (flags != cudaEventWaitDefault) return cudaErrorInvalidValue;
  if (s.sticky != cudaSuccess) return s.sticky;
  if (event->queue != nullptr) {
    // Waited on: the per-thread stream it was recorded on gets there now, which leaves nothing to wait for.
    drain(s, lock, *event->queue, event->seq);
    return s.sticky;
  }
  CUstream_st* recorded = event->stream;
  if (recorded == nullptr || recorded->done >= event->seq) return cudaSuccess;
  if (target.kind == Target::Kind::created) {
    if (target.created == recorded) return cudaSuccess;
    return issue_on_created(s, lock, target.created, wait_op(recorded, event->seq));
  }
  HostQueue& q = *host_queue(s, target);
  if (&q != &s.legacy[q.device]) drain(s, lock, s.legacy[q.device]);
  push(q, wait_op(recorded, event->seq));
  return cudaSuccess;
}

cudaError_t launch_host_func_on(cudaStream_t stream, cudaHostFn_t function, void* user_data, bool per_thread_default) {
  CallScope scope(KESTO_CUDA_EMU_LAUNCH_HOST_FUNC);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  const Target target = target_of(s, stream, per_thread_default);
  if (target.kind == Target::Kind::unknown) return cudaErrorInvalidResourceHandle;
  if (function == nullptr) return cudaErrorInvalidValue;
  if (s.sticky != cudaSuccess) return s.sticky;
  if (target.kind == Target::Kind::created) {
    const cudaError_t issued = issue_on_created(s, lock, target.created, host_function_op(function, user_data));
    if (issued == cudaSuccess) ++target.created->host_functions;
    return issued;
  }
  HostQueue& q = *host_queue(s, target);
  before_host_queue(s, lock, q);
  push(q, host_function_op(function, user_data));
  return cudaSuccess;
}

}  // namespace

extern "C" {

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
  return launch_host_func_on(stream, fn, userData, false);
}

cudaError_t cudaLaunchHostFunc_ptsz(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
  return launch_host_func_on(stream, fn, userData, true);
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  CallScope scope(KESTO_CUDA_EMU_MALLOC);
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
  CallScope scope(KESTO_CUDA_EMU_FREE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (devPtr == nullptr) return s.sticky;
  // The queued work may still write this allocation; the runtime synchronises before it frees.
  finish_everything(s, lock);
  if (!s.memory.release(devPtr)) return cudaErrorInvalidValue;
  return s.sticky;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  return memcpy_on(dst, src, count, kind, false);
}

cudaError_t cudaMemcpy_ptds(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  return memcpy_on(dst, src, count, kind, true);
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  return memset_on(devPtr, value, count, nullptr, false, KESTO_CUDA_EMU_MEMSET);
}

cudaError_t cudaMemset_ptds(void* devPtr, int value, size_t count) {
  return memset_on(devPtr, value, count, nullptr, true, KESTO_CUDA_EMU_MEMSET);
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
  return memset_on(devPtr, value, count, stream, false, KESTO_CUDA_EMU_MEMSET_ASYNC);
}

cudaError_t cudaMemsetAsync_ptsz(void* devPtr, int value, size_t count, cudaStream_t stream) {
  return memset_on(devPtr, value, count, stream, true, KESTO_CUDA_EMU_MEMSET_ASYNC);
}

const char* cudaGetErrorString(cudaError_t error) {
  CallScope scope(KESTO_CUDA_EMU_GET_ERROR_STRING);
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
    case cudaErrorHostMemoryAlreadyRegistered:
      return "part or all of the requested memory range is already mapped";
    case cudaErrorHostMemoryNotRegistered:
      return "pointer does not correspond to a registered memory region";
    case cudaErrorNotPermitted:
      return "operation not permitted";
    case cudaErrorUnknown:
      return "unknown error";
  }
  return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  CallScope scope;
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
    case cudaErrorHostMemoryAlreadyRegistered:
      return "cudaErrorHostMemoryAlreadyRegistered";
    case cudaErrorHostMemoryNotRegistered:
      return "cudaErrorHostMemoryNotRegistered";
    case cudaErrorNotPermitted:
      return "cudaErrorNotPermitted";
    case cudaErrorUnknown:
      return "cudaErrorUnknown";
  }
  return "unrecognized error code";
}

cudaError_t cudaSetDevice(int device) {
  CallScope scope(KESTO_CUDA_EMU_SET_DEVICE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (device < 0 || device >= s.device_count) return cudaErrorInvalidDevice;
  t_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  CallScope scope(KESTO_CUDA_EMU_GET_DEVICE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  if (device == nullptr) return cudaErrorInvalidValue;
  *device = t_device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  CallScope scope;
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  if (count == nullptr) return cudaErrorInvalidValue;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  *count = s.device_count;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  CallScope scope(KESTO_CUDA_EMU_DEVICE_SYNCHRONIZE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  return synchronize_current(true);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) { return stream_synchronize_on(stream, false); }

cudaError_t cudaStreamSynchronize_ptsz(cudaStream_t stream) { return stream_synchronize_on(stream, true); }

cudaError_t cudaStreamQuery(cudaStream_t stream) { return stream_query_on(stream, false); }

cudaError_t cudaStreamQuery_ptsz(cudaStream_t stream) { return stream_query_on(stream, true); }

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind, cudaStream_t stream) {
  return memcpy_async_on(dst, src, count, kind, stream, false);
}

cudaError_t cudaMemcpyAsync_ptsz(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                                 cudaStream_t stream) {
  return memcpy_async_on(dst, src, count, kind, stream, true);
}

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
  CallScope scope(KESTO_CUDA_EMU_MALLOC_HOST);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  if (pHost == nullptr || flags != cudaHostAllocDefault) return cudaErrorInvalidValue;
  if (size == 0) {
    *pHost = nullptr;
    return cudaSuccess;
  }
  if (size > (std::size_t{1} << 46)) return cudaErrorMemoryAllocation;
  void* p = ::mmap(nullptr, page_rounded(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return cudaErrorMemoryAllocation;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.pinned.emplace(reinterpret_cast<std::uintptr_t>(p), HostRange{size, t_device});
  *pHost = p;
  return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

cudaError_t cudaFreeHost(void* ptr) {
  CallScope scope(KESTO_CUDA_EMU_FREE_HOST);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  if (ptr == nullptr) return cudaSuccess;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.pinned.count(reinterpret_cast<std::uintptr_t>(ptr)) == 0) return cudaErrorInvalidValue;
  // A stream or a device-to-host copy may still read or write it. The waits let the lock go: look it up afresh.
  finish_everything(s, lock);
  const auto it = s.pinned.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == s.pinned.end()) return cudaErrorInvalidValue;
  ::munmap(ptr, page_rounded(it->second.size));
  s.pinned.erase(it);
  return cudaSuccess;
}

cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
  CallScope scope(KESTO_CUDA_EMU_HOST_REGISTER);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  constexpr unsigned kKnown =
      cudaHostRegisterPortable | cudaHostRegisterMapped | cudaHostRegisterIoMemory | cudaHostRegisterReadOnly;
  if (ptr == nullptr || size == 0 || (flags & ~kKnown) != 0) return cudaErrorInvalidValue;
  const auto at = reinterpret_cast<std::uintptr_t>(ptr);
  if (size > ~at) return cudaErrorInvalidValue;  // past the end of the address space
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto last = reinterpret_cast<const void*>(at + size - 1);
  if (s.memory.in_device_space(ptr) || s.memory.in_device_space(last)) return cudaErrorInvalidValue;
  if (overlaps(s.pinned, at, size) || overlaps(s.registered, at, size)) return cudaErrorHostMemoryAlreadyRegistered;
  s.registered.emplace(at, HostRange{size, t_device});
  return cudaSuccess;
}

cudaError_t cudaHostUnregister(void* ptr) {
  CallScope scope(KESTO_CUDA_EMU_HOST_UNREGISTER);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  const auto at = reinterpret_cast<std::uintptr_t>(ptr);
  if (s.registered.count(at) == 0) return cudaErrorHostMemoryNotRegistered;
  // Copies still queued may read or write it by DMA. The waits let the lock go: look it up afresh.
  finish_everything(s, lock);
  if (s.registered.erase(at) == 0) return cudaErrorHostMemoryNotRegistered;
  return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(struct cudaPointerAttributes* attributes, const void* ptr) {
  CallScope scope(KESTO_CUDA_EMU_POINTER_GET_ATTRIBUTES);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  if (attributes == nullptr) return cudaErrorInvalidValue;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  cudaPointerAttributes out{};
  void* const p = const_cast<void*>(ptr);
  const auto host_range = [&s, ptr]() -> const HostRange* {
    for (const HostRanges* ranges : {&s.pinned, &s.registered}) {
      auto it = ranges->upper_bound(reinterpret_cast<std::uintptr_t>(ptr));
      if (it == ranges->begin()) continue;
      --it;
      if (reinterpret_cast<std::uintptr_t>(ptr) - it->first < it->second.size) return &it->second;
    }
    return nullptr;
  };
  if (const kesto_cuda_emu::Allocation* allocation = s.memory.holding(ptr, 1, nullptr); allocation != nullptr) {
    out.type = cudaMemoryTypeDevice;
    out.device = allocation->device;
    out.devicePointer = p;
  } else if (const HostRange* range = host_range(); range != nullptr) {
    out.type = cudaMemoryTypeHost;
    out.device = range->device;
    out.devicePointer = p;
    out.hostPointer = p;
  } else {
    out.type = cudaMemoryTypeUnregistered;
    out.device = cudaInvalidDeviceId;
    out.hostPointer = p;
  }
  *attributes = out;
  return cudaSuccess;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
  CallScope scope(KESTO_CUDA_EMU_STREAM_CREATE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  if (pStream == nullptr || (flags & ~static_cast<unsigned>(cudaStreamNonBlocking)) != 0) {
    return cudaErrorInvalidValue;
  }
  std::unique_ptr<CUstream_st> stream(new (std::nothrow) CUstream_st);
  if (!stream) return cudaErrorMemoryAllocation;
  stream->device = t_device;
  stream->non_blocking = (flags & cudaStreamNonBlocking) != 0;
  State& s = state();
  try {
    // Room for a deep queue up front, so that issuing work never allocates once a stream exists.
    stream->queue.reserve(kReservedStreamOps);
    stream->in_flight.reserve(kReservedStreamOps);
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<CUstream_st*>& served = s.engines[stream->device].streams;
    served.push_back(stream.get());
    try {
      s.created.insert(stream.get());
    } catch (...) {
      served.pop_back();
      throw;
    }
    ++s.streams_created;
  } catch (...) {
    return cudaErrorMemoryAllocation;
  }
  *pStream = stream.release();
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* pStream) { return cudaStreamCreateWithFlags(pStream, cudaStreamDefault); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  CallScope scope(KESTO_CUDA_EMU_STREAM_DESTROY);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (created_stream(s, stream) == nullptr) return cudaErrorInvalidResourceHandle;
  destroy_stream(s, lock, stream);
  return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  return stream_wait_event_on(stream, event, flags, false);
}

cudaError_t cudaStreamWaitEvent_ptsz(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  return stream_wait_event_on(stream, event, flags, true);
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  CallScope scope(KESTO_CUDA_EMU_EVENT_CREATE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  if (event == nullptr || (flags & ~static_cast<unsigned>(cudaEventBlockingSync | cudaEventDisableTiming)) != 0) {
    return cudaErrorInvalidValue;
  }
  auto* made = new (std::nothrow) KestoCudaEmuEvent;
  if (made == nullptr) return cudaErrorMemoryAllocation;
  made->device = t_device;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.events.insert(made);
  *event = made;
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) { return event_record_on(event, stream, false); }

cudaError_t cudaEventRecord_ptsz(cudaEvent_t event, cudaStream_t stream) {
  return event_record_on(event, stream, true);
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  CallScope scope(KESTO_CUDA_EMU_EVENT_SYNCHRONIZE);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.events.count(event) == 0) return cudaErrorInvalidResourceHandle;
  if (event->stream != nullptr) wait_done(s, lock, event->stream, event->seq);
  // Synchronised: the per-thread stream it was recorded on gets there now.
  if (event->queue != nullptr) drain(s, lock, *event->queue, event->seq);
  return s.sticky;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  CallScope scope(KESTO_CUDA_EMU_EVENT_DESTROY);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.events.erase(event) == 0) return cudaErrorInvalidResourceHandle;
  delete event;
  return cudaSuccess;
}

cudaError_t cudaDeviceReset(void) {
  CallScope scope(KESTO_CUDA_EMU_DEVICE_RESET);
  if (const cudaError_t entered = enter(); entered != cudaSuccess) return entered;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  const int device = t_device;
  // The device's work is finished first (under a sticky error only its host functions are left to call); a hold would
  // keep it from that.
  for (CUstream_st* stream : s.created) {
    if (stream->device == device) stream->held = false;
  }
  wake_engines(s, device);
  wait_streams(s, lock, device, true);
  drain_per_thread(s, lock, device);
  drain(s, lock, s.legacy[device]);
  wait_host_reads(s, lock, -1);
  // Its streams: destroying one lets the lock go, so the set is looked through afresh each time.
  for (bool found = true; found;) {
    found = false;
    for (CUstream_st* stream : s.created) {
      if (stream->device != device) continue;
      destroy_stream(s, lock, stream);
      found = true;
      break;
    }
  }
  for (auto it = s.events.begin(); it != s.events.end();) {
    if ((*it)->device != device) {
      ++it;
      continue;
    }
    delete *it;
    it = s.events.erase(it);
  }
  // Every event recording a per-thread stream of the device was of the device, so none points at them now.
  for (auto it = s.per_thread.begin(); it != s.per_thread.end();) {
    it = it->first.second == device ? s.per_thread.erase(it) : std::next(it);
  }
  s.legacy[device].ops.clear();
  s.legacy[device].head = 0;
  s.legacy[device].done = s.legacy[device].issued;
  s.memory.release_device(device);
  // Its pinned memory is freed, but its addresses stay reserved and inaccessible, so that a use after the reset
  // faults instead of reaching memory that took its place.
  for (auto it = s.pinned.begin(); it != s.pinned.end();) {
    if (it->second.device != device) {
      ++it;
      continue;
    }
    void* base = reinterpret_cast<void*>(it->first);
    const std::size_t length = page_rounded(it->second.size);
    ::madvise(base, length, MADV_DONTNEED);
    ::mprotect(base, length, PROT_NONE);
    it = s.pinned.erase(it);
  }
  // Registered memory is the caller's: it only stops being pinned.
  for (auto it = s.registered.begin(); it != s.registered.end();) {
    it = it->second.device == device ? s.registered.erase(it) : std::next(it);
  }
  s.sticky = cudaSuccess;
  ++s.device_resets;
  return cudaSuccess;
}

// --- Controls ------------------------------------------------------------------------------------------------------

size_t kesto_cuda_emu_live_host_allocations(void) {
  return read_locked([](const State& s) { return s.pinned.size(); });
}

size_t kesto_cuda_emu_live_host_registrations(void) {
  return read_locked([](const State& s) { return s.registered.size(); });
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

uint64_t kesto_cuda_emu_device_resets(void) {
  return read_locked([](const State& s) { return s.device_resets; });
}

uint64_t kesto_cuda_emu_calls_in_progress(void) { return state().in_progress.load(std::memory_order_relaxed); }

int kesto_cuda_emu_hold_stream(cudaStream_t stream, int hold) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  CUstream_st* created = created_stream(s, stream);
  if (created == nullptr) return -1;
  created->held = hold != 0;
  wake_engines(s, created->device);
  return 0;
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
  s.device_resets = 0;
  s.streams_created = 0;
  s.engine_threads = 0;
  for (CUstream_st* stream : s.created) stream->held = false;
  s.stall = false;
  s.stall_changed.notify_all();
  wake_engines(s, -1);
}

uint64_t kesto_cuda_emu_streams_created(void) {
  return read_locked([](const State& s) { return s.streams_created; });
}

uint64_t kesto_cuda_emu_engine_threads(void) {
  return read_locked([](const State& s) { return s.engine_threads; });
}

int kesto_cuda_emu_copy_engines(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.engine_count == 0) s.engine_count = copy_engine_count();
  return s.engine_count;
}

void kesto_cuda_emu_stall_engines(int stall) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stall = stall != 0;
  s.stall_changed.notify_all();
}

size_t kesto_cuda_emu_stalled_engines(void) {
  return read_locked([](const State& s) { return s.stalled; });
}

size_t kesto_cuda_emu_host_functions_due(void) {
  return read_locked([](const State& s) { return s.host_calls.size(); });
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
  for (const HostQueue& q : s.legacy) pending += q.pending();
  for (const auto& entry : s.per_thread) pending += entry.second->pending();
  for (const CUstream_st* stream : s.created) pending += stream->queue.size() + (stream->running ? 1 : 0);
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
