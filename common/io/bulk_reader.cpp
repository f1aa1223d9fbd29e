#include "common/io/bulk_reader.h"

#include <cuda_runtime_api.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/io/crc32.h"
#include "common/io/defaults.h"
#include "common/io/detail/bulk_read.h"
#include "common/io/detail/checked_read.h"
#include "common/io/detail/load_job.h"
#include "common/io/detail/stream_load.h"
#include "common/io/detail/io_config_internal.h"
#include "common/io/io_config.h"
#include "common/io/detail/worker_group.h"

namespace rtio {
namespace {

// Elapsed time is taken from the monotonic clock: a wall-clock step during a load must not
// make its duration negative.
using Clock = std::chrono::steady_clock;

// For each disk group, the indices of its files in request order.
using Groups = std::vector<std::vector<size_t>>;

double seconds_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return static_cast<double>(elapsed.count()) / 1e9;
}

uint64_t total_bytes(const std::vector<BulkReadFile>& files) {
  uint64_t bytes = 0;
  for (const BulkReadFile& file : files) bytes += file.size;
  return bytes;
}

Groups group_files(const IoBulkReader& reader, const std::vector<BulkReadFile>& files) {
  Groups groups(reader.num_disks());
  for (size_t i = 0; i < files.size(); ++i) {
    groups[static_cast<size_t>(reader.disk_group_for_path(files[i].path))].push_back(i);
  }
  return groups;
}

// One record per requested file, each not read yet.
std::vector<BulkFileOutcome> untouched(const std::vector<BulkReadFile>& files) {
  std::vector<BulkFileOutcome> outcomes(files.size());
  for (size_t i = 0; i < files.size(); ++i) outcomes[i].path = files[i].path;
  return outcomes;
}

// Gives every file that was not read `reason`.
void explain_not_read(std::vector<BulkFileOutcome>& outcomes, const std::string& reason) {
  for (BulkFileOutcome& outcome : outcomes) {
    if (outcome.status == BulkFileStatus::not_read && outcome.reason.empty())
      outcome.reason = reason;
  }
}

constexpr const char* kNotStdException = "an exception that is not a std::exception";

std::string system_text(int error) {
  char buffer[128];
  return strerror_r(error, buffer, sizeof buffer);
}

// Why read_gpu returned false, from what the transport can tell.
std::string read_failure(const IoTransport& transport, uint64_t size) {
  std::string reason = "reading " + std::to_string(size) + " bytes into device memory failed";
  const std::string fallback = transport.fallback_reason();
  if (!fallback.empty()) reason += " (GPUDirect Storage: " + fallback + ")";
  if (transport.last_error() != 0) reason += ": " + system_text(transport.last_error());
  return reason;
}

std::unique_ptr<IoTransport> open_file(const detail::BulkReadSeams& seams, const std::string& path,
                                       IoPolicy policy) {
  std::unique_ptr<IoTransport> transport = seams.open(path, policy);
  if (!transport) throw std::runtime_error("no transport for " + path);
  return transport;
}

// Announces a destination to one file's transport and withdraws it when the read is over,
// however it ends: a registration must not outlive its transport.
class BufferRegistration {
 public:
  BufferRegistration(IoTransport& transport, void* buffer, uint64_t size) : transport_(transport) {
    // A refusal only costs speed: the transport has warned, and read_gpu() then registers the
    // destination for the one read itself, or reads without a registration.
    static_cast<void>(transport_.register_buffer(buffer, size));
  }
  ~BufferRegistration() { transport_.deregister_all(); }
  BufferRegistration(const BufferRegistration&) = delete;
  BufferRegistration& operator=(const BufferRegistration&) = delete;

 private:
  IoTransport& transport_;
};

// What one call shares with its workers. Everything but the flags and the name is only read.
// Each worker writes only the outcomes of its own files.
struct Call {
  Call(const IoBulkReader& the_reader, const std::vector<BulkReadFile>& the_files,
       const detail::BulkReadSeams& the_seams, const detail::StopFlag* the_cancel = nullptr)
      : reader(the_reader),
        files(the_files),
        seams(the_seams),
        cancel(the_cancel),
        outcomes(untouched(the_files)) {}

  const IoBulkReader& reader;
  const std::vector<BulkReadFile>& files;
  const detail::BulkReadSeams& seams;
  const detail::StopFlag* cancel;  // raised by the caller of a submitted load; null for read()
  detail::StopFlag failed;
  std::atomic<bool> damaged{false};    // a file arrived with another CRC than expected
  std::atomic<bool> cancelled{false};  // a cancel left a file not read
  std::mutex name_mutex;
  std::string recorded_name;
  std::vector<BulkFileOutcome> outcomes;
  std::atomic<uint64_t> bytes_done{0};

