// What kesto-io tells about the machine and a load, run as a separate process: which transport
// carried each key and why GPUDirect Storage did not, over the emulated cuFile with one disk
// directory refusing O_DIRECT (a build of the tool that carries the refusing interposer), the
// load's progress on a terminal, check, bench and --version.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/io/keystore/galois_key_index.h"
#include "common/io/version.h"
#include "support/run_process.h"
#include "support/test_support.h"
#include "tools/index_paths.h"
#include "tools/kesto_io_support.h"

namespace {

namespace fs = std::filesystem;
using kesto_io_tool_test::contains;
using kesto_io_tool_test::exits_with;
using kesto_io_tool_test::in_set;
using kesto_io_tool_test::json_of;
using kesto_io_tool_test::kesto_io;
using kesto_io_tool_test::kWithCuFile;
using kesto_io_tool_test::lines_naming;
using kesto_io_tool_test::lines_of;
using kesto_io_tool_test::starts_with;
using kesto_test::ProcessResult;
using kesto_test::TempDir;
using nlohmann::json;

// Runs the tool's load, check, bench and --version commands and compares exit status, output and
// parsed JSON with expected values. The ThreeDisks fixture generates a set and reads its index
// back, which gives the load and bench tests real paths and sizes to build their expectations
// from. Two builds of the tool are used: the ordinary one, and one that learns from
// KESTO_NO_ODIRECT_DIR which directory refuses O_DIRECT. The environment handed to each run
// decides whether cuFile can be found. The check tests need no key set and work on plain
// directories.
const std::string kRefusingTool = KESTO_IO_TOOL_NO_ODIRECT;
// Shared by the JSON reasons, the load summary and the --no-fallback message, so the tool has to
// word the reason alike in all three.
const std::string kRefused = "O_DIRECT refused: Invalid argument";

// With 7 keys the disks carry unequal loads: disk 0 gets three keys, disks 1 and 2 get two each.
// Several expectations below spell out the resulting 5 and 2 files.
constexpr size_t kDisks = 3;
constexpr size_t kKeys = 7;
// The size asked of generate, not the size of the file: the finished key file has 100096 bytes, as
// the tests below assert.
constexpr uint64_t kKeySize = 100000;

// kesto-io built with the interposer that refuses O_DIRECT under `refusing`, offered the
// emulated cuFile.
ProcessResult refusing_kesto_io(const std::vector<std::string>& args, const std::string& refusing) {
  // A bare name in the environment list clears that variable and NAME=value sets it.
  // ZOR_GDS_ENABLED is cleared so that a setting in the developer's shell cannot change the
  // transport chosen.
  return kesto_test::run_process(kRefusingTool, args,
                                 {"ZOR_GDS_ENABLED", kWithCuFile, "KESTO_NO_ODIRECT_DIR=" + refusing});
}

// A set of 7 keys over 3 disks: disk 1 holds keys 1 and 4.
class ThreeDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp matters: when it fails, gtest skips the test body, which would otherwise
    // index into an empty key list.
    ASSERT_TRUE(exits_with(kesto_io({"generate", set_, "--disks", std::to_string(kDisks), "--keys",
                                     std::to_string(kKeys), "--key-size", std::to_string(kKeySize)}),
                           0));
    ASSERT_TRUE(kesto::read_galois_key_index(index_, keys_));
    // Must follow the read. It turns the recorded paths into paths inside the set's folder, which
    // the tests use to open key files and to find them in the tool's messages.
    kesto_io_tool_test::resolve_in_set(set_, keys_);
  }

  const std::string& key(size_t k) const { return keys_.relin_keys[k].file; }
  // Keys are dealt out in turn, so k % 3 == 1 picks keys 1 and 4 out of 0 to 6.
  bool on_disk1(size_t k) const { return k % kDisks == 1; }
  // Takes the first key's size for all of them, which holds because they are generated with a
  // single --key-size.
  uint64_t key_bytes() const { return keys_.relin_keys[0].size; }

  // The declaration order is needed: members are initialised from top to bottom, and set_ is built
  // from tmp_, then index_ and disk1_ from set_.
  TempDir tmp_;
  const std::string set_ = tmp_.file("set");
  const std::string index_ = set_ + "/index.json";
  const std::string disk1_ = set_ + "/disk1";
  kesto::GaloisKeyIndex keys_;
};

