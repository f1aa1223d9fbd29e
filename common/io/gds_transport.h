#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/io/export.h"
#include "common/io/io_transport.h"

namespace rtio {
namespace detail {
class HostHalf;
class StagingEngine;
}  // namespace detail

struct CuFileApi;

// Moves device memory to and from a file through GPUDirect Storage (cuFile): DMA between
// the file and device memory, without a host copy. Host-memory transfers go through an
// ordinary stdio stream.
//
// Each device transfer opens its own O_DIRECT descriptors of the file the transport opened (through
// /proc/self/fd, never the path again: a name unlinked or renamed over since does not change
// what is read or written), registers them with cuFile and
// releases everything before it returns, on every path. When cuFile cannot do a transfer the
// same range moves through a host staging buffer with cudaMemcpy and positioned I/O instead
// (for reads only when fallback is allowed); the transport warns about that at most once in
// its life. A failing cudaMemcpy on that path throws std::runtime_error
// "CUDA error at FILE:LINE: TEXT".
//
// Every device transfer runs on the device that owns its memory (cudaPointerGetAttributes), as
// cuFile requires: the cuFile calls, the read threads and the fallback's copies all have that
// device current. cuFile's DMA is not ordered with CUDA streams: before its first cuFile call a
// device transfer waits for an event recorded on that device's legacy default stream, so that
// what the host queued for the buffer before the call (on the legacy stream, its blocking
// streams or a per-thread default stream) is done; a failing wait throws the same CUDA error.
//
// In a process forked after the cuFile driver was opened, cuFile is not used (its behaviour
// after fork is undefined): the constructor throws as without a driver.
//
// The transport keeps no checksum: crc32() is always 0 and callers that need one compute it
// over the device data when used_gds() says cuFile carried it.
//
// Writes, host or device, reach the kernel before they return true but not stable storage: they
// last a crash only once sync() returned true. Every failed write, flush, sync or close records
// its errno for last_error().
class KESTO_IO_API GdsTransport final : public IoTransport {
 public:
  // A device buffer announced through register_buffer().
  struct RegisteredBuf {
    void* dev_ptr;
    uint64_t size;
  };

  // Opens `path`: a mode starting with 'w' or 'W' creates or truncates it ("w+b"), any other
  // mode opens it for reading and writing when it may ("r+b"), else read-only ("rb").
  // `chunk_size` is the unit of work of device reads and the host staging size of fallbacks
  // (0: 8 MiB for reads, 512 KiB for the staged write); `num_threads` the cuFile read threads
  // (0 or less: one). Makes no cuFile call. Throws std::runtime_error
  // "[GdsTransport] GDS driver not available for: PATH" (and opens nothing) when the cuFile
  // driver is not open, and "[GdsTransport] Failed to open file: PATH (errno=N)".
  GdsTransport(const std::string& path, const char* mode, bool allow_fallback, size_t chunk_size,
               int num_threads);
  // Flushes and closes the stream unless close() did already, ignoring what that finds; never
  // fsyncs. Buffers registered through register_buffer() stay registered with cuFile: call
  // deregister_all() first.
  ~GdsTransport() override;

  GdsTransport(const GdsTransport&) = delete;
  GdsTransport& operator=(const GdsTransport&) = delete;

  // Host memory through the stream. A write is true once its bytes left the stdio buffer; a
  // failing flush returns false and leaves file_size() as it was. After close() both return
  // false.
  [[nodiscard]] bool write(const void* src, size_t offset, size_t len) override;
  [[nodiscard]] bool read(void* dst, size_t offset, size_t len) override;

  // Device -> file. Extends the file to offset + len first, then writes with cuFile; on any
  // cuFile failure (or without cuFileWrite) writes the range through a host staging buffer —
  // a failure of the direct write itself falls back only when fallback is allowed. Bytes of
  // the file outside the range are never touched. Flushes the stream first, so that bytes
  // written through it land before the direct write. A step that failed on the way records its
  // errno, also when another path then carried the bytes. A write that fails leaves the file
  // no longer than the bytes that arrived (or than it was), never extended with holes. false
  // after close().
  [[nodiscard]] bool write_gpu(const void* src, size_t offset, size_t len) override;
  // File -> device: one O_DIRECT descriptor and cuFile handle per read thread, the threads
  // capped by the number of chunks; a destination not announced through register_buffer()
  // is registered for the duration of the call. Falls back to a host-staged read when
  // cuFile fails and fallback is allowed; without a usable cuFile read at all, always. false
  // after close().
  [[nodiscard]] bool read_gpu(void* dst, size_t offset, size_t len) override;
  using IoTransport::read_gpu;

