// kesto-io's integrity checks. Run as a separate process over a small key set of 2 disks and 3
// keys: damage to any byte of a key file's header is found by verify and by load; inspect
// refuses a cut-short key file and shows a data file's alignment exponent safely whatever the
// header holds; output that cannot be written fails the run; failures speak the system's
// words. The rule behind the header check and the errno helper are also tested directly.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/io/keystore/data_file.h"
#include "common/io/keystore/galois_key_index.h"
#include "common/io/keystore/key_file.h"
#include "key_set.h"
#include "support/run_process.h"
#include "support/test_support.h"
#include "tool_support.h"
#include "tools/index_paths.h"
#include "tools/kesto_io_support.h"

// ---- An allocation failure on demand ---------------------------------------------------
//
// Every allocation through the global operator new is counted while `fail_at` is not 0; the
// one whose number equals it throws std::bad_alloc instead.

namespace {

std::atomic<long> allocations{0};
std::atomic<long> fail_at{0};

void* allocate(std::size_t size) {
  if (fail_at.load() != 0 && ++allocations == fail_at.load()) throw std::bad_alloc();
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

namespace fs = std::filesystem;
using kesto_io_tool_test::any_contains;
using kesto_io_tool_test::contains;
using kesto_io_tool_test::crc_text;
using kesto_io_tool_test::exits_with;
using kesto_io_tool_test::header_of;
using kesto_io_tool_test::json_of;
using kesto_io_tool_test::kesto_io;
using kesto_io_tool_test::kWithCuFile;
using kesto_io_tool_test::lines_naming;
using kesto_io_tool_test::lines_of;
using kesto_io_tool_test::one_error_line;
using kesto_io_tool_test::starts_with;
using kesto_test::ProcessResult;
using kesto_test::read_file;
using kesto_test::TempDir;
using kesto_test::write_file;
using nlohmann::json;

constexpr size_t kKeys = 3;
constexpr uint64_t kKeySize = 1000;
constexpr uint64_t kMetaSize = 32;
constexpr uint64_t kFileSize = kesto::kKeyFileHeaderSize + kMetaSize + kKeySize;
constexpr uint64_t kSeed = 42;
// The key, by its position in the index, that the damage tests spoil.
constexpr size_t kVictim = 1;

ProcessResult generate(const std::string& dir, const std::vector<std::string>& env = {},
                       const std::string& stdout_path = {}) {
  return kesto_io({"generate", dir, "--disks", "2", "--keys", std::to_string(kKeys), "--key-size",
                   std::to_string(kKeySize), "--seed", std::to_string(kSeed)},
                  env, {}, stdout_path);
}

// A row of inspect's text output: the name in a column of 20, then the value.
std::string row(const std::string& name, const std::string& value) {
  char padded[32];
  std::snprintf(padded, sizeof padded, "%-20s ", name.c_str());
  return padded + value;
}

bool has_line(const ProcessResult& r, const std::string& line) {
  const auto lines = lines_of(r.out);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void put_le(std::vector<uint8_t>& bytes, size_t offset, size_t width, uint64_t value) {
  for (size_t i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

// Every line on stderr is about `victim`, there is at least one, and no other file is named.
::testing::AssertionResult only_named(const ProcessResult& r, const std::string& victim,
                                      const std::vector<std::string>& others) {
  const auto lines = lines_of(r.err);
  if (lines.empty()) return ::testing::AssertionFailure() << "nothing on stderr: " << r;
  for (const auto& line : lines) {
    if (!starts_with(line, "kesto-io: " + victim + ": ")) {
      return ::testing::AssertionFailure() << "a line not about " << victim << ": " << line << "\n" << r;
    }
  }
  for (const auto& other : others) {
    if (other != victim && contains(r.err, other)) {
      return ::testing::AssertionFailure() << "an intact key is named, " << other << ": " << r;
    }
  }
  return ::testing::AssertionSuccess();
}

// A generated set in a directory of its own, with its index as the library reads it and the
// bytes of the key file the damage tests spoil.
class SmallSet : public ::testing::Test {
 protected:
  void SetUp() override { make_set({}); }

  void make_set(const std::vector<std::string>& env) {
    ASSERT_TRUE(exits_with(generate(set_, env), 0));
    ASSERT_TRUE(kesto::read_galois_key_index(index_path_, index_)) << index_path_;
    ASSERT_EQ(index_.relin_keys.size(), kKeys);
    // The paths as the tool names them; an index written back from here holds them absolute.
    kesto_io_tool_test::resolve_in_set(set_, index_);
    victim_ = index_.relin_keys[kVictim].file;
    pristine_ = read_file(victim_);
    ASSERT_EQ(pristine_.size(), kFileSize);
  }

  std::vector<std::string> key_files() const {
    std::vector<std::string> files;
    for (const auto& key : index_.relin_keys) files.push_back(key.file);
    return files;
  }

  // verify and load both exit 1 and name the victim alone, one of their lines saying `says`.
  void expect_both_find_the_victim(const std::string& says = {}) const {
    for (const char* command : {"verify", "load"}) {
      SCOPED_TRACE(command);
      const ProcessResult r = kesto_io({command, index_path_});
      EXPECT_TRUE(exits_with(r, 1));
      EXPECT_TRUE(only_named(r, victim_, key_files()));
      if (!says.empty()) {
        EXPECT_TRUE(any_contains(lines_naming(r.err, victim_), says)) << says << "\n" << r;
      }
    }
  }

  void expect_both_pass() const {
    for (const char* command : {"verify", "load"}) {
      SCOPED_TRACE(command);
      const ProcessResult r = kesto_io({command, index_path_});
      EXPECT_TRUE(exits_with(r, 0));
      EXPECT_EQ(r.err, "");
    }
  }

  TempDir tmp_;
  const std::string set_ = tmp_.file("set");
  const std::string index_path_ = set_ + "/index.json";
  kesto::GaloisKeyIndex index_;
  std::string victim_;
  std::vector<uint8_t> pristine_;
};

// --- the header rule, directly --------------------------------------------------------------

// The first 96 bytes of key 1 of a set of 3 with seed 42 and 1000 bytes of data, and what its
// index says of it.
struct KeyPrefix {
  std::vector<uint8_t> bytes;
  kesto_tool::ExpectedKey expected;
};

KeyPrefix intact_prefix() {
  kesto::KeyFileHeader header;
  header.key_type = kesto_tool::kGeneratedKeyType;
  header.id0 = 1;
  header.id1 = kSeed;
  header.crc32 = 0xABCDEF01;
  kesto_tool::store_section_lengths(header, {kMetaSize, kKeySize});
  KeyPrefix prefix{std::vector<uint8_t>(kesto_tool::kGeneratedKeyPrefixSize), {}};
  std::memcpy(prefix.bytes.data(), &header, sizeof header);
  put_le(prefix.bytes, 64, 8, 1);
  put_le(prefix.bytes, 72, 8, kKeys);
  put_le(prefix.bytes, 80, 8, kSeed);
  put_le(prefix.bytes, 88, 8, kKeySize);
  prefix.expected = {1, kKeys, kKeySize, 0xABCDEF01, kFileSize};
  return prefix;
}

struct RuleCase {
  const char* name;
  std::function<void(KeyPrefix&)> edit;
  std::vector<std::string> mismatches;  // exactly these, in this order
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class HeaderRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(HeaderRule, NamesEveryFieldThatDisagreesAndNothingElse) {
  KeyPrefix prefix = intact_prefix();
  GetParam().edit(prefix);
  EXPECT_EQ(kesto_tool::key_file_mismatches(prefix.bytes.data(), prefix.bytes.size(), prefix.expected),
            GetParam().mismatches);
}

constexpr uint64_t kAllOnes = ~uint64_t{0};

INSTANTIATE_TEST_SUITE_P(
    Kesto, HeaderRule,
    ::testing::ValuesIn(std::vector<RuleCase>{
        {"intact", [](KeyPrefix&) {}, {}},
        {"magic", [](KeyPrefix& p) { p.bytes[0] ^= 0x01; }, {"header magic is 0x4648454A, a key file's is 0x4648454B"}},
        {"version", [](KeyPrefix& p) { put_le(p.bytes, 4, 2, 2); }, {"header version is 2, a key file's is 1"}},
        {"key_type_another_valid_one",
         [](KeyPrefix& p) { put_le(p.bytes, 6, 2, 3); },
         {"header key_type is 3, a generated key's is 1"}},
        {"header_size",
         [](KeyPrefix& p) { put_le(p.bytes, 8, 4, 128); },
         {"header header_size is 128, a key file's is 64"}},
        {"id0", [](KeyPrefix& p) { put_le(p.bytes, 12, 8, 5); }, {"header id0 is 5, the metadata says key 1"}},
        {"id1", [](KeyPrefix& p) { put_le(p.bytes, 20, 8, 7); }, {"header id1 is 7, the metadata says seed 42"}},
        {"metadata_length",
         [](KeyPrefix& p) { put_le(p.bytes, 28, 8, 33); },
         {"header metadata length is 33, the metadata section is 32 bytes",
          "1096 bytes, the header announces 64 + 33 + 1000"}},
        {"data_length_that_would_wrap",
         [](KeyPrefix& p) { put_le(p.bytes, 36, 8, kAllOnes); },
         {"header data length is 18446744073709551615, the metadata says 1000 bytes",
          "1096 bytes, the header announces 64 + 32 + 18446744073709551615"}},
        {"unused_caller_byte",
         [](KeyPrefix& p) { p.bytes[28 + 31] = 0x80; },
         {"header caller-defined byte 31 is 0x80, the tool keeps bytes 16-31 at 0"}},
        {"crc",
         [](KeyPrefix& p) { put_le(p.bytes, 60, 4, 1); },
         {"header crc32 is 0x00000001, the index says 0xABCDEF01"}},
        {"crc_not_recorded", [](KeyPrefix& p) { put_le(p.bytes, 60, 4, 0); }, {}},
        {"file_of_another_key",
         [](KeyPrefix& p) {
           put_le(p.bytes, 12, 8, 2);
           put_le(p.bytes, 64, 8, 2);
         },
         {"the metadata says key 2, the index lists the file as key 1"}},
        {"metadata_of_another_key",
         [](KeyPrefix& p) { put_le(p.bytes, 64, 8, 2); },
         {"header id0 is 1, the metadata says key 2", "the metadata says key 2, the index lists the file as key 1"}},
        {"index_lists_fewer_keys",
         [](KeyPrefix& p) { p.expected.key_count = 2; },
         {"the metadata says 3 keys, the index lists 2"}},
        {"index_key_component_bytes",
         [](KeyPrefix& p) { p.expected.data_bytes = 999; },
         {"the metadata says 1000 bytes of data, the index's key_component_bytes is 999"}},
        {"file_one_byte_short",
         [](KeyPrefix& p) { p.expected.file_size = kFileSize - 1; },
         {"1095 bytes, the header announces 64 + 32 + 1000"}},
        {"prefix_cut_short",
         [](KeyPrefix& p) { p.bytes.pop_back(); },
         {"95 bytes, too short for a key file header and its 32-byte metadata section"}},
    }),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// --- header damage found by verify and load ---------------------------------------------------

class HeaderByteFlipped : public SmallSet, public ::testing::WithParamInterface<size_t> {};

// The CRC covers bytes 64 to the end only; the header is checked field by field instead.
TEST_P(HeaderByteFlipped, EveryBitOfItIsFoundByVerifyAndByLoad) {
  const size_t byte = GetParam();
  for (int bit = 0; bit < 8; ++bit) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    std::vector<uint8_t> damaged = pristine_;
    damaged[byte] ^= static_cast<uint8_t>(1u << bit);
    write_file(victim_, damaged);
    expect_both_find_the_victim();
  }
  write_file(victim_, pristine_);
  expect_both_pass();
}

INSTANTIATE_TEST_SUITE_P(Kesto, HeaderByteFlipped, ::testing::Range<size_t>(0, kesto::kKeyFileHeaderSize),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return "byte_" + std::to_string(info.param);
                         });

TEST_F(SmallSet, AnUndamagedSetPasses) { expect_both_pass(); }

// A set whose data GPUDirect Storage wrote: its headers record no CRC (0).
class GdsWrittenSet : public SmallSet {
 protected:
  void SetUp() override { make_set({kWithCuFile}); }
};

// A flipped bit turns the 0 into a CRC that the index contradicts.
TEST_F(GdsWrittenSet, FlippedCrcBitsAreFound) {
  ASSERT_EQ(uint32_t{header_of(pristine_).crc32}, 0u) << "the data did not go through GPUDirect Storage";
  expect_both_pass();
  for (size_t byte = offsetof(kesto::KeyFileHeader, crc32); byte < kesto::kKeyFileHeaderSize; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("byte " + std::to_string(byte) + ", bit " + std::to_string(bit));
      std::vector<uint8_t> damaged = pristine_;
      damaged[byte] ^= static_cast<uint8_t>(1u << bit);
      write_file(victim_, damaged);
      expect_both_find_the_victim("header crc32 is ");
    }
  }
}

struct HeaderEdit {
  const char* name;
  size_t offset;  // of a little-endian field
  size_t width;
  uint64_t value;
  const char* says;
};
void PrintTo(const HeaderEdit& e, std::ostream* os) { *os << e.name; }

class HeaderFieldEdited : public SmallSet, public ::testing::WithParamInterface<HeaderEdit> {};

TEST_P(HeaderFieldEdited, VerifyAndLoadNameTheField) {
  const HeaderEdit& edit = GetParam();
  std::vector<uint8_t> damaged = pristine_;
  put_le(damaged, edit.offset, edit.width, edit.value);
  write_file(victim_, damaged);
  expect_both_find_the_victim(edit.says);
}

INSTANTIATE_TEST_SUITE_P(Kesto, HeaderFieldEdited,
                         ::testing::ValuesIn(std::vector<HeaderEdit>{
                             {"id0", 12, 8, 5, "header id0 is 5, the metadata says key 1"},
                             {"id1", 20, 8, 43, "header id1 is 43, the metadata says seed 42"},
                             {"key_type", 6, 2, 2, "header key_type is 2, a generated key's is 1"},
                             {"metadata_length", 28, 8, 31,
                              "header metadata length is 31, the metadata section is 32 bytes"},
                             {"data_length", 36, 8, 1001, "header data length is 1001, the metadata says 1000 bytes"},
                             {"unused_caller_byte", 28 + 16, 1, 0xFF,
                              "header caller-defined byte 16 is 0xFF, the tool keeps bytes 16-31 at 0"},
                             {"crc", 60, 4, 0x12345678, "header crc32 is 0x12345678, the index says "},
                         }),
                         [](const ::testing::TestParamInfo<HeaderEdit>& info) { return std::string(info.param.name); });

// The CRCs move with their files, so only the metadata can tell that the index has them in
// the wrong places.
TEST_F(SmallSet, KeysSwappedInTheIndexAreFound) {
  std::swap(index_.relin_keys[0], index_.relin_keys[1]);
  ASSERT_TRUE(kesto::write_galois_key_index(index_path_, index_));
  const std::string first = index_.relin_keys[0].file;
  for (const char* command : {"verify", "load"}) {
    SCOPED_TRACE(command);
    const ProcessResult r = kesto_io({command, index_path_});
    EXPECT_TRUE(exits_with(r, 1));
    EXPECT_TRUE(any_contains(lines_naming(r.err, first), "the metadata says key 1, the index lists the file as key 0"))
        << r;
    EXPECT_FALSE(contains(r.err, index_.relin_keys[2].file)) << r;
  }
}

TEST_F(SmallSet, AKeyDroppedFromTheIndexIsFound) {
  index_.relin_keys.pop_back();
  ASSERT_TRUE(kesto::write_galois_key_index(index_path_, index_));
  for (const char* command : {"verify", "load"}) {
    SCOPED_TRACE(command);
    const ProcessResult r = kesto_io({command, index_path_});
    EXPECT_TRUE(exits_with(r, 1));
    for (const auto& key : index_.relin_keys) {
      EXPECT_TRUE(any_contains(lines_naming(r.err, key.file), "the metadata says 3 keys, the index lists 2")) << r;
    }
  }
}

TEST_F(SmallSet, LoadJsonTellsWhichHeaderDisagrees) {
  std::vector<uint8_t> damaged = pristine_;
  put_le(damaged, 12, 8, 9);
  write_file(victim_, damaged);
  const ProcessResult r = kesto_io({"load", index_path_, "--json"});
  ASSERT_TRUE(exits_with(r, 1));
  EXPECT_TRUE(one_error_line(r));
  EXPECT_TRUE(any_contains(lines_naming(r.err, victim_), "header id0 is 9, the metadata says key 1")) << r;
  const json doc = json_of(r);
  ASSERT_FALSE(doc.is_discarded()) << r;
  EXPECT_EQ(doc.at("crc_ok"), true);
  EXPECT_EQ(doc.at("headers_ok"), false);
  const json& keys = doc.at("keys");
  ASSERT_EQ(keys.size(), kKeys);
  for (size_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    EXPECT_EQ(keys[k].at("header_ok"), k != kVictim);
    EXPECT_EQ(keys[k].at("crc_ok"), true);
  }
}

TEST_F(SmallSet, LoadJsonOfAnIntactSetSaysEveryHeaderAgrees) {
  const ProcessResult r = kesto_io({"load", index_path_, "--json"});
  ASSERT_TRUE(exits_with(r, 0));
  const json doc = json_of(r);
  ASSERT_FALSE(doc.is_discarded()) << r;
  EXPECT_EQ(doc.at("headers_ok"), true);
  for (const auto& key : doc.at("keys")) EXPECT_EQ(key.at("header_ok"), true) << key;
}

// --- inspect: a key file cut short, or not one KeyReader accepts -----------------------------

struct KeyFileShape {
  const char* name;
  std::function<void(const std::string& path, const std::vector<uint8_t>& generated)> make;
  bool valid;  // what KeyReader says of the header
  bool fills;  // the sections the header announces fill the file
};
void PrintTo(const KeyFileShape& s, std::ostream* os) { *os << s.name; }

class InspectKeyFileShape : public SmallSet, public ::testing::WithParamInterface<KeyFileShape> {};

// A header is valid exactly when KeyReader accepts it; sections that do not fill the file are
// shown as announced, and fail nothing, since only generate's files announce sections so.
TEST_P(InspectKeyFileShape, HeaderValidExactlyWhenKeyReaderAcceptsIt) {
  const KeyFileShape& shape = GetParam();
  const std::string path = tmp_.file("subject.bin");
  shape.make(path, pristine_);
  const std::string sections = "metadata 32 bytes, data 1000 bytes";
  {
    SCOPED_TRACE("text");
    const ProcessResult r = kesto_io({"inspect", path});
    ASSERT_TRUE(exits_with(r, shape.valid ? 0 : 1));
    EXPECT_TRUE(has_line(r, row("header valid", shape.valid ? "yes" : "no"))) << r;
    EXPECT_TRUE(has_line(r, row("sections", shape.fills ? sections : sections + " announced, not what the file holds")))
        << r;
    if (shape.valid) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(one_error_line(r));
      EXPECT_TRUE(any_contains(lines_naming(r.err, path), "the key file header is not valid")) << r;
    }
  }
  SCOPED_TRACE("--json");
  const ProcessResult r = kesto_io({"inspect", path, "--json"});
  ASSERT_TRUE(exits_with(r, shape.valid ? 0 : 1));
  const json doc = json_of(r);
  ASSERT_FALSE(doc.is_discarded()) << r;
  EXPECT_EQ(doc.at("valid"), shape.valid);
  EXPECT_EQ(doc.at("problems"), shape.valid ? json::array() : json::array({"the key file header is not valid"}));
  EXPECT_EQ(doc.at("announced_sections"), (json{{"meta", kMetaSize}, {"data", kKeySize}}));
  EXPECT_EQ(doc.at("sections"), shape.fills ? doc.at("announced_sections") : json());
}

void cut_to(const std::string& path, const std::vector<uint8_t>& generated, size_t size) {
  write_file(path, std::vector<uint8_t>(generated.begin(), generated.begin() + static_cast<std::ptrdiff_t>(size)));
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, InspectKeyFileShape,
    ::testing::ValuesIn(std::vector<KeyFileShape>{
        {"whole", [](const std::string& p, const std::vector<uint8_t>& g) { write_file(p, g); }, true, true},
        {"cut_inside_the_data", [](const std::string& p, const std::vector<uint8_t>& g) { cut_to(p, g, 500); }, true,
         false},
        {"header_alone", [](const std::string& p, const std::vector<uint8_t>& g) { cut_to(p, g, 64); }, true, false},
        {"one_byte_appended",
         [](const std::string& p, const std::vector<uint8_t>& g) {
           std::vector<uint8_t> longer = g;
           longer.push_back(0);
           write_file(p, longer);
         },
         true, false},
        {"key_type_0",
         [](const std::string& p, const std::vector<uint8_t>& g) {
           std::vector<uint8_t> bytes = g;
           put_le(bytes, 6, 2, 0);
           write_file(p, bytes);
         },
         false, true},
        {"header_size_128_and_cut",
         [](const std::string& p, const std::vector<uint8_t>& g) {
           std::vector<uint8_t> bytes(g.begin(), g.begin() + 500);
           put_le(bytes, 8, 4, 128);
           write_file(p, bytes);
         },
         false, false},
    }),
    [](const ::testing::TestParamInfo<KeyFileShape>& info) { return std::string(info.param.name); });

// Caller-defined bytes all 0 announce no lengths: such a key file is not called cut short.
TEST(InspectKeyFile, WithoutAnnouncedLengthsIsNotMeasured) {
  TempDir tmp;
  const std::string path = tmp.file("foreign.bin");
  kesto::KeyFileHeader header;
  header.key_type = 2;
  std::vector<uint8_t> bytes(sizeof header + 100, 0xAB);
  std::memcpy(bytes.data(), &header, sizeof header);
  write_file(path, bytes);
  const ProcessResult r = kesto_io({"inspect", path, "--json"});
  ASSERT_TRUE(exits_with(r, 0));
  const json doc = json_of(r);
  ASSERT_FALSE(doc.is_discarded()) << r;
  EXPECT_EQ(doc.at("valid"), true);
  EXPECT_EQ(doc.at("announced_sections"), json());
}

// --- inspect: a data file's alignment -------------------------------------------------------

struct AlignmentCase {
  unsigned align_log2;
  std::string text;  // of the "alignment" row
  json alignment;    // of the JSON header
};
void PrintTo(const AlignmentCase& c, std::ostream* os) { *os << "align_log2 " << c.align_log2; }

class InspectAlignment : public ::testing::TestWithParam<AlignmentCase> {};

// A small data file whose header claims `align_log2`: bytes no writer makes, put in by hand.
std::string data_file_claiming(const TempDir& tmp, unsigned align_log2) {
  const std::string path = tmp.file("entries.dat");
  kesto::DataFileWriter writer;
  const std::vector<uint8_t> entry = kesto_test::random_bytes(100, 7);
  EXPECT_TRUE(writer.open(path, "label", "note", fhe::core::DATA_ENTRY_TYPE{2}, 0));
  writer.append_entry("only", entry.data(), static_cast<uint32_t>(entry.size()), 0, 0);
  EXPECT_TRUE(writer.close());
  std::vector<uint8_t> bytes = read_file(path);
  bytes.at(offsetof(kesto::DataFileHeader, align_log2)) = static_cast<uint8_t>(align_log2);
  write_file(path, bytes);
  return path;
}

TEST_P(InspectAlignment, ShowsTheExponentWithoutShiftingByIt) {
  const AlignmentCase& c = GetParam();
  TempDir tmp;
  const std::string path = data_file_claiming(tmp, c.align_log2);

  const ProcessResult text = kesto_io({"inspect", path});
  ASSERT_TRUE(exits_with(text, 0));
  EXPECT_EQ(text.err, "");
  EXPECT_TRUE(has_line(text, row("alignment", c.text))) << text;

  const ProcessResult as_json = kesto_io({"inspect", path, "--json"});
  ASSERT_TRUE(exits_with(as_json, 0));
  const json doc = json_of(as_json);
  ASSERT_FALSE(doc.is_discarded()) << as_json;
  EXPECT_EQ(doc.at("header").at("align_log2"), c.align_log2);
  EXPECT_EQ(doc.at("header").at("alignment"), c.alignment);
}

std::string refused(unsigned align_log2) {
  return "2^" + std::to_string(align_log2) + ": an exponent no writer accepts (at most 31)";
}

INSTANTIATE_TEST_SUITE_P(Kesto, InspectAlignment,
                         ::testing::ValuesIn(std::vector<AlignmentCase>{
                             {0, "1 bytes", 1},
                             {12, "4096 bytes", 4096},
                             {31, "2147483648 bytes", uint64_t{1} << 31},
                             {32, refused(32), json()},
                             {63, refused(63), json()},
                             {64, refused(64), json()},
                             {65, refused(65), json()},
                             {255, refused(255), json()},
                         }),
                         [](const ::testing::TestParamInfo<AlignmentCase>& info) {
                           return "align_log2_" + std::to_string(info.param.align_log2);
                         });

// The line between shown and refused exponents is the writer's own.
TEST(InspectAlignmentBound, IsWhereTheWriterStopsAccepting) {
  TempDir tmp;
  kesto::DataFileWriter writer;
  EXPECT_TRUE(writer.open(tmp.file("largest.dat"), nullptr, nullptr, fhe::core::DATA_ENTRY_TYPE{0}, 31));
  EXPECT_TRUE(writer.close());
  kesto::DataFileWriter refusing;
  EXPECT_FALSE(refusing.open(tmp.file("too_large.dat"), nullptr, nullptr, fhe::core::DATA_ENTRY_TYPE{0}, 32));
}

// --- output that cannot be written ----------------------------------------------------------

struct OutputCase {
  const char* name;
  // "NEW" stands for a directory that does not exist yet, "INDEX", "KEY", "DATA" and
  // "MANY_ENTRIES" for files of the fixture.
  std::vector<std::string> args;
};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class OutputToAFullDevice : public SmallSet, public ::testing::WithParamInterface<OutputCase> {
 protected:
  void SetUp() override {
    SmallSet::SetUp();
    if (HasFatalFailure()) return;
    data_file_ = data_file_claiming(tmp_, 12);
    many_entries_ = tmp_.file("many.dat");
    kesto::DataFileWriter writer;
    ASSERT_TRUE(writer.open(many_entries_, "many", "entries", fhe::core::DATA_ENTRY_TYPE{2}, 0));
    const uint8_t byte = 1;
    // Far more lines than one stdio buffer holds, so a write fails before the last flush.
    for (int i = 0; i < 400; ++i) writer.append_entry(("entry_" + std::to_string(i)).c_str(), &byte, 1, 0, 0);
    ASSERT_TRUE(writer.close());
  }

  std::vector<std::string> args() {
    std::vector<std::string> args = GetParam().args;
    for (auto& arg : args) {
      if (arg == "NEW") arg = tmp_.file("new_" + std::to_string(++new_dirs_));
      if (arg == "INDEX") arg = index_path_;
      if (arg == "KEY") arg = victim_;
      if (arg == "DATA") arg = data_file_;
      if (arg == "MANY_ENTRIES") arg = many_entries_;
    }
    return args;
  }

  std::string data_file_;
  std::string many_entries_;
  int new_dirs_ = 0;
};

TEST_P(OutputToAFullDevice, FailsWithOneLineInTheSystemsWords) {
  const ProcessResult piped = kesto_io(args());
  ASSERT_TRUE(exits_with(piped, 0));
  ASSERT_FALSE(piped.out.empty()) << "nothing printed, so nothing to fail";

  const ProcessResult full = kesto_io(args(), {}, {}, "/dev/full");
  ASSERT_TRUE(exits_with(full, 1));
  EXPECT_TRUE(one_error_line(full));
  EXPECT_TRUE(contains(full.err, "stdout")) << full;
  EXPECT_TRUE(contains(full.err, std::strerror(ENOSPC))) << full;
}

INSTANTIATE_TEST_SUITE_P(Kesto, OutputToAFullDevice,
                         ::testing::ValuesIn(std::vector<OutputCase>{
                             {"generate", {"generate", "NEW", "--disks", "2", "--keys", "2", "--key-size", "100"}},
                             {"load", {"load", "INDEX"}},
                             {"load_json", {"load", "INDEX", "--json"}},
                             {"verify", {"verify", "INDEX"}},
                             {"inspect_key_file", {"inspect", "KEY"}},
                             {"inspect_key_file_json", {"inspect", "KEY", "--json"}},
                             {"inspect_data_file", {"inspect", "DATA"}},
                             {"inspect_data_file_json", {"inspect", "DATA", "--json"}},
                             {"inspect_index", {"inspect", "INDEX"}},
                             {"inspect_index_json", {"inspect", "INDEX", "--json"}},
                             {"inspect_many_entries", {"inspect", "MANY_ENTRIES"}},
                             {"inspect_many_entries_json", {"inspect", "MANY_ENTRIES", "--json"}},
                             {"program_help", {"--help"}},
                             {"load_help", {"load", "--help"}},
                             {"verify_help", {"verify", "-h"}},
                         }),
                         [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// A run that fails anyway still says that its output was lost, and keeps its status.
TEST_F(SmallSet, AFailingRunWithUnwritableOutputSaysBoth) {
  std::vector<uint8_t> damaged = pristine_;
  damaged[kFileSize - 1] ^= 0x01;
  write_file(victim_, damaged);
  const ProcessResult r = kesto_io({"verify", index_path_}, {}, {}, "/dev/full");
  ASSERT_TRUE(exits_with(r, 1));
  EXPECT_TRUE(any_contains(lines_naming(r.err, victim_), "CRC")) << r;
  EXPECT_TRUE(any_contains(lines_of(r.err), std::strerror(ENOSPC))) << r;
}

// Refused arguments print nothing on stdout: their status stays that of a usage error.
TEST(OutputToAFullDeviceUsage, KeepsTheUsageStatus) {
  const ProcessResult r = kesto_io({"load"}, {}, {}, "/dev/full");
  ASSERT_TRUE(exits_with(r, 2));
  EXPECT_TRUE(one_error_line(r));
  EXPECT_FALSE(contains(r.err, std::strerror(ENOSPC))) << r;
}

// --- failures in the system's words ---------------------------------------------------------

// Every "(errno=N)" on stderr is followed by the system's text for N.
::testing::AssertionResult every_errno_explained(const std::string& err) {
  static const std::string kOpen = "(errno=";
  for (size_t at = err.find(kOpen); at != std::string::npos; at = err.find(kOpen, at + 1)) {
    const size_t close = err.find(')', at);
    if (close == std::string::npos) return ::testing::AssertionFailure() << "unclosed errno in: " << err;
    const int number = std::stoi(err.substr(at + kOpen.size(), close - at - kOpen.size()));
    const std::string explained = ": " + std::string(std::strerror(number));
    if (err.compare(close + 1, explained.size(), explained) != 0) {
      return ::testing::AssertionFailure() << "errno " << number << " without \"" << explained << "\": " << err;
    }
  }
  return ::testing::AssertionSuccess();
}

struct WordsCase {
  const char* name;
  std::string text;
  std::string expected;
};
void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

class SystemWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(SystemWords, FollowAnErrnoAtTheEndOnly) {
  EXPECT_EQ(kesto_tool::with_system_words(GetParam().text), GetParam().expected);
}

const std::string kOpenFailed = "[FileTransport] Failed to open file: /no/such (errno=";

INSTANTIATE_TEST_SUITE_P(
    Kesto, SystemWords,
    ::testing::ValuesIn(std::vector<WordsCase>{
        {"file_transport", kOpenFailed + "2)", kOpenFailed + "2): " + std::strerror(ENOENT)},
        {"gds_transport", "[GdsTransport] Failed to open file: /f (errno=28)",
         std::string("[GdsTransport] Failed to open file: /f (errno=28): ") + std::strerror(ENOSPC)},
        {"errno_alone", "(errno=13)", std::string("(errno=13): ") + std::strerror(EACCES)},
        {"no_errno", "no number at all", "no number at all"},
        {"empty", "", ""},
        {"no_digits", "empty (errno=)", "empty (errno=)"},
        {"not_a_number", "not a number (errno=2x)", "not a number (errno=2x)"},
        {"negative", "negative (errno=-2)", "negative (errno=-2)"},
        {"not_at_the_end", "not at the end (errno=2) here", "not at the end (errno=2) here"},
        {"too_large", "far too large (errno=99999999999999999999)", "far too large (errno=99999999999999999999)"},
    }),
    [](const ::testing::TestParamInfo<WordsCase>& info) { return std::string(info.param.name); });

// Sizes as people read them: decimal and binary units both, rounded so that no figure shows its
// unit's base ("1000.00 kB"), and the exact count where one is asked for.
struct SizeCase {
  uint64_t bytes;
  const char* size;   // size_text
  const char* exact;  // bytes_text
};

TEST(SizeTexts, ShowDecimalAndBinaryUnits) {
  const SizeCase cases[] = {
      {0, "0 bytes", "0 bytes"},
      {1, "1 byte", "1 byte"},
      {999, "999 bytes", "999 bytes"},
      {1000, "1.00 kB (0.98 KiB)", "1000 bytes (1.00 kB, 0.98 KiB)"},
      {1024, "1.02 kB (1.00 KiB)", "1024 bytes (1.02 kB, 1.00 KiB)"},
      {999999, "1.00 MB (976.56 KiB)", "999999 bytes (1.00 MB, 976.56 KiB)"},
      {1048575, "1.05 MB (1.00 MiB)", "1048575 bytes (1.05 MB, 1.00 MiB)"},
      {4294973440, "4.29 GB (4.00 GiB)", "4294973440 bytes (4.29 GB, 4.00 GiB)"},
      {uint64_t{6} << 40, "6.60 TB (6.00 TiB)", "6597069766656 bytes (6.60 TB, 6.00 TiB)"},
      {UINT64_MAX, "18446.74 PB (16384.00 PiB)", "18446744073709551615 bytes (18446.74 PB, 16384.00 PiB)"},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(kesto_tool::size_text(c.bytes), c.size);
    EXPECT_EQ(kesto_tool::bytes_text(c.bytes), c.exact);
  }
}

TEST(CountedTexts, AreSingularForOneOnly) {
  EXPECT_EQ(kesto_tool::counted(0, "key"), "0 keys");
  EXPECT_EQ(kesto_tool::counted(1, "key"), "1 key");
  EXPECT_EQ(kesto_tool::counted(2, "key"), "2 keys");
  EXPECT_EQ(kesto_tool::counted(1, "directory", "directories"), "1 directory");
  EXPECT_EQ(kesto_tool::counted(4096, "directory", "directories"), "4096 directories");
  EXPECT_EQ(kesto_tool::counted(11, "file"), "11 files");
}

kesto::GaloisKeyIndex index_of_one_key(const std::string& file, uint64_t size) {
  kesto::GaloisKeyIndex index;
  index.poly_modulus_degree = 16384;
  index.coeff_modulus_size = 3;
  index.key_component_bytes = kKeySize;
  kesto::GaloisKeyIndex::RelinKeyEntry key;
  key.file = file;
  key.size = size;
  index.relin_keys.push_back(key);
  return index;
}

// A key file missing with its directory: the tool's own report of the system's error.
TEST(SystemWordsOfFailures, AKeyInAMissingDirectory) {
  TempDir tmp;
  const std::string key = tmp.file("gone/key.bin");
  const std::string index = tmp.file("index.json");
  ASSERT_TRUE(kesto::write_galois_key_index(index, index_of_one_key(key, kFileSize)));
  for (const char* command : {"verify", "load"}) {
    SCOPED_TRACE(command);
    const ProcessResult r = kesto_io({command, index});
    ASSERT_TRUE(exits_with(r, 1));
    EXPECT_TRUE(any_contains(lines_naming(r.err, key), std::strerror(ENOENT))) << r;
    EXPECT_FALSE(contains(r.err, "errno")) << r;
  }
}

// A file that is there but refuses to be opened for reading even by root: the tool opens each
// key file itself before anything reads it, and names the system's words for the refusal.
TEST(SystemWordsOfFailures, AKeyFileThatCannotBeOpened) {
  const std::string key = "/proc/sys/vm/drop_caches";  // written to, never read
  const int fd = ::open(key.c_str(), O_RDONLY);
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (fd >= 0 || error != EACCES) GTEST_SKIP() << key << " is readable here, or missing";
  TempDir tmp;
  const std::string index = tmp.file("index.json");
  ASSERT_TRUE(kesto::write_galois_key_index(index, index_of_one_key(key, fs::file_size(key))));
  const ProcessResult r = kesto_io({"verify", index});
  ASSERT_TRUE(exits_with(r, 1));
  EXPECT_TRUE(any_contains(lines_naming(r.err, key), "cannot open: " + std::string(std::strerror(EACCES)))) << r;
  EXPECT_TRUE(every_errno_explained(r.err));
}

// ---- memory running out ------------------------------------------------------------------

struct ChildOutcome {
  bool exited = false;
  int status = -1;  // when exited
  std::string err;
};

// Runs `body` in a child process in which the `k`-th allocation from then on fails, with
// logging off (a log line's own allocation is the logger's to survive); returns how the child
// ended and what it wrote on stderr.
template <typename Body>
ChildOutcome with_failing_allocation(long k, Body body) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[0]);
    ::alarm(60);
    spdlog::set_level(spdlog::level::off);
    allocations = 0;
    fail_at = k;
    const int status = body();
    fail_at = 0;
    std::fflush(stderr);
    ::_exit(status);
  }
  ::close(ends[1]);
  ChildOutcome outcome;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) outcome.err.append(buffer, static_cast<size_t>(n));
  ::close(ends[0]);
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    outcome.exited = true;
    outcome.status = WEXITSTATUS(status);
  }
  return outcome;
}

