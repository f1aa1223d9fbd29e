#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/io/export.h"
#include "common/io/io_config.h"
#include "common/io/io_enums.h"

namespace rtio {

// Moves bytes between one open file and host or device memory.
//
// A transport is bound to one file for its whole life: construction opens it, destruction
// closes it. Every transfer names an absolute byte offset; there is no file cursor. The four
// data operations take the memory pointer, then the file offset, then the byte count, and:
//   - with a byte count of 0 return true at once, touching neither file nor memory;
//   - return true only when every byte was moved; a failed seek, a short read (also past the
//     end of the file), a short or unflushed write or a failed mapping returns false and
//     never throws;
//   - on success of a write, raise file_size() to offset + size when that is larger.
// A failing CUDA runtime call inside a device transfer throws std::runtime_error with the
// text "CUDA error at FILE:LINE: TEXT".
//
// Devices and order. A device transfer works on the device that owns its device memory
// (cudaPointerGetAttributes), whichever device the calling thread has current, and leaves the
// thread's current device as it was; buffers of several devices may go through one transport.
// It is ordered after all the work the host queued for that device before the call: on the
// legacy default stream, on the host's blocking streams and on a per-thread default stream
// (which the legacy stream waits for), exactly as a synchronous cudaMemcpy is. It is not ordered
// after work on the host's non-blocking streams: synchronise those first. When the call returns,
// its bytes are in place (a read) or in the file (a write), and nothing of it is in flight.
//
// The running CRC-32 is off until reset_crc(); from then on the bytes that read() and
// read_gpu() bring from the file are folded in, in arrival order, whatever their offsets.
// Bytes written are never folded in.
//
// Thread-safety: a transport carries no lock and is used by one thread at a time; distinct
// transports may be used on different threads at once.
class KESTO_IO_API IoTransport {
 public:
  virtual ~IoTransport() = default;

  // Host memory -> file.
  [[nodiscard]] virtual bool write(const void* src, size_t offset, size_t size) = 0;
  // File -> host memory.
  [[nodiscard]] virtual bool read(void* dst, size_t offset, size_t size) = 0;
  // Device memory -> file.
  [[nodiscard]] virtual bool write_gpu(const void* src, size_t offset, size_t size) = 0;
  // File -> device memory.
  [[nodiscard]] virtual bool read_gpu(void* dst, size_t offset, size_t size) = 0;
  // Same as read_gpu(dst, offset, size); the leading int is ignored.
  [[nodiscard]] virtual bool read_gpu(int device, void* dst, size_t offset, size_t size);

  // Switches the running CRC on and restarts it.
  virtual void reset_crc() = 0;
  // The finished CRC-32 of the bytes read since reset_crc(), or 0 while it was never on.
  virtual uint32_t crc32() const = 0;

  // The path the transport was constructed with.
  virtual const std::string& path() const = 0;
  // The file's length at open, raised by this transport's own writes.
  virtual size_t file_size() const = 0;
  // Whether GPUDirect Storage carried the last device transfer; when false, callers that
  // need a checksum of device data compute it themselves.
  virtual bool used_gds() const = 0;
  // A static name: "staged", "mmap", "gds", "gds+mt" or "gds(fallback)".
  virtual const char* transport_name() const = 0;

  // Announces a device buffer that is about to be the target of device transfers. Only the
  // GPUDirect Storage transport acts on it; the default accepts every buffer.
  [[nodiscard]] virtual bool register_buffer(void* buffer, size_t size);
  // Withdraws every announcement made on this transport. The destructor does not do it.
  virtual void deregister_all();

  // The operations below come after the first ones in the table, so that a transport built
  // against the first ones keeps its layout.
  //
  // Makes the bytes written so far durable: pushes anything the transport still buffers to the
  // file, then asks the kernel to put the file's data and size on stable storage (fsync). True
  // only when every step succeeded; a write is not durable until sync() returned true. The
  // default belongs to transports that cannot tell: it returns false.
  [[nodiscard]] virtual bool sync();
  // Flushes and closes the file now and reports what closing found (a deferred write error of
  // the file system, for example), which the destructor cannot. Afterwards every transfer and
  // sync() return false; closing again returns true. The default closes nothing and returns
  // true: the destructor is then the only close.
  [[nodiscard]] virtual bool close();
  // The errno of the last file operation of this transport that failed (a write, flush, sync or
  // close), 0 while none has, so that a caller can name the reason a call returned false.
  virtual int last_error() const;

  // Why the last device transfer did not take the way this transport prefers, so that a caller
  // can say why a load was slower than it should have been: for GdsTransport, why cuFile did not
  // carry it ("O_DIRECT refused: Invalid argument", "cuFileRead failed: CU_FILE_IO_ERROR (5044)"),
  // whether the host-staged path then ran or not. Empty while the preferred way carried the last
  // device transfer, before any, and for the transports that have one way only (the default).
  virtual std::string fallback_reason() const;

  // Which way carried the last device transfer; TransferWay::none before any. The default
  // belongs to transports that cannot tell.
  virtual TransferWay transfer_way() const;
  // read_gpu(), and, when this transport folded the CRC-32 of the bytes as they passed through
  // host memory, that CRC in *crc with *folded true: the CRC of exactly the bytes that went to
  // device memory, for a check that need not copy them back. *folded false when nothing was
  // folded (GPUDirect Storage, or a transport that keeps no CRC: the default). The running CRC
  // goes on as read_gpu() leaves it.
  [[nodiscard]] virtual bool read_gpu_folded(void* dst, size_t offset, size_t size, uint32_t* crc,
                                             bool* folded);
};

// Opens `path` with the transport that suits the request and returns it, open; never an empty
// pointer. `mode` is stdio-style: "wb" creates or truncates, "rb" opens for reading.
//   - IoPolicy::staged and IoPolicy::mmap always give StagedTransport and MmapTransport, and
//     IoLoc::host always StagedTransport; none of them looks at ZOR_GDS_ENABLED or loads cuFile.
//   - Otherwise ZOR_GDS_ENABLED set to 0 gives StagedTransport; IoPolicy::gds or the switch set
//     to non-zero demand GPUDirect Storage, and with IoPolicy::auto_ (or any other value) and
//     the switch unset it is only preferred. Then, when the cuFile driver is open, a
//     GdsTransport is built from config's gds_fallback, staging_bytes and gds_threads; if it
//     throws, a demand rethrows that exception and a preference silently gives StagedTransport.
//     Without the driver a demand throws std::runtime_error and a preference gives
//     StagedTransport.
// A file that cannot be opened throws the transport's "Failed to open file" error.
KESTO_IO_API std::unique_ptr<IoTransport> create_io_transport(const std::string& path,
                                                              const char* mode, IoLoc loc,
                                                              IoPolicy policy,
                                                              const IoConfig& config);

// create_io_transport(path, "rb", loc, policy, c) with c the process-wide configuration as
// it stands at the call (a gds_threads of 0 or less keeps the default of 4).
KESTO_IO_API std::unique_ptr<IoTransport> open_reader(const std::string& path, IoLoc loc,
                                                      IoPolicy policy);
// create_io_transport(path, "wb", loc, policy, c), as open_reader: the file is created or
// emptied.
KESTO_IO_API std::unique_ptr<IoTransport> open_writer(const std::string& path, IoLoc loc,
                                                      IoPolicy policy);

}  // namespace rtio
