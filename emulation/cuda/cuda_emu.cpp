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
// - Contexts: each thread has a current device of its own, device 0 from its first runtime call on; allocations
//   belong to the device current when they were made.
// - The runtime initialises on the process's first call and registers an exit handler then, after which every call
//   answers cudaErrorCudartUnloading, as the real runtime does once its teardown has run.
#include "cuda_runtime_api.h"
#include "device_memory.h"
#include "kesto_cuda_emu_control.h"

#include <atomic>
#include <cstdint>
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

struct State {
  std::mutex mutex;  // guards everything below except the counters, and every access to device bytes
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

// Works off the queue of one device. Caller holds the mutex.
void drain(State& s, int device) {
  for (PendingOp& op : s.streams[device]) {
    apply(op);
    recycle(s, std::move(op.staged));
  }
  s.streams[device].clear();
}

// Caller holds the mutex.
void drain_all(State& s) {
  for (int d = 0; d < kMaxDevices; ++d) drain(s, d);
}

// Makes `code` the error every later call returns; the work still queued is lost, as on a faulted GPU. Caller holds
// the mutex.
void make_sticky(State& s, cudaError_t code) {
  s.sticky = code;
  for (auto& stream : s.streams) stream.clear();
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
    case cudaMemcpyHostToHost: *sides = {Space::host, Space::host}; return true;
    case cudaMemcpyHostToDevice: *sides = {Space::device, Space::host}; return true;
    case cudaMemcpyDeviceToHost: *sides = {Space::host, Space::device}; return true;
    case cudaMemcpyDeviceToDevice: *sides = {Space::device, Space::device}; return true;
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

// What cudaMemcpy settles on arrival, under the lock: an injected failure, a sticky error, the checks; records the
// call and hands out the hook to run.
cudaError_t admit_copy(State& s, const KestoCudaEmuCopy& call, Sides* sides, KestoCudaEmuCopyHook* hook,
                       void** hook_context) {
  std::lock_guard<std::mutex> lock(s.mutex);
  cudaError_t result = cudaSuccess;
  if (s.fail_countdown != 0 && --s.fail_countdown == 0) {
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

// Reads the source before returning, as the runtime does through its staging memory; the device is written when
// the stream gets to it. The stream is synchronised first.
cudaError_t issue_host_to_device(State& s, void* dst, const void* src, std::size_t count) {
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
  std::lock_guard<std::mutex> lock(s.mutex);
  drain(s, t_device);
  unsigned char* bytes = s.memory.bytes_of(dst, count);
  if (bytes == nullptr) return cudaErrorInvalidValue;  // freed by the hook
  s.streams[t_device].push_back(PendingOp{bytes, nullptr, std::exchange(t_staging, Staging{}), count, 0});
  return cudaSuccess;
}

// Returns once the copy is done, after the work queued before it.
cudaError_t copy_device_to_host(State& s, void* dst, const void* src, std::size_t count) {
  std::lock_guard<std::mutex> lock(s.mutex);
  drain(s, t_device);
  const unsigned char* bytes = s.memory.bytes_of(src, count);
  if (bytes == nullptr) return cudaErrorInvalidValue;
  std::memcpy(dst, bytes, count);
  return cudaSuccess;
}

cudaError_t issue_device_to_device(State& s, void* dst, const void* src, std::size_t count) {
  std::lock_guard<std::mutex> lock(s.mutex);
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

// The synchronisations: the current device's stream is worked off, unless a sticky error stands.
cudaError_t synchronize_current() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sticky != cudaSuccess) return s.sticky;
  drain(s, t_device);
  return cudaSuccess;
}

cudaError_t sticky_error() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.sticky;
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
  std::lock_guard<std::mutex> lock(s.mutex);
  if (devPtr == nullptr) return s.sticky;
  // The queued work may still write this allocation; the runtime synchronises before it frees.
  drain_all(s);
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
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sticky != cudaSuccess) return s.sticky;
  if (count == 0) return cudaSuccess;
  unsigned char* bytes = s.memory.bytes_of(devPtr, count);
  if (bytes == nullptr) return cudaErrorInvalidValue;
  s.streams[t_device].push_back(PendingOp{bytes, nullptr, Staging{}, count, value});
  return cudaSuccess;
}

const char* cudaGetErrorString(cudaError_t error) {
  count_call(KESTO_CUDA_EMU_GET_ERROR_STRING);
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorCudartUnloading: return "driver shutting down";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorUnknown: return "unknown error";
  }
  return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorCudartUnloading: return "cudaErrorCudartUnloading";
    case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorUnknown: return "cudaErrorUnknown";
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
  if (stream != nullptr && stream != cudaStreamLegacy) return cudaErrorInvalidResourceHandle;
  return synchronize_current();
}

// --- Controls ------------------------------------------------------------------------------------------------------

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
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.memory.live_allocations();
}

size_t kesto_cuda_emu_live_bytes(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.memory.live_bytes();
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