  bool stopped() const { return failed.raised(); }
  void fail() { failed.raise(); }
  void count_read(uint64_t bytes) {
    const uint64_t total = bytes_done.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (reader.progress()) reader.progress()(total);
  }
};

// The open of file i failed with `reason`: logs it and fails the call.
bool open_failed(Call& call, size_t i, std::string reason) {
  spdlog::error("[io] Failed to open reader for {}", call.files[i].path);
  BulkFileOutcome& outcome = call.outcomes[i];
  outcome.status = BulkFileStatus::failed;
  outcome.reason = "cannot open: " + std::move(reason);
  call.fail();
  return false;
}

std::string crc_words(uint32_t crc) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", crc);
  return text;
}

// Stores the CRCs of bytes [0, crc_from) and [crc_from, size) of `file` in `outcome`, with the
// verdict.
void record_crcs(const BulkReadFile& file, const detail::ReadCrcs& crcs, BulkFileOutcome& outcome) {
  outcome.crc_checked = true;
  outcome.crc32 = crcs.rest;
  outcome.file_crc32 =
      Crc32::combine(crcs.head, crcs.rest, static_cast<size_t>(file.size - file.crc_from));
  outcome.crc_ok = crcs.rest == *file.expected_crc;
}

// The device CRC check of `file`, read into `dst`: its bytes copied back from device memory in
// chunks of the staging size, with `place` in parts at once (detail::device_crcs). Throws the
// CUDA error text when a copy fails.
void check_on_device(const BulkReadFile& file, const void* dst, BulkFileOutcome& outcome,
                     const detail::TaskPlace* place = nullptr) {
  record_crcs(file,
              detail::device_crcs(dst, file.size, file.crc_from,
                                  get_global_io_config().staging_bytes, place),
              outcome);
}

// Reads `file` into `dst`; with an expected CRC, also its CRCs into `outcome`, from the bytes
// as they passed when the transport folded them (detail::read_checked), else copied back from
// device memory after the read: here, or, when `device_check_left` is given, by the caller,
// which is told so through it.
bool read_checked(IoTransport& transport, const BulkReadFile& file, void* dst,
                  BulkFileOutcome& outcome, bool* device_check_left = nullptr) {
  if (!file.expected_crc) return transport.read_gpu(dst, 0, file.size);
  detail::ReadCrcs crcs;
  bool folded = false;
  if (!detail::read_checked(transport, dst, file.size, file.crc_from, &crcs, &folded)) {
    return false;
  }
  if (folded) {
    record_crcs(file, crcs, outcome);
  } else if (device_check_left != nullptr) {
    *device_check_left = true;
  } else {
    check_on_device(file, dst, outcome);
  }
  return true;
}

// Turns a read file whose CRC is not the expected one into a failed one; true when it was.
bool failed_crc(const BulkReadFile& file, BulkFileOutcome& outcome) {
  if (!outcome.crc_checked || outcome.crc_ok) return false;
  outcome.status = BulkFileStatus::failed;
  outcome.bytes = 0;
  outcome.reason = "CRC " + crc_words(outcome.crc32) + " in device memory, the index says " +
                   crc_words(*file.expected_crc);
  return true;
}

// Reads `file` into `dst` through `transport`, with `registered_bytes` of `dst` announced to it
// and the CRCs in `outcome` (or the device check left to the caller, as read_checked says);
// what read_gpu threw, in words, lands in `thrown`.
bool read_through(IoTransport& transport, const BulkReadFile& file, void* dst,
                  uint64_t registered_bytes, BulkFileOutcome& outcome, std::string& thrown,
                  bool* device_check_left) {
  try {
    BufferRegistration registration(transport, dst, registered_bytes);
    return read_checked(transport, file, dst, outcome, device_check_left);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = kNotStdException;
  }
  return false;
}

// A file whose bytes arrived: a CRC other than the expected one fails the call, but the worker
// goes on; otherwise it is read.
void settle_arrived(Call& call, size_t i, Clock::time_point start) {
  const BulkReadFile& file = call.files[i];
  BulkFileOutcome& outcome = call.outcomes[i];
  outcome.seconds = seconds_since(start);
  if (failed_crc(file, outcome)) {
    call.damaged.store(true, std::memory_order_relaxed);
    return;
  }
  outcome.status = BulkFileStatus::read;
  outcome.bytes = file.size;
  call.count_read(file.size);
}

// A file that did not arrive, for `reason`: logged, and the call fails.
void settle_failed(Call& call, size_t i, std::string reason) {
  call.outcomes[i].status = BulkFileStatus::failed;
  call.outcomes[i].reason = std::move(reason);
  spdlog::error("[io] read_gpu failed for {}", call.files[i].path);
  call.fail();
}

// The device CRC check of file i, read into `dst`, and how the file then stands.
void check_and_settle(Call& call, size_t i, const void* dst, Clock::time_point start) {
  try {
    const detail::TaskPlace place = call.seams.place();
    check_on_device(call.files[i], dst, call.outcomes[i], &place);
  } catch (const std::exception& e) {
    settle_failed(call, i, e.what());
    return;
  }
  settle_arrived(call, i, start);
}

