// The parallel cuFile read (on the emulated cuFile and device memory) against the machine's own
// ceiling: the same number of plain threads pread'ing the same chunks into the same memory.
// Both read a page-cache-hot 1 GiB file; the two alternate iteration by iteration, so that
// drift on a shared machine hits both alike. Run with the emulated libcufile.so.1 on
// LD_LIBRARY_PATH (./dev bench does).

#include <benchmark/benchmark.h>
#include <cuda_runtime_api.h>
#include <fcntl.h>
#include <kesto_cuda_emu_control.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/io/cufile_loader.h"
#include "ratio_reporter.h"

namespace {

constexpr size_t kFileBytes = size_t{1} << 30;
constexpr size_t kChunk = size_t{8} << 20;
constexpr int kHandleCounts[] = {1, 2, 4, 8};

// The 1 GiB file and the device buffer every run reads into, made once per process.
struct Fixture {
  std::string path;
  void* device = nullptr;

  Fixture() {
    char pattern[] = "/tmp/kesto_bench_gds.XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) std::abort();
    path = pattern;
    std::vector<uint8_t> block(kChunk);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t done = 0; done < kFileBytes; done += block.size()) {
      for (auto& byte : block) x ^= x << 13, x ^= x >> 7, x ^= x << 17, byte = static_cast<uint8_t>(x);
      if (pwrite(fd, block.data(), block.size(), static_cast<off_t>(done)) != static_cast<ssize_t>(block.size())) {
        std::abort();
      }
    }
    close(fd);
    if (cudaMalloc(&device, kFileBytes) != cudaSuccess) std::abort();
  }
  ~Fixture() {
    cudaFree(device);
    unlink(path.c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// n O_DIRECT descriptors of the file, each registered with cuFile, released with the owner.
class Handles {
 public:
  Handles(const rtio::CuFileApi& api, const std::string& path, int n) : api_(api) {
    for (int i = 0; i < n; ++i) {
      const int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
      rtio::CUfileDescr_t descr{};
      descr.type = rtio::CU_FILE_HANDLE_TYPE_OPAQUE_FD;
      descr.handle.fd = fd;
      rtio::CUfileHandle_t handle = nullptr;
      if (fd < 0 || api.handle_register(&handle, &descr).err != 0) std::abort();
      fds_.push_back(fd);
      handles_.push_back(handle);
    }
  }
  ~Handles() {
    for (size_t i = handles_.size(); i-- > 0;) {
      api_.handle_deregister(handles_[i]);
      close(fds_[i]);
    }
  }
  rtio::CUfileHandle_t* data() { return handles_.data(); }

 private:
  const rtio::CuFileApi& api_;
  std::vector<int> fds_;
  std::vector<rtio::CUfileHandle_t> handles_;
};

// The ceiling: n threads taking 8 MiB chunks from one counter and pread'ing each straight into
// the destination's bytes, one descriptor per thread. Device memory is out of the host's reach:
// the emulator names the host address that holds the device bytes, where its cuFile reads too.
void pread_chunks(const std::string& path, int n, void* device) {
  void* dst = kesto_cuda_emu_device_bytes(device, kFileBytes);
  if (dst == nullptr) std::abort();
  std::atomic<size_t> next{0};
  auto worker = [&] {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (size_t k; (k = next.fetch_add(1)) * kChunk < kFileBytes;) {
      if (pread(fd, static_cast<uint8_t*>(dst) + k * kChunk, kChunk, static_cast<off_t>(k * kChunk)) !=
          static_cast<ssize_t>(kChunk)) {
        std::abort();
      }
    }
    close(fd);
  };
  std::vector<std::thread> threads;
  for (int i = 1; i < n; ++i) threads.emplace_back(worker);
  worker();
  for (auto& thread : threads) thread.join();
}

void BM_GdsPairedWithPread(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int n = static_cast<int>(state.range(0));
  Fixture& f = fixture();
  const rtio::GdsDriver& driver = rtio::GdsDriver::instance();
  if (!driver.available) {
    state.SkipWithError("no cuFile: put the emulated libcufile.so.1 on LD_LIBRARY_PATH");
    return;
  }
  Handles handles(driver.api, f.path, n);
  pread_chunks(f.path, 8, f.device);  // page cache hot before the first timed run
  double gds_seconds = 0;
  double pread_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!rtio::gds_parallel_read(driver.api, handles.data(), n, f.device, 0, kFileBytes, kChunk)) {
      state.SkipWithError("gds_parallel_read failed");
      return;
    }
    const auto t1 = Clock::now();
    pread_chunks(f.path, n, f.device);
    const auto t2 = Clock::now();
    const double gds = std::chrono::duration<double>(t1 - t0).count();
    gds_seconds += gds;
    pread_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(gds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
  state.counters["vs_pread"] = pread_seconds / gds_seconds;
  state.counters["pread_GBps"] = static_cast<double>(state.iterations()) * kFileBytes / pread_seconds / 1e9;
}

BENCHMARK(BM_GdsPairedWithPread)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  kesto_bench::RatioReporter reporter;
  if (!kesto_bench::run_benchmarks(&argc, argv, reporter)) return 1;

  const std::string one = "BM_GdsPairedWithPread/1/manual_time";
  std::printf("\n%-8s %14s %14s %16s %18s\n", "handles", "gds_parallel", "plain pread", "gds/pread",
              "gds/gds(1 handle)");
  for (int n : kHandleCounts) {
    const std::string name = "BM_GdsPairedWithPread/" + std::to_string(n) + "/manual_time";
    std::printf("%-8d %9.2f GB/s %9.2f GB/s %16.2f %18.2f\n", n, reporter.gb_per_second(name),
                reporter.counter(name, "pread_GBps"), reporter.counter(name, "vs_pread"), reporter.ratio(name, one));
  }
  std::printf(
      "(1 GiB page-cache-hot file, 8 MiB chunks; gds/pread from runs alternating with the same number of "
      "plain threads)\n");
  return 0;
}
