// The least a verified load of a key set into device memory does, as a process of its own, the
// baseline bench_whole_load times `kesto-io load` against:
//
//   minimal_loader INDEX [--chunk BYTES] [--buffers N] [--check-device]
//
// It reads the index (kesto::read_galois_key_index: not the work being timed, but every loader
// needs it), gives each disk directory one device allocation that holds its keys back to back
// and one thread, and that thread, for each of its keys in index order, preads the file into
// pinned staging buffers (4 of 2 MiB by default), folds the CRC-32 of the bytes past the header
// as they arrive (rtio::Crc32) and sends each full staging buffer to device memory with
// cudaMemcpyAsync on its own stream. Small keys share a buffer, so that a set of many small files
// costs one copy per buffer, not per file; a buffer is filled again once its copy is done. Each
// key's CRC is checked against the index's (none when the index records 0).
//
// Prints one line of JSON: files, bytes, seconds (from the first open to the last byte in device
// memory), failed (keys that could not be read or whose CRC differs), crc_ok. Exits 0 when every
// key arrived intact, 1 when one did not, 2 on a usage error or an index that does not read.
// --check-device, for checking the loader itself and outside its time, copies every key back
// from device memory afterwards and checks its CRC there too.

#include <cuda_runtime_api.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/io/crc32.h"
#include "common/io/keystore/galois_key_index.h"
#include "common/io/keystore/key_file.h"

namespace {

// Keys lie in their disk's allocation at offsets of this alignment, as cudaMalloc aligns.
constexpr uint64_t kAlignment = 256;

struct Key {
  std::string path;
  uint64_t size = 0;
  uint32_t crc = 0;     // the index's CRC of bytes 64 to the end; 0: none to check
  uint64_t offset = 0;  // in its disk's device allocation
};

struct Disk {
  std::vector<Key> keys;
  uint64_t bytes = 0;  // of its device allocation
  void* device = nullptr;
};

struct Settings {
  std::string index;
  size_t chunk = size_t{2} << 20;
  size_t buffers = 4;
  bool check_device = false;
};

bool parse_size(const char* text, size_t* out) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || value == 0) return false;
  *out = static_cast<size_t>(value);
  return true;
}

bool parse(int argc, char** argv, Settings* settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--chunk" && i + 1 < argc) {
      if (!parse_size(argv[++i], &settings->chunk)) return false;
    } else if (arg == "--buffers" && i + 1 < argc) {
      if (!parse_size(argv[++i], &settings->buffers)) return false;
    } else if (arg == "--check-device") {
      settings->check_device = true;
    } else if (!arg.empty() && arg[0] != '-' && settings->index.empty()) {
      settings->index = arg;
    } else {
      return false;
    }
  }
  return !settings->index.empty();
}

// One disk's thread: its keys through its staging into its allocation.
class DiskLoader {
 public:
  DiskLoader(const Settings& settings, Disk& disk) : chunk_(settings.chunk), disk_(disk), slots_(settings.buffers) {}
  ~DiskLoader() {
    if (stream_ != nullptr) cudaStreamDestroy(stream_);
    for (Slot& slot : slots_) {
      if (slot.copied != nullptr) cudaEventDestroy(slot.copied);
      if (slot.bytes != nullptr) cudaFreeHost(slot.bytes);
    }
  }
  DiskLoader(const DiskLoader&) = delete;
  DiskLoader& operator=(const DiskLoader&) = delete;

  // Loads every key of the disk; returns how many failed. A failing runtime call fails them all.
  size_t run() {
    if (!set_up()) return disk_.keys.size();
    size_t failed = 0;
    for (const Key& key : disk_.keys) failed += load(key) ? 0 : 1;
    if (!flush() || cudaStreamSynchronize(stream_) != cudaSuccess) return disk_.keys.size();
    return failed;
  }

 private:
  struct Slot {
    uint8_t* bytes = nullptr;
    cudaEvent_t copied = nullptr;
    bool recorded = false;
  };

