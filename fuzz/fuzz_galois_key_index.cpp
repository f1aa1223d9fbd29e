// Reads the input as a Galois key index; an index that reads is written out and read again,
// and must come back the same.

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>

#include "common/io/keystore/galois_key_index.h"
#include "fuzz_input_file.h"

namespace {

auto fields(const kesto::GaloisKeyIndex& index) {
  return std::tie(index.version, index.poly_modulus_degree, index.coeff_modulus_size,
                  index.parms_id, index.galois_elts, index.key_component_bytes, index.disk_paths);
}

auto fields(const kesto::GaloisKeyIndex::RelinKeyEntry& key) {
  return std::tie(key.file, key.disk, key.slot, key.offset, key.size, key.nk, key.crc32);
}

bool same(const kesto::GaloisKeyIndex& a, const kesto::GaloisKeyIndex& b) {
  if (fields(a) != fields(b) || a.relin_keys.size() != b.relin_keys.size()) return false;
  for (size_t i = 0; i < a.relin_keys.size(); ++i) {
    if (fields(a.relin_keys[i]) != fields(b.relin_keys[i])) return false;
  }
  return true;
}

std::string scratch_path() {
  const std::filesystem::path dir = std::filesystem::is_directory("/dev/shm")
                                        ? "/dev/shm"
                                        : std::filesystem::temp_directory_path();
  return (dir / ("fuzz_galois_key_index." + std::to_string(::getpid()) + ".json")).string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);  // the harness is the host: rejected files stay quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kesto_fuzz::InputFile file("fuzz_galois_key_index");
  static const std::string scratch = scratch_path();
  kesto::GaloisKeyIndex index;
  if (!kesto::read_galois_key_index(file.hold(data, size), index)) return 0;

  // Slots of 0 and below are written as absent and read back as 0.
  for (auto& key : index.relin_keys) key.slot = key.slot < 0 ? 0 : key.slot;
  kesto::GaloisKeyIndex again;
  if (!kesto::write_galois_key_index(scratch, index) ||
      !kesto::read_galois_key_index(scratch, again) || !same(index, again)) {
    std::abort();
  }
  std::remove(scratch.c_str());
  return 0;
}
