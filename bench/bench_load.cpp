// Single-file loads into (emulated) device memory, each against a baseline measured in the same
// run, page cache hot:
//   - a key file read by KeyReader with its CRC checked, against the same data section read by
//     read_gpu of a transport of the same kind without any check (staged and mmap);
//   - one staged read_gpu of the data section, against one thread pread'ing the same bytes into
//     the same memory: the machine's own ceiling for a read through host memory;
//   - the same staged read_gpu, with and without its CRC, against the least a double-buffered read
//     through host memory does here (staged_pipeline.h): what the library adds to that;
//   - a staged read through a 64 MiB staging buffer, against the default staging size.
// Each run opens its transport afresh, as a loader opens one per file. The sides alternate
// iteration by iteration and take turns at going first (paired.h).

#include <benchmark/benchmark.h>
#include <cuda_runtime_api.h>
#include <kesto_cuda_emu_control.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/io/io_config.h"
#include "common/io/io_transport.h"
#include "common/io/keystore/key_file.h"
#include "common/io/staged_transport.h"
#include "paired.h"
#include "ratio_reporter.h"
#include "staged_pipeline.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kDataBytes = 256 * kMiB;
constexpr size_t kFillChunk = 8 * kMiB;
constexpr size_t kLargeStaging = 64 * kMiB;
constexpr uint64_t kId0 = 7;
constexpr uint64_t kId1 = 11;

// A key file with kDataBytes of patternless device data behind its header and no metadata,
// written once by KeyWriter from device memory, and the device buffer every read lands in.
struct KeyFixture {
  std::string path;
  void* device = nullptr;
  kesto::KeyFileHeader header;

  KeyFixture() {
    char pattern[] = "/tmp/kesto_bench_load.XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) std::abort();
    close(fd);
    path = pattern;
    if (cudaMalloc(&device, kDataBytes) != cudaSuccess) std::abort();
    fill_device();
    write_key_file();
    const int sync_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Synced, so that writeback does not run underneath the timed reads.
    if (sync_fd < 0 || fsync(sync_fd) != 0) std::abort();
    close(sync_fd);
  }
  ~KeyFixture() {
    cudaFree(device);
    unlink(path.c_str());
  }
  KeyFixture(const KeyFixture&) = delete;
  KeyFixture& operator=(const KeyFixture&) = delete;

 private:
  void fill_device() {
    std::vector<uint64_t> block(kFillChunk / sizeof(uint64_t));
    uint64_t x = 0xD1B54A32D192ED03ull;
    for (size_t done = 0; done < kDataBytes; done += kFillChunk) {
      for (auto& word : block) x ^= x << 13, x ^= x >> 7, x ^= x << 17, word = x;
      if (cudaMemcpy(static_cast<uint8_t*>(device) + done, block.data(), kFillChunk, cudaMemcpyHostToDevice) !=
          cudaSuccess) {
        std::abort();
      }
    }
  }
  void write_key_file() {
    const auto transport = rtio::open_writer(path, rtio::IoLoc::device, rtio::IoPolicy::staged);
    kesto::KeyWriter writer(*transport);
    writer.header.key_type = 1;
    writer.header.id0 = kId0;
    writer.header.id1 = kId1;
    if (!writer.write_header() || !writer.write_gpu_data(device, kDataBytes) ||
        writer.finish() != kesto::kKeyFileHeaderSize + kDataBytes || !transport->sync()) {
      std::abort();
    }
    header = writer.header;
  }
};

KeyFixture& fixture() {
  static KeyFixture f;
  return f;
}

// What a key loader does: open, header, data section, CRC check.
bool read_verified(const KeyFixture& f, rtio::IoPolicy policy) {
  const auto transport = rtio::open_reader(f.path, rtio::IoLoc::device, policy);
  kesto::KeyReader reader(*transport);
  const kesto::KeyFileHeader header = reader.read_header(kId0, kId1);
  // validate_crc() accepts a header CRC of 0 without computing anything: insist on one.
  return header.key_type != 0 && header.crc32 != 0 && reader.read_gpu_data(f.device, kDataBytes) &&
         reader.validate_crc(header.crc32);
}

