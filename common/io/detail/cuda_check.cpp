#include "common/io/detail/cuda_check.h"

#include <stdexcept>
#include <string>

namespace rtio::detail {

void throw_cuda_error(cudaError_t error, const char* file, int line) {
  throw std::runtime_error(std::string("CUDA error at ") + file + ":" + std::to_string(line) +
                           ": " + cudaGetErrorString(error));
}

}  // namespace rtio::detail
