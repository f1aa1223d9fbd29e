// The fault layer of the tests: one interposer in front of the C library's file-system calls
// that makes them misbehave under a chosen directory. It has two modes, each in force or not
// whatever the other does (the contract is in include/kesto_faults.h):
//
//   counting     the calls of chosen kinds are counted and the k-th fails or kills the process, so
//                that tests see what a full disk, a lost fsync or a power cut at any step leaves;
//   no O_DIRECT  opens with O_DIRECT fail with EINVAL, as file systems without direct I/O answer,
//                so that the fallbacks for those run on machines whose file systems all take it.
//
// Each definition here stands in front of the C library's (or a sanitizer's interceptor, which
// comes first in a sanitized program) and reaches it through dlsym(RTLD_NEXT). That works both
// ways the library is used: linked into a test program, it precedes the C library in symbol
// lookup for the program and every shared library it loads, also under AddressSanitizer, which
// refuses to run behind a preloaded shim; preloaded with LD_PRELOAD into a program of its own,
// it precedes everything. glibc's stdio writes, flushes and closes through internal calls that
// no interposer sees, which is why the stdio functions are interposed themselves.
//
// Nothing here runs at load time: the real functions are looked up and the environment read at
// the first call, so that calls made before main (by the dynamic loader's users, by static
// constructors) are safe. Calls made by the layer's own bookkeeping pass straight through.
#undef _FORTIFY_SOURCE
#include "kesto_faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace {

// Depth of this thread inside the layer's bookkeeping; the calls made there pass through.
__thread int t_busy __attribute__((tls_model("initial-exec")));

