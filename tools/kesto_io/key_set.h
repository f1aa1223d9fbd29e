#pragma once

// The synthetic key sets kesto-io generates, and the key index as the tool reads it.
//
// A generated key is one key file: the 64-byte header (key type 1, id0 the key's number, id1
// the set's seed, and the lengths of the two sections in the caller-defined bytes), a 32-byte
// metadata section (GeneratedKeyMeta) and BYTES of pseudo-random key material, written from
// device memory. Key k of generation G over N disk directories lies in the directory of disk
// k % N as key_{k}.g{G}.bin, with k in five digits: DIR/disk{k % N} by default, wherever --disk
// puts them otherwise. The index records the file and its disk directory relative to DIR when
// the directory lies inside it (disk{k % N}/key_{k}.g{G}.bin), by absolute path otherwise.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <common/io/keystore/galois_key_index.h>
#include <common/io/keystore/key_file.h>

namespace kesto_tool {

inline constexpr uint16_t kGeneratedKeyType = 1;  // a relinearisation key

// The metadata section of a generated key, little-endian.
struct GeneratedKeyMeta {
  uint64_t key_number;
  uint64_t key_count;
  uint64_t seed;
  uint64_t data_bytes;
};
static_assert(sizeof(GeneratedKeyMeta) == 32);

// The section lengths the tool keeps in a key file header's caller-defined bytes: bytes 0-7
// the metadata length, bytes 8-15 the data length, both little-endian; the rest stays 0.
struct SectionLengths {
  uint64_t meta = 0;
  uint64_t data = 0;
};
void store_section_lengths(kesto::KeyFileHeader& header, const SectionLengths& lengths);
// The lengths in `header`, when they add up with the header to `file_size`; a key file from
// elsewhere rarely does.
std::optional<SectionLengths> section_lengths(const kesto::KeyFileHeader& header,
                                              uint64_t file_size);

// The lengths a header announces in the tool's layout of its caller-defined bytes: bytes 16-31
// all 0 and bytes 0-15 not. Nothing for a header that does not hold lengths this way (the
// caller-defined bytes of a key file from elsewhere, or all 0).
std::optional<SectionLengths> announced_section_lengths(const kesto::KeyFileHeader& header);
// What is wrong with a file of `file_size` bytes whose header announces `lengths`, as
// "N bytes, the header announces 64 + META + DATA"; nothing when they add up to its size.
std::optional<std::string> size_mismatch(const SectionLengths& lengths, uint64_t file_size);

// The first bytes of a generated key file: its header and its metadata section.
inline constexpr size_t kGeneratedKeyPrefixSize =
    kesto::kKeyFileHeaderSize + sizeof(GeneratedKeyMeta);

// What a key set's index says of one of its key files, and the file's size.
struct ExpectedKey {
  uint64_t key_number = 0;  // the key's position in the index's relin_keys
  uint64_t key_count = 0;   // the number of keys the index lists
  uint64_t data_bytes = 0;  // the index's key_component_bytes
  uint32_t crc32 = 0;       // the index's CRC of bytes 64 to the end; 0: not computed
  uint64_t file_size = 0;   // the size of the file as found on disk or as loaded
};
ExpectedKey expected_key(const kesto::GaloisKeyIndex& index, size_t position, uint64_t file_size);

// Which checks a key file gets. Any writer of key files may index them, and only the files
// generate writes have a metadata section that describes their header.
enum class KeyLayout {
  generated,  // every header field against the metadata, the index and the size
  other,      // the key file format alone: what KeyReader accepts, and the CRC
};

// The layout of a key file whose first `available` bytes are `prefix` and which the index
// gives `indexed_size` bytes. A file is of generate's layout when its metadata section, which
// the CRC covers, describes it as one: its fourth word, the data length, is what the index's
// size leaves behind the header and 32 bytes of metadata; and its header announces that layout
// in the caller-defined bytes: bytes 0-7 a metadata length of 32, or bytes 8-15 that data
// length. Either of the two announcements is enough, so that no damage to one header field can
// make a generated file pass for one of another layout, which would be checked less; damage to
// the metadata the CRC finds.
KeyLayout key_layout(const uint8_t* prefix, size_t available, uint64_t indexed_size);

// "generated" or "other", as --json names a layout.
const char* layout_name(KeyLayout layout);

// The lines that tell which checks load and verify ran: how many keys got the header checks of
// generate's layout and how many those of the key file format alone, and, when there are any,
// how many keys' CRCs went unchecked because their index records 0 ("not computed").
void print_checks_run(size_t generated, size_t other, size_t crc_not_recorded);

// Checks the header of a generated key file, which no CRC covers, against its metadata section
// (which the CRC does cover), against the index and against the file's size, so that damage to
// any header byte is found. `prefix` holds the file's first `available` bytes; only the first
// kGeneratedKeyPrefixSize are looked at, and fewer are one problem. The rule:
//   - magic, version and header_size are those of every key file, key_type is
//     kGeneratedKeyType;
//   - id0 is the metadata's key_number, which is expected.key_number;
//   - id1 is the metadata's seed;
//   - the metadata's key_count is expected.key_count;
//   - the announced metadata length is sizeof(GeneratedKeyMeta), the announced data length is
//     the metadata's data_bytes, which is expected.data_bytes, and 64 and both lengths add up
//     to expected.file_size;
//   - caller-defined bytes 16-31 are 0;
//   - crc32 is 0 (not recorded: GPUDirect Storage wrote the data) or expected.crc32, when the
//     index records one (not 0).
// Returns one text per broken rule, naming the field and what it should agree with, as
// "header id0 is 5, the metadata says key 3"; none when the header is intact.
std::vector<std::string> key_file_mismatches(const uint8_t* prefix, size_t available,
                                             const ExpectedKey& expected);

// What the key file format alone says is wrong with a header: fewer than 64 bytes, and each
// field that KeyReader refuses (magic, version, header_size, key_type 1 to 4), named as
// key_file_mismatches() names them; none for a header KeyReader accepts.
std::vector<std::string> key_file_format_mismatches(const uint8_t* prefix, size_t available);

// The header of the key file behind `file` when KeyReader accepts it (with no identifiers
// expected), otherwise nothing.
std::optional<kesto::KeyFileHeader> accepted_key_header(rtio::IoTransport& file);

// Fills `out` with bytes [offset, offset + n) of key `key`'s material. Each 8-byte word
// depends only on the seed, the key and its position, so any chunking gives the same bytes.
void fill_key_material(uint64_t seed, uint64_t key, uint64_t offset, unsigned char* out, size_t n);

// An index read from `path`, with every relative key file and disk path resolved against the
// index's directory, as GaloisKeyIndex::path_of() finds them. Throws ToolError ("PATH: not a
// readable key index") when the library cannot read it; the library logs why.
kesto::GaloisKeyIndex load_key_index(const std::string& path);

}  // namespace kesto_tool