TEST_F(ThreeDisks, JsonGivesEachKeysTransportAndWhyItFellBack) {
  const ProcessResult r = refusing_kesto_io({"load", index_, "--json"}, disk1_);
  ASSERT_TRUE(exits_with(r, 0));
  const json doc = json_of(r);
  // A parse failure arrives as a discarded value rather than an exception, so this has to be
  // checked before any at() call.
  ASSERT_FALSE(doc.is_discarded()) << r;
  EXPECT_EQ(doc.at("crc_ok"), true);
  EXPECT_EQ(doc.at("ok"), true);
  EXPECT_EQ(doc.at("errors"), json::array());
  // The fallback is told in the keys' reasons below, not by the library's warnings: those come
  // with -v, once for each key's transport.
  EXPECT_EQ(r.err, "");
  // A second run of the same load, because -v changes what goes to stderr. The JSON examined below
  // is still that of the first run.
  const ProcessResult verbose = refusing_kesto_io({"load", index_, "--json", "-v"}, disk1_);
  ASSERT_TRUE(exits_with(verbose, 0));
  size_t warnings = 0;
  for (const auto& line : lines_of(verbose.err)) {
    warnings += contains(line, "warning: [gds] Failed to open " + disk1_ + "/") ? 1 : 0;
  }
  // One warning for each of keys 1 and 4, the two on the refusing directory. The directory prefix
  // in the search keeps warnings about other paths out of the count.
  EXPECT_EQ(warnings, 2u) << verbose;
  const json& keys = doc.at("keys");
  ASSERT_EQ(keys.size(), kKeys);
  for (size_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    EXPECT_EQ(keys[k].at("transport"), on_disk1(k) ? "gds(fallback)" : "gds+mt");
    if (on_disk1(k)) {
      EXPECT_EQ(keys[k].at("reason"), kRefused);
    } else {
      // A key that took the direct path has no reason member at all, not an empty one.
      EXPECT_FALSE(keys[k].contains("reason")) << keys[k];
    }
  }
  // Keys 0, 2, 3, 5 and 6 went directly, keys 1 and 4 through staging. The comparison is on an
  // array, so the order of the groups counts as well. The group name carries the reason, whereas a
  // key's own transport is just "gds(fallback)".
  const json expected =
      json::array({{{"transport", "gds+mt"}, {"files", 5}, {"bytes", 5 * key_bytes()}},
                   {{"transport", "staged (fallback: " + kRefused + ")"}, {"files", 2}, {"bytes", 2 * key_bytes()}}});
  EXPECT_EQ(doc.at("transports"), expected);
}

TEST_F(ThreeDisks, TheSummaryCountsWhatEachTransportCarried) {
  const ProcessResult r = refusing_kesto_io({"load", index_}, disk1_);
  ASSERT_TRUE(exits_with(r, 0));
  const auto lines = lines_of(r.out);
  // Pins the number of lines, because the checks below address them by position.
  ASSERT_EQ(lines.size(), 6u) << r;
  EXPECT_EQ(lines[2], "CRC-32: 7 of 7 keys match the index");
  // Guards the figures written out below: 5 * 100096 = 500480 bytes, which is 488.75 KiB, and 2 *
  // 100096 = 200192 bytes, which is 195.50 KiB. If the key file size changes, the test stops here
  // and not at a confusing text mismatch.
  ASSERT_EQ(key_bytes(), 100096u);
  EXPECT_EQ(lines[3], "gds+mt: 5 files, 500480 bytes (500.48 kB, 488.75 KiB)");
  EXPECT_EQ(lines[4], "staged (fallback: " + kRefused + "): 2 files, 200192 bytes (200.19 kB, 195.50 KiB)");
}