// Checks, as a task beside the lane, the device CRC of the file a lane has just read, while the
// lane reads its next one: GPUDirect Storage leaves no host copy to fold as the bytes pass, so
// the bytes are copied back. One check at a time per lane; one that cannot be started runs on the
// lane's thread instead. Waits for the check on the way out.
class DeviceCheckBehind {
 public:
  explicit DeviceCheckBehind(const detail::TaskPlace& place) : task_(place, never_raised_, 1) {}
  ~DeviceCheckBehind() { wait(); }
  DeviceCheckBehind(const DeviceCheckBehind&) = delete;
  DeviceCheckBehind& operator=(const DeviceCheckBehind&) = delete;

  // Starts the check of file i, read into `dst`, once the one before is done.
  void start(Call& call, size_t i, const void* dst, Clock::time_point start) {
    wait();
    const auto* const begin = static_cast<const uint8_t*>(dst);
    if (!task_.start([&call, i, dst, start] { check_and_settle(call, i, dst, start); })) {
      check_and_settle(call, i, dst, start);
      return;
    }
    checking_ = {begin, begin + call.files[i].size};
  }

  // Waits for the running check when its bytes overlap [dst, dst + size), which the next read
  // is about to write.
  void wait_for_overlap(const void* dst, uint64_t size) {
    const auto* const begin = static_cast<const uint8_t*>(dst);
    if (begin < checking_.second && checking_.first < begin + size) wait();
  }

  void wait() {
    task_.join();
    checking_ = {nullptr, nullptr};
  }

 private:
  detail::StopFlag never_raised_;  // a check's failure is the file's, not the call's
  detail::WorkerGroup task_;
  std::pair<const uint8_t*, const uint8_t*> checking_{nullptr, nullptr};
};

// Reads file i into `dst`, with `registered_bytes` of `dst` announced to its transport, and
// records how that went in the file's outcome; with `behind`, a device CRC check is left to it.
// When the file cannot be opened or read, logs, fails the call and returns false, the failure
// told before the transport is closed. A file that arrived with another CRC than expected fails
// the call too, but returns true: the worker goes on. Throws nothing.
bool read_file_into(Call& call, size_t i, void* dst, uint64_t registered_bytes,
                    DeviceCheckBehind* behind = nullptr) {
  const BulkReadFile& file = call.files[i];
  BulkFileOutcome& outcome = call.outcomes[i];
  const Clock::time_point start = Clock::now();
  std::unique_ptr<IoTransport> transport;
  try {
    transport = open_file(call.seams, file.path, call.reader.policy());
  } catch (const std::exception& e) {
    return open_failed(call, i, e.what());
  } catch (...) {
    return open_failed(call, i, kNotStdException);
  }
  std::string thrown;
  bool device_check_left = false;
  const bool ok = read_through(*transport, file, dst, registered_bytes, outcome, thrown,
                               behind != nullptr ? &device_check_left : nullptr);
  outcome.transport = transport->transport_name();
  outcome.fallback_reason = transport->fallback_reason();
  outcome.way = transport->transfer_way();
  if (ok && device_check_left) {
    behind->start(call, i, dst, start);
    return true;
  }
  if (ok) {
    settle_arrived(call, i, start);
    return true;
  }
  outcome.seconds = seconds_since(start);
  settle_failed(call, i, thrown.empty() ? read_failure(*transport, file.size) : thrown);
  return false;
}

// The files of one disk group, handed out to its lanes in request order.
struct GroupQueue {
  explicit GroupQueue(const std::vector<size_t>& the_files) : files(the_files) {}

  const std::vector<size_t>& files;
  std::atomic<size_t> next{0};
};

// Whether a cancel stops the call before its next file.
bool cancelled(const Call& call) { return call.cancel != nullptr && call.cancel->raised(); }

// Hands the lane the next file of its group, as its position n in the group; false when none is
// left or the call failed elsewhere (their reason is left to run_workers). A cancel leaves every
// file handed out after it not read, saying why.
bool take_next(Call& call, GroupQueue& queue, size_t& n) {
  for (;;) {
    if (call.stopped()) return false;
    n = queue.next.fetch_add(1, std::memory_order_relaxed);
    if (n >= queue.files.size()) return false;
    if (!cancelled(call)) return true;
    call.outcomes[queue.files[n]].reason = detail::kCancelled;
    call.cancelled.store(true, std::memory_order_relaxed);
  }
}

void read_lane(Call& call, GroupQueue& queue, const std::vector<void*>& buffers,
               bool reports_name) {
  DeviceCheckBehind behind(call.seams.place());
  for (size_t n = 0; take_next(call, queue, n);) {
    const size_t i = queue.files[n];
    behind.wait_for_overlap(buffers[i], call.files[i].size);
    if (!read_file_into(call, i, buffers[i], call.files[i].size, &behind)) return;
    // Only the lane of group 0 that reads its first file gets here with both, so the name needs
    // no lock.
    if (reports_name && n == 0) call.recorded_name = call.outcomes[i].transport;
  }
}

