#include "common/io/crc32.h"

#include <zlib.h>

#include <limits>

#include "common/io/detail/crc32_engine.h"
#include "common/io/detail/cuda_check.h"
#include "common/io/detail/device_scope.h"
#include "common/io/detail/staging_engine.h"

namespace rtio {

namespace {

// The longest piece crc32_combine takes in one step; it loops forever on a negative length.
constexpr size_t kLongestCombined = static_cast<size_t>(std::numeric_limits<z_off_t>::max());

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

uint32_t Crc32::combine(uint32_t crc_a, uint32_t crc_b, size_t len_b) {
  // Shifting A past B is linear in B's length: a length beyond one step goes in several.
  uLong crc = crc_a;
  for (; len_b > kLongestCombined; len_b -= kLongestCombined) {
    crc = crc32_combine(crc, 0, static_cast<z_off_t>(kLongestCombined));
  }
  return static_cast<uint32_t>(crc32_combine(crc, crc_b, static_cast<z_off_t>(len_b)));
}

void Crc32::append(uint32_t crc_of_next, size_t len) {
  if (len == 0) return;
  state_ = ~combine(finalize(), crc_of_next, len);
}

void Crc32::update_gpu(const void* device_data, size_t size, size_t chunk) {
  if (size == 0) return;
  if (chunk == 0) chunk = defaults::kCrcChunkBytes;
  // Copied back on the legacy stream of the memory's own device, after what was queued for it.
  const detail::DeviceOfMemory on_device(device_data, __FILE__, __LINE__);
  const auto* src = static_cast<const uint8_t*>(device_data);
  detail::fold_copied_chunks(state_, size, chunk, [src](uint8_t* host, size_t done, size_t n) {
    detail::copy_to_host(host, src + done, n, __FILE__, __LINE__);
    return true;
  });
}

uint32_t Crc32::compute_gpu(const void* device_data, size_t size, size_t chunk) {
  Crc32 crc;
  crc.reset();
  crc.update_gpu(device_data, size, chunk);
  return crc.finalize();
}

}  // namespace rtio
