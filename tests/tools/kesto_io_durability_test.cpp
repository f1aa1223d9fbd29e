// kesto-io generate as the keeper of a set's only copy: a re-generate that fails or is killed at
// any step leaves the old set or the new one, each verifying; a second run into the same
// directory is refused; after exit 0 the set survives a power cut. Each holds for disk
// directories inside the set's directory (DIR/disk0, ...) and for disk directories outside it
// (--disk), which the index records by absolute path.
//
// Faults come from the fault interposer, preloaded into the tool: it counts the file-system
// calls the tool makes under the set's directory and fails, or kills the process at, the k-th.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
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

// Where a set's disk directories lie.
enum class Disks {
  inside,   // DIR/disk0, DIR/disk1, ... (--disks)
  outside,  // ROOT/out/d0, ROOT/out/d1, ... beside DIR (--disk)
};

const char* name_of(Disks disks) { return disks == Disks::inside ? "inside" : "outside"; }
void PrintTo(Disks disks, std::ostream* out) { *out << name_of(disks); }

// A key set in ROOT/set whose disk directories lie as `disks` says.
struct SetDirs {
  std::string root;
  Disks disks = Disks::inside;

  std::string set() const { return root + "/set"; }
  std::string outside() const { return root + "/out"; }
  // Disk directory `d` of a set generated over several.
  std::string disk(size_t d) const {
    return disks == Disks::inside ? set() + "/disk" + std::to_string(d) : outside() + "/d" + std::to_string(d);
  }
  // Where the fault layer counts a run's calls: everything the run writes.
  std::string faults_under() const { return disks == Disks::inside ? set() : root; }
};

// generate into `dirs` over `disks` disk directories, with `extra` arguments.
ProcessResult generate(const SetDirs& dirs, uint64_t seed, const std::vector<std::string>& env = {}, size_t disks = 2,
                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"generate",   dirs.set(), "--keys", "3",
                                   "--key-size", "5000",     "--seed", std::to_string(seed)};
  if (dirs.disks == Disks::inside) {
    args.insert(args.end(), {"--disks", std::to_string(disks)});
  } else {
    for (size_t d = 0; d < disks; ++d) args.insert(args.end(), {"--disk", dirs.disk(d)});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return kesto_io(args, env);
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

// The same, with the files of the outside disk directories, named relative to the set's
// directory too ("../out/d0/...").
std::set<std::string> files_in(const SetDirs& dirs) {
  std::set<std::string> files = files_in(dirs.set());
  if (dirs.disks == Disks::outside && fs::exists(dirs.outside())) {
    for (const auto& entry : fs::recursive_directory_iterator(dirs.outside())) {
      if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), dirs.set()).string());
    }
  }
  return files;
}

// The files the index at `index_name` in the set's directory names, relative to the
// directory, and the index itself.
std::set<std::string> files_of_set(const std::string& dir, const std::string& index_name = "index.json") {
  kesto::GaloisKeyIndex index;
  std::set<std::string> files{index_name};
  if (!kesto::read_galois_key_index(dir + "/" + index_name, index)) return files;
  for (const auto& key : index.relin_keys) {
    files.insert(fs::relative(kesto_io_tool_test::in_set(dir, key.file), dir).string());
  }
  return files;
}

// The replaced indexes generate keeps in the set's directory.
std::vector<std::string> kept_indexes(const std::string& dir) {
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".kesto-io.replaced.g", 0) == 0) kept.push_back(name);
  }
  return kept;
}