// The same data section into the same buffer through a transport of the same kind, unchecked.
bool read_plain(const KeyFixture& f, rtio::IoPolicy policy) {
  const auto transport = rtio::open_reader(f.path, rtio::IoLoc::device, policy);
  return transport->read_gpu(f.device, kesto::kKeyFileHeaderSize, kDataBytes);
}

// The first `bytes` of the data section through a StagedTransport with `staging` bytes of
// staging; with `crc`, its running CRC on and checked against the header's when that covers
// exactly what was read.
bool read_staged(const KeyFixture& f, size_t staging, size_t bytes, bool crc) {
  rtio::StagedTransport transport(f.path, "rb", staging);
  if (crc) transport.reset_crc();
  if (!transport.read_gpu(f.device, kesto::kKeyFileHeaderSize, bytes)) return false;
  return !crc || bytes != kDataBytes || transport.crc32() == f.header.crc32;
}

// One thread pread'ing the same bytes into the same memory: the host bytes behind the emulated
// device memory, which the host itself may not touch.
bool pread_section(const KeyFixture& f, size_t bytes) {
  auto* target = static_cast<uint8_t*>(kesto_cuda_emu_device_bytes(f.device, bytes));
  const int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || target == nullptr) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < bytes;) {
    const ssize_t n = pread(fd, target + done, bytes - done, static_cast<off_t>(kesto::kKeyFileHeaderSize + done));
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  close(fd);
  return ok;
}

// The same bytes into the same memory through a plain two-buffer pipeline (staged_pipeline.h),
// with the CRC folded and checked when asked.
bool pipeline_section(const KeyFixture& f, kesto_bench::StagedPipeline& pipeline, size_t bytes, bool crc) {
  auto* target = static_cast<uint8_t*>(kesto_cuda_emu_device_bytes(f.device, bytes));
  const int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || target == nullptr) return false;
  uint32_t folded = 0;
  const bool ok = pipeline.load(fd, kesto::kKeyFileHeaderSize, target, bytes, crc ? &folded : nullptr);
  close(fd);
  return ok && (!crc || folded == f.header.crc32);
}

void report(benchmark::State& state, const kesto_bench::PairedSeconds& total, size_t bytes) {
  if (state.error_occurred()) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.counters["vs_baseline"] = total.speed_ratio();
  state.counters["baseline_GBps"] = static_cast<double>(state.iterations()) * bytes / total.baseline / 1e9;
}

void BM_VerifiedKeyPairedWithPlain(benchmark::State& state, rtio::IoPolicy policy) {
  KeyFixture& f = fixture();
  if (!read_verified(f, policy)) {  // also warms the page cache
    state.SkipWithError("the key file does not read back with a valid CRC");
    return;
  }
  const auto total = kesto_bench::run_paired(
      state, "a key read failed", [&] { return read_verified(f, policy); }, [&] { return read_plain(f, policy); });
  report(state, total, kDataBytes);
}

void BM_StagedPairedWithPread(benchmark::State& state, bool crc) {
  KeyFixture& f = fixture();
  const size_t staging = rtio::IoConfig{}.staging_bytes;
  if (!read_staged(f, staging, kDataBytes, crc)) {
    state.SkipWithError("the staged read failed");
    return;
  }
  const auto total = kesto_bench::run_paired(
      state, "a read failed", [&] { return read_staged(f, staging, kDataBytes, crc); },
      [&] { return pread_section(f, kDataBytes); });
  report(state, total, kDataBytes);
}

void BM_StagedPairedWithPipeline(benchmark::State& state, bool crc) {
  KeyFixture& f = fixture();
  const size_t staging = rtio::IoConfig{}.staging_bytes;
  kesto_bench::StagedPipeline pipeline(staging);
  if (!read_staged(f, staging, kDataBytes, crc) || !pipeline_section(f, pipeline, kDataBytes, crc)) {
    state.SkipWithError("a read failed");
    return;
  }
  const auto total = kesto_bench::run_paired(
      state, "a read failed", [&] { return read_staged(f, staging, kDataBytes, crc); },
      [&] { return pipeline_section(f, pipeline, kDataBytes, crc); });
  report(state, total, kDataBytes);
}

