// kesto-io bench: how fast each transport loads a key set the way `load` does (one pass that
// checks every key's CRC as its bytes arrive), against a pread baseline measured in the same run:
// plain threads per disk directory pread'ing the same files, one thread per directory and the
// best of 1, 2 and 4. One warm-up round runs first and is not counted, so that a first run's
// page-cache and allocation costs skew no figure. The entries take turns at going first,
// repetition by repetition, so that drift on a shared machine hits them alike; each figure is a
// median with its range over the counted repetitions, and per-file latencies are pooled over
// them.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cuda_runtime_api.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <common/io/bulk_reader.h>
#include <common/io/cufile_loader.h>
#include <common/io/io_config.h>
#include <common/io/keystore/galois_key_index.h>
#include <common/io/keystore/key_file.h>

#include "bench_chart.h"
#include "commands.h"
#include "json_report.h"
#include "key_set.h"
#include "library_log.h"
#include "tool_support.h"

namespace kesto_tool {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = size_t{8} << 20;
// The thread counts per directory the pread baseline tries; its figure is the best of them.
constexpr unsigned kBaselineThreads[] = {1, 2, 4};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The set as every run reads it: its files as load requests them (each with the CRC the index
// records, checked from byte 64 on), one device buffer each, and its disk groups as the bulk
// reader forms them.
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
  set.index = read_key_index(index_path);
  const rtio::IoBulkReader grouping(rtio::IoPolicy::staged, set.index.disk_paths, 1);
  set.groups.resize(grouping.num_disks());
  for (size_t g = 0; g < set.groups.size(); ++g) {
    set.disk_names.push_back(g < set.index.disk_paths.size() ? set.index.disk_paths[g]
                                                             : "(every file)");
  }
  for (const auto& key : set.index.relin_keys) {
    const uint64_t on_disk = file_size_of(key.file);
    if (key.offset != 0 || on_disk != key.size || key.size < kesto::kKeyFileHeaderSize) {
      throw ToolError(key.file, std::to_string(on_disk) + " bytes, the index says " +
                                    std::to_string(key.size) + " at offset " +
                                    std::to_string(key.offset));
    }
    set.groups[static_cast<size_t>(grouping.disk_group_for_path(key.file))].push_back(
        set.files.size());
    std::optional<uint32_t> expected;
    if (key.crc32 != 0) expected = key.crc32;
    set.files.push_back({key.file, key.size, expected, kesto::kKeyFileHeaderSize});
    // Not cleared: every byte a transfer missed is caught by the key's CRC, as in load.
    set.memory.emplace_back(static_cast<size_t>(key.size), key.file,
                            DeviceMemory::Contents::uninitialised);
    set.buffers.push_back(set.memory.back().get());
    set.bytes += key.size;
  }
  return set;
}

// Drops the cached pages of every file of the set, so that the next run reads from the disks.
void drop_pages(const BenchSet& set) {
  for (const auto& file : set.files) {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ToolError(file.path, "cannot open: " + system_words(errno));
    const int error = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    if (error != 0)
      throw ToolError(file.path, "cannot drop its cached pages: " + system_words(error));
  }
}

// One timed run of one entry.
struct Run {
  double seconds = 0;           // the read, CRC checks included for a transport
  double verified_seconds = 0;  // the whole run, outcomes examined; 0 for the baseline
  std::vector<double> disk_seconds;
  std::vector<double> file_seconds;  // from each file's open to the end of its read
  std::string transport;             // what the first file's transport called itself
};

// The load that `load` runs: one bulk read that checks every CRC as the bytes arrive.
Run run_transport(const BenchSet& set, rtio::IoPolicy policy, const char* entry) {
  const rtio::IoBulkReader reader(policy, set.index.disk_paths, 1);
  const Clock::time_point start = Clock::now();
  const rtio::BulkReadResult result =
      naming_file(set.files.front().path, [&] { return reader.read(set.files, set.buffers); });
  for (const auto& outcome : result.files) {
    if (outcome.status == rtio::BulkFileStatus::failed)
      throw ToolError(outcome.path, in_tool_words(outcome.reason) + " (the " + entry + " load)");
  }
  if (!result.ok) throw ToolError(std::string("the ") + entry + " load failed");
  Run run;
  run.seconds = result.seconds;
  run.verified_seconds = seconds_since(start);
  run.transport = result.files.empty() ? std::string() : result.files.front().transport;
  for (const auto& outcome : result.files) run.file_seconds.push_back(outcome.seconds);
  for (const auto& group : set.groups) {
    double sum = 0;
    for (size_t i : group) sum += result.files[i].seconds;
    run.disk_seconds.push_back(sum);
  }
  return run;
}

// Reads with plain preads into one host buffer, file after file, the files of `group` that
// `next` hands out; nothing, or the file that failed and why.
std::optional<Failure> pread_files(const BenchSet& set, const std::vector<size_t>& group,
                                   std::atomic<size_t>& next, std::vector<double>& file_seconds) {
  std::vector<unsigned char> chunk(kReadChunk);
  for (size_t n = next++; n < group.size(); n = next++) {
    const size_t i = group[n];
    const Clock::time_point start = Clock::now();
    const int fd = ::open(set.files[i].path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failure{set.files[i].path, "cannot open: " + system_words(errno)};
    for (uint64_t at = 0; at < set.files[i].size;) {
      const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
      if (got <= 0) {
        const int error = got < 0 ? errno : EIO;
        ::close(fd);
        return Failure{set.files[i].path, "cannot read: " + system_words(error)};
      }
      at += static_cast<uint64_t>(got);
    }
    ::close(fd);
    file_seconds[i] = seconds_since(start);
  }
  return std::nullopt;
}

// The pread baseline with `threads` threads per disk directory, each taking the directory's next
// file.
Run run_baseline(const BenchSet& set, unsigned threads) {
  Run run;
  run.disk_seconds.assign(set.groups.size(), 0.0);
  run.file_seconds.assign(set.files.size(), 0.0);
  std::vector<std::atomic<size_t>> next(set.groups.size());
  std::vector<std::optional<Failure>> errors(set.groups.size() * threads);
  std::vector<Clock::time_point> ends(set.groups.size() * threads, Clock::time_point{});
  std::vector<std::thread> workers;
  const Clock::time_point start = Clock::now();
  for (size_t g = 0; g < set.groups.size(); ++g) {
    if (set.groups[g].empty()) continue;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, g, t] {
        errors[g * threads + t] = pread_files(set, set.groups[g], next[g], run.file_seconds);
        ends[g * threads + t] = Clock::now();
      });
    }
  }
  for (auto& worker : workers) worker.join();
  run.seconds = seconds_since(start);
  for (const auto& error : errors) {
    if (error) throw ToolError(error->path, error->reason);
  }
  // A directory's figure is the time until its last thread was done.
  for (size_t g = 0; g < set.groups.size(); ++g) {
    if (set.groups[g].empty()) continue;
    const auto last = *std::max_element(ends.begin() + static_cast<long>(g * threads),
                                        ends.begin() + static_cast<long>((g + 1) * threads));
    run.disk_seconds[g] = std::chrono::duration<double>(last - start).count();
  }
  run.transport = "pread";
  return run;
}

