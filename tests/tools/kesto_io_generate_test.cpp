// kesto-io generate as an operator meets it on a real host: disk directories anywhere (--disk),
// recorded so that load and verify find them and the set moves with its directory; a set that
// does not fit refused before anything is written; Ctrl-C (SIGINT, SIGTERM) taking back what the
// run wrote; the directories it made for the set going once nothing uses them; a key of any size
// written in pieces; --json; --threads changing nothing but the speed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/io/keystore/galois_key_index.h"
#include "support/run_process.h"
#include "support/test_support.h"
#include "tools/kesto_io_support.h"

namespace {

namespace fs = std::filesystem;
using kesto_io_tool_test::clean_json_run;
using kesto_io_tool_test::contains;
using kesto_io_tool_test::exits_with;
using kesto_io_tool_test::json_of;
using kesto_io_tool_test::kesto_io;
using kesto_io_tool_test::lines_of;
using kesto_io_tool_test::one_error_line;
using kesto_test::ProcessResult;
using kesto_test::read_file;
using kesto_test::TempDir;
using nlohmann::json;

// A key file is the 64-byte header, 32 bytes of metadata and the key material.
constexpr uint64_t kKeyFilePrefix = 96;

std::vector<std::string> generate_args(const std::string& dir, const std::vector<std::string>& disks, size_t keys,
                                       const std::string& key_size, uint64_t seed = 1) {
  std::vector<std::string> args = {"generate",   dir,      "--keys", std::to_string(keys),
                                   "--key-size", key_size, "--seed", std::to_string(seed)};
  for (const auto& disk : disks) args.insert(args.end(), {"--disk", disk});
  return args;
}

kesto::GaloisKeyIndex index_of(const std::string& dir) {
  kesto::GaloisKeyIndex index;
  EXPECT_TRUE(kesto::read_galois_key_index(dir + "/index.json", index)) << dir;
  return index;
}

// Every regular file under `dir`, recursively, relative to it.
std::set<std::string> files_under(const std::string& dir) {
  std::set<std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), dir).string());
  }
  return files;
}

// Every entry under `dir`, recursively, relative to it: files and directories.
std::set<std::string> entries_under(const std::string& dir) {
  std::set<std::string> entries;
  if (!fs::exists(dir)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    entries.insert(fs::relative(entry.path(), dir).string());
  }
  return entries;
}

// A tmpfs of a given size, mounted for one test and unmounted with it; not ok() where this
// process may not mount.
class SmallFileSystem {
 public:
  SmallFileSystem(const TempDir& tmp, const std::string& options) : mount_(tmp.file("small")) {
    fs::create_directories(mount_);
    if (::geteuid() != 0) return;
    const ProcessResult r = kesto_test::run_process("/bin/mount", {"-t", "tmpfs", "-o", options, "tmpfs", mount_});
    mounted_ = r.exited && r.exit_code == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) kesto_test::run_process("/bin/umount", {mount_});
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool ok() const { return mounted_; }
  const std::string& path() const { return mount_; }
  uint64_t free_bytes() const {
    struct statvfs space {};
    if (::statvfs(mount_.c_str(), &space) != 0) return 0;
    return static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
  }

 private:
  std::string mount_;
  bool mounted_ = false;
};

// --- disk directories anywhere ------------------------------------------------------------------