  // read_gpu(); *folded only when the host-staged fallback carried the bytes, which it folds
  // from its staging as they pass, *crc then their CRC-32. cuFile leaves no host copy to fold.
  [[nodiscard]] bool read_gpu_folded(void* dst, size_t offset, size_t len, uint32_t* crc,
                                     bool* folded) override;
  // gds or gds_fallback after a device transfer, as used_gds() tells; none before any.
  TransferWay transfer_way() const override;

  // Does nothing: this transport keeps no checksum.
  void reset_crc() override;
  uint32_t crc32() const override;
  const std::string& path() const override;
  size_t file_size() const override;
  bool used_gds() const override;
  // "gds" or "gds+mt" (more than one read thread configured) while the last device transfer
  // went through cuFile, "gds(fallback)" otherwise (also before any device transfer).
  const char* transport_name() const override;

  // Registers `dev_ptr` with cuFile for later reads into it; nothing to do (true) for a null
  // pointer, a size of 0 or a cuFile without buffer registration. false, after a warning,
  // when cuFile refuses. Registering an address twice records it twice.
  [[nodiscard]] bool register_buffer(void* dev_ptr, size_t size) override;
  // Deregisters every buffer registered above, in registration order.
  void deregister_all() override;

  // Why cuFile did not carry the last device transfer, read or write, in words: "O_DIRECT
  // refused: Invalid argument", "cuFileHandleRegister failed: CU_FILE_INTERNAL_ERROR (5030)",
  // "cuFileRead failed: Input/output error". Set whether the host-staged path then ran (and
  // transport_name() says "gds(fallback)") or fallback was not allowed and the transfer failed;
  // empty when cuFile carried it, and before the first device transfer.
  std::string fallback_reason() const override;

  // Flushes the stream, then fsyncs the file through the stream's descriptor. The direct and
  // host-staged device writes use descriptors of their own, closed before they return; the
  // fsync covers their bytes too, since it syncs the file, not the descriptor. Works also
  // when the stream could only be opened read-only. false when a step fails, from then on,
  // after any write or write_gpu that returned false, and after close().
  [[nodiscard]] bool sync() override;
  // Flushes and closes the stream now; false when the flush or the close failed, or after a
  // write, write_gpu or sync of this transport failed. Closed
  // whatever the result: afterwards every transfer of a byte or more and sync() return false,
  // and a second close() returns true. Registered buffers stay registered.
  [[nodiscard]] bool close() override;
  // The errno of the last failed write, flush, sync or close (EBADF for one tried after
  // close(), EIO for a direct write cuFile refused without one); 0 while none has failed.
  int last_error() const override;

 private:
  // How long each step of one direct read took, in milliseconds, for the debug timing line.
  struct ReadPhases {
    double open = 0, handle_reg = 0, read = 0, cleanup = 0, bufdereg = 0;
    int threads = 0;
  };
  enum class DirectRead { done, open_failed, read_failed };

  [[nodiscard]] bool read_gpu_staged(void* dst, size_t offset, size_t len);
  // The cuFile attempt of read_gpu: every descriptor and handle it opened is released when it
  // returns.
  DirectRead read_gpu_direct(const CuFileApi& api, void* dst, size_t offset, size_t len,
                             ReadPhases& phases, std::string& why) const;
  // After a direct read that did not happen: the host-staged read when fallback is allowed
  // (warning once), otherwise false.
  [[nodiscard]] bool fall_back_or_fail(DirectRead outcome, void* dst, size_t offset, size_t len);
  void log_read_timing(double total, const ReadPhases& phases, size_t len) const;
  bool is_registered(const void* dev_ptr) const;
  void warn_fallback_once(const char* format);

  std::unique_ptr<detail::HostHalf> host_;  // never null
  bool used_gds_ = false;
  TransferWay way_ = TransferWay::none;
  // Set by read_gpu_folded() for the length of its read: the fallback folds its staging into it.
  uint32_t* fold_fallback_into_ = nullptr;
  bool fallback_folded_ = false;
  bool allow_fallback_;
  bool fallback_warned_ = false;
  uint64_t chunk_size_;
  int num_threads_;
  std::vector<RegisteredBuf> registered_;
  std::string fallback_reason_;  // why cuFile did not carry the last device transfer
  // The host staging of the fallback read, made on its first use and kept for the next ones.
  std::unique_ptr<detail::StagingEngine> read_staging_;
};

}  // namespace rtio
