/*
 * Opens, reads, writes, syncs and closes stdio streams at explicit offsets, reporting failure as
 * false or null with the cause passed through errno. Writes and buffered reads first go through
 * one range-checked seek, while the pread path bypasses the stream's buffer and position. A write
 * may stay in the stdio buffer until a flush, and syncing or closing flushes first. Failed writes
 * and flushes save their errno, purge the buffer, then put the errno back.
 */
#include "common/io/detail/stdio_stream.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace rtio::detail {

namespace {

// The errno for a descriptor that is not open on a regular file, or 0 when it is.
int not_regular(int fd) {
  struct stat status = {};
  if (::fstat(fd, &status) != 0) return errno != 0 ? errno : EIO;
  if (S_ISREG(status.st_mode)) return 0;
  return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
}

}  // namespace

std::FILE* open_stream(const char* path, const char* mode) {
  // "rb" takes the checked open below; "r+b" and "w+b" go straight to fopen, with no regular-file
  // check.
  const bool reader = mode[0] != 'w' && std::strchr(mode, '+') == nullptr;
  if (!reader) return std::fopen(path, mode);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  int error = not_regular(fd);
  // Reads of a regular file never block; the flag only kept the open itself from waiting.
  if (error == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
  // On success the stream owns the descriptor, so it is closed here only when no stream was made.
  std::FILE* stream = error == 0 ? ::fdopen(fd, mode) : nullptr;
  if (stream != nullptr) return stream;
  // Saved before close(), which may overwrite errno.
  if (error == 0) error = errno != 0 ? errno : ENOMEM;
  ::close(fd);
  errno = error;
  return nullptr;
}

bool on_regular_file(std::FILE* stream) {
  const int error = not_regular(::fileno(stream));
  errno = error;
  return error == 0;
}

namespace {

// The reason for a failure the C library just reported, after errno was cleared before the call.
int reason_given() { return errno != 0 ? errno : EIO; }

// Returns false with errno = `error`.
bool fail_with(int error) {
  errno = error;
  return false;
}

}  // namespace

bool seek_to_range(std::FILE* stream, size_t offset, size_t size) {
  constexpr auto max_offset = static_cast<size_t>(std::numeric_limits<off_t>::max());
  // Subtracting keeps the check from wrapping: offset + size could overflow size_t and look small.
  // With a maximum of 100, offset 90 allows size 10 but not 11.
  if (offset > max_offset || size > max_offset - offset) return fail_with(EOVERFLOW);
  errno = 0;
  if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0) return true;
  return fail_with(reason_given());
}

void discard_pending_output(std::FILE* stream) {
  const int saved = errno;
  __fpurge(stream);
  std::clearerr(stream);
  errno = saved;
}

bool write_unflushed(std::FILE* stream, const void* src, size_t offset, size_t size) {
  if (!seek_to_range(stream, offset, size)) return false;
  errno = 0;
  if (std::fwrite(src, 1, size, stream) == size) return true;
  const int error = reason_given();
  discard_pending_output(stream);
  return fail_with(error);
}

bool flush_stream(std::FILE* stream) {
  errno = 0;
  if (std::fflush(stream) == 0) return true;
  const int error = reason_given();
  discard_pending_output(stream);
  return fail_with(error);
}

bool sync_stream(std::FILE* stream) {
  // fsync covers only what the kernel already holds, so the stdio buffer must be emptied first.
  if (!flush_stream(stream)) return false;
  const int fd = fileno(stream);
  if (fd < 0) return fail_with(EBADF);
  errno = 0;
  if (::fsync(fd) == 0) return true;
  return fail_with(reason_given());
}

bool close_stream(std::FILE* stream) {
  // Flushing first means a failed flush has purged its bytes before fclose, which would otherwise
  // try to write them again.
  int error = flush_stream(stream) ? 0 : errno;
  errno = 0;
  if (std::fclose(stream) != 0) error = reason_given();
  return error == 0 || fail_with(error);
}

bool read_at(std::FILE* stream, void* dst, size_t offset, size_t size) {
  if (!seek_to_range(stream, offset, size)) return false;
  if (std::fread(dst, 1, size, stream) != size) {
    std::clearerr(stream);
    return false;
  }
  return true;
}

bool pread_at(std::FILE* stream, void* dst, size_t offset, size_t size) {
  const int fd = fileno(stream);
  auto* out = static_cast<char*>(dst);
  while (size > 0) {
    const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // pread leaves errno alone at the end of the file, so a stale value would look like an
      // error.
      if (got == 0) errno = 0;
      return false;
    }
    // After 4 of 10 bytes, the next pread asks for 6 at offset + 4.
    out += got;
    offset += static_cast<size_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool sync_stream_unless_failed(std::FILE* stream, int& failed) {
  if (failed != 0) return false;
  if (sync_stream(stream)) return true;
  failed = errno != 0 ? errno : EIO;
  return false;
}

}  // namespace rtio::detail