// The one lane of a group whose files all go through one disk buffer, one after another.
void reuse_buffer_lane(Call& call, GroupQueue& queue, void* disk_buf, uint64_t disk_buf_size) {
  for (size_t n = 0; take_next(call, queue, n);) {
    const size_t i = queue.files[n];
    const BulkReadFile& file = call.files[i];
    if (file.size > disk_buf_size) {
      spdlog::error("[io] File {} ({} bytes) exceeds disk buffer size ({})", file.path, file.size,
                    disk_buf_size);
      call.outcomes[i].status = BulkFileStatus::failed;
      call.outcomes[i].reason = std::to_string(file.size) + " bytes, more than the disk buffer's " +
                                std::to_string(disk_buf_size);
      call.fail();
      return;
    }
    if (!read_file_into(call, i, disk_buf, disk_buf_size)) return;
    std::lock_guard<std::mutex> lock(call.name_mutex);
    if (call.recorded_name.empty()) call.recorded_name = call.outcomes[i].transport;
  }
}

// Runs up to `lanes` tasks of work(g, queue) for every non-empty group g, each lane reading the
// group's files as they are handed out, so that a disk has up to `lanes` files in flight; waits
// for them all and fills the result. A task that cannot be started fails the call: the lanes
// already running see the flag before their next file, and all of them are done before the error
// is told.
BulkReadResult run_workers(Call& call, const Groups& groups, size_t lanes,
                           const std::function<void(size_t group, GroupQueue& queue)>& work) {
  std::vector<std::unique_ptr<GroupQueue>> queues;
  queues.reserve(groups.size());
  size_t tasks = 0;
  for (const auto& group : groups) {
    queues.push_back(std::make_unique<GroupQueue>(group));
    tasks += std::min(lanes, group.size());
  }
  detail::WorkerGroup workers(call.seams.place(), call.failed, tasks);

  const Clock::time_point start = Clock::now();
  for (size_t g = 0; g < groups.size() && !workers.start_failed(); ++g) {
    GroupQueue& queue = *queues[g];
    for (size_t l = 0; l < std::min(lanes, groups[g].size()); ++l) {
      if (!workers.start([&work, g, &queue] { work(g, queue); })) break;
    }
  }
  workers.join();

  BulkReadResult result;
  result.seconds = seconds_since(start);
  if (workers.start_failed()) {
    spdlog::error("[io] Failed to start worker thread: {}", workers.start_error());
    explain_not_read(call.outcomes,
                     "not read: a worker thread could not be started: " + workers.start_error());
  }
  explain_not_read(call.outcomes, "not read: the load stopped after another file failed");
  result.bytes = total_bytes(call.files);
  result.transport = std::move(call.recorded_name);
  result.ok = !call.stopped() && !call.damaged.load(std::memory_order_relaxed) &&
              !call.cancelled.load(std::memory_order_relaxed);
  result.files = std::move(call.outcomes);
  return result;
}

// A submitted load of one file, on the load's own thread: read as a worker reads, so that what
// the single-file read() would throw fails the file instead.
BulkReadResult read_one_beside(Call& call, void* buffer) {
  const Clock::time_point start = Clock::now();
  if (cancelled(call)) {
    call.outcomes[0].reason = detail::kCancelled;
    call.cancelled.store(true, std::memory_order_relaxed);
  } else {
    static_cast<void>(read_file_into(call, 0, buffer, call.files[0].size));
  }
  BulkReadResult result;
  result.seconds = seconds_since(start);
  result.bytes = call.files[0].size;
  result.transport = call.outcomes[0].transport;
  result.ok = call.outcomes[0].status == BulkFileStatus::read;
  result.files = std::move(call.outcomes);
  return result;
}

// What the caller gets of the single-file path; what is thrown passes through to it.
BulkReadResult read_on_calling_thread(const IoBulkReader& reader, const BulkReadFile& file,
                                      void* buf, const detail::BulkReadSeams& seams) {
  BulkReadResult result;
  result.files = untouched({file});
  BulkFileOutcome& outcome = result.files.front();
  const Clock::time_point start = Clock::now();
  std::unique_ptr<IoTransport> transport = open_file(seams, file.path, reader.policy());
  bool ok = false;
  {
    BufferRegistration registration(*transport, buf, file.size);
    ok = read_checked(*transport, file, buf, outcome);
    result.transport = transport->transport_name();
  }
  result.seconds = seconds_since(start);
  result.bytes = file.size;
  outcome.transport = result.transport;
  outcome.fallback_reason = transport->fallback_reason();
  outcome.way = transport->transfer_way();
  outcome.seconds = result.seconds;
  outcome.status = ok ? BulkFileStatus::read : BulkFileStatus::failed;
  outcome.bytes = ok ? file.size : 0;
  if (!ok) outcome.reason = read_failure(*transport, file.size);
  if (ok && failed_crc(file, outcome)) ok = false;
  if (ok && reader.progress()) reader.progress()(file.size);
  result.ok = ok;
  return result;
}

