// The Galois key index under memory pressure: the peak memory of reading huge and hostile
// indexes, reading under an address-space limit, and an allocation failure at every point of
// one read and one write. A program of its own: it replaces the global operator new.

#include "common/io/keystore/galois_key_index.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "support/galois_key_index_equality.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTO_TEST_SANITIZED 1
#endif
#endif
#ifndef KESTO_TEST_SANITIZED
#define KESTO_TEST_SANITIZED 0
#endif

// ---- An allocation failure on demand ---------------------------------------------------
//
// Every allocation through the global operator new is counted; the one whose number equals
// `fail_at` (when it is not 0) throws std::bad_alloc instead, once.

namespace {

std::atomic<long> allocations{0};
std::atomic<long> fail_at{0};

void* allocate(std::size_t size) {
  if (++allocations == fail_at.load()) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void* allocate(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept { return allocate(size, tag); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return allocate(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

using kesto::GaloisKeyIndex;
using kesto_test::LogCapture;
using kesto_test::TempDir;
using RelinKeyEntry = GaloisKeyIndex::RelinKeyEntry;

constexpr auto kErr = spdlog::level::err;
constexpr size_t kMiB = size_t{1} << 20;

// While alive, fails the `failing`-th allocation (none for 0) and counts them all.
class AllocationFault {
 public:
  explicit AllocationFault(long failing) {
    allocations = 0;
    fail_at = failing;
  }
  ~AllocationFault() { fail_at = 0; }
  AllocationFault(const AllocationFault&) = delete;
  AllocationFault& operator=(const AllocationFault&) = delete;

  long count() const { return allocations; }
};

GaloisKeyIndex small_index() {
  GaloisKeyIndex index;
  index.version = 2;
  index.poly_modulus_degree = 8192;
  index.coeff_modulus_size = 3;
  index.parms_id = {1, 2, 3, 4};
  index.galois_elts = {3, 5, 7};
  index.key_component_bytes = 4096;
  index.disk_paths = {"/mnt/disk-with-a-long-name/a", "/mnt/\xC3\xBC"};
  index.relin_keys = {
      {"/mnt/disk-with-a-long-name/a/k0.bin", 0, 1, 0, 100, 2, 0x1A2B3C4D},
      {"k1.bin", 1, 0, 4096, 200, 3, 0},
  };
  return index;
}

std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Calls `action` once without a failure to count its allocations, then once for each of them
// with that one failing, and calls `check(failed_at, result, log)` after each. `prepare` runs
// before each call, outside the count.
template <typename Prepare, typename Action, typename Check>
long fail_each_allocation(Prepare prepare, Action action, Check check) {
  long count = 0;
  {
    prepare();
    LogCapture log;
    AllocationFault none(0);
    action();
    count = none.count();
  }
  for (long k = 1; k <= count; ++k) {
    prepare();
    LogCapture log;
    bool result = false;
    {
      AllocationFault fault(k);
      result = action();
    }
    check(k, result, log);
  }
  return count;
}

class GaloisKeyIndexMemoryTest : public kesto_test::NoDescriptorLeak {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("index.json");
};

// An allocation that fails anywhere in a read makes it false with the failure message and
// leaves the index as it was, or, where the failure only takes a log line away, changes
// nothing else: the result and the index are those of a read without the failure. Over
// reads that succeed, that fail part-way and that fail to parse.
TEST_F(GaloisKeyIndexMemoryTest, AllocationFailureAnywhereInAReadIsFalse) {
  ASSERT_TRUE(kesto::write_galois_key_index(path_, small_index()));
  struct Row {
    const char* what;
    std::string json;  // empty: the index the library wrote
  };
  const std::vector<Row> rows = {
      {"an index", ""},
      {"members no one knows",
       R"({"poly_modulus_degree": 8, "coeff_modulus_size": 2, "note": {"a": [1, "some text, long enough"]},
           "relin_keys": [{"file": "a file name longer than a short string", "tags": [{"x": null}]}]})"},
      {"a failing key record",
       R"({"poly_modulus_degree": 8, "coeff_modulus_size": 2, "galois_elts": [3, 5],
           "relin_keys": [{"file": "a file name longer than a short string"}, {"size": -1}]})"},
      {"a text that does not parse",
       R"({"version": 4, "relin_keys": [{"file": "a file name longer than a short string"})"},
  };
  GaloisKeyIndex prior;
  prior.parms_id = {9, 9, 9, 9};
  prior.galois_elts = {99};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.json.empty()) kesto_test::write_file(path_, kesto_test::bytes_of(row.json));
    GaloisKeyIndex unfailed = prior;
    const bool unfailed_read = kesto::read_galois_key_index(path_, unfailed);  // also first-use allocations
    GaloisKeyIndex index;
    long failed = 0;
    const long count = fail_each_allocation(
        [&] { index = prior; }, [&] { return kesto::read_galois_key_index(path_, index); },
        [&](long k, bool read, const LogCapture& log) {
          SCOPED_TRACE("allocation " + std::to_string(k));
          const bool reported = log.count(kErr, "[kms] Failed to read index.json: std::bad_alloc") == 1;
          if (!reported) {
            EXPECT_EQ(read, unfailed_read);
            EXPECT_TRUE(index == unfailed);
            return;
          }
          ++failed;
          EXPECT_FALSE(read);
          EXPECT_TRUE(index == prior);
          EXPECT_EQ(log.lines().size(), 1u);
        });
    ASSERT_GT(count, 5) << "the read was not counted";
    EXPECT_GE(failed, count - 4) << "more failures than those of log lines were survived";
  }
}

// An allocation that fails anywhere in a write makes it false with the failure message and
// leaves the old index and nothing else, or, where the failure only takes a log line away,
// changes nothing else. Over a write that succeeds and one that fails on text that is not
// UTF-8.
TEST_F(GaloisKeyIndexMemoryTest, AllocationFailureAnywhereInAWriteIsFalse) {
  GaloisKeyIndex old_index = small_index();
  old_index.version = 1;
  ASSERT_TRUE(kesto::write_galois_key_index(path_, old_index));
  const std::string old_text = text_of(path_);
  const auto names_in_dir = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("")))
      names.push_back(entry.path().filename());
    return names;
  };
  GaloisKeyIndex not_utf8 = small_index();
  not_utf8.relin_keys[1].file = "k\xFF.bin";
  const std::pair<const char*, GaloisKeyIndex> rows[] = {{"an index", small_index()}, {"text not UTF-8", not_utf8}};
  for (const auto& [what, next] : rows) {
    SCOPED_TRACE(what);
    const auto restore = [&] { kesto_test::write_file(path_, kesto_test::bytes_of(old_text)); };
    restore();
    const bool unfailed_write = kesto::write_galois_key_index(path_, next);
    const std::string unfailed_text = text_of(path_);
    long failed = 0;
    const long count = fail_each_allocation(
        restore, [&] { return kesto::write_galois_key_index(path_, next); },
        [&](long k, bool written, const LogCapture& log) {
          SCOPED_TRACE("allocation " + std::to_string(k));
          EXPECT_EQ(names_in_dir(), std::vector<std::string>{"index.json"});
          const bool reported = log.count(kErr, "[kms] Failed to write index.json: std::bad_alloc") == 1;
          if (!reported) {
            EXPECT_EQ(written, unfailed_write);
            EXPECT_EQ(text_of(path_), unfailed_text);
            return;
          }
          ++failed;
          EXPECT_FALSE(written);
          EXPECT_EQ(text_of(path_), old_text);
          EXPECT_EQ(log.lines().size(), 1u);
        });
    ASSERT_GT(count, 5) << "the write was not counted";
    EXPECT_GE(failed, count - 4) << "more failures than those of log lines were survived";
  }
}

