// kesto-io verify: every key of an index checked on disk, by the checks of its layout (see
// key_layout()), with every problem named.

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <common/io/io_transport.h>
#include <common/io/keystore/galois_key_index.h>
#include <common/io/keystore/key_file.h>

#include "commands.h"
#include "key_set.h"
#include "tool_support.h"

namespace kesto_tool {
namespace {

using RelinKeyEntry = kesto::GaloisKeyIndex::RelinKeyEntry;

// The problems found in one key file, each a line that starts with the file's path.
class Findings {
 public:
  explicit Findings(const std::string& file) : file_(file) {}
  void add(const std::string& problem) { problems_.push_back(file_ + ": " + problem); }
  // A ToolError's text, which names the file already.
  void add(const ToolError& error) { problems_.push_back(error.what()); }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::string file_;
  std::vector<std::string> problems_;
};

// What verify found of one key file, and which checks it got.
struct Verdict {
  std::vector<std::string> problems;  // each a line that starts with the file's path
  KeyLayout layout = KeyLayout::other;
};

void check_crc(const RelinKeyEntry& key, const OpenedFile& file,
               const std::optional<kesto::KeyFileHeader>& header, Findings& findings) {
  const uint32_t crc = region_crc(file, kesto::kKeyFileHeaderSize, file.size());
  // An index that records 0 computed no CRC: there is nothing to compare.
  if (key.crc32 != 0 && crc != key.crc32) {
    findings.add("CRC " + crc_text(crc) + " of bytes 64 to the end, the index says " +
                 crc_text(key.crc32));
  }
  // A header records 0 when GPUDirect Storage wrote the data: there is nothing to compare.
  if (header && header->crc32 != 0 && header->crc32 != crc) {
    findings.add("CRC " + crc_text(crc) + " of bytes 64 to the end, the header says " +
                 crc_text(header->crc32));
  }
}

// The header, the part of the file that no CRC covers: a generated key's against the
// metadata, the index and the file's size, any other key file's against the key file format.
KeyLayout check_header_fields(const kesto::GaloisKeyIndex& index, size_t position,
                              const OpenedFile& file, Findings& findings) {
  std::array<uint8_t, kGeneratedKeyPrefixSize> prefix{};
  const size_t available = static_cast<size_t>(std::min<uint64_t>(file.size(), prefix.size()));
  if (!file.read(prefix.data(), 0, available)) {
    findings.add("cannot read its first " + std::to_string(available) + " bytes");
    return KeyLayout::other;
  }
  const RelinKeyEntry& key = index.relin_keys[position];
  const KeyLayout layout = key_layout(prefix.data(), available, key.size);
  const auto mismatches = layout == KeyLayout::generated
                              ? key_file_mismatches(prefix.data(), available,
                                                    expected_key(index, position, file.size()))
                              : key_file_format_mismatches(prefix.data(), available);
  for (const auto& mismatch : mismatches) findings.add(mismatch);
  return layout;
}

// Checks one key file on a descriptor of the tool's own, so that the file examined is the file
// read, and reads no more of it than the index accounts for: a file of another size than the
// index gives is named as such, and only its header is looked at.
Verdict verify_key(const kesto::GaloisKeyIndex& index, size_t position) {
  const RelinKeyEntry& key = index.relin_keys[position];
  const size_t disks = index.disk_paths.size();
  Findings findings(key.file);
  Verdict verdict;
  // An index without disk paths reads everything as one disk.
  if (disks != 0 && (key.disk < 0 || static_cast<size_t>(key.disk) >= disks)) {
    findings.add("disk " + std::to_string(key.disk) + " is not one of the index's " +
                 std::to_string(disks) + " disks");
  }
  if (key.offset != 0)
    findings.add("the index places the key at offset " + std::to_string(key.offset));
  std::optional<OpenedFile> file;
  try {
    file.emplace(key.file);
  } catch (const ToolError& error) {
    findings.add(error);
    verdict.problems = findings.problems();
    return verdict;
  }
  const bool sized_as_indexed = file->size() == key.size;
  if (!sized_as_indexed) {
    findings.add(std::to_string(file->size()) + " bytes, the index says " +
                 std::to_string(key.size));
  }
  try {
    const auto transport = open_host_reader(file->reopen_path());
    const auto header = accepted_key_header(*transport);
    if (!header) findings.add("no valid key file header");
    verdict.layout = check_header_fields(index, position, *file, findings);
    if (sized_as_indexed && file->size() >= kesto::kKeyFileHeaderSize)
      check_crc(key, *file, header, findings);
  } catch (const ToolError& error) {
    findings.add(error);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    findings.add("cannot be read: " + with_system_words(e.what()));
  }
  verdict.problems = findings.problems();
  return verdict;
}

}  // namespace

int run_verify(const VerifyOptions& options) {
  const kesto::GaloisKeyIndex index = load_key_index(options.index);
  size_t damaged = 0;
  size_t problems = 0;
  size_t generated = 0;
  size_t crc_not_recorded = 0;
  {
    Progress progress("verify: keys", index.relin_keys.size());
    for (size_t position = 0; position < index.relin_keys.size(); ++position) {
      const Verdict verdict = verify_key(index, position);
      for (const auto& problem : verdict.problems) progress.print_line("kesto-io: " + problem);
      damaged += verdict.problems.empty() ? 0u : 1u;
      problems += verdict.problems.size();
      generated += verdict.layout == KeyLayout::generated ? 1u : 0u;
      crc_not_recorded += index.relin_keys[position].crc32 == 0 ? 1u : 0u;
      progress.step();
    }
  }
  if (problems == 0) {
    print_out("verified %zu keys of %s: all intact\n", index.relin_keys.size(),
              options.index.c_str());
  } else {
    print_out("verified %zu keys of %s: %zu problems in %zu files\n", index.relin_keys.size(),
              options.index.c_str(), problems, damaged);
  }
  print_checks_run(generated, index.relin_keys.size() - generated, crc_not_recorded);
  return problems == 0 ? kExitOk : kExitFailure;
}

}  // namespace kesto_tool
