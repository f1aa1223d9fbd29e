#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/io/export.h"
#include "common/io/io_transport.h"

// What a cudaStream_t points to, in the toolkit's runtime and in the emulated one alike: the
// stream-ordered load takes a stream without this header bringing in the runtime's.
struct CUstream_st;

namespace rtio {

namespace detail {
class LoadJob;
struct BulkLoadAccess;
}  // namespace detail

// One file of a bulk request: `size` bytes from offset 0 of `path`, checked against
// `expected_crc` when one is given.
struct BulkReadFile {
  // {path, size} stays the whole of a request that checks nothing, without a warning about the
  // fields it leaves out.
  BulkReadFile() = default;
  BulkReadFile(std::string file_path, uint64_t file_size,
               std::optional<uint32_t> crc = std::nullopt, uint64_t crc_start = 0)
      : path(std::move(file_path)), size(file_size), expected_crc(crc), crc_from(crc_start) {}

  std::string path;  // also decides the file's disk group
  uint64_t size = 0;
  // The CRC-32 that bytes `crc_from` to `size` must have once in device memory. Without it the
  // file is read as it is and no CRC is computed.
  std::optional<uint32_t> expected_crc;
  // Where the checked bytes begin: a header the CRC does not cover comes before. Must not
  // exceed `size`: a file with an expected CRC that begins past its end is a request error.
  uint64_t crc_from = 0;
};

// What became of one file of a bulk request.
enum class BulkFileStatus {
  not_read,  // never tried: the call failed or stopped before this file's turn
  read,      // every byte is in its buffer
  failed,    // tried, and it could not be opened or read
};

// One file's part of a bulk read, in the words a caller can show a person.
struct BulkFileOutcome {
  std::string path;
  BulkFileStatus status = BulkFileStatus::not_read;
  // transport_name() of the transport that carried the file (or tried to), after any fallback
  // within it: "staged", "mmap", "gds", "gds+mt" or "gds(fallback)"; empty when none was opened.
  std::string transport;
  // The way that carried it, as the transport tells (IoTransport::transfer_way()): compare this,
  // not the name, to tell a fallback; TransferWay::none when no transport was opened.
  TransferWay way = TransferWay::none;
  uint64_t bytes = 0;  // bytes placed in device memory: the file's size when read, else 0
  double seconds =
      0.0;  // from the open of the file to the end of its read, deregistration included
  // Why GPUDirect Storage, though chosen, did not carry the file (IoTransport::fallback_reason());
  // empty when it did or was never chosen.
  std::string fallback_reason;
  // Why the file failed or was not read: the text of what was thrown, the errno's words, what
  // the transport gave as the reason, a CRC that is not the expected one; empty when it was read.
  std::string reason;
  // Whether the file's bytes arrived and their CRCs below were computed: only for a file with an
  // expected CRC. A file that arrived with another CRC is `failed` with this set.
  bool crc_checked = false;
  bool crc_ok = false;      // checked, and `crc32` equals the expected CRC
  uint32_t crc32 = 0;       // of bytes `crc_from` to the end, as they are in device memory
  uint32_t file_crc32 = 0;  // of the whole file, as it is in device memory
};

// What a bulk read reports.
struct BulkReadResult {
  bool ok = false;       // every file was read (also for an empty request)
  double seconds = 0.0;  // wall-clock time of the read phase
  uint64_t bytes = 0;    // sum of the sizes of all files of the request, read or not
  // transport_name() of the transport that read the reported file: the first file of disk
  // group 0 for read(), the first file completed for read_reuse_buffer(), the only file for
  // the single-file read(), the first file for submit_on_stream(); empty when that file was not
  // read.
  std::string transport;
  // One record per requested file, in request order (none for an empty request).
  std::vector<BulkFileOutcome> files;
};

// Told the bytes read so far in one call, after each file that was read.
using BulkReadProgress = std::function<void(uint64_t bytes_done_total)>;

// A bulk load running beside its caller (IoBulkReader::submit, submit_on_stream). It owns copies
// of its request; the reader it came from and the caller's lists may go away. The buffers may
// not: they are written until the load is done. No work of the load outlives its handle: the
// destructor (and a move assignment over a running load) cancels it and waits for it.
//
// One thread uses a handle at a time, except cancel(), which any thread may call at any time.
// An empty handle (default-made or moved from) is ready, and its result has ok false and no
// files.
class KESTO_IO_API BulkLoad {
 public:
  BulkLoad() noexcept;
  ~BulkLoad();
  BulkLoad(BulkLoad&& other) noexcept;
  BulkLoad& operator=(BulkLoad&& other) noexcept;
  BulkLoad(const BulkLoad&) = delete;
  BulkLoad& operator=(const BulkLoad&) = delete;

