#pragma once

// The one place the library turns a CUDA runtime result into an error. Every runtime call that
// can fail goes through RTIO_CUDA_CHECK, so the text is always
// "CUDA error at FILE:LINE: <cudaGetErrorString of the code>".

#include <cuda_runtime_api.h>

namespace rtio::detail {

[[noreturn]] void throw_cuda_error(cudaError_t error, const char* file, int line);

inline void check_cuda(cudaError_t error, const char* file, int line) {
  if (error != cudaSuccess) throw_cuda_error(error, file, line);
}

}  // namespace rtio::detail

// Throws std::runtime_error when `call` does not return cudaSuccess.
#define RTIO_CUDA_CHECK(call) ::rtio::detail::check_cuda((call), __FILE__, __LINE__)