void BM_LargeStagingPairedWithDefault(benchmark::State& state) {
  KeyFixture& f = fixture();
  const auto bytes = static_cast<size_t>(state.range(0));
  const size_t staging = rtio::IoConfig{}.staging_bytes;
  if (!read_staged(f, kLargeStaging, bytes, false)) {
    state.SkipWithError("the staged read failed");
    return;
  }
  const auto total = kesto_bench::run_paired(
      state, "a read failed", [&] { return read_staged(f, kLargeStaging, bytes, false); },
      [&] { return read_staged(f, staging, bytes, false); });
  report(state, total, bytes);
}

BENCHMARK_CAPTURE(BM_VerifiedKeyPairedWithPlain, staged, rtio::IoPolicy::staged)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.5);
BENCHMARK_CAPTURE(BM_VerifiedKeyPairedWithPlain, mmap, rtio::IoPolicy::mmap)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.5);
BENCHMARK_CAPTURE(BM_StagedPairedWithPread, plain, false)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);
BENCHMARK_CAPTURE(BM_StagedPairedWithPread, verified, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.5);
BENCHMARK_CAPTURE(BM_StagedPairedWithPipeline, plain, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.5);
BENCHMARK_CAPTURE(BM_StagedPairedWithPipeline, verified, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.5);
BENCHMARK(BM_LargeStagingPairedWithDefault)
    ->Arg(static_cast<int64_t>(64 * kMiB))
    ->Arg(static_cast<int64_t>(kDataBytes))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.5);

struct Row {
  std::string label;
  std::string name;
  std::string baseline;
  double goal;
};

}  // namespace

int main(int argc, char** argv) {
  kesto_bench::RatioReporter reporter;
  if (!kesto_bench::run_benchmarks(&argc, argv, reporter)) return 1;

  const std::string staging = std::to_string(rtio::IoConfig{}.staging_bytes / kMiB) + " MiB";
  const std::string large = std::to_string(kLargeStaging / kMiB) + " MiB";
  const Row rows[] = {
      {"key, CRC checked, staged", "BM_VerifiedKeyPairedWithPlain/staged", "read_gpu unchecked", 0.9},
      {"key, CRC checked, mmap", "BM_VerifiedKeyPairedWithPlain/mmap", "read_gpu unchecked", 0.9},
      {"staged read_gpu", "BM_StagedPairedWithPread/plain", "one pread thread", 0.95},
      {"staged read_gpu, CRC on", "BM_StagedPairedWithPread/verified", "one pread thread", 0.95},
      {"staged read_gpu", "BM_StagedPairedWithPipeline/plain", "2-buffer pipeline", 0},
      {"staged read_gpu, CRC on", "BM_StagedPairedWithPipeline/verified", "2-buffer pipeline", 0},
      {"64 MiB, " + large + " staging", "BM_LargeStagingPairedWithDefault/" + std::to_string(64 * kMiB),
       "staging " + staging, 0.9},
      {"256 MiB, " + large + " staging", "BM_LargeStagingPairedWithDefault/" + std::to_string(kDataBytes),
       "staging " + staging, 0.9},
  };
  std::printf("\n%-28s %12s %-20s %12s %8s %6s\n", "load", "measured", "baseline", "baseline", "ratio", "goal");
  for (const Row& row : rows) {
    const std::string name = row.name + "/manual_time";
    const std::string goal = row.goal > 0 ? std::to_string(row.goal).substr(0, 4) : "-";
    std::printf("%-28s %7.2f GB/s %-20s %7.2f GB/s %8.2f %6s\n", row.label.c_str(), reporter.gb_per_second(name),
                row.baseline.c_str(), reporter.counter(name, "baseline_GBps"), reporter.counter(name, "vs_baseline"),
                goal.c_str());
  }
  std::printf(
      "(256 MiB data section unless named, one thread, page cache hot, a transport opened per read; "
      "ratio = baseline time / measured time over alternating runs; 2-buffer pipeline: a plain pread thread and a "
      "copy thread, the least a double-buffered read through host memory does here)\n");
  return 0;
}
