#include "common/io/keystore/data_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using fhe::core::DATA_ENTRY_TYPE;
using fhe::core::DATA_LUT_ENTRY;
using kesto_test::LogCapture;
using kesto_test::random_bytes;
using kesto_test::read_file;
using kesto_test::TempDir;
using kesto_test::write_file;

constexpr auto kErr = spdlog::level::err;

uint64_t u64_at(const std::vector<uint8_t>& bytes, size_t offset) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value |= uint64_t{bytes.at(offset + i)} << (8 * i);
  return value;
}

uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint32_t>(u64_at(bytes, offset) & 0xFFFFFFFFu);
}

void put_u64(std::vector<uint8_t>& bytes, size_t offset, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

std::string text_of(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

class DataFileTest : public kesto_test::NoDescriptorLeak {
 protected:
  struct Entry {
    std::string name;
    std::vector<uint8_t> bytes;
  };

  // Writes `entries` with the given alignment and entry type; returns the writer's LUT.
  std::vector<DATA_LUT_ENTRY> write(const std::string& path, uint8_t align_log2, const std::vector<Entry>& entries,
                                    uint8_t type = 2) {
    kesto::DataFileWriter writer;
    EXPECT_TRUE(writer.open(path, "label", "note", DATA_ENTRY_TYPE{type}, align_log2));
    for (const Entry& entry : entries) {
      writer.append_entry(entry.name.c_str(), entry.bytes.data(), static_cast<uint32_t>(entry.bytes.size()), 1, 2);
    }
    EXPECT_TRUE(writer.close());
    return writer.lut;
  }

  std::string sample_path() {
    const std::string path = dir_.file("sample.dat");
    write(path, 12, sample_);
    return path;
  }

  const std::vector<Entry> sample_ = {{"first", random_bytes(5000, 1)}, {"second", random_bytes(100, 2)}};
  TempDir dir_;
};

// Offsets, padding and LUT records as they lie in the file.
TEST_F(DataFileTest, AlignedLayoutOfTwoEntries) {
  const std::string path = sample_path();
  const std::vector<uint8_t> file = read_file(path);
  ASSERT_EQ(file.size(), 16448u);
  EXPECT_EQ(std::memcmp(file.data(), "!QOVFHE\0", 8), 0);
  EXPECT_EQ(file[14], 2);               // entry_type
  EXPECT_EQ(file[15], 12);              // align_log2
  EXPECT_EQ(u64_at(file, 16), 2u);      // entry_count
  EXPECT_EQ(u64_at(file, 24), 16384u);  // lut_offset
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 4096, file.begin() + 9096), sample_[0].bytes);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 9096, file.begin() + 12288), std::vector<uint8_t>(3192, 0));
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 12288, file.begin() + 12388), sample_[1].bytes);

  struct Record {
    const char* name;
    uint32_t size;
    uint64_t offset;
  };
  const Record records[] = {{"first", 5000, 4096}, {"second", 100, 12288}};
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(records[i].name);
    const size_t at = 16384 + 32 * i;
    EXPECT_EQ(text_of(reinterpret_cast<const char*>(&file[at]), 16), records[i].name);
    EXPECT_EQ(u32_at(file, at + 16), i);
    EXPECT_EQ(u32_at(file, at + 20), records[i].size);
    EXPECT_EQ(file[at + 24], 1);  // attr0
    EXPECT_EQ(file[at + 25], 2);  // attr1
    EXPECT_EQ(u64_at(file, at + 24) >> 16, records[i].offset);
  }
}

TEST_F(DataFileTest, EntriesReadBackInAnyOrder) {
  kesto::DataFileReader reader;
  ASSERT_TRUE(reader.open(sample_path()));
  ASSERT_EQ(reader.lut.size(), 2u);
  for (int i : {1, 0, 1}) {
    std::vector<uint8_t> back(reader.lut[i].size);
    ASSERT_TRUE(reader.read_entry(reader.lut[i], back.data()));
    EXPECT_EQ(back, sample_[i].bytes);
  }
  EXPECT_EQ(reader.header.entry_count, 2u);
  EXPECT_EQ(text_of(reader.header.label, 48), "label");
  EXPECT_EQ(text_of(reader.header.note, 40), "note");
}

