/* Kesto IO's own declarations of the subset of the CUDA runtime API that the project uses, implemented by
 * libkesto_cuda_emu for machines without a GPU. Names, values and signatures follow the published runtime API so
 * that code built against this header also builds against the real toolkit. */
#ifndef KESTO_CUDA_EMU_CUDA_RUNTIME_API_H
#define KESTO_CUDA_EMU_CUDA_RUNTIME_API_H

#include <stddef.h>

/* The library is built with hidden visibility; only the C API is exported. */
#ifndef KESTO_CUDA_EMU_API
#if defined(__GNUC__) || defined(__clang__)
#define KESTO_CUDA_EMU_API __attribute__((visibility("default")))
#else
#define KESTO_CUDA_EMU_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorCudartUnloading = 4,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInsufficientDriver = 35,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorUnknown = 999
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4
};

/* A stream of device work: the legacy default stream, named by 0 or cudaStreamLegacy, or one made by
 * cudaStreamCreate. */
typedef struct KestoCudaEmuStream* cudaStream_t;
#define cudaStreamLegacy ((cudaStream_t)0x1)

/* A marker recorded in a stream, done once the work issued on that stream before it is done. */
typedef struct KestoCudaEmuEvent* cudaEvent_t;

#define cudaHostAllocDefault 0x00
#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02

/* The default stream argument of the C++ declarations. */
#ifdef __cplusplus
#define KESTO_CUDA_EMU_DEFAULT_STREAM = 0
#else
#define KESTO_CUDA_EMU_DEFAULT_STREAM
#endif

/* How the emulator behaves, as the real runtime does:
 *
 * - Every call below but cudaGetErrorString and cudaGetErrorName initialises the runtime on the first call of the
 *   process, and gives a thread that has no current device device 0 (a thread only has one after its first call).
 *   Once the process has begun to exit (the runtime's exit handler, registered by that first call, has run), they
 *   all return cudaErrorCudartUnloading and do nothing.
 * - Device memory cannot be reached from the host: a host dereference of a device pointer faults.
 * - cudaMemset, copies from host memory to device memory and copies within device memory are queued on the legacy
 *   default stream of the current device and done in issue order when that stream is synchronised: by a copy to host
 *   memory, cudaDeviceSynchronize, cudaStreamSynchronize, cudaFree, or by the next copy from host memory (which
 *   synchronises the stream before it starts). A copy from host memory reads its source before it returns.
 * - Streams made by cudaStreamCreate are blocking streams: each has a worker thread that does its work in issue
 *   order, after the work issued on the legacy default stream before it (issuing on such a stream first works off
 *   the legacy default stream), and work on the legacy default stream, and its synchronisations, wait until the
 *   blocking streams of the device are idle.
 * - Pinned host memory (cudaMallocHost, cudaHostAlloc) is read or written by the stream's worker when the copy's
 *   turn comes, as DMA does: the host must not touch it until it knows the copy done (an event or stream
 *   synchronisation, or a call on the legacy default stream). A pinned source written while its copy was in
 *   flight is detected when the host next learns that the copy is done (see kesto_cuda_emu_in_flight_overwrites).
 *   A pageable source or destination of cudaMemcpyAsync is copied synchronously, as the runtime documents.
 * - An error injected as sticky (see kesto_cuda_emu_control.h) is returned by every call that uses the device from
 *   then on, the work still queued being lost, as after a fault on a GPU. */

/* Allocates `size` bytes of device memory on the current device, 256-byte aligned and not zero-filled. size 0:
 * success with *devPtr = NULL; devPtr NULL: cudaErrorInvalidValue; no memory: cudaErrorMemoryAllocation. */
KESTO_CUDA_EMU_API cudaError_t cudaMalloc(void** devPtr, size_t size);

/* Waits for the device work queued so far, then frees an allocation made by cudaMalloc. NULL: success (and
 * initialises the runtime); anything but the base of a live allocation: cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaFree(void* devPtr);

/* Copies `count` bytes (overlap-safe). Each device side of `kind` must lie wholly inside one live allocation, and each
 * host side must be a non-null address outside device memory, else cudaErrorInvalidValue; cudaMemcpyDefault treats a
 * side that lies in device memory as device and any other side as host. Unknown kind:
 * cudaErrorInvalidMemcpyDirection. count 0: success, nothing checked. Completion: see above. */
