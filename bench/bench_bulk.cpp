// Loading keys the way a node does at start-up, on the emulated device memory:
//   - the bulk load, IoBulkReader over 4 disk directories of 4 files of 64 MiB each, against the
//     machine's own ceiling, one plain thread per directory pread'ing the same files into the
//     same buffers one after another;
//   - one 256 MiB key file read with its CRC checked, against the same bytes read through the
//     same kind of transport without it.
// Every figure is paired: the two sides alternate iteration by iteration, so that drift on a
// shared machine hits both alike. All files are page-cache hot before the first timed run.

#include <benchmark/benchmark.h>
#include <cuda_runtime_api.h>
#include <fcntl.h>
#include <kesto_cuda_emu_control.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/io/bulk_reader.h"
#include "common/io/io_config.h"
#include "common/io/io_transport.h"
#include "common/io/keystore/key_file.h"
#include "ratio_reporter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDisks = 4;
constexpr int kFilesPerDisk = 4;
constexpr size_t kFileBytes = size_t{64} << 20;
constexpr size_t kBulkBytes = kFileBytes * kDisks * kFilesPerDisk;
constexpr size_t kKeyDataBytes = size_t{256} << 20;
constexpr size_t kFillChunk = size_t{8} << 20;

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Fills `block` with the continuation of the xorshift sequence in `x`: patternless bytes, as
// key material is, and different in every file.
void fill_random(std::vector<uint64_t>& block, uint64_t& x) {
  for (auto& word : block) x ^= x << 13, x ^= x >> 7, x ^= x << 17, word = x;
}

struct PairedSeconds {
  double measured = 0;
  double baseline = 0;
};

// Runs `measured` and `baseline` once per iteration and sums their times; the iteration time
// is the measured side's. The two take turns at going first, so that whatever one leaves in
// the caches does not favour the other every time. The first side to return false skips the
// benchmark with `error`.
template <typename Measured, typename Baseline>
PairedSeconds run_paired(benchmark::State& state, const char* error, Measured measured, Baseline baseline) {
  PairedSeconds total;
  bool measured_first = true;
  for (auto _ : state) {
    double measured_now = 0;
    bool ok = true;
    for (int turn = 0; turn < 2 && ok; ++turn) {
      const auto t0 = Clock::now();
      if ((turn == 0) == measured_first) {
        ok = measured();
        measured_now = seconds(t0, Clock::now());
      } else {
        ok = baseline();
        total.baseline += seconds(t0, Clock::now());
      }
    }
    if (!ok) {
      state.SkipWithError(error);
      break;
    }
    measured_first = !measured_first;
    total.measured += measured_now;
    state.SetIterationTime(measured_now);
  }
  return total;
}

// Writes `bytes` random bytes to a new file and syncs it, so that writeback does not run
// underneath the timed reads.
void write_random_file(const std::string& path, size_t bytes, uint64_t seed) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::vector<uint64_t> block(kFillChunk / sizeof(uint64_t));
  for (size_t done = 0; done < bytes; done += kFillChunk) {
    fill_random(block, seed);
    if (pwrite(fd, block.data(), kFillChunk, static_cast<off_t>(done)) != static_cast<ssize_t>(kFillChunk)) {
      std::abort();
    }
  }
  if (fsync(fd) != 0) std::abort();
  close(fd);
}

