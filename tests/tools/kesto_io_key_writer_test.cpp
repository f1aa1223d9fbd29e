// Key sets that kesto-io did not generate: key files written through kesto::KeyWriter over
// rtio::open_writer, as the runtime writes its keys, and indexed with write_galois_key_index.
// load and verify give them the checks of the key file format and say so; inspect calls a header
// valid exactly when KeyReader accepts it; an index CRC of 0 ("not computed") is not checked.
// And a library caller that reads a generated set's index from another working directory finds
// its files through GaloisKeyIndex::path_of.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/io/bulk_reader.h"
#include "common/io/crc32.h"
#include "common/io/io_transport.h"
#include "common/io/keystore/galois_key_index.h"
#include "common/io/keystore/key_file.h"
#include "support/run_process.h"
#include "support/test_support.h"
#include "tools/kesto_io_support.h"

namespace {

namespace fs = std::filesystem;
using kesto_io_tool_test::any_contains;
using kesto_io_tool_test::clean_json_run;
using kesto_io_tool_test::crc_text;
using kesto_io_tool_test::exits_with;
using kesto_io_tool_test::kesto_io;
using kesto_io_tool_test::lines_naming;
using kesto_io_tool_test::lines_of;
using kesto_io_tool_test::starts_with;
using kesto_test::DeviceBuffer;
using kesto_test::ProcessResult;
using kesto_test::random_bytes;
using kesto_test::read_file;
using kesto_test::TempDir;
using kesto_test::write_file;
using nlohmann::json;

// Writes small key sets through the library's own writer, runs the tool on them and compares its
// exit status, text and JSON with what those files should yield. write_key makes one file, and
// write_set makes three over two disk directories together with their index. The
// WrittenByKeyWriter fixture does this afresh for each layout, with and without recorded CRCs. The
// damage tests overwrite one byte of a finished file, so that a check has something to find. The
// last two tests start from the tool's own generate command: one clears a CRC in the index, the
// other reads the set through the library from a changed working directory.
constexpr size_t kKeys = 3;

// How a writer other than kesto-io lays out its key files.
struct Layout {
  // Becomes part of the gtest case name, so it may hold only letters, digits and underscores and
  // must be unique among the layouts.
  const char* name;
  uint16_t key_type;
  std::string caller_defined;  // up to 32 bytes; the rest 0
  // With 0, write_key leaves out the write_meta call altogether instead of passing it an empty
  // buffer.
  size_t meta_bytes;
  size_t data_bytes;
};

// Built once, on the first call, and handed out by reference. The order matters:
// DamagedByKeyWriter takes element 0 and its byte offsets fit only that layout, with its 48 bytes
// of metadata.
const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = {
      {"key_type_2_labelled_48_byte_metadata", 2, "galois rot=+5", 48, 4000},
      {"zero_caller_defined_32_byte_metadata", 1, "", 32, 3000},
      {"key_type_3_without_metadata", 3, "", 0, 5000},
  };
  return all;
}

// One key file written as the runtime writes one; returns its length, the writer's header in
// `header`.
uint64_t write_key(const std::string& path, const Layout& layout, uint64_t id, kesto::KeyFileHeader& header) {
  // Metadata is seeded with 100 + id and data with 200 + id, so the three keys of a set differ
  // from each other, yet a rerun writes the same bytes. A reader that mixed up two files would
  // therefore show a wrong CRC.
  const std::vector<uint8_t> meta = random_bytes(layout.meta_bytes, 100 + id);
  const DeviceBuffer data(layout.data_bytes, random_bytes(layout.data_bytes, 200 + id));
  const auto file = rtio::open_writer(path, rtio::IoLoc::device, rtio::IoPolicy::staged);
  kesto::KeyWriter writer(*file);
  // The header fields have to be filled in before write_header.
  writer.header.key_type = layout.key_type;
  writer.header.id0 = 1000 + id;
  writer.header.id1 = 77;
  // Copies just the characters of the label, with no terminator. A label longer than the 32-byte
  // field would write past its end, so new layouts must keep within that length.
  std::memcpy(writer.header.caller_defined, layout.caller_defined.data(), layout.caller_defined.size());
  EXPECT_TRUE(writer.write_header());
  if (layout.meta_bytes != 0) {
    EXPECT_TRUE(writer.write_meta(meta.data(), meta.size()));
  }
  EXPECT_TRUE(writer.write_gpu_data(data.get(), data.size()));
  // Called after the last section is written and before sync and close. The length it returns
  // becomes the key's size in the index.
  const uint64_t length = writer.finish();
  EXPECT_TRUE(file->sync());
  EXPECT_TRUE(file->close());
  // Copied only after finish, because write_set takes the CRC for the index from this copy.
  header = writer.header;
  return length;
}