KESTO_CUDA_EMU_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind);

/* Queues setting `count` bytes at devPtr to (unsigned char)value; the range must lie wholly inside one live
 * allocation, else cudaErrorInvalidValue. count 0: success, nothing checked. */
KESTO_CUDA_EMU_API cudaError_t cudaMemset(void* devPtr, int value, size_t count);

/* Description of an error code, e.g. "invalid argument"; "unrecognized error code" for a code not listed above. */
KESTO_CUDA_EMU_API const char* cudaGetErrorString(cudaError_t error);

/* Enumerator name of an error code, e.g. "cudaErrorInvalidValue"; "cudaErrorUnknown" for a code not listed above. */
KESTO_CUDA_EMU_API const char* cudaGetErrorName(cudaError_t error);

/* Makes `device` current for the calling thread: 0 up to the device count less one; anything else:
 * cudaErrorInvalidDevice, and the current device stays as it was. */
KESTO_CUDA_EMU_API cudaError_t cudaSetDevice(int device);

/* Stores the calling thread's current device in *device; device NULL: cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaGetDevice(int* device);

/* Stores the number of devices (1 unless a test set another) in *count; count NULL: cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaGetDeviceCount(int* count);

/* Waits until the work queued on the current device is done. */
KESTO_CUDA_EMU_API cudaError_t cudaDeviceSynchronize(void);

/* Waits until the work queued on `stream` is done: 0 or cudaStreamLegacy, the current device's legacy default stream
 * (and its blocking streams); a stream made by cudaStreamCreate; any other: cudaErrorInvalidResourceHandle. */
KESTO_CUDA_EMU_API cudaError_t cudaStreamSynchronize(cudaStream_t stream);

/* Allocates `size` bytes of page-locked host memory, which the device reads and writes asynchronously. size 0:
 * success with *ptr = NULL; ptr NULL: cudaErrorInvalidValue; no memory: cudaErrorMemoryAllocation. */
KESTO_CUDA_EMU_API cudaError_t cudaMallocHost(void** ptr, size_t size);

/* As cudaMallocHost; flags other than cudaHostAllocDefault: cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags);

/* Waits for the work queued on every stream, then frees memory from cudaMallocHost or cudaHostAlloc. NULL: success;
 * anything but the base of live pinned memory: cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaFreeHost(void* ptr);

/* Makes a blocking stream on the current device, with a worker thread of its own. pStream NULL:
 * cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaStreamCreate(cudaStream_t* pStream);

/* Waits for the work queued on a stream made by cudaStreamCreate, then destroys it; any other stream:
 * cudaErrorInvalidResourceHandle. */
KESTO_CUDA_EMU_API cudaError_t cudaStreamDestroy(cudaStream_t stream);

/* Queues a copy of `count` bytes on `stream`, checked as cudaMemcpy checks. With pinned host memory on the host side
 * (or none), the copy is done by the stream's worker in its turn, reading or writing the host side then; a pageable
 * source is read before the call returns (after the stream's earlier work), and a pageable destination is written
 * when it returns. Unknown stream: cudaErrorInvalidResourceHandle. */
KESTO_CUDA_EMU_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                                               cudaStream_t stream KESTO_CUDA_EMU_DEFAULT_STREAM);

/* Makes an event; flags of cudaEventCreateWithFlags: any of cudaEventBlockingSync and cudaEventDisableTiming, else
 * cudaErrorInvalidValue. event NULL: cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaEventCreate(cudaEvent_t* event);
KESTO_CUDA_EMU_API cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);

/* Records `event` after the work issued on `stream` so far; recording on the legacy default stream waits for it.
 * Unknown event or stream: cudaErrorInvalidResourceHandle. */
KESTO_CUDA_EMU_API cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream KESTO_CUDA_EMU_DEFAULT_STREAM);

/* Waits until the work before the event's last record is done; an event never recorded: success at once. */
KESTO_CUDA_EMU_API cudaError_t cudaEventSynchronize(cudaEvent_t event);

/* Destroys an event made by cudaEventCreate; unknown event: cudaErrorInvalidResourceHandle. */
KESTO_CUDA_EMU_API cudaError_t cudaEventDestroy(cudaEvent_t event);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTO_CUDA_EMU_CUDA_RUNTIME_API_H */
