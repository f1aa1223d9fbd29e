#include "common/io/mmap_transport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "common/io/detail/crc32_engine.h"
#include "common/io/detail/cuda_check.h"
#include "common/io/detail/memory_mapping.h"
#include "common/io/detail/sigbus_guard.h"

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

// The work done under the SIGBUS guard, with its inputs and results. Nothing in it owns
// anything, so a fault that abandons it leaks nothing; the CRC is folded into `crc` here and
// reaches the transport only once the guard let the copy finish.
struct MappedCopy {
  const uint8_t* src;
  uint8_t* dst;
  size_t size;
  size_t chunk;
  bool fold_crc;
  uint32_t crc;
  cudaError_t error;  // of the first failing device copy; cudaSuccess when none failed
};

void copy_mapped(void* context) noexcept {
  auto& job = *static_cast<MappedCopy*>(context);
  if (job.fold_crc) job.crc = detail::crc32_fold(job.crc, job.src, job.size);
  for (size_t done = 0; done < job.size;) {
    const size_t n = std::min(job.chunk, job.size - done);
    job.error = cudaMemcpy(job.dst + done, job.src + done, n, cudaMemcpyHostToDevice);
    if (job.error != cudaSuccess) return;
    done += n;
  }
}

}  // namespace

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
  if (!range_inside(offset, size, file_size_)) return false;
  if (!range_inside_current_file(fd, offset, size)) return false;

  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t base = offset / page * page;
  const size_t delta = offset - base;
  const detail::ReadOnlyMapping mapping(fd, static_cast<off_t>(base), delta + size);
  if (!mapping.valid()) return false;

  MappedCopy job{};
  job.src = mapping.data() + delta;
  job.dst = static_cast<uint8_t*>(dst);
  job.size = size;
  job.chunk = staging_size_;
  job.fold_crc = crc_enabled_;
  job.crc = crc_;
  job.error = cudaSuccess;
  if (!detail::SigbusGuard::run(mapping.data(), delta + size, copy_mapped, &job)) return false;
  // The whole range is folded before the first device copy, so a failing copy leaves it folded.
  if (job.error != cudaSuccess) {
    crc_ = job.crc;
    RTIO_CUDA_CHECK(job.error);
  }
  // A cut inside the last page raises no fault: the copy went through, with zeros.
  if (!range_inside_current_file(fd, offset, size)) return false;
  crc_ = job.crc;
  return true;
}

bool MmapTransport::used_gds() const { return false; }

const char* MmapTransport::transport_name() const { return "mmap"; }

}  // namespace rtio