// A set of kKeys such key files over two disk directories, indexed relative to its folder; the
// index records each key's CRC, or 0 for every key when `record_crc` is false.
struct WrittenSet {
  // The path given to the tool on the command line; it lies in the same folder as the disk
  // directories.
  std::string index;
  std::vector<std::string> files;  // as found from the working directory
};

WrittenSet write_set(const std::string& dir, const Layout& layout, bool record_crc) {
  // The list of files starts empty and grows in key order, so files[k] belongs to relin_keys[k].
  WrittenSet set{dir + "/index.json", {}};
  kesto::GaloisKeyIndex index;
  index.poly_modulus_degree = 16384;
  index.coeff_modulus_size = 3;
  index.key_component_bytes = layout.data_bytes;
  index.disk_paths = {"disk0", "disk1"};
  // Keys alternate between the directories: k = 0 and 2 give disk0/k0.kehf and disk0/k2.kehf, k =
  // 1 gives disk1/k1.kehf.
  for (size_t k = 0; k < kKeys; ++k) {
    const std::string recorded = "disk" + std::to_string(k % 2) + "/k" + std::to_string(k) + ".kehf";
    // The directory has to exist before the writer opens a file in it. For k = 2 it is there
    // already, and create_directories accepts that.
    fs::create_directories(dir + "/disk" + std::to_string(k % 2));
    kesto::KeyFileHeader header;
    kesto::GaloisKeyIndex::RelinKeyEntry entry;
    entry.file = recorded;
    entry.disk = static_cast<int32_t>(k % 2);
    // The file is written under the set's folder, while the entry keeps the path without that
    // folder. The call also fills in header, so it must come before the CRC is taken from it.
    entry.size = write_key(dir + "/" + recorded, layout, k, header);
    entry.crc32 = record_crc ? uint32_t{header.crc32} : 0;
    index.relin_keys.push_back(entry);
    set.files.push_back(dir + "/" + recorded);
  }
  // Written last, since the sizes and CRCs are known only once every key file is finished.
  EXPECT_TRUE(kesto::write_galois_key_index(set.index, index));
  return set;
}

// Whole output lines, compared character for character. The counts 0 and 3 are spelled out here
// and in kNoCrcs, so a change of kKeys needs both texts changed too.
const std::string kOtherChecks =
    "header checks: 0 keys of the layout kesto-io generate writes (every field against the metadata, the index and "
    "the size), 3 of another layout (the key file format: magic, version, header size, key type)";
const std::string kNoCrcs = "CRC-32 not checked for 3 of 3 keys: the index records 0 (not computed)";

// Compares complete lines, so extra text before or after the expected words counts as a mismatch,
// which a substring search would let through.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text)) {
    if (l == line) return true;
  }
  return false;
}

// --- intact sets ------------------------------------------------------------------------------

struct SetCase {
  Layout layout;
  bool record_crc;
};
// gtest finds this by argument-dependent lookup when it prints a parameter, so it has to stay in
// the namespace of SetCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.layout.name << (c.record_crc ? "" : "_crc_0"); }

// Pairs every layout with both settings of record_crc: three layouts give six cases.
std::vector<SetCase> set_cases() {
  std::vector<SetCase> cases;
  for (const auto& layout : layouts()) {
    cases.push_back({layout, true});
    cases.push_back({layout, false});
  }
  return cases;
}

class WrittenByKeyWriter : public ::testing::TestWithParam<SetCase> {
 protected:
  // Runs before each test of each case, so no test sees files that another one has touched.
  void SetUp() override { set_ = write_set(tmp_.file("set"), GetParam().layout, GetParam().record_crc); }

  TempDir tmp_;
  WrittenSet set_;
};