// Reads the whole of `path` into `dst` with plain pread calls.
void pread_file(const std::string& path, void* dst, size_t bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < bytes;) {
    const ssize_t n = pread(fd, static_cast<uint8_t*>(dst) + done, bytes - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
}

std::string make_temp_dir() {
  char pattern[] = "/tmp/kesto_bench_bulk.XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  return pattern;
}

// The 16 files of the bulk load in 4 directories standing for 4 disks, and one device buffer
// per file; made once per process.
struct BulkFixture {
  std::string root = make_temp_dir();
  std::vector<std::string> disks;
  std::vector<rtio::BulkReadFile> files;
  std::vector<void*> buffers;

  BulkFixture() {
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (int d = 0; d < kDisks; ++d) {
      disks.push_back(root + "/disk" + std::to_string(d));
      if (mkdir(disks.back().c_str(), 0700) != 0) std::abort();
      for (int f = 0; f < kFilesPerDisk; ++f) {
        const std::string path = disks.back() + "/key" + std::to_string(f) + ".bin";
        write_random_file(path, kFileBytes, seed += 0x632BE59BD9B4E019ull);
        files.push_back({path, kFileBytes});
        void* buffer = nullptr;
        if (cudaMalloc(&buffer, kFileBytes) != cudaSuccess) std::abort();
        buffers.push_back(buffer);
      }
    }
  }
  ~BulkFixture() {
    for (size_t i = 0; i < files.size(); ++i) {
      cudaFree(buffers[i]);
      unlink(files[i].path.c_str());
    }
    for (const std::string& disk : disks) rmdir(disk.c_str());
    rmdir(root.c_str());
  }
};

BulkFixture& bulk_fixture() {
  static BulkFixture f;
  return f;
}

// The ceiling: one thread per disk directory reading its files one after another with pread,
// straight into the bytes of their buffers. Device memory is out of the host's reach: the
// emulator names the host address that holds a buffer's device bytes.
void pread_per_disk(const BulkFixture& f) {
  std::vector<std::thread> threads;
  for (int d = 0; d < kDisks; ++d) {
    threads.emplace_back([&f, d] {
      for (int k = 0; k < kFilesPerDisk; ++k) {
        const size_t i = static_cast<size_t>(d * kFilesPerDisk + k);
        void* bytes = kesto_cuda_emu_device_bytes(f.buffers[i], f.files[i].size);
        if (bytes == nullptr) std::abort();
        pread_file(f.files[i].path, bytes, f.files[i].size);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Sets the staging size of the transports opened from now on; restores the previous
// configuration when it goes away. Only the benchmark thread runs between benchmarks, so the
// unlocked process-wide configuration may change there.
class StagingSize {
 public:
  explicit StagingSize(size_t bytes) : saved_(rtio::get_global_io_config()) {
    if (bytes == 0) return;
    rtio::IoConfig config = saved_;
    config.staging_bytes = bytes;
    rtio::set_global_io_config(config);
  }
  ~StagingSize() { rtio::set_global_io_config(saved_); }
  StagingSize(const StagingSize&) = delete;
  StagingSize& operator=(const StagingSize&) = delete;

 private:
  rtio::IoConfig saved_;
};

// IoBulkReader::read through `policy`, its time the library's; `staging_bytes` 0 keeps the
// default staging size.
void BM_BulkPairedWithPread(benchmark::State& state, rtio::IoPolicy policy, size_t staging_bytes,
                            const char* transport) {
  BulkFixture& f = bulk_fixture();
  const StagingSize staging(staging_bytes);
  const rtio::IoBulkReader reader(policy, f.disks, 1);
  pread_per_disk(f);  // page cache hot and every buffer page touched before the first timed run
  const PairedSeconds total = run_paired(
      state, "IoBulkReader::read failed or used another transport",
      [&] {
        const rtio::BulkReadResult result = reader.read(f.files, f.buffers);
        return result.ok && result.transport == transport;
      },
      [&] {
        pread_per_disk(f);
        return true;
      });
  if (state.error_occurred()) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBulkBytes));
  state.counters["vs_pread"] = total.baseline / total.measured;
  state.counters["pread_GBps"] = static_cast<double>(state.iterations()) * kBulkBytes / total.baseline / 1e9;
}

// One key file with kKeyDataBytes of device data behind its header and no metadata, written
// once by KeyWriter from device memory through a staged transport, and the device buffer
// every read lands in.
struct KeyFixture {
  std::string root = make_temp_dir();
  std::string path = root + "/relin.kehf";
  void* device = nullptr;
  kesto::KeyFileHeader header;

  KeyFixture() {
    if (cudaMalloc(&device, kKeyDataBytes) != cudaSuccess) std::abort();
    std::vector<uint64_t> block(kFillChunk / sizeof(uint64_t));
    uint64_t x = 0xD1B54A32D192ED03ull;
    for (size_t done = 0; done < kKeyDataBytes; done += kFillChunk) {
      fill_random(block, x);
      if (cudaMemcpy(static_cast<uint8_t*>(device) + done, block.data(), kFillChunk, cudaMemcpyHostToDevice) !=
          cudaSuccess) {
        std::abort();
      }
    }
    {
      const auto transport = rtio::open_writer(path, rtio::IoLoc::device, rtio::IoPolicy::staged);
      kesto::KeyWriter writer(*transport);
      writer.header.key_type = 1;
      writer.header.id0 = 7;
      writer.header.id1 = 11;
      if (!writer.write_header() || !writer.write_gpu_data(device, kKeyDataBytes) ||
          writer.finish() != kesto::kKeyFileHeaderSize + kKeyDataBytes) {
        std::abort();
      }
      header = writer.header;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) std::abort();
    close(fd);
  }
  ~KeyFixture() {
    cudaFree(device);
    unlink(path.c_str());
    rmdir(root.c_str());
  }
};

KeyFixture& key_fixture() {
  static KeyFixture f;
  return f;
}

// What a key loader does: open, header, data section, CRC check.
bool read_key_with_crc(const KeyFixture& f, rtio::IoPolicy policy) {
  const auto transport = rtio::open_reader(f.path, rtio::IoLoc::device, policy);
  kesto::KeyReader reader(*transport);
  const kesto::KeyFileHeader header = reader.read_header(f.header.id0, f.header.id1);
  // validate_crc() accepts a header CRC of 0 without computing anything.
  return header.key_type != 0 && header.crc32 != 0 && reader.read_gpu_data(f.device, kKeyDataBytes) &&
         reader.validate_crc(header.crc32);
}

// The same data bytes into the same buffer through a transport of the same kind, unchecked.
bool read_key_without_crc(const KeyFixture& f, rtio::IoPolicy policy) {
  const auto transport = rtio::open_reader(f.path, rtio::IoLoc::device, policy);
  return transport->read_gpu(f.device, kesto::kKeyFileHeaderSize, kKeyDataBytes);
}

// The checked read, its time the benchmark's, against the unchecked one.
void BM_KeyCrcPairedWithoutCrc(benchmark::State& state, rtio::IoPolicy policy) {
  KeyFixture& f = key_fixture();
  if (!read_key_with_crc(f, policy)) {  // also warms the page cache
    state.SkipWithError("the key file does not read back with a valid CRC");
    return;
  }
  const PairedSeconds total = run_paired(
      state, "a key read failed", [&] { return read_key_with_crc(f, policy); },
      [&] { return read_key_without_crc(f, policy); });
  if (state.error_occurred()) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kKeyDataBytes));
  state.counters["vs_no_crc"] = total.baseline / total.measured;
  state.counters["no_crc_GBps"] = static_cast<double>(state.iterations()) * kKeyDataBytes / total.baseline / 1e9;
}

constexpr size_t kLargeStaging = size_t{64} << 20;

BENCHMARK_CAPTURE(BM_BulkPairedWithPread, staged, rtio::IoPolicy::staged, 0, "staged")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.5);
BENCHMARK_CAPTURE(BM_BulkPairedWithPread, staged_64MiB_staging, rtio::IoPolicy::staged, kLargeStaging, "staged")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.5);
BENCHMARK_CAPTURE(BM_BulkPairedWithPread, mmap, rtio::IoPolicy::mmap, 0, "mmap")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.5);
BENCHMARK_CAPTURE(BM_KeyCrcPairedWithoutCrc, staged, rtio::IoPolicy::staged)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.5);
BENCHMARK_CAPTURE(BM_KeyCrcPairedWithoutCrc, mmap, rtio::IoPolicy::mmap)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.5);

}  // namespace