// Memory running out anywhere in reading a key index, the library's part of it included, ends
// the subcommand with exit status 1 and "kesto-io: out of memory while WHAT", never with an
// abort or with a message that blames the index. Every allocation of the read fails in turn.
TEST(OutOfMemory, AnywhereInReadingAnIndexEndsWithOneLineAndStatusOne) {
  TempDir tmp;
  const std::string index = tmp.file("index.json");
  kesto::GaloisKeyIndex keys = index_of_one_key(tmp.file("disk0/key_00000.g1.bin"), kFileSize);
  keys.disk_paths = {tmp.file("disk0"), tmp.file("disk1")};
  keys.relin_keys.push_back(keys.relin_keys[0]);
  keys.relin_keys.back().file = "disk1/key_00001.g1.bin";
  ASSERT_TRUE(kesto::write_galois_key_index(index, keys));
  const auto subcommand = [&] {
    try {
      return kesto_tool::reporting_out_of_memory("reading the key index", index, [&] {
        const kesto::GaloisKeyIndex loaded = kesto_tool::load_key_index(index);
        return loaded.relin_keys.size() == 2 ? kesto_tool::kExitOk : 3;
      });
    } catch (const kesto_tool::ToolError& error) {
      std::fprintf(stderr, "kesto-io: %s\n", error.what());
      return kesto_tool::kExitFailure;
    }
  };
  // The allocations of a read that does not fail, counted in a child of its own too.
  const ChildOutcome unfailed = with_failing_allocation(-1, [&] {
    const int status = subcommand();
    return status == kesto_tool::kExitOk ? static_cast<int>(std::min<long>(allocations.load(), 250)) : 255;
  });
  ASSERT_TRUE(unfailed.exited);
  ASSERT_NE(unfailed.status, 255) << unfailed.err;
  const long count = unfailed.status;
  ASSERT_GT(count, 10) << "the read was not counted";
  const std::string report = "kesto-io: out of memory while reading the key index " + index + "\n";
  long reported = 0;
  for (long k = 1; k <= count; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(count));
    const ChildOutcome outcome = with_failing_allocation(k, subcommand);
    ASSERT_TRUE(outcome.exited) << "killed (std::terminate aborts): " << outcome.err;
    if (outcome.status == kesto_tool::kExitOk) continue;  // an allocation whose failure is survived
    EXPECT_EQ(outcome.status, kesto_tool::kExitFailure);
    EXPECT_EQ(outcome.err, report);
    ++reported;
  }
  EXPECT_GE(reported, count / 2) << "most failures went unreported";
}

}  // namespace
