// The kesto-io program, run as a separate process: generate, load, verify and inspect, their
// outputs, messages and exit statuses, over a small key set of 3 disks and 7 keys.
//
// Each key file is 64 + 32 + 300001 = 300097 bytes: a multiple of none of the staging sizes
// used below, so that every chunked copy and CRC ends on a partial chunk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/io/crc32.h"
#include "common/io/keystore/data_file.h"
#include "common/io/keystore/galois_key_index.h"
#include "common/io/keystore/key_file.h"
#include "support/run_process.h"
#include "support/test_support.h"
#include "tools/index_paths.h"
#include "tools/kesto_io_support.h"

namespace {

namespace fs = std::filesystem;
using kesto_io_tool_test::any_contains;
using kesto_io_tool_test::clean_json_run;
using kesto_io_tool_test::contains;
using kesto_io_tool_test::crc_of;
using kesto_io_tool_test::crc_text;
using kesto_io_tool_test::exits_with;
using kesto_io_tool_test::header_of;
using kesto_io_tool_test::in_set;
using kesto_io_tool_test::json_of;
using kesto_io_tool_test::kesto_io;
using kesto_io_tool_test::kTool;
using kesto_io_tool_test::kWithCuFile;
using kesto_io_tool_test::le64_at;
using kesto_io_tool_test::lines_naming;
using kesto_io_tool_test::lines_of;
using kesto_io_tool_test::one_error_line;
using kesto_io_tool_test::starts_with;
using kesto_test::ProcessResult;
using kesto_test::random_bytes;
using kesto_test::read_file;
using kesto_test::TempDir;
using kesto_test::write_file;
using nlohmann::json;

constexpr size_t kDisks = 3;
constexpr size_t kKeys = 7;
constexpr uint64_t kKeySize = 300001;
constexpr uint64_t kMetaSize = 32;
constexpr uint64_t kFileSize = kesto::kKeyFileHeaderSize + kMetaSize + kKeySize;
constexpr uint64_t kSeed = 42;
// The line that load and verify end with for a set generate made: every key got the header
// checks of its layout.
const std::string kAllGeneratedChecks =
    "header checks: 7 keys of the layout kesto-io generate writes (every field against the metadata, the index and "
    "the size), 0 of another layout (the key file format: magic, version, header size, key type)\n";

// The name of key `key` in a set generated into a fresh directory: the first generation.
std::string key_name(size_t key) {
  char name[32];
  std::snprintf(name, sizeof name, "key_%05zu.g1.bin", key);
  return name;
}

// The file of key `key` of the set in `set`, as its index names it (a generate chooses the
// names of its own generation), found from the set's directory.
std::string key_path(const std::string& set, size_t key) {
  kesto::GaloisKeyIndex index;
  if (!kesto::read_galois_key_index(set + "/index.json", index) || key >= index.relin_keys.size()) {
    ADD_FAILURE() << "no key " << key << " in the index of " << set;
    return {};
  }
  return in_set(set, index.relin_keys[key].file);
}

// How a generated index records key `key` of a set over kDisks disks: relative to the set.
std::string recorded_key(size_t key, size_t disks = kDisks) {
  return "disk" + std::to_string(key % disks) + "/" + key_name(key);
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

ProcessResult generate(const std::string& dir, uint64_t seed, const std::vector<std::string>& env = {}) {
  return kesto_io({"generate", dir, "--disks", std::to_string(kDisks), "--keys", std::to_string(kKeys), "--key-size",
                   std::to_string(kKeySize), "--seed", std::to_string(seed)},
                  env);
}

// A generated set in a directory of its own, with its index as the library reads it.
class KeySet : public ::testing::Test {
 protected:
  void SetUp() override {
    generated_ = generate(set_, kSeed);
    ASSERT_TRUE(exits_with(generated_, 0));
    ASSERT_TRUE(kesto::read_galois_key_index(index_path_, index_)) << index_path_;
  }

  std::string key(size_t k) const { return key_path(set_, k); }
  std::vector<std::string> all_keys() const {
    std::vector<std::string> paths;
    for (size_t k = 0; k < kKeys; ++k) paths.push_back(key(k));
    return paths;
  }
  uint64_t total_bytes() const { return kKeys * kFileSize; }

  TempDir tmp_;
  const std::string set_ = tmp_.file("set");
  const std::string index_path_ = set_ + "/index.json";
  ProcessResult generated_;
  kesto::GaloisKeyIndex index_;
};

// --- generate -------------------------------------------------------------------------------

TEST_F(KeySet, GenerateSpreadsKeysRoundRobinAndIndexesEachFile) {
  EXPECT_EQ(generated_.err, "");
  EXPECT_EQ(generated_.out, "generated 7 keys, " + std::to_string(total_bytes()) +
                                " bytes, over 3 disk directories in " + set_ + "\nindex: " + index_path_ + "\n");
  EXPECT_EQ(names_in(set_), (std::set<std::string>{".kesto-io.lock", "disk0", "disk1", "disk2", "index.json"}));
  for (size_t d = 0; d < kDisks; ++d) {
    std::set<std::string> expected;
    for (size_t k = d; k < kKeys; k += kDisks) expected.insert(key_name(k));
    EXPECT_EQ(names_in(set_ + "/disk" + std::to_string(d)), expected) << "disk " << d;
  }

  EXPECT_EQ(index_.disk_paths, (std::vector<std::string>{"disk0", "disk1", "disk2"}));
  EXPECT_EQ(index_.key_component_bytes, kKeySize);
  ASSERT_EQ(index_.relin_keys.size(), kKeys);
  for (size_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    const auto& entry = index_.relin_keys[k];
    EXPECT_EQ(entry.file, recorded_key(k));
    EXPECT_EQ(in_set(set_, entry.file), key(k));
    EXPECT_EQ(entry.disk, static_cast<int32_t>(k % kDisks));
    EXPECT_EQ(entry.offset, 0u);
    const std::vector<uint8_t> bytes = read_file(key(k));
    EXPECT_EQ(bytes.size(), kFileSize);
    EXPECT_EQ(entry.size, bytes.size());
    ASSERT_GE(bytes.size(), kesto::kKeyFileHeaderSize);
    EXPECT_EQ(crc_text(entry.crc32), crc_text(crc_of(bytes, kesto::kKeyFileHeaderSize)));
  }
}

TEST_F(KeySet, EveryHeaderAndMetadataSectionNamesItsKey) {
  for (size_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    const std::vector<uint8_t> bytes = read_file(key(k));
    ASSERT_EQ(bytes.size(), kFileSize);
    const kesto::KeyFileHeader h = header_of(bytes);
    EXPECT_EQ(uint32_t{h.magic}, kesto::kKeyFileMagic);
    EXPECT_EQ(uint16_t{h.version}, kesto::kKeyFileVersion);
    EXPECT_EQ(uint32_t{h.header_size}, kesto::kKeyFileHeaderSize);
    EXPECT_EQ(uint16_t{h.key_type}, 1);
    EXPECT_EQ(uint64_t{h.id0}, k);
    EXPECT_EQ(uint64_t{h.id1}, kSeed);
    EXPECT_EQ(le64_at(h.caller_defined), kMetaSize);
    EXPECT_EQ(le64_at(h.caller_defined + 8), kKeySize);
    EXPECT_TRUE(std::all_of(h.caller_defined + 16, h.caller_defined + 32, [](uint8_t b) { return b == 0; }));
    // Written through host staging, so the header carries the CRC as well.
    EXPECT_EQ(crc_text(h.crc32), crc_text(index_.relin_keys[k].crc32));

    const uint8_t* meta = bytes.data() + kesto::kKeyFileHeaderSize;
    EXPECT_EQ(le64_at(meta), k);
    EXPECT_EQ(le64_at(meta + 8), kKeys);
    EXPECT_EQ(le64_at(meta + 16), kSeed);
    EXPECT_EQ(le64_at(meta + 24), kKeySize);
  }
}

TEST_F(KeySet, TheSeedAloneDecidesTheBytes) {
  const std::string same = tmp_.file("same");
  const std::string other = tmp_.file("other");
  ASSERT_TRUE(exits_with(generate(same, kSeed), 0));
  ASSERT_TRUE(exits_with(generate(other, kSeed + 1), 0));
  constexpr size_t kData = kesto::kKeyFileHeaderSize + kMetaSize;
  for (size_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    const std::vector<uint8_t> ours = read_file(key(k));
    const std::vector<uint8_t> other_bytes = read_file(key_path(other, k));
    ASSERT_EQ(ours.size(), kFileSize);
    ASSERT_EQ(other_bytes.size(), kFileSize);
    EXPECT_TRUE(read_file(key_path(same, k)) == ours) << "the same seed gave other bytes";
    EXPECT_EQ(uint64_t{header_of(other_bytes).id1}, kSeed + 1);
    EXPECT_FALSE(std::equal(ours.begin() + kData, ours.end(), other_bytes.begin() + kData))
        << "another seed gave the same key material";
    if (k > 0) {
      const std::vector<uint8_t> previous = read_file(key(k - 1));
      EXPECT_FALSE(std::equal(ours.begin() + kData, ours.end(), previous.begin() + kData))
          << "two keys of one set share their material";
    }
  }
}

// The index records its paths relative to its own directory, whatever DIR was given as, so the
// index works from any directory.
TEST(Generate, RelativeDirectoryGivesAnIndexRelativeToItsFolder) {
  TempDir tmp;
  const std::string work = tmp.file("work");
  fs::create_directories(work);
  const ProcessResult r =
      kesto_io({"generate", "rel/./set", "--disks", "2", "--keys", "3", "--key-size", "5000"}, {}, work);
  ASSERT_TRUE(exits_with(r, 0));
  const std::string set = work + "/rel/set";
  kesto::GaloisKeyIndex index;
  ASSERT_TRUE(kesto::read_galois_key_index(set + "/index.json", index));
  EXPECT_EQ(index.disk_paths, (std::vector<std::string>{"disk0", "disk1"}));
  ASSERT_EQ(index.relin_keys.size(), 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(index.relin_keys[k].file, recorded_key(k, 2));
  const ProcessResult loaded = kesto_io({"load", set + "/index.json"}, {}, "/");
  EXPECT_TRUE(exits_with(loaded, 0));
}

// A set moved as a whole to another directory: its index still names every file, from any
// working directory, and every key loads and verifies.
TEST(Generate, AMovedSetLoadsAndVerifies) {
  TempDir tmp;
  const std::string made = tmp.file("made/set");
  ASSERT_TRUE(exits_with(generate(made, kSeed), 0));
  fs::create_directories(tmp.file("elsewhere"));
  const std::string moved = tmp.file("elsewhere/moved");
  fs::rename(made, moved);
  fs::remove(tmp.file("made"));

  struct Place {
    const char* name;
    std::string index;
    std::string cwd;
  };
  for (const Place& place :
       {Place{"absolute", moved + "/index.json", "/"}, Place{"relative", "moved/index.json", tmp.file("elsewhere")},
        Place{"beside", "index.json", moved}}) {
    SCOPED_TRACE(place.name);
    json doc;
    ASSERT_TRUE(clean_json_run(kesto_io({"load", place.index, "--json"}, {}, place.cwd), doc));
    EXPECT_EQ(doc.at("crc_ok"), true);
    EXPECT_EQ(doc.at("headers_ok"), true);
    EXPECT_EQ(doc.at("files"), kKeys);
    ASSERT_EQ(doc.at("keys").size(), kKeys);
    for (size_t k = 0; k < kKeys; ++k) {
      const std::string file = doc.at("keys")[k].at("file");
      EXPECT_EQ(fs::weakly_canonical(fs::path(place.cwd) / file), fs::path(moved) / recorded_key(k)) << file;
    }
    const ProcessResult verified = kesto_io({"verify", place.index}, {}, place.cwd);
    EXPECT_TRUE(exits_with(verified, 0));
    EXPECT_EQ(verified.err, "");
  }
}

// Indexes written before paths were recorded relative to the set hold absolute ones: they keep
// working as they are.
TEST_F(KeySet, AnIndexOfAbsolutePathsStillLoadsAndVerifies) {
  kesto::GaloisKeyIndex absolute = index_;
  kesto_io_tool_test::resolve_in_set(set_, absolute);
  ASSERT_TRUE(fs::path(absolute.relin_keys[0].file).is_absolute());
  const std::string elsewhere = tmp_.file("absolute_index.json");
  ASSERT_TRUE(kesto::write_galois_key_index(elsewhere, absolute));
  json doc;
  ASSERT_TRUE(clean_json_run(kesto_io({"load", elsewhere, "--json"}), doc));
  EXPECT_EQ(doc.at("crc_ok"), true);
  for (size_t k = 0; k < kKeys; ++k) EXPECT_EQ(doc.at("keys")[k].at("file"), key(k));
  EXPECT_TRUE(exits_with(kesto_io({"verify", elsewhere}), 0));
}

// With GPUDirect Storage carrying the device data, the header records no CRC (0); the index
// must still hold the CRC of the bytes on disk, which are the same as those written through
// host staging.
TEST_F(KeySet, GenerateThroughGdsStillIndexesTheRightCrc) {
  const std::string gds_set = tmp_.file("gds");
  ASSERT_TRUE(exits_with(generate(gds_set, kSeed, {kWithCuFile}), 0));
  kesto::GaloisKeyIndex gds_index;
  ASSERT_TRUE(kesto::read_galois_key_index(gds_set + "/index.json", gds_index));
  ASSERT_EQ(gds_index.relin_keys.size(), kKeys);
  constexpr size_t kCrcAt = offsetof(kesto::KeyFileHeader, crc32);
  for (size_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    const std::vector<uint8_t> bytes = read_file(key_path(gds_set, k));
    const std::vector<uint8_t> staged = read_file(key(k));
    ASSERT_EQ(bytes.size(), kFileSize);
    EXPECT_EQ(uint32_t{header_of(bytes).crc32}, 0u) << "the device data did not go through GPUDirect Storage";
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kCrcAt, staged.begin()));
    EXPECT_TRUE(
        std::equal(bytes.begin() + kesto::kKeyFileHeaderSize, bytes.end(), staged.begin() + kesto::kKeyFileHeaderSize));
    EXPECT_EQ(crc_text(gds_index.relin_keys[k].crc32), crc_text(crc_of(bytes, kesto::kKeyFileHeaderSize)));
  }
  const ProcessResult verified = kesto_io({"verify", gds_set + "/index.json"});
  EXPECT_TRUE(exits_with(verified, 0));
  EXPECT_EQ(verified.err, "");
}

// Every file generate writes is read back before it takes its final name: a device write that
// cuFile reported done but that never reached the disk fails the run, and the set that was there
// stays as it was.
TEST_F(KeySet, AKeyFileThatIsNotWhatWasWrittenFailsTheRun) {
  const std::vector<uint8_t> index_before = read_file(index_path_);
  const ProcessResult r = generate(set_, kSeed + 1, {kWithCuFile, "KESTO_CUFILE_EMU_LOST_WRITES=1"});
  ASSERT_TRUE(exits_with(r, 1));
  EXPECT_TRUE(one_error_line(r));
  EXPECT_TRUE(contains(r.err, ".partial: the file holds CRC ")) << r;
  EXPECT_TRUE(contains(r.err, " of bytes 64 to the end, ")) << r;
  EXPECT_TRUE(read_file(index_path_) == index_before) << "the index changed";
  for (size_t d = 0; d < kDisks; ++d) {
    for (const auto& name : names_in(set_ + "/disk" + std::to_string(d))) {
      EXPECT_TRUE(contains(name, ".g1.")) << name << " outlived the failed run";
    }
  }
  const ProcessResult verified = kesto_io({"verify", index_path_});
  EXPECT_TRUE(exits_with(verified, 0));
}

// The bulk reader loads whole files: a key the index places inside a file is refused by load,
// naming it, before anything is read; verify names it among the file's problems.
TEST_F(KeySet, AKeyAtAnOffsetIsRefused) {
  kesto::GaloisKeyIndex placed = index_;
  kesto_io_tool_test::resolve_in_set(set_, placed);
  placed.relin_keys[2].offset = 4096;
  ASSERT_TRUE(kesto::write_galois_key_index(index_path_, placed));
  const ProcessResult loaded = kesto_io({"load", index_path_});
  ASSERT_TRUE(exits_with(loaded, 1));
  EXPECT_EQ(loaded.err,
            "kesto-io: " + key(2) + ": the index places the key at offset 4096; only whole key files can be loaded\n");
  EXPECT_EQ(loaded.out, "");
  const ProcessResult verified = kesto_io({"verify", index_path_});
  ASSERT_TRUE(exits_with(verified, 1));
  EXPECT_EQ(lines_of(verified.err),
            std::vector<std::string>{"kesto-io: " + key(2) + ": the index places the key at offset 4096"});
}

TEST(Generate, IntoARegularFileFailsNamingTheDirectory) {
  TempDir tmp;
  const std::string file = tmp.file("plain");
  write_file(file, {1, 2, 3});
  const ProcessResult r = kesto_io({"generate", file, "--disks", "2", "--keys", "2", "--key-size", "100"});
  ASSERT_TRUE(exits_with(r, 1));
  EXPECT_TRUE(one_error_line(r));
  EXPECT_FALSE(lines_naming(r.err, file).empty()) << r;
  EXPECT_EQ(r.out, "");
}

// --- load -----------------------------------------------------------------------------------

struct LoadCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  const char* transport;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadPolicy : public KeySet, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadPolicy, EveryKeyReachesDeviceMemoryByteForByte) {
  const LoadCase& c = GetParam();
  std::vector<std::string> args = {"load", index_path_, "--json"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ProcessResult r = kesto_io(args, c.env);
  json doc;
  ASSERT_TRUE(clean_json_run(r, doc));
  for (const char* tag : {"[io]", "[kms]", "[gds]", "[cufile]"}) EXPECT_FALSE(contains(r.out, tag)) << tag;

  EXPECT_EQ(doc.at("transport"), c.transport);
  EXPECT_EQ(doc.at("files"), kKeys);
  EXPECT_EQ(doc.at("bytes"), total_bytes());
  EXPECT_EQ(doc.at("crc_ok"), true);
  const json& keys = doc.at("keys");
  ASSERT_EQ(keys.size(), kKeys);
  for (size_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    const std::vector<uint8_t> bytes = read_file(key(k));
    EXPECT_EQ(keys[k].at("file"), key(k));
    EXPECT_EQ(keys[k].at("device_crc32"), crc_text(crc_of(bytes))) << "other bytes in device memory";
    EXPECT_EQ(keys[k].at("crc32"), crc_text(index_.relin_keys[k].crc32));
    EXPECT_EQ(keys[k].at("crc_ok"), true);
    EXPECT_EQ(keys[k].at("transport"), c.transport) << "the transport that carried this key";
    EXPECT_FALSE(keys[k].contains("reason")) << "nothing fell back or failed";
    EXPECT_GE(keys[k].at("seconds").get<double>(), 0.0);
  }
  const json carried = json::array({{{"transport", c.transport}, {"files", kKeys}, {"bytes", total_bytes()}}});
  EXPECT_EQ(doc.at("transports"), carried);
}

INSTANTIATE_TEST_SUITE_P(Kesto, LoadPolicy,
                         ::testing::ValuesIn(std::vector<LoadCase>{
                             {"auto_without_cufile", {"--policy", "auto"}, {}, "staged"},
                             {"default_policy_with_cufile", {}, {kWithCuFile}, "gds+mt"},
                             {"staged_64KiB_chunks", {"--policy", "staged", "--staging-bytes", "64KiB"}, {}, "staged"},
                             {"mmap_odd_chunks", {"--policy", "mmap", "--staging-bytes", "4097"}, {}, "mmap"},
                             {"gds_one_thread", {"--policy", "gds", "--gds-threads", "1"}, {kWithCuFile}, "gds"},
                             {"gds_three_threads_small_chunks",
                              {"--policy", "gds", "--gds-threads", "3", "--staging-bytes", "65536"},
                              {kWithCuFile},
                              "gds+mt"},
                             {"gds_switched_off", {"--policy", "gds"}, {"ZOR_GDS_ENABLED=0"}, "staged"},
                         }),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(KeySet, LoadTableSummarisesTheSet) {
  const ProcessResult r = kesto_io({"load", index_path_, "--policy", "mmap"});
  ASSERT_TRUE(exits_with(r, 0));
  EXPECT_EQ(r.err, "");
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r;
  char files[32] = {};
  unsigned long long bytes = 0;
  char transport[32] = {};
  double seconds = 0;
  double gbps = 0;
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "%31s %llu %lf %lf %31s", files, &bytes, &seconds, &gbps, transport), 5)
      << lines[1];
  EXPECT_STREQ(files, "7");
  EXPECT_EQ(bytes, total_bytes());
  EXPECT_STREQ(transport, "mmap");
  EXPECT_EQ(lines[2], "CRC-32: 7 of 7 keys match the index");
  ASSERT_EQ(total_bytes(), 2100679u);
  EXPECT_EQ(lines[3], "mmap: 7 files, 2100679 bytes (2.10 MB, 2.00 MiB)") << "what each transport carried";
  EXPECT_EQ(lines[4] + "\n", kAllGeneratedChecks);
}

