// CPU stand-in for NVIDIA's cuFile (GPUDirect Storage), loaded by name exactly as the real library is. Device memory
// is the emulated CUDA runtime's: transfers are plain pread/pwrite into the bytes the runtime keeps for an allocation,
// as DMA would move them, without waiting for work still queued on the runtime's streams. Before moving anything it
// makes the checks the real library makes: an open driver (which needs the CUDA runtime initialised), a registered
// handle, an O_DIRECT descriptor, a device range inside a live allocation, a current CUDA context on the calling
// thread of the device the memory belongs to, and, for a registered buffer passed by its base, a range inside the
// registration. I/O through a pointer inside a registration other than its base works, as the real library makes it
// work through bounce buffers, and is counted, so that tests can demand that none happens. A write must lie inside
// the file as it is: the real library does not extend a file, so a writer makes it long enough first.
//
// Built three times from this file: the full library, one without cuFileWrite (KESTO_CUFILE_EMU_WITHOUT_WRITE) and
// one whose cuFileDriverOpen fails (KESTO_CUFILE_EMU_OPEN_FAILS), for the probes a process makes only once.
#include <kesto_cuda_emu_control.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#pragma GCC visibility push(default)
#include "kesto_cufile_emu_control.h"
#pragma GCC visibility pop

// The entry points as the library declares them: each definition below is checked against its
// declaration, so that the emulator cannot stray from the signatures the loader expects.
#include "common/io/cufile_decls.h"

using rtio::CU_FILE_HANDLE_TYPE_OPAQUE_FD;
using rtio::CUfileDescr_t;
using rtio::CUfileError_t;
using rtio::CUfileHandle_t;

