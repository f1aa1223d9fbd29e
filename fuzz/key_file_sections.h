#pragma once

// How the key file seeds and the key file target agree on section lengths: the format keeps
// none, so the seeds store them in the caller-defined header bytes, as a caller would.

#include <cstdint>
#include <cstring>

#include "common/io/keystore/key_file.h"

namespace kesto_fuzz {

struct KeySections {
  uint64_t meta = 0;  // caller-defined bytes 0 to 7
  uint64_t data = 0;  // caller-defined bytes 8 to 15
};

inline void store_sections(kesto::KeyFileHeader& header, const KeySections& sections) {
  std::memcpy(header.caller_defined, &sections.meta, 8);
  std::memcpy(header.caller_defined + 8, &sections.data, 8);
}

inline KeySections stored_sections(const kesto::KeyFileHeader& header) {
  KeySections sections;
  std::memcpy(&sections.meta, header.caller_defined, 8);
  std::memcpy(&sections.data, header.caller_defined + 8, 8);
  return sections;
}

}  // namespace kesto_fuzz
