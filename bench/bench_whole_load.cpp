// Whole processes against the least their work needs, each pair in the same run, the two sides
// alternating round by round and taking turns at going first:
//   - `kesto-io load --json` of a key set made by `kesto-io generate`, against minimal_loader (one
//     pread thread per disk directory, the CRC folded as chunks arrive, the bytes copied to device
//     memory), page cache hot and cold: 100 and 10,000 keys of 64 KiB, 16 keys of 64 MiB (1 GiB),
//     and with --million 1,000,000 small keys;
//   - `kesto-io generate` of 10,000 keys of 64 KiB, against minimal_writer (one thread per disk
//     directory: every file written, then fsynced, then the directory; then the index).
// A side's time is its process's, from the spawn to the exit, as a user waits for it. The figure
// is the ratio of the baseline's time to the tool's in each round (above 1: the tool is faster),
// its median over the rounds, with the range beside it. Cold rounds drop every file's cached pages
// (posix_fadvise DONTNEED, or with --drop-caches the whole page cache) before each side's turn,
// outside its time. Making the key sets is not timed.

#include <fcntl.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "common/io/keystore/galois_key_index.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = kKiB * 1024;

struct Settings {
  int rounds = 5;
  int cold_rounds = 3;
  int generate_rounds = 5;
  uint64_t disks = 4;
  bool million = false;
  uint64_t million_key_size = 1 * kKiB;
  std::vector<std::string> only;  // set names to run; empty: all
  std::string keep;               // where key sets are kept between runs; empty: made and removed
  std::string scratch;            // where the rest goes; empty: the working directory
  bool drop_caches = false;
  std::string tool = KESTO_IO_TOOL;
  std::string loader = MINIMAL_LOADER;
  std::string writer = MINIMAL_WRITER;
};

const char* const kUsage =
    "usage: bench_whole_load [--rounds N] [--cold-rounds N] [--generate-rounds N] [--disks N]\n"
    "                        [--million] [--million-key-size BYTES] [--only NAME,...] [--keep DIR]\n"
    "                        [--scratch DIR] [--drop-caches] [--tool PATH] [--loader PATH] [--writer PATH]\n"
    "  --only       any of 100, 10000, 1GiB, 1M, generate (1M also needs --million)\n"
    "  --keep       make the key sets in DIR and use them again on the next run\n"
    "  --drop-caches  cold rounds drop the whole page cache (/proc/sys/vm/drop_caches, root only)\n"
    "                 instead of each file's pages\n";

bool parse(int argc, char** argv, Settings* s) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    const auto number = [&](auto* out) {
      if (!has_value) return false;
      char* end = nullptr;
      const char* text = argv[++i];
      const unsigned long long value = std::strtoull(text, &end, 10);
      if (end == text || *end != '\0' || value == 0) return false;
      *out = static_cast<std::remove_pointer_t<decltype(out)>>(value);
      return true;
    };
    const auto text = [&](std::string* out) {
      if (!has_value) return false;
      *out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--rounds") {
      ok = number(&s->rounds);
    } else if (arg == "--cold-rounds") {
      ok = number(&s->cold_rounds);
    } else if (arg == "--generate-rounds") {
      ok = number(&s->generate_rounds);
    } else if (arg == "--disks") {
      ok = number(&s->disks);
    } else if (arg == "--million") {
      s->million = true;
    } else if (arg == "--million-key-size") {
      ok = number(&s->million_key_size);
    } else if (arg == "--only") {
      std::string list;
      ok = text(&list);
      std::stringstream names(list);
      for (std::string name; std::getline(names, name, ',');) s->only.push_back(name);
    } else if (arg == "--keep") {
      ok = text(&s->keep);
    } else if (arg == "--scratch") {
      ok = text(&s->scratch);
    } else if (arg == "--drop-caches") {
      s->drop_caches = true;
    } else if (arg == "--tool") {
      ok = text(&s->tool);
    } else if (arg == "--loader") {
      ok = text(&s->loader);
    } else if (arg == "--writer") {
      ok = text(&s->writer);
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

bool selected(const Settings& s, const std::string& name) {
  return s.only.empty() || std::find(s.only.begin(), s.only.end(), name) != s.only.end();
}

// What one process run came to.
struct Run {
  bool ok = false;
  double wall = 0;   // seconds from the spawn to the exit
  double sys = 0;    // kernel CPU seconds, all its threads
  double user = 0;   // user CPU seconds
  long rss_kib = 0;  // peak resident set
  double inner = 0;  // the seconds it reports for its own read or write phase; 0 when none
};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after `key` in `text` (the first place it appears), or 0.
double number_after(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + key.size(), nullptr);
}

