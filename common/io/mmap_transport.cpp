#include "common/io/mmap_transport.h"

#include <unistd.h>

#include <algorithm>

#include "common/io/detail/cuda_check.h"
#include "common/io/detail/memory_mapping.h"

namespace rtio {

MmapTransport::MmapTransport(const std::string& path, const char* mode, size_t staging_size)
    : FileTransport(path, mode, staging_size) {}

bool MmapTransport::write_gpu(const void* src, size_t offset, size_t size) {
  return write_gpu_staged(src, offset, size);
}

bool MmapTransport::read_gpu(void* dst, size_t offset, size_t size) {
  if (size == 0) return true;
  if (!fp_ || staging_.empty()) return false;
  // Bytes written through the stream must be in the file before the mapping sees it.
  if (!flush_stream()) return false;
  const int fd = fileno(fp_.get());
  if (fd < 0) return false;
  if (size > file_size_ || offset > file_size_ - size) return false;

  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t base = offset / page * page;
  const size_t delta = offset - base;
  const detail::ReadOnlyMapping mapping(fd, static_cast<off_t>(base), delta + size);
  if (!mapping.valid()) return false;

  const uint8_t* data = mapping.data() + delta;
  if (crc_enabled_) update_crc(data, size);
  auto* device = static_cast<uint8_t*>(dst);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(staging_size_, size - done);
    RTIO_CUDA_CHECK(cudaMemcpy(device + done, data + done, n, cudaMemcpyHostToDevice));
    done += n;
  }
  return true;
}

bool MmapTransport::used_gds() const { return false; }

const char* MmapTransport::transport_name() const { return "mmap"; }

}  // namespace rtio
