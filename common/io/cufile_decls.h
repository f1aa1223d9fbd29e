#pragma once

// Our own declarations of the part of NVIDIA's published cuFile API that this project uses,
// with the same layout as cuFile's on x86-64 Linux, so that nothing needs cuFile's header to
// build. The one copy shared by the library's loader, the emulated cuFile (which defines the
// entry points) and their tests, so that the compiler checks each of them against the others.
//
// The library never links cuFile: it reaches these entry points only through the dlopen'd
// table of common/io/cufile_api.h and must never name one outside an unevaluated context
// (decltype, sizeof), which would leave an undefined cuFile symbol in libKesto_io.so.
//
// The entry points are declared here with C++ linkage and never defined: they give the table
// its types (decltype) and the emulated cuFile a signature to check its definitions against.
// Declared with C linkage, they would be cuFile's own symbols and clash with NVIDIA's header
// in a program that includes both.

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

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
  const void* fs_ops;  // a table of file-system callbacks; always null here
};

using CUfileHandle_t = void*;

static_assert(sizeof(CUfileError_t) == 8 && offsetof(CUfileError_t, err) == 0 &&
                  offsetof(CUfileError_t, cu_err) == 4,
              "CUfileError_t is two 32-bit codes");
static_assert(sizeof(CUfileFileHandleType) == 4, "CUfileFileHandleType is a 32-bit enum");
static_assert(sizeof(CUfileDescr_t) == 24 && offsetof(CUfileDescr_t, type) == 0 &&
                  offsetof(CUfileDescr_t, handle) == 8 && offsetof(CUfileDescr_t, fs_ops) == 16,
              "CUfileDescr_t layout");

// Opens and closes the cuFile driver of the process.
CUfileError_t cuFileDriverOpen();
CUfileError_t cuFileDriverClose();

// Registers the file `descr` names and sets `*handle`; releases a handle that registered.
CUfileError_t cuFileHandleRegister(CUfileHandle_t* handle, CUfileDescr_t* descr);
void cuFileHandleDeregister(CUfileHandle_t handle);

// Registers `length` bytes of device memory at `dev_ptr` for direct transfers (flags 0); and
// releases a registration by its base.
CUfileError_t cuFileBufRegister(const void* dev_ptr, size_t length, int flags);
CUfileError_t cuFileBufDeregister(const void* dev_ptr);

// Moves `size` bytes between the file at `file_offset` and device memory at `dev_ptr` plus
// `buffer_offset`. Returns the bytes moved, or a negative value on error (-1 with errno, or a
// negative cuFile code).
ssize_t cuFileRead(CUfileHandle_t handle, void* dev_ptr, size_t size, off_t file_offset,
                   off_t buffer_offset);
ssize_t cuFileWrite(CUfileHandle_t handle, const void* dev_ptr, size_t size, off_t file_offset,
                    off_t buffer_offset);

}  // namespace rtio