TEST_F(DataFileTest, WithoutAlignmentEntriesFollowOneAnother) {
  const std::vector<DATA_LUT_ENTRY> lut =
      write(dir_.file("packed.dat"), 0, {{"a", random_bytes(7)}, {"b", random_bytes(13)}, {"c", {}}});
  ASSERT_EQ(lut.size(), 3u);
  EXPECT_EQ(lut[0].offset, 4096u);
  EXPECT_EQ(lut[1].offset, 4103u);
  EXPECT_EQ(lut[2].offset, 4116u);
  EXPECT_EQ(read_file(dir_.file("packed.dat")).size(), 4116u + 3 * 32);
}

TEST_F(DataFileTest, HeaderFieldsAndBoundedTexts) {
  const std::string label48(48, 'L');
  const std::string note50(50, 'N');
  const std::string path = dir_.file("texts.dat");
  kesto::DataFileWriter writer;
  std::timespec before{};
  std::timespec_get(&before, TIME_UTC);
  ASSERT_TRUE(writer.open(path, label48.c_str(), note50.c_str(), DATA_ENTRY_TYPE{0}, 3));
  const uint8_t byte = 9;
  EXPECT_EQ(writer.append_entry("twenty_characters_xx", &byte, 1, 300, -1), 0u);
  EXPECT_EQ(writer.append_entry("x", &byte, 1, 0, 0), 1u);
  ASSERT_TRUE(writer.close());

  const DATA_LUT_ENTRY& entry = writer.lut[0];
  EXPECT_EQ(text_of(entry.name, 16), "twenty_characte");
  EXPECT_EQ(entry.name[15], '\0');
  EXPECT_EQ(entry.attr0, 44u);
  EXPECT_EQ(entry.attr1, 255u);
  EXPECT_EQ(writer.lut[1].offset, 4104u);

  const std::vector<uint8_t> file = read_file(path);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[48]), 48), label48);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[96]), 40), note50.substr(0, 40));
  EXPECT_EQ(u32_at(file, 8) & 0xFFFFFFu, 0u);  // reserved32 and reserved16
  EXPECT_EQ(file[12] | file[13], 0);
  const auto closed_sec = static_cast<int64_t>(u64_at(file, 32));
  const auto closed_nsec = static_cast<int64_t>(u64_at(file, 40));
  EXPECT_GE(closed_sec, static_cast<int64_t>(before.tv_sec));
  EXPECT_LE(closed_sec, static_cast<int64_t>(before.tv_sec) + 60);
  EXPECT_GE(closed_nsec, 0);
  EXPECT_LE(closed_nsec, 999999999);
}

// The close time is stored to the nanosecond: the pair (closed_sec, closed_nsec) lies between
// the clock read just before close() and the one just after it.
TEST_F(DataFileTest, CloseStoresItsTimeToTheNanosecond) {
  const std::string path = dir_.file("timed.dat");
  kesto::DataFileWriter writer;
  ASSERT_TRUE(writer.open(path, nullptr, nullptr, DATA_ENTRY_TYPE{2}, 0));
  std::timespec before{};
  std::timespec after{};
  std::timespec_get(&before, TIME_UTC);
  ASSERT_TRUE(writer.close());
  std::timespec_get(&after, TIME_UTC);

  const std::vector<uint8_t> file = read_file(path);
  const auto closed = std::make_pair(static_cast<int64_t>(u64_at(file, 32)), static_cast<int64_t>(u64_at(file, 40)));
  EXPECT_LE(std::make_pair(static_cast<int64_t>(before.tv_sec), static_cast<int64_t>(before.tv_nsec)), closed);
  EXPECT_LE(closed, std::make_pair(static_cast<int64_t>(after.tv_sec), static_cast<int64_t>(after.tv_nsec)));
  EXPECT_EQ(closed, std::make_pair(writer.header.closed_sec, writer.header.closed_nsec));
}

TEST_F(DataFileTest, NullTextsLeaveTheirFieldsZero) {
  const std::string path = dir_.file("null.dat");
  kesto::DataFileWriter writer;
  ASSERT_TRUE(writer.open(path, nullptr, nullptr, DATA_ENTRY_TYPE{2}, 0));
  ASSERT_TRUE(writer.close());
  const std::vector<uint8_t> file = read_file(path);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 48, file.end()), std::vector<uint8_t>(88, 0));
}

