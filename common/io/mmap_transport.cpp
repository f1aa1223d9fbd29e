#include "common/io/mmap_transport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/io/detail/cuda_check.h"
#include "common/io/detail/device_scope.h"
#include "common/io/detail/host_half.h"
#include "common/io/detail/memory_mapping.h"
#include "common/io/detail/sigbus_guard.h"
#include "common/io/detail/staging_engine.h"

namespace rtio {
namespace {

bool range_inside(size_t offset, size_t size, uint64_t file_size) {
  return size <= file_size && offset <= file_size - size;
}

// Whether [offset, offset + size) lies inside the file as it is now. Another process may have
// cut it since we opened it; mapped pages past its end fault, and the tail of the page that
// holds the new end reads as zeros.
bool range_inside_current_file(int fd, size_t offset, size_t size) {
  struct stat status = {};
  if (::fstat(fd, &status) != 0 || status.st_size < 0) return false;
  return range_inside(offset, size, static_cast<uint64_t>(status.st_size));
}

// One chunk copied from the mapping into staging memory under the SIGBUS guard: our own memcpy
// and nothing else, so that a fault abandons no frame that holds a lock or owns anything. Above
// all no CUDA call runs under the guard: leaving the runtime by a jump would leave its locks and
// stream state undefined.
struct MappedChunk {
  uint8_t* host;
  const uint8_t* mapped;
  size_t n;
};

void copy_mapped_chunk(void* context) noexcept {
  const auto& chunk = *static_cast<const MappedChunk*>(context);
  std::memcpy(chunk.host, chunk.mapped, chunk.n);
}

}  // namespace

MmapTransport::MmapTransport(const std::string& path, const char* mode, size_t staging_size)
    : FileTransport(path, mode, staging_size) {}

bool MmapTransport::write_gpu(const void* src, size_t offset, size_t size) {
  way_ = TransferWay::staged;  // writes go through the stream, as the staged transport's
  return write_gpu_staged(src, offset, size);
}

bool MmapTransport::read_gpu(void* dst, size_t offset, size_t size) {
  if (size == 0) return true;
  if (!host_->is_open() || staging_size_ == 0) return false;
  way_ = TransferWay::mapped;
  // Bytes written through the stream must be in the file before the mapping sees it.
  if (!host_->flush()) return false;
  const int fd = host_->descriptor();
  if (fd < 0) return false;
  if (!range_inside(offset, size, host_->file_size())) return false;
  if (!range_inside_current_file(fd, offset, size)) return false;
  const detail::DeviceOfMemory on_device(dst, __FILE__, __LINE__);

  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t base = offset / page * page;
  const size_t delta = offset - base;
  const detail::ReadOnlyMapping mapping(fd, static_cast<off_t>(base), delta + size);
  if (!mapping.valid()) return false;

  // The pages are copied into pinned staging under the guard, and the staging sent to the
  // device outside it, double-buffered as the staged read is; the CRC is folded from the staging,
  // so it is that of the very bytes the device got. It reaches the transport only once the
  // whole range is through.
  const uint8_t* const mapped = mapping.data() + delta;
  const uint8_t* const guarded = mapping.data();
  const size_t guarded_length = delta + size;
  auto* const device = static_cast<uint8_t*>(dst);
  uint32_t reg = host_->crc_register();
  bool ok = false;
  try {
    ok = engine_->to_device(
        size, host_->crc_enabled() ? &reg : nullptr, __FILE__, __LINE__,
        [&](uint8_t* host, size_t done, size_t n) {
          MappedChunk chunk{host, mapped + done, n};
          return detail::SigbusGuard::run(guarded, guarded_length, copy_mapped_chunk, &chunk);
        },
        [device](const uint8_t* host, size_t done, size_t n, cudaStream_t copies) {
          RTIO_CUDA_CHECK(cudaMemcpyAsync(device + done, host, n, cudaMemcpyHostToDevice, copies));
        });
  } catch (...) {
    // As the staged read: the chunks that arrived in staging stay folded.
    host_->crc_register() = reg;
    throw;
  }
  // A cut inside the last page raises no fault: the copy went through, with zeros.
  if (!ok || !range_inside_current_file(fd, offset, size)) return false;
  host_->crc_register() = reg;
  return true;
}

bool MmapTransport::used_gds() const { return false; }

const char* MmapTransport::transport_name() const { return "mmap"; }

}  // namespace rtio
