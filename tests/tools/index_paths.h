#pragma once

// Where the paths a key index records lie: kesto-io generate records them relative to the
// index's directory, and an index may also hold absolute ones.

#include <filesystem>
#include <string>

#include "common/io/keystore/galois_key_index.h"

namespace kesto_io_tool_test {

// `recorded` as found from the set's directory `set_dir`: a relative path is taken from there,
// an absolute one stays as it is.
inline std::string in_set(const std::string& set_dir, const std::string& recorded) {
  const std::filesystem::path path(recorded);
  if (path.is_absolute()) return recorded;
  return (std::filesystem::path(set_dir) / path).lexically_normal().string();
}

// Every key file and disk path of `index` made absolute, as found from `set_dir`.
inline void resolve_in_set(const std::string& set_dir, kesto::GaloisKeyIndex& index) {
  for (auto& disk : index.disk_paths) disk = in_set(set_dir, disk);
  for (auto& key : index.relin_keys) key.file = in_set(set_dir, key.file);
}

}  // namespace kesto_io_tool_test