int main(int argc, char** argv) {
  kesto_bench::RatioReporter reporter;
  if (!kesto_bench::run_benchmarks(&argc, argv, reporter)) return 1;

  const size_t default_staging = rtio::IoConfig{}.staging_bytes;
  struct BulkRow {
    const char* name;
    std::string label;
    double goal;
  };
  const BulkRow bulk_rows[] = {
      {"staged", "staged (" + std::to_string(default_staging >> 20) + " MiB staging)", 0.6},
      {"staged_64MiB_staging", "staged (" + std::to_string(kLargeStaging >> 20) + " MiB staging)", 0.6},
      {"mmap", "mmap", 0.7},
  };
  std::printf("\n%-26s %14s %14s %14s %6s\n", "bulk load", "IoBulkReader", "pread threads", "reader/pread", "goal");
  for (const BulkRow& row : bulk_rows) {
    const std::string name = std::string("BM_BulkPairedWithPread/") + row.name + "/manual_time";
    std::printf("%-26s %9.2f GB/s %9.2f GB/s %14.2f %6.1f\n", row.label.c_str(), reporter.gb_per_second(name),
                reporter.counter(name, "pread_GBps"), reporter.counter(name, "vs_pread"), row.goal);
  }
  std::printf("(4 directories x 4 files x 64 MiB, page cache hot; one pread thread per directory, paired)\n");

  std::printf("\n%-26s %14s %14s %14s\n", "key file", "with CRC", "without CRC", "with/without");
  for (const char* policy : {"staged", "mmap"}) {
    const std::string name = std::string("BM_KeyCrcPairedWithoutCrc/") + policy + "/manual_time";
    std::printf("%-26s %9.2f GB/s %9.2f GB/s %14.2f\n", policy, reporter.gb_per_second(name),
                reporter.counter(name, "no_crc_GBps"), reporter.counter(name, "vs_no_crc"));
  }
  std::printf("(256 MiB data section, one thread, page cache hot; the two reads alternate)\n");
  return 0;
}