// The writer stores any type; the reader accepts only 0 and 2. A file without entries is the
// header alone, its LUT offset past its end.
TEST_F(DataFileTest, EntryTypesTheReaderAccepts) {
  for (const int type : {0, 1, 2, 3, 255}) {
    SCOPED_TRACE(type);
    const std::string path = dir_.file("type" + std::to_string(type) + ".dat");
    write(path, 12, {}, static_cast<uint8_t>(type));
    ASSERT_EQ(read_file(path).size(), 136u);
    LogCapture log;
    kesto::DataFileReader reader;
    const bool accepted = type == 0 || type == 2;
    EXPECT_EQ(reader.open(path), accepted);
    EXPECT_EQ(reader.header.lut_offset, 4096u);
    EXPECT_EQ(reader.header.entry_count, 0u);
    EXPECT_TRUE(reader.lut.empty());
    EXPECT_EQ(log.count(kErr, "[io] Unknown entry type " + std::to_string(type) + " in " + path), accepted ? 0u : 1u);
  }
}

// Files broken by editing bytes of a valid one: each is refused with its message, and a LUT
// that the file cannot hold is refused before anything is allocated for it.
TEST_F(DataFileTest, DamagedFilesAreRefused) {
  constexpr size_t kWhole = std::numeric_limits<size_t>::max();
  constexpr int kNoPatch = -1;
  struct Case {
    const char* what;
    size_t length;  // the first `length` bytes of the valid file
    int patch_at;   // a 64-bit field to overwrite
    uint64_t value;
    std::string message;  // before the path; empty: no message
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const std::string invalid_lut = "[io] Invalid LUT in data file: ";
  const std::vector<Case> cases = {
      {"empty file", 0, kNoPatch, 0, ""},
      {"short header", 135, kNoPatch, 0, ""},
      {"wrong magic", kWhole, 0, 0x00454846564F5123ull, "[io] Invalid magic in data file: "},
      {"one record more than the file holds", kWhole, 16, 3, invalid_lut},
      {"absurd count", kWhole, 16, uint64_t{1} << 60, invalid_lut},
      {"count whose byte size wraps around", kWhole, 16, (uint64_t{1} << 59) + 1, invalid_lut},
      {"count of all ones", kWhole, 16, max, invalid_lut},
      {"LUT past the end", kWhole, 24, 16449, invalid_lut},
      {"LUT offset near 2^64", kWhole, 24, max - 31, invalid_lut},
      {"LUT cut short", 16447, kNoPatch, 0, invalid_lut},
  };
  const std::vector<uint8_t> valid = read_file(sample_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes(valid.begin(), valid.begin() + std::min(c.length, valid.size()));
    if (c.patch_at != kNoPatch) put_u64(bytes, static_cast<size_t>(c.patch_at), c.value);
    const std::string path = dir_.file("damaged.dat");
    write_file(path, bytes);

    LogCapture log;
    kesto::DataFileReader reader;
    EXPECT_FALSE(reader.open(path));
    if (c.message.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(log.count(kErr, c.message + path), 1u);
      EXPECT_EQ(log.lines().size(), 1u);
    }
  }
}

TEST_F(DataFileTest, MissingFileIsRefusedWithoutMessage) {
  LogCapture log;
  kesto::DataFileReader reader;
  EXPECT_FALSE(reader.open(dir_.file("missing.dat")));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DataFileTest, FileWhoseWriterNeverClosedItHasNoMagic) {
  const std::string path = dir_.file("unclosed.dat");
  {
    kesto::DataFileWriter writer;
    ASSERT_TRUE(writer.open(path, "label", nullptr, DATA_ENTRY_TYPE{2}, 0));
    const auto bytes = random_bytes(10);
    writer.append_entry("e", bytes.data(), 10, 0, 0);
    writer.out.flush();
  }
  LogCapture log;
  kesto::DataFileReader reader;
  EXPECT_FALSE(reader.open(path));
  EXPECT_EQ(log.count(kErr, "[io] Invalid magic in data file: " + path), 1u);
}

// One failed read leaves the reader as good as before.
TEST_F(DataFileTest, ReadEntryFailureDoesNotPoisonLaterReads) {
  kesto::DataFileReader reader;
  ASSERT_TRUE(reader.open(sample_path()));
  const DATA_LUT_ENTRY good = reader.lut[1];
  std::vector<uint8_t> back(good.size);

  DATA_LUT_ENTRY beyond = good;
  beyond.offset = 16448 - 10;  // the last 10 bytes and 90 beyond the end
  EXPECT_FALSE(reader.read_entry(beyond, back.data()));
  beyond.offset = uint64_t{1} << 47;
  EXPECT_FALSE(reader.read_entry(beyond, back.data()));

  ASSERT_TRUE(reader.read_entry(good, back.data()));
  EXPECT_EQ(back, sample_[1].bytes);

  // A record of the caller's own making: the middle of the first entry.
  DATA_LUT_ENTRY part{};
  part.offset = 4096 + 1000;
  part.size = 16;
  std::vector<uint8_t> middle(16);
  ASSERT_TRUE(reader.read_entry(part, middle.data()));
  EXPECT_EQ(middle, std::vector<uint8_t>(sample_[0].bytes.begin() + 1000, sample_[0].bytes.begin() + 1016));
}

TEST_F(DataFileTest, CloseEmptiesTheLutAndEndsReading) {
  kesto::DataFileReader reader;
  ASSERT_TRUE(reader.open(sample_path()));
  const DATA_LUT_ENTRY kept = reader.lut[0];
  reader.close();
  EXPECT_TRUE(reader.lut.empty());
  EXPECT_EQ(reader.header.entry_count, 2u);
  std::vector<uint8_t> back(kept.size);
  EXPECT_FALSE(reader.read_entry(kept, back.data()));

  ASSERT_TRUE(reader.open(sample_path()));  // and it opens again
  EXPECT_EQ(reader.lut.size(), 2u);
}

// A reader in use keeps its file: a second open() is refused and changes nothing, until
// close(). A failed open leaves no file in use, so the next open() proceeds.
TEST_F(DataFileTest, OpenWhileAFileIsOpenIsRefused) {
  const std::string first = sample_path();
  const std::string second = dir_.file("second.dat");
  write(second, 0, {{"only", random_bytes(10, 3)}});
  const std::string damaged = dir_.file("damaged.dat");
  std::vector<uint8_t> bytes = read_file(second);
  bytes[0] ^= 0xFF;
  write_file(damaged, bytes);

  kesto::DataFileReader reader;
  ASSERT_TRUE(reader.open(first));
  const std::vector<uint8_t> header_before(reinterpret_cast<const uint8_t*>(&reader.header),
                                           reinterpret_cast<const uint8_t*>(&reader.header + 1));
  for (const std::string& other : {second, first, damaged}) {
    SCOPED_TRACE(other);
    LogCapture log;
    EXPECT_FALSE(reader.open(other));
    EXPECT_TRUE(log.lines().empty()) << "nothing of the other file was read";
    ASSERT_EQ(reader.lut.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&reader.header),
                                   reinterpret_cast<const uint8_t*>(&reader.header + 1)),
              header_before);
    std::vector<uint8_t> back(reader.lut[1].size);
    ASSERT_TRUE(reader.read_entry(reader.lut[1], back.data()));
    EXPECT_EQ(back, sample_[1].bytes) << "the first file is still the one read";
  }

  reader.close();
  EXPECT_FALSE(reader.open(damaged));
  ASSERT_TRUE(reader.open(second)) << "a failed open left a file in use";
  ASSERT_EQ(reader.lut.size(), 1u);
  EXPECT_EQ(text_of(reader.lut[0].name, 16), "only");
}

