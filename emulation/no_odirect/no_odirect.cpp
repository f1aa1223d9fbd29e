// Makes the program's own file system refuse O_DIRECT under one directory, as file systems without direct I/O answer
// (EINVAL), so that the fallbacks for such file systems can be tested on machines whose file systems all accept it.
// Linked into a test executable and exported from it, these definitions come before the C library's in symbol
// lookup, for the program and for every shared library it loads; a preloaded shim would do the same but does not
// run under AddressSanitizer, which insists on being loaded first.
//
// KESTO_NO_ODIRECT_DIR names the directory; unset or empty, every open passes through unchanged.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using OpenCheckedFn = int (*)(const char*, int);

enum Entry { kOpen, kOpen64, kOpenAt, kOpenAt64, kOpenChecked, kOpen64Checked };

// The definition each of ours stands in front of: the sanitizer's interceptor where there is one, else the C library's.
void* real(Entry entry) {
  static void* const next[] = {::dlsym(RTLD_NEXT, "open"),     ::dlsym(RTLD_NEXT, "open64"),
                               ::dlsym(RTLD_NEXT, "openat"),   ::dlsym(RTLD_NEXT, "openat64"),
                               ::dlsym(RTLD_NEXT, "__open_2"), ::dlsym(RTLD_NEXT, "__open64_2")};
  return next[entry];
}

// The directory an open relative to `dirfd` starts from, or "" when it cannot be told.
std::string base_of(int dirfd) {
  char buffer[PATH_MAX];
  if (dirfd == AT_FDCWD) return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
  const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Whether an open of `path` (relative to `dirfd`) with `flags` is one the refusing file system would reject.
bool refused(int dirfd, const char* path, int flags) {
  if ((flags & O_DIRECT) == 0 || path == nullptr) return false;
  const char* dir = ::getenv("KESTO_NO_ODIRECT_DIR");
  if (dir == nullptr || *dir == '\0') return false;
  std::string root(dir);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string full = path[0] == '/' ? std::string(path) : base_of(dirfd) + "/" + path;
  // A reopen of a descriptor through /proc/self/fd/N opens the file it is open on: the file
  // system is that file's.
  if (full.compare(0, 14, "/proc/self/fd/") == 0) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(full.c_str(), buffer, sizeof buffer);
    if (n > 0) full.assign(buffer, static_cast<std::size_t>(n));
  }
  if (full.compare(0, root.size(), root) != 0) return false;
  return full.size() == root.size() || full[root.size()] == '/' || root == "/";
}

// The mode argument exists only when the flags create a file.
mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int refuse() {
  errno = EINVAL;
  return -1;
}

int forward(Entry entry, int dirfd, const char* path, int flags, mode_t mode) {
  if (refused(dirfd, path, flags)) return refuse();
  switch (entry) {
    case kOpenAt:
    case kOpenAt64:
      return reinterpret_cast<OpenAtFn>(real(entry))(dirfd, path, flags, mode);
    case kOpenChecked:
    case kOpen64Checked:
      return reinterpret_cast<OpenCheckedFn>(real(entry))(path, flags);
    case kOpen:
    case kOpen64:
      break;
  }
  return reinterpret_cast<OpenFn>(real(entry))(path, flags, mode);
}

}  // namespace

#define KESTO_NO_ODIRECT_EXPORT extern "C" __attribute__((visibility("default")))

// The mode argument is read only when the flags say it was passed.
#define KESTO_NO_ODIRECT_MODE(flags, mode)  \
  va_list args;                             \
  va_start(args, flags);                    \
  const mode_t mode = mode_of(flags, args); \
  va_end(args)

KESTO_NO_ODIRECT_EXPORT int open(const char* path, int flags, ...) {
  KESTO_NO_ODIRECT_MODE(flags, mode);
  return forward(kOpen, AT_FDCWD, path, flags, mode);
}

KESTO_NO_ODIRECT_EXPORT int open64(const char* path, int flags, ...) {
  KESTO_NO_ODIRECT_MODE(flags, mode);
  return forward(kOpen64, AT_FDCWD, path, flags, mode);
}

KESTO_NO_ODIRECT_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  KESTO_NO_ODIRECT_MODE(flags, mode);
  return forward(kOpenAt, dirfd, path, flags, mode);
}

KESTO_NO_ODIRECT_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  KESTO_NO_ODIRECT_MODE(flags, mode);
  return forward(kOpenAt64, dirfd, path, flags, mode);
}

// The checked forms that _FORTIFY_SOURCE builds call when the flags are known at compile time to need no mode.
KESTO_NO_ODIRECT_EXPORT int __open_2(const char* path, int flags) {
  return forward(kOpenChecked, AT_FDCWD, path, flags, 0);
}

KESTO_NO_ODIRECT_EXPORT int __open64_2(const char* path, int flags) {
  return forward(kOpen64Checked, AT_FDCWD, path, flags, 0);
}
