#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <common/io/keystore/galois_key_index.h>

namespace kesto_py {

// One key record of an index, with its file found from the index's folder.
struct KeyEntry {
  std::string file;  // as the index records it
  std::string path;  // relative to the index's folder when `file` is relative
  int32_t disk = 0;
  int32_t slot = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t nk = 0;
  uint32_t crc32 = 0;
};

struct KeyIndex {
  std::string path;
  kesto::GaloisKeyIndex index;
  std::vector<KeyEntry> keys;
  std::vector<std::string> disks;  // disk_paths found as the key files are
};

// Reads the index at `path`. Call without the GIL: throws ErrnoException when the file cannot
// be reached, std::runtime_error with the reader's logged words when it is no index.
std::shared_ptr<KeyIndex> read_key_index(const std::string& path);

}  // namespace kesto_py