// --no-fallback: every key that host staging carried instead is named with the reason, and the
// run fails; the others are not named. Where nothing falls back, it changes nothing.
TEST_F(ThreeDisks, NoFallbackFailsNamingEveryKeyThatFellBack) {
  const ProcessResult r = refusing_kesto_io({"load", index_, "--no-fallback"}, disk1_);
  ASSERT_TRUE(exits_with(r, 1));
  for (size_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    // Collects the stderr lines that name this key, so each key is judged on its own whatever
    // order the messages come in.
    const auto named = lines_naming(r.err, key(k));
    if (on_disk1(k)) {
      ASSERT_EQ(named.size(), 1u) << r;
      EXPECT_EQ(named[0], "kesto-io: " + key(k) + ": GPUDirect Storage fell back to host-staged I/O: " + kRefused);
    } else {
      EXPECT_TRUE(named.empty()) << r;
    }
  }
  // The interposer is pointed at a directory that holds none of the keys, so nothing is refused
  // and the flag has nothing to object to.
  const ProcessResult elsewhere = refusing_kesto_io({"load", index_, "--no-fallback"}, tmp_.file("nowhere"));
  EXPECT_TRUE(exits_with(elsewhere, 0));
  EXPECT_EQ(elsewhere.err, "");
}

// The read itself shows bytes done, the rate and the time left, on a terminal only.
TEST_F(ThreeDisks, TheReadShowsItsRateOnATerminal) {
  const std::vector<std::string> args = {"load", index_, "--policy", "staged"};
  // The last argument, true, gives the child a terminal. The cleared variables keep cuFile
  // settings of the calling shell out of the run.
  const ProcessResult on_terminal =
      kesto_test::run_process(kesto_io_tool_test::kTool, args, {"LD_LIBRARY_PATH", "ZOR_GDS_ENABLED"}, {}, true);
  ASSERT_TRUE(exits_with(on_terminal, 0));
  EXPECT_TRUE(contains(on_terminal.err, "load: read ")) << on_terminal;
  EXPECT_TRUE(contains(on_terminal.err, " GB/s, done in ")) << on_terminal;
  // 7 keys of 100096 bytes: 700.7 kB in decimal units.
  ASSERT_EQ(kKeys * key_bytes(), 700672u);
  EXPECT_TRUE(contains(on_terminal.err, "700.7 kB of 700.7 kB")) << "the whole set read: " << on_terminal;
  // The same arguments without a terminal: the empty stderr shows that the progress depends on the
  // terminal and not on the command.
  const ProcessResult piped = kesto_io(args);
  ASSERT_TRUE(exits_with(piped, 0));
  EXPECT_EQ(piped.err, "");
}

// --- --version ------------------------------------------------------------------------------

TEST(Version, NamesTheProgramTheLibraryAndTheEmulatedRuntime) {
  // In the second form load has no index, which would be an error by itself. The expected exit
  // status of 0 shows that --version takes precedence.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"--version", "load"}}) {
    const ProcessResult r = kesto_io(args);
    ASSERT_TRUE(exits_with(r, 0));
    EXPECT_EQ(r.err, "");
    // The complete output, so any further line breaks the test. The library's part comes from the
    // linked rtio::version(), while the program's part comes from the header macro.
    EXPECT_EQ(r.out, std::string("kesto-io ") + KESTO_IO_VERSION + "\nlibrary: libKesto_io " + rtio::version() +
                         "\ndevice runtime: emulated (a CPU stand-in for the CUDA runtime: nothing here reaches a "
                         "GPU)\n");
  }
  // Compares the version compiled into the library with the one in the header this test was built
  // against; they differ when one of them is out of date.
  EXPECT_STREQ(rtio::version(), KESTO_IO_VERSION);
  EXPECT_STREQ(rtio::device_runtime(), "emulated");
  EXPECT_EQ(KESTO_IO_DEVICE_RUNTIME_EMULATED, 1);
  // Joins the three numeric macros with dots, so that a version raised in the text but not in the
  // numbers, or the reverse, is noticed.
  EXPECT_EQ(std::to_string(KESTO_IO_VERSION_MAJOR) + "." + std::to_string(KESTO_IO_VERSION_MINOR) + "." +
                std::to_string(KESTO_IO_VERSION_PATCH),
            KESTO_IO_VERSION);
}

