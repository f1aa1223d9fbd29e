#pragma once

// What the tests read off the emulated CUDA runtime.

#include <kesto_cuda_emu_control.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kesto_test {

inline std::vector<KestoCudaEmuCopy> copies_since_reset() {
  std::vector<KestoCudaEmuCopy> log(kesto_cuda_emu_copy_log(nullptr, 0));
  const size_t recorded = kesto_cuda_emu_copy_log(log.data(), log.size());
  if (recorded < log.size()) log.resize(recorded);
  return log;
}

inline std::vector<size_t> copy_sizes_since_reset() {
  std::vector<size_t> sizes;
  for (const auto& copy : copies_since_reset()) sizes.push_back(copy.count);
  return sizes;
}

// Device copies made, synchronous and asynchronous.
inline uint64_t memcpy_calls() {
  return kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMCPY) + kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMCPY_ASYNC);
}

}  // namespace kesto_test