// Logging turned up: the library's lines appear, on stderr only.
TEST_F(KeySet, VerboseLogLinesStayOffStdout) {
  struct Run {
    std::vector<std::string> args;
    bool json_out;
  };
  const std::vector<Run> runs = {
      {{"-v", "load", index_path_, "--json"}, true},
      {{"-v", "inspect", index_path_, "--json"}, true},
      {{"-v", "verify", index_path_}, false},
      {{"-v", "generate", tmp_.file("again"), "--disks", "2", "--keys", "2", "--key-size", "999"}, false},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.args[1]);
    const ProcessResult r = kesto_io(run.args, {kWithCuFile});
    ASSERT_TRUE(exits_with(r, 0));
    EXPECT_TRUE(contains(r.err, "[kms] ")) << "the library logged nothing to stderr: " << r;
    for (const char* tag : {"[io]", "[kms]", "[gds]", "[cufile]", "info:"}) {
      EXPECT_FALSE(contains(r.out, tag)) << tag << " on stdout: " << r;
    }
    if (run.json_out) {
      EXPECT_FALSE(json_of(r).is_discarded()) << r;
    }
  }
}

TEST_F(KeySet, GdsPolicyWithoutCuFileFailsInOneLine) {
  const ProcessResult r = kesto_io({"load", index_path_, "--policy", "gds", "--json"});
  ASSERT_TRUE(exits_with(r, 1));
  EXPECT_TRUE(one_error_line(r));
  EXPECT_TRUE(contains(r.err, "--policy gds")) << r;
  const json doc = json_of(r);
  ASSERT_FALSE(doc.is_discarded()) << r;
  EXPECT_EQ(doc.at("ok"), false);
  ASSERT_EQ(doc.at("errors").size(), 1u) << doc;
  EXPECT_EQ(doc.at("errors")[0].at("path"), index_path_);
  EXPECT_EQ("kesto-io: " + index_path_ + ": " + doc.at("errors")[0].at("reason").get<std::string>() + "\n", r.err);
}

