#include "common/io/detail/stdio_stream.h"

#include <stdio_ext.h>
#include <sys/types.h>

#include <limits>

namespace rtio::detail {

bool seek_to_range(std::FILE* stream, size_t offset, size_t size) {
  constexpr auto max_offset = static_cast<size_t>(std::numeric_limits<off_t>::max());
  if (offset > max_offset || size > max_offset - offset) return false;
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

void discard_pending_output(std::FILE* stream) {
  __fpurge(stream);
  std::clearerr(stream);
}

bool write_unflushed(std::FILE* stream, const void* src, size_t offset, size_t size) {
  if (!seek_to_range(stream, offset, size)) return false;
  if (std::fwrite(src, 1, size, stream) != size) {
    discard_pending_output(stream);
    return false;
  }
  return true;
}

bool flush_stream(std::FILE* stream) {
  if (std::fflush(stream) == 0) return true;
  discard_pending_output(stream);
  return false;
}

bool read_at(std::FILE* stream, void* dst, size_t offset, size_t size) {
  if (!seek_to_range(stream, offset, size)) return false;
  if (std::fread(dst, 1, size, stream) != size) {
    std::clearerr(stream);
    return false;
  }
  return true;
}

}  // namespace rtio::detail
