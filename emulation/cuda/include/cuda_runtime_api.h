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
  cudaErrorHostMemoryAlreadyRegistered = 712,
  cudaErrorHostMemoryNotRegistered = 713,
  cudaErrorNotPermitted = 800,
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

/* A stream of device work: the legacy default stream, named by cudaStreamLegacy (and by 0 in a program built
 * without CUDA_API_PER_THREAD_DEFAULT_STREAM), the calling thread's per-thread default stream, named by
 * cudaStreamPerThread (and by 0 in a program built with it), or one made by cudaStreamCreate or
 * cudaStreamCreateWithFlags. */
typedef struct CUstream_st* cudaStream_t;
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)

/* A function of the host that a stream calls in its turn (cudaLaunchHostFunc). */
typedef void (*cudaHostFn_t)(void* userData);

/* A marker recorded in a stream, done once the work issued on that stream before it is done. */
typedef struct KestoCudaEmuEvent* cudaEvent_t;

#define cudaHostAllocDefault 0x00
#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02
#define cudaEventWaitDefault 0x00
#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
#define cudaHostRegisterDefault 0x00
#define cudaHostRegisterPortable 0x01
#define cudaHostRegisterMapped 0x02
#define cudaHostRegisterIoMemory 0x04
#define cudaHostRegisterReadOnly 0x08

/* The device of memory that belongs to none (cudaPointerAttributes). */
#define cudaInvalidDeviceId ((int)-2)

enum cudaMemoryType {
  cudaMemoryTypeUnregistered = 0,
  cudaMemoryTypeHost = 1,
  cudaMemoryTypeDevice = 2,
  cudaMemoryTypeManaged = 3
};

/* What cudaPointerGetAttributes tells of an address. */
struct cudaPointerAttributes {
  enum cudaMemoryType type;
  int device; /* the device the memory was allocated or registered on */
  void* devicePointer;
  void* hostPointer;
  long reserved[8];
};

/* The default stream argument of the C++ declarations. */
#ifdef __cplusplus
#define KESTO_CUDA_EMU_DEFAULT_STREAM = 0
#define KESTO_CUDA_EMU_DEFAULT_FLAGS = 0
#else
#define KESTO_CUDA_EMU_DEFAULT_STREAM
#define KESTO_CUDA_EMU_DEFAULT_FLAGS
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
 * - Each thread has a per-thread default stream on each device (cudaStreamPerThread; stream 0 and the implicit stream
 *   of cudaMemcpy and cudaMemset in the _ptds/_ptsz entry points). It is a blocking stream: it waits for the earlier
 *   work of the legacy default stream (issuing on it works that stream off first), and an action on the legacy
 *   default stream by any thread works off the per-thread streams of the device first. It does not synchronise with
 *   created streams. Its work is queued and done in issue order on a calling thread: when that thread synchronises
 *   it or makes a cudaMemcpy_ptds on it, on an action on the legacy default stream of its device, by
 *   cudaDeviceSynchronize, cudaFree, cudaFreeHost, cudaHostUnregister, and when an event recorded on it is
 *   synchronised or waited for (cudaStreamWaitEvent). Pinned host sides of its asynchronous copies are read or
 *   written then.
 * - Streams made by cudaStreamCreate, or by cudaStreamCreateWithFlags with cudaStreamDefault, are blocking streams:
 *   each has a worker thread that does its work in issue order, after the work issued on the legacy default stream
 *   before it (issuing on such a stream first works off the legacy default stream), and work on the legacy default
 *   stream, and its synchronisations, wait until the blocking streams of the device are idle. A stream made with
 *   cudaStreamNonBlocking has a worker too but takes part in neither: only cudaDeviceSynchronize, cudaFree,
 *   cudaFreeHost, cudaHostUnregister and cudaDeviceReset wait for it besides its own synchronisation and events.
 * - Ordering is per device: work issued on a stream of one device, even into memory of another, is not ordered
 *   with the other device's pending work.
 * - Pinned host memory (cudaMallocHost, cudaHostAlloc, and memory registered with cudaHostRegister) is read or
 *   written by the stream's worker when the copy's turn comes, as DMA does: the host must not touch it until it knows
 *   the copy done (an event or stream synchronisation, or a call on the legacy default stream). A pinned source
 *   written while its copy was in flight is detected when the host next learns that the copy is done (see
 *   kesto_cuda_emu_in_flight_overwrites). A pageable source or destination of cudaMemcpyAsync is copied
 *   synchronously, as the runtime documents.
 * - Streams, events, allocations, pinned memory and registrations belong to the device current when they were made;
 *   an event records work of its own device only, but any stream may wait for it.
 * - An error injected as sticky (see kesto_cuda_emu_control.h) is returned by every call that uses the device from
 *   then on, the work still queued being lost, as after a fault on a GPU, until cudaDeviceReset (or a reset of the
 *   controls) clears it. */

