#pragma once

// Field-by-field equality of key indexes, for the tests' comparisons: the library defines none.

#include <tuple>

#include "common/io/keystore/galois_key_index.h"

namespace kesto {

inline bool operator==(const GaloisKeyIndex::RelinKeyEntry& a, const GaloisKeyIndex::RelinKeyEntry& b) {
  return std::tie(a.file, a.disk, a.slot, a.offset, a.size, a.nk, a.crc32) ==
         std::tie(b.file, b.disk, b.slot, b.offset, b.size, b.nk, b.crc32);
}

inline bool operator==(const GaloisKeyIndex& a, const GaloisKeyIndex& b) {
  return std::tie(a.version, a.poly_modulus_degree, a.coeff_modulus_size, a.parms_id, a.galois_elts,
                  a.key_component_bytes, a.disk_paths,
                  a.relin_keys) == std::tie(b.version, b.poly_modulus_degree, b.coeff_modulus_size, b.parms_id,
                                            b.galois_elts, b.key_component_bytes, b.disk_paths, b.relin_keys);
}

}  // namespace kesto
