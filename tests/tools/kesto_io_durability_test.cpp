// kesto-io generate as the keeper of a set's only copy: a re-generate that fails or is killed at
// any step leaves the old set or the new one, each verifying; a second run into the same
// directory is refused; after exit 0 the set survives a power cut.
//
// Faults come from the fault interposer, preloaded into the tool: it counts the file-system
// calls the tool makes under the set's directory and fails, or kills the process at, the k-th.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/io/keystore/galois_key_index.h"
#include "common/io/keystore/key_file.h"
#include "support/run_process.h"
#include "support/test_support.h"
#include "tools/index_paths.h"

namespace {

namespace fs = std::filesystem;
using kesto_test::ProcessResult;
using kesto_test::read_file;
using kesto_test::TempDir;

const std::string kTool = KESTO_IO_TOOL;
const std::string kFaults = KESTO_FAULTS_LIBRARY;

ProcessResult kesto_io(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> settings = {"LD_LIBRARY_PATH", "ZOR_GDS_ENABLED", "LD_PRELOAD"};
  settings.insert(settings.end(), env.begin(), env.end());
  return kesto_test::run_process(kTool, args, settings);
}

ProcessResult generate(const std::string& dir, uint64_t seed, const std::vector<std::string>& env = {},
                       const std::string& disks = "2") {
  return kesto_io(
      {"generate", dir, "--disks", disks, "--keys", "3", "--key-size", "5000", "--seed", std::to_string(seed)}, env);
}

bool verifies(const std::string& dir) {
  const ProcessResult r = kesto_io({"verify", dir + "/index.json"});
  return r.exited && r.exit_code == 0;
}

// The seed recorded in the headers of the set's key files, as the index names them; 0 when
// they disagree or cannot be read.
uint64_t seed_of_set(const std::string& dir) {
  kesto::GaloisKeyIndex index;
  if (!kesto::read_galois_key_index(dir + "/index.json", index)) return 0;
  std::set<uint64_t> seeds;
  for (const auto& key : index.relin_keys) {
    const std::vector<uint8_t> bytes = read_file(kesto_io_tool_test::in_set(dir, key.file));
    if (bytes.size() < sizeof(kesto::KeyFileHeader)) return 0;
    kesto::KeyFileHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    const uint64_t seed = header.id1;  // a copy: the packed field may be misaligned
    seeds.insert(seed);
  }
  return seeds.size() == 1 ? *seeds.begin() : 0;
}

// Every file under the set's directory, relative to it, the lock file left out.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), dir).string();
    if (name != ".kesto-io.lock") files.insert(name);
  }
  return files;
}

// The files the set's index names, relative to its directory, and the index itself.
std::set<std::string> files_of_set(const std::string& dir) {
  kesto::GaloisKeyIndex index;
  std::set<std::string> files{"index.json"};
  if (!kesto::read_galois_key_index(dir + "/index.json", index)) return files;
  for (const auto& key : index.relin_keys) {
    files.insert(fs::relative(kesto_io_tool_test::in_set(dir, key.file), dir).string());
  }
  return files;
}

std::vector<std::string> faults(const std::string& under, const std::string& ops, const std::string& action, int nth,
                                const std::string& error = "EIO") {
  // AddressSanitizer wants its runtime first in the list of libraries; the interposer only
  // passes calls on, so the order does not matter to it. The run's own options stay.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  return {"LD_PRELOAD=" + kFaults,      "ASAN_OPTIONS=" + asan_options,  "KESTO_FAULTS_UNDER=" + under,
          "KESTO_FAULTS_OPS=" + ops,    "KESTO_FAULTS_ACTION=" + action, "KESTO_FAULTS_NTH=" + std::to_string(nth),
          "KESTO_FAULTS_ERRNO=" + error};
}

// How many calls the interposer counts in a re-generate of a set like the tests' own.
int counted_calls(const TempDir& tmp) {
  const std::string dir = tmp.file("counted");
  if (generate(dir, 1).exit_code != 0) return 0;
  std::vector<std::string> env = faults(dir, "any", "fail", 0);
  env.push_back("KESTO_FAULTS_COUNT_FILE=" + tmp.file("count.txt"));
  const ProcessResult r = generate(dir, 2, env);
  if (!r.exited || r.exit_code != 0) {
    ADD_FAILURE() << "counting run failed: " << r;
    return 0;
  }
  std::ifstream in(tmp.file("count.txt"));
  int count = 0;
  in >> count;
  return count;
}