/* Allocates `size` bytes of device memory on the current device, 256-byte aligned and not zero-filled. size 0:
 * success with *devPtr = NULL; devPtr NULL: cudaErrorInvalidValue; no memory: cudaErrorMemoryAllocation. */
KESTO_CUDA_EMU_API cudaError_t cudaMalloc(void** devPtr, size_t size);

/* Waits for the device work queued so far on every stream, then frees an allocation made by cudaMalloc. NULL: success
 * (and initialises the runtime); anything but the base of a live allocation: cudaErrorInvalidValue. */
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

/* Enumerator name of an error code, e.g. "cudaErrorInvalidValue"; "unrecognized error code" for a code not listed
 * above, as the runtime answers. */
KESTO_CUDA_EMU_API const char* cudaGetErrorName(cudaError_t error);

/* Makes `device` current for the calling thread: 0 up to the device count less one; anything else:
 * cudaErrorInvalidDevice, and the current device stays as it was. */
KESTO_CUDA_EMU_API cudaError_t cudaSetDevice(int device);

/* Stores the calling thread's current device in *device; device NULL: cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaGetDevice(int* device);

/* Stores the number of devices (1 unless a test set another) in *count; count NULL: cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaGetDeviceCount(int* count);

/* Waits until the work queued on the current device, on every kind of stream, is done. */
KESTO_CUDA_EMU_API cudaError_t cudaDeviceSynchronize(void);

/* Waits until the work queued on `stream` is done: 0 or cudaStreamLegacy, the current device's legacy default stream
 * (and its blocking streams); cudaStreamPerThread, the calling thread's per-thread stream on the current device; a
 * stream made by cudaStreamCreate(WithFlags); any other: cudaErrorInvalidResourceHandle. */
KESTO_CUDA_EMU_API cudaError_t cudaStreamSynchronize(cudaStream_t stream);

/* Allocates `size` bytes of page-locked host memory, which the device reads and writes asynchronously. size 0:
 * success with *ptr = NULL; ptr NULL: cudaErrorInvalidValue; no memory: cudaErrorMemoryAllocation. */
KESTO_CUDA_EMU_API cudaError_t cudaMallocHost(void** ptr, size_t size);

/* As cudaMallocHost; flags other than cudaHostAllocDefault: cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags);

/* Waits for the work queued on every stream, then frees memory from cudaMallocHost or cudaHostAlloc. NULL: success;
 * anything but the base of live pinned memory (memory freed by cudaDeviceReset too): cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaFreeHost(void* ptr);

/* Makes a blocking stream on the current device, with a worker thread of its own. pStream NULL:
 * cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaStreamCreate(cudaStream_t* pStream);

/* Waits for the work queued on a stream made by cudaStreamCreate(WithFlags), then destroys it; any other stream:
 * cudaErrorInvalidResourceHandle. */
KESTO_CUDA_EMU_API cudaError_t cudaStreamDestroy(cudaStream_t stream);

/* Queues a copy of `count` bytes on `stream`, checked as cudaMemcpy checks. With pinned host memory on the host side
 * (or none), the copy is done by the stream's worker in its turn, reading or writing the host side then; a pageable
 * source is read before the call returns (after the stream's earlier work), and a pageable destination is written
 * when it returns. Unknown stream: cudaErrorInvalidResourceHandle. */
