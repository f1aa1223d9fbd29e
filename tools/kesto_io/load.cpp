// kesto-io load: every key of an index into device memory with the bulk reader, each checked
// against the CRC the index records as it arrives (none when it records 0, "not computed"), and
// its header by the checks of its layout: a generated key's against its metadata and the index,
// any other key file's against the key file format.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cuda_runtime_api.h>
#include <nlohmann/json.hpp>

#include <common/io/bulk_reader.h>
#include <common/io/crc32.h>
#include <common/io/cufile_loader.h>
#include <common/io/io_config.h>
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

// What the device memory of one key turned out to hold.
struct LoadedKey {
  const RelinKeyEntry* entry;
  const rtio::BulkFileOutcome* outcome = nullptr;
  KeyLayout layout = KeyLayout::other;
  bool header_ok = false;  // the header passes the checks of its layout
  // The CRCs of what arrived, when the index records none to check them against: the bulk
  // reader computes them only for a file with an expected CRC.
  uint32_t unchecked_crc = 0;
  uint32_t unchecked_device_crc = 0;

  // Whether the index records a CRC to check: 0 means none was computed.
  bool crc_checked() const { return entry->crc32 != 0; }
  uint32_t crc() const {  // of bytes 64 to the end
    return crc_checked() ? outcome->crc32 : unchecked_crc;
  }
  uint32_t device_crc() const {  // of the whole file
    return crc_checked() ? outcome->file_crc32 : unchecked_device_crc;
  }
  bool crc_ok() const { return !crc_checked() || outcome->crc_ok; }
  bool intact() const { return crc_ok() && header_ok; }
};

rtio::IoPolicy policy_named(const std::string& name) {
  if (name == "gds") return rtio::IoPolicy::gds;
  if (name == "staged") return rtio::IoPolicy::staged;
  if (name == "mmap") return rtio::IoPolicy::mmap;
  return rtio::IoPolicy::auto_;
}

// GPUDirect Storage demanded, by --policy gds (unless ZOR_GDS_ENABLED=0 turns it off) or by
// ZOR_GDS_ENABLED=1 (unless the policy is staged or mmap), needs the cuFile driver: saying so
// once, with what demanded it, beats the same failure for the first file of every disk.
void check_policy_available(const LoadOptions& options) {
  const rtio::IoPolicy policy = policy_named(options.policy);
  const int setting = rtio::gds_env_enabled();
  const bool by_option = policy == rtio::IoPolicy::gds && setting != 0;
  const bool by_switch = policy == rtio::IoPolicy::auto_ && setting == 1;
  if ((by_option || by_switch) && !rtio::gds_driver_available()) {
    throw ToolError(options.index, gds_demanded_text(by_option));
  }
}

void apply_transfer_settings(const LoadOptions& options) {
  rtio::IoConfig config = rtio::get_global_io_config();
  if (options.staging_bytes != 0) config.staging_bytes = static_cast<size_t>(options.staging_bytes);
  if (options.gds_threads != 0) config.gds_threads = options.gds_threads;
  config.io_depth = kLoadIoDepth;
  rtio::set_global_io_config(config);
}

// Refuses, naming the file, a key the bulk reader cannot load as the index describes it.
void check_loadable(const RelinKeyEntry& key) {
  if (key.offset != 0) {
    throw ToolError(key.file, "the index places the key at offset " + std::to_string(key.offset) +
                                  "; only whole key files can be loaded");
  }
  if (key.size < kesto::kKeyFileHeaderSize) {
    throw ToolError(key.file, "the index gives " + std::to_string(key.size) +
                                  " bytes, less than a key file header");
  }
  const uint64_t on_disk = file_size_of(key.file);
  if (on_disk != key.size) {
    throw ToolError(key.file,
                    std::to_string(on_disk) + " bytes, the index says " + std::to_string(key.size));
  }
}

