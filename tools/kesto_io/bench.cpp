// kesto-io bench: how fast each transport loads a key set, CRC checks included, against the
// machine's own ceiling measured in the same run: one plain thread per disk directory pread'ing
// the same files. The entries take turns at going first, repetition by repetition, so that drift
// on a shared machine hits them alike; each figure is a median with its range over the
// repetitions.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <cuda_runtime_api.h>
#include <nlohmann/json.hpp>

#include <common/io/bulk_reader.h>
#include <common/io/crc32.h>
#include <common/io/cufile_loader.h>
#include <common/io/io_config.h>
#include <common/io/keystore/galois_key_index.h>
#include <common/io/keystore/key_file.h>

#include "commands.h"
#include "key_set.h"
#include "tool_support.h"

namespace kesto_tool {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = size_t{8} << 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The set as every run reads it: its files, one device buffer each, and its disk groups as the
// bulk reader forms them.
struct BenchSet {
  kesto::GaloisKeyIndex index;
  std::vector<rtio::BulkReadFile> files;
  std::vector<DeviceMemory> memory;
  std::vector<void*> buffers;
  std::vector<std::vector<size_t>> groups;  // file indices per disk group
  std::vector<std::string> disk_names;
  uint64_t bytes = 0;

  uint64_t group_bytes(size_t g) const {
    uint64_t sum = 0;
    for (size_t i : groups[g]) sum += files[i].size;
    return sum;
  }
};

BenchSet load_set(const std::string& index_path) {
  BenchSet set;
  set.index = load_key_index(index_path);
  const rtio::IoBulkReader grouping(rtio::IoPolicy::staged, set.index.disk_paths, 1);
  set.groups.resize(grouping.num_disks());
  for (size_t g = 0; g < set.groups.size(); ++g) {
    set.disk_names.push_back(g < set.index.disk_paths.size() ? set.index.disk_paths[g]
                                                             : "(every file)");
  }
  for (const auto& key : set.index.relin_keys) {
    const uint64_t on_disk = file_size_of(key.file);
    if (key.offset != 0 || on_disk != key.size || key.size < kesto::kKeyFileHeaderSize) {
      throw ToolError(key.file + ": " + std::to_string(on_disk) + " bytes, the index says " +
                      std::to_string(key.size) + " at offset " + std::to_string(key.offset));
    }
    set.groups[static_cast<size_t>(grouping.disk_group_for_path(key.file))].push_back(
        set.files.size());
    set.files.push_back({key.file, key.size});
    set.memory.emplace_back(static_cast<size_t>(key.size), key.file);
    set.buffers.push_back(set.memory.back().get());
    set.bytes += key.size;
  }
  return set;
}

// Drops the cached pages of every file of the set, so that the next run reads from the disks.
void drop_pages(const BenchSet& set) {
  for (const auto& file : set.files) {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ToolError(file.path + ": cannot open: " + system_words(errno));
    const int error = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    if (error != 0)
      throw ToolError(file.path + ": cannot drop its cached pages: " + system_words(error));
  }
}

// One timed run of one entry.
struct Run {
  double seconds = 0;           // the read
  double verified_seconds = 0;  // the read and the CRC checks; 0 for the ceiling
  std::vector<double> disk_seconds;
  std::string transport;  // what the first file's transport called itself
};

void verify_crcs(const BenchSet& set, const char* entry) {
  const size_t chunk = rtio::get_global_io_config().staging_bytes;
  for (size_t i = 0; i < set.files.size(); ++i) {
    const auto& key = set.index.relin_keys[i];
    const auto* bytes = static_cast<const unsigned char*>(set.buffers[i]);
    const uint32_t crc = naming_file(key.file, [&] {
      return rtio::Crc32::compute_gpu(bytes + kesto::kKeyFileHeaderSize,
                                      key.size - kesto::kKeyFileHeaderSize, chunk);
    });
    if (crc != key.crc32) {
      throw ToolError(key.file + ": CRC " + crc_text(crc) + " after the " + entry +
                      " load, the index says " + crc_text(key.crc32));
    }
  }
}

Run run_transport(const BenchSet& set, rtio::IoPolicy policy, const char* entry) {
  for (const auto& memory : set.memory) {
    if (cudaMemset(memory.get(), 0, memory.size()) != cudaSuccess)
      throw ToolError("cannot clear device memory");
  }
  const rtio::IoBulkReader reader(policy, set.index.disk_paths, 1);
  const Clock::time_point start = Clock::now();
  const rtio::BulkReadResult result =
      naming_file(set.files.front().path, [&] { return reader.read(set.files, set.buffers); });
  Run run;
  run.seconds = result.seconds;
  for (const auto& outcome : result.files) {
    if (outcome.status == rtio::BulkFileStatus::failed)
      throw ToolError(outcome.path + ": " + outcome.reason);
  }
  if (!result.ok) throw ToolError(std::string("the ") + entry + " load failed");
  verify_crcs(set, entry);
  run.verified_seconds = seconds_since(start);
  run.transport = result.files.empty() ? std::string() : result.files.front().transport;
  for (const auto& group : set.groups) {
    double sum = 0;
    for (size_t i : group) sum += result.files[i].seconds;
    run.disk_seconds.push_back(sum);
  }
  return run;
}

// Reads every file of one disk group with plain preads into one host buffer; "" or why not.
std::string pread_group(const BenchSet& set, const std::vector<size_t>& group, double& took) {
  const Clock::time_point start = Clock::now();
  std::vector<unsigned char> chunk(kReadChunk);
  for (size_t i : group) {
    const int fd = ::open(set.files[i].path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return set.files[i].path + ": cannot open: " + system_words(errno);
    for (uint64_t at = 0; at < set.files[i].size;) {
      const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
      if (got <= 0) {
        const int error = got < 0 ? errno : EIO;
        ::close(fd);
        return set.files[i].path + ": cannot read: " + system_words(error);
      }
      at += static_cast<uint64_t>(got);
    }
    ::close(fd);
  }
  took = seconds_since(start);
  return {};
}

Run run_ceiling(const BenchSet& set) {
  Run run;
  run.disk_seconds.assign(set.groups.size(), 0.0);
  std::vector<std::string> errors(set.groups.size());
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (size_t g = 0; g < set.groups.size(); ++g) {
    if (set.groups[g].empty()) continue;
    threads.emplace_back(
        [&, g] { errors[g] = pread_group(set, set.groups[g], run.disk_seconds[g]); });
  }
  for (auto& thread : threads) thread.join();
  run.seconds = seconds_since(start);
  for (const auto& error : errors) {
    if (!error.empty()) throw ToolError(error);
  }
  run.transport = "pread";
  return run;
}

// One entry of the benchmark: the ceiling or a transport, with its runs.
struct Entry {
  std::string name;
  std::function<Run()> run;
  std::vector<Run> runs;
};

std::vector<Entry> entries_for(const BenchSet& set) {
  std::vector<Entry> entries;
  entries.push_back({"ceiling", [&set] { return run_ceiling(set); }, {}});
  entries.push_back(
      {"staged", [&set] { return run_transport(set, rtio::IoPolicy::staged, "staged"); }, {}});
  entries.push_back(
      {"mmap", [&set] { return run_transport(set, rtio::IoPolicy::mmap, "mmap"); }, {}});
  if (rtio::gds_env_enabled() != 0 && rtio::gds_driver_available()) {
    entries.push_back(
        {"gds", [&set] { return run_transport(set, rtio::IoPolicy::gds, "gds"); }, {}});
  }
  return entries;
}

// Runs every entry `reps` times, the first of each round moving on by one each time.
void run_all(const BenchOptions& options, const BenchSet& set, std::vector<Entry>& entries) {
  Progress progress("bench: runs", static_cast<size_t>(options.reps) * entries.size());
  for (unsigned rep = 0; rep < options.reps; ++rep) {
    for (size_t k = 0; k < entries.size(); ++k) {
      Entry& entry = entries[(rep + k) % entries.size()];
      if (options.cold) drop_pages(set);
      entry.runs.push_back(entry.run());
      progress.step();
    }
  }
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

json spread_json(const Spread& s) { return {{"median", s.median}, {"min", s.min}, {"max", s.max}}; }

double rate(uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e9 : 0.0;
}

Spread gbps_of(const Entry& entry, uint64_t bytes) {
  std::vector<double> rates;
  for (const auto& run : entry.runs) rates.push_back(rate(bytes, run.seconds));
  return spread_of(rates);
}

json entry_json(const Entry& entry, const BenchSet& set, double ceiling_gbps) {
  std::vector<double> seconds, verified;
  for (const auto& run : entry.runs) {
    seconds.push_back(run.seconds);
    verified.push_back(run.verified_seconds);
  }
  json disks = json::array();
  for (size_t g = 0; g < set.groups.size(); ++g) {
    if (set.groups[g].empty()) continue;
    std::vector<double> rates;
    for (const auto& run : entry.runs)
      rates.push_back(rate(set.group_bytes(g), run.disk_seconds[g]));
    disks.push_back({{"disk", set.disk_names[g]},
                     {"bytes", set.group_bytes(g)},
                     {"gbps", spread_json(spread_of(rates))}});
  }
  const Spread gbps = gbps_of(entry, set.bytes);
  json out = {{"gbps", spread_json(gbps)},
              {"seconds", spread_json(spread_of(seconds))},
              {"disks", disks},
              {"transport", entry.runs.empty() ? "" : entry.runs.front().transport},
              {"vs_ceiling", ceiling_gbps > 0 ? gbps.median / ceiling_gbps : 0.0}};
  if (entry.name != "ceiling") out["verified_seconds"] = spread_json(spread_of(verified));
  return out;
}

void print_table(const BenchOptions& options, const BenchSet& set,
                 const std::vector<Entry>& entries) {
  print_out("bench of %s: %zu files, %s, %u repetitions, page cache %s\n", options.index.c_str(),
            set.files.size(), human_bytes(set.bytes).c_str(), options.reps,
            options.cold ? "dropped before each run" : "as it was");
  print_out("%-10s %-10s %-20s %-22s %s\n", "entry", "GB/s", "range", "verified load (s)",
            "vs ceiling");
  const double ceiling = gbps_of(entries.front(), set.bytes).median;
  for (const auto& entry : entries) {
    const Spread gbps = gbps_of(entry, set.bytes);
    std::vector<double> verified;
    for (const auto& run : entry.runs) verified.push_back(run.verified_seconds);
    const Spread load = spread_of(verified);
    char range[32], loaded[32];
    std::snprintf(range, sizeof range, "%.2f-%.2f", gbps.min, gbps.max);
    std::snprintf(loaded, sizeof loaded, entry.name == "ceiling" ? "-" : "%.4f (%.4f-%.4f)",
                  load.median, load.min, load.max);
    print_out("%-10s %-10.2f %-20s %-22s %.2f\n", entry.name.c_str(), gbps.median, range, loaded,
              ceiling > 0 ? gbps.median / ceiling : 0.0);
  }
  for (size_t g = 0; g < set.groups.size(); ++g) {
    if (set.groups[g].empty()) continue;
    print_out("disk %s:", set.disk_names[g].c_str());
    for (const auto& entry : entries) {
      std::vector<double> rates;
      for (const auto& run : entry.runs)
        rates.push_back(rate(set.group_bytes(g), run.disk_seconds[g]));
      print_out(" %s %.2f", entry.name.c_str(), spread_of(rates).median);
    }
    print_out(" GB/s\n");
  }
}

// On a terminal, the median of each entry as a bar against the ceiling's.
void draw_chart(const BenchSet& set, const std::vector<Entry>& entries) {
  if (::isatty(STDERR_FILENO) != 1) return;
  constexpr int kWidth = 40;
  double widest = 0;
  for (const auto& entry : entries) widest = std::max(widest, gbps_of(entry, set.bytes).median);
  for (const auto& entry : entries) {
    const double gbps = gbps_of(entry, set.bytes).median;
    const int filled = widest > 0 ? static_cast<int>(gbps / widest * kWidth + 0.5) : 0;
    std::fprintf(stderr, "%-8s |%s%s| %.2f GB/s\n", entry.name.c_str(),
                 std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(kWidth - filled), ' ').c_str(), gbps);
  }
}

}  // namespace

int run_bench(const BenchOptions& options) {
  const BenchSet set = load_set(options.index);
  if (set.files.empty()) throw ToolError(options.index + ": the index lists no keys");
  std::vector<Entry> entries = entries_for(set);
  run_all(options, set, entries);
  if (options.json) {
    const double ceiling = gbps_of(entries.front(), set.bytes).median;
    json doc = {{"set",
                 {{"index", options.index},
                  {"files", set.files.size()},
                  {"bytes", set.bytes},
                  {"reps", options.reps},
                  {"cold", options.cold}}}};
    for (const auto& entry : entries) doc[entry.name] = entry_json(entry, set, ceiling);
    print_out("%s\n", doc.dump(2, ' ', false, json::error_handler_t::replace).c_str());
  } else {
    print_table(options, set, entries);
  }
  draw_chart(set, entries);
  return kExitOk;
}

}  // namespace kesto_tool