class Busy {
 public:
  Busy() { ++t_busy; }
  ~Busy() { --t_busy; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};

// ---- The definitions we stand in front of ------------------------------------------------------

enum Sym {
  sOpen,
  sOpen64,
  sCreat,
  sCreat64,
  sOpen2,
  sOpen64_2,
  sOpenat,
  sOpenat64,
  sOpenat2,
  sOpenat64_2,
  sFopen,
  sFopen64,
  sWrite,
  sWritev,
  sPwrite,
  sPwrite64,
  sFwrite,
  sFflush,
  sFclose,
  sClose,
  sFsync,
  sFdatasync,
  sFtruncate,
  sFtruncate64,
  sRename,
  sRenameat,
  sRenameat2,
  sUnlink,
  sUnlinkat,
  sRemove,
  sMkdir,
  sLink,
  sLinkat,
  kSymCount
};

constexpr const char* kSymNames[kSymCount] = {
    "open",      "open64",     "creat",        "creat64", "__open_2", "__open64_2", "openat",
    "openat64",  "__openat_2", "__openat64_2", "fopen",   "fopen64",  "write",      "writev",
    "pwrite",    "pwrite64",   "fwrite",       "fflush",  "fclose",   "close",      "fsync",
    "fdatasync", "ftruncate",  "ftruncate64",  "rename",  "renameat", "renameat2",  "unlink",
    "unlinkat",  "remove",     "mkdir",        "link",    "linkat"};

std::atomic<void*> g_next[kSymCount];

// The next definition of `sym` after ours, looked up on first use; null when there is none.
template <typename Fn>
Fn next(Sym sym) {
  void* fn = g_next[sym].load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = ::dlsym(RTLD_NEXT, kSymNames[sym]);
    g_next[sym].store(fn, std::memory_order_release);
  }
  return reinterpret_cast<Fn>(fn);
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using OpenCheckedFn = int (*)(const char*, int);
using OpenAtCheckedFn = int (*)(int, const char*, int);
using CreatFn = int (*)(const char*, mode_t);
using FopenFn = FILE* (*)(const char*, const char*);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using WritevFn = ssize_t (*)(int, const iovec*, int);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using FwriteFn = size_t (*)(const void*, size_t, size_t, FILE*);
using StreamFn = int (*)(FILE*);
using FdFn = int (*)(int);
using TruncateFn = int (*)(int, off_t);
using PathFn = int (*)(const char*);
using TwoPathFn = int (*)(const char*, const char*);
using RenameAtFn = int (*)(int, const char*, int, const char*);
using RenameAt2Fn = int (*)(int, const char*, int, const char*, unsigned);
using UnlinkAtFn = int (*)(int, const char*, int);
using MkdirFn = int (*)(const char*, mode_t);
using LinkAtFn = int (*)(int, const char*, int, const char*, int);

// ---- Which file a call is about ----------------------------------------------------------------

// The file descriptor `fd` is open on, or "" when it cannot be told.
std::string path_of_fd(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Whether the resolved directory `dir` holds a process's descriptors (/proc/PID/fd, or
// /proc/PID/task/TID/fd), where /proc/self/fd, /proc/thread-self/fd and /dev/fd lead.
bool is_descriptor_directory(const std::string& dir) {
  return dir.size() > 9 && dir.compare(0, 6, "/proc/") == 0 && dir.compare(dir.size() - 3, 3, "/fd") == 0;
}

// The file `path` names: absolute, relative paths taken from `dirfd`'s directory (the working
// directory for AT_FDCWD), with the symbolic links of its directory part resolved where it
// exists. The last component stays as it is, since the call may create it or act on a link
// itself, except in a descriptor directory: the library reopens a file it holds through
// /proc/self/fd/N, and that open reaches the file the descriptor is open on.
std::string resolved_path(int dirfd, const char* path) {
  char buffer[PATH_MAX];
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    const std::string base =
        dirfd == AT_FDCWD ? (::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "") : path_of_fd(dirfd);
    full = base + "/" + full;
  }
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  const size_t slash = full.rfind('/');
  const std::string leaf = full.substr(slash + 1);
  if (leaf == "." || leaf == "..") return ::realpath(full.c_str(), buffer) != nullptr ? buffer : full;
  const std::string parent = slash == 0 ? "/" : full.substr(0, slash);
  if (::realpath(parent.c_str(), buffer) == nullptr) return full;
  const std::string resolved_parent = buffer;
  const std::string resolved = (resolved_parent == "/" ? "" : resolved_parent) + "/" + leaf;
  if (is_descriptor_directory(resolved_parent)) {
    const ssize_t n = ::readlink(resolved.c_str(), buffer, sizeof buffer);
    // Pipes and sockets read as "pipe:[N]": no file of any directory.
    if (n > 0 && buffer[0] == '/') return std::string(buffer, static_cast<size_t>(n));
  }
  return resolved;
}

// The directory a mode acts under, the same rule for both: a call is about a file under it when
// the file (for a descriptor or a stream, the file it is open on) is the directory or lies in it.
class Directory {
 public:
  Directory() = default;  // none: covers nothing

  // `dir` made absolute, with symbolic links resolved where it exists, and without trailing '/'.
  explicit Directory(const char* dir) {
    char buffer[PATH_MAX];
    if (::realpath(dir, buffer) != nullptr) {
      path_ = buffer;
    } else {
      path_ = dir[0] == '/' || ::getcwd(buffer, sizeof buffer) == nullptr ? dir : std::string(buffer) + "/" + dir;
    }
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  }

  bool empty() const { return path_.empty(); }

  bool covers_path(int dirfd, const char* path) const {
    return !empty() && path != nullptr && covers(resolved_path(dirfd, path));
  }
  bool covers_fd(int fd) const { return !empty() && fd >= 0 && covers(path_of_fd(fd)); }
  bool covers_stream(FILE* stream) const { return stream != nullptr && covers_fd(::fileno(stream)); }

 private:
  bool covers(const std::string& file) const {
    if (file.compare(0, path_.size(), path_) != 0) return false;
    return file.size() == path_.size() || file[path_.size()] == '/' || path_ == "/";
  }

