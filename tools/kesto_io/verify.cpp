// kesto-io verify: every key of an index checked on disk, by the checks of its layout (see
// key_layout()), with every problem named.

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <common/io/io_transport.h>
#include <common/io/keystore/galois_key_index.h>
#include <common/io/keystore/key_file.h>

#include "commands.h"
#include "json_report.h"
#include "key_set.h"
#include "library_log.h"
#include "tool_support.h"

namespace kesto_tool {
namespace {

using RelinKeyEntry = kesto::GaloisKeyIndex::RelinKeyEntry;

// The problems found in one key file, each with the path it concerns: the key file's own, or
// the one a ToolError names.
class Findings {
 public:
  explicit Findings(const std::string& file) : file_(file) {}
  void add(const std::string& problem) { problems_.push_back({file_, problem}); }
  void add(const ToolError& error) {
    Failure failure = failure_of(error);
    if (failure.path.empty()) failure.path = file_;
    problems_.push_back(std::move(failure));
  }
  const std::vector<Failure>& problems() const { return problems_; }

 private:
  std::string file_;
  std::vector<Failure> problems_;
};

// What verify found of one key file, and which checks it got.
struct Verdict {
  std::vector<Failure> problems;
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
    findings.add("cannot be read: " + in_tool_words(e.what()));
  }
  verdict.problems = findings.problems();
  return verdict;
}

// A key's verdict for --json: its file, the checks it got and each problem found.
nlohmann::json verdict_json(const RelinKeyEntry& key, const Verdict& verdict) {
  nlohmann::json problems = nlohmann::json::array();
  for (const auto& problem : verdict.problems) problems.push_back(problem.reason);
  return {{"file", key.file},
          {"layout", layout_name(verdict.layout)},
          {"crc_checked", key.crc32 != 0},
          {"intact", verdict.problems.empty()},
          {"problems", problems}};
}

}  // namespace

int run_verify(const VerifyOptions& options) {
  const kesto::GaloisKeyIndex index = read_key_index(options.index);
  size_t damaged = 0;
  size_t problems = 0;
  size_t generated = 0;
  size_t crc_not_recorded = 0;
  nlohmann::json keys = nlohmann::json::array();
  {
    Progress progress("verify: keys", index.relin_keys.size());
    for (size_t position = 0; position < index.relin_keys.size(); ++position) {
      const Verdict verdict = verify_key(index, position);
      for (const auto& problem : verdict.problems) report_failure(problem, &progress);
      damaged += verdict.problems.empty() ? 0u : 1u;
      problems += verdict.problems.size();
      generated += verdict.layout == KeyLayout::generated ? 1u : 0u;
      crc_not_recorded += index.relin_keys[position].crc32 == 0 ? 1u : 0u;
      if (options.json) keys.push_back(verdict_json(index.relin_keys[position], verdict));
      progress.step();
    }
  }
  const size_t count = index.relin_keys.size();
  const bool ok = problems == 0;
  if (options.json) {
    print_document({{"index", options.index},
                    {"keys", keys},
                    {"key_count", count},
                    {"intact", count - damaged},
                    {"damaged_files", damaged},
                    {"problem_count", problems},
                    {"checks",
                     {{"generated_layout", generated},
                      {"other_layout", count - generated},
                      {"crc_checked", count - crc_not_recorded},
                      {"crc_not_recorded", crc_not_recorded}}}},
                   ok);
    return ok ? kExitOk : kExitFailure;
  }
  if (ok) {
    print_out("verified %s of %s: all intact\n", counted(count, "key").c_str(),
              options.index.c_str());
  } else {
    print_out("verified %s of %s: %s in %s\n", counted(count, "key").c_str(), options.index.c_str(),
              counted(problems, "problem").c_str(), counted(damaged, "file").c_str());
  }
  print_checks_run(generated, count - generated, crc_not_recorded);
  return ok ? kExitOk : kExitFailure;
}

}  // namespace kesto_tool