TEST_P(WrittenByKeyWriter, VerifiesWithTheFormatsChecksAndSaysSo) {
  const ProcessResult r = kesto_io({"verify", set_.index});
  ASSERT_TRUE(exits_with(r, 0));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(has_line(r.out, "verified 3 keys of " + set_.index + ": all intact")) << r;
  EXPECT_TRUE(has_line(r.out, kOtherChecks)) << r;
  // Checks both directions: the line must be there when the index records 0, and must be absent
  // when it records real CRCs.
  EXPECT_EQ(has_line(r.out, kNoCrcs), !GetParam().record_crc) << r;
}

TEST_P(WrittenByKeyWriter, LoadsWithTheFormatsChecksAndSaysSo) {
  const ProcessResult r = kesto_io({"load", set_.index, "--policy", "staged"});
  ASSERT_TRUE(exits_with(r, 0));
  EXPECT_EQ(r.err, "");
  // The second number counts only the keys with a recorded CRC. With record_crc false that leaves
  // 0 of 0, and the run still exits with 0.
  EXPECT_TRUE(has_line(
      r.out, GetParam().record_crc ? "CRC-32: 3 of 3 keys match the index" : "CRC-32: 0 of 0 keys match the index"))
      << r;
  EXPECT_TRUE(has_line(r.out, kOtherChecks)) << r;
  EXPECT_EQ(has_line(r.out, kNoCrcs), !GetParam().record_crc) << r;
}

TEST_P(WrittenByKeyWriter, LoadJsonTellsEachKeysChecksAndWhatArrived) {
  json doc;
  ASSERT_TRUE(clean_json_run(kesto_io({"load", set_.index, "--json"}), doc));
  const bool recorded = GetParam().record_crc;
  // True in the _crc_0 cases as well: a CRC that is not recorded does not count as a mismatch.
  EXPECT_EQ(doc.at("crc_ok"), true);
  EXPECT_EQ(doc.at("headers_ok"), true);
  // Compares the whole object, so an additional or renamed counter fails here. The two layout
  // counters add up to 3, and so do the two CRC counters.
  EXPECT_EQ(doc.at("checks"), (json{{"generated_layout", 0},
                                    {"other_layout", 3},
                                    {"crc_checked", recorded ? 3 : 0},
                                    {"crc_not_recorded", recorded ? 0 : 3}}));
  ASSERT_EQ(doc.at("keys").size(), kKeys);
  for (size_t k = 0; k < kKeys; ++k) {
    const json& key = doc.at("keys")[k];
    // The expected CRCs are computed from the file on disk, independently of both the writer's
    // header and the index.
    const std::vector<uint8_t> bytes = read_file(set_.files[k]);
    EXPECT_EQ(key.at("layout"), "other");
    EXPECT_EQ(key.at("crc_checked"), recorded);
    EXPECT_EQ(key.at("crc_ok"), true);
    // What arrived, computed also where the index records nothing to check it against.
    EXPECT_EQ(key.at("crc32"), crc_text(kesto_io_tool_test::crc_of(bytes, 64)));
    // Covers the whole file, header included, whereas crc32 above starts at byte 64, just after
    // the header. The two are thus separate values over different ranges.
    EXPECT_EQ(key.at("device_crc32"), crc_text(kesto_io_tool_test::crc_of(bytes)));
  }
}