// A file whose check would begin past its end: a request error, found before anything opens.
// Its words, or empty when every file is sound.
std::string request_error(const std::vector<BulkReadFile>& files) {
  for (const BulkReadFile& file : files) {
    if (file.expected_crc && file.crc_from > file.size) {
      return file.path + ": the CRC is to start at byte " + std::to_string(file.crc_from) + " of " +
             std::to_string(file.size);
    }
  }
  return {};
}

// The result of a load whose thread could not be started: logged, and every file not read.
BulkReadResult unstarted(const std::vector<BulkReadFile>& files, const std::string& error) {
  spdlog::error("[io] Failed to start worker thread: {}", error);
  BulkReadResult result;
  result.files = untouched(files);
  result.bytes = total_bytes(files);
  explain_not_read(result.files, "not read: a worker thread could not be started: " + error);
  return result;
}

// The result of a request refused before any file was opened: logged, and every file not read.
BulkReadResult refused_request(const char* call, const std::vector<BulkReadFile>& files,
                               const std::string& error) {
  spdlog::error("[io] {}(): {}", call, error);
  BulkReadResult result;
  result.files = untouched(files);
  explain_not_read(result.files, "not read: " + error);
  return result;
}

// What a submitted load keeps of its request.
struct Request {
  IoBulkReader reader;
  std::vector<BulkReadFile> files;
  std::vector<void*> buffers;
  detail::BulkReadSeams seams;
};

// ---------------------------------------------------------------------------------------------
// The stream-ordered load (see detail/stream_load.h for why it is built so)

// Where one chunk of a stream-ordered load comes from.
struct Chunk {
  size_t file;
  uint64_t offset;
  uint64_t size;
};

// What a stream-ordered load owns: its request, the chunks it is cut into, and its ring.
struct StreamLoad {
  IoBulkReader reader;
  std::vector<BulkReadFile> files;
  std::vector<void*> buffers;
  detail::StreamLoadSeams seams;
  std::vector<Chunk> chunks;
  std::vector<size_t> chunk_end;  // per file: one past its last chunk
  std::unique_ptr<detail::StagingRing> ring;
};

// Cuts every file into chunks of at most `chunk_bytes`, in request order.
void cut_into_chunks(StreamLoad& load, uint64_t chunk_bytes) {
  for (size_t i = 0; i < load.files.size(); ++i) {
    for (uint64_t offset = 0; offset < load.files[i].size; offset += chunk_bytes) {
      load.chunks.push_back({i, offset, std::min(chunk_bytes, load.files[i].size - offset)});
    }
    load.chunk_end.push_back(load.chunks.size());
  }
}

// The chunk size of a load: the staging size, but no larger than its largest file.
uint64_t chunk_size_for(const std::vector<BulkReadFile>& files, size_t chunk_bytes) {
  uint64_t largest = 1;
  for (const BulkReadFile& file : files) largest = std::max(largest, file.size);
  const uint64_t staging = chunk_bytes != 0 ? chunk_bytes : get_global_io_config().staging_bytes;
  return std::min(largest, staging != 0 ? staging : defaults::kStagingBytes);
}

// What the reading thread of a stream-ordered load keeps of it.
struct StreamReading {
  explicit StreamReading(StreamLoad& the_load)
      : load(the_load), outcomes(untouched(the_load.files)), staged(the_load.files.size()) {}

  StreamLoad& load;
  std::vector<BulkFileOutcome> outcomes;
  std::vector<bool> staged;  // every byte went into the ring, with the expected CRC if one was
  size_t settled = 0;        // files the thread is done with, in order
  size_t told = 0;           // files told read (or found not to be), in order
  uint64_t bytes_done = 0;
  bool failed = false;
  bool damaged = false;
  bool cancelled = false;
};

// Tells every settled file whose chunks the stream has all copied: a staged one is read now.
void tell_copied(StreamReading& r, size_t copied) {
  for (; r.told < r.settled && r.load.chunk_end[r.told] <= copied; ++r.told) {
    if (!r.staged[r.told]) continue;
    BulkFileOutcome& outcome = r.outcomes[r.told];
    outcome.status = BulkFileStatus::read;
    outcome.bytes = r.load.files[r.told].size;
    r.bytes_done += outcome.bytes;
    if (r.load.reader.progress()) r.load.reader.progress()(r.bytes_done);
  }
}

// File i failed, for `reason`: the load stops.
bool stage_failed(StreamReading& r, size_t i, std::string reason) {
  r.outcomes[i].status = BulkFileStatus::failed;
  r.outcomes[i].reason = std::move(reason);
  r.failed = true;
  return false;
}

// The CRCs of a file's bytes before and from crc_from, folded chunk by chunk.
struct StagedCrcs {
  Crc32 head;
  Crc32 rest;