// --device N against the devices the machine has: the emulated runtime has as many as
// KESTO_CUDA_EMU_DEVICES says (1 without it).
struct DeviceCase {
  const char* name;
  const char* devices;  // the child's KESTO_CUDA_EMU_DEVICES; null: unset
  const char* device;
  int status;
  const char* err;  // the whole of stderr
};
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class LoadDevice : public KeySet, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(LoadDevice, LoadsEveryKeyOntoAnExistingDeviceOnly) {
  const DeviceCase& c = GetParam();
  const std::string devices =
      c.devices != nullptr ? std::string("KESTO_CUDA_EMU_DEVICES=") + c.devices : std::string("KESTO_CUDA_EMU_DEVICES");
  const ProcessResult r = kesto_io({"load", index_path_, "--device", c.device, "--json"}, {devices});
  ASSERT_TRUE(exits_with(r, c.status));
  EXPECT_EQ(r.err, c.err);
  if (c.status != 0) return;
  const json doc = json_of(r);
  ASSERT_FALSE(doc.is_discarded()) << r;
  EXPECT_EQ(doc.at("files"), kKeys);
  EXPECT_EQ(doc.at("crc_ok"), true);
  EXPECT_EQ(doc.at("headers_ok"), true);
  ASSERT_EQ(doc.at("keys").size(), kKeys);
  for (const auto& key : doc.at("keys")) EXPECT_EQ(key.at("crc_checked"), true) << key;
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, LoadDevice,
    ::testing::ValuesIn(std::vector<DeviceCase>{
        {"second_of_two", "2", "1", 0, ""},
        {"past_the_last_of_two", "2", "2", 1, "kesto-io: --device 2: no such CUDA device (this machine has 2)\n"},
        {"second_of_one", nullptr, "1", 1, "kesto-io: --device 1: no such CUDA device (this machine has 1)\n"},
    }),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

// A flipped byte behind the first 64 KiB chunk: only that key fails its check, and the JSON
// shows the bytes that were loaded.
TEST_F(KeySet, LoadJsonFlagsOnlyTheDamagedKey) {
  constexpr size_t kDamaged = 4;
  std::vector<uint8_t> bytes = read_file(key(kDamaged));
  bytes.at(65536) ^= 0x01;
  write_file(key(kDamaged), bytes);

  const ProcessResult r = kesto_io({"load", index_path_, "--json", "--staging-bytes", "65536"});
  ASSERT_TRUE(exits_with(r, 1));
  EXPECT_TRUE(one_error_line(r));
  const auto named = lines_naming(r.err, key(kDamaged));
  EXPECT_TRUE(any_contains(named, "CRC")) << r;
  const json doc = json_of(r);
  ASSERT_FALSE(doc.is_discarded()) << r;
  EXPECT_EQ(doc.at("crc_ok"), false);
  const json& keys = doc.at("keys");
  ASSERT_EQ(keys.size(), kKeys);
  for (size_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    EXPECT_EQ(keys[k].at("crc_ok"), k != kDamaged);
    const std::vector<uint8_t> on_disk = read_file(key(k));
    EXPECT_EQ(keys[k].at("crc32"), crc_text(crc_of(on_disk, kesto::kKeyFileHeaderSize)));
    EXPECT_EQ(keys[k].at("device_crc32"), crc_text(crc_of(on_disk)));
  }
}

// --- damage: verify and load ----------------------------------------------------------------

void flip_byte(const std::string& path, size_t offset) {
  std::vector<uint8_t> bytes = read_file(path);
  bytes.at(offset) ^= 0x5A;
  write_file(path, bytes);
}

void set_byte(const std::string& path, size_t offset, uint8_t value) {
  std::vector<uint8_t> bytes = read_file(path);
  bytes.at(offset) = value;
  write_file(path, bytes);
}

struct Damage {
  const char* name;
  std::function<void(const std::string&)> apply;
  const char* verify_says;  // a text of one of verify's lines about the file
  const char* load_says;    // the same of load, or null: load does not read key file headers
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

const std::vector<Damage>& damages() {
  static const std::vector<Damage> table = {
      {"last_data_byte_flipped", [](const std::string& p) { flip_byte(p, kFileSize - 1); }, "CRC", "CRC"},
      {"metadata_byte_flipped", [](const std::string& p) { flip_byte(p, kesto::kKeyFileHeaderSize + 9); }, "CRC",
       "CRC"},
      {"deleted", [](const std::string& p) { fs::remove(p); }, "cannot open", "cannot open"},
      {"truncated", [](const std::string& p) { fs::resize_file(p, kFileSize - 4097); }, "bytes, the index says",
       "bytes, the index says"},
      {"cut_inside_the_header", [](const std::string& p) { fs::resize_file(p, 20); }, "no valid key file header",
       "bytes, the index says"},
      {"one_byte_appended", [](const std::string& p) { fs::resize_file(p, kFileSize + 1); }, "bytes, the index says",
       "bytes, the index says"},
      {"replaced_by_a_directory",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "not a regular file", "not a regular file"},
      {"replaced_by_a_fifo",
       [](const std::string& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
       },
       "not a regular file", "not a regular file"},
      {"magic_byte_broken", [](const std::string& p) { flip_byte(p, 1); }, "no valid key file header", nullptr},
      {"key_type_out_of_range", [](const std::string& p) { set_byte(p, offsetof(kesto::KeyFileHeader, key_type), 9); },
       "no valid key file header", nullptr},
      {"header_size_changed",
       [](const std::string& p) { set_byte(p, offsetof(kesto::KeyFileHeader, header_size), 65); },
       "no valid key file header", nullptr},
  };
  return table;
}

std::vector<Damage> damages_load_detects() {
  std::vector<Damage> table;
  for (const auto& d : damages()) {
    if (d.load_says != nullptr) table.push_back(d);
  }
  return table;
}

std::string damage_name(const ::testing::TestParamInfo<Damage>& info) { return info.param.name; }

// The key of disk 1 that the damage tests spoil.
constexpr size_t kVictim = 4;

class DamagedKey : public KeySet, public ::testing::WithParamInterface<Damage> {
 protected:
  void SetUp() override {
    KeySet::SetUp();
    if (HasFatalFailure()) return;
    GetParam().apply(key(kVictim));
  }

  // stderr names the victim, in lines of its own, and no other key file.
  void expect_only_the_victim_named(const ProcessResult& r, const char* says) const {
    for (const auto& line : lines_of(r.err)) {
      EXPECT_TRUE(starts_with(line, "kesto-io: " + key(kVictim) + ": ")) << line;
    }
    EXPECT_TRUE(any_contains(lines_naming(r.err, key(kVictim)), says)) << "no line says \"" << says << "\": " << r;
    for (size_t k = 0; k < kKeys; ++k) {
      if (k != kVictim) {
        EXPECT_FALSE(contains(r.err, key(k))) << "an intact key is named: " << r;
      }
    }
  }
};

using VerifyDamage = DamagedKey;
using LoadDamage = DamagedKey;

TEST_P(VerifyDamage, NamesTheDamagedFileAlone) {
  const ProcessResult r = kesto_io({"verify", index_path_});
  ASSERT_TRUE(exits_with(r, 1));
  expect_only_the_victim_named(r, GetParam().verify_says);
  const size_t problems = lines_of(r.err).size();
  EXPECT_TRUE(
      contains(r.out, ": " + std::to_string(problems) + (problems == 1 ? " problem" : " problems") + " in 1 file\n"))
      << r;
}

TEST_P(LoadDamage, FailsNamingTheDamagedFileAlone) {
  const ProcessResult r = kesto_io({"load", index_path_, "--staging-bytes", "65536"});
  ASSERT_TRUE(exits_with(r, 1));
  expect_only_the_victim_named(r, GetParam().load_says);
  EXPECT_FALSE(contains(r.out, "7 of 7")) << r;
}

INSTANTIATE_TEST_SUITE_P(Kesto, VerifyDamage, ::testing::ValuesIn(damages()), damage_name);
INSTANTIATE_TEST_SUITE_P(Kesto, LoadDamage, ::testing::ValuesIn(damages_load_detects()), damage_name);

// Progress goes to stderr only when stderr is a terminal; what goes to stdout stays the same.
TEST_F(KeySet, ProgressIsDrawnOnATerminalOnly) {
  TempDir other;
  const std::string second_set = other.file("set");
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"generate", second_set, "--disks", "3", "--keys", "7", "--key-size", "1000"}, "generate: keys 7/7"},
      {{"load", index_path_}, "load: CRC checks 7/7"},
      {{"verify", index_path_}, "verify: keys 7/7"},
  };
  for (const auto& [args, last_step] : runs) {
    SCOPED_TRACE(args.front());
    const ProcessResult piped = kesto_io(args);
    const ProcessResult on_terminal =
        kesto_test::run_process(kTool, args, {"LD_LIBRARY_PATH", "ZOR_GDS_ENABLED"}, {}, true);
    ASSERT_TRUE(exits_with(piped, 0));
    ASSERT_TRUE(exits_with(on_terminal, 0));
    EXPECT_EQ(piped.err, "");
    EXPECT_TRUE(contains(on_terminal.err, last_step)) << on_terminal;
    if (args.front() != "load") {  // load's timing differs from run to run
      EXPECT_EQ(on_terminal.out, piped.out);
    }
  }
}