// One entry of the benchmark: a transport, or the baseline at one thread count, with its runs.
struct Entry {
  std::string name;      // "staged", "mmap", "gds"; "ceiling" for every baseline variant
  unsigned threads = 0;  // per directory, for the baseline
  std::function<Run()> run;
  std::vector<Run> runs;
};

std::vector<Entry> entries_for(const BenchOptions& options, const BenchSet& set) {
  std::vector<Entry> entries;
  std::vector<unsigned> counts(std::begin(kBaselineThreads), std::end(kBaselineThreads));
  if (options.threads != 0 &&
      std::find(counts.begin(), counts.end(), options.threads) == counts.end()) {
    counts.push_back(options.threads);
  }
  for (unsigned threads : counts) {
    entries.push_back(
        {"ceiling", threads, [&set, threads] { return run_baseline(set, threads); }, {}});
  }
  entries.push_back(
      {"staged", 0, [&set] { return run_transport(set, rtio::IoPolicy::staged, "staged"); }, {}});
  entries.push_back(
      {"mmap", 0, [&set] { return run_transport(set, rtio::IoPolicy::mmap, "mmap"); }, {}});
  if (rtio::gds_env_enabled() != 0 && rtio::gds_driver_available()) {
    entries.push_back(
        {"gds", 0, [&set] { return run_transport(set, rtio::IoPolicy::gds, "gds"); }, {}});
  }
  return entries;
}