namespace {

// cuFile's error codes (CUfileOpError) that the emulator answers with.
constexpr int32_t kDriverNotInitialised = 5001;     // CU_FILE_DRIVER_NOT_INITIALIZED
constexpr int32_t kCudaDriverError = 5011;          // CU_FILE_CUDA_DRIVER_ERROR: a CUDA driver call failed
constexpr int32_t kCudaContextMismatch = 5015;      // CU_FILE_CUDA_CONTEXT_MISMATCH
constexpr int32_t kInvalidValue = 5022;             // CU_FILE_INVALID_VALUE
constexpr int32_t kMemoryAlreadyRegistered = 5023;  // CU_FILE_MEMORY_ALREADY_REGISTERED
constexpr int32_t kHandleNotRegistered = 5027;      // CU_FILE_HANDLE_NOT_REGISTERED
constexpr int32_t kInternalError = 5030;            // CU_FILE_INTERNAL_ERROR
// The CUDA driver's results that come with kCudaDriverError in cu_err (CUresult).
constexpr int32_t kCuNotInitialized = 3;    // CUDA_ERROR_NOT_INITIALIZED: no runtime call made the driver ready
constexpr int32_t kCuDeinitialized = 4;     // CUDA_ERROR_DEINITIALIZED: the CUDA runtime has been torn down
constexpr int32_t kCuInvalidContext = 201;  // CUDA_ERROR_INVALID_CONTEXT: the thread has no current context
constexpr std::size_t kMaxCallRecords = 65536;

// Owns one descriptor; closes it on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A registered file: the caller's O_DIRECT descriptor (never ours to close) and the buffered twin the bytes move
// through, since an unaligned transfer through O_DIRECT fails with EINVAL.
struct Registration {
  int caller_fd;
  UniqueFd twin;
};

enum class Direction { kRead = 0, kWrite = 1 };

struct State {
  std::mutex mutex;  // guards everything below
  bool driver_open = false;
  unsigned opens = 0;
  unsigned closes = 0;
  std::optional<int> open_error;  // set by the control; overrides the environment
  unsigned register_fail_countdown = 0;
  int register_fail_err = 0;
  int buf_refusal = 0;
  KestoCuFileEmuOutcome default_outcome[2] = {KESTO_CUFILE_EMU_FULL, KESTO_CUFILE_EMU_FULL};
  std::map<unsigned, KestoCuFileEmuOutcome> scripts[2];
  unsigned transfer_calls[2] = {0, 0};
  unsigned reads_to_hold = 0;     // READ calls still to be held on arrival
  std::size_t held_reads = 0;     // READ calls waiting right now
  uint64_t read_releases = 0;     // bumped by each release; a held call waits for a bump
  std::condition_variable holds;  // signalled when a call is held and when held calls are released
  std::vector<KestoCuFileEmuCall> log;
  uint64_t log_generation = 0;  // bumped by reset, so a transfer in flight does not fill a slot of a newer log
  std::map<void*, Registration> handles;
  std::uintptr_t next_handle = 0x1000;
  std::map<std::uintptr_t, std::size_t> buffers;  // registered base -> length
  uint64_t interior_ios = 0;  // in the life of the process: transfers through a pointer inside a registration
};

// Never destroyed: the program's exit handlers may close the driver after static destructors have run.
State& state() {
  static State* const s = new State;
  return *s;
}

// The process that opened the driver, 0 while it is closed. After fork the behaviour of cuFile is undefined in the
// child, so a child refuses every call. Kept outside the lock: a child forked while another thread of the parent held
// the lock must not wait for it (no thread of its own will ever let it go).
std::atomic<pid_t> g_opener{0};
std::atomic<uint64_t> g_forked_child_calls{0};

// Whether the caller is a forked child of the process that opened the driver; counts the refused call.
bool refused_in_forked_child() {
  const pid_t opener = g_opener.load(std::memory_order_acquire);
  if (opener == 0 || opener == ::getpid()) return false;
  g_forked_child_calls.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Appends one call to the log and returns its slot, or SIZE_MAX once the log is full. Caller holds the mutex.
std::size_t record(State& s, const KestoCuFileEmuCall& call) {
  if (s.log.size() >= kMaxCallRecords) return SIZE_MAX;
  s.log.push_back(call);
  return s.log.size() - 1;
}

KestoCuFileEmuCall call_of(KestoCuFileEmuEntry entry) {
  KestoCuFileEmuCall call{};
  call.entry = entry;
  return call;
}

CUfileError_t status(int32_t err, int32_t cu_err = 0) { return CUfileError_t{err, cu_err}; }

// Status calls: the log entry with its result, and the result.
CUfileError_t finish(State& s, KestoCuFileEmuCall call, int32_t err, int32_t cu_err = 0) {
  call.result = err;
  record(s, call);
  return status(err, cu_err);
}

// Whether the calling thread may work on device memory at `dev`: it needs a current CUDA context (a thread has one
// only after a runtime call of its own), and that of the device the memory belongs to. The CUfileOpError that refuses
// it, or 0.
int32_t context_error(const void* dev) {
  const int current = kesto_cuda_emu_current_device();
  if (current < 0) return kCudaDriverError;
  return kesto_cuda_emu_device_of(dev) == current ? 0 : kCudaContextMismatch;
}

// The open error from the environment, read at each call so that a test can change it between calls.
std::optional<int> env_open_error() {
  const char* text = std::getenv("KESTO_CUFILE_EMU_DRIVER_OPEN_ERR");
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// Whether KESTO_CUFILE_EMU_LOST_WRITES is set to a value other than 0, read at each write.
bool writes_are_lost() {
  const char* text = std::getenv("KESTO_CUFILE_EMU_LOST_WRITES");
  return text != nullptr && *text != '\0' && std::strcmp(text, "0") != 0;
}

// Appends "cuFileDriverClose <err>" to the record file, if one is named, with " after CUDA runtime teardown" when
// the close came too late; a parent process reads it after we exit.
void write_close_record(int32_t err, const char* why) {
  const char* path = std::getenv("KESTO_CUFILE_EMU_CLOSE_RECORD");
  if (path == nullptr || *path == '\0') return;
  const UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return;
  const std::string line = "cuFileDriverClose " + std::to_string(err) + why + "\n";
  // One write of a short line to an O_APPEND file lands whole.
  if (::write(fd.get(), line.data(), line.size()) < 0) return;
}

// A close after the CUDA runtime's exit teardown finds the contexts it must release gone: on a GPU machine that is
// where a driver closed from a static destructor crashes. Here it fails, and the record says why.
// A forked child closes nothing: the driver is its parent's.
CUfileError_t driver_close() {
  if (refused_in_forked_child()) {
    write_close_record(kDriverNotInitialised, " in a forked child");
    std::fprintf(stderr, "kesto_cufile_emu: cuFileDriverClose in a forked child of process %d refused\n",
                 static_cast<int>(g_opener.load(std::memory_order_relaxed)));
    return status(kDriverNotInitialised);
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const bool after_teardown = kesto_cuda_emu_runtime_torn_down() != 0;
  const int32_t err = after_teardown ? kCudaDriverError : s.driver_open ? 0 : kDriverNotInitialised;
  s.driver_open = false;
  g_opener.store(0, std::memory_order_release);
  ++s.closes;
  write_close_record(err, after_teardown ? " after CUDA runtime teardown" : "");
  return finish(s, call_of(KESTO_CUFILE_EMU_DRIVER_CLOSE), err, after_teardown ? kCuDeinitialized : 0);
}

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Moves up to `size` bytes between the twin and `memory`, looping over short transfers; stops early only at end of
// file (reads). Returns the bytes moved, or -1 with errno when nothing could be moved.
ssize_t transfer(Direction direction, int fd, unsigned char* memory, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    unsigned char* at = memory + done;
    const off_t where = offset + static_cast<off_t>(done);
    const ssize_t n =
        direction == Direction::kRead ? ::pread(fd, at, size - done, where) : ::pwrite(fd, at, size - done, where);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done == 0) return -1;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Holds a READ call that arrives while holds are pending until the next release (or reset). Caller holds the mutex
// through `lock`, which the wait gives up.
void hold_if_asked(State& s, std::unique_lock<std::mutex>& lock) {
  if (s.reads_to_hold == 0) return;
  --s.reads_to_hold;
  ++s.held_reads;
  s.holds.notify_all();
  const uint64_t release = s.read_releases;
  s.holds.wait(lock, [&] { return s.read_releases != release; });
  --s.held_reads;
}

// Numbers a READ or WRITE call on its arrival, then holds it if it is a READ that holds are pending for. Caller
// holds the mutex through `lock`.
unsigned arrive(State& s, Direction direction, std::unique_lock<std::mutex>& lock) {
  const unsigned number = ++s.transfer_calls[static_cast<std::size_t>(direction)];
  if (direction == Direction::kRead) hold_if_asked(s, lock);
  return number;
}

// Lets every held READ call go on. Caller holds the mutex.
void release_held_reads(State& s) {
  ++s.read_releases;
  s.holds.notify_all();
}

// One cuFileRead or cuFileWrite call's arguments.
struct Transfer {
  Direction direction;
  CUfileHandle_t handle;
  const void* dev;
  std::size_t size;
  off_t file_off;
  off_t buf_off;
};

// What a refused transfer returns, and the errno it sets with that (0: none).
struct Refusal {
  ssize_t result;
  int error;
};

// A transfer through a registered buffer's base must stay inside the registration; one through a pointer inside a
// registration other than its base goes on (through bounce buffers, on a GPU machine) and is counted. Caller holds
// the mutex.
std::optional<Refusal> check_registration(State& s, const Transfer& t) {
  const auto base = s.buffers.find(address(t.dev));
  if (base != s.buffers.end()) {
    const auto offset = static_cast<uint64_t>(t.buf_off);
    const uint64_t length = base->second;
    if (offset > length || t.size > length - offset) return Refusal{-kInvalidValue, 0};
    return std::nullopt;
  }
  for (const auto& [start, length] : s.buffers) {
    if (address(t.dev) > start && address(t.dev) - start < length) {
      ++s.interior_ios;
      break;
    }
  }
  return std::nullopt;
}

// The checks of cuFileRead and cuFileWrite, in the order the real library makes them. Fills in the call's
// descriptor; when the transfer may go on, `twin` and `memory` say between where the bytes move. Caller holds the
// mutex.
std::optional<Refusal> check_transfer(State& s, const Transfer& t, KestoCuFileEmuCall& call, int* twin,
                                      unsigned char** memory) {
  if (!s.driver_open) return Refusal{-kDriverNotInitialised, 0};
  const auto registration = s.handles.find(t.handle);
  if (registration == s.handles.end()) return Refusal{-kHandleNotRegistered, 0};
  call.fd = registration->second.caller_fd;
  if (t.file_off < 0 || t.buf_off < 0) return Refusal{-1, EINVAL};
  const std::uintptr_t at = address(t.dev) + static_cast<std::uintptr_t>(t.buf_off);
  void* bytes = t.dev == nullptr || at < address(t.dev)
                    ? nullptr
                    : kesto_cuda_emu_device_bytes(reinterpret_cast<const void*>(at), t.size);
  if (bytes == nullptr) return Refusal{-1, EFAULT};
  if (const int32_t err = context_error(t.dev); err != 0) return Refusal{-err, 0};
  if (const auto refusal = check_registration(s, t)) return refusal;
  if (t.direction == Direction::kWrite) {
    struct stat file {};
    const int fd = registration->second.twin.get();
    if (::fstat(fd, &file) != 0) return Refusal{-1, errno};
    const auto end = static_cast<uint64_t>(file.st_size);
    if (static_cast<uint64_t>(t.file_off) > end || t.size > end - static_cast<uint64_t>(t.file_off))
      return Refusal{-1, EINVAL};
  }
  *twin = registration->second.twin.get();
  *memory = static_cast<unsigned char*>(bytes);
  return std::nullopt;
}

KestoCuFileEmuCall call_of(const Transfer& t) {
  KestoCuFileEmuCall call = call_of(t.direction == Direction::kRead ? KESTO_CUFILE_EMU_READ : KESTO_CUFILE_EMU_WRITE);
  call.handle = t.handle;
  call.fd = -1;
  call.dev_ptr = t.dev;
  call.size = t.size;
  call.file_offset = static_cast<int64_t>(t.file_off);
  return call;
}

// cuFileRead and cuFileWrite: the checks, then the scripted outcome. The bytes move outside the lock, so that
// transfers through distinct handles run in parallel; the log slot is taken on arrival so that the log keeps arrival
// order.
ssize_t read_or_write(const Transfer& t) {
  if (refused_in_forked_child()) return -kDriverNotInitialised;
  State& s = state();
  const auto index = static_cast<std::size_t>(t.direction);
  KestoCuFileEmuCall call = call_of(t);
  std::unique_lock<std::mutex> lock(s.mutex);
  const unsigned number = arrive(s, t.direction, lock);
  auto fail = [&](ssize_t result, int error) {
    call.result = result;
    record(s, call);
    if (error != 0) errno = error;
    return result;
  };
  int twin = -1;
  unsigned char* memory = nullptr;
  if (const auto refusal = check_transfer(s, t, call, &twin, &memory)) return fail(refusal->result, refusal->error);
  const auto scripted = s.scripts[index].find(number);
  const KestoCuFileEmuOutcome outcome =
      scripted != s.scripts[index].end() ? scripted->second : s.default_outcome[index];
  if (outcome == KESTO_CUFILE_EMU_ZERO) return fail(0, 0);
  if (outcome == KESTO_CUFILE_EMU_NEGATIVE) return fail(-1, EIO);
  const std::size_t asked = outcome == KESTO_CUFILE_EMU_HALF ? t.size - t.size / 2 : t.size;
  if (t.direction == Direction::kWrite && writes_are_lost()) {
    call.result = static_cast<int64_t>(asked);
    record(s, call);
    return static_cast<ssize_t>(asked);
  }
  const std::size_t slot = record(s, call);
  const uint64_t generation = s.log_generation;
  lock.unlock();

  const ssize_t moved = transfer(t.direction, twin, memory, asked, t.file_off);
  const int error = errno;

  lock.lock();
  if (slot != SIZE_MAX && generation == s.log_generation) s.log[slot].result = moved;
  errno = error;
  return moved;
}

}  // namespace

#define KESTO_CUFILE_EXPORT extern "C" __attribute__((visibility("default")))

KESTO_CUFILE_EXPORT CUfileError_t cuFileDriverOpen() {
  if (refused_in_forked_child()) return status(kDriverNotInitialised);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::optional<int> err = s.open_error;
  if (!err) err = env_open_error();
#ifdef KESTO_CUFILE_EMU_OPEN_FAILS
  if (!err) err = kInternalError;
#endif
  // The real library needs the CUDA driver made ready by a runtime call of the process before it; without one the
  // open fails (the well-known cure is a cudaFree(0) first).
  if (!err && kesto_cuda_emu_runtime_initialised() == 0) {
    return finish(s, call_of(KESTO_CUFILE_EMU_DRIVER_OPEN), kCudaDriverError, kCuNotInitialized);
  }
  const int32_t result = err.value_or(0);
  if (result == 0) {
    s.driver_open = true;
    g_opener.store(::getpid(), std::memory_order_release);
    ++s.opens;
  }
  return finish(s, call_of(KESTO_CUFILE_EMU_DRIVER_OPEN), result);
}

KESTO_CUFILE_EXPORT CUfileError_t cuFileDriverClose() { return driver_close(); }

KESTO_CUFILE_EXPORT CUfileError_t cuFileDriverClose_v2() { return driver_close(); }

KESTO_CUFILE_EXPORT CUfileError_t cuFileHandleRegister(CUfileHandle_t* out, CUfileDescr_t* descr) {
  if (refused_in_forked_child()) return status(kDriverNotInitialised);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  KestoCuFileEmuCall call = call_of(KESTO_CUFILE_EMU_HANDLE_REGISTER);
  call.fd = descr != nullptr && descr->type == CU_FILE_HANDLE_TYPE_OPAQUE_FD ? descr->handle.fd : -1;
  if (out != nullptr) *out = nullptr;
  // Every call counts towards an injected failure, whether or not it would have succeeded.
  bool injected = false;
  if (s.register_fail_countdown > 0 && --s.register_fail_countdown == 0) injected = true;

  if (!s.driver_open) return finish(s, call, kDriverNotInitialised);
  if (out == nullptr || descr == nullptr || descr->type != CU_FILE_HANDLE_TYPE_OPAQUE_FD) {
    return finish(s, call, kInternalError);
  }
  const int flags = ::fcntl(call.fd, F_GETFL);
  if (flags < 0 || (flags & O_DIRECT) == 0) return finish(s, call, kInternalError);
  if (injected) return finish(s, call, s.register_fail_err);

  const std::string path = "/proc/self/fd/" + std::to_string(call.fd);
  UniqueFd twin(::open(path.c_str(), (flags & O_ACCMODE) | O_CLOEXEC));
  if (twin.get() < 0) return finish(s, call, kInternalError);
  void* const handle = reinterpret_cast<void*>(s.next_handle);
  s.next_handle += 0x10;
  s.handles.emplace(handle, Registration{call.fd, std::move(twin)});
  *out = handle;
  call.handle = handle;
  return finish(s, call, 0);
}

KESTO_CUFILE_EXPORT void cuFileHandleDeregister(CUfileHandle_t handle) {
  if (refused_in_forked_child()) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  KestoCuFileEmuCall call = call_of(KESTO_CUFILE_EMU_HANDLE_DEREGISTER);
  call.handle = handle;
  call.fd = -1;
  const auto registration = s.handles.find(handle);
  if (s.driver_open && registration != s.handles.end()) {
    call.fd = registration->second.caller_fd;
    s.handles.erase(registration);  // closes the twin, never the caller's descriptor
  }
  record(s, call);
}

KESTO_CUFILE_EXPORT CUfileError_t cuFileBufRegister(const void* base, std::size_t length, int flags) {
  (void)flags;
  if (refused_in_forked_child()) return status(kDriverNotInitialised);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  KestoCuFileEmuCall call = call_of(KESTO_CUFILE_EMU_BUF_REGISTER);
  call.dev_ptr = base;
  call.size = length;
  if (!s.driver_open) return finish(s, call, kDriverNotInitialised);
  if (s.buf_refusal != 0) return finish(s, call, s.buf_refusal);
  if (base == nullptr || length == 0 || kesto_cuda_emu_is_device_range(base, length) == 0) {
    return finish(s, call, kInternalError);
  }
  if (const int32_t err = context_error(base); err != 0) {
    return finish(s, call, err, err == kCudaDriverError ? kCuInvalidContext : 0);
  }
  // The real library refuses to register the same base twice.
  if (!s.buffers.emplace(address(base), length).second) return finish(s, call, kMemoryAlreadyRegistered);
  return finish(s, call, 0);
}

KESTO_CUFILE_EXPORT CUfileError_t cuFileBufDeregister(const void* base) {
  if (refused_in_forked_child()) return status(kDriverNotInitialised);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  KestoCuFileEmuCall call = call_of(KESTO_CUFILE_EMU_BUF_DEREGISTER);
  call.dev_ptr = base;
  if (!s.driver_open) return finish(s, call, kDriverNotInitialised);
  // Memory never registered (or no longer) is an invalid value, as the library documents.
  return finish(s, call, s.buffers.erase(address(base)) == 1 ? 0 : kInvalidValue);
}

KESTO_CUFILE_EXPORT ssize_t cuFileRead(CUfileHandle_t handle, void* dev, std::size_t size, off_t file_off,
                                       off_t buf_off) {
  return read_or_write(Transfer{Direction::kRead, handle, dev, size, file_off, buf_off});
}

#ifndef KESTO_CUFILE_EMU_WITHOUT_WRITE
KESTO_CUFILE_EXPORT ssize_t cuFileWrite(CUfileHandle_t handle, const void* dev, std::size_t size, off_t file_off,
                                        off_t buf_off) {
  return read_or_write(Transfer{Direction::kWrite, handle, dev, size, file_off, buf_off});
}
#endif

// The definitions have the signatures the library's table is made of.
#define KESTO_CUFILE_SAME_AS_DECLARED(name) \
  static_assert(std::is_same_v<decltype(&::name), decltype(&rtio::name)>, #name " strays from its declaration")
KESTO_CUFILE_SAME_AS_DECLARED(cuFileDriverOpen);
KESTO_CUFILE_SAME_AS_DECLARED(cuFileDriverClose);
KESTO_CUFILE_SAME_AS_DECLARED(cuFileHandleRegister);
KESTO_CUFILE_SAME_AS_DECLARED(cuFileHandleDeregister);
KESTO_CUFILE_SAME_AS_DECLARED(cuFileBufRegister);
KESTO_CUFILE_SAME_AS_DECLARED(cuFileBufDeregister);
KESTO_CUFILE_SAME_AS_DECLARED(cuFileRead);
#ifndef KESTO_CUFILE_EMU_WITHOUT_WRITE
KESTO_CUFILE_SAME_AS_DECLARED(cuFileWrite);
#endif
#undef KESTO_CUFILE_SAME_AS_DECLARED

// Programs built against a recent cuFile header call cuFileDriverClose_v2 in place of cuFileDriverClose.
static_assert(std::is_same_v<decltype(&::cuFileDriverClose_v2), decltype(&rtio::cuFileDriverClose)>,
              "cuFileDriverClose_v2 is cuFileDriverClose under another name");

// --- Controls -----------------------------------------------------------------------------------------------------

namespace {

// READ or WRITE as an index into the per-direction tables; anything else is ignored.
std::optional<std::size_t> direction_index(KestoCuFileEmuEntry entry) {
  if (entry == KESTO_CUFILE_EMU_READ) return static_cast<std::size_t>(Direction::kRead);
  if (entry == KESTO_CUFILE_EMU_WRITE) return static_cast<std::size_t>(Direction::kWrite);
  return std::nullopt;
}

}  // namespace

extern "C" {

void kesto_cufile_emu_reset(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log.clear();
  ++s.log_generation;
  s.open_error.reset();
  s.register_fail_countdown = 0;
  s.register_fail_err = 0;
  s.buf_refusal = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    s.default_outcome[i] = KESTO_CUFILE_EMU_FULL;
    s.scripts[i].clear();
    s.transfer_calls[i] = 0;
  }
  s.reads_to_hold = 0;
  release_held_reads(s);
}

void kesto_cufile_emu_set_driver_open_error(int err) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.open_error = err;
}

void kesto_cufile_emu_fail_handle_register(unsigned k, int err) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.register_fail_countdown = k;
  s.register_fail_err = err;
}

void kesto_cufile_emu_refuse_buf_register(int err) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.buf_refusal = err;
}

void kesto_cufile_emu_set_default_outcome(KestoCuFileEmuEntry read_or_write, KestoCuFileEmuOutcome outcome) {
  const auto index = direction_index(read_or_write);
  if (!index) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.default_outcome[*index] = outcome;
}

void kesto_cufile_emu_script_outcome(KestoCuFileEmuEntry read_or_write, unsigned n, KestoCuFileEmuOutcome outcome) {
  const auto index = direction_index(read_or_write);
  if (!index || n == 0) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.scripts[*index][n] = outcome;
}

void kesto_cufile_emu_hold_reads(unsigned n) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.reads_to_hold = n;
}

void kesto_cufile_emu_release_reads(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  release_held_reads(s);
}

void kesto_cufile_emu_wait_for_held_reads(size_t n) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.holds.wait(lock, [&] { return s.held_reads >= n; });
}

size_t kesto_cufile_emu_call_log(KestoCuFileEmuCall* out, size_t max) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (std::size_t i = 0; i < s.log.size() && i < max; ++i) out[i] = s.log[i];
  return s.log.size();
}

size_t kesto_cufile_emu_live_handles(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.handles.size();
}

size_t kesto_cufile_emu_live_buffers(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.buffers.size();
}

unsigned kesto_cufile_emu_driver_opens(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.opens;
}

uint64_t kesto_cufile_emu_interior_pointer_ios(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.interior_ios;
}

uint64_t kesto_cufile_emu_forked_child_calls(void) { return g_forked_child_calls.load(std::memory_order_relaxed); }

unsigned kesto_cufile_emu_driver_closes(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.closes;
}

}  // extern "C"