  std::string path_;
};

// ---- The modes and their configuration ---------------------------------------------------------

enum Op : unsigned {
  kOpen,
  kOpenat,
  kFopen,
  kWrite,
  kWritev,
  kPwrite,
  kFwrite,
  kFflush,
  kFclose,
  kClose,
  kFsync,
  kFdatasync,
  kFtruncate,
  kRename,
  kRenameat,
  kUnlink,
  kUnlinkat,
  kRemove,
  kMkdir,
  kLink,
  kLinkat,
  kOpCount
};

// The call names of the counting mode, as KESTO_FAULTS_OPS and kesto_faults_configure() take them.
constexpr const char* kOpNames[kOpCount] = {"open",      "openat", "fopen",    "write",  "writev",   "pwrite",
                                            "fwrite",    "fflush", "fclose",   "close",  "fsync",    "fdatasync",
                                            "ftruncate", "rename", "renameat", "unlink", "unlinkat", "remove",
                                            "mkdir",     "link",   "linkat"};

constexpr uint32_t kAnyOp = (1u << kOpCount) - 1;

enum class Action { fail, kill };

// The counting mode: in force when it has a directory and selects a call.
struct Counting {
  Directory under;
  uint32_t ops = kAnyOp;
  unsigned long nth = 0;  // 0: calls are only counted
  Action action = Action::fail;
  int error = EIO;
  std::string count_file;  // only the environment's configuration has one
  const Counting* previous = nullptr;

  bool selects(Op op) const { return !under.empty() && (ops & (1u << op)) != 0; }
};

// The no-O_DIRECT mode: in force when it has a directory.
struct Refusal {
  Directory under;
  // Made from KESTO_NO_ODIRECT_DIR, whose text it keeps; one set by the controls is not.
  bool follows_environment = true;
  std::string setting;
  const Refusal* previous = nullptr;
};

// Where a mode's configuration in force is published. A published configuration is never
// changed or freed: a call on another thread may still be reading one that was replaced, and
// keeping every one reachable from here tells a leak checker that none is lost.
template <typename Config>
class Published {
 public:
  const Config* get() const { return current_.load(std::memory_order_acquire); }

  // With g_config_mutex held.
  void publish(Config* config) {
    config->previous = all_;
    all_ = config;
    current_.store(config, std::memory_order_release);
  }

 private:
  std::atomic<const Config*> current_{nullptr};
  const Config* all_ = nullptr;  // newest first, through Config::previous
};

std::mutex g_config_mutex;
Published<Counting> g_counting;  // null: nothing counts
Published<Refusal> g_refusal;    // null: KESTO_NO_ODIRECT_DIR not read yet
std::atomic<unsigned long> g_count{0};
std::atomic<int> g_env_state{0};  // of the counting mode's variables; 0: not read, 1: being read, 2: read
std::mutex g_count_file_mutex;

// Makes `c` the counting mode's configuration and restarts the count.
void publish_counting(Counting* c) {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  g_count.store(0);
  g_counting.publish(c);
}

// The bit set of a comma-separated list of call names or "any"; false for an unknown name.
bool parse_ops(const char* text, uint32_t& ops) {
  ops = 0;
  const std::string list(text);
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (name == "any") {
      ops = kAnyOp;
      continue;
    }
    unsigned op = 0;
    while (op < kOpCount && name != kOpNames[op]) ++op;
    if (op == kOpCount) return false;
    ops |= 1u << op;
  }
  return ops != 0;
}