  void fold(const BulkReadFile& file, const uint8_t* bytes, uint64_t offset, uint64_t size) {
    const uint64_t split = std::clamp(file.crc_from, offset, offset + size) - offset;
    head.update(bytes, static_cast<size_t>(split));
    rest.update(bytes + split, static_cast<size_t>(size - split));
  }
};

// Reads `n` bytes at `offset` of the file into `into`; the failure in words, or empty.
std::string host_read(IoTransport& transport, uint8_t* into, uint64_t offset, uint64_t n) {
  try {
    if (transport.read(into, static_cast<size_t>(offset), static_cast<size_t>(n))) return {};
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return kNotStdException;
  }
  std::string reason = "reading " + std::to_string(n) + " bytes at byte " + std::to_string(offset) +
                       " into staging failed";
  if (transport.last_error() != 0) reason += ": " + system_text(transport.last_error());
  return reason;
}

// Reads file i, whose chunks begin at `first`, into the ring chunk by chunk and checks its CRC.
// False when it failed so that the load stops; a CRC other than the expected one fails the file
// but not the load.
bool stage_file(StreamReading& r, size_t i, size_t first) {
  const BulkReadFile& file = r.load.files[i];
  BulkFileOutcome& outcome = r.outcomes[i];
  const Clock::time_point start = Clock::now();
  std::unique_ptr<IoTransport> transport;
  try {
    transport = open_file({r.load.seams.open_host, r.load.seams.start_thread, r.load.seams.pool},
                          file.path, r.load.reader.policy());
  } catch (const std::exception& e) {
    spdlog::error("[io] Failed to open reader for {}", file.path);
    return stage_failed(r, i, "cannot open: " + std::string(e.what()));
  } catch (...) {
    spdlog::error("[io] Failed to open reader for {}", file.path);
    return stage_failed(r, i, "cannot open: " + std::string(kNotStdException));
  }
  outcome.transport = transport->transport_name();
  StagedCrcs crcs;
  for (size_t k = first; k < r.load.chunk_end[i]; ++k) {
    tell_copied(r, r.load.ring->copied());
    const Chunk& chunk = r.load.chunks[k];
    uint8_t* const into = r.load.ring->buffer_for(k);
    // Sending stopped before this chunk, and said so in the log.
    if (into == nullptr) return stage_failed(r, i, r.load.ring->send_error());
    if (std::string error = host_read(*transport, into, chunk.offset, chunk.size); !error.empty()) {
      spdlog::error("[io] Failed to read {} into staging", file.path);
      return stage_failed(r, i, std::move(error));
    }
    if (file.expected_crc) crcs.fold(file, into, chunk.offset, chunk.size);
    r.load.ring->filled(k);
  }
  outcome.way = transport->transfer_way();
  outcome.seconds = seconds_since(start);
  if (file.expected_crc) {
    record_crcs(file, {crcs.head.finalize(), crcs.rest.finalize()}, outcome);
    if (failed_crc(file, outcome)) {
      r.damaged = true;
      return true;
    }
  }
  r.staged[i] = true;
  return true;
}

// The body of a stream-ordered load, on its own thread: every file into the ring until one
// fails or the load is cancelled, then waits for the stream to have copied whatever was sent.
BulkReadResult run_stream_load(StreamLoad& load, const detail::StopFlag& cancel) {
  const Clock::time_point start = Clock::now();
  StreamReading r(load);
  for (size_t i = 0; i < load.files.size(); ++i) {
    if (cancel.raised()) {
      for (size_t k = i; k < load.files.size(); ++k) r.outcomes[k].reason = detail::kCancelled;
      r.cancelled = true;
      break;
    }
    const bool go_on = stage_file(r, i, i == 0 ? 0 : load.chunk_end[i - 1]);
    r.settled = i + 1;
    if (!go_on) break;
  }
  r.settled = load.files.size();
  load.ring->abandon();
  load.ring->finish([&r](size_t copied) { tell_copied(r, copied); });
  tell_copied(r, load.ring->copied());
  // Staged but never copied: sending stopped before its last chunk.
  for (size_t i = r.told; i < load.files.size(); ++i) {
    if (!r.staged[i]) continue;
    r.outcomes[i].status = BulkFileStatus::failed;
    r.outcomes[i].reason = load.ring->send_error();
    r.failed = true;
  }
  BulkReadResult result;
  result.seconds = seconds_since(start);
  explain_not_read(r.outcomes, "not read: the load stopped after another file failed");
  result.bytes = total_bytes(load.files);
  if (r.outcomes[0].status == BulkFileStatus::read) result.transport = r.outcomes[0].transport;
  result.ok = !r.failed && !r.damaged && !r.cancelled;
  result.files = std::move(r.outcomes);
  return result;
}

