#include "common/io/mmap_transport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/io/detail/crc_worker.h"
#include "common/io/detail/cuda_check.h"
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

// The device copies, done under the SIGBUS guard, with their inputs and result. Nothing in it
// owns anything, so a fault that abandons it leaks nothing.
struct MappedCopy {
  const uint8_t* src;
  uint8_t* dst;
  size_t size;
  size_t chunk;
  cudaStream_t stream;
  cudaError_t error;  // of the first failing device copy; cudaSuccess when none failed
};

// Each copy reads its chunk of the mapping before it returns (the source is pageable), and the
// device is written on the stream while the next chunk's pages are read in.
void copy_mapped(void* context) noexcept {
  auto& job = *static_cast<MappedCopy*>(context);
  for (size_t done = 0; done < job.size;) {
    const size_t n = std::min(job.chunk, job.size - done);
    job.error =
        cudaMemcpyAsync(job.dst + done, job.src + done, n, cudaMemcpyHostToDevice, job.stream);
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
  if (!fp_ || staging_size_ == 0) return false;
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

  // Synchronised on every way out, before the mapping goes: nothing is left in flight.
  const cudaStream_t stream = engine_->copy_stream(__FILE__, __LINE__);
  detail::StreamDrain drain(stream);
  MappedCopy job{
      mapping.data() + delta, static_cast<uint8_t*>(dst), size, staging_size_, stream, cudaSuccess};
  // The CRC of the whole range is folded on the transport's worker, under a guard of its own,
  // while this thread copies; it reaches the transport only once both are through.
  std::optional<detail::CrcRun> crc_run;
  if (crc_enabled_) {
    crc_run.emplace(engine_->crc_worker(), crc_, mapping.data(), delta + size);
    crc_run->fold(job.src, size);
  }
  const bool copied = detail::SigbusGuard::run(mapping.data(), delta + size, copy_mapped, &job);
  const detail::CrcWorker::Result folded =
      crc_run ? crc_run->finish() : detail::CrcWorker::Result{crc_, false};
  if (!copied || folded.faulted) return false;
  // A failing copy leaves the whole range folded, as if the CRC had gone first.
  if (job.error != cudaSuccess) {
    crc_ = folded.reg;
    RTIO_CUDA_CHECK(job.error);
  }
  try {
    drain.finish(__FILE__, __LINE__);
  } catch (...) {
    crc_ = folded.reg;
    throw;
  }
  // A cut inside the last page raises no fault: the copy went through, with zeros.
  if (!range_inside_current_file(fd, offset, size)) return false;
  crc_ = folded.reg;
  return true;
}

bool MmapTransport::used_gds() const { return false; }

const char* MmapTransport::transport_name() const { return "mmap"; }

}  // namespace rtio
