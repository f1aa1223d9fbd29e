#include "common/io/keystore/galois_key_index.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/faults.h"
#include "support/galois_key_index_equality.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using kesto::GaloisKeyIndex;
using kesto_test::LogCapture;
using kesto_test::LogLine;
using kesto_test::TempDir;
using RelinKeyEntry = GaloisKeyIndex::RelinKeyEntry;

constexpr auto kErr = spdlog::level::err;
constexpr auto kInfo = spdlog::level::info;
const std::string kFailedToRead = "[kms] Failed to read index.json: ";
const std::string kFailedToWrite = "[kms] Failed to write index.json: ";

std::string text_of(const std::string& path) {
  const auto bytes = kesto_test::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

void write_text(const std::string& path, const std::string& text) {
  kesto_test::write_file(path, kesto_test::bytes_of(text));
}

// The names in a directory: what a write left behind.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

GaloisKeyIndex small_index() {
  GaloisKeyIndex index;
  index.poly_modulus_degree = 8192;
  index.coeff_modulus_size = 3;
  index.parms_id = {1, 2, 3, 0xFFFFFFFFFFFFFFFFull};
  index.galois_elts = {3, 5};
  index.key_component_bytes = 4096;
  index.disk_paths = {"/mnt/a", "/mnt/\xC3\xBC"};
  index.relin_keys = {
      {"k0.bin", 0, 0, 0, 100, 2, 0},
      {"k1.bin", -1, 3, 4096, 200, 3, 0x1A2B3C4D},
      {"k2.bin", 1, -2, 0, 300, 2, 0xABCD},
  };
  return index;
}

GaloisKeyIndex large_index(size_t keys) {
  std::mt19937_64 random(7);
  GaloisKeyIndex index;
  index.version = 3;
  index.poly_modulus_degree = 65536;
  index.coeff_modulus_size = 24;
  index.parms_id = {random(), random(), random(), random()};
  for (uint32_t elt = 3; elt < 200; elt += 2) index.galois_elts.push_back(elt);
  index.key_component_bytes = uint64_t{1} << 33;
  index.disk_paths = {"/mnt/nvme0", "/mnt/nvme1", "/mnt/nvme2", "/mnt/nvme3"};
  for (size_t i = 0; i < keys; ++i) {
    RelinKeyEntry key;
    key.file = "/mnt/nvme" + std::to_string(i % 4) + "/keys/galois_" + std::to_string(i) + ".kehf";
    key.disk = static_cast<int32_t>(i % 4);
    key.slot = static_cast<int32_t>(i % 3);
    key.offset = (i % 5) * 4096;
    key.size = random() >> 20;
    key.nk = 2 + i % 3;
    key.crc32 = static_cast<uint32_t>(random());
    index.relin_keys.push_back(key);
  }
  return index;
}

// A document with N and L and one key record holding `key_members`.
std::string with_key(const std::string& key_members, const std::string& more = "") {
  return R"({"poly_modulus_degree": 8, "coeff_modulus_size": 2, )" + more + R"("relin_keys": [{)" + key_members + "}]}";
}

// Runs `body` in a child process that SIGALRM ends after `seconds`; returns what `body`
// returned, as the child's exit status, or -1 when the child did not exit by itself (a call
// that blocked ends this way).
template <typename Body>
int exit_status_within(unsigned seconds, Body body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class GaloisKeyIndexTest : public kesto_test::NoDescriptorLeak {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("index.json");
};

// Members in byte order of their keys, two spaces, "slot" only when positive, "offset" only
// when nonzero, CRCs in eight upper-case digits but 0 as "0x0", UTF-8 as it is, one newline.
TEST_F(GaloisKeyIndexTest, WritesTheExactText) {
  LogCapture log;
  ASSERT_TRUE(kesto::write_galois_key_index(path_, small_index()));
  EXPECT_EQ(text_of(path_), R"({
  "coeff_modulus_size": 3,
  "disk_paths": [
    "/mnt/a",
    "/mnt/ü"
  ],
  "galois_elts": [
    3,
    5
  ],
  "key_component_bytes": 4096,
  "parms_id": [
    1,
    2,
    3,
    18446744073709551615
  ],
  "poly_modulus_degree": 8192,
  "relin_keys": [
    {
      "crc32": "0x0",
      "disk": 0,
      "file": "k0.bin",
      "nk": 2,
      "size": 100
    },
    {
      "crc32": "0x1A2B3C4D",
      "disk": -1,
      "file": "k1.bin",
      "nk": 3,
      "offset": 4096,
      "size": 200,
      "slot": 3
    },
    {
      "crc32": "0x0000ABCD",
      "disk": 1,
      "file": "k2.bin",
      "nk": 2,
      "size": 300
    }
  ],
  "version": 1
}
)");
  EXPECT_EQ(log.count(kInfo, "[kms] Wrote " + path_ + " (3 relin keys, 2 disks)"), 1u);
}

TEST_F(GaloisKeyIndexTest, LargeIndexRoundTrips) {
  const GaloisKeyIndex written = large_index(5000);
  LogCapture log;
  ASSERT_TRUE(kesto::write_galois_key_index(path_, written));
  GaloisKeyIndex read;
  ASSERT_TRUE(kesto::read_galois_key_index(path_, read));
  EXPECT_TRUE(read == written);
  EXPECT_EQ(log.count(kInfo, "[kms] Read " + path_ + " (version=3, N=65536, L=24, 5000 relin keys, 4 disks)"), 1u);
  EXPECT_EQ(names_in(dir_.file("")), std::vector<std::string>{"index.json"});
}

TEST_F(GaloisKeyIndexTest, EmptyKeyListIsWrittenButDoesNotRead) {
  GaloisKeyIndex index = small_index();
  index.relin_keys.clear();
  LogCapture log;
  ASSERT_TRUE(kesto::write_galois_key_index(path_, index));
  EXPECT_NE(text_of(path_).find("\"relin_keys\": [],\n"), std::string::npos);
  GaloisKeyIndex read;
  EXPECT_FALSE(kesto::read_galois_key_index(path_, read));
  EXPECT_EQ(log.count(kErr, "[kms] index.json has no relin_keys entries"), 1u);
}

// Each row is one document read into an index that starts as `prior()`; a row either reads
// and passes `check`, or fails with one err line starting with `error`.
TEST_F(GaloisKeyIndexTest, ReadingRules) {
  using Check = std::function<void(const GaloisKeyIndex&)>;
  struct Row {
    const char* what;
    std::string json;
    std::string error;  // empty: the read succeeds
    Check check;
  };
  // A document with N and L and one key record holding `key_members`.
  const auto with_key = [](const std::string& key_members, const std::string& more = "") {
    return R"({"poly_modulus_degree": 8, "coeff_modulus_size": 2, )" + more + R"("relin_keys": [{)" + key_members +
           "}]}";
  };
  const auto crc_is = [](uint32_t crc) {
    return [crc](const GaloisKeyIndex& index) { EXPECT_EQ(index.relin_keys.at(0).crc32, crc); };
  };
  const auto parms_id_is = [](std::array<uint64_t, 4> words) {
    return [words](const GaloisKeyIndex& index) { EXPECT_EQ(index.parms_id, words); };
  };
  const auto prior = [] {
    GaloisKeyIndex index;
    index.parms_id = {7, 7, 7, 7};
    index.galois_elts = {99};
    index.disk_paths = {"old"};
    return index;
  };
  const std::vector<Row> rows = {
      {"absent members take their defaults", with_key(""), "",
       [](const GaloisKeyIndex& index) {
         EXPECT_EQ(index.version, 1u);
         EXPECT_EQ(index.key_component_bytes, 0u);
         EXPECT_TRUE(index.galois_elts.empty());
         EXPECT_TRUE(index.disk_paths.empty());
         EXPECT_TRUE(index.relin_keys.at(0) == RelinKeyEntry{});
         EXPECT_EQ(index.relin_keys.at(0).nk, 2u);
       }},
      {"every member",
       with_key(R"("file": "f", "disk": -4, "slot": 5, "offset": 6, "size": 7, "nk": 8)",
                R"("version": 9, "galois_elts": [3, 5], "key_component_bytes": 10,
                                   "disk_paths": ["d0", "d1"], )"),
       "",
       [](const GaloisKeyIndex& index) {
         EXPECT_EQ(index.version, 9u);
         EXPECT_EQ(index.galois_elts, (std::vector<uint32_t>{3, 5}));
         EXPECT_EQ(index.key_component_bytes, 10u);
         EXPECT_EQ(index.disk_paths, (std::vector<std::string>{"d0", "d1"}));
         EXPECT_TRUE(index.relin_keys.at(0) == (RelinKeyEntry{"f", -4, 5, 6, 7, 8, 0}));
       }},
      {"crc 0x0", with_key(R"("crc32": "0x0")"), "", crc_is(0)},
      {"crc empty text", with_key(R"("crc32": "")"), "", crc_is(0)},
      {"crc with prefix", with_key(R"("crc32": "0x1A2B3C4D")"), "", crc_is(0x1A2B3C4D)},
      {"crc without prefix", with_key(R"("crc32": "1a2b3c4d")"), "", crc_is(0x1A2B3C4D)},
      {"crc with upper-case prefix", with_key(R"("crc32": "0X1A2B3C4D")"), "", crc_is(0x1A2B3C4D)},
      {"crc stops at a non-digit", with_key(R"("crc32": "12g4")"), "", crc_is(0x12)},
      {"crc of 33 bits keeps the low 32", with_key(R"("crc32": "0x1FFFFFFFF")"), "", crc_is(0xFFFFFFFF)},
      {"crc as a number", with_key(R"("crc32": 305419896)"), "", crc_is(305419896)},
      {"crc without hexadecimal digits", with_key(R"("crc32": "zz")"), kFailedToRead + "stoul", {}},
      {"crc beyond 64 bits", with_key(R"("crc32": "0x10000000000000000")"), kFailedToRead + "stoul", {}},
      {"crc of the wrong type", with_key(R"("crc32": [1])"), kFailedToRead, {}},
      {"parms_id of 6 fills 4 words", with_key("", R"("parms_id": [1, 2, 3, 4, 5, 6], )"), "",
       parms_id_is({1, 2, 3, 4})},
      {"parms_id of 2 fills 2 words", with_key("", R"("parms_id": [1, 2], )"), "", parms_id_is({1, 2, 7, 7})},
      {"parms_id absent", with_key(""), "", parms_id_is({7, 7, 7, 7})},
      {"parms_id not an array", with_key("", R"("parms_id": 5, )"), "", parms_id_is({7, 7, 7, 7})},
      {"text after the value is not read", with_key("") + " trailing {", "", {}},
      {"negative size", with_key(R"("size": -1)"), kFailedToRead, {}},
      {"negative nk", with_key(R"("nk": -2)"), kFailedToRead, {}},
      {"negative offset as a float", with_key(R"("offset": -1.0)"), kFailedToRead, {}},
      {"size beyond 64 bits as a float", with_key(R"("size": 1e30)"), kFailedToRead, {}},
      {"disk beyond 32 bits as a float", with_key(R"("disk": 1e10)"), kFailedToRead, {}},
      {"negative crc as a number", with_key(R"("crc32": -1)"), kFailedToRead, {}},
      {"negative N", R"({"poly_modulus_degree": -8, "coeff_modulus_size": 2, "relin_keys": [{}]})", kFailedToRead, {}},
      {"negative Galois element", with_key("", R"("galois_elts": [3, -5], )"), kFailedToRead, {}},
      {"negative parms_id word", with_key("", R"("parms_id": [-1], )"), kFailedToRead, {}},
      {"file of the wrong type", with_key(R"("file": 5)"), kFailedToRead, {}},
      {"size of the wrong type", with_key(R"("size": "12")"), kFailedToRead, {}},
      {"galois_elts not an array", with_key("", R"("galois_elts": "3", )"), kFailedToRead, {}},
      {"disk path not a string", with_key("", R"("disk_paths": [1], )"), kFailedToRead, {}},
      {"key record not an object",
       R"({"poly_modulus_degree": 8, "coeff_modulus_size": 2, "relin_keys": [5]})",
       kFailedToRead,
       {}},
      {"top-level array", "[1, 2]", kFailedToRead, {}},
      {"malformed JSON", R"({"poly_modulus_degree": 8,)", kFailedToRead, {}},
      {"empty file", "", kFailedToRead, {}},
      {"comments", "// note\n" + with_key(""), kFailedToRead, {}},
      {"N of 0 with one key",
       R"({"poly_modulus_degree": 0, "coeff_modulus_size": 2, "relin_keys": [{}]})",
       "[kms] index.json missing poly_modulus_degree or coeff_modulus_size",
       {}},
      {"L absent",
       R"({"poly_modulus_degree": 8, "relin_keys": [{}]})",
       "[kms] index.json missing poly_modulus_degree or coeff_modulus_size",
       {}},
      {"N of 0 and no keys",
       R"({"poly_modulus_degree": 0, "coeff_modulus_size": 2, "relin_keys": []})",
       "[kms] index.json has no relin_keys entries",
       {}},
      {"relin_keys absent",
       R"({"poly_modulus_degree": 8, "coeff_modulus_size": 2})",
       "[kms] index.json has no relin_keys entries",
       {}},
      {"relin_keys not an array",
       R"({"poly_modulus_degree": 8, "coeff_modulus_size": 2, "relin_keys": {}})",
       "[kms] index.json has no relin_keys entries",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_text(path_, row.json);
    GaloisKeyIndex index = prior();
    LogCapture log;
    const bool ok = kesto::read_galois_key_index(path_, index);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    if (row.error.empty()) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(lines[0].level, kInfo);
      if (row.check) row.check(index);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(lines[0].level, kErr);
      EXPECT_EQ(lines[0].text.substr(0, row.error.size()), row.error) << lines[0].text;
      if (row.error == kFailedToRead) {
        EXPECT_GT(lines[0].text.size(), row.error.size());
      }
    }
  }
}

// Written with slot values of at least 0 and any CRC, read back equal.
TEST_F(GaloisKeyIndexTest, SmallIndexRoundTripsBesidesItsNegativeSlot) {
  GaloisKeyIndex written = small_index();
  written.relin_keys[2].slot = 0;
  written.relin_keys[0].crc32 = 0xFFFFFFFF;
  ASSERT_TRUE(kesto::write_galois_key_index(path_, written));
  GaloisKeyIndex read;
  ASSERT_TRUE(kesto::read_galois_key_index(path_, read));
  EXPECT_TRUE(read == written);
}

TEST_F(GaloisKeyIndexTest, MissingFileLeavesTheIndexUntouched) {
  const std::string missing = dir_.file("missing.json");
  GaloisKeyIndex index = small_index();
  LogCapture log;
  EXPECT_FALSE(kesto::read_galois_key_index(missing, index));
  EXPECT_TRUE(index == small_index());
  EXPECT_EQ(log.count(kErr, "[kms] Cannot open index.json: " + missing), 1u);
}

// A failure part-way keeps what was stored before it.
TEST_F(GaloisKeyIndexTest, FailedReadKeepsTheMembersStoredBeforeIt) {
  write_text(path_, R"({"version": 4, "poly_modulus_degree": 16, "key_component_bytes": "x"})");
  GaloisKeyIndex index = small_index();
  EXPECT_FALSE(kesto::read_galois_key_index(path_, index));
  EXPECT_EQ(index.version, 4u);
  EXPECT_EQ(index.poly_modulus_degree, 16u);
  EXPECT_EQ(index.coeff_modulus_size, 0u);
  EXPECT_TRUE(index.galois_elts.empty());
  EXPECT_EQ(index.disk_paths, small_index().disk_paths);
  EXPECT_EQ(index.relin_keys.size(), 3u);
}

// Only a regular file is an index. A FIFO would wait for a writer, a directory or a device
// holds no index: each is refused at once, like a file that is not there. A symbolic link
// counts as what it leads to. A regular file whose reading fails gives the system's reason.
// Each read runs in a child process that an alarm ends, so that a read that blocks fails.
TEST_F(GaloisKeyIndexTest, OnlyARegularFileThatReadsIsAnIndex) {
  const std::string fifo = dir_.file("fifo.json");
  const std::string link_to_fifo = dir_.file("fifo_link.json");
  const std::string directory = dir_.file("dir.json");
  const std::string link_to_index = dir_.file("index_link.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), link_to_fifo.c_str()), 0);
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  ASSERT_TRUE(kesto::write_galois_key_index(path_, small_index()));
  ASSERT_EQ(::symlink(path_.c_str(), link_to_index.c_str()), 0);
  const std::string cannot_open = "[kms] Cannot open index.json: ";
  struct Row {
    const char* what;
    std::string path;
    std::string error;  // the whole err line; empty: the read succeeds
  };
  const std::vector<Row> rows = {
      {"FIFO", fifo, cannot_open + fifo},
      {"link to a FIFO", link_to_fifo, cannot_open + link_to_fifo},
      {"directory", directory, cannot_open + directory},
      {"device", "/dev/null", cannot_open + "/dev/null"},
      {"regular file that fails to read", "/proc/self/mem", kFailedToRead + "Input/output error"},
      {"link to a regular file", link_to_index, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int status = exit_status_within(10, [&] {
      GaloisKeyIndex index;
      index.parms_id = {7, 7, 7, 7};
      const GaloisKeyIndex before = index;
      LogCapture log;
      const bool read = kesto::read_galois_key_index(row.path, index);
      if (row.error.empty()) {
        GaloisKeyIndex direct;
        return read && kesto::read_galois_key_index(path_, direct) && index == direct ? 0 : 1;
      }
      const std::vector<LogLine> refused = {{kErr, row.error}};
      return !read && log.lines() == refused && index == before ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << (status < 0 ? "the read blocked or crashed" : "wrong outcome");
  }
}

// Members the index does not know, at any depth, are passed over, also when they hold names
// it knows; a member given twice counts with its last value alone; the checks run member by
// member in a fixed order, and field by field within a key record, whatever the order of
// the text. Each row either reads and passes `check`, or fails with exactly `error`.
TEST_F(GaloisKeyIndexTest, UnknownRepeatedAndOrderedMembers) {
  using Check = std::function<void(const GaloisKeyIndex&)>;
  struct Row {
    const char* what;
    std::string json;
    std::string error;  // the whole err line; empty: the read succeeds
    Check check;
  };
  const auto first_key_is = [](RelinKeyEntry expected) {
    return [expected](const GaloisKeyIndex& index) {
      ASSERT_EQ(index.relin_keys.size(), 1u);
      EXPECT_TRUE(index.relin_keys[0] == expected);
    };
  };
  const std::string type_error = kFailedToRead + "[json.exception.type_error.302] type must be ";
  const std::vector<Row> rows = {
      {"unknown members of every kind",
       with_key(
           "",
           R"("note": "x", "extra": {"a": [1, {"b": null}], "c": true}, "ratio": -1.5, "nested": [[], {}, [[5]]], )"),
       "",
       [](const GaloisKeyIndex& index) {
         EXPECT_EQ(index.poly_modulus_degree, 8u);
         EXPECT_EQ(index.relin_keys.size(), 1u);
       }},
      {"known names inside unknown members",
       with_key("", R"("extra": {"version": 9, "poly_modulus_degree": 0, "relin_keys": [], "parms_id": [1]},
                       "more": [{"relin_keys": 5, "galois_elts": "x"}], )"),
       "",
       [](const GaloisKeyIndex& index) {
         EXPECT_EQ(index.version, 1u);
         EXPECT_EQ(index.poly_modulus_degree, 8u);
         EXPECT_EQ(index.parms_id, (std::array<uint64_t, 4>{7, 7, 7, 7}));
         EXPECT_TRUE(index.galois_elts.empty());
         EXPECT_EQ(index.relin_keys.size(), 1u);
       }},
      {"unknown members of a key record",
       with_key(R"("note": {"size": 99, "file": ["x"]}, "size": 7, "tags": ["a", {"nk": 5}], "more": null)"), "",
       first_key_is({"", 0, 0, 0, 7, 2, 0})},
      {"a member given twice", with_key("", R"("version": 2, "version": 3, )"), "",
       [](const GaloisKeyIndex& index) { EXPECT_EQ(index.version, 3u); }},
      {"an error given over", with_key("", R"("galois_elts": "x", "galois_elts": [3], )"), "",
       [](const GaloisKeyIndex& index) { EXPECT_EQ(index.galois_elts, std::vector<uint32_t>{3}); }},
      {"parms_id given twice", with_key("", R"("parms_id": [1, 2, 3, 4], "parms_id": [5], )"), "",
       [](const GaloisKeyIndex& index) {
         EXPECT_EQ(index.parms_id, (std::array<uint64_t, 4>{5, 7, 7, 7}));
       }},
      {"relin_keys given twice",
       R"({"poly_modulus_degree": 8, "coeff_modulus_size": 2, "relin_keys": [{"size": "x"}, 5],
           "relin_keys": [{"size": 1}, {"size": 2}]})",
       "",
       [](const GaloisKeyIndex& index) {
         ASSERT_EQ(index.relin_keys.size(), 2u);
         EXPECT_EQ(index.relin_keys[1].size, 2u);
       }},
      {"a record member given twice", with_key(R"("size": "x", "size": 5, "file": "a", "file": "b")"), "",
       first_key_is({"b", 0, 0, 0, 5, 2, 0})},
      {"parms_id words beyond the fourth are not read", with_key("", R"("parms_id": [1, 2, 3, 4, "x"], )"), "",
       [](const GaloisKeyIndex& index) {
         EXPECT_EQ(index.parms_id, (std::array<uint64_t, 4>{1, 2, 3, 4}));
       }},
      {"a fraction is cut off", with_key(R"("size": 7.9, "disk": -2.5)"), "", first_key_is({"", -2, 0, 0, 7, 2, 0})},
      {"true in a 64-bit field", with_key(R"("size": true)"), type_error + "number, but is boolean", {}},
      // A boolean is no number in any numeric field, whatever its width.
      {"true in a 32-bit field", with_key(R"("disk": true)"), type_error + "number, but is boolean", {}},
      {"false as a numeric crc", with_key(R"("crc32": false)"), type_error + "number, but is boolean", {}},
      {"a boolean version", with_key("", R"("version": true, )"), type_error + "number, but is boolean", {}},
      {"a boolean Galois element",
       with_key("", R"("galois_elts": [3, false], )"),
       type_error + "number, but is boolean",
       {}},
      // Integers that do not fit their field fail; they are never wrapped into it.
      {"version beyond 32 bits",
       with_key("", R"("version": 4294967297, )"),
       kFailedToRead + R"(4294967297 in "version" does not fit an unsigned 32-bit field)",
       {}},
      {"disk beyond a signed 32-bit int",
       with_key(R"("disk": 3000000000)"),
       kFailedToRead + R"(3000000000 in "disk" does not fit a signed 32-bit field)",
       {}},
      {"slot one beyond a signed 32-bit int",
       with_key(R"("slot": 2147483648)"),
       kFailedToRead + R"(2147483648 in "slot" does not fit a signed 32-bit field)",
       {}},
      {"slot one below a signed 32-bit int",
       with_key(R"("slot": -2147483649)"),
       kFailedToRead + R"(-2147483649 in "slot" does not fit a signed 32-bit field)",
       {}},
      {"a Galois element beyond 32 bits",
       with_key("", R"("galois_elts": [3, 4294967296], )"),
       kFailedToRead + R"(4294967296 in "galois_elts" does not fit an unsigned 32-bit field)",
       {}},
      {"a numeric crc beyond 32 bits",
       with_key(R"("crc32": 4294967296)"),
       kFailedToRead + R"(4294967296 in "crc32" does not fit an unsigned 32-bit field)",
       {}},
      {"the extremes of every field",
       with_key(R"("disk": -2147483648, "slot": 2147483647, "offset": 18446744073709551615, "crc32": 4294967295)",
                R"("version": 4294967295, "galois_elts": [4294967295], )"),
       "",
       [](const GaloisKeyIndex& index) {
         EXPECT_EQ(index.version, 4294967295u);
         EXPECT_EQ(index.galois_elts, std::vector<uint32_t>{4294967295u});
         ASSERT_EQ(index.relin_keys.size(), 1u);
         EXPECT_TRUE(index.relin_keys[0] == (RelinKeyEntry{"", INT32_MIN, INT32_MAX, UINT64_MAX, 0, 2, UINT32_MAX}));
       }},
      {"record fields checked in their order",
       with_key(R"("crc32": "zz", "size": "x", "file": 5)"),
       type_error + "string, but is number",
       {}},
      {"the first failing record",
       R"({"poly_modulus_degree": 8, "coeff_modulus_size": 2, "relin_keys": [{"size": 1}, {"disk": "x"}, {"file": 5}]})",
       type_error + "number, but is string",
       {}},
      {"members checked in their order",
       R"({"relin_keys": [5], "disk_paths": [1], "galois_elts": [null], "coeff_modulus_size": {}})",
       type_error + "number, but is object",
       {}},
      {"galois_elts checked before disk_paths",
       R"({"relin_keys": [5], "disk_paths": [1], "galois_elts": [null]})",
       type_error + "number, but is null",
       {}},
      {"a container where a number belongs", with_key(R"("nk": [1, 2])"), type_error + "number, but is array", {}},
      {"a top-level string", R"("index")", type_error + "object, but is string", {}},
      {"a top-level number", "5", type_error + "object, but is number", {}},
      {"negative where unsigned",
       with_key(R"("offset": -3)"),
       kFailedToRead + R"(-3 in "offset" does not fit an unsigned 64-bit field)",
       {}},
      {"float beyond a signed field",
       with_key(R"("slot": 3e9)"),
       kFailedToRead + R"(3000000000.0 in "slot" does not fit a signed 32-bit field)",
       {}},
      {"a syntax error",
       R"({"poly_modulus_degree": 8,)",
       kFailedToRead + "[json.exception.parse_error.101] parse error at line 1, column 27: syntax error while "
                       "parsing object key - unexpected end of input; expected string literal",
       {}},
      {"a number beyond any type",
       with_key(R"("size": 1e400)"),
       kFailedToRead + "[json.exception.out_of_range.406] number overflow parsing '1e400'",
       {}},
  };
  const auto prior = [] {
    GaloisKeyIndex index;
    index.parms_id = {7, 7, 7, 7};
    return index;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_text(path_, row.json);
    GaloisKeyIndex index = prior();
    LogCapture log;
    const bool ok = kesto::read_galois_key_index(path_, index);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    if (row.error.empty()) {
      EXPECT_TRUE(ok) << lines[0].text;
      EXPECT_EQ(lines[0].level, kInfo);
      if (row.check) row.check(index);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(lines[0], (LogLine{kErr, row.error}));
    }
  }
}

// What a failing read leaves: the members before the failing one stored, the failing one as
// far as it got (words of parms_id and key records up to the bad one; the Galois elements and
// the disk paths not at all), the ones after it untouched. A text that does not parse leaves
// everything untouched, whatever errors come before the flaw.
TEST_F(GaloisKeyIndexTest, WhatAFailedReadLeaves) {
  struct Row {
    const char* what;
    std::string json;
    std::function<void(GaloisKeyIndex&)> expect;  // turns the prior index into the expected one
  };
  const auto prior = [] {
    GaloisKeyIndex index = small_index();
    index.version = 5;
    return index;
  };
  const std::vector<Row> rows = {
      {"a bad parms_id word", R"({"poly_modulus_degree": 16, "parms_id": [11, 12, "x", 14], "version": 2})",
       [](GaloisKeyIndex& index) {
         index.version = 2;
         index.poly_modulus_degree = 16;
         index.coeff_modulus_size = 0;
         index.parms_id[0] = 11;
         index.parms_id[1] = 12;
       }},
      // The Galois elements are one list: a bad one leaves the old list.
      {"a bad Galois element", R"({"galois_elts": [7, 9, -1, 11], "disk_paths": ["x"]})",
       [](GaloisKeyIndex& index) {
         index.version = 1;
         index.poly_modulus_degree = 0;
         index.coeff_modulus_size = 0;
       }},
      {"a Galois element of the wrong type", R"({"galois_elts": [7, "9"], "disk_paths": ["x"]})",
       [](GaloisKeyIndex& index) {
         index.version = 1;
         index.poly_modulus_degree = 0;
         index.coeff_modulus_size = 0;
       }},
      {"galois_elts not an array", R"({"galois_elts": {"a": 7}, "disk_paths": ["x"]})",
       [](GaloisKeyIndex& index) {
         index.version = 1;
         index.poly_modulus_degree = 0;
         index.coeff_modulus_size = 0;
       }},
      {"a bad disk path", R"({"galois_elts": [], "key_component_bytes": 6, "disk_paths": ["x", 5], "relin_keys": []})",
       [](GaloisKeyIndex& index) {
         index.version = 1;
         index.poly_modulus_degree = 0;
         index.coeff_modulus_size = 0;
         index.galois_elts.clear();
         index.key_component_bytes = 6;
       }},
      {"a bad key record", R"({"relin_keys": [{"file": "a", "size": 1}, {"file": "b"}, {"file": 5}, {}]})",
       [](GaloisKeyIndex& index) {
         index.version = 1;
         index.poly_modulus_degree = 0;
         index.coeff_modulus_size = 0;
         index.galois_elts.clear();
         index.key_component_bytes = 0;
         index.disk_paths.clear();
         index.relin_keys = {{"a", 0, 0, 0, 1, 2, 0}, {"b", 0, 0, 0, 0, 2, 0}};
       }},
      {"a type error, then a syntax error", R"({"version": 4, "key_component_bytes": "x", "relin_keys": [)",
       [](GaloisKeyIndex&) {}},
      {"a bad escape", R"({"version": 4, "poly_modulus_degree": 16, "extra": "\u12"})", [](GaloisKeyIndex&) {}},
      {"a bad literal at the end", R"({"version": 4, "relin_keys": [{"size": 1}], "x": tru})", [](GaloisKeyIndex&) {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_text(path_, row.json);
    GaloisKeyIndex index = prior();
    GaloisKeyIndex expected = prior();
    row.expect(expected);
    LogCapture log;
    EXPECT_FALSE(kesto::read_galois_key_index(path_, index));
    EXPECT_TRUE(index == expected);
    EXPECT_EQ(log.lines_starting(kFailedToRead).size(), 1u);
  }
}

TEST_F(GaloisKeyIndexTest, UnwritableDirectoryIsReportedWithTheFinalPath) {
  const std::string path = dir_.file("no/such/index.json");
  LogCapture log;
  EXPECT_FALSE(kesto::write_galois_key_index(path, small_index()));
  EXPECT_EQ(log.count(kErr, "[kms] Cannot open index.json for writing: " + path), 1u);
}

// Text that cannot be made never reaches the disk: the old index stays.
TEST_F(GaloisKeyIndexTest, InvalidUtf8KeepsTheOldIndex) {
  ASSERT_TRUE(kesto::write_galois_key_index(path_, small_index()));
  const std::string old_text = text_of(path_);
  GaloisKeyIndex bad = small_index();
  bad.relin_keys[1].file = "k\xFF.bin";
  LogCapture log;
  EXPECT_FALSE(kesto::write_galois_key_index(path_, bad));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kErr);
  EXPECT_EQ(lines[0].text.rfind(kFailedToWrite + "[json.exception.type_error.316]", 0), 0u) << lines[0].text;
  EXPECT_EQ(text_of(path_), old_text);
  EXPECT_EQ(names_in(dir_.file("")), std::vector<std::string>{"index.json"});
}

// A file-size limit (in a child process, so that it binds nothing else) makes the write
// fail part-way: false, the old index intact, no temporary file left.
TEST_F(GaloisKeyIndexTest, WriteFailingPartWayKeepsTheOldIndex) {
  ASSERT_TRUE(kesto::write_galois_key_index(path_, small_index()));
  const std::string old_text = text_of(path_);
  const int status = kesto_test::exit_status_with_file_size_limit(65536, [&] {
    LogCapture log;
    const bool written = kesto::write_galois_key_index(path_, large_index(2000));
    const bool reported = log.count(kErr, kFailedToWrite + "File too large") == 1;
    return !written && reported ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "the write must fail with the system's error text";
  EXPECT_EQ(text_of(path_), old_text);
  EXPECT_EQ(names_in(dir_.file("")), std::vector<std::string>{"index.json"});
}

// The rename is only durable once the folder is synced: the file's fsync, then the folder's,
// and a folder that cannot be synced makes the write a failure.
TEST_F(GaloisKeyIndexTest, WriteSyncsTheFileAndThenItsFolder) {
  {
    kesto_test::ScopedFaults faults(dir_.file(""), "fsync");
    ASSERT_TRUE(kesto::write_galois_key_index(path_, small_index()));
    EXPECT_EQ(faults.count(), 2u) << "one fsync of the new file, one of its folder";
  }
  LogCapture log;
  {
    kesto_test::ScopedFaults faults(dir_.file(""), "fsync", 2, EIO);
    EXPECT_FALSE(kesto::write_galois_key_index(path_, large_index(3)));
  }
  EXPECT_EQ(log.count(kErr, kFailedToWrite + "Input/output error"), 1u);
  EXPECT_EQ(names_in(dir_.file("")), std::vector<std::string>{"index.json"});
}

// A commit tells a failure before the rename, which leaves the old file, from one after it,
// which leaves the new one in place: the folder's sync failing after the rename is "replaced",
// never "not_replaced".
TEST_F(GaloisKeyIndexTest, CommitSaysWhetherTheNewTextIsInPlace) {
  using Stage = kesto::IndexCommit::Stage;
  struct Row {
    const char* what;
    const char* ops;
    unsigned long nth;
    Stage stage;
    bool new_text;  // the file holds the new text afterwards
  };
  const Row rows[] = {
      {"nothing fails", "fsync", 0, Stage::durable, true},
      {"the file's sync fails", "fsync", 1, Stage::not_replaced, false},
      {"the rename fails", "rename", 1, Stage::not_replaced, false},
      {"the folder's sync after the rename fails", "fsync", 2, Stage::replaced, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(kesto::write_galois_key_index(path_, small_index()));
    const std::string old_text = text_of(path_);
    LogCapture log;
    kesto::IndexCommit commit;
    {
      kesto_test::ScopedFaults faults(dir_.file(""), row.ops, row.nth, EIO);
      commit = kesto::commit_galois_key_index(path_, large_index(2));
    }
    EXPECT_EQ(commit.stage, row.stage);
    EXPECT_EQ(commit.reason, row.stage == Stage::durable ? "" : "Input/output error");
    EXPECT_EQ(text_of(path_) != old_text, row.new_text);
    EXPECT_EQ(log.count(kErr, kFailedToWrite + "Input/output error"), row.stage == Stage::durable ? 0u : 1u);
    EXPECT_EQ(names_in(dir_.file("")), std::vector<std::string>{"index.json"});
  }
}

// The reason a read failed, one for each of its messages.
TEST_F(GaloisKeyIndexTest, ReadSaysWhyItFailed) {
  using kesto::IndexReadError;
  const std::pair<const char*, IndexReadError> rows[] = {
      {nullptr, IndexReadError::cannot_open},
      {R"({"poly_modulus_degree": 8, "coeff_modulus_size": 2, "relin_keys": []})", IndexReadError::no_relin_keys},
      {R"({"poly_modulus_degree": 8, "relin_keys": [{}]})", IndexReadError::missing_parameters},
      {R"({"relin_keys": [)", IndexReadError::malformed},
      {R"({"poly_modulus_degree": 8, "coeff_modulus_size": 2, "relin_keys": [{"file": "k"}]})", IndexReadError::none},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text == nullptr ? "no file" : text);
    std::remove(path_.c_str());
    if (text != nullptr) write_text(path_, text);
    LogCapture log;
    GaloisKeyIndex index;
    IndexReadError error = IndexReadError::out_of_memory;
    EXPECT_EQ(kesto::read_galois_key_index(path_, index, error), expected == IndexReadError::none);
    EXPECT_EQ(error, expected);
  }
}

// No member needs a string longer than a path, nor a token longer than such a string written
// with every byte escaped, nor more than a few levels of nesting: past those bounds a read
// fails with the failed-to-read message, whatever member the text belongs to.
TEST_F(GaloisKeyIndexTest, TextBeyondWhatAnyMemberNeedsFailsTheRead) {
  const size_t path_max = 4096;
  struct Row {
    const char* what;
    std::string text;
    const char* reason;  // the start of the failure's text; null: the read succeeds
  };
  const std::string longest(path_max, 'p');
  const std::string escaped_longest = [&] {
    std::string text;
    for (size_t i = 0; i < path_max; ++i) text += "\\u0041";
    return text;
  }();
  const std::vector<Row> rows = {
      {"a file name of PATH_MAX bytes", with_key(R"("file": ")" + longest + R"(")"), nullptr},
      {"the same written with every byte escaped", with_key(R"("file": ")" + escaped_longest + R"(")"), nullptr},
      {"a file name one byte longer", with_key(R"("file": ")" + longest + "q" + R"(")"),
       "a JSON string of 4097 bytes, longer than any member takes (4096)"},
      {"a long string in a member no one reads", with_key(R"("file": "k")", R"("note": ")" + longest + "q" + R"(", )"),
       "a JSON string of 4097 bytes"},
      {"a long member name", with_key(R"("file": "k")", "\"" + longest + "q\": 1, "), "a JSON string of 4097 bytes"},
      {"an escaped string one escape too long", with_key(R"("file": ")" + escaped_longest + "\\u0041" + R"(")"),
       "a JSON token longer than 24576 bytes at byte "},
      {"a number of 30000 digits", with_key(R"("size": )" + std::string(30000, '7')),
       "a JSON token longer than 24576 bytes at byte "},
      {"nesting 600 deep",
       with_key(R"("file": "k")", R"("deep": )" + std::string(600, '[') + std::string(600, ']') + ", "),
       "JSON nested deeper than 512 at byte "},
      {"nesting 500 deep",
       with_key(R"("file": "k")", R"("deep": )" + std::string(500, '[') + std::string(500, ']') + ", "), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_text(path_, row.text);
    LogCapture log;
    GaloisKeyIndex index;
    kesto::IndexReadError error = kesto::IndexReadError::none;
    const bool read = kesto::read_galois_key_index(path_, index, error);
    EXPECT_EQ(read, row.reason == nullptr);
    if (row.reason == nullptr) continue;
    EXPECT_EQ(error, kesto::IndexReadError::malformed);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.rfind(kFailedToRead + row.reason, 0), 0u) << lines[0].text;
  }
}

// The names in a directory, sorted.
std::vector<std::string> sorted_names_in(const std::string& dir) {
  std::vector<std::string> names = names_in(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string link_text(const std::string& link) {
  std::error_code error;
  return std::filesystem::read_symlink(link, error).string();
}

// An index written through a symbolic link replaces the file the links lead to, which need not
// exist yet: the links stay links, the temporary file lies beside the target, and the folder
// synced is the target's. The message names the path given.
TEST_F(GaloisKeyIndexTest, WriteThroughALinkReplacesTheFileItLeadsTo) {
  const std::string real = dir_.file("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string target = real + "/index.json";
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name in the test's folder, text
    bool target_exists;
  };
  const std::vector<Row> rows = {
      {"an absolute link", {{"link.json", target}}, true},
      {"a relative link", {{"link.json", "real/index.json"}}, true},
      {"a chain of links", {{"link.json", "hop.json"}, {"hop.json", "./real/../real/index.json"}}, true},
      {"a link to a file not there yet", {{"link.json", "real/index.json"}}, false},
  };
  GaloisKeyIndex next = small_index();
  next.version = 2;
  next.relin_keys[2].slot = 0;  // a negative slot is not written, so reads back as 0
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(target);
    if (row.target_exists) {
      ASSERT_TRUE(kesto::write_galois_key_index(target, small_index()));
    }
    std::vector<std::string> names = {"real"};
    for (const auto& [name, text] : row.links) {
      ASSERT_EQ(::symlink(text.c_str(), dir_.file(name).c_str()), 0);
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    const std::string link = dir_.file(row.links.front().first);

    LogCapture log;
    {
      kesto_test::ScopedFaults syncs(real, "fsync");
      ASSERT_TRUE(kesto::write_galois_key_index(link, next));
      EXPECT_EQ(syncs.count(), 2u) << "the new file and the target's folder are synced";
    }
    EXPECT_EQ(log.count(kInfo, "[kms] Wrote " + link + " (3 relin keys, 2 disks)"), 1u);
    for (const auto& [name, text] : row.links) EXPECT_EQ(link_text(dir_.file(name)), text) << name;
    GaloisKeyIndex read;
    ASSERT_TRUE(kesto::read_galois_key_index(target, read));
    EXPECT_TRUE(read == next);
    EXPECT_EQ(sorted_names_in(dir_.file("")), names) << "nothing left beside the link";
    EXPECT_EQ(sorted_names_in(real), std::vector<std::string>{"index.json"});
    for (const auto& [name, text] : row.links) std::filesystem::remove(dir_.file(name));
  }
}

// What is there and is no regular file is no index to replace, directly or behind links, nor
// is a chain of links that never ends: refused, left as it was, nothing created beside it.
TEST_F(GaloisKeyIndexTest, WriteRefusesWhatIsNoRegularFile) {
  const std::string fifo = dir_.file("fifo.json");
  const std::string directory = dir_.file("dir.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  const std::pair<const char*, const char*> links[] = {{"to_fifo.json", "fifo.json"},
                                                       {"to_dir.json", "dir.json"},
                                                       {"loop_a.json", "loop_b.json"},
                                                       {"loop_b.json", "loop_a.json"}};
  for (const auto& [name, text] : links) ASSERT_EQ(::symlink(text, dir_.file(name).c_str()), 0);
  const std::vector<std::string> before = sorted_names_in(dir_.file(""));
  const char* const refused[] = {"fifo.json", "dir.json", "to_fifo.json", "to_dir.json", "loop_a.json"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    const std::string path = dir_.file(name);
    LogCapture log;
    EXPECT_FALSE(kesto::write_galois_key_index(path, small_index()));
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{kErr, "[kms] Cannot open index.json for writing: " + path}}));
    EXPECT_EQ(sorted_names_in(dir_.file("")), before);
  }
  struct stat status {};
  ASSERT_EQ(::lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  ASSERT_EQ(::lstat(directory.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  for (const auto& [name, text] : links) EXPECT_EQ(link_text(dir_.file(name)), text);
}

// A folder that cannot take the temporary file fails the write before anything changes: a
// full or read-only file system, a name too long to carry the temporary's suffix.
TEST_F(GaloisKeyIndexTest, WriteFailsWhenTheFolderCannotHoldATemporaryFile) {
  struct Row {
    const char* what;
    std::string name;
    int refused_errno;  // 0: nothing injected
  };
  const std::vector<Row> rows = {
      {"a full file system", "index.json", ENOSPC},
      {"a read-only file system", "index.json", EROFS},
      {"a quota reached", "index.json", EDQUOT},
      {"a name with no room for the suffix", std::string(245, 'i') + ".json", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = dir_.file(row.name);
    write_text(path, "old index");
    LogCapture log;
    {
      kesto_test::ScopedFaults faults(dir_.file(""), "open", row.refused_errno != 0 ? 1 : 0,
                                      row.refused_errno != 0 ? row.refused_errno : EIO);
      EXPECT_FALSE(kesto::write_galois_key_index(path, small_index()));
    }
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{kErr, "[kms] Cannot open index.json for writing: " + path}}));
    EXPECT_EQ(text_of(path), "old index");
    EXPECT_EQ(names_in(dir_.file("")), std::vector<std::string>{row.name});
    std::filesystem::remove(path);
  }
}

// A replaced index keeps its owner and group where the process may set them. Root may set any;
// another user gets the file as its own, with the old group when it belongs to that group, and
// the write succeeds all the same. The other users write in child processes of their own.
TEST_F(GaloisKeyIndexTest, WriteKeepsTheOwnerAndGroupItMaySet) {
  const auto owner_of = [](const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return std::make_tuple(status.st_uid, status.st_gid, status.st_mode & 07777);
  };
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the index another owner to keep";
  constexpr uid_t kOldOwner = 1234;
  constexpr gid_t kOldGroup = 5678;
  constexpr uid_t kWriter = 4321;
  ASSERT_EQ(::chmod(dir_.file("").c_str(), 0777), 0);
  struct Row {
    const char* what;
    bool as_root;
    std::vector<gid_t> writer_groups;
    std::tuple<uid_t, gid_t, mode_t> expected;
  };
  const std::vector<Row> rows = {
      {"root", true, {}, {kOldOwner, kOldGroup, 0664}},
      {"a user of another group", false, {}, {kWriter, kWriter, 0664}},
      {"a user of the old group", false, {kOldGroup}, {kWriter, kOldGroup, 0664}},
  };
  GaloisKeyIndex next = small_index();
  next.version = 7;
  next.relin_keys[2].slot = 0;  // a negative slot is not written, so reads back as 0
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(kesto::write_galois_key_index(path_, small_index()));
    ASSERT_EQ(::chown(path_.c_str(), kOldOwner, kOldGroup), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0664), 0);
    const int status = exit_status_within(10, [&] {
      if (!row.as_root && (::setgroups(row.writer_groups.size(), row.writer_groups.data()) != 0 ||
                           ::setgid(kWriter) != 0 || ::setuid(kWriter) != 0)) {
        return 2;
      }
      return kesto::write_galois_key_index(path_, next) ? 0 : 1;
    });
    ASSERT_EQ(status, 0) << "the write failed";
    EXPECT_EQ(owner_of(path_), row.expected);
    GaloisKeyIndex read;
    ASSERT_TRUE(kesto::read_galois_key_index(path_, read));
    EXPECT_TRUE(read == next);
    EXPECT_EQ(names_in(dir_.file("")), std::vector<std::string>{"index.json"});
  }
}

// A replaced index keeps its permissions; a new one gets those of a file created directly.
TEST_F(GaloisKeyIndexTest, PermissionsOfTheWrittenFile) {
  const auto mode_of = [](const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
  };
  const mode_t old_mask = ::umask(027);
  EXPECT_TRUE(kesto::write_galois_key_index(path_, small_index()));
  EXPECT_EQ(mode_of(path_), 0640u);
  ASSERT_EQ(::chmod(path_.c_str(), 0604), 0);
  EXPECT_TRUE(kesto::write_galois_key_index(path_, small_index()));
  EXPECT_EQ(mode_of(path_), 0604u);
  ::umask(old_mask);
}

// Where a read index's paths lead: its folder is the one of the path it was read from, and a
// relative path is found from there; the text the index records stays as it is.
struct FolderCase {
  const char* name;
  const char* index;     // the path the index is read from, under the test's folder
  const char* recorded;  // a key file as the index records it
  const char* folder;    // what `folder` is, the test's folder as "T"
  const char* opened;    // what path_of() gives, the test's folder as "T"
};
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class IndexFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(IndexFolder, RelativePathsAreFoundFromTheIndexsFolder) {
  const FolderCase& c = GetParam();
  TempDir tmp;
  const std::string root = tmp.file("");
  const auto in_tmp = [&root](std::string text) {
    if (text.rfind("T", 0) == 0) text.replace(0, 1, root.substr(0, root.size() - 1));
    return text;
  };
  const std::string path = in_tmp(c.index);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  GaloisKeyIndex written;
  written.poly_modulus_degree = 8;
  written.coeff_modulus_size = 1;
  written.disk_paths = {"disk0"};
  written.relin_keys.resize(1);
  written.relin_keys[0].file = in_tmp(c.recorded);
  ASSERT_TRUE(kesto::write_galois_key_index(path, written));
  GaloisKeyIndex index;
  ASSERT_TRUE(kesto::read_galois_key_index(path, index));
  EXPECT_EQ(index.relin_keys[0].file, in_tmp(c.recorded)) << "the recorded text is kept";
  EXPECT_EQ(index.folder, in_tmp(c.folder));
  EXPECT_EQ(index.path_of(index.relin_keys[0].file), in_tmp(c.opened));
  EXPECT_EQ(index.path_of(""), "");
  EXPECT_EQ(GaloisKeyIndex{}.path_of("disk0/k.bin"), "disk0/k.bin") << "an index built in memory";
}

INSTANTIATE_TEST_SUITE_P(Kesto, IndexFolder,
                         ::testing::Values(FolderCase{"relative_file", "T/set/index.json", "disk0/k.bin", "T/set",
                                                      "T/set/disk0/k.bin"},
                                           FolderCase{"normalised", "T/set/index.json", "./disk0/../disk1/k.bin",
                                                      "T/set", "T/set/disk1/k.bin"},
                                           FolderCase{"absolute_file", "T/set/index.json", "T/elsewhere/k.bin", "T/set",
                                                      "T/elsewhere/k.bin"}),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

}  // namespace