TEST_F(KeySet, VerifyAcceptsTheIntactSet) {
  const ProcessResult r = kesto_io({"verify", index_path_});
  ASSERT_TRUE(exits_with(r, 0));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "verified 7 keys of " + index_path_ + ": all intact\n" + kAllGeneratedChecks);
}

TEST_F(KeySet, VerifyNamesExactlyTheFlippedAndTheDeletedFile) {
  const std::string flipped = key(1);
  const std::string deleted = key(5);
  flip_byte(flipped, kesto::kKeyFileHeaderSize + kMetaSize + 12345);
  fs::remove(deleted);

  const ProcessResult r = kesto_io({"verify", index_path_});
  ASSERT_TRUE(exits_with(r, 1));
  std::set<std::string> named;
  for (const auto& path : all_keys()) {
    if (contains(r.err, path)) named.insert(path);
  }
  EXPECT_EQ(named, (std::set<std::string>{flipped, deleted})) << r;
  for (const auto& line : lines_of(r.err)) {
    EXPECT_TRUE(starts_with(line, "kesto-io: " + flipped + ": ") || starts_with(line, "kesto-io: " + deleted + ": "))
        << line;
  }
  EXPECT_TRUE(any_contains(lines_naming(r.err, flipped), "CRC")) << r;
  EXPECT_TRUE(any_contains(lines_naming(r.err, deleted), "cannot open")) << r;
  EXPECT_TRUE(contains(r.out, "in 2 files")) << r;
}

