#pragma once

// Positioned transfers over a buffered stdio stream, shared by every transport that keeps one.
//
// Every function below that returns false leaves errno telling why, so that the transport can
// record it: the C library's own errno where it gave one, EOVERFLOW for a range beyond any file
// offset, EIO for a failure the C library reported without a reason.

#include <cstddef>
#include <cstdio>

namespace rtio::detail {

// Opens `path` as fopen does with `mode` ("rb", "r+b", "w+b"). A file opened for reading only
// must be a regular file, checked on the descriptor after the open (so that nothing swapped in
// between a check and the open is read); it is opened without blocking, so that a FIFO or a
// device swapped in cannot hang the open. Null with errno set when it cannot be opened (EISDIR
// for a directory, EINVAL for any other file that is not a regular one).
std::FILE* open_stream(const char* path, const char* mode);

// Whether `stream` is open on a regular file; false with errno set as open_stream() sets it.
[[nodiscard]] bool on_regular_file(std::FILE* stream);

// Seeks to `offset`; false also when [offset, offset + size) lies beyond any file offset.
[[nodiscard]] bool seek_to_range(std::FILE* stream, size_t offset, size_t size);

// Drops output still held in the stream's buffer and clears its error flag, so that bytes of a
// failed write can never land later at another offset. Leaves errno as it was.
void discard_pending_output(std::FILE* stream);

// Seeks to `offset` and writes `size` bytes, leaving them in the stdio buffer.
[[nodiscard]] bool write_unflushed(std::FILE* stream, const void* src, size_t offset, size_t size);

// Pushes buffered output to the file; on failure the pending bytes are dropped.
[[nodiscard]] bool flush_stream(std::FILE* stream);

// Pushes buffered output to the file, then asks the kernel to put the file's data and size on
// stable storage (fsync of the stream's descriptor).
[[nodiscard]] bool sync_stream(std::FILE* stream);

// sync_stream() for a transport that must not claim durability twice over a lost write: after
// a failed writeback Linux marks the lost pages clean, so a later fsync succeeds over bytes that
// never reached the disk. The first failure's errno goes into `failed` (EIO when the C library
// gave none); from then on this returns false at once.
[[nodiscard]] bool sync_stream_unless_failed(std::FILE* stream, int& failed);

// Flushes and closes `stream`, which is gone afterwards whatever the result: false when the
// flush or the close failed (a deferred write error, for example), errno from the later one.
[[nodiscard]] bool close_stream(std::FILE* stream);

// Seeks to `offset` and reads `size` bytes; a short read clears the stream's end-of-file and
// error flags and returns false.
[[nodiscard]] bool read_at(std::FILE* stream, void* dst, size_t offset, size_t size);

// Reads exactly `size` bytes at `offset` of the stream's file with pread(2), past the stream's
// buffer and position, so that several threads may read one stream's file at once; interrupted
// and partial reads are resumed. False on an error or at the end of the file, errno then telling
// which (0 at the end).
[[nodiscard]] bool pread_at(std::FILE* stream, void* dst, size_t offset, size_t size);

}  // namespace rtio::detail