  // Whether the handle holds a load.
  bool valid() const noexcept { return job_ != nullptr; }
  // Whether the load is done, so that wait() returns at once.
  bool ready() const;
  // Waits until the load is done or `timeout` has passed; true when it is done.
  template <typename Rep, typename Period>
  bool wait_for(const std::chrono::duration<Rep, Period>& timeout) const {
    return wait_for_nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }
  // Waits until the load is done and gives its result, the same on every call.
  const BulkReadResult& wait();
  // Reads no file that has not begun: those end not_read, saying the load was cancelled, and
  // the result's ok is false. A file being read finishes (and counts as read when it arrives). A
  // load already done is left as it is. Returns at once; wait() tells when the load stopped.
  void cancel() noexcept;

 private:
  friend struct detail::BulkLoadAccess;
  explicit BulkLoad(std::unique_ptr<detail::LoadJob> job) noexcept;
  bool wait_for_nanoseconds(std::chrono::nanoseconds timeout) const;

  std::unique_ptr<detail::LoadJob> job_;
};

// Loads many files spread over several local disks into CUDA device memory, one worker
// thread per disk and one file at a time on each disk.
//
// A file belongs to the disk whose path is the longest prefix of the file's path, compared
// byte by byte (no separator is needed after the prefix: "/mnt/nvme1" also claims
// "/mnt/nvme10/x" unless "/mnt/nvme10" is a disk too); of two equal matches the earlier disk
// wins, an empty disk path never matches, and a file that matches no disk belongs to disk 0.
// There is always at least one disk group, even without disk paths.
//
// Every file is read through a transport of its own that open_reader() makes with the
// reader's policy; the destination is registered with it before the read and deregistered
// after it, on every path. A failure on one disk stops the others before their next file;
// files already read stay in their buffers. A file with an expected CRC is checked in the same
// pass, from the bytes the transport carried through host memory, or copied back from device
// memory when GPUDirect Storage carried them (by read(buffers), on threads of the call's own
// while the disk's next file is read, a next file into the same memory waiting for the check
// first); a CRC that differs fails that file and the call
// but stops no disk (the bytes did arrive, so every damaged file can be named at once), and is
// not logged: the outcome's reason says it. Failures are logged at err and reported by the
// result's `ok`; request errors open no file and start no thread. No call leaves a thread
// running, but for the loads submit() and submit_on_stream() start, whose threads belong to their
// handle.
//
// The reader holds only its construction arguments and a progress callback; calls on it may run
// on several threads at once. Every result also tells, file by file, what became of each.
class KESTO_IO_API IoBulkReader {
 public:
  // Stores the arguments; checks no path and does no I/O. `count_setting` below 1 is kept
  // as 1.
  IoBulkReader(IoPolicy policy, std::vector<std::string> disk_paths, int count_setting);

  // The disk group of `path` (see above): an index into disk_paths(), or 0.
  int disk_group_for_path(const std::string& path) const;

  // Reads files[i] into buffers[i] for every i; each buffer holds at least its file's size
  // in device memory, of any device: every file is read, and checked, on the device that owns
  // its buffer, and one request may mix buffers of several devices. Lists of different lengths
  // are a request error. A request of one file is the single-file read below; otherwise each
  // disk group gets a worker thread.
  BulkReadResult read(const std::vector<BulkReadFile>& files,
                      const std::vector<void*>& buffers) const;

