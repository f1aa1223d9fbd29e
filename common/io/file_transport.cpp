#include "common/io/file_transport.h"

#include "common/io/crc32.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <sys/types.h>

#include "common/io/detail/crc32_engine.h"
#include "common/io/detail/cuda_check.h"
#include "common/io/detail/device_scope.h"
#include "common/io/detail/host_buffer.h"
#include "common/io/detail/staging_engine.h"
#include "common/io/detail/stdio_stream.h"

namespace rtio {

namespace {

const char* stdio_mode_for(const char* mode) {
  const bool writer = mode != nullptr && (mode[0] == 'w' || mode[0] == 'W');
  return writer ? "w+b" : "rb";
}

// The engine of a transport with `staging_size` bytes of staging. Its memory is taken by the
// first transfer that needs it; a size that can never be had fails here, before the file opens.
std::unique_ptr<detail::StagingEngine> staging_engine_for(size_t staging_size) {
  detail::require_allocatable(staging_size);
  return std::make_unique<detail::StagingEngine>(staging_size);
}

}  // namespace

// Constant-initialised: ready before any code of the process runs.
const std::array<uint32_t, 256> FileTransport::crc32_table_ = detail::make_crc32_table();
const bool FileTransport::_crc32_table_init = true;

FileTransport::FileTransport(const std::string& path, const char* mode, size_t staging_size)
    : path_(path), staging_size_(staging_size), engine_(staging_engine_for(staging_size)) {
  init_crc32_table();
  fp_.reset(detail::open_stream(path_.c_str(), stdio_mode_for(mode)));
  if (!fp_) {
    const int error = errno;
    throw std::runtime_error("[FileTransport] Failed to open file: " + path_ +
                             " (errno=" + std::to_string(error) + ")");
  }
  if (fseeko(fp_.get(), 0, SEEK_END) == 0) {
    const off_t end = ftello(fp_.get());
    if (end > 0) file_size_ = static_cast<size_t>(end);
  }
}

FileTransport::~FileTransport() = default;

void FileTransport::init_crc32_table() {}

const std::array<uint32_t, 256>& FileTransport::crc32_table() { return crc32_table_; }

bool FileTransport::record_failure(int error) {
  last_error_ = error;
  // Every failure recorded here is of a write, flush, sync or close: bytes that were to reach
  // the file may not have, and no later sync() may claim they are durable.
  if (sync_error_ == 0) sync_error_ = error != 0 ? error : EIO;
  return false;
}

bool FileTransport::write_unflushed(const void* src, size_t offset, size_t size) {
  return detail::write_unflushed(fp_.get(), src, offset, size) || record_failure(errno);
}

bool FileTransport::flush_stream() {
  return detail::flush_stream(fp_.get()) || record_failure(errno);
}

void FileTransport::raise_file_size(size_t end) { file_size_ = std::max(file_size_, end); }

bool FileTransport::write(const void* src, size_t offset, size_t size) {
  if (size == 0) return true;
  if (!fp_) return record_failure(EBADF);
  if (!write_unflushed(src, offset, size) || !flush_stream()) return false;
  raise_file_size(offset + size);
  return true;
}

bool FileTransport::read(void* dst, size_t offset, size_t size) {
  if (size == 0) return true;
  if (!fp_) return false;
  if (!detail::read_at(fp_.get(), dst, offset, size)) return false;
  if (crc_enabled_) update_crc(dst, size);
  return true;
}

bool FileTransport::write_gpu_staged(const void* src, size_t offset, size_t size) {
  if (size == 0) return true;
  if (!fp_) return record_failure(EBADF);
  // The legacy stream of the source's device: the synchronous copies are ordered after what the
  // host queued for it.
  const detail::DeviceOfMemory on_device(src, __FILE__, __LINE__);
  const auto* device = static_cast<const uint8_t*>(src);
  bool written = false;
  try {
    written = engine_->transfer(
        size, nullptr,
        [device](uint8_t* host, size_t done, size_t n) {
          detail::copy_to_host(host, device + done, n, __FILE__, __LINE__);
          return true;
        },
        [this, offset](const uint8_t* host, size_t done, size_t n) {
          return write_unflushed(host, offset + done, n);
        });
  } catch (...) {
    // The chunks before the failing copy are written (and reach the file with the next flush),
    // the rest is not: the write failed as surely as a short one.
    record_failure(EIO);
    throw;
  }
  if (!written || !flush_stream()) return false;
  raise_file_size(offset + size);
  return true;
}

bool FileTransport::sync() {
  if (!fp_) return record_failure(EBADF);
  return detail::sync_stream_unless_failed(fp_.get(), sync_error_) || record_failure(sync_error_);
}

bool FileTransport::close() {
  if (!fp_) return true;
  // The stream is gone after fclose whatever it returned: the owner must not close it again.
  const bool closed = detail::close_stream(fp_.release()) || record_failure(errno);
  // A write that failed before stays failed: closing cannot make its bytes arrive.
  return closed && sync_error_ == 0;
}

int FileTransport::last_error() const { return last_error_; }

void FileTransport::reset_crc() {
  crc_enabled_ = true;
  crc_ = 0xFFFFFFFFu;
}

uint32_t FileTransport::crc32() const { return crc_enabled_ ? ~crc_ : 0; }

const std::string& FileTransport::path() const { return path_; }

size_t FileTransport::file_size() const { return file_size_; }

TransferWay FileTransport::transfer_way() const { return way_; }

bool FileTransport::read_gpu_folded(void* dst, size_t offset, size_t size, uint32_t* crc,
                                    bool* folded) {
  *folded = true;
  // The caller's running CRC, put back on every way out; the bytes of a read that succeeded
  // join it below.
  struct Restore {
    FileTransport& transport;
    bool enabled;
    uint32_t reg;
    ~Restore() {
      transport.crc_enabled_ = enabled;
      transport.crc_ = reg;
    }
  } restore{*this, crc_enabled_, crc_};
  reset_crc();
  const bool ok = read_gpu(dst, offset, size);
  *crc = crc32();
  if (ok && restore.enabled) restore.reg = ~Crc32::combine(~restore.reg, *crc, size);
  return ok;
}

void FileTransport::update_crc(const void* data, size_t size) {
  crc_ = detail::crc32_fold(crc_, data, size);
}

}  // namespace rtio
