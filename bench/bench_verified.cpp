// Bulk loads over four disk directories, each against a baseline measured in the same run:
//   - IoBulkReader::read through the staged and the mmap transport, against one pread thread per
//     directory into the same buffers (page cache hot): what the reader's threads and transports
//     cost over the machine's own parallel read; unverified, and with every file's CRC checked
//     against a baseline that folds each chunk into libdeflate's CRC as it arrives;
//   - the verified staged and mmap reads against the best two-pass pipeline per directory with a
//     CRC thread (two_pass_pipeline.h: one lane per directory, 4 pinned buffers of 2 MiB sent by
//     cudaMemcpyAsync, the directory's files flowing through it one after another, each file's
//     CRC folded on a thread of the lane's own), and the verified GPUDirect Storage read against
//     one pread thread per directory folding each chunk's CRC as it arrives; repeated, medians over
//     the repetitions;
//   - the verified staged read against one two-buffer pipeline per directory built as the
//     library's staged read was (staged_pipeline.h: staging-sized chunks, memmove): the library
//     against its own design;
//   - the whole verified `kesto-io load` of a 1 GiB key set made by `kesto-io generate`, against
//     an in-process loader that does less than a verified load must: one thread per directory,
//     pread into fresh host memory (no device copy), each chunk folded into libdeflate's CRC as it
//     arrives, checked against the index. Page cache hot, and cold (every file's pages dropped
//     before each side's turn, outside the timing). bench_whole_load times the tool against a
//     whole minimal loader process instead, which also copies to device memory.
// The sides alternate iteration by iteration and take turns at going first.

#include <benchmark/benchmark.h>
#include <cuda_runtime_api.h>
#include <kesto_cuda_emu_control.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/io/bulk_reader.h"
#include "common/io/cufile_loader.h"
#include "common/io/io_config.h"
#include "common/io/keystore/galois_key_index.h"
#include "paired.h"
#include "ratio_reporter.h"
#include "staged_pipeline.h"
#include "two_pass_pipeline.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kDisks = 4;
constexpr size_t kBulkFilesPerDisk = 16;
constexpr size_t kBulkFileBytes = 16 * kMiB;
constexpr size_t kKeys = 16;
constexpr size_t kKeyBytes = 64 * kMiB;  // 16 keys: 1 GiB
constexpr size_t kChunk = 4 * kMiB;

// A temporary directory on the disk the benchmark runs from (not tmpfs: a cold round needs
// pages that can be dropped), removed with the owner.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string pattern = (fs::current_path() / "kesto_bench_verified.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~ScratchDir() { fs::remove_all(path); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

bool pread_all(int fd, uint8_t* dst, size_t size, const std::function<void(const uint8_t*, size_t)>& fold) {
  for (size_t done = 0; done < size;) {
    const size_t want = std::min(kChunk, size - done);
    const ssize_t n = pread(fd, dst + done, want, static_cast<off_t>(done));
    if (n <= 0) return false;
    if (fold) fold(dst + done, static_cast<size_t>(n));
    done += static_cast<size_t>(n);
  }
  return true;
}

// Runs `per_disk(d)` on a thread of its own for each disk; true when every one returned true.
bool on_disk_threads(size_t disks, const std::function<bool(size_t)>& per_disk) {
  std::vector<char> ok(disks, 0);
  std::vector<std::thread> threads;
  for (size_t d = 0; d < disks; ++d) threads.emplace_back([&, d] { ok[d] = per_disk(d) ? 1 : 0; });
  for (auto& t : threads) t.join();
  for (char o : ok) {
    if (o == 0) return false;
  }
  return true;
}

void drop_pages(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

void warm_pages(const std::vector<std::string>& paths) {
  std::vector<uint8_t> sink(kChunk);
  for (const auto& path : paths) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    while (read(fd, sink.data(), sink.size()) > 0) {
    }
    close(fd);
  }
}

// ---------------------------------------------------------------------------------------------
// The bulk reader against one pread thread per directory.

struct BulkFixture {
  ScratchDir dir;
  std::vector<std::string> disks;
  std::vector<rtio::BulkReadFile> files;
  std::vector<void*> buffers;

