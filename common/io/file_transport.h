#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/io/export.h"
#include "common/io/io_transport.h"

namespace rtio {

namespace detail {
class HostHalf;
class StagingEngine;
}  // namespace detail

// A transport over a buffered stdio stream whose device data moves through host staging: the
// host half (detail::HostHalf: opening the file, positioned host reads and writes, the tracked
// file size, the running CRC, sync and close) and the staging its subclasses move device data
// through. StagedTransport and MmapTransport complete it.
//
// Staging memory is taken when a device transfer first needs it, never more than that
// transfer moves (at most the staging size, twice that for a staged read of more than one
// chunk, which reads one chunk while the one before is copied), kept for the transfers after it
// and never zero-filled; it is pinned host memory (cudaMallocHost) when the runtime gives it. It
// comes from a process-wide pool of host buffers and goes back to it when the transport is
// destroyed, for the transports opened after it. A staging size that cannot be had at all throws
// std::bad_alloc from the constructor, before the file is opened; a transfer whose staging memory
// cannot be had when it needs it throws std::bad_alloc before it moves a byte. The running CRC of a
// device read is folded on a worker thread of the transport, started by the first such read and
// joined by the destructor, while the next chunk is read (on the calling thread when no thread can
// be started); the result is the same.
//
// Writes reach the kernel (every write is flushed out of the stdio buffer) but not stable
// storage: a write lasts a crash only once sync() returned true. Every failed write, flush,
// sync or close records its errno for last_error(), so that a false can be explained ("No
// space left on device").
class KESTO_IO_API FileTransport : public IoTransport {
 public:
  // Opens `path`. A mode starting with 'w' or 'W' creates or truncates the file and opens it
  // for reading and writing ("w+b"); every other mode opens it read-only ("rb"), so that
  // write() then returns false. `staging_size` bounds every host/device copy; 0 makes device
  // transfers of a byte or more return false. Throws std::runtime_error
  // "[FileTransport] Failed to open file: PATH (errno=N)" when the file cannot be opened.
  FileTransport(const std::string& path, const char* mode, size_t staging_size);
  // Flushes and closes the file unless close() did already, ignoring what that finds; never
  // fsyncs. Call sync() and close() first to learn whether the bytes lasted.
  ~FileTransport() override;

  FileTransport(const FileTransport&) = delete;
  FileTransport& operator=(const FileTransport&) = delete;

  // Returns true once the bytes were written and flushed out of the stdio buffer; a failing
  // flush (a full disk, a quota) returns false and leaves file_size() as it was.
  [[nodiscard]] bool write(const void* src, size_t offset, size_t size) override;
  // A short read (also one past the end of the file) returns false and leaves the CRC as it
  // was; the bytes that did arrive are in `dst`.
  [[nodiscard]] bool read(void* dst, size_t offset, size_t size) override;

  void reset_crc() override;
  uint32_t crc32() const override;
  const std::string& path() const override;
  size_t file_size() const override;

  // Flushes the stream, then fsyncs the file's descriptor: true once every byte written so far
  // is on stable storage, also on a read-only transport. false after any failed or short write,
  // flush or sync of this transport (the bytes a failed write or writeback lost are not written
  // again), and after close().
  [[nodiscard]] bool sync() override;
  // Flushes and closes the file now; false when the flush or the close failed, or when a write,
  // flush or sync of this transport failed before. The file is
  // closed whatever the result: afterwards every transfer of a byte or more and sync() return
  // false, and a second close() returns true.
  [[nodiscard]] bool close() override;
  // The errno of the last failed write, flush, sync or close (EBADF for one tried after
  // close()); 0 while none has failed. Reads never change it.
  int last_error() const override;

  // read_gpu(), and the CRC-32 of exactly the bytes this call brought into device memory,
  // folded on their way from the staging buffers, in *crc; *folded is always true. The running
  // CRC goes on as read_gpu() leaves it: off stays off, and when it is on these bytes are folded
  // in after those before, so a check of one read never restarts the caller's running CRC. What
  // read_gpu() throws passes through, the running CRC as it was before the call.
  [[nodiscard]] bool read_gpu_folded(void* dst, size_t offset, size_t size, uint32_t* crc,
                                     bool* folded) override;
  // TransferWay::none before the first device transfer, then the subclass's way.
  TransferWay transfer_way() const override;

  // Makes sure the CRC byte table is built; it is a compile-time constant, so there is never
  // work left to do.
  static void init_crc32_table();
  // The byte table of the running CRC; the same entries as Crc32::table().
  static const std::array<uint32_t, 256>& crc32_table();

 protected:
  // Device -> file through the staging buffer, one device copy and one stdio write per
  // chunk of at most staging_size_ bytes; flushed once at the end.
  [[nodiscard]] bool write_gpu_staged(const void* src, size_t offset, size_t size);

  // Declared before the host half: a staging size that can never be had fails before the file
  // is opened.
  size_t staging_size_ = 0;
  std::unique_ptr<detail::StagingEngine> engine_;
  std::unique_ptr<detail::HostHalf> host_;  // never null
  TransferWay way_ = TransferWay::none;     // set by the subclasses' device transfers

 private:
  static const std::array<uint32_t, 256> crc32_table_;
  static const bool _crc32_table_init;
};

}  // namespace rtio