bool parse_number(const char* text, unsigned long& value) {
  char* end = nullptr;
  errno = 0;
  value = ::strtoul(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

struct ErrnoName {
  const char* name;
  int value;
};

constexpr ErrnoName kErrnoNames[] = {{"EPERM", EPERM},     {"ENOENT", ENOENT},
                                     {"EINTR", EINTR},     {"EIO", EIO},
                                     {"ENXIO", ENXIO},     {"EBADF", EBADF},
                                     {"EAGAIN", EAGAIN},   {"ENOMEM", ENOMEM},
                                     {"EACCES", EACCES},   {"EBUSY", EBUSY},
                                     {"EEXIST", EEXIST},   {"EXDEV", EXDEV},
                                     {"ENODEV", ENODEV},   {"ENOTDIR", ENOTDIR},
                                     {"EISDIR", EISDIR},   {"EINVAL", EINVAL},
                                     {"ENFILE", ENFILE},   {"EMFILE", EMFILE},
                                     {"ETXTBSY", ETXTBSY}, {"EFBIG", EFBIG},
                                     {"ENOSPC", ENOSPC},   {"ESPIPE", ESPIPE},
                                     {"EROFS", EROFS},     {"EMLINK", EMLINK},
                                     {"EPIPE", EPIPE},     {"ENAMETOOLONG", ENAMETOOLONG},
                                     {"ENOSYS", ENOSYS},   {"ENOTEMPTY", ENOTEMPTY},
                                     {"ELOOP", ELOOP},     {"EOVERFLOW", EOVERFLOW},
                                     {"ENOTSUP", ENOTSUP}, {"ESTALE", ESTALE},
                                     {"EDQUOT", EDQUOT},   {"ECANCELED", ECANCELED}};

// A positive errno value, by number or by name.
bool parse_errno(const char* text, int& error) {
  for (const ErrnoName& entry : kErrnoNames) {
    if (::strcmp(text, entry.name) == 0) {
      error = entry.value;
      return true;
    }
  }
  unsigned long value = 0;
  if (!parse_number(text, value) || value == 0 || value > INT_MAX) return false;
  error = static_cast<int>(value);
  return true;
}

[[noreturn]] void bad_setting(const char* name, const char* value) {
  const std::string text = std::string("kesto_faults: cannot use ") + name + "=" + value + "\n";
  next<WriteFn>(sWrite)(STDERR_FILENO, text.data(), text.size());
  ::abort();
}

// The value of environment variable `name`, or null when it is unset or empty.
const char* setting(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void write_count_file(const Counting& c);

// Reads the counting mode's KESTO_FAULTS_ variables into a configuration and publishes it.
void read_counting_environment() {
  const char* under = setting("KESTO_FAULTS_UNDER");
  if (under == nullptr) return;
  auto* c = new Counting;
  c->under = Directory(under);
  const char* ops = setting("KESTO_FAULTS_OPS");
  if (ops != nullptr && !parse_ops(ops, c->ops)) bad_setting("KESTO_FAULTS_OPS", ops);
  const char* nth = setting("KESTO_FAULTS_NTH");
  if (nth != nullptr && !parse_number(nth, c->nth)) bad_setting("KESTO_FAULTS_NTH", nth);
  const char* action = setting("KESTO_FAULTS_ACTION");
  if (action != nullptr && ::strcmp(action, "kill") == 0) {
    c->action = Action::kill;
  } else if (action != nullptr && ::strcmp(action, "fail") != 0) {
    bad_setting("KESTO_FAULTS_ACTION", action);
  }
  const char* error = setting("KESTO_FAULTS_ERRNO");
  if (error != nullptr && !parse_errno(error, c->error)) bad_setting("KESTO_FAULTS_ERRNO", error);
  if (const char* file = setting("KESTO_FAULTS_COUNT_FILE")) c->count_file = file;
  publish_counting(c);
  write_count_file(*c);  // so that a run that counts nothing leaves its 0 too
}

// Reads the counting mode's variables on the first call of any thread; later calls wait until
// they are read.
void ensure_environment_read() {
  if (g_env_state.load(std::memory_order_acquire) == 2) return;
  int expected = 0;
  if (g_env_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    {
      Busy busy;
      const int saved = errno;
      read_counting_environment();
      errno = saved;
    }
    g_env_state.store(2, std::memory_order_release);
    return;
  }
  while (g_env_state.load(std::memory_order_acquire) != 2) ::sched_yield();
}

// The no-O_DIRECT configuration that KESTO_NO_ODIRECT_DIR's text `text` (or its absence) makes.
Refusal* refusal_from_environment(const char* text) {
  auto* r = new Refusal;
  r->setting = text != nullptr ? text : "";
  if (!r->setting.empty()) r->under = Directory(r->setting.c_str());
  return r;
}

// The no-O_DIRECT mode's configuration in force. Unlike the counting mode's variables,
// KESTO_NO_ODIRECT_DIR is read again at every O_DIRECT open for as long as no control has
// replaced it: a test sets, changes and unsets it as it goes.
const Refusal& refusal() {
  const Refusal* r = g_refusal.get();
  if (r != nullptr && !r->follows_environment) return *r;
  const char* text = ::getenv("KESTO_NO_ODIRECT_DIR");
  if (r != nullptr && r->setting == (text != nullptr ? text : "")) return *r;
  std::lock_guard<std::mutex> lock(g_config_mutex);
  r = g_refusal.get();
  if (r != nullptr && (!r->follows_environment || r->setting == (text != nullptr ? text : ""))) return *r;
  Refusal* fresh = refusal_from_environment(text);
  g_refusal.publish(fresh);
  return *fresh;
}

// ---- What a call meets before it reaches the file system ---------------------------------------

void write_count_file(const Counting& c) {
  if (c.count_file.empty()) return;
  std::lock_guard<std::mutex> lock(g_count_file_mutex);
  // The count as it stands now, not as this call saw it: the file never goes backwards.
  const std::string text = std::to_string(g_count.load()) + "\n";
  const int fd = next<OpenFn>(sOpen)(c.count_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  next<WriteFn>(sWrite)(fd, text.data(), text.size());
  next<FdFn>(sClose)(fd);
}

// The counting mode: counts this call of `op` when the configuration selects it and
// `covered(directory)` says its file lies under the directory. Returns the errno to fail it
// with, or 0 to let it run; with the kill action the process dies here instead of returning for
// the faulty call. errno is left alone.
template <typename Covered>
int fault_for(Op op, Covered covered) {
  if (t_busy > 0) return 0;
  ensure_environment_read();
  const Counting* c = g_counting.get();
  if (c == nullptr || !c->selects(op)) return 0;
  Busy busy;
  const int saved = errno;
  int error = 0;
  if (covered(c->under)) {
    const unsigned long n = g_count.fetch_add(1) + 1;
    write_count_file(*c);
    if (n == c->nth) {
      if (c->action == Action::kill) ::raise(SIGKILL);
      error = c->error;
    }
  }
  errno = saved;
  return error;
}

int fault_for_path(Op op, int dirfd, const char* path) {
  return fault_for(op, [&](const Directory& under) { return under.covers_path(dirfd, path); });
}

int fault_for_paths(Op op, int dirfd1, const char* path1, int dirfd2, const char* path2) {
  return fault_for(
      op, [&](const Directory& under) { return under.covers_path(dirfd1, path1) || under.covers_path(dirfd2, path2); });
}

int fault_for_fd(Op op, int fd) {
  return fault_for(op, [&](const Directory& under) { return under.covers_fd(fd); });
}

int fault_for_stream(Op op, FILE* stream) {
  return fault_for(op, [&](const Directory& under) { return under.covers_stream(stream); });
}

// The no-O_DIRECT mode: whether it refuses an open of `path` (relative to `dirfd`) with `flags`.
// errno is left alone.
bool refuses_direct(int dirfd, const char* path, int flags) {
  if ((flags & O_DIRECT) == 0 || t_busy > 0) return false;
  Busy busy;
  const int saved = errno;
  const bool refused = refusal().under.covers_path(dirfd, path);
  errno = saved;
  return refused;
}

bool opens_for_writing(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0; }

bool fopens_for_writing(const char* mode) { return mode != nullptr && ::strpbrk(mode, "wa+") != nullptr; }

// What an open of `path` (relative to `dirfd`) with `flags` meets: the counting mode's fault,
// for an open that creates or writes, then the file system's refusal of O_DIRECT, which only an
// open that got past the first can meet. Returns the errno to fail it with, or 0.
int open_error(Op op, int dirfd, const char* path, int flags) {
  const int error = opens_for_writing(flags) ? fault_for_path(op, dirfd, path) : 0;
  if (error != 0) return error;
  return refuses_direct(dirfd, path, flags) ? EINVAL : 0;
}

// Returns `value` with errno = `error`: what a failing call returns.
template <typename T>
T failed(int error, T value) {
  errno = error;
  return value;
}

// Calls the next definition of a call that returns an int, -1 with ENOSYS when there is none.
template <typename Fn, typename... Args>
int forward(Sym sym, Args... args) {
  const auto fn = next<Fn>(sym);
  return fn != nullptr ? fn(args...) : failed(ENOSYS, -1);
}

// The mode argument exists only when the flags create a file.
mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int open_with(Sym sym, const char* path, int flags, mode_t mode) {
  const int error = open_error(kOpen, AT_FDCWD, path, flags);
  return error != 0 ? failed(error, -1) : forward<OpenFn>(sym, path, flags, mode);
}

int openat_with(Sym sym, int dirfd, const char* path, int flags, mode_t mode) {
  const int error = open_error(kOpenat, dirfd, path, flags);
  return error != 0 ? failed(error, -1) : forward<OpenAtFn>(sym, dirfd, path, flags, mode);
}

FILE* fopen_with(Sym sym, const char* path, const char* mode) {
  const int error = fopens_for_writing(mode) ? fault_for_path(kFopen, AT_FDCWD, path) : 0;
  if (error != 0) return failed<FILE*>(error, nullptr);
  const auto fn = next<FopenFn>(sym);
  return fn != nullptr ? fn(path, mode) : failed<FILE*>(ENOSYS, nullptr);
}

ssize_t pwrite_with(Sym sym, int fd, const void* data, size_t size, off_t offset) {
  const int error = fault_for_fd(kPwrite, fd);
  if (error != 0) return failed<ssize_t>(error, -1);
  const auto fn = next<PwriteFn>(sym);
  return fn != nullptr ? fn(fd, data, size, offset) : failed<ssize_t>(ENOSYS, -1);
}

int ftruncate_with(Sym sym, int fd, off_t length) {
  const int error = fault_for_fd(kFtruncate, fd);
  return error != 0 ? failed(error, -1) : forward<TruncateFn>(sym, fd, length);
}

}  // namespace

#define KESTO_FAULTS_EXPORT extern "C" __attribute__((visibility("default")))

// The mode argument is read only when the flags say it was passed.
#define KESTO_FAULTS_OPEN_MODE(flags, mode) \
  va_list args;                             \
  va_start(args, flags);                    \
  const mode_t mode = mode_of(flags, args); \
  va_end(args)

// ---- Opening -----------------------------------------------------------------------------------

KESTO_FAULTS_EXPORT int open(const char* path, int flags, ...) {
  KESTO_FAULTS_OPEN_MODE(flags, mode);
  return open_with(sOpen, path, flags, mode);
}

KESTO_FAULTS_EXPORT int open64(const char* path, int flags, ...) {
  KESTO_FAULTS_OPEN_MODE(flags, mode);
  return open_with(sOpen64, path, flags, mode);
}

KESTO_FAULTS_EXPORT int creat(const char* path, mode_t mode) {
  const int error = fault_for_path(kOpen, AT_FDCWD, path);
  return error != 0 ? failed(error, -1) : forward<CreatFn>(sCreat, path, mode);
}

KESTO_FAULTS_EXPORT int creat64(const char* path, mode_t mode) {
  const int error = fault_for_path(kOpen, AT_FDCWD, path);
  return error != 0 ? failed(error, -1) : forward<CreatFn>(sCreat64, path, mode);
}

// The checked forms that _FORTIFY_SOURCE builds call when the flags need no mode.
KESTO_FAULTS_EXPORT int __open_2(const char* path, int flags) {
  const int error = open_error(kOpen, AT_FDCWD, path, flags);
  return error != 0 ? failed(error, -1) : forward<OpenCheckedFn>(sOpen2, path, flags);
}

KESTO_FAULTS_EXPORT int __open64_2(const char* path, int flags) {
  const int error = open_error(kOpen, AT_FDCWD, path, flags);
  return error != 0 ? failed(error, -1) : forward<OpenCheckedFn>(sOpen64_2, path, flags);
}

KESTO_FAULTS_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  KESTO_FAULTS_OPEN_MODE(flags, mode);
  return openat_with(sOpenat, dirfd, path, flags, mode);
}

KESTO_FAULTS_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  KESTO_FAULTS_OPEN_MODE(flags, mode);
  return openat_with(sOpenat64, dirfd, path, flags, mode);
}

KESTO_FAULTS_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  const int error = open_error(kOpenat, dirfd, path, flags);
  return error != 0 ? failed(error, -1) : forward<OpenAtCheckedFn>(sOpenat2, dirfd, path, flags);
}