// --- check ---------------------------------------------------------------------------------

struct CheckCase {
  const char* name;
  bool refusing;                // the directory refuses O_DIRECT (the build of the tool with the interposer)
  bool cufile;                  // the emulated cuFile is on the library path
  // The distinction between unset and "0" is visible in the tool's JSON, where they appear as null
  // and as the string "0".
  const char* zor_gds_enabled;  // null: unset
  const char* transport;        // what auto gives a device read there
  // Only a prefix is compared, so the tool may add detail after it without breaking the case.
  const char* reason;           // the start of the reason
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class Check : public ::testing::TestWithParam<CheckCase> {
 protected:
  // Clears all three variables first and then adds those the case asks for. The order matters,
  // since a clearing entry placed after a setting one for the same name would undo it.
  ProcessResult run(const std::vector<std::string>& args) const {
    const CheckCase& c = GetParam();
    std::vector<std::string> env = {"LD_LIBRARY_PATH", "ZOR_GDS_ENABLED", "KESTO_NO_ODIRECT_DIR"};
    if (c.cufile) env.push_back(kWithCuFile);
    if (c.zor_gds_enabled != nullptr) env.push_back(std::string("ZOR_GDS_ENABLED=") + c.zor_gds_enabled);
    if (c.refusing) env.push_back("KESTO_NO_ODIRECT_DIR=" + dir_);
    // Only the refusing build reacts to KESTO_NO_ODIRECT_DIR, so a refusing case needs both that
    // build and the variable.
    return kesto_test::run_process(c.refusing ? kRefusingTool : kesto_io_tool_test::kTool, args, env);
  }

  TempDir tmp_;
  const std::string dir_ = tmp_.file("disk");
  // check does not create the directory it is given, so it has to exist before the tool starts.
  void SetUp() override { fs::create_directories(dir_); }
};

TEST_P(Check, JsonTellsWhatTheDirectoryOffers) {
  const CheckCase& c = GetParam();
  const ProcessResult r = run({"check", dir_, "--json"});
  // Expected in the demanded_without_cufile case too: there auto is reported as "error", but check
  // itself has done its work and succeeds.
  ASSERT_TRUE(exits_with(r, 0));
  EXPECT_EQ(r.err, "");
  const json doc = json_of(r);
  ASSERT_FALSE(doc.is_discarded()) << r;
  EXPECT_EQ(doc.at("device_runtime"), "emulated");
  EXPECT_EQ(doc.at("emulated"), true);
  EXPECT_EQ(doc.at("version"), KESTO_IO_VERSION);
  ASSERT_EQ(doc.at("directories").size(), 1u);
  const json& d = doc.at("directories")[0];
  EXPECT_EQ(d.at("path"), dir_);
  EXPECT_EQ(d.at("o_direct"), !c.refusing);
  if (c.refusing) {
    EXPECT_EQ(d.at("o_direct_error"), "open: Invalid argument");
  }
  EXPECT_EQ(d.at("auto"), c.transport);
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(d.at("reason").get<std::string>().rfind(c.reason, 0), 0u) << d;
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The device number is built from the test's own stat call, so the tool's answer is checked
  // against the system rather than a fixed value.
  EXPECT_EQ(d.at("device"), std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
  EXPECT_FALSE(d.at("filesystem").get<std::string>().empty());
  // Must come after the run. The directory was created empty, so anything in it now was put there
  // by the tool.
  EXPECT_TRUE(fs::is_empty(dir_)) << "the scratch file was left behind";

  const json& cufile = doc.at("cufile");
  EXPECT_EQ(cufile.at("found"), c.cufile);
  EXPECT_EQ(cufile.at("loaded"), c.cufile);
  // Depends on the library path alone. In the switched_off case the driver is open although auto
  // gives staged, so ZOR_GDS_ENABLED=0 alters the choice and not what is found on the machine.
  EXPECT_EQ(doc.at("driver").at("open"), c.cufile);
  if (c.cufile) {
    EXPECT_EQ(fs::path(cufile.at("path").get<std::string>()).filename(), "libcufile.so.1");
    EXPECT_EQ(doc.at("driver").at("result"), "CU_FILE_SUCCESS (0)");
  } else {
    // Without the library each of three attempts to load it is listed with the dynamic loader's
    // own message, which shows that the tool tried and what went wrong.
    ASSERT_EQ(cufile.at("attempts").size(), 3u);
    for (const auto& attempt : cufile.at("attempts")) {
      EXPECT_EQ(attempt.at("opened"), false);
      EXPECT_TRUE(contains(attempt.at("error"), "cannot open shared object file")) << attempt;
    }
    EXPECT_EQ(doc.at("driver").at("status"), -1);
  }
  const json& setting = doc.at("zor_gds_enabled");
  // An unset variable is reported as JSON null, not as an empty string or a missing member.
  EXPECT_EQ(setting.at("value"), c.zor_gds_enabled != nullptr ? json(c.zor_gds_enabled) : json(nullptr));
}

TEST_P(Check, TextNamesTheDirectoryAndTheChoice) {
  const ProcessResult r = run({"check", dir_});
  ASSERT_TRUE(exits_with(r, 0));
  const auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], std::string("kesto-io ") + KESTO_IO_VERSION + ", libKesto_io " + rtio::version());
  EXPECT_TRUE(contains(r.out, "device runtime: emulated")) << r;
  // The directories come after the machine's part of the report. With a single directory its line
  // is therefore the last one.
  const std::string dir_line = lines.back();
  EXPECT_EQ(dir_line.rfind(dir_ + ": ", 0), 0u) << dir_line;
  EXPECT_TRUE(contains(dir_line, GetParam().refusing ? "O_DIRECT refused" : "O_DIRECT works")) << dir_line;
  EXPECT_TRUE(contains(dir_line, std::string("auto: ") + GetParam().transport + " (")) << dir_line;
}

