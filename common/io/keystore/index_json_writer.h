#pragma once

// The text of an index as write_galois_key_index() writes it: the JSON library's pretty form with
// an indentation of 2, members in byte order of their keys, one newline at the end. Internal to
// the library.

#include <string>

#include "common/io/keystore/galois_key_index.h"

namespace kesto::detail {

// The text of `index`. Throws the JSON library's type_error 316 for a string that is not valid
// UTF-8, and std::bad_alloc.
std::string index_text(const GaloisKeyIndex& index);

}  // namespace kesto::detail