// One key's bytes in device memory.
struct KeyBytes {
  void* ptr;
  size_t size;
};

// Every key's device memory, in one allocation: a set of many small keys costs one allocation,
// not one per key (each its own pages). Keys lie at offsets aligned as cudaMalloc aligns, those of
// 4 KiB or more on 4 KiB, as GPUDirect Storage reads fastest. Not cleared first: every byte a
// transfer missed is caught by its key's CRC.
class KeySetMemory {
 public:
  explicit KeySetMemory(const kesto::GaloisKeyIndex& index)
      : offsets_(offsets_of(index)),
        arena_(std::max<size_t>(offsets_.back(), 1), index_name(index),
               DeviceMemory::Contents::uninitialised) {
    for (size_t i = 0; i < index.relin_keys.size(); ++i) {
      keys_.push_back({static_cast<uint8_t*>(arena_.get()) + offsets_[i],
                       static_cast<size_t>(index.relin_keys[i].size)});
    }
  }

  size_t size() const { return keys_.size(); }
  const KeyBytes& operator[](size_t i) const { return keys_[i]; }

 private:
  static size_t aligned(size_t at, size_t size) {
    const size_t alignment = size >= 4096 ? 4096 : 256;
    return (at + alignment - 1) / alignment * alignment;
  }
  // Each key's offset, and one past the last key's end.
  static std::vector<size_t> offsets_of(const kesto::GaloisKeyIndex& index) {
    std::vector<size_t> offsets;
    size_t end = 0;
    for (const auto& key : index.relin_keys) {
      const auto size = static_cast<size_t>(key.size);
      offsets.push_back(aligned(end, size));
      end = offsets.back() + size;
    }
    offsets.push_back(end);
    return offsets;
  }
  static std::string index_name(const kesto::GaloisKeyIndex& index) {
    return "the " + counted(index.relin_keys.size(), "key") + " of the set";
  }

  std::vector<size_t> offsets_;
  DeviceMemory arena_;
  std::vector<KeyBytes> keys_;
};

// Whether GPUDirect Storage was chosen for the file but host staging carried it.
bool fell_back(const rtio::BulkFileOutcome& outcome) {
  return outcome.status == rtio::BulkFileStatus::read &&
         outcome.way == rtio::TransferWay::gds_fallback;
}

// Whether every file the load could not deliver did arrive, only with another CRC than the index
// records: then each key is still checked and shown, and the load fails at the end.
bool only_crcs_differ(const rtio::BulkReadResult& result) {
  return std::all_of(result.files.begin(), result.files.end(),
                     [](const rtio::BulkFileOutcome& outcome) {
                       return outcome.status == rtio::BulkFileStatus::read ||
                              (outcome.crc_checked && !outcome.crc_ok);
                     });
}

// Names every file that could not be read, with the reason, and fails the load.
[[noreturn]] void report_failed_read(const LoadOptions& options,
                                     const rtio::BulkReadResult& result) {
  size_t failed = 0;
  size_t not_read = 0;
  for (const auto& outcome : result.files) {
    if (outcome.status == rtio::BulkFileStatus::failed) {
      ++failed;
      report_failure(outcome.path, in_tool_words(outcome.reason));
    }
    not_read += outcome.status == rtio::BulkFileStatus::not_read ? 1 : 0;
  }
  throw ToolError(options.index, "loading the key files failed: " + std::to_string(failed) +
                                     " failed, " + std::to_string(not_read) + " not read");
}

