// CRC-32 throughput: the library's accumulator against the bytewise table loop it replaced and
// against libdeflate called directly, over buffers from cache-sized to memory-sized.

#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/io/crc32.h"
#include "ratio_reporter.h"

namespace {

const std::vector<uint8_t>& buffer_of(size_t size) {
  static std::vector<uint8_t> buffer;
  if (buffer.size() < size) {
    buffer.resize(size);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& byte : buffer) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      byte = static_cast<uint8_t>(x);
    }
  }
  return buffer;
}

uint32_t bytewise_crc32(const uint8_t* data, size_t size) {
  const auto& table = rtio::Crc32::table();
  uint32_t reg = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) reg = (reg >> 8) ^ table[(reg ^ data[i]) & 0xFFu];
  return ~reg;
}

template <typename Crc>
void run(benchmark::State& state, Crc crc) {
  const auto size = static_cast<size_t>(state.range(0));
  const uint8_t* data = buffer_of(size).data();
  for (auto _ : state) benchmark::DoNotOptimize(crc(data, size));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Bytewise(benchmark::State& state) { run(state, bytewise_crc32); }
void BM_Library(benchmark::State& state) {
  run(state, [](const uint8_t* data, size_t size) { return rtio::Crc32::compute(data, size); });
}
void BM_LibdeflateDirect(benchmark::State& state) {
  run(state, [](const uint8_t* data, size_t size) { return libdeflate_crc32(0, data, size); });
}

// The library against libdeflate called directly, alternating call by call over the same
// buffer: on a shared machine two separate benchmarks can drift apart by more than the
// difference being measured, a paired one cannot. Its time is the library's.
void BM_LibraryPairedWithLibdeflate(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto size = static_cast<size_t>(state.range(0));
  const uint8_t* data = buffer_of(size).data();
  double library_seconds = 0;
  double direct_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(rtio::Crc32::compute(data, size));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(libdeflate_crc32(0, data, size));
    const auto t2 = Clock::now();
    const double library = std::chrono::duration<double>(t1 - t0).count();
    library_seconds += library;
    direct_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(library);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["vs_libdeflate"] = direct_seconds / library_seconds;
}

constexpr int64_t kSizes[] = {64 << 10, 4 << 20, 256 << 20};

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : kSizes) b->Arg(size);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Bytewise)->Apply(sizes);
BENCHMARK(BM_Library)->Apply(sizes);
BENCHMARK(BM_LibdeflateDirect)->Apply(sizes);
BENCHMARK(BM_LibraryPairedWithLibdeflate)->Apply(sizes)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  kesto_bench::RatioReporter reporter;
  if (!kesto_bench::run_benchmarks(&argc, argv, reporter)) return 1;

  std::printf("\n%-10s %14s %14s %14s %18s %20s\n", "size", "bytewise", "library", "libdeflate", "library/bytewise",
              "library/libdeflate");
  for (int64_t size : kSizes) {
    const std::string arg = "/" + std::to_string(size);
    const std::string label =
        size >= (1 << 20) ? std::to_string(size >> 20) + " MiB" : std::to_string(size >> 10) + " KiB";
    std::printf("%-10s %9.2f GB/s %9.2f GB/s %9.2f GB/s %17.1fx %20.2f\n", label.c_str(),
                reporter.gb_per_second("BM_Bytewise" + arg), reporter.gb_per_second("BM_Library" + arg),
                reporter.gb_per_second("BM_LibdeflateDirect" + arg),
                reporter.ratio("BM_Library" + arg, "BM_Bytewise" + arg),
                reporter.counter("BM_LibraryPairedWithLibdeflate" + arg + "/manual_time", "vs_libdeflate"));
  }
  std::printf("(library/libdeflate: the paired benchmark, calls alternating over the same buffer)\n");
  return 0;
}