KESTO_CUDA_EMU_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                                               cudaStream_t stream KESTO_CUDA_EMU_DEFAULT_STREAM);

/* Makes an event of the current device; flags of cudaEventCreateWithFlags: any of cudaEventBlockingSync and
 * cudaEventDisableTiming, else cudaErrorInvalidValue. event NULL: cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaEventCreate(cudaEvent_t* event);
KESTO_CUDA_EMU_API cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);

/* Records `event` after the work issued on `stream` so far; recording on the legacy default stream waits for it.
 * Unknown event or stream, or a stream of another device than the event's: cudaErrorInvalidResourceHandle. */
KESTO_CUDA_EMU_API cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream KESTO_CUDA_EMU_DEFAULT_STREAM);

/* Waits until the work before the event's last record is done; an event never recorded: success at once. */
KESTO_CUDA_EMU_API cudaError_t cudaEventSynchronize(cudaEvent_t event);

/* Destroys an event made by cudaEventCreate; unknown event: cudaErrorInvalidResourceHandle. */
KESTO_CUDA_EMU_API cudaError_t cudaEventDestroy(cudaEvent_t event);

/* Queues setting `count` bytes at devPtr to (unsigned char)value on `stream`, checked as cudaMemset checks. Unknown
 * stream: cudaErrorInvalidResourceHandle. */
KESTO_CUDA_EMU_API cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count,
                                               cudaStream_t stream KESTO_CUDA_EMU_DEFAULT_STREAM);

/* cudaSuccess when the work issued on `stream` so far is done, cudaErrorNotReady while some is pending; unknown
 * stream: cudaErrorInvalidResourceHandle. A created stream's worker moves on by itself; the work found pending on the
 * legacy or a per-thread stream is done right after it was reported (up to a wait for another stream), as a GPU would
 * have got on with it, so that polling gets there. */
KESTO_CUDA_EMU_API cudaError_t cudaStreamQuery(cudaStream_t stream);

/* Makes a stream on the current device: flags cudaStreamDefault (a blocking stream, as cudaStreamCreate makes) or
 * cudaStreamNonBlocking (a stream that synchronises with the legacy default stream in neither direction); other
 * flags or pStream NULL: cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags);

/* Makes the work issued on `stream` after this call wait until the work before the event's most recent record is
 * done; the event and the stream may belong to different devices. An event never recorded: nothing to wait for.
 * flags other than cudaEventWaitDefault: cudaErrorInvalidValue; unknown stream or event:
 * cudaErrorInvalidResourceHandle. */
KESTO_CUDA_EMU_API cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event,
                                                   unsigned int flags KESTO_CUDA_EMU_DEFAULT_FLAGS);

/* Tells what `ptr` points to: into a live device allocation: cudaMemoryTypeDevice, its device, devicePointer ptr,
 * hostPointer NULL; into live pinned or registered host memory: cudaMemoryTypeHost, the device current when it was
 * allocated or registered, both pointers ptr; anything else: cudaMemoryTypeUnregistered, cudaInvalidDeviceId,
 * devicePointer NULL, hostPointer ptr. attributes NULL: cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaPointerGetAttributes(struct cudaPointerAttributes* attributes, const void* ptr);

/* Page-locks `size` bytes of host memory at ptr for the current device: async copies then treat it as pinned.
 * flags: any of the cudaHostRegister flags; other bits, ptr NULL, size 0 or device memory: cudaErrorInvalidValue;
 * a range overlapping pinned or registered memory: cudaErrorHostMemoryAlreadyRegistered. */
KESTO_CUDA_EMU_API cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags);

/* Waits for the copies that may still use it, then undoes the registration whose base is ptr; the memory stays the
 * caller's. Anything else: cudaErrorHostMemoryNotRegistered. */
KESTO_CUDA_EMU_API cudaError_t cudaHostUnregister(void* ptr);

