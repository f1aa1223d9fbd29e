#include "key_set.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tool_support.h"

namespace kesto_tool {
namespace {

void put_le64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get_le64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= uint64_t{at[i]} << (8 * i);
  return value;
}

// SplitMix64's finaliser: a cheap, well-mixed hash of one word.
uint64_t mix64(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::string resolved(const std::filesystem::path& base, const std::string& path) {
  if (path.empty() || std::filesystem::path(path).is_absolute()) return path;
  return (base / path).lexically_normal().string();
}

}  // namespace

void store_section_lengths(kesto::KeyFileHeader& header, const SectionLengths& lengths) {
  std::memset(header.caller_defined, 0, sizeof header.caller_defined);
  put_le64(header.caller_defined, lengths.meta);
  put_le64(header.caller_defined + 8, lengths.data);
}

std::optional<SectionLengths> section_lengths(const kesto::KeyFileHeader& header,
                                              uint64_t file_size) {
  const SectionLengths lengths{get_le64(header.caller_defined),
                               get_le64(header.caller_defined + 8)};
  const uint64_t body = file_size < kesto::kKeyFileHeaderSize ? 0 : file_size - kesto::kKeyFileHeaderSize;
  // Compared so that no sum can wrap.
  if (file_size < kesto::kKeyFileHeaderSize || lengths.meta > body || lengths.data != body - lengths.meta) {
    return std::nullopt;
  }
  return lengths;
}

std::optional<kesto::KeyFileHeader> accepted_key_header(rtio::IoTransport& file) {
  kesto::KeyReader reader(file);
  const kesto::KeyFileHeader header = reader.read_header(0, 0);
  if (header.key_type == 0) return std::nullopt;
  return header;
}

std::string disk_dir(const std::string& dir, size_t disk) {
  return (std::filesystem::path(dir) / ("disk" + std::to_string(disk))).string();
}

std::string key_file_path(const std::string& dir, size_t disks, size_t key) {
  char name[32];
  std::snprintf(name, sizeof name, "key_%05zu.bin", key);
  return (std::filesystem::path(disk_dir(dir, key % disks)) / name).string();
}

void fill_key_material(uint64_t seed, uint64_t key, uint64_t offset, unsigned char* out, size_t n) {
  const uint64_t stream = mix64(seed ^ mix64(key + 0x9E3779B97F4A7C15ull));
  for (size_t i = 0; i < n;) {
    const uint64_t position = offset + i;
    const uint64_t word = mix64(stream + position / 8);
    const size_t skip = static_cast<size_t>(position % 8);
    const size_t take = std::min<size_t>(8 - skip, n - i);
    if (take == 8) {  // the common, aligned case: the word's bytes in little-endian order
      std::memcpy(out + i, &word, 8);
      i += 8;
      continue;
    }
    for (size_t b = 0; b < take; ++b) out[i + b] = static_cast<unsigned char>(word >> (8 * (skip + b)));
    i += take;
  }
}

kesto::GaloisKeyIndex load_key_index(const std::string& path) {
  kesto::GaloisKeyIndex index;
  if (!kesto::read_galois_key_index(path, index)) {
    throw ToolError(path + ": not a readable key index");
  }
  const auto base = std::filesystem::path(path).parent_path();
  for (auto& disk : index.disk_paths) disk = resolved(base, disk);
  for (auto& key : index.relin_keys) key.file = resolved(base, key.file);
  return index;
}

}  // namespace kesto_tool