class Regenerate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(generate(set_, 1).exit_code == 0);
    ASSERT_TRUE(verifies(set_));
    old_index_ = read_file(set_ + "/index.json");
    old_files_ = files_in(set_);
  }

  void expect_old_set_whole() {
    EXPECT_TRUE(verifies(set_));
    EXPECT_EQ(seed_of_set(set_), 1u);
    EXPECT_TRUE(read_file(set_ + "/index.json") == old_index_) << "the index changed";
    EXPECT_EQ(files_in(set_), old_files_) << "the failed run left files behind or took some away";
  }

  TempDir tmp_;
  const std::string set_ = tmp_.file("set");
  std::vector<uint8_t> old_index_;
  std::set<std::string> old_files_;
};

TEST_F(Regenerate, ReplacesTheSetAndLeavesNothingOfTheOldOne) {
  const ProcessResult r = generate(set_, 2);
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_TRUE(verifies(set_));
  EXPECT_EQ(seed_of_set(set_), 2u);
  EXPECT_EQ(files_in(set_), files_of_set(set_));
  // Fewer disks than before: the disk directories the new set no longer uses are emptied too.
  ASSERT_EQ(generate(set_, 3, {}, "1").exit_code, 0);
  EXPECT_EQ(seed_of_set(set_), 3u);
  EXPECT_EQ(files_in(set_), files_of_set(set_));
}

// One failing call of each kind the commit depends on, at its first and at a later occurrence.
struct FailCase {
  const char* ops;
  const char* error;
  int nth;
  const char* words;  // what the failure line must say
};

void PrintTo(const FailCase& c, std::ostream* out) { *out << c.ops << " " << c.error << " #" << c.nth; }

class RegenerateFailure : public Regenerate, public ::testing::WithParamInterface<FailCase> {};