TEST_P(WrittenByKeyWriter, InspectCallsEachHeaderValidAsKeyReaderDoes) {
  for (const auto& file : set_.files) {
    // Opened for host memory, as only the header is looked at.
    const auto transport = rtio::open_reader(file, rtio::IoLoc::host, rtio::IoPolicy::staged);
    kesto::KeyReader reader(*transport);
    // A key_type other than 0 is how the reader's acceptance is recognised. It is asserted first,
    // so that the tool's answer is compared with a header the library has already accepted.
    ASSERT_NE(reader.read_header(0, 0).key_type, 0) << file;
    json doc;
    ASSERT_TRUE(clean_json_run(kesto_io({"inspect", file, "--json"}), doc));
    EXPECT_EQ(doc.at("valid"), true) << doc;
    const ProcessResult text = kesto_io({"inspect", file});
    ASSERT_TRUE(exits_with(text, 0));
    // The run of spaces is part of the comparison, so changing the column width of the tool's text
    // output breaks this line.
    EXPECT_TRUE(has_line(text.out, "header valid         yes")) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Kesto, WrittenByKeyWriter, ::testing::ValuesIn(set_cases()),
                         [](const ::testing::TestParamInfo<SetCase>& info) {
                           // Each layout occurs twice in the list. The suffix keeps the two case
                           // names distinct, which gtest requires.
                           return std::string(info.param.layout.name) + (info.param.record_crc ? "" : "_crc_0");
                         });

// --- damage the format's checks find ----------------------------------------------------------

struct DamageCase {
  const char* name;
  bool record_crc;
  // An offset from the start of the file, header included. Bytes 0 to 63 are the header, and 64 to
  // 111 are the 48 bytes of metadata.
  size_t byte;  // the byte of the second key file that is changed
  // Must differ from the byte already there, or the file stays intact and both commands succeed.
  uint8_t value;
  const char* says;  // what a line about the file says, in verify and in load
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedByKeyWriter : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedByKeyWriter, IsFoundByVerifyAndByLoad) {
  const DamageCase& c = GetParam();
  TempDir tmp;
  const WrittenSet set = write_set(tmp.file("set"), layouts()[0], c.record_crc);
  // The second key, which is the only one on disk1. Its neighbours stay intact, so any complaint
  // about them would show up in the loop over stderr below.
  const std::string victim = set.files[1];
  std::vector<uint8_t> bytes = read_file(victim);
  // at() throws when the offset lies beyond the file, so a bad case fails instead of writing
  // outside the buffer. The length does not change, and a size check alone cannot explain the
  // failure.
  bytes.at(c.byte) = c.value;
  write_file(victim, bytes);
  for (const char* command : {"verify", "load"}) {
    SCOPED_TRACE(command);
    const ProcessResult r = kesto_io({command, set.index});
    EXPECT_TRUE(exits_with(r, 1));
    EXPECT_TRUE(any_contains(lines_naming(r.err, victim), c.says)) << c.says << "\n" << r;
    // Every line on stderr has to begin with the damaged file or the index; a message blaming an
    // intact key fails the test.
    for (const auto& line : lines_of(r.err)) {
      EXPECT_TRUE(starts_with(line, "kesto-io: " + victim + ": ") || starts_with(line, "kesto-io: " + set.index))
          << line;
    }
  }
}

// The header values follow from little-endian fields. 'X' (0x58) replaces the low byte 0x4B of the
// magic, giving 0x46484558. A 1 in byte 9 is the high byte of header_size, so 64 (0x0040) becomes
// 0x0140, which is 320. Bytes 70 and 500 lie past the header, so they are caught by a CRC: against
// the index where it records one, and against the file's own header where the index holds 0.
INSTANTIATE_TEST_SUITE_P(Kesto, DamagedByKeyWriter,
                         ::testing::ValuesIn(std::vector<DamageCase>{
                             {"magic", true, 0, 'X', "header magic is 0x46484558, a key file's is 0x4648454B"},
                             {"version", true, 4, 2, "header version is 2, a key file's is 1"},
                             {"key_type", true, 6, 7, "header key_type is 7, a key file's is 1 to 4"},
                             {"header_size", true, 9, 1, "header header_size is 320, a key file's is 64"},
                             {"metadata_against_the_index", true, 70, 0x5A, "the index says"},
                             {"data_against_the_header_when_the_index_records_0", false, 500, 0x5A, "the header says"},
                         }),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// --- an index CRC of 0 in a generated set -------------------------------------------------------

TEST(GeneratedSetWithoutACrc, IsLoadedAndVerifiedSayingSo) {
  TempDir tmp;
  const std::string set = tmp.file("set");
  ASSERT_TRUE(exits_with(kesto_io({"generate", set, "--disks", "2", "--keys", "3", "--key-size", "2000"}), 0));
  kesto::GaloisKeyIndex index;
  ASSERT_TRUE(kesto::read_galois_key_index(set + "/index.json", index));
  // Only the index changes; the key files keep their contents. Clearing one entry out of three
  // leaves two with a CRC, hence "1 of 3" here and "2 of 2" at the end.
  index.relin_keys[1].crc32 = 0;
  ASSERT_TRUE(kesto::write_galois_key_index(set + "/index.json", index));
  const std::string line = "CRC-32 not checked for 1 of 3 keys: the index records 0 (not computed)";
  // The first element names its type because the element type of the list is deduced from it; the
  // second, a bare braced list, gives the compiler nothing to deduce from.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"verify", set + "/index.json"}, {"load", set + "/index.json"}}) {
    SCOPED_TRACE(args[0]);
    const ProcessResult r = kesto_io(args);
    ASSERT_TRUE(exits_with(r, 0));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has_line(r.out, line)) << r;
  }
  const ProcessResult loaded = kesto_io({"load", set + "/index.json"});
  EXPECT_TRUE(has_line(loaded.out, "CRC-32: 2 of 2 keys match the index")) << loaded;
}