KESTO_FAULTS_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  const int error = open_error(kOpenat, dirfd, path, flags);
  return error != 0 ? failed(error, -1) : forward<OpenAtCheckedFn>(sOpenat64_2, dirfd, path, flags);
}

KESTO_FAULTS_EXPORT FILE* fopen(const char* path, const char* mode) { return fopen_with(sFopen, path, mode); }

KESTO_FAULTS_EXPORT FILE* fopen64(const char* path, const char* mode) { return fopen_with(sFopen64, path, mode); }

// ---- Writing -----------------------------------------------------------------------------------

KESTO_FAULTS_EXPORT ssize_t write(int fd, const void* data, size_t size) {
  const int error = fault_for_fd(kWrite, fd);
  if (error != 0) return failed<ssize_t>(error, -1);
  const auto fn = next<WriteFn>(sWrite);
  return fn != nullptr ? fn(fd, data, size) : failed<ssize_t>(ENOSYS, -1);
}

KESTO_FAULTS_EXPORT ssize_t writev(int fd, const iovec* parts, int count) {
  const int error = fault_for_fd(kWritev, fd);
  if (error != 0) return failed<ssize_t>(error, -1);
  const auto fn = next<WritevFn>(sWritev);
  return fn != nullptr ? fn(fd, parts, count) : failed<ssize_t>(ENOSYS, -1);
}

