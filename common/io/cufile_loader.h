#pragma once

// GPUDirect Storage through NVIDIA's cuFile, loaded at run time: one build runs on machines
// with cuFile and on machines without it, where device transfers go through host memory.
// cuFile is never linked; the types below are our own declarations of its published layout
// (x86-64 Linux), so that the library builds without cuFile's header.

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "common/io/export.h"

namespace rtio {

// A cuFile status: `err` is cuFile's own code (0 is success, its errors are 5000 and above),
// `cu_err` a CUDA driver result that this library never looks at.
struct CUfileError_t {
  int32_t err;
  int32_t cu_err;
};

enum CUfileFileHandleType : int32_t {
  CU_FILE_HANDLE_TYPE_OPAQUE_FD = 1,  // a POSIX descriptor
};

// What a file is registered through. This library fills `type` with
// CU_FILE_HANDLE_TYPE_OPAQUE_FD and `handle.fd` with an O_DIRECT descriptor; every other
// byte is zero.
struct CUfileDescr_t {
  CUfileFileHandleType type;
  union {
    int fd;
    void* handle;
  } handle;
  const void* fs_ops;
};

using CUfileHandle_t = void*;

static_assert(sizeof(CUfileError_t) == 8 && offsetof(CUfileError_t, cu_err) == 4);
static_assert(sizeof(CUfileDescr_t) == 24 && offsetof(CUfileDescr_t, handle) == 8 &&
              offsetof(CUfileDescr_t, fs_ops) == 16);

// The cuFile entry points the library calls. A default-constructed table is not loaded and
// holds only null pointers; nothing is ever called through a table that is not loaded.
struct CuFileApi {
  using DriverOpenFn = CUfileError_t (*)();
  using DriverCloseFn = CUfileError_t (*)();
  using HandleRegisterFn = CUfileError_t (*)(CUfileHandle_t* handle, CUfileDescr_t* descr);
  using HandleDeregisterFn = void (*)(CUfileHandle_t handle);
  using BufRegisterFn = CUfileError_t (*)(const void* dev_ptr, size_t length, int flags);
  using BufDeregisterFn = CUfileError_t (*)(const void* dev_ptr);
  using ReadFn = ssize_t (*)(CUfileHandle_t handle, void* dev_ptr, size_t size, off_t file_offset,
                             off_t buffer_offset);
  using WriteFn = ssize_t (*)(CUfileHandle_t handle, const void* dev_ptr, size_t size,
                              off_t file_offset, off_t buffer_offset);

  // True only when a cuFile library was opened and all eight entry points resolved.
  bool loaded = false;
  DriverOpenFn driver_open = nullptr;
  DriverCloseFn driver_close = nullptr;
  HandleRegisterFn handle_register = nullptr;
  HandleDeregisterFn handle_deregister = nullptr;
  BufRegisterFn buf_register = nullptr;
  BufDeregisterFn buf_deregister = nullptr;
  ReadFn read = nullptr;
  WriteFn write = nullptr;
};

// Loads cuFile the first time it is called in the process ("libcufile.so.1", then ".so.0",
// then ".so"; the first that opens is the only one tried) and returns the same table on every
// call. Concurrent first callers wait for the one probe. Reports what it found at info level,
// missing entry points at warn level; never throws. A loaded library stays loaded.
KESTO_IO_API const CuFileApi& probe_cufile();

// The process's one handle on the cuFile driver: built on first use, which probes cuFile and
// opens the driver, and destroyed at process exit, which closes the driver if it was opened.
// Never modified after construction, so any thread may read it without a lock. Nothing is
// retried: a missing library or a failed driver open leaves GPUDirect Storage unavailable
// for the life of the process.
class KESTO_IO_API GdsDriver {
 public:
  static GdsDriver& instance();
  ~GdsDriver();

  GdsDriver(const GdsDriver&) = delete;
  GdsDriver& operator=(const GdsDriver&) = delete;

  CuFileApi api;           // copy of the probed table
  bool available = false;  // the table is loaded and cuFileDriverOpen succeeded

 private:
  GdsDriver();
};

// The switch ZOR_GDS_ENABLED, read at every call: -1 when it is not set, 1 when its value
// reads (as strtol reads a decimal number) as non-zero, 0 otherwise ("no", "0x10" and ""
// included).
KESTO_IO_API int gds_env_enabled();

// Whether the cuFile driver is open. The first call in the process loads cuFile and opens
// the driver.
KESTO_IO_API bool gds_driver_available();

// Reads `size` bytes at `file_offset` into device memory at `dev_ptr` with cuFile, spreading
// chunks of `chunk_size` bytes (0: 8 MiB) over `n_handles` registered handles of the same
// file, one thread per handle: the caller's thread drives handles[0] and n_handles - 1
// threads started here drive the others; all are joined before the call returns. A short
// cuFile read is continued from where it stopped. Returns true when every byte arrived;
// false when a cuFile read failed (a negative result, or 0 or less on a continuation), when
// n_handles is 0 or negative with a non-zero size, or when a thread could not be started.
// Bytes already placed stay in device memory. Logs nothing and throws nothing of its own.
KESTO_IO_API bool gds_parallel_read(const CuFileApi& api, CUfileHandle_t* handles, int n_handles,
                                    void* dev_ptr, size_t file_offset, size_t size,
                                    size_t chunk_size);

}  // namespace rtio
