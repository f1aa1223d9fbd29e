#include "common/io/crc32.h"

#include <algorithm>
#include <vector>

#include "common/io/detail/crc32_engine.h"
#include "common/io/detail/cuda_check.h"
#include "common/io/detail/host_buffer.h"

namespace rtio {
namespace {

constexpr size_t kDefaultDeviceChunk = 4194304;  // 4 MiB

}  // namespace

// Constant-initialised: ready before any code of the process runs.
const std::array<uint32_t, 256> Crc32::table_ = detail::make_crc32_table();
const bool Crc32::_table_ready = true;

void Crc32::table_init() {}

const std::array<uint32_t, 256>& Crc32::table() { return table_; }

void Crc32::reset() {
  table_init();
  state_ = 0xFFFFFFFFu;
}

void Crc32::update(const void* data, size_t size) {
  if (size == 0) return;
  state_ = detail::crc32_fold(state_, data, size);
}

uint32_t Crc32::finalize() const { return ~state_; }

uint32_t Crc32::compute(const void* data, size_t size) {
  Crc32 crc;
  crc.reset();
  crc.update(data, size);
  return crc.finalize();
}

void Crc32::update_gpu(const void* device_data, size_t size, size_t chunk) {
  if (size == 0) return;
  if (chunk == 0) chunk = kDefaultDeviceChunk;
  std::vector<uint8_t> host = detail::zeroed_host_buffer(std::min(chunk, size));
  const auto* src = static_cast<const uint8_t*>(device_data);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(host.size(), size - done);
    RTIO_CUDA_CHECK(cudaMemcpy(host.data(), src + done, n, cudaMemcpyDeviceToHost));
    update(host.data(), n);
    done += n;
  }
}

uint32_t Crc32::compute_gpu(const void* device_data, size_t size, size_t chunk) {
  Crc32 crc;
  crc.reset();
  crc.update_gpu(device_data, size, chunk);
  return crc.finalize();
}

}  // namespace rtio