KESTO_FAULTS_EXPORT ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  return pwrite_with(sPwrite, fd, data, size, offset);
}

KESTO_FAULTS_EXPORT ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  return pwrite_with(sPwrite64, fd, data, size, offset);
}

KESTO_FAULTS_EXPORT size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  const int error = fault_for_stream(kFwrite, stream);
  if (error != 0) return failed<size_t>(error, 0);
  const auto fn = next<FwriteFn>(sFwrite);
  return fn != nullptr ? fn(data, size, count, stream) : failed<size_t>(ENOSYS, 0);
}

KESTO_FAULTS_EXPORT int fflush(FILE* stream) {
  const int error = fault_for_stream(kFflush, stream);
  return error != 0 ? failed(error, EOF) : forward<StreamFn>(sFflush, stream);
}

KESTO_FAULTS_EXPORT int fsync(int fd) {
  const int error = fault_for_fd(kFsync, fd);
  return error != 0 ? failed(error, -1) : forward<FdFn>(sFsync, fd);
}

KESTO_FAULTS_EXPORT int fdatasync(int fd) {
  const int error = fault_for_fd(kFdatasync, fd);
  return error != 0 ? failed(error, -1) : forward<FdFn>(sFdatasync, fd);
}

KESTO_FAULTS_EXPORT int ftruncate(int fd, off_t length) { return ftruncate_with(sFtruncate, fd, length); }