  bool set_up() {
    for (Slot& slot : slots_) {
      void* bytes = nullptr;
      if (cudaMallocHost(&bytes, chunk_) != cudaSuccess) return false;
      slot.bytes = static_cast<uint8_t*>(bytes);
      if (cudaEventCreateWithFlags(&slot.copied, cudaEventDisableTiming) != cudaSuccess) return false;
    }
    return cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking) == cudaSuccess;
  }

  // Sends the current buffer's bytes [base_, base_ + fill_) to the allocation and moves on to the
  // next buffer, once its copy before is done.
  bool flush() {
    if (fill_ == 0) return true;
    Slot& slot = slots_[current_];
    auto* dst = static_cast<uint8_t*>(disk_.device) + base_;
    if (cudaMemcpyAsync(dst, slot.bytes, fill_, cudaMemcpyHostToDevice, stream_) != cudaSuccess ||
        cudaEventRecord(slot.copied, stream_) != cudaSuccess) {
      return false;
    }
    slot.recorded = true;
    fill_ = 0;
    current_ = (current_ + 1) % slots_.size();
    Slot& next = slots_[current_];
    if (next.recorded && cudaEventSynchronize(next.copied) != cudaSuccess) return false;
    next.recorded = false;
    return true;
  }

  bool load(const Key& key) {
    const int fd = open(key.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    rtio::Crc32 crc;
    crc.reset();
    bool ok = true;
    for (uint64_t at = 0; ok && at < key.size;) {
      const uint64_t pos = key.offset + at;
      if (fill_ > 0 && pos - base_ >= chunk_) ok = flush();
      if (!ok) break;
      if (fill_ == 0) base_ = pos;
      const uint64_t remaining = key.size - at;
      const uint64_t room = chunk_ - (pos - base_);
      // A key that would fit a buffer of its own starts one rather than straddling two.
      if (fill_ > 0 && room < remaining && remaining <= chunk_) {
        ok = flush();
        continue;
      }
      const size_t piece = static_cast<size_t>(std::min(remaining, room));
      uint8_t* into = slots_[current_].bytes + (pos - base_);
      ok = read_fully(fd, into, piece, at);
      if (!ok) break;
      // The index's CRC covers the bytes behind the header.
      const uint64_t skip =
          at < kesto::kKeyFileHeaderSize ? std::min<uint64_t>(kesto::kKeyFileHeaderSize - at, piece) : 0;
      crc.update(into + skip, piece - skip);
      fill_ = static_cast<size_t>(pos - base_ + piece);
      at += piece;
      if (fill_ == chunk_) ok = flush();
    }
    close(fd);
    return ok && (key.crc == 0 || crc.finalize() == key.crc);
  }

  static bool read_fully(int fd, uint8_t* dst, size_t size, uint64_t offset) {
    for (size_t done = 0; done < size;) {
      const ssize_t n = pread(fd, dst + done, size - done, static_cast<off_t>(offset + done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  size_t chunk_;
  Disk& disk_;
  std::vector<Slot> slots_;
  cudaStream_t stream_ = nullptr;
  size_t current_ = 0;  // the buffer being filled
  uint64_t base_ = 0;   // the allocation offset its first byte goes to
  size_t fill_ = 0;     // its bytes up to the end of the last piece read into it
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, &settings)) {
    std::fprintf(stderr, "usage: minimal_loader INDEX [--chunk BYTES] [--buffers N] [--check-device]\n");
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);
  kesto::GaloisKeyIndex index;
  if (!kesto::read_galois_key_index(settings.index, index)) {
    std::fprintf(stderr, "minimal_loader: %s does not read as a key index\n", settings.index.c_str());
    return 2;
  }
  std::map<int32_t, Disk> by_disk;
  uint64_t total = 0;
  for (const auto& entry : index.relin_keys) {
    Disk& disk = by_disk[entry.disk];
    disk.bytes = (disk.bytes + kAlignment - 1) / kAlignment * kAlignment;
    disk.keys.push_back({index.path_of(entry.file), entry.size, entry.crc32, disk.bytes});
    disk.bytes += entry.size;
    total += entry.size;
  }
  for (auto& [number, disk] : by_disk) {
    if (cudaMalloc(&disk.device, std::max<uint64_t>(disk.bytes, 1)) != cudaSuccess) {
      std::fprintf(stderr, "minimal_loader: cudaMalloc of %llu bytes failed\n",
                   static_cast<unsigned long long>(disk.bytes));
      return 1;
    }
  }

  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<size_t> failed{0};
  std::vector<std::thread> threads;
  for (auto& [number, disk] : by_disk) {
    threads.emplace_back([&settings, &failed, &disk = disk] {
      DiskLoader loader(settings, disk);
      failed += loader.run();
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  if (settings.check_device) {
    std::vector<uint8_t> back;
    for (auto& [number, disk] : by_disk) {
      for (const Key& key : disk.keys) {
        back.resize(key.size);
        const auto* at = static_cast<const uint8_t*>(disk.device) + key.offset;
        if (cudaMemcpy(back.data(), at, key.size, cudaMemcpyDeviceToHost) != cudaSuccess ||
            (key.crc != 0 && rtio::Crc32::compute(back.data() + kesto::kKeyFileHeaderSize,
                                                  key.size - kesto::kKeyFileHeaderSize) != key.crc)) {
          std::fprintf(stderr, "minimal_loader: %s differs in device memory\n", key.path.c_str());
          ++failed;
        }
      }
    }
  }
  for (auto& [number, disk] : by_disk) cudaFree(disk.device);
  std::printf("{\"files\": %zu, \"bytes\": %llu, \"seconds\": %.6f, \"failed\": %zu, \"crc_ok\": %s}\n",
              index.relin_keys.size(), static_cast<unsigned long long>(total), seconds, failed.load(),
              failed == 0 ? "true" : "false");
  return failed == 0 ? 0 : 1;
}