rtio::BulkReadResult bulk_load(const LoadOptions& options, const kesto::GaloisKeyIndex& index,
                               const KeySetMemory& memory) {
  std::vector<rtio::BulkReadFile> files;
  std::vector<void*> buffers;
  uint64_t total = 0;
  for (size_t i = 0; i < memory.size(); ++i) {
    const RelinKeyEntry& key = index.relin_keys[i];
    // The index's CRC covers what follows the header, and is checked as the bytes arrive; an
    // index that records 0 computed none.
    std::optional<uint32_t> expected;
    if (key.crc32 != 0) expected = key.crc32;
    files.push_back({key.file, key.size, expected, kesto::kKeyFileHeaderSize});
    buffers.push_back(memory[i].ptr);
    total += index.relin_keys[i].size;
  }
  rtio::IoBulkReader reader(policy_named(options.policy), index.disk_paths, 1);
  ByteProgress progress("load: read", total);
  reader.set_progress([&progress](uint64_t done) { progress.update(done); });
  // A single file is read on this thread, and its failures are thrown rather than logged.
  const auto result = naming_file(files.front().path, [&] { return reader.read(files, buffers); });
  progress.finish();
  if (!result.ok && !only_crcs_differ(result)) {
    if (files.size() == 1) {
      throw ToolError(files.front().path, result.files.empty()
                                              ? std::string("cannot be read")
                                              : in_tool_words(result.files.front().reason));
    }
    report_failed_read(options, result);
  }
  return result;
}

// The loaded header, which no CRC covers: a generated key's against the loaded metadata, the
// index and the size, any other key file's against the key file format; prints a line for
// every field that disagrees.
void check_header(const kesto::GaloisKeyIndex& index, size_t position, const KeyBytes& memory,
                  const Progress& progress, LoadedKey& result) {
  const RelinKeyEntry& key = *result.entry;
  std::array<uint8_t, kGeneratedKeyPrefixSize> prefix{};
  const size_t available = std::min(memory.size, prefix.size());
  copy_from_device(prefix.data(), memory.ptr, available, key.file);
  result.layout = key_layout(prefix.data(), available, key.size);
  std::vector<std::string> mismatches =
      result.layout == KeyLayout::generated
          ? key_file_mismatches(prefix.data(), available, expected_key(index, position, key.size))
          : key_file_format_mismatches(prefix.data(), available);
  // The header's own CRC, where the index's does not stand for it: a generated key's header
  // is compared with the index's CRC above.
  kesto::KeyFileHeader header;
  std::memcpy(&header, prefix.data(), std::min(available, sizeof header));
  const bool compared = result.layout == KeyLayout::generated && result.crc_checked();
  if (!compared && available >= sizeof header && header.crc32 != 0 &&
      header.crc32 != result.crc()) {
    mismatches.push_back("CRC " + crc_text(result.crc()) +
                         " of bytes 64 to the end, the header says " + crc_text(header.crc32));
  }
  for (const auto& mismatch : mismatches) report_failure(key.file, mismatch, &progress);
  result.header_ok = mismatches.empty();
}

// The CRCs of a key whose index records none, computed from the loaded bytes all the same: the
// header may record one, and --json shows what arrived.
void compute_unchecked_crcs(const KeyBytes& memory, LoadedKey& result) {
  if (result.crc_checked()) return;
  naming_file(result.entry->file, [&] {
    const auto* bytes = static_cast<const uint8_t*>(memory.ptr);
    const size_t behind = memory.size - kesto::kKeyFileHeaderSize;
    result.unchecked_crc = rtio::Crc32::compute_gpu(bytes + kesto::kKeyFileHeaderSize, behind, 0);
    result.unchecked_device_crc = rtio::Crc32::compute_gpu(bytes, memory.size, 0);
  });
}

std::vector<LoadedKey> check_keys(const kesto::GaloisKeyIndex& index, const KeySetMemory& memory,
                                  const rtio::BulkReadResult& read) {
  std::vector<LoadedKey> loaded;
  Progress progress("load: CRC checks", memory.size());
  for (size_t i = 0; i < memory.size(); ++i) {
    LoadedKey result{&index.relin_keys[i], &read.files.at(i)};
    if (!result.crc_ok()) report_failure(result.entry->file, result.outcome->reason, &progress);
    compute_unchecked_crcs(memory[i], result);
    check_header(index, i, memory[i], progress, result);
    loaded.push_back(result);
    progress.step();
  }
  return loaded;
}

