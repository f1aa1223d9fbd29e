#pragma once

// The synthetic key sets kesto-io generates, and the key index as the tool reads it.
//
// A generated key is one key file: the 64-byte header (key type 1, id0 the key's number, id1
// the set's seed, and the lengths of the two sections in the caller-defined bytes), a 32-byte
// metadata section (GeneratedKeyMeta) and BYTES of pseudo-random key material, written from
// device memory. Key k lies in DIR/disk{k % N}/key_{k}.bin, with k in five digits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

// The header of the key file behind `file` when KeyReader accepts it (with no identifiers
// expected), otherwise nothing.
std::optional<kesto::KeyFileHeader> accepted_key_header(rtio::IoTransport& file);

// The path of key `key` of a set generated over `disks` disk directories under `dir`.
std::string disk_dir(const std::string& dir, size_t disk);
std::string key_file_path(const std::string& dir, size_t disks, size_t key);

// Fills `out` with bytes [offset, offset + n) of key `key`'s material. Each 8-byte word
// depends only on the seed, the key and its position, so any chunking gives the same bytes.
void fill_key_material(uint64_t seed, uint64_t key, uint64_t offset, unsigned char* out, size_t n);

// An index read from `path`, with every relative key file and disk path resolved against the
// index's directory. Throws ToolError ("PATH: not a readable key index") when the library
// cannot read it; the library logs why.
kesto::GaloisKeyIndex load_key_index(const std::string& path);

}  // namespace kesto_tool