KESTO_FAULTS_EXPORT int ftruncate64(int fd, off_t length) { return ftruncate_with(sFtruncate64, fd, length); }

// ---- Closing: a failing close still releases the descriptor, as Linux does ----------------------

KESTO_FAULTS_EXPORT int fclose(FILE* stream) {
  const int error = fault_for_stream(kFclose, stream);
  if (error == 0) return forward<StreamFn>(sFclose, stream);
  // The buffered bytes are what a failing close loses.
  __fpurge(stream);
  forward<StreamFn>(sFclose, stream);
  return failed(error, EOF);
}

KESTO_FAULTS_EXPORT int close(int fd) {
  const int error = fault_for_fd(kClose, fd);
  if (error == 0) return forward<FdFn>(sClose, fd);
  forward<FdFn>(sClose, fd);
  return failed(error, -1);
}

// ---- Names in directories ----------------------------------------------------------------------

KESTO_FAULTS_EXPORT int rename(const char* from, const char* to) {
  const int error = fault_for_paths(kRename, AT_FDCWD, from, AT_FDCWD, to);
  return error != 0 ? failed(error, -1) : forward<TwoPathFn>(sRename, from, to);
}

KESTO_FAULTS_EXPORT int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const int error = fault_for_paths(kRenameat, from_dir, from, to_dir, to);
  return error != 0 ? failed(error, -1) : forward<RenameAtFn>(sRenameat, from_dir, from, to_dir, to);
}

