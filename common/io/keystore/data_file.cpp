#include "common/io/keystore/data_file.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <ios>

namespace kesto {

namespace {

constexpr char kMagic[8] = {'!', 'Q', 'O', 'V', 'F', 'H', 'E', '\0'};
constexpr std::streamoff kFirstEntryOffset = 4096;
constexpr uint8_t kMaxAlignLog2 = 31;

bool readable_entry_type(uint8_t type) { return type == 0 || type == 2; }

// Copies at most `width` characters of `text`, stopping at its NUL, into a field that is
// already zero-filled; a text of `width` characters or more leaves no NUL in the field.
void copy_bounded(char* field, size_t width, const char* text) {
  std::memcpy(field, text, strnlen(text, width));
}

// Writes `count` zero bytes at the current position.
void write_zeros(std::ofstream& out, uint64_t count) {
  static constexpr char zeros[4096] = {};
  while (count > 0 && out) {
    const auto n = static_cast<std::streamsize>(std::min<uint64_t>(count, sizeof zeros));
    out.write(zeros, n);
    count -= static_cast<uint64_t>(n);
  }
}

// The write position as an unsigned offset; 0 once the stream has failed, when nothing more
// is written and close() reports the failure.
uint64_t write_position(std::ofstream& out) {
  const std::streamoff position = out.tellp();
  return position < 0 ? 0 : static_cast<uint64_t>(position);
}

// The size of the file behind `in`, or -1 when it cannot be found.
std::streamoff file_size(std::ifstream& in) {
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.clear();
  return size;
}

// Whether `count` records from `offset` lie within a file of `size` bytes.
bool lut_fits(uint64_t offset, uint64_t count, uint64_t size) {
  if (count == 0) return true;  // an empty LUT is never read, wherever it lies
  return offset <= size && count <= (size - offset) / sizeof(fhe::core::DATA_LUT_ENTRY);
}

}  // namespace

bool DataFileWriter::open(const std::string& path, const char* label, const char* note,
                          fhe::core::DATA_ENTRY_TYPE type, uint8_t align_log2) {
  // 2^align_log2 must fit the 32-bit padding arithmetic of append_entry.
  if (align_log2 > kMaxAlignLog2) return false;
  if (out.is_open()) out.close();
  lut.clear();

  header = DataFileHeader{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.entry_type = static_cast<uint8_t>(type);
  header.align_log2 = align_log2;
  if (label != nullptr) copy_bounded(header.label, sizeof header.label, label);
  if (note != nullptr) copy_bounded(header.note, sizeof header.note, note);

  out.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!out) return false;
  out.seekp(kFirstEntryOffset);
  return static_cast<bool>(out);
}

constexpr uint64_t kMaxLutOffset = (uint64_t{1} << 48) - 1;

uint32_t DataFileWriter::append_entry(const char* name, const void* data, uint32_t size, int attr0,
                                      int attr1) {
  const auto index = static_cast<uint32_t>(lut.size());
  const uint64_t alignment = uint64_t{1} << header.align_log2;
  const uint64_t position = write_position(out);
  const uint64_t offset = (position + alignment - 1) & ~(alignment - 1);
  if (offset != position) out.seekp(static_cast<std::streamoff>(offset));

  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  const auto alignment32 = static_cast<uint32_t>(alignment);
  if (size % alignment32 != 0) write_zeros(out, alignment32 - size % alignment32);

  fhe::core::DATA_LUT_ENTRY entry{};
  copy_bounded(entry.name, sizeof entry.name - 1, name);
  entry.index = index;
  entry.size = size;
  entry.attr0 = static_cast<uint8_t>(attr0);
  entry.attr1 = static_cast<uint8_t>(attr1);
  // The LUT keeps 48 bits of offset. An entry beyond them cannot be described: rather than
  // record a wrapped offset that points at other bytes, the file fails, and close() says so.
  if (offset > kMaxLutOffset) {
    out.setstate(std::ios::failbit);
  } else {
    entry.offset = offset & kMaxLutOffset;
  }
  lut.push_back(entry);
  return index;
}

bool DataFileWriter::close() {
  if (!out.is_open()) return true;
  header.entry_count = lut.size();
  header.lut_offset = write_position(out);
  if (!lut.empty()) {
    out.write(reinterpret_cast<const char*>(lut.data()),
              static_cast<std::streamsize>(lut.size() * sizeof(fhe::core::DATA_LUT_ENTRY)));
  }

  header.reserved32 = 0;
  header.reserved16 = 0;
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  header.closed_sec = static_cast<int64_t>(now.tv_sec);
  header.closed_nsec = static_cast<int64_t>(now.tv_nsec);

  // A stream that failed before this point skips the header, so the file keeps zero bytes
  // where its magic belongs and no reader accepts it.
  out.seekp(0);
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  out.flush();
  out.close();
  return !out.fail();
}

bool DataFileReader::open(const std::string& path) {
  // The file in use stays in use, with its header and LUT: the caller closes it first.
  if (in.is_open()) return false;
  lut.clear();
  in.clear();
  in.open(path, std::ios::binary | std::ios::in);
  if (!in) return false;
  if (load(path)) return true;
  // A file that is not a data file is not kept open: the reader stays ready for another.
  in.close();
  return false;
}

bool DataFileReader::load(const std::string& path) {
  in.read(reinterpret_cast<char*>(&header), sizeof header);
  if (in.gcount() != static_cast<std::streamsize>(sizeof header)) return false;
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) {
    spdlog::error("[io] Invalid magic in data file: {}", path);
    return false;
  }
  if (!readable_entry_type(header.entry_type)) {
    spdlog::error("[io] Unknown entry type {} in {}", static_cast<unsigned>(header.entry_type),
                  path);
    return false;
  }

  // The counts come from the file: bound them by its size before allocating the LUT.
  const std::streamoff size = file_size(in);
  if (size < 0 || !lut_fits(header.lut_offset, header.entry_count, static_cast<uint64_t>(size))) {
    spdlog::error("[io] Invalid LUT in data file: {}", path);
    return false;
  }
  lut.resize(header.entry_count);
  in.seekg(static_cast<std::streamoff>(header.lut_offset));
  in.read(reinterpret_cast<char*>(lut.data()),
          static_cast<std::streamsize>(lut.size() * sizeof(fhe::core::DATA_LUT_ENTRY)));
  return static_cast<bool>(in);
}

bool DataFileReader::read_entry(const fhe::core::DATA_LUT_ENTRY& entry, void* dst) {
  // A failed read leaves the stream failed; each entry starts afresh.
  in.clear();
  if (!in.is_open()) return false;
  in.seekg(static_cast<std::streamoff>(entry.offset));
  if (!in) return false;
  in.read(static_cast<char*>(dst), static_cast<std::streamsize>(entry.size));
  return in.gcount() == static_cast<std::streamsize>(entry.size);
}

void DataFileReader::close() {
  if (in.is_open()) in.close();
  lut.clear();
}

}  // namespace kesto