// Runs `args` with its stdout in `out` and its stderr in `err`; `inner_key` is where its report
// gives its own phase's seconds.
Run run_process(const std::vector<std::string>& args, const std::string& out, const std::string& err,
                const std::string& inner_key) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  Run run;
  pid_t pid = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "bench_whole_load: cannot run %s\n", args[0].c_str());
    return run;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.user = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
  run.sys = static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
  run.rss_kib = usage.ru_maxrss;
  if (!inner_key.empty()) run.inner = number_after(read_text(out), inner_key);
  if (!run.ok) {
    std::string command;
    for (const std::string& arg : args) command += " " + arg;
    std::fprintf(stderr, "bench_whole_load: failed:%s\n%s", command.c_str(), read_text(err).substr(0, 4000).c_str());
  }
  return run;
}

// One key set on disk, made by kesto-io generate.
struct KeySet {
  std::string name;  // as --only names it
  std::string label;
  uint64_t keys = 0;
  uint64_t key_size = 0;
  const char* hot_target = "-";
  const char* cold_target = "-";
};

bool has_set(const KeySet& set, const std::string& dir) {
  kesto::GaloisKeyIndex index;
  return fs::exists(dir + "/index.json") && kesto::read_galois_key_index(dir + "/index.json", index) &&
         index.relin_keys.size() == set.keys && index.key_component_bytes == set.key_size;
}

// Makes `set` in `dir` unless it is there already; fills `files` with its index and key files.
bool make_set(const Settings& s, const std::string& scratch, const KeySet& set, const std::string& dir,
              std::vector<std::string>* files) {
  if (!has_set(set, dir)) {
    fs::remove_all(dir);
    std::fprintf(stderr, "bench_whole_load: generating %s in %s\n", set.label.c_str(), dir.c_str());
    const Run made = run_process({s.tool, "generate", dir, "--disks", std::to_string(s.disks), "--keys",
                                  std::to_string(set.keys), "--key-size", std::to_string(set.key_size)},
                                 scratch + "/generate.out", scratch + "/generate.err", "");
    if (!made.ok) return false;
  }
  kesto::GaloisKeyIndex index;
  if (!kesto::read_galois_key_index(dir + "/index.json", index)) return false;
  files->push_back(dir + "/index.json");
  for (const auto& key : index.relin_keys) files->push_back(index.path_of(key.file));
  return true;
}

