/* Controls and probes of the emulated CUDA runtime, for tests and for emulated peers (such as a stand-in cuFile).
 * None of this exists in the real runtime: code that must also build against the toolkit may not include it. */
#ifndef KESTO_CUDA_EMU_CONTROL_H
#define KESTO_CUDA_EMU_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#include "cuda_runtime_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The entry points counted by kesto_cuda_emu_calls. A _ptds or _ptsz form counts as its plain one, and
 * cudaStreamCreateWithFlags as cudaStreamCreate. */
typedef enum KestoCudaEmuEntry {
  KESTO_CUDA_EMU_MALLOC,
  KESTO_CUDA_EMU_FREE,
  KESTO_CUDA_EMU_MEMCPY,
  KESTO_CUDA_EMU_MEMSET,
  KESTO_CUDA_EMU_GET_ERROR_STRING,
  KESTO_CUDA_EMU_SET_DEVICE,
  KESTO_CUDA_EMU_GET_DEVICE,
  KESTO_CUDA_EMU_DEVICE_SYNCHRONIZE,
  KESTO_CUDA_EMU_STREAM_SYNCHRONIZE,
  KESTO_CUDA_EMU_MALLOC_HOST, /* cudaMallocHost and cudaHostAlloc */
  KESTO_CUDA_EMU_FREE_HOST,
  KESTO_CUDA_EMU_STREAM_CREATE,
  KESTO_CUDA_EMU_STREAM_DESTROY,
  KESTO_CUDA_EMU_MEMCPY_ASYNC,
  KESTO_CUDA_EMU_EVENT_CREATE, /* cudaEventCreate and cudaEventCreateWithFlags */
  KESTO_CUDA_EMU_EVENT_RECORD,
  KESTO_CUDA_EMU_EVENT_SYNCHRONIZE,
  KESTO_CUDA_EMU_EVENT_DESTROY,
  KESTO_CUDA_EMU_STREAM_WAIT_EVENT,
  KESTO_CUDA_EMU_MEMSET_ASYNC,
  KESTO_CUDA_EMU_STREAM_QUERY,
  KESTO_CUDA_EMU_POINTER_GET_ATTRIBUTES,
  KESTO_CUDA_EMU_HOST_REGISTER,
  KESTO_CUDA_EMU_HOST_UNREGISTER,
  KESTO_CUDA_EMU_DEVICE_RESET,
  KESTO_CUDA_EMU_LAUNCH_HOST_FUNC,
  KESTO_CUDA_EMU_ENTRY_COUNT
} KestoCudaEmuEntry;

/* One cudaMemcpy or cudaMemcpyAsync call as made, with the code it returned. */
typedef struct KestoCudaEmuCopy {
  void* dst;
  const void* src;
  size_t count;
  enum cudaMemcpyKind kind;
  cudaError_t result;
} KestoCudaEmuCopy;

/* Calls of one entry point since the last reset (every call counts, failed ones too); 0 for an entry out of range. */
KESTO_CUDA_EMU_API uint64_t kesto_cuda_emu_calls(KestoCudaEmuEntry entry);

/* Zeroes every counter (kesto_cuda_emu_device_resets, kesto_cuda_emu_streams_created and
 * kesto_cuda_emu_engine_threads too), clears the copy log, cancels a pending injected copy failure, clears a sticky
 * error, removes the copy hook, releases every held stream and ends a stall of the engines. Work queued on the devices
 * stays queued, and the device count stays as set. */
KESTO_CUDA_EMU_API void kesto_cuda_emu_reset_counters(void);

/* Makes the k-th following copy call, cudaMemcpy or cudaMemcpyAsync (k = 1: the next one) return `code` without
 * checking or copying anything; k = 0 cancels. Only one pending injection at a time; a new call replaces it. */
KESTO_CUDA_EMU_API void kesto_cuda_emu_fail_copy(unsigned k, cudaError_t code);

/* As kesto_cuda_emu_fail_copy, but the injected error is sticky, as after a fault on a GPU: from that copy on, every
 * runtime call that uses the device (cudaMalloc, cudaFree, cudaMemcpy, cudaMemset, the synchronisations) returns
 * `code` without doing its work (cudaFree still frees), and the work queued when it struck is lost, until the next
 * kesto_cuda_emu_reset_counters. */
KESTO_CUDA_EMU_API void kesto_cuda_emu_fail_copy_sticky(unsigned k, cudaError_t code);

