#include "common/io/keystore/galois_key_index.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "common/io/detail/unique_fd.h"
#include "common/io/keystore/durable_file.h"
#include "common/io/keystore/index_json_reader.h"
#include "common/io/keystore/index_json_writer.h"

// The index and its rules: where its relative paths lead, what a read must find for the index to
// count as one, and what each outcome logs. Its text is made by index_json_writer, read by
// index_json_reader, and put in place by replace_file().

namespace kesto {
namespace {

// The folder an index's relative paths are taken from: the path of the index up to its last
// '/', empty for one in the working folder.
std::string folder_of_index(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : slash == 0 ? "/" : path.substr(0, slash);
}

std::string error_words(int error) { return std::generic_category().message(error); }

}  // namespace

IndexCommit commit_galois_key_index(const std::string& path, const GaloisKeyIndex& index) {
  IndexCommit commit;
  try {
    // The whole text first: a string that is not valid UTF-8 fails here, before any file.
    const std::string text = detail::index_text(index);
    const FileReplacement replacement = replace_file(path, text);
    if (replacement.stage == FileReplacement::Stage::not_started) {
      commit.reason = "cannot open it for writing";
      spdlog::error("[kms] Cannot open index.json for writing: {}", path);
      return commit;
    }
    if (replacement.stage != FileReplacement::Stage::durable) {
      if (replacement.stage == FileReplacement::Stage::replaced)
        commit.stage = IndexCommit::Stage::replaced;
      commit.reason = error_words(replacement.error);
      spdlog::error("[kms] Failed to write index.json: {}", commit.reason);
      return commit;
    }
    commit.stage = IndexCommit::Stage::durable;
    spdlog::info("[kms] Wrote {} ({} relin keys, {} disks)", path, index.relin_keys.size(),
                 index.disk_paths.size());
    return commit;
  } catch (const std::exception& error) {
    // The stage stays what it was: memory running out after the rename leaves the new file
    // in place all the same.
    try {
      commit.reason = error.what();
    } catch (const std::exception&) {
      commit.reason.clear();
    }
    spdlog::error("[kms] Failed to write index.json: {}", error.what());
    return commit;
  }
}

std::string GaloisKeyIndex::path_of(const std::string& recorded) const {
  if (recorded.empty() || recorded.front() == '/') return recorded;
  return (std::filesystem::path(folder) / recorded).lexically_normal().string();
}

bool write_galois_key_index(const std::string& path, const GaloisKeyIndex& index) {
  return commit_galois_key_index(path, index).stage == IndexCommit::Stage::durable;
}

bool read_galois_key_index(const std::string& path, GaloisKeyIndex& index, IndexReadError& error) {
  error = IndexReadError::malformed;
  try {
    rtio::detail::UniqueFd fd = detail::open_regular_file(path);
    if (!fd.valid()) {
      error = IndexReadError::cannot_open;
      spdlog::error("[kms] Cannot open index.json: {}", path);
      return false;
    }
    // Made before the read stores anything, so that memory running out leaves `index` as it was:
    // members the read stored before the failure are put back from the copy.
    std::string folder = folder_of_index(path);
    GaloisKeyIndex before = index;
    try {
      detail::read_index(fd.get(), index);
    } catch (const std::bad_alloc&) {
      index = std::move(before);
      throw;
    }
    fd.reset();
    index.folder = std::move(folder);
    if (index.relin_keys.empty()) {
      error = IndexReadError::no_relin_keys;
      spdlog::error("[kms] index.json has no relin_keys entries");
      return false;
    }
    if (index.poly_modulus_degree == 0 || index.coeff_modulus_size == 0) {
      error = IndexReadError::missing_parameters;
      spdlog::error("[kms] index.json missing poly_modulus_degree or coeff_modulus_size");
      return false;
    }
    error = IndexReadError::none;
    spdlog::info("[kms] Read {} (version={}, N={}, L={}, {} relin keys, {} disks)", path,
                 index.version, index.poly_modulus_degree, index.coeff_modulus_size,
                 index.relin_keys.size(), index.disk_paths.size());
    return true;
  } catch (const std::bad_alloc& failure) {
    error = IndexReadError::out_of_memory;
    spdlog::error("[kms] Failed to read index.json: {}", failure.what());
    return false;
  } catch (const std::exception& failure) {
    error = IndexReadError::malformed;
    spdlog::error("[kms] Failed to read index.json: {}", failure.what());
    return false;
  }
}

bool read_galois_key_index(const std::string& path, GaloisKeyIndex& index) {
  IndexReadError error = IndexReadError::none;
  return read_galois_key_index(path, index, error);
}

}  // namespace kesto