  // Streams every file of disk group g into the start of disk_bufs[g], each file
  // overwriting the one before: afterwards each disk buffer holds the last file of its disk.
  // Needs at least one buffer of disk_buf_size bytes per disk group (extra buffers stay
  // untouched); a file larger than disk_buf_size fails the call without being opened. Even
  // a single file is read on a worker thread.
  BulkReadResult read_reuse_buffer(const std::vector<BulkReadFile>& files,
                                   const std::vector<void*>& disk_bufs,
                                   uint64_t disk_buf_size) const;

  // Reads `size` bytes of `path` into `buf` on the calling thread, on the device that owns
  // `buf`. Nothing is caught: what open_reader() or the transport throws reaches the
  // caller (the registration of `buf` is withdrawn and the transport closed on the way).
  // `transport` and `bytes` are filled even when the read fails; a failed read is not logged.
  BulkReadResult read(const std::string& path, void* buf, uint64_t size) const;

  // read(files, buffers) beside the caller: returns at once with a handle whose wait() gives the
  // result read() would give, the progress callback told after each file as read() tells it.
  // Request errors are found before it returns: they are logged at err, start nothing, and give
  // a handle that is ready with read()'s result for them. The one difference: where read() of a
  // single file would throw, the load's file fails with the exception's words, logged at err as
  // a file that fails among many. Any number of loads may be in flight at once.
  BulkLoad submit(std::vector<BulkReadFile> files, std::vector<void*> buffers) const;

  // A load ordered on `stream` (a cudaStream_t of the device current on the calling thread,
  // which owns every buffer): the work queued on `stream` after this call, kernels and copies,
  // sees the files' bytes in their buffers. The files are read on a thread of the load's own into
  // pinned staging of the staging size (IoConfig::staging_bytes), two chunks of it; every chunk
  // goes to its buffer by a copy queued on `stream`, behind a host function
  // (cudaLaunchHostFunc) that returns once the reading thread has filled the chunk's staging.
  // That thread waits only for the disk and for the stream's own earlier copies, and makes no
  // CUDA call, so the stream's wait depends on no other CUDA work, as the runtime requires of a
  // host function. Files are read one after another in request order, each through
  // open_reader(path, IoLoc::host, policy()), and checked against their expected CRC from the
  // staged bytes.
  //
  // The stream cannot tell a failure: a file that fails, or is left not read by a failure or
  // cancel(), leaves its buffer with undefined bytes once the stream has passed the load. The
  // handle's result tells which files arrived; it is ready once the stream has done the last
  // copy, so wait() also waits for the stream's earlier work. A request error is logged at err
  // and queues nothing. A runtime call that fails while the chunks are queued (a stream the
  // runtime does not know fails the first) is logged at err and stops the load there: the file
  // it was queuing fails with the CUDA error's words, the later files are not read, and this call
  // waits for the stream to do what was queued before it returns. The progress callback is called
  // from the load's thread while the stream may still wait for it: it must not wait for the
  // stream. The reader's settings, progress callback included, are taken when the load is
  // submitted.
  BulkLoad submit_on_stream(std::vector<BulkReadFile> files, std::vector<void*> buffers,
                            CUstream_st* stream) const;

  // Calls `progress` after each file that was read, with the call's bytes read so far, from the
  // thread that read the file: several workers may call it at once, and a total may arrive after
  // a larger one (the largest seen is the latest). It must be cheap and must not throw. An empty
  // function turns it off. Set it before the reads that should report, not during one.
  void set_progress(BulkReadProgress progress);
  const BulkReadProgress& progress() const { return progress_; }

  IoPolicy policy() const { return policy_; }
  const std::vector<std::string>& disk_paths() const { return disk_paths_; }
  // The number of disk groups: the number of disk paths, at least 1.
  size_t num_disks() const;
  int count_setting() const { return count_setting_; }

 private:
  IoPolicy policy_;
  std::vector<std::string> disk_paths_;
  int count_setting_;
  BulkReadProgress progress_;
};

}  // namespace rtio