// The words of a failed runtime call, as every CUDA failure of the library is told.
std::string cuda_error_words(cudaError_t error, const char* file, int line) {
  try {
    detail::check_cuda(error, file, line);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// Queues every chunk of `load` on `stream`; a failure stops the sending, told by the ring.
void send_chunks(StreamLoad& load, cudaStream_t stream) {
  for (size_t k = 0; k < load.chunks.size(); ++k) {
    const Chunk& chunk = load.chunks[k];
    void* const dst = static_cast<uint8_t*>(load.buffers[chunk.file]) + chunk.offset;
    if (const cudaError_t e = load.ring->send(stream, k, dst, static_cast<size_t>(chunk.size));
        e != cudaSuccess) {
      const std::string words = cuda_error_words(e, __FILE__, __LINE__);
      spdlog::error("[io] submit_on_stream(): {}", words);
      load.ring->fail_sending(stream, words);
      return;
    }
  }
  load.ring->close();
}

}  // namespace

namespace detail {

// A request that starts nothing: its result, or none when the request is sound.
std::optional<BulkReadResult> refusal(const std::vector<BulkReadFile>& files,
                                      const std::vector<void*>& buffers);

StreamLoadSeams default_stream_load_seams() {
  return StreamLoadSeams{[](const std::string& path, IoPolicy policy) {
                           return open_reader(path, IoLoc::host, policy);
                         },
                         start_std_thread, &IoPool::shared()};
}

BulkLoad submit_on_stream_with(const IoBulkReader& reader, std::vector<BulkReadFile> files,
                               std::vector<void*> buffers, CUstream_st* stream,
                               const StreamLoadSeams& seams, size_t chunk_bytes) {
  if (std::optional<BulkReadResult> refused = refusal(files, buffers)) {
    return BulkLoadAccess::make(std::make_unique<LoadJob>(std::move(*refused)));
  }
  const uint64_t chunk = chunk_size_for(files, chunk_bytes);
  auto load = std::make_shared<StreamLoad>(
      StreamLoad{reader, std::move(files), std::move(buffers), seams, {}, {}, nullptr});
  cut_into_chunks(*load, chunk);
  try {
    load->ring = std::make_unique<StagingRing>(static_cast<size_t>(chunk), load->chunks.size());
  } catch (const std::bad_alloc&) {
    return BulkLoadAccess::make(std::make_unique<LoadJob>(
        refused_request("submit_on_stream", load->files,
                        std::to_string(chunk) + " bytes of staging cannot be had")));
  }
  auto job = std::make_unique<LoadJob>();
  // A thread of its own, not a worker of the pool: the stream's host functions wait for what
  // this load reads, and the runtime calls them one at a time for every stream, so a load left
  // queued behind busy workers could hold up every other stream-ordered load.
  std::string error;
  if (!job->start(
          TaskPlace{nullptr, seams.start_thread},
          [load](const StopFlag& cancel) { return run_stream_load(*load, cancel); }, error)) {
    job->finish(unstarted(load->files, error));
    return BulkLoadAccess::make(std::move(job));
  }
  send_chunks(*load, stream);
  return BulkLoadAccess::make(std::move(job));
}

BulkReadSeams default_bulk_read_seams() {
  return BulkReadSeams{[](const std::string& path, IoPolicy policy) {
                         return open_reader(path, IoLoc::device, policy);
                       },
                       start_std_thread, &IoPool::shared()};
}

std::optional<BulkReadResult> refusal(const std::vector<BulkReadFile>& files,
                                      const std::vector<void*>& buffers) {
  BulkReadResult result;
  if (files.empty()) {
    result.ok = true;
    return result;
  }
  if (files.size() != buffers.size()) {
    spdlog::error("[io] read(): files.size()={} != buffers.size()={}", files.size(),
                  buffers.size());
    result.files = untouched(files);
    explain_not_read(result.files, "not read: " + std::to_string(files.size()) + " files but " +
                                       std::to_string(buffers.size()) + " buffers");
    return result;
  }
  if (const std::string error = request_error(files); !error.empty()) {
    return refused_request("read", files, error);
  }
  return std::nullopt;
}

BulkReadResult bulk_read_with(const IoBulkReader& reader, const std::vector<BulkReadFile>& files,
                              const std::vector<void*>& buffers, const BulkReadSeams& seams,
                              const StopFlag* cancel) {
  if (std::optional<BulkReadResult> refused = refusal(files, buffers)) return std::move(*refused);
  const Groups groups = group_files(reader, files);
  if (files.size() == 1 && cancel == nullptr) {
    return read_on_calling_thread(reader, files[0], buffers[0], seams);
  }
  Call call(reader, files, seams, cancel);
  if (files.size() == 1) return read_one_beside(call, buffers[0]);
  return run_workers(call, groups, static_cast<size_t>(io_depth()),
                     [&](size_t g, GroupQueue& queue) {
                       read_lane(call, queue, buffers, /*reports_name=*/g == 0);
                     });
}

BulkLoad submit_with(const IoBulkReader& reader, std::vector<BulkReadFile> files,
                     std::vector<void*> buffers, const BulkReadSeams& seams) {
  if (std::optional<BulkReadResult> refused = refusal(files, buffers)) {
    return BulkLoadAccess::make(std::make_unique<LoadJob>(std::move(*refused)));
  }
  auto request =
      std::make_shared<const Request>(Request{reader, std::move(files), std::move(buffers), seams});
  auto job = std::make_unique<LoadJob>();
  std::string error;
  const auto load = [request](const StopFlag& cancel) {
    return bulk_read_with(request->reader, request->files, request->buffers, request->seams,
                          &cancel);
  };
  if (!job->start(request->seams.place(), load, error)) {
    job->finish(unstarted(request->files, error));
  }
  return BulkLoadAccess::make(std::move(job));
}

BulkReadResult bulk_read_reuse_buffer_with(const IoBulkReader& reader,
                                           const std::vector<BulkReadFile>& files,
                                           const std::vector<void*>& disk_bufs,
                                           uint64_t disk_buf_size, const BulkReadSeams& seams) {
  BulkReadResult result;
  if (files.empty()) {
    result.ok = true;
    return result;
  }
  if (const std::string error = request_error(files); !error.empty()) {
    return refused_request("read_reuse_buffer", files, error);
  }
  const Groups groups = group_files(reader, files);
  if (disk_bufs.size() < groups.size()) {
    spdlog::error("[io] read_reuse_buffer(): disk_bufs.size()={} < num_disks={}", disk_bufs.size(),
                  groups.size());
    result.files = untouched(files);
    explain_not_read(result.files, "not read: " + std::to_string(disk_bufs.size()) +
                                       " disk buffers for " + std::to_string(groups.size()) +
                                       " disks");
    return result;
  }

  Call call(reader, files, seams);
  return run_workers(call, groups, 1, [&](size_t g, GroupQueue& queue) {
    reuse_buffer_lane(call, queue, disk_bufs[g], disk_buf_size);
  });
}

}  // namespace detail

IoBulkReader::IoBulkReader(IoPolicy policy, std::vector<std::string> disk_paths, int count_setting)
    : policy_(policy),
      disk_paths_(std::move(disk_paths)),
      count_setting_(count_setting < 1 ? 1 : count_setting) {}

int IoBulkReader::disk_group_for_path(const std::string& path) const {
  size_t best_index = 0;
  size_t best_length = 0;
  for (size_t i = 0; i < disk_paths_.size(); ++i) {
    const std::string& disk = disk_paths_[i];
    if (disk.size() > best_length && path.size() >= disk.size() &&
        path.compare(0, disk.size(), disk) == 0) {
      best_index = i;
      best_length = disk.size();
    }
  }
  return static_cast<int>(best_index);
}

void IoBulkReader::set_progress(BulkReadProgress progress) { progress_ = std::move(progress); }

size_t IoBulkReader::num_disks() const { return disk_paths_.empty() ? 1 : disk_paths_.size(); }

BulkReadResult IoBulkReader::read(const std::vector<BulkReadFile>& files,
                                  const std::vector<void*>& buffers) const {
  return detail::bulk_read_with(*this, files, buffers, detail::default_bulk_read_seams());
}

BulkReadResult IoBulkReader::read_reuse_buffer(const std::vector<BulkReadFile>& files,
                                               const std::vector<void*>& disk_bufs,
                                               uint64_t disk_buf_size) const {
  return detail::bulk_read_reuse_buffer_with(*this, files, disk_bufs, disk_buf_size,
                                             detail::default_bulk_read_seams());
}

BulkReadResult IoBulkReader::read(const std::string& path, void* buf, uint64_t size) const {
  return read({BulkReadFile{path, size}}, {buf});
}

BulkLoad IoBulkReader::submit(std::vector<BulkReadFile> files, std::vector<void*> buffers) const {
  return detail::submit_with(*this, std::move(files), std::move(buffers),
                             detail::default_bulk_read_seams());
}

BulkLoad IoBulkReader::submit_on_stream(std::vector<BulkReadFile> files, std::vector<void*> buffers,
                                        CUstream_st* stream) const {
  return detail::submit_on_stream_with(*this, std::move(files), std::move(buffers), stream,
                                       detail::default_stream_load_seams());
}

BulkLoad::BulkLoad() noexcept = default;
BulkLoad::BulkLoad(std::unique_ptr<detail::LoadJob> job) noexcept : job_(std::move(job)) {}
BulkLoad::~BulkLoad() = default;
BulkLoad::BulkLoad(BulkLoad&& other) noexcept = default;
BulkLoad& BulkLoad::operator=(BulkLoad&& other) noexcept = default;

bool BulkLoad::ready() const { return job_ == nullptr || job_->ready(); }

bool BulkLoad::wait_for_nanoseconds(std::chrono::nanoseconds timeout) const {
  return job_ == nullptr || job_->wait_for(timeout);
}

const BulkReadResult& BulkLoad::wait() {
  static const BulkReadResult kNoLoad;
  return job_ == nullptr ? kNoLoad : job_->wait();
}

void BulkLoad::cancel() noexcept {
  if (job_ != nullptr) job_->cancel();
}

}  // namespace rtio