// What a set's directory holds after a generate that exited 0: the set, and the set it
// replaced, kept whole under the one index kept, and nothing else.
std::set<std::string> files_of_set_and_the_replaced_one(const std::string& dir) {
  std::set<std::string> files = files_of_set(dir);
  for (const auto& kept : kept_indexes(dir)) {
    const std::set<std::string> replaced = files_of_set(dir, kept);
    files.insert(replaced.begin(), replaced.end());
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
int counted_calls(const TempDir& tmp, Disks disks) {
  const SetDirs dirs{tmp.file("counted"), disks};
  fs::create_directories(dirs.root);
  if (generate(dirs, 1).exit_code != 0) return 0;
  std::vector<std::string> env = faults(dirs.faults_under(), "any", "fail", 0);
  env.push_back("KESTO_FAULTS_COUNT_FILE=" + tmp.file("count.txt"));
  const ProcessResult r = generate(dirs, 2, env);
  if (!r.exited || r.exit_code != 0) {
    ADD_FAILURE() << "counting run failed: " << r;
    return 0;
  }
  std::ifstream in(tmp.file("count.txt"));
  int count = 0;
  in >> count;
  return count;
}

// A set of the first generation, whose disk directories lie as the case says.
class RegenerateBase : public ::testing::Test {
 protected:
  void start(Disks disks) {
    dirs_ = {tmp_.file("r"), disks};
    set_ = dirs_.set();
    fs::create_directories(dirs_.root);
    ASSERT_TRUE(generate(dirs_, 1).exit_code == 0);
    ASSERT_TRUE(verifies(set_));
    old_index_ = read_file(set_ + "/index.json");
    old_files_ = files_in(dirs_);
  }

  void expect_old_set_whole() {
    EXPECT_TRUE(verifies(set_));
    EXPECT_EQ(seed_of_set(set_), 1u);
    EXPECT_TRUE(read_file(set_ + "/index.json") == old_index_) << "the index changed";
    EXPECT_EQ(files_in(dirs_), old_files_) << "the failed run left files behind or took some away";
  }

  TempDir tmp_;
  SetDirs dirs_;
  std::string set_;
  std::vector<uint8_t> old_index_;
  std::set<std::string> old_files_;
};

class Regenerate : public RegenerateBase, public ::testing::WithParamInterface<Disks> {
 protected:
  void SetUp() override { start(GetParam()); }
};

std::string layout_name(const ::testing::TestParamInfo<Disks>& info) { return name_of(info.param); }

// Each generation keeps the one before it whole, and removes the one before that: the files of
// the index it replaced replaced, and no others.
TEST_P(Regenerate, ReplacesTheSetAndKeepsOnlyThePreviousOne) {
  const std::set<std::string> first_set = files_of_set(set_);
  ASSERT_EQ(generate(dirs_, 2).exit_code, 0);
  EXPECT_TRUE(verifies(set_));
  EXPECT_EQ(seed_of_set(set_), 2u);
  ASSERT_EQ(kept_indexes(set_).size(), 1u);
  EXPECT_TRUE(read_file(set_ + "/" + kept_indexes(set_)[0]) == old_index_) << "the kept index is not the old one";
  EXPECT_EQ(files_in(dirs_), files_of_set_and_the_replaced_one(set_));
  const std::set<std::string> second_set = files_of_set(set_);
  // Fewer disks than before: the disk directory the new set no longer uses still holds the
  // previous set's files, and is emptied by the generation after.
  ASSERT_EQ(generate(dirs_, 3, {}, 1).exit_code, 0);
  EXPECT_EQ(seed_of_set(set_), 3u);
  EXPECT_EQ(kept_indexes(set_).size(), 1u);
  EXPECT_EQ(files_in(dirs_), files_of_set_and_the_replaced_one(set_));
  for (const auto& file : first_set) {
    if (file != "index.json") {
      EXPECT_FALSE(fs::exists(set_ + "/" + file)) << file << " of generation 1 is still there";
    }
  }
  for (const auto& file : second_set) EXPECT_TRUE(fs::exists(set_ + "/" + file)) << file << " of generation 2 is gone";
  ASSERT_TRUE(fs::exists(dirs_.disk(1))) << "still holds generation 2, which generation 3 keeps";
  // Once emptied, the disk directory that generate made and no index uses goes too.
  ASSERT_EQ(generate(dirs_, 4, {}, 1).exit_code, 0);
  EXPECT_EQ(files_in(dirs_), files_of_set_and_the_replaced_one(set_));
  EXPECT_FALSE(fs::exists(dirs_.disk(1)));
  EXPECT_TRUE(fs::is_directory(dirs_.disk(0)));
}

// One failing call of each kind the commit depends on, at its first and at a later occurrence.
struct FailCase {
  const char* ops;
  const char* error;
  int nth;
  const char* words;  // what the failure line must say
};

void PrintTo(const FailCase& c, std::ostream* out) { *out << c.ops << " " << c.error << " #" << c.nth; }

class RegenerateFailure : public RegenerateBase, public ::testing::WithParamInterface<std::tuple<FailCase, Disks>> {
 protected:
  void SetUp() override { start(std::get<1>(GetParam())); }
};

TEST_P(RegenerateFailure, ExitsOneWithTheReasonAndKeepsTheOldSet) {
  const FailCase& c = std::get<0>(GetParam());
  const ProcessResult r = generate(dirs_, 2, faults(dirs_.faults_under(), c.ops, "fail", c.nth, c.error));
  EXPECT_TRUE(r.exited && r.exit_code == 1) << r;
  EXPECT_NE(r.err.find(c.words), std::string::npos) << r;
  EXPECT_EQ(r.err.find("errno="), std::string::npos) << "a bare errno number: " << r;
  expect_old_set_whole();
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, RegenerateFailure,
    ::testing::Combine(::testing::Values(FailCase{"fsync", "EIO", 1, "Input/output error"},
                                         FailCase{"fsync", "EIO", 3, "Input/output error"},
                                         FailCase{"fclose,close", "EIO", 1, "Input/output error"},
                                         FailCase{"fwrite,fflush,write,pwrite", "ENOSPC", 2, "No space left on device"},
                                         FailCase{"fwrite,fflush,write,pwrite", "ENOSPC", 7, "No space left on device"},
                                         FailCase{"rename,renameat", "EIO", 1, "Input/output error"},
                                         FailCase{"rename,renameat", "ENOSPC", 4, "No space left on device"}),
                       ::testing::Values(Disks::inside, Disks::outside)),
    [](const ::testing::TestParamInfo<std::tuple<FailCase, Disks>>& info) {
      const FailCase& c = std::get<0>(info.param);
      std::string name =
          std::string(c.ops) + "_" + c.error + "_" + std::to_string(c.nth) + "_" + name_of(std::get<1>(info.param));
      std::replace_if(
          name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return name;
    });

// Killed at every file-system call of a re-generate in turn: the old set or the new one, whole,
// never neither; and the next run cleans up whatever the killed one left.
TEST_P(Regenerate, KilledAtAnyStepLeavesTheOldOrTheNewSet) {
  const int calls = counted_calls(tmp_, GetParam());
  ASSERT_GT(calls, 10) << "the interposer saw too few calls to mean anything";
  int old_sets = 0;
  int new_sets = 0;
  for (int k = 1; k <= calls; ++k) {
    SCOPED_TRACE("killed at call " + std::to_string(k) + " of " + std::to_string(calls));
    const SetDirs dirs{tmp_.file("k" + std::to_string(k)), GetParam()};
    const std::string set = dirs.set();
    fs::create_directories(dirs.root);
    ASSERT_EQ(generate(dirs, 1).exit_code, 0);
    const ProcessResult r = generate(dirs, 2, faults(dirs.faults_under(), "any", "kill", k));
    ASSERT_FALSE(r.exited) << "the run was not killed: " << r;
    ASSERT_TRUE(verifies(set)) << "neither set verifies";
    const uint64_t seed = seed_of_set(set);
    ASSERT_TRUE(seed == 1 || seed == 2) << "seed " << seed;
    (seed == 1 ? old_sets : new_sets) += 1;
    ASSERT_EQ(generate(dirs, 3).exit_code, 0);
    EXPECT_EQ(files_in(dirs), files_of_set_and_the_replaced_one(set)) << "the killed run's files outlived the next run";
    EXPECT_EQ(kept_indexes(set).size(), 1u);
    fs::remove_all(dirs.root);
  }
  // The kill points lie on both sides of the commit.
  EXPECT_GT(old_sets, 0);
  EXPECT_GT(new_sets, 0);
}

// --- the order of syncs and renames -------------------------------------------------------------

// One call that makes names or bytes durable, as a run that failed at it names it.
struct DurableStep {
  enum Kind { sync_file, rename_into, sync_dir, index_commit, after_commit } kind;
  std::string dir;   // the directory a rename changes or a sync makes durable
  std::string name;  // the name a rename puts into `dir`, or the key file a sync makes durable
};

// What the k-th of a generate's fsyncs and renames is, from the line of the run that failed at
// it: each failure names its step.
DurableStep step_named_by(const ProcessResult& r) {
  std::string line;
  std::istringstream err(r.err);
  for (std::string l; std::getline(err, l);) {
    if (l.rfind("kesto-io: ", 0) == 0) line = l.substr(10);
  }
  const auto before = [&line](const std::string& text) { return line.substr(0, line.find(text)); };
  if (line.find("the new key set is in place") != std::string::npos) return {DurableStep::after_commit, {}, {}};
  if (line.find(": cannot write the key index") != std::string::npos) return {DurableStep::index_commit, {}, {}};
  if (line.find(": syncing the directory failed: ") != std::string::npos)
    return {DurableStep::sync_dir, before(": syncing the directory failed: "), {}};
  if (line.find(": syncing the key file failed") != std::string::npos) {
    const fs::path file(before(": syncing the key file failed"));
    return {DurableStep::sync_file, file.parent_path().string(), file.filename().string()};
  }
  const std::string renamed = " cannot rename to ";
  if (line.find(renamed) != std::string::npos) {
    const std::string to = line.substr(line.find(renamed) + renamed.size());
    const fs::path target(to.substr(0, to.rfind(": ")));
    return {DurableStep::rename_into, target.parent_path().string(), target.filename().string()};
  }
  ADD_FAILURE() << "a failure that names no step: " << r;
  return {DurableStep::after_commit, {}, {}};
}

// Where a run of the order test puts its disk directories, and the names it creates before its
// first fsync or rename, by the directory that holds them; RUN stands for the run's directory,
// which holds the set's, RUN/set.
struct OrderCase {
  const char* name;
  std::vector<std::string> disks;
  std::map<std::string, std::set<std::string>> created;
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class GenerateOrder : public ::testing::TestWithParam<OrderCase> {};

// A generate's fsyncs and renames in the order it makes them, recorded through the fault
// layer: the run that fails the k-th of them names it. Replayed on a model of a file system
// that, like one after a power cut, drops every name change in a directory that was not synced
// after it: when the index is committed, every name it depends on (the set's directory, its
// disk directories and every directory made for them, each key file) must already be durable,
// or the index could survive a cut that its files do not. One writer thread, so that the k-th
// call is the same one in every run.
TEST_P(GenerateOrder, EveryNameTheIndexNamesIsDurableBeforeItsCommit) {
  TempDir tmp;
  std::vector<DurableStep> steps;
  for (int k = 1; k < 100; ++k) {
    const std::string under = tmp.file("run" + std::to_string(k));
    fs::create_directories(under);
    std::vector<std::string> args = {"generate", under + "/set", "--keys", "3", "--key-size", "5000", "--threads", "1"};
    for (std::string arg : GetParam().disks) {
      if (arg.rfind("RUN", 0) == 0) arg.replace(0, 3, under);
      args.push_back(arg);
    }
    const ProcessResult r = kesto_io(args, faults(under, "fsync,fdatasync,rename,renameat", "fail", k));
    if (r.exited && r.exit_code == 0) break;  // fewer calls than k: every one is recorded
    ASSERT_TRUE(r.exited && r.exit_code == 1) << r;
    steps.push_back(step_named_by(r));
    // Each run makes its set in a directory of its own, so the names are the same in every run
    // but for that directory.
    std::string& dir = steps.back().dir;
    if (dir.rfind(under, 0) == 0) dir.replace(0, under.size(), "RUN");
  }
  ASSERT_FALSE(steps.empty());

  // Names created before the first step.
  std::map<std::string, std::set<std::string>> not_durable = GetParam().created;
  std::set<std::string> synced_files;  // key files whose bytes are durable, as DIR/NAME
  size_t keys_renamed = 0;
  bool committed = false;
  bool synced_after_commit = false;
  for (const DurableStep& step : steps) {
    switch (step.kind) {
      case DurableStep::rename_into:
        EXPECT_FALSE(committed) << step.name << " renamed into place after the index named it";
        // The rename makes the name durable only with the file's bytes behind it.
        EXPECT_EQ(synced_files.count(step.dir + "/" + step.name + ".partial"), 1u)
            << step.dir << "/" << step.name << " renamed into place before its bytes were synced";
        not_durable[step.dir].insert(step.name);
        ++keys_renamed;
        break;
      case DurableStep::sync_dir:
        not_durable[step.dir].clear();
        synced_after_commit = synced_after_commit || committed;
        break;
      case DurableStep::index_commit:
        for (const auto& [dir, names] : not_durable) {
          for (const auto& name : names) ADD_FAILURE() << dir << "/" << name << " not durable when the index commits";
        }
        committed = true;
        break;
      case DurableStep::after_commit:
        EXPECT_TRUE(committed) << "a step after the commit came before it";
        synced_after_commit = true;
        break;
      case DurableStep::sync_file:
        EXPECT_FALSE(committed) << "a key file synced after the index named it";
        synced_files.insert(step.dir + "/" + step.name);
        break;
    }
  }
  EXPECT_EQ(keys_renamed, 3u) << "every key file renamed into place";
  EXPECT_TRUE(committed) << "no step committed the index";
  EXPECT_TRUE(synced_after_commit) << "the index's rename was not made durable";
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GenerateOrder,
    ::testing::Values(OrderCase{"disks_in_dir", {"--disks", "2"}, {{"RUN", {"set"}}, {"RUN/set", {"disk0", "disk1"}}}},
                      OrderCase{"disks_deeper_in_dir",
                                {"--disk", "RUN/set/fast/d0", "--disk", "RUN/set/fast/d1"},
                                {{"RUN", {"set"}}, {"RUN/set", {"fast"}}, {"RUN/set/fast", {"d0", "d1"}}}},
                      OrderCase{"disks_outside_dir",
                                {"--disk", "RUN/out/d0", "--disk", "RUN/nvme1"},
                                {{"RUN", {"set", "out", "nvme1"}}, {"RUN/out", {"d0"}}}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// With several writer threads on one disk directory, the directory is synced once, after the
// last of them has renamed its files into it: the last fsync under the directory is the
// directory's own, whichever thread finishes last.
TEST(GenerateOrder, ADiskDirectoryIsSyncedAfterEveryThreadWritingIntoIt) {
  TempDir tmp;
  const std::string set = tmp.file("set");
  const std::vector<std::string> args = {"generate", set,          "--disks", "1",         "--keys",
                                         "24",       "--key-size", "5000",    "--threads", "4"};
  ASSERT_EQ(kesto_io(args).exit_code, 0);
  std::vector<std::string> env = faults(set + "/disk0", "fsync", "fail", 0);
  env.push_back("KESTO_FAULTS_COUNT_FILE=" + tmp.file("count.txt"));
  ASSERT_EQ(kesto_io(args, env).exit_code, 0);
  std::ifstream in(tmp.file("count.txt"));
  int count = 0;
  in >> count;
  ASSERT_EQ(count, 25) << "24 key files and the directory";
  for (int round = 0; round < 4; ++round) {
    const ProcessResult r = kesto_io(args, faults(set + "/disk0", "fsync", "fail", 25));
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r;
    EXPECT_NE(r.err.find("kesto-io: " + set + "/disk0: syncing the directory failed: Input/output error"),
              std::string::npos)
        << r;
  }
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

// --- after the commit -------------------------------------------------------------------------

// The number of the first call among `ops` after which a re-generate of `set` has its new index
// in place: the run killed at it has committed, the run killed at the one before has not. So
// the call with that number is the first one after the commit.
int first_call_after_the_commit(const TempDir& tmp, const std::string& ops, Disks disks) {
  for (int k = 1; k < 200; ++k) {
    const SetDirs dirs{tmp.file("probe" + std::to_string(k)), disks};
    fs::create_directories(dirs.root);
    if (generate(dirs, 1).exit_code != 0) return 0;
    const ProcessResult r = generate(dirs, 2, faults(dirs.faults_under(), ops, "kill", k));
    const bool committed = seed_of_set(dirs.set()) == 2;
    fs::remove_all(dirs.root);
    if (r.exited) return 0;  // the run ended before call k: there is no call after the commit
    if (committed) return k;
  }
  return 0;
}

// A step after the rename that fails: the run says the new set is in place, exits 1, and keeps
// every file the new index and the one it replaced name; the next run finishes the clean-up.
struct AfterCommitCase {
  const char* name;
  const char* ops;
  int generations_before;   // generations the set has before the failing run
  bool first_after_commit;  // the failing call is the first of `ops` after the commit; else the first of all
};

void PrintTo(const AfterCommitCase& c, std::ostream* out) { *out << c.name; }

class AfterCommitFailure : public ::testing::TestWithParam<std::tuple<AfterCommitCase, Disks>> {};

TEST_P(AfterCommitFailure, KeepsTheNewSetAndSaysItIsInPlace) {
  const AfterCommitCase& c = std::get<0>(GetParam());
  const Disks disks = std::get<1>(GetParam());
  TempDir tmp;
  int nth = 1;
  if (c.first_after_commit) {
    nth = first_call_after_the_commit(tmp, c.ops, disks);
    ASSERT_GT(nth, 0) << "no call of " << c.ops << " after the commit";
  }
  const SetDirs dirs{tmp.file("s"), disks};
  const std::string set = dirs.set();
  fs::create_directories(dirs.root);
  for (int g = 1; g <= c.generations_before; ++g) ASSERT_EQ(generate(dirs, 10 + g).exit_code, 0);
  const std::set<std::string> replaced = files_of_set(set);

  const ProcessResult r = generate(dirs, 2, faults(dirs.faults_under(), c.ops, "fail", nth));
  EXPECT_TRUE(r.exited && r.exit_code == 1) << r;
  EXPECT_TRUE(
      r.err.find("kesto-io: " + set + ": the new key set is in place, but its durability could not be confirmed: ") !=
      std::string::npos)
      << r;
  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r;
  EXPECT_TRUE(verifies(set)) << "the committed set lost files";
  EXPECT_EQ(seed_of_set(set), 2u);
  for (const auto& file : replaced) EXPECT_TRUE(fs::exists(set + "/" + file)) << file << " of the replaced set";

  ASSERT_EQ(generate(dirs, 3).exit_code, 0);
  EXPECT_TRUE(verifies(set));
  EXPECT_EQ(files_in(dirs), files_of_set_and_the_replaced_one(set)) << "the next run did not finish the clean-up";
}

INSTANTIATE_TEST_SUITE_P(Steps, AfterCommitFailure,
                         ::testing::Combine(::testing::Values(AfterCommitCase{"folder_sync_after_the_rename",
                                                                              "fsync,rename", 1, true},
                                                              AfterCommitCase{"removing_a_file_of_generation_g_minus_2",
                                                                              "unlink,unlinkat", 2, false}),
                                            ::testing::Values(Disks::inside, Disks::outside)),
                         [](const ::testing::TestParamInfo<std::tuple<AfterCommitCase, Disks>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + name_of(std::get<1>(info.param));
                         });

// A reader that took the old index just before a re-generate committed still finds every file
// it names; the generation after that one no longer keeps them.
TEST_P(Regenerate, AReaderOfTheReplacedIndexStillFindsItsFiles) {
  const std::string reader = set_ + "/reader.json";  // the old index as a reader holds it
  kesto_test::write_file(reader, old_index_);
  ASSERT_EQ(generate(dirs_, 2).exit_code, 0);
  EXPECT_TRUE(kesto_io({"verify", reader}).exit_code == 0) << "the replaced set's files are gone";
  ASSERT_EQ(generate(dirs_, 3).exit_code, 0);
  EXPECT_TRUE(verifies(set_));
  const ProcessResult r = kesto_io({"verify", reader});
  EXPECT_TRUE(r.exited && r.exit_code == 1) << "generation 1 outlived generation 3: " << r;
  EXPECT_TRUE(fs::exists(reader)) << "a file no index names was removed";
}

INSTANTIATE_TEST_SUITE_P(Layouts, Regenerate, ::testing::Values(Disks::inside, Disks::outside), layout_name);

// --- what generate owns -----------------------------------------------------------------------

// Every regular file under `dir`, with its bytes.
std::map<std::string, std::vector<uint8_t>> contents_of(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> contents;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) contents[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
  }
  return contents;
}

// A second set, `other`, that the case links the first one to: generate of the first set
// refuses or works around it, and the other set stays exactly as it was.
struct ForeignCase {
  const char* name;
  std::function<void(const std::string& set, const std::string& other)> link;
  const char* refusal;  // what the refusal says; null: the run succeeds
};

void PrintTo(const ForeignCase& c, std::ostream* out) { *out << c.name; }

class ForeignFiles : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignFiles, AreNeitherRemovedNorWritten) {
  const ForeignCase& c = GetParam();
  TempDir tmp;
  const std::string set = tmp.file("set");
  const std::string other = tmp.file("other");
  ASSERT_EQ(generate(set, 1).exit_code, 0);
  ASSERT_EQ(generate(other, 7).exit_code, 0);
  c.link(set, other);
  const auto before = contents_of(other);

  for (uint64_t seed = 2; seed <= 4; ++seed) {
    const ProcessResult r = generate(set, seed);
    if (c.refusal != nullptr) {
      EXPECT_TRUE(r.exited && r.exit_code == 1) << r;
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r;
    } else {
      EXPECT_EQ(r.exit_code, 0) << r;
      EXPECT_EQ(seed_of_set(set), seed);
    }
  }
  EXPECT_TRUE(contents_of(other) == before) << "the other set changed";
  EXPECT_TRUE(verifies(other));
}

void replace_by_link(const std::string& path, const std::string& target) {
  fs::remove_all(path);
  fs::create_symlink(target, path);
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, ForeignFiles,
    ::testing::Values(ForeignCase{"disk_directory_a_link_to_another_sets",
                                  [](const std::string& set, const std::string& other) {
                                    replace_by_link(set + "/disk1", other + "/disk1");
                                  },
                                  "disk1: a symbolic link; the disk directories of a key set must be its own"},
                      ForeignCase{"index_a_link_to_another_sets_index",
                                  [](const std::string& set, const std::string& other) {
                                    replace_by_link(set + "/index.json", other + "/index.json");
                                  },
                                  "index.json: a symbolic link to "}),
    [](const ::testing::TestParamInfo<ForeignCase>& info) { return std::string(info.param.name); });

// Files beside the set's own whose names have the form generate gives its files, of this
// generation, the next and none, but that no index names: a user's, or another program's.
class StrayFiles : public ::testing::TestWithParam<Disks> {};

TEST_P(StrayFiles, NamesOfTheToolsFormThatNoIndexNamesStay) {
  TempDir tmp;
  const SetDirs dirs{tmp.file("r"), GetParam()};
  fs::create_directories(dirs.root);
  ASSERT_EQ(generate(dirs, 1).exit_code, 0);
  const std::vector<std::string> strays = {dirs.disk(0) + "/key_00009.g1.bin", dirs.disk(1) + "/key_00004.g2.bin",
                                           dirs.disk(0) + "/key_00001.g1.bin.partial", dirs.disk(1) + "/key_00003.bin"};
  for (const auto& stray : strays) kesto_test::write_file(stray, kesto_test::bytes_of(stray));
  for (uint64_t seed = 2; seed <= 4; ++seed) ASSERT_EQ(generate(dirs, seed).exit_code, 0);
  EXPECT_TRUE(verifies(dirs.set()));
  for (const auto& stray : strays) {
    EXPECT_TRUE(read_file(stray) == kesto_test::bytes_of(stray)) << stray << " was removed or changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, StrayFiles, ::testing::Values(Disks::inside, Disks::outside), layout_name);

// Unmounts what the test mounted, whatever the test's outcome.
struct BindMount {
  BindMount(const std::string& from, const std::string& to) : to(to) {
    const ProcessResult r = kesto_test::run_process("/bin/mount", {"--bind", from, to});
    mounted = r.exited && r.exit_code == 0;
  }
  ~BindMount() {
    if (mounted) kesto_test::run_process("/bin/umount", {to});
  }
  std::string to;
  bool mounted = false;
};

// Two sets whose disk directories are one and the same (a bind mount): each generate removes
// only what its own replaced indexes name, and the other set keeps verifying.
TEST(ForeignFiles, TwoSetsSharingADiskDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount a directory";
  TempDir tmp;
  const std::string set = tmp.file("set");
  const std::string other = tmp.file("other");
  ASSERT_EQ(generate(other, 7).exit_code, 0);
  fs::create_directories(set + "/disk0");
  const BindMount shared(other + "/disk0", set + "/disk0");
  if (!shared.mounted) GTEST_SKIP() << "cannot bind-mount here";
  const auto before = contents_of(other);
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    EXPECT_EQ(generate(set, seed).exit_code, 0);
    EXPECT_TRUE(verifies(set));
    EXPECT_TRUE(verifies(other)) << "generation " << seed << " of the first set broke the other";
  }
  const auto after = contents_of(other);
  for (const auto& [name, bytes] : before) {
    const auto found = after.find(name);
    EXPECT_TRUE(found != after.end() && found->second == bytes) << name << " of the other set changed";
  }
}

// An index that names a file of the tool's form outside every disk directory it lists (edited
// by hand, say, to point at another set's key): the generations after it never remove that file.
TEST(ForeignFiles, AFileNamedOutsideTheIndexsDiskDirectoriesStays) {
  TempDir tmp;
  const std::string set = tmp.file("set");
  const std::string other = tmp.file("other");
  ASSERT_EQ(generate(set, 1).exit_code, 0);
  ASSERT_EQ(generate(other, 7).exit_code, 0);
  kesto::GaloisKeyIndex index;
  ASSERT_TRUE(kesto::read_galois_key_index(set + "/index.json", index));
  kesto::GaloisKeyIndex others;
  ASSERT_TRUE(kesto::read_galois_key_index(other + "/index.json", others));
  const std::string foreign = kesto_io_tool_test::in_set(other, others.relin_keys[0].file);
  index.relin_keys[0].file = foreign;
  ASSERT_TRUE(kesto::write_galois_key_index(set + "/index.json", index));
  const std::vector<uint8_t> bytes = read_file(foreign);
  for (uint64_t seed = 2; seed <= 4; ++seed) ASSERT_EQ(generate(set, seed).exit_code, 0);
  EXPECT_TRUE(read_file(foreign) == bytes) << foreign << " was removed or changed";
  EXPECT_TRUE(verifies(other));
}

// Two sets with disk directories outside them, one of which they share: each generate removes
// only what its own replaced indexes name, and the other set keeps verifying, its files as they
// were.
TEST(ForeignFiles, TwoSetsSharingAnOutsideDiskDirectory) {
  TempDir tmp;
  const std::string shared = tmp.file("nvme0");
  const std::string set = tmp.file("set");
  const std::string other = tmp.file("other");
  const auto generate_into = [&](const std::string& dir, const std::string& own, uint64_t seed) {
    return kesto_io({"generate", dir, "--disk", shared, "--disk", own, "--keys", "3", "--key-size", "5000", "--seed",
                     std::to_string(seed)});
  };
  ASSERT_EQ(generate_into(other, tmp.file("other-own"), 7).exit_code, 0);
  const auto before = contents_of(shared);
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    EXPECT_EQ(generate_into(set, tmp.file("set-own"), seed).exit_code, 0);
    EXPECT_TRUE(verifies(set));
    EXPECT_TRUE(verifies(other)) << "generation " << seed << " of the first set broke the other";
  }
  const auto after = contents_of(shared);
  for (const auto& [name, bytes] : before) {
    const auto found = after.find(name);
    EXPECT_TRUE(found != after.end() && found->second == bytes) << name << " of the other set changed";
  }
  // And the other way round: the other set's re-generates leave the first one whole.
  for (uint64_t seed = 8; seed <= 10; ++seed) ASSERT_EQ(generate_into(other, tmp.file("other-own"), seed).exit_code, 0);
  EXPECT_TRUE(verifies(set));
  EXPECT_EQ(seed_of_set(set), 4u);
}

// An index.json that is a link into the set's own directory: the link stays, the file behind it
// is replaced.
TEST(ForeignFiles, AnIndexLinkedInsideTheSetIsReplacedBehindTheLink) {
  TempDir tmp;
  const std::string set = tmp.file("set");
  ASSERT_EQ(generate(set, 1).exit_code, 0);
  fs::create_directories(set + "/kept");
  fs::rename(set + "/index.json", set + "/kept/index.json");
  fs::create_symlink("kept/index.json", set + "/index.json");
  ASSERT_EQ(generate(set, 2).exit_code, 0);
  EXPECT_TRUE(fs::is_symlink(set + "/index.json"));
  EXPECT_EQ(seed_of_set(set), 2u);
  EXPECT_TRUE(verifies(set));
}

// A generation number of 19 digits (and more) orders and counts on like any other: the next
// generation is one more, and the one after removes its files.
TEST(ForeignFiles, AGenerationNumberOfNineteenDigits) {
  TempDir tmp;
  const std::string set = tmp.file("set");
  ASSERT_EQ(generate(set, 1).exit_code, 0);
  kesto::GaloisKeyIndex index;
  ASSERT_TRUE(kesto::read_galois_key_index(set + "/index.json", index));
  const std::string wide = "9999999999999999999";
  std::vector<std::string> wide_files;
  for (auto& key : index.relin_keys) {
    std::string renamed = key.file;
    renamed.replace(renamed.find(".g1."), 4, ".g" + wide + ".");
    fs::rename(set + "/" + key.file, set + "/" + renamed);
    key.file = renamed;
    wide_files.push_back(renamed);
  }
  ASSERT_TRUE(kesto::write_galois_key_index(set + "/index.json", index));
  ASSERT_TRUE(verifies(set));

  ASSERT_EQ(generate(set, 2).exit_code, 0);
  EXPECT_TRUE(fs::exists(set + "/disk0/key_00000.g10000000000000000000.bin")) << "not one more than " << wide;
  for (const auto& file : wide_files) EXPECT_TRUE(fs::exists(set + "/" + file)) << file << " of the replaced set";
  ASSERT_EQ(generate(set, 3).exit_code, 0);
  for (const auto& file : wide_files) EXPECT_FALSE(fs::exists(set + "/" + file)) << file << " outlived generation 3";
  EXPECT_EQ(files_in(set), files_of_set_and_the_replaced_one(set));
}

// --- the lock ---------------------------------------------------------------------------------

// A generate that holds the lock until the test lets it go: it has committed and blocks on
// writing its summary to a pipe that is full.
class HeldGenerate {
 public:
  HeldGenerate(const std::string& set, uint64_t seed, const std::vector<std::string>& disks = {"--disks", "2"}) {
    std::vector<std::string> args = {kTool,    "generate",          set, "--keys", "3", "--key-size", "5000",
                                     "--seed", std::to_string(seed)};
    args.insert(args.end(), disks.begin(), disks.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    read_end_ = ends[0];
    const int flags = ::fcntl(ends[1], F_GETFL);
    ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
    const std::vector<char> fill(4096, 'x');
    while (::write(ends[1], fill.data(), fill.size()) > 0) {
    }
    ::fcntl(ends[1], F_SETFL, flags);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ends[1], STDOUT_FILENO);
      ::unsetenv("LD_PRELOAD");
      ::execv(kTool.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(ends[1]);
    // The new index in place means the run is past its commit, and holds the lock until exit.
    for (int i = 0; i < 60000 && seed_of_set(set) != seed; ++i) ::usleep(1000);
  }
  ~HeldGenerate() { release(); }

  bool ok() const { return pid_ > 0; }

  // Drains the pipe; the run's exit status.
  int release() {
    if (pid_ <= 0) return -1;
    char buffer[4096];
    while (::read(read_end_, buffer, sizeof buffer) > 0) {
    }
    ::close(read_end_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int read_end_ = -1;
};

TEST(GenerateLock, RemovingTheLockFileOfARunningGenerateLetsNoSecondOneIn) {
  TempDir tmp;
  const std::string set = tmp.file("set");
  ASSERT_EQ(generate(set, 1).exit_code, 0);
  HeldGenerate first(set, 2);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(seed_of_set(set), 2u) << "the first run did not get to its commit";
  ASSERT_TRUE(fs::remove(set + "/.kesto-io.lock"));
  const ProcessResult second = generate(set, 3);
  EXPECT_TRUE(second.exited && second.exit_code == 1) << second;
  EXPECT_EQ(second.err, "kesto-io: " + set + ": another kesto-io generate is writing this key set\n");
  EXPECT_EQ(first.release(), 0);
  EXPECT_EQ(seed_of_set(set), 2u);
  EXPECT_TRUE(verifies(set));
}

// A disk directory outside the set is locked too: another set's run that would write into it
// while a generate does is refused at once, and goes ahead once that one is done.
TEST(GenerateLock, AnOutsideDiskDirectoryInUseRefusesAnotherSet) {
  TempDir tmp;
  const std::string shared = tmp.file("nvme0");
  const std::string set = tmp.file("set");
  const std::string other = tmp.file("other");
  ASSERT_EQ(kesto_io({"generate", set, "--disk", shared, "--keys", "3", "--key-size", "5000"}).exit_code, 0);
  HeldGenerate first(set, 2, {"--disk", shared});
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(seed_of_set(set), 2u) << "the first run did not get to its commit";
  const std::vector<std::string> args = {"generate", other,    "--disk", tmp.file("nvme1"), "--disk",
                                         shared,     "--keys", "3",      "--key-size",      "5000"};
  const ProcessResult second = kesto_io(args);
  EXPECT_TRUE(second.exited && second.exit_code == 1) << second;
  EXPECT_EQ(second.err, "kesto-io: " + shared + ": another kesto-io generate is writing into this disk directory\n");
  EXPECT_FALSE(fs::exists(other + "/index.json"));
  EXPECT_FALSE(fs::exists(tmp.file("nvme1"))) << "the refused run left the directory it made";
  EXPECT_EQ(first.release(), 0);
  EXPECT_TRUE(verifies(set));
  EXPECT_EQ(kesto_io(args).exit_code, 0);
  EXPECT_TRUE(verifies(other));
  EXPECT_TRUE(verifies(set));
}

TEST(GenerateLock, ALockFileThatIsASymbolicLinkIsRefused) {
  TempDir tmp;
  const std::string set = tmp.file("set");
  ASSERT_EQ(generate(set, 1).exit_code, 0);
  const std::vector<uint8_t> index = read_file(set + "/index.json");
  const std::string outside = tmp.file("outside");
  fs::create_directories(outside);
  replace_by_link(set + "/.kesto-io.lock", outside + "/lock");
  const ProcessResult r = generate(set, 2);
  EXPECT_TRUE(r.exited && r.exit_code == 1) << r;
  EXPECT_EQ(r.err, "kesto-io: " + set + "/.kesto-io.lock: the lock file is a symbolic link; refusing to follow it\n");
  EXPECT_TRUE(fs::is_empty(outside)) << "something was created where the link leads";
  EXPECT_TRUE(read_file(set + "/index.json") == index);
  EXPECT_TRUE(verifies(set));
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

class PowerCut : public ::testing::TestWithParam<Disks> {};

TEST_P(PowerCut, ASetGeneratedBeforeTheCutVerifiesAfterIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a loop device";
  TempDir tmp;
  LoopExt4 disk(tmp);
  if (!disk.ok()) GTEST_SKIP() << "no loop device or mkfs.ext4 here";
  const SetDirs dirs{disk.mount_point(), GetParam()};
  const std::string set = dirs.set();

  ASSERT_EQ(generate(dirs, 1).exit_code, 0);
  ASSERT_TRUE(LoopExt4::shell("sync"));
  // The re-generate is the harder case: an old index over new files verifies as neither.
  ASSERT_EQ(generate(dirs, 2).exit_code, 0);
  ASSERT_TRUE(disk.cut_power_and_remount(tmp.file("after-cut.img")));

  EXPECT_TRUE(verifies(set));
  EXPECT_EQ(seed_of_set(set), 2u) << "the set generated before the cut is not the one found after it";
}

INSTANTIATE_TEST_SUITE_P(Layouts, PowerCut, ::testing::Values(Disks::inside, Disks::outside), layout_name);

}  // namespace
