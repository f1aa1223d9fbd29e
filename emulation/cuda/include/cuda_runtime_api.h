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
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInsufficientDriver = 35,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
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

/* Allocates `size` bytes of device memory, 4096-byte aligned and not zero-filled. size 0: success with
 * *devPtr = NULL; devPtr NULL: cudaErrorInvalidValue; no memory: cudaErrorMemoryAllocation. */
KESTO_CUDA_EMU_API cudaError_t cudaMalloc(void** devPtr, size_t size);

/* Frees an allocation made by cudaMalloc. NULL: success; anything but the base of a live allocation:
 * cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaFree(void* devPtr);

/* Copies `count` bytes (overlap-safe). Each device side of `kind` must lie wholly inside one live allocation, else
 * cudaErrorInvalidValue; cudaMemcpyDefault treats a side that starts inside a live allocation as device and any
 * other side as host. Unknown kind: cudaErrorInvalidMemcpyDirection. count 0: success, nothing checked. */
KESTO_CUDA_EMU_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind);

/* Sets `count` bytes at devPtr to (unsigned char)value; the range must lie wholly inside one live allocation, else
 * cudaErrorInvalidValue. count 0: success, nothing checked. */
KESTO_CUDA_EMU_API cudaError_t cudaMemset(void* devPtr, int value, size_t count);

/* Description of an error code, e.g. "invalid argument"; "unrecognized error code" for a code not listed above. */
KESTO_CUDA_EMU_API const char* cudaGetErrorString(cudaError_t error);

/* Enumerator name of an error code, e.g. "cudaErrorInvalidValue"; "cudaErrorUnknown" for a code not listed above. */
KESTO_CUDA_EMU_API const char* cudaGetErrorName(cudaError_t error);

/* Selects the device for the calling thread. 0 (the only device): success; anything else: cudaErrorInvalidDevice. */
KESTO_CUDA_EMU_API cudaError_t cudaSetDevice(int device);

/* Stores the current device (always 0) in *device; device NULL: cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaGetDevice(int* device);

/* Stores the number of devices (always 1) in *count; count NULL: cudaErrorInvalidValue. */
KESTO_CUDA_EMU_API cudaError_t cudaGetDeviceCount(int* count);

/* Waits for outstanding device work; the emulator does all work synchronously, so it returns cudaSuccess. */
KESTO_CUDA_EMU_API cudaError_t cudaDeviceSynchronize(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTO_CUDA_EMU_CUDA_RUNTIME_API_H */