// A writer opened again starts its new file from an empty LUT.
TEST_F(DataFileTest, ReopenedWriterStartsAfresh) {
  kesto::DataFileWriter writer;
  const auto bytes = random_bytes(64);
  ASSERT_TRUE(writer.open(dir_.file("one.dat"), nullptr, nullptr, DATA_ENTRY_TYPE{2}, 4));
  writer.append_entry("a", bytes.data(), 64, 0, 0);
  writer.append_entry("b", bytes.data(), 64, 0, 0);
  ASSERT_TRUE(writer.close());
  EXPECT_EQ(writer.lut.size(), 2u);  // kept after close

  ASSERT_TRUE(writer.open(dir_.file("two.dat"), nullptr, nullptr, DATA_ENTRY_TYPE{2}, 4));
  EXPECT_EQ(writer.append_entry("c", bytes.data(), 64, 0, 0), 0u);
  ASSERT_TRUE(writer.close());

  kesto::DataFileReader reader;
  ASSERT_TRUE(reader.open(dir_.file("two.dat")));
  ASSERT_EQ(reader.lut.size(), 1u);
  EXPECT_EQ(text_of(reader.lut[0].name, 16), "c");
}

TEST_F(DataFileTest, OpenRefusesAlignmentsBeyond31Bits) {
  kesto::DataFileWriter writer;
  EXPECT_FALSE(writer.open(dir_.file("wide.dat"), nullptr, nullptr, DATA_ENTRY_TYPE{2}, 32));
  EXPECT_FALSE(writer.open(dir_.file("wide.dat"), nullptr, nullptr, DATA_ENTRY_TYPE{2}, 255));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("wide.dat")));
  EXPECT_TRUE(writer.open(dir_.file("wide.dat"), nullptr, nullptr, DATA_ENTRY_TYPE{2}, 31));
  EXPECT_TRUE(writer.close());
}