// --- reading no more than the index accounts for ---------------------------------------------

// A key file grown, by a hole, to a tebibyte: verify and load name its size and read none of
// it. Run with a CPU limit that reading it would exceed many times over, so that a tool that
// reads it is killed instead of keeping the test busy for hours.
TEST_F(KeySet, AKeyFileOfATebibyteIsNamedAndNotRead) {
  const uint64_t tebibyte = uint64_t{1} << 40;
  std::error_code error;
  fs::resize_file(key(kVictim), tebibyte, error);
  if (error) GTEST_SKIP() << "no sparse file of a tebibyte here: " << error.message();
  for (const char* command : {"verify", "load"}) {
    SCOPED_TRACE(command);
    const ProcessResult r =
        kesto_test::run_process("/bin/sh", {"-c", "ulimit -t 60 && exec \"$0\" \"$@\"", kTool, command, index_path_},
                                {"LD_LIBRARY_PATH", "ZOR_GDS_ENABLED"});
    ASSERT_TRUE(exits_with(r, 1));
    EXPECT_TRUE(any_contains(lines_naming(r.err, key(kVictim)),
                             std::to_string(tebibyte) + " bytes, the index says " + std::to_string(kFileSize)))
        << r;
  }
}

// A path with a NUL in it ("x\u0000y" in the JSON) would open x, a file the index does not
// name: load and verify refuse the index, saying why.
TEST_F(KeySet, AKeyPathWithANulIsRefused) {
  kesto::GaloisKeyIndex index;
  ASSERT_TRUE(kesto::read_galois_key_index(index_path_, index));
  index.relin_keys[kVictim].file += std::string(1, '\0') + ".old";
  ASSERT_TRUE(kesto::write_galois_key_index(index_path_, index));
  for (const char* command : {"verify", "load"}) {
    SCOPED_TRACE(command);
    const ProcessResult r = kesto_io({command, index_path_});
    ASSERT_TRUE(exits_with(r, 1));
    EXPECT_TRUE(one_error_line(r));
    EXPECT_TRUE(contains(r.err, index_path_ + ": the file of key " + std::to_string(kVictim))) << r;
    EXPECT_TRUE(contains(r.err, "holds a NUL character")) << r;
  }
}