std::string entry_label(const Entry& entry) {
  return entry.threads == 0 ? entry.name
                            : "pread baseline, " + std::to_string(entry.threads) +
                                  (entry.threads == 1 ? " thread" : " threads") + " per directory";
}

double rate(uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e9 : 0.0;
}

// Runs one warm-up round that is not counted, then every entry `reps` times, the first of each
// round moving on by one each time. With -v, every run is logged, the warm-up's marked so.
void run_all(const BenchOptions& options, const BenchSet& set, std::vector<Entry>& entries) {
  const unsigned rounds = options.reps + 1;
  Progress progress("bench: runs", static_cast<size_t>(rounds) * entries.size());
  for (unsigned round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < entries.size(); ++k) {
      Entry& entry = entries[(round + k) % entries.size()];
      if (options.cold) drop_pages(set);
      Run run = entry.run();
      const std::string label = entry_label(entry);
      if (round == 0) {
        spdlog::info("bench: warm-up round, not counted: {} {:.6f} s, {:.2f} GB/s", label,
                     run.seconds, rate(set.bytes, run.seconds));
      } else {
        spdlog::info("bench: round {} of {}: {} {:.6f} s, {:.2f} GB/s", round, options.reps, label,
                     run.seconds, rate(set.bytes, run.seconds));
        entry.runs.push_back(std::move(run));
      }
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

Spread gbps_of(const Entry& entry, uint64_t bytes) {
  std::vector<double> rates;
  for (const auto& run : entry.runs) rates.push_back(rate(bytes, run.seconds));
  return spread_of(rates);
}

// The per-file latency below which a share `p` of the files of every counted run finished
// (nearest rank).
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

struct Latency {
  double p50 = 0, p99 = 0;  // seconds
};

Latency latency_of(const Entry& entry) {
  std::vector<double> all;
  for (const auto& run : entry.runs)
    all.insert(all.end(), run.file_seconds.begin(), run.file_seconds.end());
  return {percentile(all, 0.50), percentile(all, 0.99)};
}

// The entries as reported: the baseline's variants folded into one, the best of them.
struct Report {
  const Entry* baseline = nullptr;     // the fastest variant
  std::vector<const Entry*> variants;  // every thread count, in the order tried
  std::vector<const Entry*> shown;     // the baseline, then each transport
  double baseline_gbps = 0;
};

Report report_of(const std::vector<Entry>& entries, uint64_t bytes) {
  Report report;
  for (const auto& entry : entries) {
    if (entry.threads == 0) continue;
    report.variants.push_back(&entry);
    if (report.baseline == nullptr ||
        gbps_of(entry, bytes).median > gbps_of(*report.baseline, bytes).median)
      report.baseline = &entry;
  }
  report.shown.push_back(report.baseline);
  for (const auto& entry : entries) {
    if (entry.threads == 0) report.shown.push_back(&entry);
  }
  report.baseline_gbps = gbps_of(*report.baseline, bytes).median;
  return report;
}

json entry_json(const Entry& entry, const BenchSet& set, const Report& report) {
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
  const double vs = report.baseline_gbps > 0 ? gbps.median / report.baseline_gbps : 0.0;
  const Latency latency = latency_of(entry);
  json out = {{"gbps", spread_json(gbps)},
              {"seconds", spread_json(spread_of(seconds))},
              {"disks", disks},
              {"transport", entry.runs.empty() ? "" : entry.runs.front().transport},
              {"vs_ceiling", vs},
              {"vs_baseline", vs},
              {"runs", entry.runs.size()},
              {"file_latency_seconds", {{"p50", latency.p50}, {"p99", latency.p99}}}};
  if (entry.threads == 0) {
    out["verified_seconds"] = spread_json(spread_of(verified));
    out["checked"] = "every key's CRC as its bytes arrive, as load does";
    return out;
  }
  out["name"] = "pread baseline";
  out["threads_per_directory"] = entry.threads;
  json variants = json::array();
  for (const Entry* variant : report.variants) {
    variants.push_back({{"threads_per_directory", variant->threads},
                        {"gbps", spread_json(gbps_of(*variant, set.bytes))}});
  }
  out["by_threads"] = variants;
  return out;
}

std::string milliseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds * 1e3);
  return text;
}

