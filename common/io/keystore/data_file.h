#pragma once

// Data files: named binary entries in one file, each at an aligned offset, with a look-up
// table (LUT) of fixed-size records at the end. Layout, all integers little-endian:
//
//   offset 0            136-byte DataFileHeader, written last by the writer's close()
//   offset 136          unwritten up to 4096 (zero bytes once the file extends past it)
//   offset 4096         the entries; each starts at a multiple of the alignment and is
//                       followed by zero bytes up to the next multiple
//   offset lut_offset   entry_count DATA_LUT_ENTRY records, in the order of appending;
//                       the file ends here
//
// With no entries, lut_offset is 4096 and the file is the header alone.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/io/export.h"

static_assert(
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
    "data files store their records in the host's byte order, which must be little-endian");

namespace fhe::core {

// The kind of entries a data file holds, stored in one byte of its header. The FHE core
// names the values; this library stores any value and reads back files of kinds 0 and 2.
enum class DATA_ENTRY_TYPE : uint8_t {};

// One LUT record, 32 bytes:
//   0   name[16]     at most 15 characters, always NUL-terminated, zero-padded
//   16  index        position of the record in the LUT, from 0
//   20  size         length of the entry's bytes, without padding
//   24  packed word  bits 0-7 attr0, bits 8-15 attr1, bits 16-63 offset (48-bit file offset
//                    of the entry's first byte); attr0 and attr1 belong to the caller
struct DATA_LUT_ENTRY {
  char name[16];
  uint32_t index;
  uint32_t size;
  // The x86-64 System V ABI allocates bit-fields from the least significant bit up, which
  // gives exactly the packed word above.
  uint64_t attr0 : 8;
  uint64_t attr1 : 8;
  uint64_t offset : 48;
};
static_assert(sizeof(DATA_LUT_ENTRY) == 32);
static_assert(offsetof(DATA_LUT_ENTRY, name) == 0);
static_assert(offsetof(DATA_LUT_ENTRY, index) == 16);
static_assert(offsetof(DATA_LUT_ENTRY, size) == 20);

}  // namespace fhe::core

namespace kesto {

// The 136-byte header at offset 0 of a data file.
struct DataFileHeader {
  char magic[8];         // 0: "!QOVFHE" and a NUL
  uint32_t reserved32;   // 8: 0
  uint16_t reserved16;   // 12: 0
  uint8_t entry_type;    // 14: the file's fhe::core::DATA_ENTRY_TYPE
  uint8_t align_log2;    // 15: entries are aligned to 2^align_log2 bytes
  uint64_t entry_count;  // 16: number of LUT records
  uint64_t lut_offset;   // 24: file offset of the LUT
  int64_t closed_sec;    // 32: UTC wall-clock time of the writer's close, seconds since 1970
  int64_t closed_nsec;   // 40: its nanoseconds, 0 to 999999999
  char label[48];        // 48: caller's text, NUL-padded; no NUL when 48 characters or more
  char note[40];         // 96: caller's text, NUL-padded; no NUL when 40 characters or more
};
static_assert(sizeof(DataFileHeader) == 136);
static_assert(offsetof(DataFileHeader, reserved32) == 8);
static_assert(offsetof(DataFileHeader, reserved16) == 12);
static_assert(offsetof(DataFileHeader, entry_type) == 14);
static_assert(offsetof(DataFileHeader, align_log2) == 15);
static_assert(offsetof(DataFileHeader, entry_count) == 16);
static_assert(offsetof(DataFileHeader, lut_offset) == 24);
static_assert(offsetof(DataFileHeader, closed_sec) == 32);
static_assert(offsetof(DataFileHeader, closed_nsec) == 40);
static_assert(offsetof(DataFileHeader, label) == 48);
static_assert(offsetof(DataFileHeader, note) == 96);

// Builds a data file entry by entry: open(), any number of append_entry(), close(). Entries
// are written as they are appended; the LUT and the header follow at close(), so a file whose
// writer never closed it (or whose close failed) has no valid header and never opens. Logs
// nothing. One thread at a time.
class KESTO_IO_API DataFileWriter {
 public:
  // Creates or truncates `path` and starts a new file: a fresh header with `label` and `note`
  // (each may be null; cut to the width of their fields), the low byte of `type`, and an
  // alignment of 2^align_log2 bytes, and an empty `lut`. A file still open is abandoned
  // without its header. Returns false, leaving `path` alone, when align_log2 is above 31;
  // false also when the file cannot be opened.
  [[nodiscard]] bool open(const std::string& path, const char* label, const char* note,
                          fhe::core::DATA_ENTRY_TYPE type, uint8_t align_log2);
  // Writes `size` bytes of `data` at the next aligned offset, pads them with zero bytes to
  // the alignment, and adds their record to `lut`: at most 15 characters of `name` (not
  // null), the low bytes of attr0 and attr1. Returns the record's index. A failed write is
  // reported by close(); the record is added all the same. So is an entry whose offset does
  // not fit the record's 48 bits: its record holds offset 0, and close() returns false.
  uint32_t append_entry(const char* name, const void* data, uint32_t size, int attr0, int attr1);
  // Writes the LUT, then the header with the close time, flushes and closes the file.
  // Returns false when any write, seek, flush or close of this file failed since open();
  // true, doing nothing, when no file is open. `lut` keeps its records.
  // Not [[nodiscard]]: callers written before it returned a result use it as a statement.
  bool close();

  DataFileHeader header{};
  std::vector<fhe::core::DATA_LUT_ENTRY> lut;
  std::ofstream out;
};

// Reads a data file: open() checks the header and loads the whole LUT; then read_entry() in
// any order, any number of times; then close(). Logs failures at err with the prefix "[io]".
// One thread at a time (read_entry moves the stream's position); separate readers of one
// file are independent.
class KESTO_IO_API DataFileReader {
 public:
  // Opens `path`, reads `header` and fills `lut` from it. Returns false for a file that
  // cannot be opened or is shorter than a header; for a wrong magic ("[io] Invalid magic in
  // data file: PATH"); for an entry type other than 0 and 2 ("[io] Unknown entry type T in
  // PATH"); for a LUT that does not lie within the file ("[io] Invalid LUT in data file:
  // PATH"), checked before anything is allocated for it; and when the LUT cannot be read.
  // A failed open leaves no file open (`header` and `lut` hold what was read before the
  // failure), so the reader can open another. While a file is open, returns false and changes
  // nothing: that file, its header and its LUT stay in use until close().
  [[nodiscard]] bool open(const std::string& path);
  // Reads the `entry.size` bytes at `entry.offset` into `dst`, which holds at least that many.
  // The record need not come from `lut`. False when no file is open or the entry does not lie
  // within the file; how many bytes reached `dst` then is unspecified. A failure does not
  // affect later reads.
  [[nodiscard]] bool read_entry(const fhe::core::DATA_LUT_ENTRY& entry, void* dst);
  // Closes the file, if one is open, and empties `lut`; `header` stays as it was.
  void close();

  DataFileHeader header{};
  std::vector<fhe::core::DATA_LUT_ENTRY> lut;
  std::ifstream in;

 private:
  // Reads and checks the header and the LUT of the file just opened on `in`.
  bool load(const std::string& path);
};

}  // namespace kesto
