#include "common/io/detail/checked_read.h"

#include <algorithm>
#include <exception>

#include "common/io/crc32.h"
#include "common/io/defaults.h"

namespace rtio::detail {
namespace {

// The CRC of `size` device bytes at `p`, as device_crcs() describes for the bytes past
// crc_from.
uint32_t device_crc(const uint8_t* p, uint64_t size, size_t chunk, const TaskPlace* place) {
  const uint64_t chunks = size / chunk;
  if (place == nullptr || chunks < 2) return Crc32::compute_gpu(p, size, chunk);
  constexpr size_t kParts = defaults::kDeviceCrcParts;
  const uint64_t wanted = std::min<uint64_t>(kParts, chunks);
  // Whole chunks per part, the last chunk perhaps short: never more parts than wanted.
  const uint64_t all_chunks = (size + chunk - 1) / chunk;
  const uint64_t per_part = (all_chunks + wanted - 1) / wanted * chunk;
  const size_t parts = static_cast<size_t>((size + per_part - 1) / per_part);
  uint32_t crcs[kParts] = {};
  std::exception_ptr errors[kParts];
  const auto fold_part = [&](size_t k) {
    try {
      const uint64_t from = k * per_part;
      crcs[k] = Crc32::compute_gpu(p + from, std::min(per_part, size - from), chunk);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  {
    StopFlag never_raised;  // a part's failure is kept in errors[]
    WorkerGroup helpers(*place, never_raised, parts - 1);
    for (size_t k = 1; k < parts; ++k) {
      // Each part's copy-back runs on the device that owns the bytes (Crc32::compute_gpu).
      if (!helpers.start([&fold_part, k] { fold_part(k); })) fold_part(k);
    }
    fold_part(0);
    helpers.join();
  }
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  uint32_t crc = crcs[0];
  for (size_t k = 1; k < parts; ++k) {
    const uint64_t from = k * per_part;
    crc = Crc32::combine(crc, crcs[k], static_cast<size_t>(std::min(per_part, size - from)));
  }
  return crc;
}

}  // namespace

bool read_checked(IoTransport& transport, void* dst, uint64_t size, uint64_t crc_from,
                  ReadCrcs* crcs, bool* folded) {
  uint32_t whole = 0;
  if (!transport.read_gpu_folded(dst, 0, size, &whole, folded)) return false;
  if (!*folded) return true;
  // crc(head || rest) = combine(crc(head), crc(rest), |rest|), and combine is linear: the rest's
  // CRC is what is left of the whole once the head's part is taken out.
  const size_t rest_length = static_cast<size_t>(size - crc_from);
  crcs->head = crc_from == 0 ? 0 : Crc32::compute_gpu(dst, crc_from, 0);
  crcs->rest = whole ^ Crc32::combine(crcs->head, 0, rest_length);
  return true;
}

ReadCrcs device_crcs(const void* dst, uint64_t size, uint64_t crc_from, size_t chunk,
                     const TaskPlace* place) {
  if (chunk == 0) chunk = defaults::kCrcChunkBytes;
  const auto* const bytes = static_cast<const uint8_t*>(dst);
  ReadCrcs crcs;
  crcs.head = Crc32::compute_gpu(bytes, crc_from, chunk);
  crcs.rest = device_crc(bytes + crc_from, size - crc_from, chunk, place);
  return crcs;
}

}  // namespace rtio::detail
