// Single-file loads into (emulated) device memory, each against a baseline measured in the same
// run, page cache hot:
//   - a key file read by KeyReader with its CRC checked, against the same data section read by
//     read_gpu of a transport of the same kind without any check (staged and mmap);
//   - one staged read_gpu of the data section, against one thread pread'ing the same bytes into
//     the same memory: the machine's own ceiling for a read through host memory;
//   - the same staged read_gpu, with and without its CRC, against a two-buffer pipeline built as
//     the library's staged read was (staged_pipeline.h: staging-sized chunks, memmove), which
//     shows what the library's own design costs beside the best one below;
//   - a staged read through a 64 MiB staging buffer, against the default staging size;
//   - one staged read_gpu of the data section through open_reader (with its CRC: read_gpu_folded,
//     as the bulk reader checks a file), against the best two-pass designs of the same read
//     (two_pass_pipeline.h, 1 and 4 lanes, with and without a CRC thread; the same with a host
//     streaming-store copier in place of the emulated copy engine) and against a KvikIO-style read
//     (task_reader.h: 1 and 4 threads, each task pread into its own pinned staging and copied).
// Each run opens its transport afresh, as a loader opens one per file. The sides alternate
// iteration by iteration and take turns at going first (paired.h); the pairs against the best
// designs are repeated, and their figures are the medians over the repetitions.

#include <benchmark/benchmark.h>
#include <cuda_runtime_api.h>
#include <kesto_cuda_emu_control.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/io/io_config.h"
#include "common/io/io_transport.h"
#include "common/io/keystore/key_file.h"
#include "common/io/staged_transport.h"
#include "paired.h"
#include "ratio_reporter.h"
#include "staged_pipeline.h"
#include "task_reader.h"
#include "two_pass_pipeline.h"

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

// The library's side of the pairs against the best designs: one staged read_gpu of the data
// section through a transport opened for it; with `crc`, read_gpu_folded, the checked read of
// the bulk reader, its CRC checked against the header's.
bool library_read(const KeyFixture& f, bool crc) {
  const auto transport = rtio::open_reader(f.path, rtio::IoLoc::device, rtio::IoPolicy::staged);
  if (!crc) return transport->read_gpu(f.device, kesto::kKeyFileHeaderSize, kDataBytes);
  uint32_t folded_crc = 0;
  bool folded = false;
  return transport->read_gpu_folded(f.device, kesto::kKeyFileHeaderSize, kDataBytes, &folded_crc, &folded) && folded &&
         folded_crc == f.header.crc32;
}

using Lanes = std::vector<std::unique_ptr<kesto_bench::PipelineLane>>;

Lanes make_lanes(size_t count, kesto_bench::CopyBy copy_by) {
  Lanes lanes;
  for (size_t i = 0; i < count; ++i) lanes.push_back(std::make_unique<kesto_bench::PipelineLane>(copy_by));
  return lanes;
}

// The same bytes into the same device memory through the best two-pass pipeline, in `lanes`
// lanes over parts of the file, its CRC checked when asked.
bool two_pass_section(const KeyFixture& f, Lanes& lanes, bool crc) {
  const int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint32_t folded = 0;
  const bool ok =
      kesto_bench::run_lanes(lanes, fd, kesto::kKeyFileHeaderSize, f.device, kDataBytes, crc ? &folded : nullptr);
  close(fd);
  return ok && (!crc || folded == f.header.crc32);
}

// The same bytes into the same device memory the way KvikIO reads them.
bool tasks_section(const KeyFixture& f, kesto_bench::TaskReader& reader) {
  const int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = reader.read(fd, kesto::kKeyFileHeaderSize, f.device, kDataBytes);
  close(fd);
  return ok;
}

// Repeated pairs: each repetition two iterations, so that either side goes first once, and the
// figures are the medians over the repetitions.
constexpr int kRepetitions = 7;

void BM_ReadGpuPairedWithTwoPass(benchmark::State& state, size_t lane_count, bool crc, kesto_bench::CopyBy copy_by) {
  KeyFixture& f = fixture();
  Lanes lanes = make_lanes(lane_count, copy_by);
  if (!library_read(f, crc) || !two_pass_section(f, lanes, crc)) {
    state.SkipWithError("a read failed, or its CRC is not the header's");
    return;
  }
  for (auto& lane : lanes) lane->reset_times();
  const auto total = kesto_bench::run_paired(
      state, "a read failed", [&] { return library_read(f, crc); }, [&] { return two_pass_section(f, lanes, crc); });
  report(state, total, kDataBytes);
  if (state.error_occurred()) return;
  // The shares of each thread kind's busy time in the lanes' wall time, averaged over the lanes.
  double pread = 0;
  double other = 0;
  for (const auto& lane : lanes) {
    const kesto_bench::LaneTimes& t = lane->times();
    pread += t.share(t.pread);
    other += t.share(std::max(t.fold, t.copy));
  }
  state.counters["pread_share"] = pread / static_cast<double>(lanes.size());
  if (crc || copy_by == kesto_bench::CopyBy::host_streaming) {
    state.counters["helper_share"] = other / static_cast<double>(lanes.size());
  }
}

void BM_ReadGpuPairedWithTasks(benchmark::State& state) {
  KeyFixture& f = fixture();
  kesto_bench::TaskReader reader(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  if (!library_read(f, false) || !tasks_section(f, reader)) {
    state.SkipWithError("a read failed");
    return;
  }
  const auto total = kesto_bench::run_paired(
      state, "a read failed", [&] { return library_read(f, false); }, [&] { return tasks_section(f, reader); });
  report(state, total, kDataBytes);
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

void repeated(benchmark::internal::Benchmark* b) {
  b->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2)
      ->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true);
}