KESTO_FAULTS_EXPORT int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  const int error = fault_for_paths(kRenameat, from_dir, from, to_dir, to);
  return error != 0 ? failed(error, -1) : forward<RenameAt2Fn>(sRenameat2, from_dir, from, to_dir, to, flags);
}

KESTO_FAULTS_EXPORT int unlink(const char* path) {
  const int error = fault_for_path(kUnlink, AT_FDCWD, path);
  return error != 0 ? failed(error, -1) : forward<PathFn>(sUnlink, path);
}

KESTO_FAULTS_EXPORT int unlinkat(int dirfd, const char* path, int flags) {
  const int error = fault_for_path(kUnlinkat, dirfd, path);
  return error != 0 ? failed(error, -1) : forward<UnlinkAtFn>(sUnlinkat, dirfd, path, flags);
}

KESTO_FAULTS_EXPORT int remove(const char* path) {
  const int error = fault_for_path(kRemove, AT_FDCWD, path);
  return error != 0 ? failed(error, -1) : forward<PathFn>(sRemove, path);
}

KESTO_FAULTS_EXPORT int mkdir(const char* path, mode_t mode) {
  const int error = fault_for_path(kMkdir, AT_FDCWD, path);
  return error != 0 ? failed(error, -1) : forward<MkdirFn>(sMkdir, path, mode);
}

KESTO_FAULTS_EXPORT int link(const char* from, const char* to) {
  const int error = fault_for_paths(kLink, AT_FDCWD, from, AT_FDCWD, to);
  return error != 0 ? failed(error, -1) : forward<TwoPathFn>(sLink, from, to);
}

KESTO_FAULTS_EXPORT int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  const int error = fault_for_paths(kLinkat, from_dir, from, to_dir, to);
  return error != 0 ? failed(error, -1) : forward<LinkAtFn>(sLinkat, from_dir, from, to_dir, to, flags);
}

// ---- Control -----------------------------------------------------------------------------------

KESTO_FAULTS_EXPORT int kesto_faults_configure(const char* under, const char* ops, unsigned long nth,
                                               KestoFaultsAction action, int error_number) {
  Busy busy;
  ensure_environment_read();
  uint32_t selected = 0;
  if (under == nullptr || *under == '\0' || ops == nullptr || !parse_ops(ops, selected) || error_number <= 0 ||
      (action != KESTO_FAULTS_FAIL && action != KESTO_FAULTS_KILL)) {
    return failed(EINVAL, -1);
  }
  auto* c = new Counting;
  c->under = Directory(under);
  c->ops = selected;
  c->nth = nth;
  c->action = action == KESTO_FAULTS_KILL ? Action::kill : Action::fail;
  c->error = error_number;
  publish_counting(c);
  return 0;
}

KESTO_FAULTS_EXPORT void kesto_faults_reset(void) {
  Busy busy;
  ensure_environment_read();
  publish_counting(new Counting);
}

KESTO_FAULTS_EXPORT unsigned long kesto_faults_count(void) { return g_count.load(); }

KESTO_FAULTS_EXPORT int kesto_faults_refuse_odirect(const char* under) {
  if (under != nullptr && *under == '\0') return failed(EINVAL, -1);
  Busy busy;
  Refusal* r = nullptr;
  if (under == nullptr) {
    r = refusal_from_environment(::getenv("KESTO_NO_ODIRECT_DIR"));
  } else {
    r = new Refusal;
    r->under = Directory(under);
    r->follows_environment = false;
  }
  std::lock_guard<std::mutex> lock(g_config_mutex);
  g_refusal.publish(r);
  return 0;
}

// At exit, the final count of the environment's configuration while it is still in force (the
// only one with a count file).
__attribute__((destructor)) static void kesto_faults_write_final_count() {
  const Counting* c = g_counting.get();
  if (c != nullptr && !c->count_file.empty()) {
    Busy busy;
    write_count_file(*c);
  }
}
