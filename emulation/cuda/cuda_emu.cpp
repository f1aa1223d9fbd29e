// CPU stand-in for the CUDA runtime. Device memory is ordinary host memory, so emulated peers can read and write it
// directly, but every runtime call that touches device memory checks it against the live allocations the way the
// real runtime rejects a bad device pointer.
#include "cuda_runtime_api.h"
#include "kesto_cuda_emu_control.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

constexpr std::size_t kAlignment = 4096;
constexpr std::size_t kMaxCopyRecords = 65536;
// No object may exceed PTRDIFF_MAX bytes; refusing larger sizes here also keeps sanitizer allocators, which abort
// on absurd requests instead of failing them, out of the out-of-memory path.
constexpr std::size_t kMaxAllocation = static_cast<std::size_t>(PTRDIFF_MAX);

struct State {
  std::mutex mutex;  // guards everything below except the counters
  std::map<std::uintptr_t, std::size_t> allocations;  // base -> size; sizes are never 0
  std::size_t live_bytes = 0;
  std::vector<KestoCudaEmuCopy> copy_log;
  unsigned fail_countdown = 0;  // 0: no injection pending
  cudaError_t fail_code = cudaSuccess;
  KestoCudaEmuCopyHook copy_hook = nullptr;
  void* copy_hook_context = nullptr;
  std::atomic<std::uint64_t> calls[KESTO_CUDA_EMU_ENTRY_COUNT] = {};
};

// Never destroyed: peers and static destructors of the program may still call in during exit.
State& state() {
  static State* const s = new State;
  return *s;
}

void count_call(KestoCudaEmuEntry entry) {
  state().calls[entry].fetch_add(1, std::memory_order_relaxed);
}

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The allocation whose base is the greatest not above p, or nullptr. Caller holds the mutex.
const std::pair<const std::uintptr_t, std::size_t>* floor_allocation(const State& s, std::uintptr_t p) {
  auto it = s.allocations.upper_bound(p);
  if (it == s.allocations.begin()) return nullptr;
  return &*--it;
}

// Whether p points at a byte of a live allocation. Caller holds the mutex.
bool starts_in_allocation(const State& s, const void* p) {
  const auto* a = floor_allocation(s, address(p));
  return a != nullptr && address(p) - a->first < a->second;
}

// Whether [p, p + count) lies inside one live allocation; count 0 also accepts p at its end. Caller holds the mutex.
bool in_one_allocation(const State& s, const void* p, std::size_t count) {
  const auto* a = floor_allocation(s, address(p));
  if (a == nullptr) return false;
  const std::uintptr_t offset = address(p) - a->first;
  if (count == 0) return offset <= a->second;
  return offset < a->second && count <= a->second - offset;
}

// Caller holds the mutex.
cudaError_t check_copy(const State& s, void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  bool dst_device = false;
  bool src_device = false;
  switch (kind) {
    case cudaMemcpyHostToHost: break;
    case cudaMemcpyHostToDevice: dst_device = true; break;
    case cudaMemcpyDeviceToHost: src_device = true; break;
    case cudaMemcpyDeviceToDevice: dst_device = src_device = true; break;
    case cudaMemcpyDefault:
      dst_device = starts_in_allocation(s, dst);
      src_device = starts_in_allocation(s, src);
      break;
    default: return cudaErrorInvalidMemcpyDirection;
  }
  if (dst_device && !in_one_allocation(s, dst, count)) return cudaErrorInvalidValue;
  if (src_device && !in_one_allocation(s, src, count)) return cudaErrorInvalidValue;
  return cudaSuccess;
}

}  // namespace

extern "C" {

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  count_call(KESTO_CUDA_EMU_MALLOC);
  if (devPtr == nullptr) return cudaErrorInvalidValue;
  if (size == 0) {
    *devPtr = nullptr;
    return cudaSuccess;
  }
  if (size > kMaxAllocation) return cudaErrorMemoryAllocation;
  void* p = nullptr;
  if (posix_memalign(&p, kAlignment, size) != 0) return cudaErrorMemoryAllocation;
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.allocations.emplace(address(p), size);
    s.live_bytes += size;
  }
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  count_call(KESTO_CUDA_EMU_FREE);
  if (devPtr == nullptr) return cudaSuccess;
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.allocations.find(address(devPtr));
    if (it == s.allocations.end()) return cudaErrorInvalidValue;
    s.live_bytes -= it->second;
    s.allocations.erase(it);
  }
  std::free(devPtr);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  count_call(KESTO_CUDA_EMU_MEMCPY);
  State& s = state();
  const KestoCudaEmuCopy call{dst, src, count, kind, cudaSuccess};
  cudaError_t result = cudaSuccess;
  KestoCudaEmuCopyHook hook = nullptr;
  void* hook_context = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fail_countdown != 0 && --s.fail_countdown == 0) {
      result = s.fail_code;
    } else if (count != 0) {
      result = check_copy(s, dst, src, count, kind);
    }
    if (s.copy_log.size() < kMaxCopyRecords) s.copy_log.push_back(KestoCudaEmuCopy{dst, src, count, kind, result});
    hook = s.copy_hook;
    hook_context = s.copy_hook_context;
  }
  if (result != cudaSuccess || count == 0) return result;
  if (hook != nullptr) hook(&call, hook_context);
  // The copy runs unlocked so that large copies on several threads proceed in parallel; freeing memory that another
  // thread is copying is the caller's race, as on a real device. Nothing is held here either when the source faults
  // (a mapped file cut short) and the caller's signal handler jumps out of the copy.
  std::memmove(dst, src, count);
  return result;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  count_call(KESTO_CUDA_EMU_MEMSET);
  if (count == 0) return cudaSuccess;
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!in_one_allocation(s, devPtr, count)) return cudaErrorInvalidValue;
  }
  std::memset(devPtr, value, count);
  return cudaSuccess;
}

const char* cudaGetErrorString(cudaError_t error) {
  count_call(KESTO_CUDA_EMU_GET_ERROR_STRING);
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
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
    case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorUnknown: return "cudaErrorUnknown";
  }
  return "cudaErrorUnknown";
}

cudaError_t cudaSetDevice(int device) {
  count_call(KESTO_CUDA_EMU_SET_DEVICE);
  return device == 0 ? cudaSuccess : cudaErrorInvalidDevice;
}

cudaError_t cudaGetDevice(int* device) {
  count_call(KESTO_CUDA_EMU_GET_DEVICE);
  if (device == nullptr) return cudaErrorInvalidValue;
  *device = 0;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return cudaErrorInvalidValue;
  *count = 1;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) { return cudaSuccess; }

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
  s.copy_hook = nullptr;
  s.copy_hook_context = nullptr;
}

void kesto_cuda_emu_fail_copy(unsigned k, cudaError_t code) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fail_countdown = k;
  s.fail_code = code;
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
  return s.allocations.size();
}

size_t kesto_cuda_emu_live_bytes(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.live_bytes;
}

int kesto_cuda_emu_is_device_range(const void* ptr, size_t size) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return in_one_allocation(s, ptr, size) ? 1 : 0;
}

}  // extern "C"