TEST_F(DataFileTest, WriterReportsFilesItCannotOpen) {
  kesto::DataFileWriter writer;
  EXPECT_FALSE(writer.open(dir_.file("no/such/dir.dat"), nullptr, nullptr, DATA_ENTRY_TYPE{2}, 0));
  EXPECT_TRUE(writer.close());  // nothing open, nothing failed
}

TEST_F(DataFileTest, CloseReportsAFullDisk) {
  kesto::DataFileWriter writer;
  ASSERT_TRUE(writer.open("/dev/full", nullptr, nullptr, DATA_ENTRY_TYPE{2}, 0));
  const auto bytes = random_bytes(100);
  writer.append_entry("e", bytes.data(), 100, 0, 0);
  EXPECT_FALSE(writer.close());
}

// The LUT holds 48 bits of offset. An entry that starts beyond them must fail the file instead of
// being recorded at a wrapped offset that points at the first bytes of the file. tmpfs takes
// sparse files that large; the disk under /tmp may not.
TEST_F(DataFileTest, AnEntryBeyondTheLutsOffsetRangeFailsTheFile) {
  const std::string path = "/dev/shm/kesto_io_test_" + std::to_string(::getpid()) + "_far.dat";
  struct Remove {
    std::string path;
    ~Remove() { std::remove(path.c_str()); }
  } remove_later{path};
  constexpr uint64_t kLimit = uint64_t{1} << 48;
  const auto bytes = random_bytes(16);
  const auto far_writer = [&](uint64_t position) {
    auto writer = std::make_unique<kesto::DataFileWriter>();
    if (!writer->open(path, nullptr, nullptr, DATA_ENTRY_TYPE{2}, 12)) return writer;
    writer->out.seekp(static_cast<std::streamoff>(position));
    return writer;
  };
  {
    auto writer = far_writer(kLimit - 8192);
    writer->append_entry("last", bytes.data(), 16, 0, 0);
    if (!writer->close()) GTEST_SKIP() << "no file system here takes a sparse file of 2^48 bytes";
    kesto::DataFileReader reader;
    ASSERT_TRUE(reader.open(path));
    ASSERT_EQ(reader.lut.size(), 1u);
    EXPECT_EQ(uint64_t{reader.lut[0].offset}, kLimit - 8192);
  }
  auto writer = far_writer(kLimit - 4096);
  EXPECT_EQ(writer->append_entry("fits", bytes.data(), 16, 0, 0), 0u);
  EXPECT_EQ(writer->append_entry("beyond", bytes.data(), 16, 0, 0), 1u);
  ASSERT_EQ(writer->lut.size(), 2u) << "the record is added all the same";
  EXPECT_EQ(uint64_t{writer->lut[1].offset}, 0u);
  EXPECT_FALSE(writer->close());
  kesto::DataFileReader reader;
  EXPECT_FALSE(reader.open(path)) << "a file with an offset it cannot describe must never open";
}

// A file-size limit stops the writer part-way through its entries. In a child process, so
// that the limit binds nothing else.
TEST_F(DataFileTest, WriteFailingPartWayLeavesAFileThatNeverOpens) {
  const std::string path = dir_.file("limited.dat");
  const int status = kesto_test::exit_status_with_file_size_limit(20000, [&] {
    kesto::DataFileWriter writer;
    if (!writer.open(path, nullptr, nullptr, DATA_ENTRY_TYPE{2}, 12)) return 2;
    const auto bytes = random_bytes(6000);
    for (int i = 0; i < 8; ++i) writer.append_entry("e", bytes.data(), 6000, 0, 0);
    return writer.close() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "close() must report the failed writes";

  LogCapture log;
  kesto::DataFileReader reader;
  EXPECT_FALSE(reader.open(path));
  EXPECT_EQ(log.count(kErr, "[io] Invalid magic in data file: " + path), 1u);
}

// The packed word of a LUT record as the file holds it.
TEST(DataLutEntryTest, PackedWordLayout) {
  DATA_LUT_ENTRY entry{};
  entry.attr0 = 0xA1;
  entry.attr1 = 0xB2;
  entry.offset = 0x123456789ABCull;
  uint64_t word = 0;
  std::memcpy(&word, reinterpret_cast<const uint8_t*>(&entry) + 24, 8);
  EXPECT_EQ(word, 0x123456789ABCB2A1ull);
}

}  // namespace