// The first four cases combine O_DIRECT working or refused with cuFile present or absent; the last
// two set ZOR_GDS_ENABLED to 0 and to 1. In refused_without_cufile the missing driver is given as
// the reason and not the refusal, since without a driver O_DIRECT does not decide the transport.
INSTANTIATE_TEST_SUITE_P(
    Kesto, Check,
    ::testing::Values(
        CheckCase{"o_direct_without_cufile", false, false, nullptr, "staged", "no cuFile driver is open"},
        CheckCase{"o_direct_with_cufile", false, true, nullptr, "gds+mt",
                  "the cuFile driver is open and O_DIRECT works"},
        CheckCase{"refused_with_cufile", true, true, nullptr, "gds(fallback)", "O_DIRECT refused: Invalid argument"},
        CheckCase{"refused_without_cufile", true, false, nullptr, "staged", "no cuFile driver is open"},
        CheckCase{"switched_off", false, true, "0", "staged", "ZOR_GDS_ENABLED turns GPUDirect Storage off"},
        CheckCase{"demanded_without_cufile", false, false, "1", "error",
                  "ZOR_GDS_ENABLED=1 demands GPUDirect Storage, but no cuFile driver is open: no cuFile library was "
                  "found; install nvidia-gds, or unset ZOR_GDS_ENABLED or set it to 0 to use host staging instead"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckWithoutDirectories, TellsTheMachineAlone) {
  const ProcessResult r = kesto_io({"check", "--json"});
  ASSERT_TRUE(exits_with(r, 0));
  const json doc = json_of(r);
  ASSERT_FALSE(doc.is_discarded()) << r;
  // The member is present as an empty array, so a reader of the JSON can iterate over it without a
  // special case.
  EXPECT_EQ(doc.at("directories"), json::array());
}

struct BadDirectory {
  const char* name;
  // Prepares the path inside the test's own temporary directory and returns it. It is a plain
  // function pointer, so the lambdas in the table must not capture anything.
  std::string (*make)(const TempDir& tmp);
  const char* says;
};
void PrintTo(const BadDirectory& c, std::ostream* os) { *os << c.name; }

class CheckRefuses : public ::testing::TestWithParam<BadDirectory> {};

// The directory it cannot use is one line, and the good ones on either side of it are still
// reported: in the text, and in the JSON beside the error.
TEST_P(CheckRefuses, ADirectoryItCannotUseInOneLineAndStillTellsTheOthers) {
  TempDir tmp;
  const std::string dir = GetParam().make(tmp);
  const std::string before = tmp.file("before");
  const std::string after = tmp.file("after");
  fs::create_directories(before);
  fs::create_directories(after);
  for (bool as_json : {false, true}) {
    SCOPED_TRACE(as_json ? "--json" : "text");
    // The unusable directory stands in the middle, so a tool that stopped at the first error would
    // lose "after", and one that dropped earlier results would lose "before".
    std::vector<std::string> args = {"check", before, dir, after};
    if (as_json) args.push_back("--json");
    const ProcessResult r = kesto_io(args);
    // One unusable directory makes the whole run fail, even though the other two are reported in
    // full.
    ASSERT_TRUE(exits_with(r, 1));
    // Compares all of stderr, so a second message, or a different wording in one of the two output
    // modes, fails.
    EXPECT_EQ(r.err, "kesto-io: " + dir + ": " + GetParam().says + "\n");
    if (!as_json) {
      const auto lines = lines_of(r.out);
      ASSERT_GE(lines.size(), 2u) << r;
      EXPECT_TRUE(starts_with(lines.back(), after + ": ")) << r;
      // The leading newline ties the match to the start of a line, so the path cannot be found in
      // the middle of some other text.
      EXPECT_TRUE(contains(r.out, "\n" + before + ": ")) << r;
      EXPECT_FALSE(contains(r.out, dir + ": ")) << r;
      continue;
    }
    const json doc = json_of(r);
    ASSERT_FALSE(doc.is_discarded()) << r;
    EXPECT_EQ(doc.at("ok"), false);
    EXPECT_EQ(doc.at("errors"), json::array({{{"path", dir}, {"reason", GetParam().says}}}));
    // Two entries for three arguments: the unusable directory appears only under errors, and the
    // others keep the order of the command line.
    ASSERT_EQ(doc.at("directories").size(), 2u) << doc;
    EXPECT_EQ(doc.at("directories")[0].at("path"), before);
    EXPECT_EQ(doc.at("directories")[1].at("path"), after);
    EXPECT_EQ(doc.at("driver").at("open"), false) << "the machine's part is there too";
  }
}

// The three cases fail for different reasons. /proc/self exists and is a directory, so neither
// "does not exist" nor "not a directory" applies to it; what fails there is making a file.
INSTANTIATE_TEST_SUITE_P(
    Kesto, CheckRefuses,
    ::testing::Values(BadDirectory{"missing", [](const TempDir& tmp) { return tmp.file("missing"); }, "does not exist"},
                      BadDirectory{"a_regular_file",
                                   [](const TempDir& tmp) {
                                     kesto_test::write_file(tmp.file("plain"), {1});
                                     return tmp.file("plain");
                                   },
                                   "not a directory"},
                      BadDirectory{"not_storage", [](const TempDir&) { return std::string("/proc/self"); },
                                   "cannot be tested: it is on proc, a file system of the kernel's own state, "
                                   "not storage: no file can be made there (No such file or directory)"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- bench -----------------------------------------------------------------------------------

// The shape of one entry of bench --json: a median within its range, for the whole set and for
// each of its disks.
::testing::AssertionResult spread_ok(const json& spread) {
  // Tests for presence and type before any conversion, because at() and the conversion to double
  // throw on a bad entry and would end the test without naming the field.
  for (const char* field : {"median", "min", "max"}) {
    if (!spread.contains(field) || !spread.at(field).is_number()) {
      return ::testing::AssertionFailure() << "no number " << field << " in " << spread;
    }
  }
  const double median = spread.at("median"), min = spread.at("min"), max = spread.at("max");
  // A minimum of 0 is accepted and so are equal values, as a spread over a single repetition would
  // have. A median of 2 between 1 and 3 passes; a median of 4 with the same range does not.
  if (!(min <= median && median <= max && min >= 0)) return ::testing::AssertionFailure() << "out of order: " << spread;
  return ::testing::AssertionSuccess();
}

struct BenchCase {
  const char* name;
  std::vector<std::string> args;
  bool cufile;
  // Must list every transport expected, as the test compares the full set of JSON members with it.
  std::vector<std::string> entries;  // the transports besides the ceiling
};
void PrintTo(const BenchCase& c, std::ostream* os) { *os << c.name; }

// Takes WithParamInterface rather than TestWithParam, because ThreeDisks already derives from
// ::testing::Test and a second copy of that base would be ambiguous.
class Bench : public ThreeDisks, public ::testing::WithParamInterface<BenchCase> {};

TEST_P(Bench, JsonHasTheCeilingAndEveryTransport) {
  const BenchCase& c = GetParam();
  std::vector<std::string> args = {"bench", index_, "--json", "--reps", "3"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ProcessResult r = kesto_io(args, c.cufile ? std::vector<std::string>{kWithCuFile} : std::vector<std::string>{});
  ASSERT_TRUE(exits_with(r, 0));
  EXPECT_EQ(r.err, "");
  const json doc = json_of(r);
  ASSERT_FALSE(doc.is_discarded()) << r;
  std::set<std::string> keys;
  for (const auto& item : doc.items()) keys.insert(item.key());
  // Starts with the case's transports and adds the two members present in every run. Since the
  // sets have to be equal, a "gds" entry in a run without cuFile fails just as a missing one does.
  std::set<std::string> expected(c.entries.begin(), c.entries.end());
  expected.insert({"ceiling", "set"});
  std::set<std::string> members = expected;
  members.insert({"ok", "errors"});
  EXPECT_EQ(keys, members);
  EXPECT_EQ(doc.at("ok"), true);
  EXPECT_EQ(doc.at("errors"), json::array());
  EXPECT_EQ(doc.at("set").at("files"), kKeys);
  EXPECT_EQ(doc.at("set").at("bytes"), kKeys * key_bytes());
  EXPECT_EQ(doc.at("set").at("reps"), 3);
  for (const auto& name : expected) {
    // "set" describes the key set and holds no timings, so it is left out of the checks on
    // entries.
    if (name == "set") continue;
    SCOPED_TRACE(name);
    const json& entry = doc.at(name);
    EXPECT_TRUE(spread_ok(entry.at("gbps")));
    EXPECT_TRUE(spread_ok(entry.at("seconds")));
    // The ceiling is the plain read that the transports are measured against, and it has no
    // verified time; each transport must have one.
    EXPECT_EQ(entry.contains("verified_seconds"), name != "ceiling");
    if (name != "ceiling") {
      EXPECT_TRUE(spread_ok(entry.at("verified_seconds")));
    }
    EXPECT_TRUE(entry.at("vs_ceiling").is_number());
    ASSERT_EQ(entry.at("disks").size(), kDisks);
    for (size_t d = 0; d < kDisks; ++d) {
      // The disks are expected in index order and under resolved paths, not the relative ones
      // recorded in the index.
      EXPECT_EQ(entry.at("disks")[d].at("disk"), set_ + "/disk" + std::to_string(d));
      EXPECT_TRUE(spread_ok(entry.at("disks")[d].at("gbps")));
    }
  }
  EXPECT_EQ(doc.at("ceiling").at("transport"), "pread");
  EXPECT_EQ(doc.at("staged").at("transport"), "staged");
  EXPECT_EQ(doc.at("mmap").at("transport"), "mmap");
  if (c.cufile) {
    EXPECT_EQ(doc.at("gds").at("transport"), "gds+mt");
  }
}

INSTANTIATE_TEST_SUITE_P(Kesto, Bench,
                         ::testing::Values(BenchCase{"without_cufile", {}, false, {"staged", "mmap"}},
                                           BenchCase{"with_cufile", {}, true, {"staged", "mmap", "gds"}},
                                           BenchCase{"cold", {"--cold"}, false, {"staged", "mmap"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreeDisks, BenchDrawsItsChartOnATerminalOnly) {
  const std::vector<std::string> args = {"bench", index_, "--reps", "1"};
  const ProcessResult on_terminal =
      kesto_test::run_process(kesto_io_tool_test::kTool, args, {"LD_LIBRARY_PATH", "ZOR_GDS_ENABLED"}, {}, true);
  ASSERT_TRUE(exits_with(on_terminal, 0));
  // Just these three entries, because LD_LIBRARY_PATH is cleared and no cuFile is offered to the
  // run.
  for (const char* entry : {"ceiling", "staged", "mmap"}) {
    // The names are padded to 8 columns before the bar: "ceiling" gets one space, "mmap" four. A
    // name longer than 8 characters would make the subtraction wrap around.
    EXPECT_TRUE(contains(on_terminal.err, std::string(entry) + std::string(8 - std::strlen(entry), ' ') + " |"))
        << entry << ": " << on_terminal;
    EXPECT_TRUE(contains(on_terminal.out, std::string(entry) + " ")) << on_terminal;
  }
  const ProcessResult piped = kesto_io(args);
  ASSERT_TRUE(exits_with(piped, 0));
  EXPECT_EQ(piped.err, "");
  // Two heading lines, three entries and three disks make 8 lines.
  EXPECT_EQ(lines_of(piped.out).size(), 2u + 3u + kDisks) << "the heading, a row per entry, a line per disk: " << piped;
}

TEST_F(ThreeDisks, BenchChecksEveryCrc) {
  std::vector<uint8_t> bytes = kesto_test::read_file(key(4));
  // XOR with 1 changes the last byte whatever its value, and the file keeps its length, so the
  // size still agrees with the index and only the contents give the damage away.
  bytes.back() ^= 0x01;
  kesto_test::write_file(key(4), bytes);
  const ProcessResult r = kesto_io({"bench", index_, "--reps", "1"});
  ASSERT_TRUE(exits_with(r, 1));
  // The run covers more than one transport, yet the damaged key is named in a single line and not
  // once for each of them.
  EXPECT_EQ(lines_naming(r.err, key(4)).size(), 1u) << r;
  EXPECT_TRUE(contains(r.err, "CRC")) << r;
}

struct BenchRefusal {
  const char* name;
  std::vector<std::string> args;  // INDEX stands for the set's index
  // The tool returns 2 when the command line itself is wrong and 1 when the arguments are fine but
  // the work fails.
  int status;
};
void PrintTo(const BenchRefusal& c, std::ostream* os) { *os << c.name; }

class BenchRefuses : public ThreeDisks, public ::testing::WithParamInterface<BenchRefusal> {};

TEST_P(BenchRefuses, InOneLine) {
  // A copy, because the parameters are constant and shared, while the placeholders need paths that
  // exist only once the fixture is set up.
  std::vector<std::string> args = GetParam().args;
  for (auto& arg : args) {
    if (arg == "INDEX") arg = index_;
    // The path is named but the file is never created, so the refusal comes from reading the index
    // and not from parsing the arguments.
    if (arg == "MISSING") arg = tmp_.file("missing.json");
  }
  const ProcessResult r = kesto_io(args);
  ASSERT_TRUE(exits_with(r, GetParam().status));
  const auto tool_lines = [&] {
    size_t n = 0;
    // Counts only lines that start with the tool's own prefix, so other text on stderr is allowed
    // beside the one message.
    for (const auto& line : lines_of(r.err)) n += line.rfind("kesto-io: ", 0) == 0 ? 1 : 0;
    return n;
  }();
  EXPECT_EQ(tool_lines, 1u) << r;
  EXPECT_EQ(r.out, "");
}

// The first three cases are wrong before any file is opened and expect 2. The last has a valid
// command line with an index that cannot be read, and expects 1.
INSTANTIATE_TEST_SUITE_P(Kesto, BenchRefuses,
                         ::testing::Values(BenchRefusal{"no_repetitions", {"bench", "INDEX", "--reps", "0"}, 2},
                                           BenchRefusal{"negative_repetitions", {"bench", "INDEX", "--reps", "-1"}, 2},
                                           BenchRefusal{"no_index", {"bench"}, 2},
                                           BenchRefusal{"index_that_does_not_load", {"bench", "MISSING"}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
