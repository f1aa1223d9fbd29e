/*
 * Reads, checks and fills generated key files, and loads the index that lists them. The header
 * checks work on file bytes already in memory: key_layout() tells which of two rule sets fits, the
 * full one of key_file_mismatches() or the shorter one of key_file_format_mismatches(). Both pass
 * one vector through small check functions that append a text per broken rule, so an empty vector
 * means that all agreed. The section lengths that store_section_lengths() writes into the header
 * are what these checks and the length readers decode again.
 */
#include "key_set.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "tool_support.h"

namespace kesto_tool {
namespace {

// Shifting instead of copying makes the stored order independent of the host: 32 becomes the byte
// 0x20 followed by seven zeros.
void put_le64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get_le64(const uint8_t* at) {
  uint64_t value = 0;
  // The byte is widened before the shift; as a promoted int it could not be shifted by 32 or more.
  for (int i = 0; i < 8; ++i) value |= uint64_t{at[i]} << (8 * i);
  return value;
}

// SplitMix64's finaliser: a cheap, well-mixed hash of one word.
uint64_t mix64(uint64_t x) {
  // Each step can be undone, so two different inputs never give the same result. The products wrap
  // modulo 2^64 by design.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Whether a header and sections of `lengths` make up exactly `file_size` bytes; compared so
// that no sum can wrap.
bool fill_the_file(const SectionLengths& lengths, uint64_t file_size) {
  // Must come before the subtraction, which would wrap for a file shorter than the header. With a
  // 64-byte header, 1096 bytes leave a body of 1032, so a metadata length of 32 passes only with a
  // data length of 1000.
  if (file_size < kesto::kKeyFileHeaderSize) return false;
  const uint64_t body = file_size - kesto::kKeyFileHeaderSize;
  return lengths.meta <= body && lengths.data == body - lengths.meta;
}

GeneratedKeyMeta meta_at(const uint8_t* at) {
  // Decodes the four words in the order the struct declares its members; reordering them there
  // would silently change what each one means here.
  return {get_le64(at), get_le64(at + 8), get_le64(at + 16), get_le64(at + 24)};
}

std::string text(uint64_t value) { return std::to_string(value); }

// The fields every key file shares: what KeyReader checks before it accepts a header, but for
// the key type, whose rule the caller adds.
void check_format_fields(const kesto::KeyFileHeader& header, std::vector<std::string>& found) {
  // A default-constructed header carries the values every key file must have, so the expected
  // numbers are not repeated here.
  const kesto::KeyFileHeader defaults;
  if (header.magic != defaults.magic) {
    found.push_back("header magic is " + crc_text(header.magic) + ", a key file's is " +
                    crc_text(defaults.magic));
  }
  if (header.version != defaults.version) {
    found.push_back("header version is " + text(header.version) + ", a key file's is " +
                    text(defaults.version));
  }
}

void check_header_size(const kesto::KeyFileHeader& header, std::vector<std::string>& found) {
  const kesto::KeyFileHeader defaults;
  if (header.header_size != defaults.header_size) {
    found.push_back("header header_size is " + text(header.header_size) + ", a key file's is " +
                    text(defaults.header_size));
  }
}

// The fields every key file shares, and the key type of the generated ones.
void check_fixed_fields(const kesto::KeyFileHeader& header, std::vector<std::string>& found) {
  // The header size has a check of its own so that the key type's text can come between, giving
  // both rule sets the same order of messages.
  check_format_fields(header, found);
  if (header.key_type != kGeneratedKeyType) {
    found.push_back("header key_type is " + text(header.key_type) + ", a generated key's is " +
                    text(kGeneratedKeyType));
  }
  check_header_size(header, found);
}

// Which key of which set the file holds.
void check_identity(const kesto::KeyFileHeader& header, const GeneratedKeyMeta& meta,
                    const ExpectedKey& expected, std::vector<std::string>& found) {
  // The number is compared along a chain, header to metadata to index, so the texts show which
  // link is off. With id0 5 and metadata and index both 3, only this one appears; with metadata 5
  // and the other two 3, this one and the next do.
  if (header.id0 != meta.key_number) {
    found.push_back("header id0 is " + text(header.id0) + ", the metadata says key " +
                    text(meta.key_number));
  }
  if (meta.key_number != expected.key_number) {
    found.push_back("the metadata says key " + text(meta.key_number) +
                    ", the index lists the file as key " + text(expected.key_number));
  }
  // ExpectedKey carries no seed, so the metadata is the only thing id1 can be held against.
  if (header.id1 != meta.seed) {
    found.push_back("header id1 is " + text(header.id1) + ", the metadata says seed " +
                    text(meta.seed));
  }
  if (meta.key_count != expected.key_count) {
    found.push_back("the metadata says " + text(meta.key_count) + " keys, the index lists " +
                    text(expected.key_count));
  }
}

void check_lengths(const kesto::KeyFileHeader& header, const GeneratedKeyMeta& meta,
                   const ExpectedKey& expected, std::vector<std::string>& found) {
  const SectionLengths lengths{get_le64(header.caller_defined),
                               get_le64(header.caller_defined + 8)};
  if (lengths.meta != sizeof(GeneratedKeyMeta)) {
    found.push_back("header metadata length is " + text(lengths.meta) +
                    ", the metadata section is " + text(sizeof(GeneratedKeyMeta)) + " bytes");
  }
  if (lengths.data != meta.data_bytes) {
    found.push_back("header data length is " + text(lengths.data) + ", the metadata says " +
                    text(meta.data_bytes) + " bytes");
  }
  if (meta.data_bytes != expected.data_bytes) {
    found.push_back("the metadata says " + text(meta.data_bytes) +
                    " bytes of data, the index's key_component_bytes is " +
                    text(expected.data_bytes));
  }
  // Uses the lengths from the header, and so reports a truncated file even when header, metadata
  // and index all agree with each other.
  if (const auto mismatch = size_mismatch(lengths, expected.file_size)) found.push_back(*mismatch);
}

void check_unused_bytes(const kesto::KeyFileHeader& header, std::vector<std::string>& found) {
  // The two 8-byte lengths end at byte 16.
  for (size_t i = 16; i < sizeof header.caller_defined; ++i) {
    if (header.caller_defined[i] != 0) {
      // Room for "0x", two digits and the terminating NUL.
      char byte[5];
      std::snprintf(byte, sizeof byte, "0x%02X", header.caller_defined[i]);
      found.push_back("header caller-defined byte " + text(i) + " is " + byte +
                      ", the tool keeps bytes 16-31 at 0");
      return;  // one line for the lot
    }
  }
}

void check_recorded_crc(const kesto::KeyFileHeader& header, const ExpectedKey& expected,
                        std::vector<std::string>& found) {
  // A 0 on either side means that no CRC was recorded there, so only two recorded values can
  // disagree.
  if (expected.crc32 != 0 && header.crc32 != 0 && header.crc32 != expected.crc32) {
    found.push_back("header crc32 is " + crc_text(header.crc32) + ", the index says " +
                    crc_text(expected.crc32));
  }
}

}  // namespace

void store_section_lengths(kesto::KeyFileHeader& header, const SectionLengths& lengths) {
  // Clears the bytes after the two lengths too; leftovers there would make check_unused_bytes()
  // complain and announced_section_lengths() return nothing.
  std::memset(header.caller_defined, 0, sizeof header.caller_defined);
  put_le64(header.caller_defined, lengths.meta);
  put_le64(header.caller_defined + 8, lengths.data);
}

std::optional<SectionLengths> section_lengths(const kesto::KeyFileHeader& header,
                                              uint64_t file_size) {
  const SectionLengths lengths{get_le64(header.caller_defined),
                               get_le64(header.caller_defined + 8)};
  if (!fill_the_file(lengths, file_size)) return std::nullopt;
  return lengths;
}

// Looks at the pattern of the bytes alone, without a file size, so the lengths returned may not
// fit the file. size_mismatch() tells whether they do, whereas section_lengths() rejects lengths
// that do not add up.
std::optional<SectionLengths> announced_section_lengths(const kesto::KeyFileHeader& header) {
  const uint8_t* bytes = header.caller_defined;
  const auto is_zero = [](uint8_t b) { return b == 0; };
  if (!std::all_of(bytes + 16, bytes + 32, is_zero) || std::all_of(bytes, bytes + 16, is_zero)) {
    return std::nullopt;
  }
  return SectionLengths{get_le64(bytes), get_le64(bytes + 8)};
}

std::optional<std::string> size_mismatch(const SectionLengths& lengths, uint64_t file_size) {
  if (fill_the_file(lengths, file_size)) return std::nullopt;
  return text(file_size) + " bytes, the header announces " + text(kesto::kKeyFileHeaderSize) +
         " + " + text(lengths.meta) + " + " + text(lengths.data);
}

ExpectedKey expected_key(const kesto::GaloisKeyIndex& index, size_t position, uint64_t file_size) {
  ExpectedKey expected;
  expected.key_number = position;
  expected.key_count = index.relin_keys.size();
  expected.data_bytes = index.key_component_bytes;
  // A position past the end of the index gets 0, which check_recorded_crc() takes as not recorded,
  // instead of reading beyond the list.
  expected.crc32 = position < index.relin_keys.size() ? index.relin_keys[position].crc32 : 0;
  expected.file_size = file_size;
  return expected;
}

std::vector<std::string> key_file_mismatches(const uint8_t* prefix, size_t available,
                                             const ExpectedKey& expected) {
  // Guards the fixed-size reads below; no field is looked at when the prefix is short, so this is
  // then the only text returned.
  if (available < kGeneratedKeyPrefixSize) {
    return {text(available) + " bytes, too short for a key file header and its " +
            text(sizeof(GeneratedKeyMeta)) + "-byte metadata section"};
  }
  kesto::KeyFileHeader header;
  // Copied out because `prefix` is a plain byte pointer that need not be aligned for the header
  // type.
  std::memcpy(&header, prefix, sizeof header);
  const GeneratedKeyMeta meta = meta_at(prefix + kesto::kKeyFileHeaderSize);
  std::vector<std::string> found;
  // Every check runs even after an earlier one has found something, so one call reports all the
  // damage.
  check_fixed_fields(header, found);
  check_identity(header, meta, expected, found);
  check_lengths(header, meta, expected, found);
  check_unused_bytes(header, found);
  check_recorded_crc(header, expected, found);
  return found;
}

KeyLayout key_layout(const uint8_t* prefix, size_t available, uint64_t indexed_size) {
  // The first test protects the reads from `prefix`, the second keeps the subtraction below from
  // wrapping.
  if (available < kGeneratedKeyPrefixSize || indexed_size < kGeneratedKeyPrefixSize)
    return KeyLayout::other;
  const uint64_t data_bytes = meta_at(prefix + kesto::kKeyFileHeaderSize).data_bytes;
  // For an indexed size of 1096 and a 96-byte prefix, the metadata must say 1000 bytes of data.
  if (data_bytes != indexed_size - kGeneratedKeyPrefixSize) return KeyLayout::other;
  const uint8_t* caller_defined = prefix + offsetof(kesto::KeyFileHeader, caller_defined);
  // In that example a header announcing 32 and 7, or 5 and 1000, still counts as generated, and
  // key_file_mismatches() can then name the wrong length. With both wrong, the file gets the
  // format checks only.
  const bool announced = get_le64(caller_defined) == sizeof(GeneratedKeyMeta) ||
                         get_le64(caller_defined + 8) == data_bytes;
  return announced ? KeyLayout::generated : KeyLayout::other;
}

std::vector<std::string> key_file_format_mismatches(const uint8_t* prefix, size_t available) {
  if (available < kesto::kKeyFileHeaderSize) {
    return {text(available) + " bytes, too short for a key file header"};
  }
  kesto::KeyFileHeader header;
  std::memcpy(&header, prefix, sizeof header);
  std::vector<std::string> found;
  check_format_fields(header, found);
  // Accepts the whole range of key types, where check_fixed_fields() insists on the generated one.
  if (header.key_type < kesto::kKeyTypeMin || header.key_type > kesto::kKeyTypeMax) {
    found.push_back("header key_type is " + text(header.key_type) + ", a key file's is " +
                    text(kesto::kKeyTypeMin) + " to " + text(kesto::kKeyTypeMax));
  }
  check_header_size(header, found);
  return found;
}

const char* layout_name(KeyLayout layout) {
  return layout == KeyLayout::generated ? "generated" : "other";
}

void print_checks_run(size_t generated, size_t other, size_t crc_not_recorded) {
  const size_t keys = generated + other;
  print_out(
      "header checks: %zu keys of the layout kesto-io generate writes (every field against the "
      "metadata, the index and the size), %zu of another layout (the key file format: magic, "
      "version, header size, key type)\n",
      generated, other);
  // The note is left out when every key had a recorded CRC; its total is the sum of both layouts.
  if (crc_not_recorded != 0) {
    print_out("CRC-32 not checked for %zu of %zu keys: the index records 0 (not computed)\n",
              crc_not_recorded, keys);
  }
}

std::optional<kesto::KeyFileHeader> accepted_key_header(rtio::IoTransport& file) {
  kesto::KeyReader reader(file);
  // The two zeros ask for no particular identifiers. A key type of 0, which lies outside the valid
  // range, marks a header that was refused.
  const kesto::KeyFileHeader header = reader.read_header(0, 0);
  if (header.key_type == 0) return std::nullopt;
  return header;
}

void fill_key_material(uint64_t seed, uint64_t key, uint64_t offset, unsigned char* out, size_t n) {
  // The key is mixed before it meets the seed: a plain seed ^ key would give seed 1 with key 2 the
  // same stream as seed 2 with key 1. Changing anything here changes the material of every
  // generated key.
  const uint64_t stream = mix64(seed ^ mix64(key + 0x9E3779B97F4A7C15ull));
  for (size_t i = 0; i < n;) {
    const uint64_t position = offset + i;
    // The word comes from the absolute position, not from `i`, which is what makes the bytes
    // independent of how a caller splits the range.
    const uint64_t word = mix64(stream + position / 8);
    const size_t skip = static_cast<size_t>(position % 8);
    // Takes what is left of the current word or of the request, whichever is less. For offset 5
    // and n 20 the rounds take 3, 8, 8 and 1 bytes.
    const size_t take = std::min<size_t>(8 - skip, n - i);
    if (take == 8) {  // the common, aligned case: the word's bytes in little-endian order
      std::memcpy(out + i, &word, 8);
      i += 8;
      continue;
    }
    // A partial word at either end: `skip` drops the low bytes that lie before the requested
    // range, so a start at offset 5 yields bytes 5, 6 and 7 of word 0.
    for (size_t b = 0; b < take; ++b)
      out[i + b] = static_cast<unsigned char>(word >> (8 * (skip + b)));
    i += take;
  }
}

kesto::GaloisKeyIndex load_key_index(const std::string& path) {
  kesto::GaloisKeyIndex index;
  kesto::IndexReadError error = kesto::IndexReadError::none;
  if (!kesto::read_galois_key_index(path, index, error)) {
    // Running out of memory says nothing about the file, so it is kept apart from the
    // unreadable-index error.
    if (error == kesto::IndexReadError::out_of_memory) throw std::bad_alloc();
    throw ToolError(path + ": not a readable key index");
  }
  // A NUL ends a path where the system reads it: "x\u0000y" would open x, a file the index
  // never named.
  const auto refuse_nul = [&path](const std::string& recorded, const std::string& what) {
    if (recorded.find('\0') != std::string::npos) {
      std::string shown = recorded;
      // The NUL is shown as '?' because a message printed as a C string would stop at it.
      std::replace(shown.begin(), shown.end(), '\0', '?');
      throw ToolError(path + ": " + what + " \"" + shown + "\" holds a NUL character");
    }
  };
  // All recorded names are checked as the index holds them, before any is resolved, so the message
  // shows the name as recorded and a refusal leaves no index half converted.
  for (const auto& disk : index.disk_paths) refuse_nul(disk, "the disk path");
  for (size_t i = 0; i < index.relin_keys.size(); ++i) {
    refuse_nul(index.relin_keys[i].file, "the file of key " + std::to_string(i));
  }
  for (auto& disk : index.disk_paths) disk = index.path_of(disk);
  for (auto& key : index.relin_keys) key.file = index.path_of(key.file);
  index.folder.clear();  // the paths are found already: taking them from the folder again would not
  return index;
}

}  // namespace kesto_tool