// A set whose first disk directory lies outside its directory and whose second inside it: the
// index records the first by its absolute path and the second relative to the index; load and
// verify find every key; the set's directory moved elsewhere still loads and verifies, its inner
// disk moving with it and the outer one staying where it is.
TEST(OutsideDisks, LoadAndVerifyAndTheSetMovesWithoutThem) {
  TempDir tmp;
  const std::string set = tmp.file("set");
  const std::string nvme = tmp.file("mnt/nvme0");  // made by generate, parents too
  const ProcessResult made = kesto_io(generate_args(set, {nvme, set + "/inner"}, 5, "3000"));
  ASSERT_TRUE(exits_with(made, 0));
  EXPECT_EQ(made.out,
            "generated 5 keys, 15480 bytes, over 2 disk directories in " + set + "\nindex: " + set + "/index.json\n");

  const kesto::GaloisKeyIndex index = index_of(set);
  EXPECT_EQ(index.disk_paths, (std::vector<std::string>{nvme, "inner"}));
  ASSERT_EQ(index.relin_keys.size(), 5u);
  for (size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    const std::string name = "key_0000" + std::to_string(k) + ".g1.bin";
    const auto& key = index.relin_keys[k];
    EXPECT_EQ(key.disk, static_cast<int32_t>(k % 2));
    EXPECT_EQ(key.file, k % 2 == 0 ? nvme + "/" + name : "inner/" + name);
    EXPECT_EQ(key.size, 3000 + kKeyFilePrefix);
  }
  EXPECT_EQ(files_under(nvme), (std::set<std::string>{"key_00000.g1.bin", "key_00002.g1.bin", "key_00004.g1.bin"}));

  json doc;
  ASSERT_TRUE(clean_json_run(kesto_io({"load", set + "/index.json", "--json"}), doc));
  EXPECT_EQ(doc.at("crc_ok"), true);
  EXPECT_TRUE(exits_with(kesto_io({"verify", set + "/index.json"}), 0));

  const std::string moved = tmp.file("elsewhere/set");
  fs::create_directories(fs::path(moved).parent_path());
  fs::rename(set, moved);
  ASSERT_TRUE(clean_json_run(kesto_io({"load", moved + "/index.json", "--json"}), doc));
  EXPECT_EQ(doc.at("crc_ok"), true);
  const ProcessResult verified = kesto_io({"verify", moved + "/index.json"});
  EXPECT_TRUE(exits_with(verified, 0));
  EXPECT_EQ(verified.err, "");

  // And a re-generate of the moved set writes where its index says, leaving the old place alone.
  ASSERT_TRUE(exits_with(kesto_io(generate_args(moved, {nvme, moved + "/inner"}, 5, "3000", 2)), 0));
  EXPECT_TRUE(exits_with(kesto_io({"verify", moved + "/index.json"}), 0));
  EXPECT_FALSE(fs::exists(set)) << "the old place of the set was written to";
}

// How each --disk is recorded: relative to the index when it lies inside the set's directory,
// however it was written; absolute otherwise, also when it was given relative to the working
// directory.
struct RecordCase {
  const char* name;
  std::string disk;      // as given, from the working directory WORK; SET is the set's directory
  std::string recorded;  // what the index records
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

class DiskRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(DiskRecord, IsRelativeInsideTheSetAndAbsoluteOutside) {
  TempDir tmp;
  const std::string work = tmp.file("work");
  fs::create_directories(work);
  const auto expand = [&](std::string text) {
    for (const auto& [from, to] : std::map<std::string, std::string>{{"SET", work + "/set"}, {"WORK", work}}) {
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from))
        text.replace(at, from.size(), to);
    }
    return text;
  };
  const ProcessResult r =
      kesto_io({"generate", "set", "--disk", expand(GetParam().disk), "--keys", "1", "--key-size", "10"}, {}, work);
  ASSERT_TRUE(exits_with(r, 0));
  const kesto::GaloisKeyIndex index = index_of(work + "/set");
  EXPECT_EQ(index.disk_paths, std::vector<std::string>{expand(GetParam().recorded)});
  ASSERT_EQ(index.relin_keys.size(), 1u);
  EXPECT_EQ(index.relin_keys[0].file, expand(GetParam().recorded) + "/key_00000.g1.bin");
  EXPECT_TRUE(exits_with(kesto_io({"verify", work + "/set/index.json"}), 0));
}

