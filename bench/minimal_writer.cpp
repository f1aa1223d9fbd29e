// The least a durable write of a key set does, as a process of its own, the baseline
// bench_whole_load times `kesto-io generate` against:
//
//   minimal_writer DIR --disks N --keys K --file-bytes B [--seed S]
//
// Key k goes to DIR/disk{k % N}/key_k.bin, B pseudo-random bytes. One thread per disk directory
// writes every file of its directory with one write() each and folds its CRC-32 past the 64-byte
// header (rtio::Crc32), then fsyncs the files (in batches, so that the open descriptors stay
// within the process's limit) and the directory. Then DIR is synced and the index, naming every
// file with its size and CRC, is written by kesto::write_galois_key_index, which replaces a file
// durably. Nothing is written under a temporary name first: the index is the commit point.
//
// Prints one line of JSON: files, bytes, seconds. Exits 0 when everything is durable, 1 when a
// call failed (naming it on stderr), 2 on a usage error.

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/io/crc32.h"
#include "common/io/keystore/galois_key_index.h"
#include "common/io/keystore/key_file.h"

namespace {

struct Settings {
  std::string dir;
  uint64_t disks = 0;
  uint64_t keys = 0;
  uint64_t file_bytes = 0;
  uint64_t seed = 1;
};

bool parse_number(const char* text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0) return false;
  *out = value;
  return true;
}

bool parse(int argc, char** argv, Settings* s) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    uint64_t* number = arg == "--disks"        ? &s->disks
                       : arg == "--keys"       ? &s->keys
                       : arg == "--file-bytes" ? &s->file_bytes
                       : arg == "--seed"       ? &s->seed
                                               : nullptr;
    if (number != nullptr) {
      if (i + 1 >= argc || !parse_number(argv[++i], number)) return false;
    } else if (!arg.empty() && arg[0] != '-' && s->dir.empty()) {
      s->dir = arg;
    } else {
      return false;
    }
  }
  return !s->dir.empty() && s->disks > 0 && s->keys > 0 && s->file_bytes >= kesto::kKeyFileHeaderSize;
}

// Patternless bytes, different for every key (splitmix64 over the word's position).
void fill(uint64_t seed, uint64_t key, uint8_t* out, size_t n) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + key;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out + i, &z, std::min<size_t>(8, n - i));
  }
}

bool fail(const std::string& what, const std::string& path) {
  std::fprintf(stderr, "minimal_writer: %s %s: %s\n", what.c_str(), path.c_str(), std::strerror(errno));
  return false;
}

bool sync_path(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open", path);
  const bool ok = fsync(fd) == 0 || fail("cannot sync", path);
  close(fd);
  return ok;
}

std::string disk_name(uint64_t d) { return "disk" + std::to_string(d); }
std::string key_name(uint64_t k) { return "key_" + std::to_string(k) + ".bin"; }

// Writes the keys of disk `d`, then makes them and the directory durable; their CRCs go to crcs[k].
bool write_disk(const Settings& s, uint64_t d, size_t batch, std::vector<uint32_t>& crcs) {
  const std::string dir = s.dir + "/" + disk_name(d);
  std::vector<uint8_t> bytes(static_cast<size_t>(s.file_bytes));
  std::vector<std::pair<int, std::string>> open_files;
  const auto sync_open_files = [&] {
    bool ok = true;
    for (const auto& [fd, path] : open_files) {
      ok = (fsync(fd) == 0 || fail("cannot sync", path)) && ok;
      ok = (close(fd) == 0 || fail("cannot close", path)) && ok;
    }
    open_files.clear();
    return ok;
  };
  bool ok = true;
  for (uint64_t k = d; ok && k < s.keys; k += s.disks) {
    const std::string path = dir + "/" + key_name(k);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      ok = fail("cannot create", path);
      break;
    }
    open_files.emplace_back(fd, path);
    fill(s.seed, k, bytes.data(), bytes.size());
    for (size_t done = 0; ok && done < bytes.size();) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) ok = fail("cannot write", path);
      done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    crcs[k] = rtio::Crc32::compute(bytes.data() + kesto::kKeyFileHeaderSize, bytes.size() - kesto::kKeyFileHeaderSize);
    if (open_files.size() == batch) ok = sync_open_files() && ok;
  }
  ok = sync_open_files() && ok;
  return ok && sync_path(dir);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse(argc, argv, &s)) {
    std::fprintf(stderr, "usage: minimal_writer DIR --disks N --keys K --file-bytes B [--seed S] (B >= %zu)\n",
                 static_cast<size_t>(kesto::kKeyFileHeaderSize));
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);
  const auto t0 = std::chrono::steady_clock::now();
  // Descriptors held open between a file's write and its sync, per thread.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const size_t batch = std::max<size_t>(1, (static_cast<size_t>(limit.rlim_cur) - 64) / s.disks);

  if (mkdir(s.dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fail("cannot create", s.dir);
    return 1;
  }
  for (uint64_t d = 0; d < s.disks; ++d) {
    const std::string dir = s.dir + "/" + disk_name(d);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      fail("cannot create", dir);
      return 1;
    }
  }
  std::vector<uint32_t> crcs(s.keys, 0);
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (uint64_t d = 0; d < s.disks; ++d) {
    threads.emplace_back([&, d] {
      if (!write_disk(s, d, batch, crcs)) ok = false;
    });
  }
  for (auto& thread : threads) thread.join();
  if (!ok || !sync_path(s.dir)) return 1;

  kesto::GaloisKeyIndex index;
  index.poly_modulus_degree = 16384;
  index.coeff_modulus_size = 3;
  index.key_component_bytes = s.file_bytes - kesto::kKeyFileHeaderSize;
  for (uint64_t d = 0; d < s.disks; ++d) index.disk_paths.push_back(disk_name(d));
  index.relin_keys.reserve(s.keys);
  for (uint64_t k = 0; k < s.keys; ++k) {
    kesto::GaloisKeyIndex::RelinKeyEntry entry;
    entry.file = disk_name(k % s.disks) + "/" + key_name(k);
    entry.disk = static_cast<int32_t>(k % s.disks);
    entry.size = s.file_bytes;
    entry.crc32 = crcs[k];
    index.relin_keys.push_back(std::move(entry));
  }
  if (!kesto::write_galois_key_index(s.dir + "/index.json", index)) {
    std::fprintf(stderr, "minimal_writer: writing %s/index.json failed\n", s.dir.c_str());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"files\": %llu, \"bytes\": %llu, \"seconds\": %.6f}\n", static_cast<unsigned long long>(s.keys),
              static_cast<unsigned long long>(s.keys * s.file_bytes), seconds);
  return 0;
}
