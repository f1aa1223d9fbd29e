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

typedef enum KestoCudaEmuEntry {
  KESTO_CUDA_EMU_MALLOC,
  KESTO_CUDA_EMU_FREE,
  KESTO_CUDA_EMU_MEMCPY,
  KESTO_CUDA_EMU_MEMSET,
  KESTO_CUDA_EMU_GET_ERROR_STRING,
  KESTO_CUDA_EMU_SET_DEVICE,
  KESTO_CUDA_EMU_GET_DEVICE,
  KESTO_CUDA_EMU_ENTRY_COUNT
} KestoCudaEmuEntry;

/* One cudaMemcpy call as made, with the code it returned. */
typedef struct KestoCudaEmuCopy {
  void* dst;
  const void* src;
  size_t count;
  enum cudaMemcpyKind kind;
  cudaError_t result;
} KestoCudaEmuCopy;

/* Calls of one entry point since the last reset (every call counts, failed ones too); 0 for an entry out of range. */
KESTO_CUDA_EMU_API uint64_t kesto_cuda_emu_calls(KestoCudaEmuEntry entry);

/* Zeroes every counter, clears the copy log, cancels a pending injected copy failure and removes the copy hook. */
KESTO_CUDA_EMU_API void kesto_cuda_emu_reset_counters(void);

/* Makes the k-th following cudaMemcpy call (k = 1: the next one) return `code` without checking or copying anything;
 * k = 0 cancels. Only one pending injection at a time; a new call replaces it. */
KESTO_CUDA_EMU_API void kesto_cuda_emu_fail_copy(unsigned k, cudaError_t code);

/* cudaMemcpy calls since the last reset, oldest first: writes up to `max` records into `out` (out may be NULL when
 * max is 0) and returns how many records are held in all. At most 65536 records are kept; later calls are counted
 * by kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMCPY) but not recorded. */
KESTO_CUDA_EMU_API size_t kesto_cuda_emu_copy_log(KestoCudaEmuCopy* out, size_t max);

/* Called by cudaMemcpy on the copying thread once a copy has passed its checks and just before its first byte moves,
 * with the call's record (result cudaSuccess) and the context given here; copies of 0 bytes and failing copies never
 * reach it. It runs outside the emulator's lock, so it may change what the copy is about to read (truncate the file
 * a source is mapped from, say); a cudaMemcpy it makes reaches the hook too. */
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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTO_CUDA_EMU_CONTROL_H */
