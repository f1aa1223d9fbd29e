#pragma once

// The host half that every transport over a file has, whatever carries its device transfers:
// the open stdio stream, positioned host reads and writes, the tracked file size, the running
// CRC of the bytes read, and sync and close with the failures recorded for last_error(). The
// host-staged transports (FileTransport and its subclasses) and the GPUDirect Storage transport
// each hold one, so that the rules below are written once.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/io/file_stream.h"

namespace rtio::detail {

class HostHalf {
 public:
  // How a mode that does not start with 'w' opens the file: read-only ("rb"), or read-write
  // when it may and read-only otherwise ("r+b", then "rb"). A mode starting with 'w' or 'W'
  // creates or truncates it ("w+b"). A file opened for reading only must be a regular one
  // (detail::open_stream). Throws std::runtime_error "WHO Failed to open file: PATH (errno=N)".
  enum class Reading { read_only, read_write_if_possible };
  HostHalf(std::string path, const char* mode, Reading reading, const char* who);

  const std::string& path() const { return path_; }
  bool is_open() const { return static_cast<bool>(fp_); }
  std::FILE* stream() const { return fp_.get(); }
  // The stream's descriptor; -1 once closed.
  int descriptor() const;
  size_t file_size() const { return file_size_; }
  void raise_file_size(size_t end);

  // The host write of the transports: true once the bytes left the stdio buffer, the file size
  // raised; a failure (EBADF after close) is a failed write.
  [[nodiscard]] bool write(const void* src, size_t offset, size_t size);
  // Seeks and writes, leaving the bytes in the stdio buffer; a failure is a failed write.
  [[nodiscard]] bool write_unflushed(const void* src, size_t offset, size_t size);
  // Pushes buffered output to the file; on failure the pending bytes are dropped, and it is a
  // failed write.
  [[nodiscard]] bool flush();
  // A positioned read; with the running CRC on, the bytes are folded in. A short read returns
  // false and leaves the CRC as it was.
  [[nodiscard]] bool read(void* dst, size_t offset, size_t size);

  // The running CRC: off until reset_crc().
  void reset_crc();
  uint32_t crc32() const { return crc_enabled_ ? ~crc_ : 0; }
  bool crc_enabled() const { return crc_enabled_; }
  // The raw register, for the staging engine to fold chunks into; meaningful while enabled.
  uint32_t& crc_register() { return crc_; }
  // Puts back a state read off crc_enabled() and crc_register() before.
  void restore_crc(bool enabled, uint32_t reg) {
    crc_enabled_ = enabled;
    crc_ = reg;
  }

  // Flushes, then fsyncs the descriptor. false after any failed write, flush or sync (the bytes
  // a failed write or writeback lost are not written again), and after close().
  [[nodiscard]] bool sync();
  // Flushes and closes the stream; false when that failed, or when a write, flush or sync
  // failed before. Closed whatever the result; a second close() returns true.
  [[nodiscard]] bool close();

  // Records `error` (EIO for 0) as the last error and returns false.
  bool record_failure(int error);
  // As record_failure, and no later sync() or close() may claim the file is durable.
  bool failed_write(int error);
  int last_error() const { return last_error_; }

 private:
  std::string path_;
  FileStream fp_;
  size_t file_size_ = 0;
  bool crc_enabled_ = false;
  uint32_t crc_ = 0;
  int last_error_ = 0;
  int sync_error_ = 0;  // the errno of the first failed write, flush or sync; it stays
};

}  // namespace rtio::detail