void drop_pages(const Settings& s, const std::vector<std::string>& files) {
  if (s.drop_caches) {
    sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "1\n";
    return;
  }
  for (const std::string& path : files) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The rounds of one pair: the tool's runs, the baseline's, and per round the baseline's time over
// the tool's.
struct Pair {
  std::vector<Run> tool;
  std::vector<Run> baseline;
  std::vector<double> ratios;
  bool ok = true;
};

// Runs `rounds` rounds of the two sides, the first side of round r the tool when r is even;
// `before` runs before each side's turn, outside its time, and `after` after it.
template <typename Tool, typename Baseline, typename Before, typename After>
Pair run_pair(int rounds, Tool tool, Baseline baseline, Before before, After after) {
  Pair pair;
  for (int r = 0; r < rounds && pair.ok; ++r) {
    Run runs[2];
    for (int turn = 0; turn < 2 && pair.ok; ++turn) {
      const bool tool_turn = (turn == 0) == (r % 2 == 0);
      before();
      runs[tool_turn ? 0 : 1] = tool_turn ? tool(r) : baseline(r);
      after(r, tool_turn);
      pair.ok = runs[tool_turn ? 0 : 1].ok;
    }
    if (!pair.ok) break;
    pair.tool.push_back(runs[0]);
    pair.baseline.push_back(runs[1]);
    pair.ratios.push_back(runs[1].wall / runs[0].wall);
  }
  return pair;
}

template <typename Field>
double median_of(const std::vector<Run>& runs, Field field) {
  std::vector<double> values;
  for (const Run& run : runs) values.push_back(field(run));
  return median(values);
}

struct Row {
  std::string label;
  const char* cache;
  Pair pair;
  const char* target;
};

void print_rows(const char* title, const char* tool, const char* baseline, const std::vector<Row>& rows) {
  std::printf("\n%-24s %-5s %10s %10s %7s %13s  %s\n", title, "cache", tool, baseline, "ratio", "range", "target");
  for (const Row& row : rows) {
    if (!row.pair.ok || row.pair.ratios.empty()) {
      std::printf("%-24s %-5s %10s %10s %7s %13s  %s\n", row.label.c_str(), row.cache, "failed", "-", "-", "-",
                  row.target);
      continue;
    }
    const auto wall = [](const Run& r) { return r.wall; };
    const auto [low, high] = std::minmax_element(row.pair.ratios.begin(), row.pair.ratios.end());
    char range[32];
    std::snprintf(range, sizeof range, "%.2f-%.2f", *low, *high);
    std::printf("%-24s %-5s %9.3fs %9.3fs %7.2f %13s  %s\n", row.label.c_str(), row.cache,
                median_of(row.pair.tool, wall), median_of(row.pair.baseline, wall), median(row.pair.ratios), range,
                row.target);
  }
  std::printf("\n%-24s %-5s | %-31s | %-31s\n", "  where the time went", "", tool, baseline);
  std::printf("%-24s %-5s | %9s %9s %11s | %9s %9s %11s\n", "", "", "phase", "sys", "peak RSS", "phase", "sys",
              "peak RSS");
  for (const Row& row : rows) {
    if (!row.pair.ok || row.pair.ratios.empty()) continue;
    const auto inner = [](const Run& r) { return r.inner; };
    const auto sys = [](const Run& r) { return r.sys; };
    const auto rss = [](const Run& r) { return static_cast<double>(r.rss_kib) / 1024; };
    // A program that reports no phase of its own (generate) shows none.
    const auto phase = [](double seconds) {
      if (seconds <= 0) return std::string("        -");
      char text[32];
      std::snprintf(text, sizeof text, "%8.3fs", seconds);
      return std::string(text);
    };
    std::printf("%-24s %-5s | %s %8.3fs %7.0f MiB | %s %8.3fs %7.0f MiB\n", row.label.c_str(), row.cache,
                phase(median_of(row.pair.tool, inner)).c_str(), median_of(row.pair.tool, sys),
                median_of(row.pair.tool, rss), phase(median_of(row.pair.baseline, inner)).c_str(),
                median_of(row.pair.baseline, sys), median_of(row.pair.baseline, rss));
  }
}

std::string make_scratch(const Settings& s) {
  const fs::path parent = s.scratch.empty() ? fs::current_path() : fs::path(s.scratch);
  std::string pattern = (parent / "kesto_bench_whole_load.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "bench_whole_load: cannot make a directory in %s\n", parent.c_str());
    std::exit(1);
  }
  return pattern;
}

std::vector<Row> load_rows(const Settings& s, const std::string& scratch) {
  std::vector<KeySet> sets = {
      {"100", "100 x 64 KiB", 100, 64 * kKiB, "-", "-"},
      {"10000", "10,000 x 64 KiB", 10000, 64 * kKiB, "0.80", "-"},
      {"1GiB", "16 x 64 MiB (1 GiB)", 16, 64 * kMiB, "0.95", "0.90"},
  };
  if (s.million) {
    sets.push_back(
        {"1M", "1,000,000 x " + std::to_string(s.million_key_size) + " B", 1000000, s.million_key_size, "0.70", "-"});
  }
  const std::string sets_root = s.keep.empty() ? scratch : s.keep;
  fs::create_directories(sets_root);
  std::vector<Row> rows;
  for (const KeySet& set : sets) {
    if (!selected(s, set.name)) continue;
    const std::string dir = sets_root + "/set_" + std::to_string(set.keys) + "x" + std::to_string(set.key_size);
    std::vector<std::string> files;
    if (!make_set(s, scratch, set, dir, &files)) {
      std::fprintf(stderr, "bench_whole_load: %s could not be made\n", set.label.c_str());
      continue;
    }
    const std::string index = dir + "/index.json";
    const auto tool = [&](int) {
      return run_process({s.tool, "load", index, "--policy", "staged", "--json"}, scratch + "/load.json",
                         scratch + "/load.err", "\n  \"seconds\": ");
    };
    const auto baseline = [&](int) {
      return run_process({s.loader, index}, scratch + "/minimal.json", scratch + "/minimal.err", "\"seconds\": ");
    };
    const auto nothing = [] {};
    const auto no_after = [](int, bool) {};
    // Warm: the files in the page cache, the programs and their libraries too.
    if (!tool(0).ok || !baseline(0).ok) {
      rows.push_back({set.label, "hot", Pair{{}, {}, {}, false}, set.hot_target});
      continue;
    }
    std::fprintf(stderr, "bench_whole_load: %s, hot\n", set.label.c_str());
    rows.push_back({set.label, "hot", run_pair(s.rounds, tool, baseline, nothing, no_after), set.hot_target});
    std::fprintf(stderr, "bench_whole_load: %s, cold\n", set.label.c_str());
    rows.push_back({set.label, "cold",
                    run_pair(
                        s.cold_rounds, tool, baseline, [&] { drop_pages(s, files); }, no_after),
                    set.cold_target});
    if (s.keep.empty()) fs::remove_all(dir);
  }
  return rows;
}

std::vector<Row> generate_rows(const Settings& s, const std::string& scratch) {
  constexpr uint64_t kKeys = 10000;
  constexpr uint64_t kKeySize = 64 * kKiB;
  const std::string keys = std::to_string(kKeys);
  const auto dir_of = [&](int round, bool tool) {
    return scratch + "/generated_" + std::to_string(round) + (tool ? "_tool" : "_minimal");
  };
  const auto generate = [&](const std::string& dir) {
    return run_process({s.tool, "generate", dir, "--disks", std::to_string(s.disks), "--keys", keys, "--key-size",
                        std::to_string(kKeySize)},
                       scratch + "/generate.out", scratch + "/generate.err", "");
  };
  // An untimed generate first: the programs in the page cache, and the size of the files it writes,
  // which the minimal writer then writes too.
  const std::string warm = scratch + "/generated_warm";
  kesto::GaloisKeyIndex index;
  if (!generate(warm).ok || !kesto::read_galois_key_index(warm + "/index.json", index)) {
    return {{"10,000 x 64 KiB", "-", Pair{{}, {}, {}, false}, "0.80"}};
  }
  const std::string file_bytes = std::to_string(index.relin_keys.front().size);
  fs::remove_all(warm);
  sync();
  std::fprintf(stderr, "bench_whole_load: generate, 10,000 x 64 KiB\n");
  Pair pair = run_pair(
      s.generate_rounds, [&](int r) { return generate(dir_of(r, true)); },
      [&](int r) {
        return run_process({s.writer, dir_of(r, false), "--disks", std::to_string(s.disks), "--keys", keys,
                            "--file-bytes", file_bytes},
                           scratch + "/writer.json", scratch + "/writer.err", "\"seconds\": ");
      },
      [] {},
      [&](int r, bool tool) {
        // Removed and synced outside the timing, so that the next side writes onto a quiet disk.
        fs::remove_all(dir_of(r, tool));
        sync();
      });
  return {{"10,000 x 64 KiB", "-", std::move(pair), "0.80"}};
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse(argc, argv, &s)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);
  // Host staging, as on a machine without cuFile, whatever the library path holds.
  setenv("ZOR_GDS_ENABLED", "0", 1);
  const std::string scratch = make_scratch(s);

  const std::vector<Row> loads = load_rows(s, scratch);
  const std::vector<Row> generates = selected(s, "generate") ? generate_rows(s, scratch) : std::vector<Row>{};
  fs::remove_all(scratch);

  bool ok = true;
  if (!loads.empty()) {
    print_rows(("whole load, " + std::to_string(s.disks) + " disks").c_str(), "load", "minimal", loads);
    std::printf(
        "(kesto-io load INDEX --policy staged --json against minimal_loader INDEX, each a whole process timed from "
        "its spawn to its exit; hot: %d rounds after a warm-up, cold: %d rounds, %s before each side's turn; ratio: "
        "minimal time / load time, median over the rounds, the range beside it. phase: the seconds each reports for "
        "its read; sys: kernel CPU seconds; medians)\n",
        s.rounds, s.cold_rounds,
        s.drop_caches ? "the page cache dropped (drop_caches)" : "every file's pages dropped (fadvise)");
  }
  if (!generates.empty()) {
    print_rows(("durable write, " + std::to_string(s.disks) + " disks").c_str(), "generate", "minimal", generates);
    std::printf(
        "(kesto-io generate DIR --disks %llu --keys 10000 --key-size 64KiB against minimal_writer writing files of "
        "the same size: one thread per disk, every file written, fsynced, then its directory, then the index; each "
        "into a fresh directory, removed and synced after its turn; %d rounds; ratio: minimal time / generate "
        "time. phase: the writer's own seconds)\n",
        static_cast<unsigned long long>(s.disks), s.generate_rounds);
  }
  for (const auto* rows : {&loads, &generates}) {
    for (const Row& row : *rows) ok = ok && row.pair.ok;
  }
  return ok ? 0 : 1;
}