// ---- Peak memory -----------------------------------------------------------------------

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Heap bytes that the records of `keys` own: their array and the text of the file names that
// do not fit inside the string itself.
size_t record_bytes(const std::vector<RelinKeyEntry>& keys) {
  size_t bytes = sizeof(RelinKeyEntry) * keys.capacity();
  for (const RelinKeyEntry& key : keys) {
    const char* text = key.file.data();
    const auto* inside = reinterpret_cast<const char*>(&key.file);
    if (text < inside || text >= inside + sizeof key.file) bytes += key.file.capacity() + 1;
  }
  return bytes;
}

struct ReadReport {
  bool completed = false;  // the child reported back
  bool read = false;
  size_t keys = 0;
  size_t peak_bytes = 0;    // the child's peak resident memory above what it held before the read
  size_t record_bytes = 0;  // what the records it read own
};

// Reads `path` in a child process of its own, so that nothing the test process did before
// counts, and reports the outcome and the peak memory of the read.
ReadReport read_in_child(const std::string& path) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    ::alarm(240);
    spdlog::set_level(spdlog::level::off);
    const long before = peak_rss_kib();
    GaloisKeyIndex index;
    ReadReport report;
    report.read = kesto::read_galois_key_index(path, index);
    report.peak_bytes = static_cast<size_t>(peak_rss_kib() - before) * 1024;
    report.keys = index.relin_keys.size();
    report.record_bytes = record_bytes(index.relin_keys);
    report.completed = true;
    ::_exit(::write(pipe_ends[1], &report, sizeof report) == sizeof report ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  ReadReport report;
  const bool received = child > 0 && ::read(pipe_ends[0], &report, sizeof report) == sizeof report;
  ::close(pipe_ends[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  if (!received) report = {};
  return report;
}

// Writes `text` to `path` in pieces that `next` hands out until it returns false.
void write_streaming(const std::string& path, const std::function<bool(std::string&)>& next) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  ASSERT_NE(file, nullptr);
  std::string piece;
  while (piece.clear(), next(piece)) {
    ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), file.get()), piece.size());
  }
}

