#include "common/io/file_transport.h"

#include "common/io/crc32.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <sys/types.h>

#include "common/io/detail/crc32_engine.h"
#include "common/io/detail/cuda_check.h"
#include "common/io/detail/device_scope.h"
#include "common/io/detail/host_half.h"
#include "common/io/detail/host_buffer.h"
#include "common/io/detail/staging_engine.h"
#include "common/io/detail/stdio_stream.h"

namespace rtio {

namespace {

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
    : staging_size_(staging_size),
      engine_(staging_engine_for(staging_size)),
      host_(std::make_unique<detail::HostHalf>(path, mode, detail::HostHalf::Reading::read_only,
                                               "[FileTransport]")) {}

FileTransport::~FileTransport() = default;

void FileTransport::init_crc32_table() {}

const std::array<uint32_t, 256>& FileTransport::crc32_table() { return crc32_table_; }

bool FileTransport::write(const void* src, size_t offset, size_t size) {
  return host_->write(src, offset, size);
}

bool FileTransport::read(void* dst, size_t offset, size_t size) {
  return host_->read(dst, offset, size);
}

bool FileTransport::write_gpu_staged(const void* src, size_t offset, size_t size) {
  if (size == 0) return true;
  if (!host_->is_open()) return host_->failed_write(EBADF);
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
          return host_->write_unflushed(host, offset + done, n);
        });
  } catch (...) {
    // The chunks before the failing copy are written (and reach the file with the next flush),
    // the rest is not: the write failed as surely as a short one.
    host_->failed_write(EIO);
    throw;
  }
  if (!written || !host_->flush()) return false;
  host_->raise_file_size(offset + size);
  return true;
}

bool FileTransport::sync() { return host_->sync(); }

bool FileTransport::close() { return host_->close(); }

int FileTransport::last_error() const { return host_->last_error(); }

void FileTransport::reset_crc() { host_->reset_crc(); }

uint32_t FileTransport::crc32() const { return host_->crc32(); }

const std::string& FileTransport::path() const { return host_->path(); }

size_t FileTransport::file_size() const { return host_->file_size(); }

TransferWay FileTransport::transfer_way() const { return way_; }

bool FileTransport::read_gpu_folded(void* dst, size_t offset, size_t size, uint32_t* crc,
                                    bool* folded) {
  *folded = true;
  // The caller's running CRC, put back on every way out; the bytes of a read that succeeded
  // join it below.
  struct Restore {
    detail::HostHalf& host;
    bool enabled;
    uint32_t reg;
    ~Restore() { host.restore_crc(enabled, reg); }
  } restore{*host_, host_->crc_enabled(), host_->crc_register()};
  host_->reset_crc();
  const bool ok = read_gpu(dst, offset, size);
  *crc = host_->crc32();
  if (ok && restore.enabled) restore.reg = ~Crc32::combine(~restore.reg, *crc, size);
  return ok;
}

}  // namespace rtio