/* Queues a call of fn(userData) on `stream`: it is made once the work issued on the stream before it is done, and the
 * stream's later work waits until it returns. A created stream's worker calls it; on the legacy default stream and a
 * per-thread stream, the thread that works the stream off (as its later work would be done). The call is made
 * outside every lock of the runtime, and the host functions of all streams are called one at a time, as the runtime
 * may serialise those without a mandated order. While it runs, every runtime call made from it answers
 * cudaErrorNotPermitted and does nothing: a host function must not call CUDA. It must not wait either for CUDA work
 * that is not ordered before it. Under a sticky error the host functions queued are still called, in order, as a
 * stream's callbacks are told its error; the rest of the queued work is lost. fn NULL: cudaErrorInvalidValue;
 * unknown stream: cudaErrorInvalidResourceHandle. */
KESTO_CUDA_EMU_API cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData);

/* Destroys the calling thread's current device's state: its queued work is finished (lost under a sticky error),
 * then its device allocations are freed, its streams and events destroyed, its per-thread streams dropped, the pinned
 * memory allocated while it was current freed (its addresses stay reserved and fault on use) and the host
 * registrations made on it undone. Clears a sticky error. The device can be used again afterwards. */
KESTO_CUDA_EMU_API cudaError_t cudaDeviceReset(void);

/* The entry points of a program built with CUDA_API_PER_THREAD_DEFAULT_STREAM, to which the names above are mapped
 * below: as their plain forms, but stream 0 (and the implicit stream of cudaMemcpy and cudaMemset) is the calling
 * thread's per-thread default stream. */
KESTO_CUDA_EMU_API cudaError_t cudaMemcpy_ptds(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind);
KESTO_CUDA_EMU_API cudaError_t cudaMemset_ptds(void* devPtr, int value, size_t count);
KESTO_CUDA_EMU_API cudaError_t cudaMemcpyAsync_ptsz(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                                                    cudaStream_t stream KESTO_CUDA_EMU_DEFAULT_STREAM);
KESTO_CUDA_EMU_API cudaError_t cudaMemsetAsync_ptsz(void* devPtr, int value, size_t count,
                                                    cudaStream_t stream KESTO_CUDA_EMU_DEFAULT_STREAM);
KESTO_CUDA_EMU_API cudaError_t cudaStreamSynchronize_ptsz(cudaStream_t stream);
KESTO_CUDA_EMU_API cudaError_t cudaEventRecord_ptsz(cudaEvent_t event,
                                                    cudaStream_t stream KESTO_CUDA_EMU_DEFAULT_STREAM);
KESTO_CUDA_EMU_API cudaError_t cudaStreamWaitEvent_ptsz(cudaStream_t stream, cudaEvent_t event,
                                                        unsigned int flags KESTO_CUDA_EMU_DEFAULT_FLAGS);
KESTO_CUDA_EMU_API cudaError_t cudaStreamQuery_ptsz(cudaStream_t stream);
KESTO_CUDA_EMU_API cudaError_t cudaLaunchHostFunc_ptsz(cudaStream_t stream, cudaHostFn_t fn, void* userData);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* As the toolkit's header does, a program built with CUDA_API_PER_THREAD_DEFAULT_STREAM calls the per-thread forms. */
#ifdef CUDA_API_PER_THREAD_DEFAULT_STREAM
#define cudaMemcpy cudaMemcpy_ptds
#define cudaMemset cudaMemset_ptds
#define cudaMemcpyAsync cudaMemcpyAsync_ptsz
#define cudaMemsetAsync cudaMemsetAsync_ptsz
#define cudaStreamSynchronize cudaStreamSynchronize_ptsz
#define cudaEventRecord cudaEventRecord_ptsz
#define cudaStreamWaitEvent cudaStreamWaitEvent_ptsz
#define cudaStreamQuery cudaStreamQuery_ptsz
#define cudaLaunchHostFunc cudaLaunchHostFunc_ptsz
#endif

#endif /* KESTO_CUDA_EMU_CUDA_RUNTIME_API_H */