/* cudaMemcpy and cudaMemcpyAsync calls since the last reset, in call order, oldest first: writes up to `max` records
 * into `out` (out may be NULL when max is 0) and returns how many records are held in all. At most 65536 records are
 * kept; later calls are counted by kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMCPY) but not recorded. */
KESTO_CUDA_EMU_API size_t kesto_cuda_emu_copy_log(KestoCudaEmuCopy* out, size_t max);

/* Called by cudaMemcpy and cudaMemcpyAsync on the calling thread once a copy has passed its checks and before it is
 * done or queued (so before the source is read), with
 * the call's record (result cudaSuccess) and the context given here; copies of 0 bytes and failing copies never reach
 * it. It runs outside the emulator's lock, so it may change what the copy is about to read (truncate the file a
 * source is mapped from, say); a cudaMemcpy it makes reaches the hook too. */
typedef void (*KestoCudaEmuCopyHook)(const KestoCudaEmuCopy* copy, void* context);

/* Installs `hook` with its `context` for every following cudaMemcpy, replacing the one before; NULL removes it. */
KESTO_CUDA_EMU_API void kesto_cuda_emu_set_copy_hook(KestoCudaEmuCopyHook hook, void* context);

/* Number of live allocations. */
KESTO_CUDA_EMU_API size_t kesto_cuda_emu_live_allocations(void);

/* Total bytes of the live allocations. */
KESTO_CUDA_EMU_API size_t kesto_cuda_emu_live_bytes(void);

/* Nonzero when [ptr, ptr + size) lies inside one live allocation (size 0: ptr inside or at its end). For emulated
 * peers that must check device ranges the way cudaMemcpy does. */
KESTO_CUDA_EMU_API int kesto_cuda_emu_is_device_range(const void* ptr, size_t size);

/* The host address at which the emulator keeps the bytes of [ptr, ptr + size), or NULL unless one live allocation
 * holds that range wholly (size 0: ptr inside or at its end). For emulated peers that move bytes the way DMA does
 * (the stand-in cuFile): what they read or write there ignores the work still queued on the streams. The address
 * stays valid until the allocation is freed. */
KESTO_CUDA_EMU_API void* kesto_cuda_emu_device_bytes(const void* ptr, size_t size);

/* The device a live allocation holding the byte at ptr belongs to, or -1 when none holds it. */
KESTO_CUDA_EMU_API int kesto_cuda_emu_device_of(const void* ptr);

/* The calling thread's current device, or -1 while the thread has made no runtime call (and so has no current
 * context). Unlike cudaGetDevice, makes nothing current. */
KESTO_CUDA_EMU_API int kesto_cuda_emu_current_device(void);

/* Nonzero once the process has made a runtime call (every call but cudaGetErrorString and cudaGetErrorName
 * counts); controls such as this one do not count. */
KESTO_CUDA_EMU_API int kesto_cuda_emu_runtime_initialised(void);

/* Nonzero once the runtime's exit handler has run: runtime calls now answer cudaErrorCudartUnloading. */
KESTO_CUDA_EMU_API int kesto_cuda_emu_runtime_torn_down(void);

/* Sets the number of devices, 1 (the default, or KESTO_CUDA_EMU_DEVICES from the environment at the process's first
 * runtime call, for a child process) to 16; returns 0, or -1 (and changes nothing) for a count out of
 * range. Devices at or above the new count that a thread has current stay current for it. */
KESTO_CUDA_EMU_API int kesto_cuda_emu_set_device_count(int count);

/* Operations queued on every stream (the legacy default streams, the per-thread default streams and those made by
 * cudaStreamCreate(WithFlags)) and not yet done; a wait of cudaStreamWaitEvent counts as one. */
KESTO_CUDA_EMU_API size_t kesto_cuda_emu_pending_operations(void);

/* Copies `size` device bytes at `ptr` to host memory as they are now, without waiting for the queued work and
 * without counting as a runtime call; returns 0 (copying nothing) unless one live allocation holds the range. */
KESTO_CUDA_EMU_API int kesto_cuda_emu_peek(void* host, const void* ptr, size_t size);

/* Writes `size` host bytes to device memory at `ptr` at once, as kesto_cuda_emu_peek reads; returns 0 (writing
 * nothing) unless one live allocation holds the range. */
KESTO_CUDA_EMU_API int kesto_cuda_emu_poke(void* ptr, const void* host, size_t size);