using kesto_bench::CopyBy;
BENCHMARK_CAPTURE(BM_ReadGpuPairedWithTwoPass, lanes1, 1, false, CopyBy::device_stream)->Apply(repeated);
BENCHMARK_CAPTURE(BM_ReadGpuPairedWithTwoPass, lanes4, 4, false, CopyBy::device_stream)->Apply(repeated);
BENCHMARK_CAPTURE(BM_ReadGpuPairedWithTwoPass, lanes1_crc, 1, true, CopyBy::device_stream)->Apply(repeated);
BENCHMARK_CAPTURE(BM_ReadGpuPairedWithTwoPass, lanes4_crc, 4, true, CopyBy::device_stream)->Apply(repeated);
BENCHMARK_CAPTURE(BM_ReadGpuPairedWithTwoPass, lanes1_host_copier, 1, false, CopyBy::host_streaming)->Apply(repeated);
BENCHMARK(BM_ReadGpuPairedWithTasks)
    ->Args({1, static_cast<int64_t>(4 * kMiB)})
    ->Args({4, static_cast<int64_t>(4 * kMiB)})
    ->Args({4, static_cast<int64_t>(1 * kMiB)})
    ->Apply(repeated);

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
      {"staged read_gpu", "BM_StagedPairedWithPipeline/plain", "library-like 2x8 MiB", 0},
      {"staged read_gpu, CRC on", "BM_StagedPairedWithPipeline/verified", "library-like 2x8 MiB", 0},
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
      "ratio = baseline time / measured time over alternating runs; library-like 2x8 MiB: a pread thread and a "
      "memmove thread over two buffers of the staging size, built as the library's staged read was)\n");

  struct BestRow {
    const char* label;
    std::string name;
    const char* baseline;
    const char* target;
  };
  const std::string tasks = "BM_ReadGpuPairedWithTasks/";
  const BestRow best[] = {
      {"read_gpu", "BM_ReadGpuPairedWithTwoPass/lanes1", "two-pass, 1 lane", "0.95"},
      {"read_gpu", "BM_ReadGpuPairedWithTwoPass/lanes4", "two-pass, 4 lanes", "0.95 (pool)"},
      {"read_gpu_folded", "BM_ReadGpuPairedWithTwoPass/lanes1_crc", "two-pass, 1 lane+CRC", "0.95*"},
      {"read_gpu_folded", "BM_ReadGpuPairedWithTwoPass/lanes4_crc", "two-pass, 4 lanes+CRC", "0.95* (pool)"},
      {"read_gpu", tasks + "1/" + std::to_string(4 * kMiB), "KvikIO-style 1x4 MiB", "1.00 (pool 1)"},
      {"read_gpu", tasks + "4/" + std::to_string(4 * kMiB), "KvikIO-style 4x4 MiB", "1.00 (pool 4)"},
      {"read_gpu", tasks + "4/" + std::to_string(1 * kMiB), "KvikIO-style 4x1 MiB", "1.00 (pool 4)"},
      {"read_gpu", "BM_ReadGpuPairedWithTwoPass/lanes1_host_copier", "1 lane, host copier", "- (bound)"},
  };
  const auto share_text = [](double share) {
    return share < 0 ? std::string("-") : std::to_string(share).substr(0, 4);
  };
  std::printf("\n%-16s %12s %-22s %12s %8s %6s %6s  %s\n", "one read, 256MiB", "library", "baseline", "baseline",
              "ratio", "pread", "helper", "target");
  for (const BestRow& row : best) {
    const std::string name = row.name + "/manual_time";
    std::printf("%-16s %7.2f GB/s %-22s %7.2f GB/s %8.2f %6s %6s  %s\n", row.label, reporter.gb_per_second(name),
                row.baseline, reporter.counter(name, "baseline_GBps"), reporter.counter(name, "vs_baseline"),
                share_text(reporter.counter(name, "pread_share")).c_str(),
                share_text(reporter.counter(name, "helper_share")).c_str(), row.target);
  }
  std::printf(
      "(page cache hot; medians over %d repetitions of 2 alternating pairs; ratio = baseline time / library time. "
      "two-pass: a pread thread over 4 pinned buffers of 2 MiB, each sent by cudaMemcpyAsync on the lane's stream "
      "(the emulated copy engine); +CRC: rtio::Crc32 folded on a thread of the lane's own; 4 lanes: 4 such "
      "pipelines over quarters of the file. host copier: the same 1 lane, its copy made by a thread with streaming "
      "stores (rtio::detail::copy_streaming) straight into the device bytes, no emulated engine: beside 'two-pass, 1 "
      "lane' it shows what the "
      "emulated copy costs. KvikIO-style TxS: T threads taking S-byte tasks first come first served, each pread "
      "into its own pinned staging, copied and synchronised. pread, helper: the shares of each lane's time its reader "
      "spent in pread and its CRC thread or host copier in its work; near 1 for the thread that bounds the lane "
      "(neither near 1 in a stream-copy lane: the emulated copy bounds it). * the target of the plain read, held to "
      "the checked one. "
      "(pool): a target for the library with its I/O pool, which serves one read with several workers)\n",
      kRepetitions);
  return 0;
}