TEST_P(RegenerateFailure, ExitsOneWithTheReasonAndKeepsTheOldSet) {
  const FailCase& c = GetParam();
  const ProcessResult r = generate(set_, 2, faults(set_, c.ops, "fail", c.nth, c.error));
  EXPECT_TRUE(r.exited && r.exit_code == 1) << r;
  EXPECT_NE(r.err.find(c.words), std::string::npos) << r;
  EXPECT_EQ(r.err.find("errno="), std::string::npos) << "a bare errno number: " << r;
  expect_old_set_whole();
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, RegenerateFailure,
    ::testing::Values(FailCase{"fsync", "EIO", 1, "Input/output error"},
                      FailCase{"fsync", "EIO", 3, "Input/output error"},
                      FailCase{"fclose,close", "EIO", 1, "Input/output error"},
                      FailCase{"fwrite,fflush,write,pwrite", "ENOSPC", 2, "No space left on device"},
                      FailCase{"fwrite,fflush,write,pwrite", "ENOSPC", 7, "No space left on device"},
                      FailCase{"rename", "EIO", 1, "Input/output error"},
                      FailCase{"rename", "ENOSPC", 4, "No space left on device"}),
    [](const ::testing::TestParamInfo<FailCase>& info) {
      std::string name = std::string(info.param.ops) + "_" + info.param.error + "_" + std::to_string(info.param.nth);
      std::replace_if(
          name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return name;
    });

// Killed at every file-system call of a re-generate in turn: the old set or the new one, whole,
// never neither; and the next run cleans up whatever the killed one left.
TEST_F(Regenerate, KilledAtAnyStepLeavesTheOldOrTheNewSet) {
  const int calls = counted_calls(tmp_);
  ASSERT_GT(calls, 10) << "the interposer saw too few calls to mean anything";
  int old_sets = 0;
  int new_sets = 0;
  for (int k = 1; k <= calls; ++k) {
    SCOPED_TRACE("killed at call " + std::to_string(k) + " of " + std::to_string(calls));
    const std::string set = tmp_.file("k" + std::to_string(k));
    ASSERT_EQ(generate(set, 1).exit_code, 0);
    const ProcessResult r = generate(set, 2, faults(set, "any", "kill", k));
    ASSERT_FALSE(r.exited) << "the run was not killed: " << r;
    ASSERT_TRUE(verifies(set)) << "neither set verifies";
    const uint64_t seed = seed_of_set(set);
    ASSERT_TRUE(seed == 1 || seed == 2) << "seed " << seed;
    (seed == 1 ? old_sets : new_sets) += 1;
    ASSERT_EQ(generate(set, 3).exit_code, 0);
    EXPECT_EQ(files_in(set), files_of_set(set)) << "the killed run's files outlived the next run";
    fs::remove_all(set);
  }
  // The kill points lie on both sides of the commit.
  EXPECT_GT(old_sets, 0);
  EXPECT_GT(new_sets, 0);
}

TEST(GenerateLock, ASecondRunIntoTheSameDirectoryFailsAtOnce) {
  TempDir tmp;
  const std::string set = tmp.file("set");
  ASSERT_EQ(generate(set, 1).exit_code, 0);
  const std::vector<uint8_t> index = read_file(set + "/index.json");
  const std::set<std::string> files = files_in(set);

  // Holds the lock as a running generate would.
  const int fd = ::open((set + "/.kesto-io.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const ProcessResult r = generate(set, 2);
  ::close(fd);

  EXPECT_TRUE(r.exited && r.exit_code == 1) << r;
  EXPECT_EQ(r.err, "kesto-io: " + set + ": another kesto-io generate is writing this key set\n");
  EXPECT_TRUE(read_file(set + "/index.json") == index);
  EXPECT_EQ(files_in(set), files);
  // Released: the next run goes ahead.
  EXPECT_EQ(generate(set, 2).exit_code, 0);
  EXPECT_EQ(seed_of_set(set), 2u);
}

// --- power cut ------------------------------------------------------------------------------

// A small ext4 file system on a loop device. What reached the image file when generate exits is
// exactly what a power cut at that moment would leave on the disk: bytes still in the page
// cache of the mounted file system are not in it.
class LoopExt4 {
 public:
  explicit LoopExt4(const TempDir& tmp) : image_(tmp.file("fs.img")), mount_(tmp.file("mnt")) {
    fs::create_directories(mount_);
    ok_ = shell("truncate -s 64M '" + image_ + "' && mkfs.ext4 -q -F '" + image_ + "'") &&
          shell("mount -o loop '" + image_ + "' '" + mount_ + "'");
    mounted_ = ok_;
  }
  ~LoopExt4() {
    if (mounted_) shell("umount '" + mount_ + "'");
  }

  bool ok() const { return ok_; }
  const std::string& mount_point() const { return mount_; }

  // Copies the image as it is now, unmounts the original and mounts the checked copy in its
  // place, as the machine would come back after the cut.
  bool cut_power_and_remount(const std::string& copy) {
    if (!shell("cp --sparse=always '" + image_ + "' '" + copy + "'")) return false;
    mounted_ = !shell("umount '" + mount_ + "'");
    if (mounted_) return false;
    // e2fsck exits 1 when it repaired something, which replaying the journal may well be.
    if (!shell("e2fsck -fy '" + copy + "' >/dev/null 2>&1; test $? -le 1")) return false;
    mounted_ = shell("mount -o loop '" + copy + "' '" + mount_ + "'");
    return mounted_;
  }

  static bool shell(const std::string& command) {
    const ProcessResult r = kesto_test::run_process("/bin/sh", {"-c", command});
    return r.exited && r.exit_code == 0;
  }

 private:
  std::string image_;
  std::string mount_;
  bool ok_ = false;
  bool mounted_ = false;
};

TEST(PowerCut, ASetGeneratedBeforeTheCutVerifiesAfterIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a loop device";
  TempDir tmp;
  LoopExt4 disk(tmp);
  if (!disk.ok()) GTEST_SKIP() << "no loop device or mkfs.ext4 here";
  const std::string set = disk.mount_point() + "/set";

  ASSERT_EQ(generate(set, 1).exit_code, 0);
  ASSERT_TRUE(LoopExt4::shell("sync"));
  // The re-generate is the harder case: an old index over new files verifies as neither.
  ASSERT_EQ(generate(set, 2).exit_code, 0);
  ASSERT_TRUE(disk.cut_power_and_remount(tmp.file("after-cut.img")));

  EXPECT_TRUE(verifies(set));
  EXPECT_EQ(seed_of_set(set), 2u) << "the set generated before the cut is not the one found after it";
}

}  // namespace
