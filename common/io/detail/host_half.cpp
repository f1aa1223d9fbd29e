#include "common/io/detail/host_half.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "common/io/detail/crc32_engine.h"
#include "common/io/detail/stdio_stream.h"

namespace rtio::detail {
namespace {

bool writer_mode(const char* mode) { return mode != nullptr && (mode[0] == 'w' || mode[0] == 'W'); }

std::FILE* open_for(const std::string& path, const char* mode, HostHalf::Reading reading) {
  if (writer_mode(mode)) return std::fopen(path.c_str(), "w+b");
  if (reading == HostHalf::Reading::read_write_if_possible) {
    if (std::FILE* stream = std::fopen(path.c_str(), "r+b")) {
      if (on_regular_file(stream)) return stream;
      const int error = errno;
      std::fclose(stream);
      errno = error;
      return nullptr;
    }
  }
  return open_stream(path.c_str(), "rb");
}

}  // namespace

HostHalf::HostHalf(std::string path, const char* mode, Reading reading, const char* who)
    : path_(std::move(path)) {
  fp_.reset(open_for(path_, mode, reading));
  if (!fp_) {
    const int error = errno;
    throw std::runtime_error(std::string(who) + " Failed to open file: " + path_ +
                             " (errno=" + std::to_string(error) + ")");
  }
  if (fseeko(fp_.get(), 0, SEEK_END) == 0) {
    const off_t end = ftello(fp_.get());
    if (end > 0) file_size_ = static_cast<size_t>(end);
  }
}

int HostHalf::descriptor() const { return fp_ ? fileno(fp_.get()) : -1; }

void HostHalf::raise_file_size(size_t end) { file_size_ = std::max(file_size_, end); }

bool HostHalf::record_failure(int error) {
  last_error_ = error != 0 ? error : EIO;
  return false;
}

bool HostHalf::failed_write(int error) {
  record_failure(error);
  if (sync_error_ == 0) sync_error_ = last_error_;
  return false;
}

bool HostHalf::write_unflushed(const void* src, size_t offset, size_t size) {
  if (!fp_) return failed_write(EBADF);
  return detail::write_unflushed(fp_.get(), src, offset, size) || failed_write(errno);
}

bool HostHalf::flush() {
  if (!fp_) return failed_write(EBADF);
  return flush_stream(fp_.get()) || failed_write(errno);
}

bool HostHalf::write(const void* src, size_t offset, size_t size) {
  if (size == 0) return true;
  if (!write_unflushed(src, offset, size) || !flush()) return false;
  raise_file_size(offset + size);
  return true;
}

bool HostHalf::read(void* dst, size_t offset, size_t size) {
  if (size == 0) return true;
  if (!fp_ || !read_at(fp_.get(), dst, offset, size)) return false;
  if (crc_enabled_) crc_ = crc32_fold(crc_, dst, size);
  return true;
}

void HostHalf::reset_crc() {
  crc_enabled_ = true;
  crc_ = 0xFFFFFFFFu;
}

bool HostHalf::sync() {
  if (!fp_) return record_failure(EBADF);
  return sync_stream_unless_failed(fp_.get(), sync_error_) || record_failure(sync_error_);
}

bool HostHalf::close() {
  if (!fp_) return true;
  // The stream is gone after fclose whatever it returned: the owner must not close it again.
  const bool closed = close_stream(fp_.release()) || failed_write(errno);
  // A write that failed before stays failed: closing cannot make its bytes arrive.
  return closed && sync_error_ == 0;
}

}  // namespace rtio::detail
