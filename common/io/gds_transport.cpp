#include "common/io/gds_transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/io/cufile_errors.h"
#include "common/io/cufile_loader.h"
#include "common/io/detail/cuda_check.h"
#include "common/io/detail/cufile_owners.h"
#include "common/io/detail/device_scope.h"
#include "common/io/detail/host_half.h"
#include "common/io/detail/parallel_read.h"
#include "common/io/detail/staging_engine.h"
#include "common/io/detail/stdio_stream.h"
#include "common/io/detail/unique_fd.h"

namespace rtio {

namespace {

constexpr double kMiB = 1048576.0;
constexpr double kGiB = 1073741824.0;

// Milliseconds on the system clock.
double now_ms() {
  timespec ts{};
  timespec_get(&ts, TIME_UTC);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

bool debug_enabled() { return spdlog::default_logger_raw()->should_log(spdlog::level::debug); }

// The system's words for errno `error`.
std::string system_text(int error) {
  char buffer[128];
  return strerror_r(error, buffer, sizeof buffer);
}

// Why an O_DIRECT open failed, from its errno: file systems without direct I/O answer EINVAL.
std::string o_direct_refusal(int error) { return "O_DIRECT refused: " + system_text(error); }

// What a failing cuFileRead or cuFileWrite returned: -1 comes with an errno, any other negative
// value is cuFile's own code negated, and 0 moved nothing.
std::string transfer_failure(const char* call, ssize_t result, int error) {
  if (result == -1) return std::string(call) + " failed: " + system_text(error != 0 ? error : EIO);
  if (result < 0)
    return std::string(call) + " failed: " + cufile_error_text(static_cast<int>(-result));
  return std::string(call) + " moved no bytes";
}

std::string handle_refusal(int code) {
  return "cuFileHandleRegister failed: " + cufile_error_text(code);
}

// Stores the reason the call that just failed gave (EIO when it gave none) in `error` and
// returns false.
bool failed(int& error) {
  error = errno != 0 ? errno : EIO;
  return false;
}

// The size of the file `fd` is open on; 0 when it cannot be told.
uint64_t size_of(int fd) {
  struct stat status = {};
  return ::fstat(fd, &status) == 0 && status.st_size > 0 ? static_cast<uint64_t>(status.st_size)
                                                         : 0;
}

// Makes the file `fd` is open on at least `end` bytes long; never shortens it. `error` says why
// it could not.
bool extend_file_to(int fd, uint64_t end, int& error) {
  if (end <= size_of(fd)) return true;
  const auto writable = detail::UniqueFd::reopen(fd, O_RDWR);
  if (!writable.valid()) return failed(error);
  return ftruncate(writable.get(), static_cast<off_t>(end)) == 0 || failed(error);
}

// After a device write that failed: the file is cut back to the bytes that were written, so
// that an extension made for the direct write does not leave a full-length file of holes
// looking complete. Never shorter than it was before the write.
void cut_back_after_failed_write(int fd, uint64_t size_before, uint64_t written_end) {
  const uint64_t keep = std::max(size_before, written_end);
  if (size_of(fd) <= keep) return;
  const auto writable = detail::UniqueFd::reopen(fd, O_RDWR);
  if (writable.valid()) static_cast<void>(ftruncate(writable.get(), static_cast<off_t>(keep)));
}

// Writes all `n` bytes at file offset `at`, continuing a short write where it stopped, so that
// a failure is the call that moved nothing and its errno the reason (EIO when it gave none).
bool pwrite_all(int fd, const uint8_t* data, uint64_t n, uint64_t at) {
  for (uint64_t done = 0; done < n;) {
    errno = 0;
    const ssize_t wrote = pwrite(fd, data + done, n - done, static_cast<off_t>(at + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (errno == 0) errno = EIO;
      return false;
    }
    done += static_cast<uint64_t>(wrote);
  }
  return true;
}

// Waits for the device work the host queued so far for the current device (the buffer's): on the
// legacy default stream, and through it on the host's blocking streams and per-thread default
// streams (a cudaMemset, a kernel, a copy from pageable host memory). cuFile moves bytes by DMA
// outside CUDA's stream order, so a direct transfer must not begin while such work on its buffer
// is pending. The host-staged paths order their copies after that work themselves. Throws the
// CUDA error when the wait fails (a fault of earlier work is reported here).
void finish_queued_device_work() { detail::finish_legacy_stream_work(__FILE__, __LINE__); }

enum class DirectWrite { written, not_started, failed };

// The cuFile attempt of a device write. Releases, in order, the buffer registration, the
// handle and the descriptor. A failed extension or direct write stores its reason in `error`
// (EIO for a cuFile error that is no errno); `why` says in words why cuFile did not write.
DirectWrite write_direct(const CuFileApi& api, int file, const void* src, uint64_t offset,
                         uint64_t len, uint64_t& written, int& error, std::string& why) {
  finish_queued_device_work();
  if (!extend_file_to(file, offset + len, error)) {
    why = "cannot extend the file for the direct write: " + system_text(error);
    return DirectWrite::not_started;
  }
  const auto fd = detail::UniqueFd::reopen(file, O_RDWR | O_DIRECT);
  if (!fd.valid()) {
    why = o_direct_refusal(errno);
    return DirectWrite::not_started;
  }
  detail::CuFileHandle handle;
  int refusal = 0;
  if (!handle.register_fd(api, fd.get(), &refusal)) {
    why = handle_refusal(refusal);
    return DirectWrite::not_started;
  }
  // The source is registered for this write even when its owner registered it already;
  // cuFile's answer only decides whether we deregister it afterwards.
  detail::CuFileBufferRegistration source;
  if (api.buf_register(src, len, 0).err == 0) source = detail::CuFileBufferRegistration(api, src);
  // Always the registered base with the progress as the buffer offset: a pointer into the
  // middle of the registration would make cuFile bounce the bytes through buffers of its own.
  for (uint64_t done = 0; done < len;) {
    errno = 0;
    const ssize_t wrote = api.write(handle.get(), src, len - done,
                                    static_cast<off_t>(offset + done), static_cast<off_t>(done));
    if (wrote <= 0) {
      why = transfer_failure("cuFileWrite", wrote, errno);
      // Only -1 comes with an errno; other negative answers are cuFile's own error codes.
      if (wrote != -1) errno = 0;
      failed(error);
      return DirectWrite::failed;
    }
    done += static_cast<uint64_t>(wrote);
    written = done;
  }
  return DirectWrite::written;
}

// Device -> file through a host buffer. Bytes outside [offset, offset + len) keep their values.
// A failure stores its errno in `error`; `written` counts the bytes from `offset` that arrived.
bool write_staged(int file, const std::string& path, const void* src, uint64_t offset, uint64_t len,
                  uint64_t chunk_size, uint64_t& written, int& error) {
  auto fd = detail::UniqueFd::reopen(file, O_WRONLY);
  if (!fd.valid()) {
    failed(error);
    spdlog::error("[gds] Fallback: failed to open {} for writing (errno={})", path, error);
    return false;
  }
  const size_t chunk = chunk_size != 0 ? chunk_size : defaults::kGdsWriteStagingBytes;
  // Its buffer comes from the staging pool, so a write after another allocates nothing.
  detail::StagingEngine staging(chunk);
  const auto* device = static_cast<const uint8_t*>(src);
  written = 0;
  const bool moved = staging.transfer(
      len, nullptr,
      [device](uint8_t* host, size_t done, size_t n) {
        detail::copy_to_host(host, device + done, n, __FILE__, __LINE__);
        return true;
      },
      [&](const uint8_t* host, size_t done, size_t n) {
        if (pwrite_all(fd.get(), host, n, offset + done)) {
          written = done + n;
          return true;
        }
        failed(error);
        spdlog::error("[gds] Fallback: failed to write {} bytes at offset {} to {}", n,
                      offset + done, path);
        return false;
      });
  if (!moved) return false;
  // Some file systems report a write error only when the descriptor is closed.
  errno = 0;
  return fd.close() == 0 || failed(error);
}

// The whole device write into the file `file` is open on: cuFile when the driver offers a
// write, else (or after its failure, when allowed) through a host buffer. `used_gds` tells which
// carried the bytes; `error` holds the errno of the last step that failed on the way, 0 when
// none did; `why` why cuFile did not carry them. A write that fails leaves the file no longer
// than the bytes that arrived (or than it was).
bool gds_write_file(int file, const std::string& path, const void* src, uint64_t offset,
                    uint64_t len, bool allow_fallback, uint64_t chunk_size, bool& used_gds,
                    int& error, std::string& why) {
  used_gds = false;
  if (len == 0) {
    used_gds = true;
    return true;
  }
  const uint64_t size_before = size_of(file);
  uint64_t written = 0;
  const GdsDriver& driver = GdsDriver::instance();
  bool host_path = true;
  if (driver.usable() && driver.api.write != nullptr) {
    // Only a failure of the direct write itself stops short of the host path; a start-up step
    // that failed (open, extension, registration) falls through to it whatever is allowed.
    const DirectWrite outcome =
        write_direct(driver.api, file, src, offset, len, written, error, why);
    if (outcome == DirectWrite::written) {
      used_gds = true;
      return true;
    }
    host_path = outcome != DirectWrite::failed || allow_fallback;
  } else {
    why = "the cuFile driver offers no cuFileWrite";
  }
  if (host_path && write_staged(file, path, src, offset, len, chunk_size, written, error)) {
    return true;
  }
  cut_back_after_failed_write(file, size_before, offset + written);
  return false;
}

}  // namespace

namespace {

// `path`, once GPUDirect Storage is there to serve it: the transport opens nothing otherwise.
const std::string& usable_driver_for(const std::string& path) {
  if (!GdsDriver::instance().usable()) {
    throw std::runtime_error("[GdsTransport] GDS driver not available for: " + path);
  }
  return path;
}

}  // namespace

GdsTransport::GdsTransport(const std::string& path, const char* mode, bool allow_fallback,
                           size_t chunk_size, int num_threads)
    : host_(std::make_unique<detail::HostHalf>(usable_driver_for(path), mode,
                                               detail::HostHalf::Reading::read_write_if_possible,
                                               "[GdsTransport]")),
      allow_fallback_(allow_fallback),
      chunk_size_(chunk_size),
      num_threads_(num_threads) {}

GdsTransport::~GdsTransport() = default;

bool GdsTransport::write(const void* src, size_t offset, size_t len) {
  return host_->write(src, offset, len);
}

bool GdsTransport::read(void* dst, size_t offset, size_t len) {
  return host_->read(dst, offset, len);
}

void GdsTransport::warn_fallback_once(const char* format) {
  if (fallback_warned_) return;
  fallback_warned_ = true;
  spdlog::warn(fmt::runtime(format), host_->path());
}

bool GdsTransport::write_gpu(const void* src, size_t offset, size_t len) {
  if (len == 0) return true;
  if (!host_->is_open()) return host_->failed_write(EBADF);
  // cuFile, the staging copies and the wait for queued work all on the source's own device.
  const detail::DeviceOfMemory on_device(src, __FILE__, __LINE__);
  // The bytes the stream dropped belonged to writes that already returned false.
  if (!detail::flush_stream(host_->stream())) host_->record_failure(errno);
  bool used = false;
  int error = 0;
  std::string why;
  const bool ok = gds_write_file(host_->descriptor(), host_->path(), src, offset, len,
                                 allow_fallback_, chunk_size_, used, error, why);
  if (error != 0) host_->record_failure(error);
  used_gds_ = used;
  way_ = used ? TransferWay::gds : TransferWay::gds_fallback;
  fallback_reason_ = used ? std::string() : std::move(why);
  if (!used)
    warn_fallback_once("[gds] cuFile write failed for {}, falling back to host-staged I/O");
  if (!ok) return host_->failed_write(error);
  host_->raise_file_size(offset + len);
  return true;
}

namespace {

// The per-thread descriptors and handles of one device read. Released from the last slot to
// the first, each slot's handle before its descriptor.
class HandleSlots {
 public:
  explicit HandleSlots(size_t capacity) { slots_.reserve(capacity); }
  ~HandleSlots() { release(); }
  HandleSlots(const HandleSlots&) = delete;
  HandleSlots& operator=(const HandleSlots&) = delete;

  void add(detail::UniqueFd fd) { slots_.push_back(Slot{std::move(fd), {}}); }
  bool register_last(const CuFileApi& api, int* refusal) {
    Slot& slot = slots_.back();
    return slot.handle.register_fd(api, slot.fd.get(), refusal);
  }
  std::vector<CUfileHandle_t> handles() const {
    std::vector<CUfileHandle_t> out;
    for (const auto& slot : slots_) out.push_back(slot.handle.get());
    return out;
  }
  void release() noexcept {
    while (!slots_.empty()) {
      slots_.back().handle.reset();
      slots_.back().fd.reset();
      slots_.pop_back();
    }
  }

 private:
  struct Slot {
    detail::UniqueFd fd;
    detail::CuFileHandle handle;
  };
  std::vector<Slot> slots_;
};

// Registers a destination not announced through register_buffer() for the length of one read;
// an empty owner when there is none or cuFile refuses (the read is tried anyway, with a warning
// unless the transport has warned already).
detail::CuFileBufferRegistration register_destination(const CuFileApi& api, void* dst, size_t len,
                                                      const std::string& path, bool warn) {
  if (dst == nullptr) return {};
  const double t0 = now_ms();
  const CUfileError_t status = api.buf_register(dst, len, 0);
  const double took = now_ms() - t0;
  spdlog::debug("[gds] BufRegister: {:.3f} ms (ok={}, size={:.1f} MiB)", took, status.err == 0,
                static_cast<double>(len) / kMiB);
  if (status.err == 0) return detail::CuFileBufferRegistration(api, dst);
  if (warn) {
    spdlog::warn("[gds] BufRegister failed for {} ptr={} size={} (err={}), trying anyway", path,
                 static_cast<const void*>(dst), len, static_cast<int32_t>(status.err));
  }
  return {};
}

int planned_handles(int num_threads, uint64_t len, uint64_t chunk) {
  const uint64_t threads = num_threads > 0 ? static_cast<uint64_t>(num_threads) : 1;
  const uint64_t chunks = (len + chunk - 1) / chunk;
  return static_cast<int>(std::max<uint64_t>(1, std::min(threads, chunks)));
}

}  // namespace

bool GdsTransport::is_registered(const void* dev_ptr) const {
  return std::any_of(registered_.begin(), registered_.end(),
                     [dev_ptr](const RegisteredBuf& buf) { return buf.dev_ptr == dev_ptr; });
}

bool GdsTransport::read_gpu(void* dst, size_t offset, size_t len) {
  if (len == 0) return true;
  if (!host_->is_open()) return false;
  // cuFile refuses memory of another device than the thread's current one, and the fallback's
  // stream must belong to the destination's device: everything runs on that device.
  const detail::DeviceOfMemory on_device(dst, __FILE__, __LINE__);
  fallback_reason_.clear();
  const GdsDriver& driver = GdsDriver::instance();
  if (!driver.usable() || driver.api.read == nullptr) {
    fallback_reason_ = "the cuFile driver offers no cuFileRead";
    return read_gpu_staged(dst, offset, len);
  }
  finish_queued_device_work();

  const double start = now_ms();
  ReadPhases phases;
  detail::CuFileBufferRegistration temporary =
      is_registered(dst)
          ? detail::CuFileBufferRegistration()
          : register_destination(driver.api, dst, len, host_->path(), !fallback_warned_);
  const DirectRead outcome =
      read_gpu_direct(driver.api, dst, offset, len, phases, fallback_reason_);
  if (outcome != DirectRead::done) {
    temporary.reset();
    return fall_back_or_fail(outcome, dst, offset, len);
  }
  if (temporary.active()) {
    const double t0 = now_ms();
    temporary.reset();
    phases.bufdereg = now_ms() - t0;
  }
  log_read_timing(now_ms() - start, phases, len);
  used_gds_ = true;
  way_ = TransferWay::gds;
  return true;
}

bool GdsTransport::read_gpu_folded(void* dst, size_t offset, size_t len, uint32_t* crc,
                                   bool* folded) {
  // cuFile leaves no host copy to fold; a fallback through host staging folds its staging.
  uint32_t reg = 0xFFFFFFFFu;
  fold_fallback_into_ = &reg;
  fallback_folded_ = false;
  struct Clear {
    uint32_t*& target;
    ~Clear() { target = nullptr; }
  } clear{fold_fallback_into_};
  const bool ok = read_gpu(dst, offset, len);
  *folded = ok && fallback_folded_;
  *crc = *folded ? ~reg : 0;
  return ok;
}

GdsTransport::DirectRead GdsTransport::read_gpu_direct(const CuFileApi& api, void* dst,
                                                       size_t offset, size_t len,
                                                       ReadPhases& phases, std::string& why) const {
  double t0 = now_ms();
  // Descriptors of the file this transport opened, never of whatever the path names now.
  const int file = host_->descriptor();
  auto first = detail::UniqueFd::reopen(file, O_RDONLY | O_DIRECT);
  const int open_error = errno;
  phases.open = now_ms() - t0;
  if (!first.valid()) {
    why = o_direct_refusal(open_error);
    return DirectRead::open_failed;
  }

  const uint64_t chunk = chunk_size_ != 0 ? chunk_size_ : defaults::kGdsChunkBytes;
  const int n = planned_handles(num_threads_, len, chunk);
  phases.threads = n;
  HandleSlots slots(static_cast<size_t>(n));
  t0 = now_ms();
  slots.add(std::move(first));
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    int refusal = 0;
    ok = slots.register_last(api, &refusal);
    if (!ok) why = handle_refusal(refusal);
    if (ok && i + 1 < n) {
      auto next = detail::UniqueFd::reopen(file, O_RDONLY | O_DIRECT);
      ok = next.valid();
      if (ok) slots.add(std::move(next));
      if (!ok) why = o_direct_refusal(errno);
    }
  }
  phases.handle_reg = now_ms() - t0;
  if (ok) {
    t0 = now_ms();
    std::vector<CUfileHandle_t> handles = slots.handles();
    detail::ParallelReadFailure failure;
    ok = detail::gds_parallel_read_with(api, handles.data(), n, dst, offset, len, chunk_size_,
                                        detail::IoPool::shared(), &failure);
    if (!ok) {
      why = failure.seen ? transfer_failure("cuFileRead", failure.result, failure.error)
                         : std::string("cuFileRead failed");
    }
    phases.read = now_ms() - t0;
  }
  t0 = now_ms();
  slots.release();
  phases.cleanup = now_ms() - t0;
  return ok ? DirectRead::done : DirectRead::read_failed;
}

bool GdsTransport::fall_back_or_fail(DirectRead outcome, void* dst, size_t offset, size_t len) {
  if (!allow_fallback_) return false;
  warn_fallback_once(outcome == DirectRead::open_failed
                         ? "[gds] Failed to open {} with O_DIRECT, falling back to host-staged I/O"
                         : "[gds] cuFile read failed for {}, falling back to host-staged I/O");
  return read_gpu_staged(dst, offset, len);
}

void GdsTransport::log_read_timing(double total, const ReadPhases& phases, size_t len) const {
  if (!debug_enabled()) return;
  const double size_mib = static_cast<double>(len) / kMiB;
  const double gib_per_s = (static_cast<double>(len) / kGiB) / (total / 1000.0);
  spdlog::debug(
      "[gds] read_gpu: {:.3f} ms (open={:.1f} handle_reg={:.1f} read={:.1f} cleanup={:.1f} "
      "bufdereg={:.1f}) size={:.1f} MiB threads={} bw={:.2f} GiB/s",
      total, phases.open, phases.handle_reg, phases.read, phases.cleanup, phases.bufdereg, size_mib,
      phases.threads, gib_per_s);
}

bool GdsTransport::read_gpu_staged(void* dst, size_t offset, size_t len) {
  const auto fd = detail::UniqueFd::reopen(host_->descriptor(), O_RDONLY);
  if (!fd.valid()) {
    spdlog::error("[gds] Fallback: failed to open {} for reading (errno={})", host_->path(), errno);
    return false;
  }
  if (!read_staging_) {
    read_staging_ = std::make_unique<detail::StagingEngine>(
        chunk_size_ != 0 ? chunk_size_ : defaults::kGdsChunkBytes);
  }
  auto* device = static_cast<uint8_t*>(dst);
  // Double-buffered through pinned memory, as the staged transport reads.
  const bool ok = read_staging_->to_device(
      len, fold_fallback_into_, __FILE__, __LINE__,
      [&](uint8_t* host, size_t done, size_t n) {
        const ssize_t got = pread(fd.get(), host, n, static_cast<off_t>(offset + done));
        if (got >= 0 && static_cast<size_t>(got) == n) return true;
        spdlog::error("[gds] Fallback: failed to read {} bytes at offset {} from {}", n,
                      offset + done, host_->path());
        return false;
      },
      [device](const uint8_t* host, size_t done, size_t n, cudaStream_t copies) {
        RTIO_CUDA_CHECK(cudaMemcpyAsync(device + done, host, n, cudaMemcpyHostToDevice, copies));
      });
  used_gds_ = false;
  way_ = TransferWay::gds_fallback;
  fallback_folded_ = ok && fold_fallback_into_ != nullptr;
  return ok;
}

bool GdsTransport::sync() { return host_->sync(); }

bool GdsTransport::close() { return host_->close(); }

int GdsTransport::last_error() const { return host_->last_error(); }

void GdsTransport::reset_crc() {}

uint32_t GdsTransport::crc32() const { return 0; }

const std::string& GdsTransport::path() const { return host_->path(); }

size_t GdsTransport::file_size() const { return host_->file_size(); }

bool GdsTransport::used_gds() const { return used_gds_; }

TransferWay GdsTransport::transfer_way() const { return way_; }

std::string GdsTransport::fallback_reason() const { return fallback_reason_; }

const char* GdsTransport::transport_name() const {
  if (!used_gds_) return "gds(fallback)";
  return num_threads_ <= 1 ? "gds" : "gds+mt";
}

bool GdsTransport::register_buffer(void* dev_ptr, size_t size) {
  if (dev_ptr == nullptr || size == 0) return true;
  const CuFileApi& api = GdsDriver::instance().api;
  if (!GdsDriver::instance().usable() || api.buf_register == nullptr) return true;
  // cuFile registers memory in the calling thread's context, which must be that of its device.
  const detail::DeviceOfMemory on_device(dev_ptr, __FILE__, __LINE__);
  registered_.reserve(registered_.size() + 1);  // so that a recorded registration cannot fail
  const CUfileError_t status = api.buf_register(dev_ptr, size, 0);
  if (status.err != 0) {
    spdlog::warn("[gds] BufRegister failed for ptr={} size={}", static_cast<const void*>(dev_ptr),
                 size);
    return false;
  }
  registered_.push_back(RegisteredBuf{dev_ptr, size});
  return true;
}

void GdsTransport::deregister_all() {
  const CuFileApi& api = GdsDriver::instance().api;
  if (!GdsDriver::instance().usable() || api.buf_deregister == nullptr) return;
  for (const auto& buf : registered_) {
    // cuFile deregisters in the context of the buffer's device. Noexcept on the way out of a
    // read: a device that cannot be made current leaves the thread's own context, which cuFile
    // then refuses, and nothing else happens.
    try {
      const detail::DeviceOfMemory on_device(buf.dev_ptr, __FILE__, __LINE__);
      api.buf_deregister(buf.dev_ptr);
      continue;
    } catch (const std::exception&) {
    }
    api.buf_deregister(buf.dev_ptr);
  }
  registered_.clear();
}

}  // namespace rtio
