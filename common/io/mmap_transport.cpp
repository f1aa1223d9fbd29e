#include "common/io/mmap_transport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/io/defaults.h"
#include "common/io/detail/cuda_check.h"
#include "common/io/detail/device_scope.h"
#include "common/io/detail/host_half.h"
#include "common/io/detail/memory_mapping.h"
#include "common/io/detail/sigbus_guard.h"
#include "common/io/detail/streaming_copy.h"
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

// One chunk copied from the mapping into staging memory under the SIGBUS guard: our own copy (with
// streaming stores for a large chunk, as a DMA engine would write it, not through the caches)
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
  detail::copy_streaming(chunk.host, chunk.mapped, chunk.n);
}

// The part of a read's range that is mapped now: a window of the file that moves on as the
// chunks are copied out of it, each window unmapped as soon as the next one is made. Each copy
// out of it runs under the SIGBUS guard of its own mapping.
class MappedWindow {
 public:
  MappedWindow(int fd, size_t offset, size_t size, size_t chunk)
      : fd_(fd), offset_(offset), size_(size), window_(window_bytes(chunk)) {}

  // Copies bytes [done, done + n) of the read's range into `host`; false when the window
  // cannot be mapped or the file was cut short under it.
  bool copy(uint8_t* host, size_t done, size_t n) {
    if (!covers(done, n) && !map_from(done, n)) return false;
    MappedChunk chunk{host, mapping_.data() + (offset_ + done - mapped_from_), n};
    return detail::SigbusGuard::run(mapping_.data(), mapped_length_, copy_mapped_chunk, &chunk);
  }

 private:
  static size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
  // Whole chunks and at least the default window, so that a chunk never straddles two windows.
  static size_t window_bytes(size_t chunk) {
    const size_t chunks = std::max<size_t>(1, defaults::kMappedWindowBytes / chunk);
    return chunks * chunk;
  }
  bool covers(size_t done, size_t n) const {
    const size_t from = offset_ + done;
    return mapping_.valid() && from >= mapped_from_ && from + n <= mapped_from_ + mapped_length_;
  }
  bool map_from(size_t done, size_t n) {
    const size_t from = offset_ + done;
    const size_t base = from / page_size() * page_size();
    const size_t wanted = std::min(std::max(window_, n), size_ - done);
    mapping_ = detail::ReadOnlyMapping();  // the old window goes before the new one is made
    mapping_ = detail::ReadOnlyMapping(fd_, static_cast<off_t>(base), from - base + wanted);
    mapped_from_ = base;
    mapped_length_ = from - base + wanted;
    return mapping_.valid();
  }

  int fd_;
  size_t offset_;
  size_t size_;
  size_t window_;
  detail::ReadOnlyMapping mapping_;
  size_t mapped_from_ = 0;
  size_t mapped_length_ = 0;
};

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

  // The pages are copied into pinned staging under the guard, and the staging sent to the
  // device outside it, double-buffered as the staged read is; the CRC is folded from the staging,
  // so it is that of the very bytes the device got. It reaches the transport only once the
  // whole range is through. The file is mapped a window at a time, so that a large read keeps
  // no more of it mapped (and resident) than one window and a chunk.
  MappedWindow window(fd, offset, size, staging_size_);
  auto* const device = static_cast<uint8_t*>(dst);
  uint32_t reg = host_->crc_register();
  bool ok = false;
  try {
    ok = engine_->to_device(
        size, host_->crc_enabled() ? &reg : nullptr, __FILE__, __LINE__,
        [&window](uint8_t* host, size_t done, size_t n) { return window.copy(host, done, n); },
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
