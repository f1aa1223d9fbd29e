// The Galois key index of a large key set: writing it, reading it, and nlohmann-json parsing
// the same text from memory into its document tree, the baseline of the same run: a reader
// that streams the file into the index without such a tree can beat it.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/io/keystore/galois_key_index.h"
#include "ratio_reporter.h"

namespace {

constexpr size_t kKeys = 100000;

kesto::GaloisKeyIndex make_index() {
  kesto::GaloisKeyIndex index;
  index.poly_modulus_degree = 65536;
  index.coeff_modulus_size = 24;
  index.parms_id = {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, 42, 7};
  for (uint32_t elt = 3; elt < 2 * 1024; elt += 2) index.galois_elts.push_back(elt);
  index.key_component_bytes = uint64_t{1} << 24;
  index.disk_paths = {"/mnt/nvme0/keys", "/mnt/nvme1/keys", "/mnt/nvme2/keys", "/mnt/nvme3/keys"};
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < kKeys; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    kesto::GaloisKeyIndex::RelinKeyEntry key;
    key.file = index.disk_paths[i % 4] + "/galois_" + std::to_string(i) + ".kehf";
    key.disk = static_cast<int32_t>(i % 4);
    key.slot = static_cast<int32_t>(i % 16);
    key.offset = (i % 8) * (uint64_t{1} << 25);
    key.size = uint64_t{1} << 25;
    key.crc32 = static_cast<uint32_t>(x);
    index.relin_keys.push_back(key);
  }
  return index;
}

// The index written once to a file of its own, and its text.
struct Fixture {
  Fixture() {
    if (!kesto::write_galois_key_index(path, index)) std::abort();
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~Fixture() { std::remove(path.c_str()); }

  kesto::GaloisKeyIndex index = make_index();
  std::string path =
      (std::filesystem::temp_directory_path() / ("bench_index." + std::to_string(::getpid()) + ".json")).string();
  std::string text;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fixture().text.size()));
}

void BM_WriteIndex(benchmark::State& state) {
  const std::string path = fixture().path + ".out";
  for (auto _ : state) benchmark::DoNotOptimize(kesto::write_galois_key_index(path, fixture().index));
  std::remove(path.c_str());
  set_bytes(state);
}

void BM_ReadIndex(benchmark::State& state) {
  kesto::GaloisKeyIndex index;
  for (auto _ : state) benchmark::DoNotOptimize(kesto::read_galois_key_index(fixture().path, index));
  set_bytes(state);
}

void BM_ParseTextOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(fixture().text));
  set_bytes(state);
}

// Reading the file against parsing its text from memory, alternating call by call: on a
// shared machine two separate benchmarks drift apart by more than the difference being
// measured, a paired one does not. Its time is the reader's.
void BM_ReadPairedWithParse(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  kesto::GaloisKeyIndex index;
  double read_seconds = 0;
  double parse_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(kesto::read_galois_key_index(fixture().path, index));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(nlohmann::json::parse(fixture().text));
    const auto t2 = Clock::now();
    const double read = std::chrono::duration<double>(t1 - t0).count();
    read_seconds += read;
    parse_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(read);
  }
  set_bytes(state);
  state.counters["vs_parse"] = parse_seconds / read_seconds;
}

BENCHMARK(BM_WriteIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseTextOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPairedWithParse)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  // Every call logs one line; the benchmark is the host here and chooses silence.
  spdlog::set_level(spdlog::level::off);
  fixture();  // built before the first benchmark, so that no timing includes it
  kesto_bench::RatioReporter reporter;
  if (!kesto_bench::run_benchmarks(&argc, argv, reporter)) return 1;

  const double mb = static_cast<double>(fixture().text.size()) / 1e6;
  std::printf("\nindex of %zu relin keys, %.1f MB of text\n", kKeys, mb);
  std::printf("%-16s %12s %12s %18s %24s\n", "", "write", "read", "parse text alone", "read/parse (paired)");
  std::printf("%-16s %7.1f MB/s %7.1f MB/s %13.1f MB/s %24.2f\n", "throughput",
              reporter.gb_per_second("BM_WriteIndex") * 1e3, reporter.gb_per_second("BM_ReadIndex") * 1e3,
              reporter.gb_per_second("BM_ParseTextOnly") * 1e3,
              reporter.counter("BM_ReadPairedWithParse/manual_time", "vs_parse"));
  std::printf(
      "(read/parse: speed of reading the file into a GaloisKeyIndex over that of parsing its text\n"
      " from memory, calls alternating; at least 0.5 is the goal)\n");
  return 0;
}
