#pragma once

// The streaming reader of index.json: the text read in one pass, a block at a time, into the
// members of a GaloisKeyIndex and nothing else, with bounds on every token and on nesting so that
// memory stays bounded whatever the file holds. Internal to the library.

#include "common/io/detail/unique_fd.h"
#include "common/io/keystore/galois_key_index.h"

#include <string>

namespace kesto::detail {

// `path` opened for reading when it is a regular file; an invalid descriptor otherwise. The open
// does not block: a FIFO, which would wait for a writer, is only looked at and refused.
rtio::detail::UniqueFd open_regular_file(const std::string& path);

// Parses one JSON value from `fd` (what follows it is not read) and stores it into `index` member
// by member, as read_galois_key_index() documents. Throws the JSON library's parse and type
// errors, std::out_of_range and std::invalid_argument for numbers and CRC texts that do not fit,
// std::length_error for a token or nesting beyond the bounds, std::system_error when the file
// cannot be read, and std::bad_alloc. After a parse error `index` is untouched.
void read_index(int fd, GaloisKeyIndex& index);

}  // namespace kesto::detail