// An index of two keys whose bulk, `bytes` of it, is one member the reader does not know: an
// array of small objects holding strings, numbers and arrays of their own.
void write_index_with_bulk(const std::string& path, size_t bytes) {
  std::string chunk;
  while (chunk.size() < kMiB) {
    chunk += R"({"note": "some text that no one reads, forty", "values": [1, -2, 3.5, true, null, [0]]}, )";
  }
  size_t written = 0;
  int stage = 0;
  write_streaming(path, [&](std::string& piece) {
    if (stage == 0) {
      piece = R"({"poly_modulus_degree": 8192, "coeff_modulus_size": 3, "bulk": [)";
      stage = 1;
    } else if (stage == 1 && written < bytes) {
      piece = chunk;
      written += chunk.size();
    } else if (stage == 1) {
      piece = R"(0], "relin_keys": [{"file": "k0", "size": 1}, {"file": "k1", "size": 2}]})";
      stage = 2;
    } else {
      return false;
    }
    return true;
  });
}

// An index of `keys` key records in the form the writer gives them.
void write_index_of_keys(const std::string& path, size_t keys) {
  size_t next_key = 0;
  int stage = 0;
  write_streaming(path, [&](std::string& piece) {
    if (stage == 0) {
      piece = "{\n  \"coeff_modulus_size\": 24,\n  \"poly_modulus_degree\": 65536,\n  \"relin_keys\": [\n";
      stage = 1;
      return true;
    }
    if (stage == 2) return false;
    for (int i = 0; i < 1000 && next_key < keys; ++i, ++next_key) {
      char record[320];
      std::snprintf(record, sizeof record,
                    "    {\n      \"crc32\": \"0x%08X\",\n      \"disk\": %zu,\n      \"file\": "
                    "\"/mnt/nvme%zu/keys/galois_%zu.kehf\",\n      \"nk\": 2,\n      \"offset\": %zu,\n"
                    "      \"size\": 33554432,\n      \"slot\": %zu\n    }%s\n",
                    static_cast<unsigned>(next_key * 2654435761u), next_key % 4, next_key % 4, next_key,
                    (next_key % 8) * 33554432, next_key % 16 + 1, next_key + 1 < keys ? "," : "");
      piece += record;
    }
    if (next_key == keys) {
      piece += "  ],\n  \"version\": 1\n}\n";
      stage = 2;
    }
    return true;
  });
}