double gigabytes_per_second(const rtio::BulkReadResult& result) {
  return result.seconds > 0 ? static_cast<double>(result.bytes) / result.seconds / 1e9 : 0.0;
}

// How a person is told which transport carried a file: host staging after a fallback says so,
// with the reason.
std::string carried_by(const rtio::BulkFileOutcome& outcome) {
  if (fell_back(outcome)) return "staged (fallback: " + outcome.fallback_reason + ")";
  return outcome.transport.empty() ? "-" : outcome.transport;
}

struct Carried {
  size_t files = 0;
  uint64_t bytes = 0;
};

// Whether the file's bytes reached device memory: read, or read with another CRC than the
// index's, which the bulk reader counts as failed and places no bytes for.
bool arrived(const rtio::BulkFileOutcome& outcome) {
  return outcome.status == rtio::BulkFileStatus::read || outcome.crc_checked;
}

// The files and bytes each transport carried, in the order the transports first appear: the
// files that arrived, each with its size, so that the rows add up to the summary's files and
// bytes when every file arrived, a damaged one too.
std::vector<std::pair<std::string, Carried>> per_transport(const kesto::GaloisKeyIndex& index,
                                                           const rtio::BulkReadResult& result) {
  std::vector<std::pair<std::string, Carried>> rows;
  for (size_t i = 0; i < result.files.size(); ++i) {
    const rtio::BulkFileOutcome& outcome = result.files[i];
    if (!arrived(outcome)) continue;
    const std::string name = carried_by(outcome);
    auto row =
        std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == name; });
    if (row == rows.end()) row = rows.insert(rows.end(), {name, Carried{}});
    row->second.files += 1;
    row->second.bytes += index.relin_keys.at(i).size;
  }
  return rows;
}

// How many keys got which checks.
struct ChecksRun {
  size_t generated = 0;    // of generate's layout: every header field cross-checked
  size_t other = 0;        // of another layout: the key file format's checks
  size_t crc_checked = 0;  // against the index's CRC
  size_t crc_not_recorded = 0;
};

ChecksRun checks_run(const std::vector<LoadedKey>& loaded) {
  ChecksRun run;
  for (const auto& key : loaded) {
    (key.layout == KeyLayout::generated ? run.generated : run.other) += 1;
    (key.crc_checked() ? run.crc_checked : run.crc_not_recorded) += 1;
  }
  return run;
}

void print_table(const kesto::GaloisKeyIndex& index, const rtio::BulkReadResult& result,
                 const std::vector<LoadedKey>& loaded, const std::optional<std::string>& gds_note) {
  const std::string transport = result.transport.empty() ? "-" : result.transport;
  const ChecksRun run = checks_run(loaded);
  const auto crc_matches =
      static_cast<size_t>(std::count_if(loaded.begin(), loaded.end(), [](const LoadedKey& k) {
        return k.crc_checked() && k.crc_ok();
      }));
  print_out("%-7s %-14s %-9s %-8s %s\n", "files", "bytes", "seconds", "GB/s", "transport");
  print_out("%-7zu %-14llu %-9.4f %-8.2f %s\n", loaded.size(),
            static_cast<unsigned long long>(result.bytes), result.seconds,
            gigabytes_per_second(result), transport.c_str());
  print_out("CRC-32: %zu of %s %s the index\n", crc_matches,
            counted(run.crc_checked, "key").c_str(), crc_matches == 1 ? "matches" : "match");
  for (const auto& [name, carried] : per_transport(index, result)) {
    print_out("%s: %s, %s\n", name.c_str(), counted(carried.files, "file").c_str(),
              bytes_text(carried.bytes).c_str());
  }
  if (gds_note) print_out("GPUDirect Storage: %s\n", gds_note->c_str());
  print_checks_run(run.generated, run.other, run.crc_not_recorded);
}