// --- an index that is not one ---------------------------------------------------------------

struct BadIndex {
  const char* name;
  const char* text;  // null: no file at all
};
void PrintTo(const BadIndex& b, std::ostream* os) { *os << b.name; }

class IndexFailure : public ::testing::TestWithParam<std::tuple<const char*, BadIndex>> {};

TEST_P(IndexFailure, ExitsOneNamingTheIndex) {
  const auto& [command, bad] = GetParam();
  TempDir tmp;
  const std::string index = tmp.file("index.json");
  if (bad.text != nullptr) write_file(index, kesto_test::bytes_of(bad.text));
  const ProcessResult r = kesto_io({command, index});
  ASSERT_TRUE(exits_with(r, 1));
  EXPECT_EQ(lines_naming(r.err, index).size(), 1u) << r;
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, IndexFailure,
    ::testing::Combine(::testing::Values("load", "verify"),
                       ::testing::Values(BadIndex{"missing", nullptr}, BadIndex{"not_json", "{\"relin_keys\": ["},
                                         BadIndex{"no_keys",
                                                  "{\"poly_modulus_degree\": 16384, \"coeff_modulus_size\": 3, "
                                                  "\"relin_keys\": []}"},
                                         BadIndex{"random_bytes", "\x7f\x01\x02garbage"})),
    [](const ::testing::TestParamInfo<std::tuple<const char*, BadIndex>>& info) {
      return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// --- inspect --------------------------------------------------------------------------------

TEST_F(KeySet, InspectKeyFileJsonAgreesWithTheIndex) {
  for (size_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    json doc;
    ASSERT_TRUE(clean_json_run(kesto_io({"inspect", key(k), "--json"}), doc));
    EXPECT_EQ(doc.at("kind"), "key_file");
    EXPECT_EQ(doc.at("path"), key(k));
    EXPECT_EQ(doc.at("size"), kFileSize);
    EXPECT_EQ(doc.at("valid"), true);
    const json& h = doc.at("header");
    EXPECT_EQ(h.at("magic"), crc_text(kesto::kKeyFileMagic));
    EXPECT_EQ(h.at("key_type"), 1);
    EXPECT_EQ(h.at("id0"), k);
    EXPECT_EQ(h.at("id1"), kSeed);
    EXPECT_EQ(h.at("crc32"), crc_text(index_.relin_keys[k].crc32));
    EXPECT_EQ(doc.at("sections"), (json{{"meta", kMetaSize}, {"data", kKeySize}}));
  }
}

TEST_F(KeySet, InspectIndexJsonListsEveryKey) {
  json doc;
  ASSERT_TRUE(clean_json_run(kesto_io({"inspect", index_path_, "--json"}), doc));
  EXPECT_EQ(doc.at("kind"), "key_index");
  EXPECT_EQ(doc.at("key_count"), kKeys);
  EXPECT_EQ(doc.at("total_bytes"), total_bytes());
  EXPECT_EQ(doc.at("disk_paths"), json(index_.disk_paths));
  EXPECT_EQ(doc.at("key_component_bytes"), kKeySize);
  const json& keys = doc.at("relin_keys");
  ASSERT_EQ(keys.size(), kKeys);
  for (size_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    EXPECT_EQ(keys[k].at("file"), recorded_key(k));
    EXPECT_EQ(keys[k].at("disk"), k % kDisks);
    EXPECT_EQ(keys[k].at("size"), kFileSize);
    EXPECT_EQ(keys[k].at("crc32"), crc_text(crc_of(read_file(key(k)), kesto::kKeyFileHeaderSize)));
  }
}

TEST(Inspect, DataFileJsonShowsItsHeaderAndLut) {
  TempDir tmp;
  const std::string path = tmp.file("entries.dat");
  kesto::DataFileWriter writer;
  ASSERT_TRUE(writer.open(path, "a label", "a note", fhe::core::DATA_ENTRY_TYPE{2}, 12));
  const std::vector<uint8_t> first = random_bytes(5000, 3);
  const std::vector<uint8_t> second = random_bytes(123, 4);
  writer.append_entry("alpha", first.data(), static_cast<uint32_t>(first.size()), 7, 8);
  writer.append_entry("beta_entry", second.data(), static_cast<uint32_t>(second.size()), 0, 1);
  ASSERT_TRUE(writer.close());
  ASSERT_EQ(writer.lut.size(), 2u);

  json doc;
  ASSERT_TRUE(clean_json_run(kesto_io({"inspect", path, "--json"}), doc));
  EXPECT_EQ(doc.at("kind"), "data_file");
  EXPECT_EQ(doc.at("size"), fs::file_size(path));
  const json& h = doc.at("header");
  EXPECT_EQ(h.at("entry_count"), 2);
  EXPECT_EQ(h.at("entry_type"), 2);
  EXPECT_EQ(h.at("align_log2"), 12);
  EXPECT_EQ(h.at("lut_offset"), writer.header.lut_offset);
  EXPECT_EQ(h.at("label"), "a label");
  EXPECT_EQ(h.at("note"), "a note");
  const json& lut = doc.at("lut");
  ASSERT_EQ(lut.size(), 2u);
  const std::vector<std::string> names = {"alpha", "beta_entry"};
  const std::vector<size_t> sizes = {first.size(), second.size()};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(lut[i].at("index"), i);
    EXPECT_EQ(lut[i].at("name"), names[i]);
    EXPECT_EQ(lut[i].at("size"), sizes[i]);
    EXPECT_EQ(lut[i].at("offset"), static_cast<uint64_t>(writer.lut[i].offset));
    EXPECT_EQ(lut[i].at("attr0"), static_cast<unsigned>(writer.lut[i].attr0));
    EXPECT_EQ(lut[i].at("attr1"), static_cast<unsigned>(writer.lut[i].attr1));
  }
}

struct InspectFailureCase {
  const char* name;
  std::function<void(const std::string&)> make;  // creates the file at the path, or nothing
  const char* says;
};
void PrintTo(const InspectFailureCase& c, std::ostream* os) { *os << c.name; }

class InspectFailure : public ::testing::TestWithParam<InspectFailureCase> {};

TEST_P(InspectFailure, ExitsOneNamingTheFile) {
  TempDir tmp;
  const std::string path = tmp.file("subject");
  GetParam().make(path);
  for (bool as_json : {false, true}) {
    SCOPED_TRACE(as_json ? "--json" : "text");
    std::vector<std::string> args = {"inspect", path};
    if (as_json) args.push_back("--json");
    const ProcessResult r = kesto_io(args);
    ASSERT_TRUE(exits_with(r, 1));
    const auto named = lines_naming(r.err, path);
    EXPECT_EQ(named.size(), 1u) << r;
    EXPECT_TRUE(any_contains(named, GetParam().says)) << r;
  }
}

void write_key_file_with_type(const std::string& path, uint16_t key_type) {
  kesto::KeyFileHeader header;
  header.key_type = key_type;
  std::vector<uint8_t> bytes(sizeof header + 100, 0xAB);
  std::memcpy(bytes.data(), &header, sizeof header);
  write_file(path, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, InspectFailure,
    ::testing::ValuesIn(std::vector<InspectFailureCase>{
        {"random_bytes", [](const std::string& p) { write_file(p, random_bytes(5000, 9)); },
         "not a key file, a data file or a key index"},
        {"missing", [](const std::string&) {}, "cannot open"},
        {"empty", [](const std::string& p) { write_file(p, {}); }, "not a key file, a data file or a key index"},
        {"directory", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
        {"truncated_index", [](const std::string& p) { write_file(p, kesto_test::bytes_of("{\"relin_keys\": [")); },
         "not a readable key index"},
        {"key_type_out_of_range", [](const std::string& p) { write_key_file_with_type(p, 9); }, "header is not valid"},
        {"key_header_cut_short",
         [](const std::string& p) {
           write_key_file_with_type(p, 1);
           fs::resize_file(p, 40);
         },
         "not a key file, a data file or a key index"},
        {"data_file_without_its_lut",
         [](const std::string& p) {
           kesto::DataFileWriter writer;
           const std::vector<uint8_t> bytes = random_bytes(300, 5);
           EXPECT_TRUE(writer.open(p, "l", "n", fhe::core::DATA_ENTRY_TYPE{2}, 12));
           writer.append_entry("x", bytes.data(), static_cast<uint32_t>(bytes.size()), 0, 0);
           EXPECT_TRUE(writer.close());
           fs::resize_file(p, fs::file_size(p) - 1);
         },
         "not a valid data file"},
    }),
    [](const ::testing::TestParamInfo<InspectFailureCase>& info) { return std::string(info.param.name); });

// --- arguments ------------------------------------------------------------------------------

struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // "DIR" and "INDEX" stand for paths in a scratch directory
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageError : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, ExitsTwoWithOneLineAndTouchesNothing) {
  TempDir tmp;
  const std::string dir = tmp.file("never");
  std::vector<std::string> args = GetParam().args;
  for (auto& arg : args) {
    if (arg == "DIR" || arg == "INDEX") arg = dir;
  }
  const ProcessResult r = kesto_io(args);
  ASSERT_TRUE(exits_with(r, 2));
  EXPECT_TRUE(one_error_line(r));
  if (std::find(args.begin(), args.end(), "--json") == args.end()) {
    EXPECT_EQ(r.out, "");
  } else {  // the one document of a --json run, with the line as its one error
    const json doc = json_of(r);
    ASSERT_FALSE(doc.is_discarded()) << r;
    EXPECT_EQ(doc.at("ok"), false);
    EXPECT_EQ(doc.at("errors"), json::array({{{"path", nullptr}, {"reason", r.err.substr(10, r.err.size() - 11)}}}));
  }
  EXPECT_FALSE(fs::exists(dir)) << "arguments refused, yet something was created";
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, UsageError,
    ::testing::ValuesIn(std::vector<UsageCase>{
        {"no_subcommand", {}},
        {"unknown_subcommand", {"frobnicate", "DIR"}},
        {"zero_disks", {"generate", "DIR", "--disks", "0", "--keys", "7", "--key-size", "1000"}},
        {"zero_keys", {"generate", "DIR", "--disks", "3", "--keys", "0", "--key-size", "1000"}},
        {"zero_key_size", {"generate", "DIR", "--disks", "3", "--keys", "7", "--key-size", "0"}},
        {"negative_seed", {"generate", "DIR", "--disks", "3", "--keys", "7", "--key-size", "9", "--seed", "-1"}},
        {"unknown_size_unit", {"generate", "DIR", "--disks", "3", "--keys", "7", "--key-size", "12XB"}},
        {"no_key_size", {"generate", "DIR", "--disks", "3", "--keys", "7"}},
        {"generate_without_dir", {"generate", "--disks", "3", "--keys", "7", "--key-size", "1000"}},
        {"unknown_policy", {"load", "INDEX", "--policy", "fast"}},
        {"zero_staging_bytes", {"load", "INDEX", "--staging-bytes", "0"}},
        {"negative_staging_bytes", {"load", "INDEX", "--staging-bytes", "-1"}},
        {"staging_bytes_below_a_page", {"load", "INDEX", "--staging-bytes", "512"}},
        {"staging_bytes_past_a_quarter_of_memory", {"load", "INDEX", "--staging-bytes", "64TiB"}},
        {"negative_key_size", {"generate", "DIR", "--disks", "3", "--keys", "7", "--key-size", "-5"}},
        {"zero_gds_threads", {"load", "INDEX", "--gds-threads", "0"}},
        {"load_without_index", {"load"}},
        {"load_without_index_but_options", {"load", "--json"}},
        {"verify_without_index", {"verify"}},
        {"verify_unknown_option", {"verify", "INDEX", "--fast"}},
        {"verify_two_indexes", {"verify", "INDEX", "INDEX"}},
        {"inspect_without_file", {"inspect", "--json"}},
    }),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

struct HelpCase {
  const char* name;
  std::vector<std::string> args;
  std::string usage;                // the usage line's start
  std::vector<std::string> listed;  // options or subcommands the help must list
};
void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

class Help : public ::testing::TestWithParam<HelpCase> {};

TEST_P(Help, PrintsUsageOnStdoutAndExitsZero) {
  const ProcessResult r = kesto_io(GetParam().args);
  ASSERT_TRUE(exits_with(r, 0));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(contains(r.out, "Usage: " + GetParam().usage)) << r;
  for (const auto& item : GetParam().listed) EXPECT_TRUE(contains(r.out, item)) << item << ": " << r;
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, Help,
    ::testing::ValuesIn(std::vector<HelpCase>{
        {"program",
         {"--help"},
         "kesto-io [OPTIONS] SUBCOMMAND",
         {"generate", "load", "verify", "inspect", "--verbose", "--version"}},
        {"generate", {"generate", "--help"}, "kesto-io generate", {"DIR", "--disks", "--keys", "--key-size", "--seed"}},
        {"load",
         {"load", "--help"},
         "kesto-io load",
         {"INDEX", "--policy", "--staging-bytes", "--gds-threads", "--json", "--no-fallback"}},
        {"verify", {"verify", "--help"}, "kesto-io verify", {"INDEX"}},
        {"inspect", {"inspect", "--help"}, "kesto-io inspect", {"FILE", "--json"}},
        {"short_flag", {"load", "-h"}, "kesto-io load", {"--policy"}},
    }),
    [](const ::testing::TestParamInfo<HelpCase>& info) { return std::string(info.param.name); });

}  // namespace