void print_table(const BenchOptions& options, const BenchSet& set, const Report& report) {
  std::string variants;
  for (const Entry* variant : report.variants) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%u: %.2f", variants.empty() ? "" : ", ", variant->threads,
                  gbps_of(*variant, set.bytes).median);
    variants += text;
  }
  print_out(
      "bench of %s: %s, %s, %s, page cache %s; 1 warm-up round not "
      "counted; device %d; ceiling: pread baseline, GB/s by threads per directory %s, "
      "best %u\n",
      options.index.c_str(), counted(set.files.size(), "file").c_str(),
      size_text(set.bytes).c_str(), counted(options.reps, "repetition").c_str(),
      options.cold ? "dropped before each run" : "as it was", options.device, variants.c_str(),
      report.baseline->threads);
  print_out("%-10s %-10s %-20s %-22s %-11s %-10s %s\n", "entry", "GB/s", "range",
            "verified load (s)", "vs ceiling", "p50 (ms)", "p99 (ms)");
  for (const Entry* entry : report.shown) {
    const Spread gbps = gbps_of(*entry, set.bytes);
    std::vector<double> verified;
    for (const auto& run : entry->runs) verified.push_back(run.verified_seconds);
    const Spread load = spread_of(verified);
    char range[32], loaded[48];
    std::snprintf(range, sizeof range, "%.2f-%.2f", gbps.min, gbps.max);
    std::snprintf(loaded, sizeof loaded, entry->threads != 0 ? "-" : "%.4f (%.4f-%.4f)",
                  load.median, load.min, load.max);
    const Latency latency = latency_of(*entry);
    print_out("%-10s %-10.2f %-20s %-22s %-11.2f %-10s %s\n", entry->name.c_str(), gbps.median,
              range, loaded, report.baseline_gbps > 0 ? gbps.median / report.baseline_gbps : 0.0,
              milliseconds(latency.p50).c_str(), milliseconds(latency.p99).c_str());
  }
  for (size_t g = 0; g < set.groups.size(); ++g) {
    if (set.groups[g].empty()) continue;
    print_out("disk %s:", set.disk_names[g].c_str());
    for (const Entry* entry : report.shown) {
      std::vector<double> rates;
      for (const auto& run : entry->runs)
        rates.push_back(rate(set.group_bytes(g), run.disk_seconds[g]));
      print_out(" %s %.2f", entry->name.c_str(), spread_of(rates).median);
    }
    print_out(" GB/s\n");
  }
}

// On a terminal, the median of each entry as a bar against the baseline's.
void draw_chart(const BenchSet& set, const Report& report) {
  if (::isatty(STDERR_FILENO) != 1) return;
  std::vector<ChartBar> bars;
  for (const Entry* entry : report.shown)
    bars.push_back({entry->name, gbps_of(*entry, set.bytes).median});
  for (const auto& line : chart_lines(bars, report.baseline_gbps))
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

int run_bench(const BenchOptions& options) {
  select_device(options.device);
  rtio::IoConfig config = rtio::get_global_io_config();
  if (options.threads != 0) config.gds_threads = static_cast<int>(options.threads);
  config.io_depth = kLoadIoDepth;  // what load runs
  rtio::set_global_io_config(config);
  const BenchSet set = load_set(options.index);
  if (set.files.empty()) throw ToolError(options.index, "the index lists no keys");
  std::vector<Entry> entries = entries_for(options, set);
  run_all(options, set, entries);
  const Report report = report_of(entries, set.bytes);
  // The gds entry is there only where GPUDirect Storage works; where it is off for a reason a
  // person would not see, saying why beats a silent gap.
  const std::optional<std::string> gds_note = gds_off_note(rtio::IoPolicy::auto_);
  if (options.json) {
    json doc = {{"set",
                 {{"index", options.index},
                  {"files", set.files.size()},
                  {"bytes", set.bytes},
                  {"reps", options.reps},
                  {"cold", options.cold},
                  {"warmup_rounds", 1},
                  {"device", options.device},
                  {"gds_threads", rtio::get_global_io_config().gds_threads}}}};
    for (const Entry* entry : report.shown) doc[entry->name] = entry_json(*entry, set, report);
    if (gds_note) doc["set"]["gds_note"] = *gds_note;
    print_document(std::move(doc), true);
  } else {
    print_table(options, set, report);
    if (gds_note) print_out("GPUDirect Storage: %s\n", gds_note->c_str());
  }
  draw_chart(set, report);
  return kExitOk;
}

}  // namespace kesto_tool