// An index of two keys with one member whose value is a string of `bytes` bytes.
void write_index_of_one_string(const std::string& path, size_t bytes) {
  const std::string chunk(kMiB, 'x');
  size_t written = 0;
  int stage = 0;
  write_streaming(path, [&](std::string& piece) {
    if (stage == 0) {
      piece = R"({"poly_modulus_degree": 8192, "coeff_modulus_size": 3, "note": ")";
      stage = 1;
    } else if (stage == 1 && written < bytes) {
      piece = chunk;
      written += chunk.size();
    } else if (stage == 1) {
      piece = R"(", "relin_keys": [{"file": "k0", "size": 1}, {"file": "k1", "size": 2}]})";
      stage = 2;
    } else {
      return false;
    }
    return true;
  });
}

// A read keeps what it stores and nothing else: an index whose bulk is a member it does not
// know takes little more than the parser's own buffers, and one of a million keys less than
// twice what the records own; one whose bulk is a single string fails in a few MiB. Measured
// in a child process each, the file removed after.
TEST_F(GaloisKeyIndexMemoryTest, PeakMemoryOfAReadIsBoundedByWhatItKeeps) {
  if (KESTO_TEST_SANITIZED) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory: no peak means anything";
  struct Row {
    const char* what;
    std::function<void(const std::string&)> write;
    size_t keys;
    std::function<size_t(const ReadReport&)> bound;
  };
  const std::vector<Row> rows = {
      {"1 GiB of a member no one knows", [](const std::string& path) { write_index_with_bulk(path, 1024 * kMiB); }, 2,
       [](const ReadReport&) { return 64 * kMiB; }},
      {"a million keys", [](const std::string& path) { write_index_of_keys(path, 1000000); }, 1000000,
       [](const ReadReport& report) { return 2 * report.record_bytes; }},
  };
  const std::vector<Row> failing = {
      {"1 GiB that is one string member", [](const std::string& path) { write_index_of_one_string(path, 1024 * kMiB); },
       0, [](const ReadReport&) { return 16 * kMiB; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = dir_.file("big.json");
    row.write(path);
    const ReadReport report = read_in_child(path);
    std::remove(path.c_str());
    ASSERT_TRUE(report.completed) << "the child did not report back";
    EXPECT_TRUE(report.read);
    EXPECT_EQ(report.keys, row.keys);
    EXPECT_LT(report.peak_bytes, row.bound(report));
    std::printf("%s: peak %.1f MiB above the start, records %.1f MiB, bound %.1f MiB\n", row.what,
                static_cast<double>(report.peak_bytes) / kMiB, static_cast<double>(report.record_bytes) / kMiB,
                static_cast<double>(row.bound(report)) / kMiB);
  }
  // A string longer than any member takes fails the read as soon as it is found to be; the
  // bytes after that point are never held.
  for (const Row& row : failing) {
    SCOPED_TRACE(row.what);
    const std::string path = dir_.file("big.json");
    row.write(path);
    const ReadReport report = read_in_child(path);
    std::remove(path.c_str());
    ASSERT_TRUE(report.completed) << "the child did not report back";
    EXPECT_FALSE(report.read);
    EXPECT_LT(report.peak_bytes, row.bound(report));
  }
}

size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

// Under an address-space limit a read either fits or fails cleanly: too little room for a
// million key records makes it false with the failure message, never an abort; enough room
// lets it succeed. Each in a child process, the only one the limit binds.
TEST_F(GaloisKeyIndexMemoryTest, ReadUnderAnAddressSpaceLimit) {
  if (KESTO_TEST_SANITIZED) GTEST_SKIP() << "a sanitizer reserves more address space than any limit allows";
  write_index_of_keys(path_, 1000000);
  struct Row {
    const char* what;
    size_t room;
    bool reads;
  };
  const std::vector<Row> rows = {
      {"too little room", 32 * kMiB, false},
      {"enough room", 1024 * kMiB, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(120);
      LogCapture log;
      const rlim_t limit = address_space_bytes() + row.room;
      const rlimit address_space{limit, limit};
      if (::setrlimit(RLIMIT_AS, &address_space) != 0) ::_exit(3);
      GaloisKeyIndex index;
      const bool read = kesto::read_galois_key_index(path_, index);
      if (read != row.reads) ::_exit(1);
      const bool reported = read ? index.relin_keys.size() == 1000000
                                 : log.count(kErr, "[kms] Failed to read index.json: std::bad_alloc") == 1;
      ::_exit(reported ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong result, 2: wrong report, 3: no limit";
  }
}

}  // namespace