// --- library callers and relative paths ---------------------------------------------------------

// Restores the working directory on the way out.
class WorkingDirectory {
 public:
  // The old directory is saved by the initializer before the body changes it. The working
  // directory belongs to the whole process, so it stays changed for all code, and for child
  // processes, until the object is destroyed.
  explicit WorkingDirectory(const std::string& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(before_); }
  // Not copyable, since a copy would restore the directory a second time, at the end of its own
  // life.
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path before_;
};

// A generated set records its paths relative to its folder. Read from elsewhere, the index's
// paths as path_of() finds them open, and the bulk reader loads every key with its CRC.
TEST(IndexFromAnotherWorkingDirectory, ServesTheBulkReader) {
  TempDir tmp;
  // Two levels deep, so that the relative path used below has to climb out of one folder and down
  // into another.
  const std::string set = tmp.file("sets/a");
  ASSERT_TRUE(exits_with(kesto_io({"generate", set, "--disks", "2", "--keys", "3", "--key-size", "3000"}), 0));
  fs::create_directories(tmp.file("elsewhere"));
  // From tmp/elsewhere, "../sets/a/index.json" leads to tmp/sets/a/index.json. The second path
  // names the same file from the set's own path, so both ways of giving the index have to resolve
  // its entries alike.
  for (const std::string& index_path : {std::string("../sets/a/index.json"), set + "/index.json"}) {
    SCOPED_TRACE(index_path);
    // Lives for one pass of the loop, so the second pass starts again from the original directory.
    const WorkingDirectory cwd(tmp.file("elsewhere"));
    kesto::GaloisKeyIndex index;
    ASSERT_TRUE(kesto::read_galois_key_index(index_path, index));
    // Reading does not rewrite the entries. A caller that opened this text directly would look for
    // it under the working directory, so each path goes through path_of first.
    ASSERT_EQ(index.relin_keys[0].file, "disk0/key_00000.g1.bin") << "the recorded text is kept";
    std::vector<std::string> disks;
    // The disks are resolved in the same way as the files below, because the reader assigns a file
    // to a disk group by its path.
    for (const auto& disk : index.disk_paths) disks.push_back(index.path_of(disk));
    std::vector<rtio::BulkReadFile> files;
    // Owns the device memory that buffers points to, and so must outlive the read. files, memory
    // and buffers grow together, so entry i of each belongs to the same key.
    std::vector<std::unique_ptr<DeviceBuffer>> memory;
    std::vector<void*> buffers;
    for (const auto& key : index.relin_keys) {
      // The header size is passed along because the CRC in the index covers the bytes after the
      // header, although the whole file is read.
      files.emplace_back(index.path_of(key.file), key.size, key.crc32, kesto::kKeyFileHeaderSize);
      memory.push_back(std::make_unique<DeviceBuffer>(key.size));
      buffers.push_back(memory.back()->get());
    }
    const rtio::IoBulkReader reader(rtio::IoPolicy::staged, disks, 1);
    const rtio::BulkReadResult result = reader.read(files, buffers);
    EXPECT_TRUE(result.ok);
    ASSERT_EQ(result.files.size(), files.size());
    for (const auto& outcome : result.files) EXPECT_TRUE(outcome.crc_ok) << outcome.path << ": " << outcome.reason;
    // Key 1 is the one on disk1, the second entry of disks, which makes its group index 1.
    EXPECT_EQ(reader.disk_group_for_path(files[1].path), 1) << "the keys of disk1 go to its group";

    // Written back and read again, the index still records its paths as they were.
    ASSERT_TRUE(kesto::write_galois_key_index(tmp.file("copy.json"), index));
    kesto::GaloisKeyIndex copy;
    ASSERT_TRUE(kesto::read_galois_key_index(tmp.file("copy.json"), copy));
    EXPECT_EQ(copy.relin_keys[2].file, index.relin_keys[2].file);
    EXPECT_EQ(copy.disk_paths, index.disk_paths);
  }
}

}  // namespace