nlohmann::json key_json(const LoadedKey& key) {
  nlohmann::json entry = {{"file", key.entry->file},
                          {"crc32", crc_text(key.crc())},
                          {"crc_ok", key.crc_ok()},
                          {"crc_checked", key.crc_checked()},
                          {"layout", layout_name(key.layout)},
                          {"header_ok", key.header_ok},
                          {"device_crc32", crc_text(key.device_crc())},
                          {"transport", key.outcome->transport},
                          {"seconds", key.outcome->seconds}};
  const std::string& reason = key.outcome->status == rtio::BulkFileStatus::read
                                  ? key.outcome->fallback_reason
                                  : key.outcome->reason;
  if (!reason.empty()) entry["reason"] = reason;
  return entry;
}

void print_json(const kesto::GaloisKeyIndex& index, const rtio::BulkReadResult& result,
                const std::vector<LoadedKey>& loaded, const std::optional<std::string>& gds_note,
                bool ok) {
  nlohmann::json keys = nlohmann::json::array();
  bool crcs_ok = true;
  bool headers_ok = true;
  for (const auto& key : loaded) {
    keys.push_back(key_json(key));
    crcs_ok = crcs_ok && key.crc_ok();
    headers_ok = headers_ok && key.header_ok;
  }
  nlohmann::json transports = nlohmann::json::array();
  for (const auto& [name, carried] : per_transport(index, result)) {
    transports.push_back({{"transport", name}, {"files", carried.files}, {"bytes", carried.bytes}});
  }
  const ChecksRun run = checks_run(loaded);
  const nlohmann::json checks = {{"generated_layout", run.generated},
                                 {"other_layout", run.other},
                                 {"crc_checked", run.crc_checked},
                                 {"crc_not_recorded", run.crc_not_recorded}};
  nlohmann::json summary = {{"files", loaded.size()},
                            {"bytes", result.bytes},
                            {"seconds", result.seconds},
                            {"gbps", gigabytes_per_second(result)},
                            {"transport", result.transport},
                            {"transports", transports},
                            {"crc_ok", crcs_ok},
                            {"headers_ok", headers_ok},
                            {"checks", checks},
                            {"keys", keys}};
  if (gds_note) summary["gds_note"] = *gds_note;
  print_document(std::move(summary), ok);
}

// With --no-fallback, every file that host staging carried in place of GPUDirect Storage is a
// failure: each is named, with the reason. Returns whether there was none.
bool no_fallback_happened(const LoadOptions& options, const rtio::BulkReadResult& result) {
  if (!options.no_fallback) return true;
  bool none = true;
  for (const auto& outcome : result.files) {
    if (!fell_back(outcome)) continue;
    none = false;
    report_failure(outcome.path,
                   "GPUDirect Storage fell back to host-staged I/O: " + outcome.fallback_reason);
  }
  return none;
}

}  // namespace

int run_load(const LoadOptions& options) {
  apply_transfer_settings(options);
  check_policy_available(options);
  select_device(options.device);
  const kesto::GaloisKeyIndex index = read_key_index(options.index);
  for (const auto& key : index.relin_keys) check_loadable(key);

  const KeySetMemory memory(index);
  const rtio::BulkReadResult result = bulk_load(options, index, memory);
  const std::vector<LoadedKey> loaded = check_keys(index, memory, result);

  const bool all_intact =
      std::all_of(loaded.begin(), loaded.end(), [](const LoadedKey& k) { return k.intact(); });
  const bool direct = no_fallback_happened(options, result);
  const bool ok = all_intact && direct;
  const std::optional<std::string> gds_note = gds_off_note(policy_named(options.policy));
  if (options.json) {
    print_json(index, result, loaded, gds_note, ok);
  } else {
    print_table(index, result, loaded, gds_note);
  }
  return ok ? kExitOk : kExitFailure;
}

}  // namespace kesto_tool