  BulkFixture() {
    std::vector<uint8_t> bytes(kBulkFileBytes);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t d = 0; d < kDisks; ++d) {
      disks.push_back((dir.path / ("disk" + std::to_string(d))).string());
      fs::create_directory(disks.back());
      for (size_t j = 0; j < kBulkFilesPerDisk; ++j) {
        for (auto& b : bytes) x ^= x << 13, x ^= x >> 7, x ^= x << 17, b = static_cast<uint8_t>(x);
        files.push_back({disks.back() + "/f" + std::to_string(j), kBulkFileBytes});
        crcs.push_back(libdeflate_crc32(0, bytes.data(), bytes.size()));
        FILE* f = std::fopen(files.back().path.c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
          std::abort();
        }
        void* device = nullptr;
        if (cudaMalloc(&device, kBulkFileBytes) != cudaSuccess) std::abort();
        buffers.push_back(device);
      }
    }
  }
  ~BulkFixture() {
    for (void* b : buffers) cudaFree(b);
  }
  BulkFixture(const BulkFixture&) = delete;
  BulkFixture& operator=(const BulkFixture&) = delete;

  // One thread per directory, pread'ing its files into their buffers (device memory is host
  // memory here); with `verified`, each chunk folded into libdeflate's CRC as it arrives and the
  // file's CRC checked.
  bool pread_threads(bool verified) const {
    return on_disk_threads(kDisks, [this, verified](size_t d) {
      for (size_t j = 0; j < kBulkFilesPerDisk; ++j) {
        const size_t i = d * kBulkFilesPerDisk + j;
        const int fd = open(files[i].path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // The host bytes behind the emulated device memory, which the host itself may not touch.
        auto* target = static_cast<uint8_t*>(kesto_cuda_emu_device_bytes(buffers[i], files[i].size));
        uint32_t crc = 0;
        std::function<void(const uint8_t*, size_t)> fold;
        if (verified) fold = [&crc](const uint8_t* data, size_t n) { crc = libdeflate_crc32(crc, data, n); };
        const bool ok =
            target != nullptr && pread_all(fd, target, files[i].size, fold) && (!verified || crc == crcs[i]);
        close(fd);
        if (!ok) return false;
      }
      return true;
    });
  }

  // One two-buffer pipeline per directory, in staging-sized chunks, each file's CRC folded and
  // checked.
  bool pipelines() const {
    return on_disk_threads(kDisks, [this](size_t d) {
      thread_local kesto_bench::StagedPipeline pipeline(rtio::IoConfig{}.staging_bytes);
      for (size_t j = 0; j < kBulkFilesPerDisk; ++j) {
        const size_t i = d * kBulkFilesPerDisk + j;
        const int fd = open(files[i].path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        auto* target = static_cast<uint8_t*>(kesto_cuda_emu_device_bytes(buffers[i], files[i].size));
        uint32_t crc = 0;
        const bool ok = target != nullptr && pipeline.load(fd, 0, target, files[i].size, &crc) && crc == crcs[i];
        close(fd);
        if (!ok) return false;
      }
      return true;
    });
  }

  // One best two-pass lane per directory, `lanes[d]`, carrying the directory's files one after
  // another into their buffers, each file's CRC folded on the lane's CRC thread and checked.
  bool best_pipelines(std::vector<std::unique_ptr<kesto_bench::PipelineLane>>& lanes) const {
    return on_disk_threads(kDisks, [this, &lanes](size_t d) {
      std::vector<rtio::Crc32> folded(kBulkFilesPerDisk);
      std::vector<kesto_bench::Piece> pieces;
      bool ok = true;
      for (size_t j = 0; j < kBulkFilesPerDisk; ++j) {
        const size_t i = d * kBulkFilesPerDisk + j;
        const int fd = open(files[i].path.c_str(), O_RDONLY | O_CLOEXEC);
        ok = ok && fd >= 0;
        folded[j].reset();
        pieces.push_back({fd, 0, buffers[i], files[i].size, &folded[j]});
      }
      ok = ok && lanes[d]->run(pieces, true);
      for (size_t j = 0; j < kBulkFilesPerDisk; ++j) {
        if (pieces[j].fd >= 0) close(pieces[j].fd);
        ok = ok && folded[j].finalize() == crcs[d * kBulkFilesPerDisk + j];
      }
      return ok;
    });
  }

  // The files with their CRCs to check, from byte 0.
  std::vector<rtio::BulkReadFile> verified_files() const {
    std::vector<rtio::BulkReadFile> checked = files;
    for (size_t i = 0; i < checked.size(); ++i) checked[i].expected_crc = crcs[i];
    return checked;
  }

  std::vector<uint32_t> crcs;
};

BulkFixture& bulk_fixture() {
  static BulkFixture f;
  return f;
}

void report_bulk(benchmark::State& state, const kesto_bench::PairedSeconds& total) {
  if (state.error_occurred()) return;
  const double bytes = static_cast<double>(kDisks * kBulkFilesPerDisk * kBulkFileBytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["vs_baseline"] = total.speed_ratio();
  state.counters["baseline_GBps"] = static_cast<double>(state.iterations()) * bytes / total.baseline / 1e9;
}

// IoBulkReader::read of the fixture's files through `policy` (their CRCs checked when
// `verified`), paired with `baseline`. GPUDirect Storage needs the emulated cuFile, and must
// carry the files: it leaves no host copy to fold, so each file's CRC comes from a copy back of
// device memory, on threads of their own while the worker reads the next file.
template <typename Baseline>
void run_bulk_pair(benchmark::State& state, rtio::IoPolicy policy, bool verified, Baseline baseline) {
  const bool gds = policy == rtio::IoPolicy::gds;
  if (gds && !rtio::gds_driver_available()) {
    state.SkipWithError("no cuFile: put the emulated libcufile.so.1 on LD_LIBRARY_PATH");
    return;
  }
  BulkFixture& f = bulk_fixture();
  const rtio::IoBulkReader reader(policy, f.disks, 1);
  const std::vector<rtio::BulkReadFile> files = verified ? f.verified_files() : f.files;
  const rtio::BulkReadResult first = reader.read(files, f.buffers);
  if (!first.ok || !baseline(f)) {
    state.SkipWithError("the files do not read");
    return;
  }
  if (gds && first.transport != "gds+mt") {
    state.SkipWithError(("the files went through " + first.transport + ", not GPUDirect Storage").c_str());
    return;
  }
  const auto total = kesto_bench::run_paired(
      state, "a read failed", [&] { return reader.read(files, f.buffers).ok; }, [&] { return baseline(f); });
  report_bulk(state, total);
}

void BM_BulkPairedWithPreadThreads(benchmark::State& state, rtio::IoPolicy policy, bool verified) {
  run_bulk_pair(state, policy, verified, [verified](const BulkFixture& f) { return f.pread_threads(verified); });
}

void BM_BulkVerifiedPairedWithPipelines(benchmark::State& state) {
  run_bulk_pair(state, rtio::IoPolicy::staged, true, [](const BulkFixture& f) { return f.pipelines(); });
}

void BM_BulkVerifiedPairedWithBestPipelines(benchmark::State& state, rtio::IoPolicy policy) {
  std::vector<std::unique_ptr<kesto_bench::PipelineLane>> lanes;
  for (size_t d = 0; d < kDisks; ++d) {
    lanes.push_back(std::make_unique<kesto_bench::PipelineLane>(kesto_bench::CopyBy::device_stream));
  }
  run_bulk_pair(state, policy, true, [&lanes](const BulkFixture& f) { return f.best_pipelines(lanes); });
}

// ---------------------------------------------------------------------------------------------
// The whole verified load by the tool against a minimal verified loader.

struct KeySetFixture {
  ScratchDir dir;
  std::string index_path;
  kesto::GaloisKeyIndex index;
  std::vector<std::string> paths;

  KeySetFixture() {
    const std::string command = std::string("'") + KESTO_IO_TOOL + "' generate '" + dir.path.string() + "' --disks " +
                                std::to_string(kDisks) + " --keys " + std::to_string(kKeys) + " --key-size " +
                                std::to_string(kKeyBytes) + " > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) std::abort();
    index_path = (dir.path / "index.json").string();
    if (!kesto::read_galois_key_index(index_path, index)) std::abort();
    // The index names its files relative to its own folder.
    for (auto& key : index.relin_keys) {
      if (fs::path(key.file).is_relative()) key.file = (dir.path / key.file).string();
      paths.push_back(key.file);
    }
  }

  // Through host staging, as on a machine without cuFile, also when the emulated one is on the
  // library path for the GDS figure above.
  bool tool_load() const {
    const std::string command =
        std::string("ZOR_GDS_ENABLED=0 '") + KESTO_IO_TOOL + "' load '" + index_path + "' > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  // One thread per disk; every key pread into fresh memory, its bytes past the header folded into
  // the CRC chunk by chunk as they arrive and checked against the index.
  bool minimal_load() const {
    std::map<int32_t, std::vector<size_t>> by_disk;
    for (size_t i = 0; i < index.relin_keys.size(); ++i) by_disk[index.relin_keys[i].disk].push_back(i);
    std::vector<const std::vector<size_t>*> groups;
    for (const auto& [disk, keys] : by_disk) groups.push_back(&keys);
    return on_disk_threads(groups.size(), [&](size_t g) {
      for (const size_t i : *groups[g]) {
        if (!minimal_key(index.relin_keys[i])) return false;
      }
      return true;
    });
  }

 private:
  static bool minimal_key(const kesto::GaloisKeyIndex::RelinKeyEntry& key) {
    const int fd = open(key.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::unique_ptr<uint8_t[]> memory(new uint8_t[key.size]);
    uint64_t seen = 0;
    uint32_t crc = 0;
    const bool read = pread_all(fd, memory.get(), key.size, [&](const uint8_t* data, size_t n) {
      const uint64_t skip = seen < 64 ? std::min<uint64_t>(64 - seen, n) : 0;
      crc = libdeflate_crc32(crc, data + skip, n - skip);
      seen += n;
    });
    close(fd);
    benchmark::DoNotOptimize(memory.get());
    return read && crc == key.crc32;
  }
};

KeySetFixture& key_set() {
  static KeySetFixture f;
  return f;
}

// Like run_paired, with `prepare` before each side's turn, outside its timing.
template <typename Measured, typename Baseline, typename Prepare>
kesto_bench::PairedSeconds run_paired_prepared(benchmark::State& state, Measured measured, Baseline baseline,
                                               Prepare prepare) {
  using Clock = std::chrono::steady_clock;
  kesto_bench::PairedSeconds total;
  bool measured_first = true;
  for (auto _ : state) {
    double times[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      const bool measured_turn = (turn == 0) == measured_first;
      prepare();
      const auto t0 = Clock::now();
      const bool ok = measured_turn ? measured() : baseline();
      times[measured_turn ? 0 : 1] = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!ok) {
        state.SkipWithError(measured_turn ? "kesto-io load failed" : "the minimal loader failed");
        return total;
      }
    }
    measured_first = !measured_first;
    total.measured += times[0];
    total.baseline += times[1];
    state.SetIterationTime(times[0]);
  }
  return total;
}

void BM_ToolLoadPairedWithMinimal(benchmark::State& state, bool cold) {
  KeySetFixture& f = key_set();
  warm_pages(f.paths);
  const auto total = run_paired_prepared(
      state, [&] { return f.tool_load(); }, [&] { return f.minimal_load(); },
      [&] {
        if (cold) drop_pages(f.paths);
      });
  if (state.error_occurred()) return;
  const double bytes = static_cast<double>(kKeys) * static_cast<double>(f.index.relin_keys.front().size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // Time against the baseline's: the goal is a ceiling.
  state.counters["time_ratio"] = total.baseline > 0 ? total.measured / total.baseline : -1;
  state.counters["baseline_GBps"] = static_cast<double>(state.iterations()) * bytes / total.baseline / 1e9;
}

BENCHMARK_CAPTURE(BM_BulkPairedWithPreadThreads, staged, rtio::IoPolicy::staged, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(12);
BENCHMARK_CAPTURE(BM_BulkPairedWithPreadThreads, mmap, rtio::IoPolicy::mmap, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(12);
BENCHMARK_CAPTURE(BM_BulkPairedWithPreadThreads, staged_verified, rtio::IoPolicy::staged, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(12);
BENCHMARK_CAPTURE(BM_BulkPairedWithPreadThreads, mmap_verified, rtio::IoPolicy::mmap, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(12);
BENCHMARK_CAPTURE(BM_BulkPairedWithPreadThreads, gds_verified, rtio::IoPolicy::gds, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(12);
BENCHMARK(BM_BulkVerifiedPairedWithPipelines)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(12);

// Repeated pairs: each repetition two iterations, so that either side goes first once; the
// figures are the medians over the repetitions.
constexpr int kRepetitions = 7;
void repeated(benchmark::internal::Benchmark* b) {
  b->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2)
      ->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true);
}
BENCHMARK_CAPTURE(BM_BulkVerifiedPairedWithBestPipelines, staged, rtio::IoPolicy::staged)->Apply(repeated);
BENCHMARK_CAPTURE(BM_BulkVerifiedPairedWithBestPipelines, mmap, rtio::IoPolicy::mmap)->Apply(repeated);
BENCHMARK_CAPTURE(BM_BulkPairedWithPreadThreads, gds_verified_repeated, rtio::IoPolicy::gds, true)->Apply(repeated);
BENCHMARK_CAPTURE(BM_ToolLoadPairedWithMinimal, hot, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);
BENCHMARK_CAPTURE(BM_ToolLoadPairedWithMinimal, cold, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

struct Row {
  const char* label;
  const char* name;
  const char* counter;
  const char* goal;
};

}  // namespace

int main(int argc, char** argv) {
  kesto_bench::RatioReporter reporter;
  if (!kesto_bench::run_benchmarks(&argc, argv, reporter)) return 1;
  const Row rows[] = {
      {"bulk staged, 4 disks", "BM_BulkPairedWithPreadThreads/staged", "vs_baseline", "speed >= 0.90"},
      {"bulk mmap, 4 disks", "BM_BulkPairedWithPreadThreads/mmap", "vs_baseline", "speed >= 0.90"},
      {"  the same, CRCs checked", "BM_BulkPairedWithPreadThreads/staged_verified", "vs_baseline", "speed >= 0.90"},
      {"  mmap, CRCs checked", "BM_BulkPairedWithPreadThreads/mmap_verified", "vs_baseline", "speed >= 0.90"},
      {"  gds, CRCs checked", "BM_BulkPairedWithPreadThreads/gds_verified", "vs_baseline", "speed >= 0.90"},
      {"  staged vs 2x8 MiB", "BM_BulkVerifiedPairedWithPipelines", "vs_baseline", "(how near)"},
      {"kesto-io load, hot", "BM_ToolLoadPairedWithMinimal/hot", "time_ratio", "time <= 1.25 (in-process)"},
      {"kesto-io load, cold", "BM_ToolLoadPairedWithMinimal/cold", "time_ratio", "time <= 1.25 (in-process)"},
  };
  std::printf("\n%-24s %12s %12s %8s  %s\n", "load", "measured", "baseline", "ratio", "goal");
  for (const Row& row : rows) {
    const std::string name = std::string(row.name) + "/manual_time";
    std::printf("%-24s %7.2f GB/s %7.2f GB/s %8.2f  %s\n", row.label, reporter.gb_per_second(name),
                reporter.counter(name, "baseline_GBps"), reporter.counter(name, row.counter), row.goal);
  }
  std::printf(
      "(bulk: 4 x 16 files of 16 MiB against one pread thread per directory, page cache hot, or against one "
      "two-buffer pipeline per directory built as the library's staged read was (2 x 8 MiB, memmove); load: 16 keys "
      "of 64 MiB over 4 directories, the whole process against an in-process loader that makes no device copy)\n");

  const Row best[] = {
      {"bulk staged, CRCs", "BM_BulkVerifiedPairedWithBestPipelines/staged", "vs_baseline", "speed >= 0.95"},
      {"bulk mmap, CRCs", "BM_BulkVerifiedPairedWithBestPipelines/mmap", "vs_baseline", "speed >= 0.95"},
      {"bulk gds, CRCs", "BM_BulkPairedWithPreadThreads/gds_verified_repeated", "vs_baseline", "speed >= 0.90"},
  };
  std::printf("\n%-24s %12s %-26s %12s %8s  %s\n", "verified bulk", "library", "baseline", "baseline", "ratio",
              "target");
  const char* baselines[] = {"best pipeline+CRC per dir", "best pipeline+CRC per dir", "pread+CRC per dir"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string name = std::string(best[i].name) + "/manual_time";
    std::printf("%-24s %7.2f GB/s %-26s %7.2f GB/s %8.2f  %s\n", best[i].label, reporter.gb_per_second(name),
                baselines[i], reporter.counter(name, "baseline_GBps"), reporter.counter(name, best[i].counter),
                best[i].goal);
  }
  std::printf(
      "(4 directories x 16 files of 16 MiB, every file's CRC checked, page cache hot; medians over %d repetitions "
      "of 2 alternating pairs; ratio = baseline time / library time. best pipeline+CRC per dir: one lane per "
      "directory, a pread thread over 4 pinned buffers of 2 MiB sent by cudaMemcpyAsync on the lane's stream, the "
      "directory's files one after another without a pause, each file's rtio::Crc32 folded on a thread of the "
      "lane's own. pread+CRC per dir: one thread per directory pread'ing 4 MiB chunks straight into the device "
      "bytes, each folded as it arrives; GPUDirect Storage through the emulated cuFile)\n",
      kRepetitions);
  return 0;
}