INSTANTIATE_TEST_SUITE_P(Kesto, DiskRecord,
                         ::testing::Values(RecordCase{"inside_given_absolute", "SET/a", "a"},
                                           RecordCase{"inside_given_relative", "set/./b/../a/", "a"},
                                           RecordCase{"inside_two_levels_down", "SET/fast/a", "fast/a"},
                                           RecordCase{"outside_given_relative", "nvme0", "WORK/nvme0"},
                                           RecordCase{"outside_beside_the_set", "SET/../other", "WORK/other"},
                                           RecordCase{"outside_holding_the_set", "WORK", "WORK"}),
                         [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// --disk values that cannot make a set: each refused in one line, nothing written.
struct RefusalCase {
  const char* name;
  std::vector<std::string> disks;  // SET stands for the set's directory, TMP for the test's
  int status;
  const char* says;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class DiskRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DiskRefusal, InOneLineWritingNothing) {
  const RefusalCase& c = GetParam();
  TempDir tmp;
  const std::string set = tmp.file("set");
  kesto_test::write_file(tmp.file("a_file"), kesto_test::bytes_of("not a directory"));
  fs::create_directories(tmp.file("real"));
  fs::create_symlink(tmp.file("real"), tmp.file("link"));
  fs::create_symlink(set, tmp.file("set_link"));
  std::vector<std::string> args = {"generate", set, "--keys", "2", "--key-size", "100"};
  for (std::string disk : c.disks) {
    for (const auto& [from, to] : std::map<std::string, std::string>{{"SET", set}, {"TMP", tmp.file("")}}) {
      if (disk.rfind(from, 0) == 0) disk = to + disk.substr(from.size());
    }
    args.push_back(disk);
  }
  const ProcessResult r = kesto_io(args);
  EXPECT_TRUE(exits_with(r, c.status));
  EXPECT_TRUE(one_error_line(r));
  EXPECT_TRUE(contains(r.err, c.says)) << r;
  EXPECT_FALSE(fs::exists(set + "/index.json"));
  EXPECT_EQ(files_under(tmp.file("real")), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, DiskRefusal,
    ::testing::Values(RefusalCase{"the_sets_own_directory", {"--disk", "SET"}, 1, "the key set's directory itself"},
                      RefusalCase{"the_sets_directory_through_a_link",
                                  {"--disk", "TMP/set_link"},
                                  1,
                                  "set_link: the key set's directory itself"},
                      RefusalCase{"one_directory_under_two_names",
                                  {"--disk", "TMP/link", "--disk", "TMP/real"},
                                  1,
                                  "real: the same directory as "},
                      RefusalCase{"one_directory_twice",
                                  {"--disk", "TMP/real", "--disk", "TMP/real/"},
                                  1,
                                  "given twice as a disk directory"},
                      RefusalCase{"a_regular_file", {"--disk", "TMP/a_file"}, 1, "a_file: not a directory"},
                      RefusalCase{"with_disks_too", {"--disk", "TMP/real", "--disks", "2"}, 2, "--disks"},
                      RefusalCase{"neither_disks_nor_disk", {}, 2, "--disks N or --disk PATH is required"},
                      RefusalCase{"no_writer_threads", {"--disk", "TMP/real", "--threads", "0"}, 2, "--threads"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// --- free space -----------------------------------------------------------------------------------

// A set that does not fit the file system its disk directories are on is refused at once, naming
// the disk, what the set needs there and what is free; nothing is written, not even the set's
// directory. Disks on one file system are counted together.
struct SpaceCase {
  const char* name;
  const char* mount_options;
  size_t disks;  // disk directories on the small file system: SMALL/d0, SMALL/d1, ...
  size_t keys;
  const char* key_size;
  const char* needs;  // "" when the set fits
};

void PrintTo(const SpaceCase& c, std::ostream* out) { *out << c.name; }

class FreeSpace : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(FreeSpace, ASetThatDoesNotFitIsRefusedBeforeAnythingIsWritten) {
  const SpaceCase& c = GetParam();
  TempDir tmp;
  const SmallFileSystem small(tmp, c.mount_options);
  if (!small.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string set = tmp.file("set");
  std::vector<std::string> disks;
  for (size_t d = 0; d < c.disks; ++d) disks.push_back(small.path() + "/d" + std::to_string(d));
  const uint64_t free_before = small.free_bytes();
  const ProcessResult r = kesto_io(generate_args(set, disks, c.keys, c.key_size));
  if (std::string(c.needs).empty()) {
    EXPECT_TRUE(exits_with(r, 0));
    EXPECT_TRUE(exits_with(kesto_io({"verify", set + "/index.json"}), 0));
    return;
  }
  EXPECT_TRUE(exits_with(r, 1));
  ASSERT_TRUE(one_error_line(r));
  const std::string line = lines_of(r.err)[0];
  EXPECT_TRUE(contains(line, "kesto-io: " + disks[0] + ": not enough free ")) << line;
  EXPECT_TRUE(contains(line, c.needs)) << line;
  if (contains(c.needs, "bytes")) {
    EXPECT_TRUE(contains(line, ", " + std::to_string(free_before) + " bytes"))
        << "the free space, " << free_before << ", is not named: " << line;
  }
  if (c.disks > 1) {
    EXPECT_TRUE(contains(line, "which it shares with " + disks[1])) << line;
  }
  EXPECT_EQ(entries_under(small.path()), std::set<std::string>{}) << "something was written before the refusal";
  EXPECT_FALSE(fs::exists(set));
}

INSTANTIATE_TEST_SUITE_P(Kesto, FreeSpace,
                         ::testing::Values(
                             // Four files of 1 MiB + 96 bytes take 257 blocks of 4096 bytes each: 4 * 1052672 bytes.
                             SpaceCase{"one_disk_too_small", "size=2m", 1, 4, "1MiB", "it needs 4210688 bytes"},
                             // Three keys on each of two disks would fit alone, six together do not.
                             SpaceCase{"two_disks_sharing_a_file_system", "size=4m", 2, 6, "1MiB",
                                       "it needs 6316032 bytes"},
                             SpaceCase{"too_few_inodes", "size=64m,nr_inodes=8", 1, 20, "16", "it needs 20 files"},
                             SpaceCase{"a_set_that_fits", "size=4m", 2, 2, "1MiB", ""}),
                         [](const ::testing::TestParamInfo<SpaceCase>& info) { return std::string(info.param.name); });

// --- Ctrl-C -------------------------------------------------------------------------------------

// A generate started in the background, its stdout and stderr kept in files of its own.
class RunningGenerate {
 public:
  explicit RunningGenerate(const std::vector<std::string>& args)
      : out_(logs_.file("out.txt")), err_(logs_.file("err.txt")) {
    std::vector<std::string> argv_text = {kesto_io_tool_test::kTool};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen(out_.c_str(), "w", stdout);
      std::freopen(err_.c_str(), "w", stderr);
      std::vector<char*> argv;
      for (auto& arg : argv_text) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~RunningGenerate() { wait(); }

  // Sends `signal` and waits for the run to end: its result.
  ProcessResult stop_with(int signal) {
    ::kill(pid_, signal);
    return wait();
  }

  ProcessResult wait() {
    ProcessResult r;
    if (pid_ <= 0) return r;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    r.exited = WIFEXITED(status);
    r.exit_code = r.exited ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const auto text = [](const std::string& path) {
      const std::vector<uint8_t> bytes = read_file(path);
      return std::string(bytes.begin(), bytes.end());
    };
    r.out = text(out_);
    r.err = text(err_);
    return r;
  }

 private:
  TempDir logs_;
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
};

// Whether a file whose name ends in ".partial" lies under `dir`.
bool partial_file_under(const std::string& dir) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 8 && name.compare(name.size() - 8, 8, ".partial") == 0) return true;
  }
  return false;
}

struct StopCase {
  const char* name;
  int signal;
  int status;
  bool set_before;  // a set is there already: the run is a re-generate
  bool json;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class Interrupt : public ::testing::TestWithParam<StopCase> {};

// The signal arrives while the first key files are being written: the run removes every file it
// wrote, says so in one line, and exits with 128 + the signal's number; the set that was there
// stays as it was, a first run leaves no disk directory behind, and the next run goes ahead.
TEST_P(Interrupt, RemovesWhatTheRunWroteAndSaysSo) {
  const StopCase& c = GetParam();
  TempDir tmp;
  const std::string set = tmp.file("set");
  const std::string outside = tmp.file("nvme0");
  const std::vector<std::string> disks = {outside, set + "/inner"};
  if (c.set_before) {
    ASSERT_TRUE(exits_with(kesto_io(generate_args(set, disks, 4, "1000")), 0));
  }
  // The files there are, but for the lock file, which stays with the set's directory.
  const auto files_now = [&tmp] {
    std::set<std::string> files = files_under(tmp.file(""));
    files.erase("set/.kesto-io.lock");
    return files;
  };
  const std::set<std::string> before = files_now();

  std::vector<std::string> args = generate_args(set, disks, 128, "4MiB", 2);
  if (c.json) args.push_back("--json");
  RunningGenerate run(args);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!partial_file_under(tmp.file("")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(partial_file_under(tmp.file(""))) << "no partial file appeared";
  const ProcessResult r = run.stop_with(c.signal);

  EXPECT_TRUE(exits_with(r, c.status));
  ASSERT_EQ(lines_of(r.err).size(), 1u) << r;
  const std::string stopped = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
  EXPECT_TRUE(contains(r.err, "kesto-io: " + set + ": interrupted by " + stopped + "; removed the ")) << r;
  EXPECT_TRUE(contains(r.err, " it had written, the key set there is as it was\n")) << r;
  if (c.json) {
    const json doc = json_of(r);
    ASSERT_FALSE(doc.is_discarded()) << r;
    EXPECT_EQ(doc.at("ok"), false);
    EXPECT_EQ(doc.at("interrupted"), stopped);
    EXPECT_GE(doc.at("removed_files").get<int>(), 1);
  } else {
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(partial_file_under(tmp.file("")));
  EXPECT_EQ(files_now(), before) << "the run's files outlived it";
  if (c.set_before) {
    EXPECT_TRUE(exits_with(kesto_io({"verify", set + "/index.json"}), 0));
  } else {
    EXPECT_FALSE(fs::exists(outside)) << "the disk directory the run made is still there";
    EXPECT_FALSE(fs::exists(set + "/inner"));
  }
  ASSERT_TRUE(exits_with(kesto_io(generate_args(set, disks, 4, "1000", 3)), 0));
  EXPECT_TRUE(exits_with(kesto_io({"verify", set + "/index.json"}), 0));
}

INSTANTIATE_TEST_SUITE_P(Kesto, Interrupt,
                         ::testing::Values(StopCase{"sigint_first_run", SIGINT, 130, false, false},
                                           StopCase{"sigterm_first_run", SIGTERM, 143, false, false},
                                           StopCase{"sigint_regenerate", SIGINT, 130, true, false},
                                           StopCase{"sigterm_regenerate_json", SIGTERM, 143, true, true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// --- the directories generate made ----------------------------------------------------------------

// A smaller set than the one before leaves disk directories unused: once their files are gone
// (the generation after, which no longer keeps the replaced set), the ones generate made go too,
// in DIR and outside it, their parents that it made with them; one that holds a file of someone
// else's stays, and so does one that generate did not make.
TEST(MadeDirectories, GoOnceEmptyAndUnusedAndNoneElse) {
  TempDir tmp;
  const std::string set = tmp.file("set");
  const std::string made = tmp.file("mnt");  // made by generate, with what lies in it
  const std::string theirs = tmp.file("theirs");
  // The operator's, not made by generate: one outside the set, one inside.
  fs::create_directories(theirs);
  fs::create_directories(set + "/disk9");
  const std::vector<std::string> wide = {set + "/disk0", set + "/disk1", set + "/disk2", made + "/a/x",
                                         made + "/b",    theirs,         set + "/disk9"};
  ASSERT_TRUE(exits_with(kesto_io(generate_args(set, wide, 14, "100")), 0));
  kesto_test::write_file(set + "/disk2/notes.txt", kesto_test::bytes_of("mine"));
  fs::create_directories(set + "/disk7");  // empty, and the operator's

  const std::vector<std::string> narrow = {set + "/disk0", made + "/c"};
  ASSERT_TRUE(exits_with(kesto_io(generate_args(set, narrow, 4, "100", 2)), 0));
  for (const auto& disk : wide) EXPECT_TRUE(fs::exists(disk)) << disk << " still holds the replaced set";
  ASSERT_TRUE(exits_with(kesto_io(generate_args(set, narrow, 4, "100", 3)), 0));
  EXPECT_TRUE(exits_with(kesto_io({"verify", set + "/index.json"}), 0));

  EXPECT_EQ(entries_under(made), (std::set<std::string>{"c", "c/key_00001.g2.bin", "c/key_00003.g2.bin",
                                                        "c/key_00001.g3.bin", "c/key_00003.g3.bin"}));
  EXPECT_FALSE(fs::exists(set + "/disk1"));
  EXPECT_TRUE(fs::exists(set + "/disk2/notes.txt"));
  EXPECT_TRUE(fs::is_directory(set + "/disk7"));
  for (const auto& kept : {theirs, set + "/disk9"}) {
    EXPECT_TRUE(fs::is_directory(kept)) << kept;
    EXPECT_TRUE(fs::is_empty(kept)) << kept;
  }
}

// --- memory, threads, output --------------------------------------------------------------------

// A key of 256 MiB is put together a few MiB at a time: the process never holds it whole.
TEST(Memory, AKeyOf256MiBIsWrittenInPieces) {
  TempDir tmp;
  // On a tmpfs where there is one, so that its sync costs nothing.
  const SmallFileSystem roomy(tmp, "size=300m");
  const std::string disk = roomy.ok() ? roomy.path() + "/d0" : tmp.file("d0");
  const ProcessResult r = kesto_io(generate_args(tmp.file("set"), {disk}, 1, "256MiB"));
  ASSERT_TRUE(exits_with(r, 0));
  EXPECT_EQ(fs::file_size(disk + "/key_00000.g1.bin"), (uint64_t{256} << 20) + kKeyFilePrefix);
  struct rusage usage {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  const uint64_t peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  EXPECT_LT(peak, uint64_t{128} << 20) << "peak resident memory of " << peak << " bytes";
}

// The writer threads share the work out and nothing else: one thread and many write the same
// files with the same bytes, and the index records them in the same order.
TEST(Threads, AnyCountWritesTheSameSet) {
  TempDir tmp;
  std::map<std::string, std::vector<uint8_t>> first;
  std::vector<uint8_t> first_index;
  for (const char* threads : {"1", "3", "16"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    const std::string set = tmp.file(std::string("set") + threads);
    std::vector<std::string> args = {"generate", set,          "--disks", "3",         "--keys",
                                     "40",       "--key-size", "3000",    "--threads", threads};
    ASSERT_TRUE(exits_with(kesto_io(args), 0));
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& file : files_under(set)) {
      if (file.rfind("disk", 0) == 0) files[file] = read_file(set + "/" + file);
    }
    const std::vector<uint8_t> index = read_file(set + "/index.json");
    if (first.empty()) {
      ASSERT_EQ(files.size(), 40u);
      first = files;
      first_index = index;
      continue;
    }
    EXPECT_TRUE(files == first) << "the key files differ";
    EXPECT_TRUE(index == first_index) << "the index differs";
  }
}

// The summary line counts in words that fit the number.
struct CountCase {
  const char* name;
  size_t keys;
  size_t disks;
  const char* line;  // with DIR for the set's directory
};

void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

class Summary : public ::testing::TestWithParam<CountCase> {};

TEST_P(Summary, CountsInWordsThatFit) {
  const CountCase& c = GetParam();
  TempDir tmp;
  const std::string set = tmp.file("set");
  const ProcessResult r = kesto_io(
      {"generate", set, "--disks", std::to_string(c.disks), "--keys", std::to_string(c.keys), "--key-size", "1000"});
  ASSERT_TRUE(exits_with(r, 0));
  std::string line = c.line;
  line.replace(line.find("DIR"), 3, set);
  EXPECT_EQ(lines_of(r.out).at(0), line);
}

INSTANTIATE_TEST_SUITE_P(Kesto, Summary,
                         ::testing::Values(CountCase{"one_key_one_disk", 1, 1,
                                                     "generated 1 key, 1096 bytes, over 1 disk directory in DIR"},
                                           CountCase{"two_keys_two_disks", 2, 2,
                                                     "generated 2 keys, 2192 bytes, over 2 disk directories in DIR"}),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// --json: one document, saying what was generated and where.
TEST(GenerateJson, TellsWhatWasGenerated) {
  TempDir tmp;
  const std::string set = tmp.file("set");
  const std::string outside = tmp.file("nvme0");
  json doc;
  ASSERT_TRUE(clean_json_run(kesto_io({"generate", set, "--disk", outside, "--disk", set + "/inner", "--keys", "3",
                                       "--key-size", "1000", "--json"}),
                             doc));
  EXPECT_EQ(doc.at("ok"), true);
  EXPECT_EQ(doc.at("errors"), json::array());
  EXPECT_EQ(doc.at("keys"), 3);
  EXPECT_EQ(doc.at("key_size"), 1000);
  EXPECT_EQ(doc.at("bytes"), 3 * 1096);
  EXPECT_EQ(doc.at("index"), set + "/index.json");
  EXPECT_EQ(doc.at("dir"), set);
  EXPECT_EQ(doc.at("generation"), "1");
  const json disks = json::array({{{"path", outside}, {"recorded", outside}, {"keys", 2}, {"bytes", 2 * 1096}},
                                  {{"path", set + "/inner"}, {"recorded", "inner"}, {"keys", 1}, {"bytes", 1096}}});
  EXPECT_EQ(doc.at("disks"), disks);
}

}  // namespace