/* Live pinned host allocations (cudaMallocHost, cudaHostAlloc not yet given to cudaFreeHost). */
KESTO_CUDA_EMU_API size_t kesto_cuda_emu_live_host_allocations(void);

/* Live streams made by cudaStreamCreate, and live events. */
KESTO_CUDA_EMU_API size_t kesto_cuda_emu_live_streams(void);
KESTO_CUDA_EMU_API size_t kesto_cuda_emu_live_events(void);

/* Asynchronous copies from pinned host memory whose source was found changed when the host learnt that the copy
 * was done (since the last reset): the host wrote the buffer while the device could still be reading it. The check
 * compares a sample of the source's bytes (every 4096th and the last) taken at issue with the same sample then, so
 * a write that leaves the sampled bytes as they were goes unseen. A copy issued on a created stream behind a host
 * function that had not yet returned is sampled when it starts instead: until that function returns, the host may
 * still be filling the source by its leave. Each one is also reported on stderr. */
KESTO_CUDA_EMU_API uint64_t kesto_cuda_emu_in_flight_overwrites(void);

/* Live host registrations (cudaHostRegister not yet undone by cudaHostUnregister or cudaDeviceReset). */
KESTO_CUDA_EMU_API size_t kesto_cuda_emu_live_host_registrations(void);

/* cudaDeviceReset calls that reset a device since the last reset of the counters. */
KESTO_CUDA_EMU_API uint64_t kesto_cuda_emu_device_resets(void);

/* Runtime calls entered and not yet returned, over all threads (every entry point of cuda_runtime_api.h counts,
 * the controls do not). Once the threads are quiet, anything but 0 means a call was left without returning: by a
 * signal handler's longjmp out of the runtime, say, after a SIGBUS while cudaMemcpy read a pageable source from a
 * truncated file mapping. */
KESTO_CUDA_EMU_API uint64_t kesto_cuda_emu_calls_in_progress(void);

/* While `hold` is nonzero, no copy engine starts a further operation of the created stream `stream` (the one being
 * done finishes), so that work stays pending on it while the engines serve the other streams; hold 0 lets it go on.
 * Returns 0, or -1 (changing nothing) when `stream` is not a live stream made by cudaStreamCreate(WithFlags). Whatever
 * waits for the stream (its synchronisation, the legacy default stream for a blocking one, cudaFree) waits until it is
 * released; kesto_cuda_emu_reset_counters and a cudaDeviceReset of its device release it. */
KESTO_CUDA_EMU_API int kesto_cuda_emu_hold_stream(cudaStream_t stream, int hold);

/* Streams made by cudaStreamCreate(WithFlags) since the last reset of the counters. */
KESTO_CUDA_EMU_API uint64_t kesto_cuda_emu_streams_created(void);

/* Copy engines each device has: 2, or KESTO_CUDA_EMU_COPY_ENGINES (1 to 8) as the environment had it when the process
 * (or a forked child) first started an engine or asked this. The engines of a device serve all its created streams,
 * each stream by one engine at a time, in issue order. */
KESTO_CUDA_EMU_API int kesto_cuda_emu_copy_engines(void);

/* Copy engine threads started since the last reset of the counters: a device starts all of its engines when work is
 * first queued on one of its created streams, and they serve it until the process ends (cudaDeviceReset leaves them
 * running; a forked child starts its own). Creating a stream starts no thread. Host functions queued on created
 * streams are called by one more thread of the process, not counted here. */
KESTO_CUDA_EMU_API uint64_t kesto_cuda_emu_engine_threads(void);

/* While `stall` is nonzero, a copy engine that starts a copy or a fill of a created stream waits before moving its
 * bytes, as if the copy took that long: the operation stays pending and the engine busy, and the engine takes no other
 * work meanwhile. 0 lets the stalled engines go on; kesto_cuda_emu_reset_counters ends a stall too. */
KESTO_CUDA_EMU_API void kesto_cuda_emu_stall_engines(int stall);

/* Copy engines waiting in a stall now, with an operation each. */
KESTO_CUDA_EMU_API size_t kesto_cuda_emu_stalled_engines(void);

/* Host functions of created streams whose turn has come on their stream and that wait for the host-function thread,
 * which calls one at a time: another host function has not returned yet. */
KESTO_CUDA_EMU_API size_t kesto_cuda_emu_host_functions_due(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTO_CUDA_EMU_CONTROL_H */
