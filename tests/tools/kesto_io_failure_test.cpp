// Failures as kesto-io reports them, run as a separate process: each told once on stderr, in the
// tool's words and with its reason, the library's own log lines only with -v; advice that fits
// what was asked; with --json the same failures in the one document on stdout, {"ok": false,
// "errors": [{"path", "reason"}, ...]}, beside whatever the subcommand could still report; and the
// numbers of a load that found a damaged key agreeing with each other.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/io/keystore/galois_key_index.h"
#include "common/io/keystore/key_file.h"
#include "support/run_process.h"
#include "support/test_support.h"
#include "tools/index_paths.h"
#include "tools/kesto_io_support.h"

namespace {

namespace fs = std::filesystem;
using kesto_io_tool_test::contains;
using kesto_io_tool_test::exits_with;
using kesto_io_tool_test::json_of;
using kesto_io_tool_test::kesto_io;
using kesto_io_tool_test::kWithCuFile;
using kesto_io_tool_test::lines_of;
using kesto_io_tool_test::starts_with;
using kesto_test::ProcessResult;
using kesto_test::TempDir;
using nlohmann::json;

const std::string kDriverThatDoesNotOpen = std::string("LD_LIBRARY_PATH=") + KESTO_CUFILE_EMU_DIR_OPENFAIL;

constexpr size_t kDisks = 3;
constexpr size_t kKeys = 7;
// 64 + 32 + 100000 = 100096 bytes a key file, 700672 bytes the set.
constexpr uint64_t kKeySize = 100000;

// A set of 7 keys over 3 disks: disk 1 holds keys 1 and 4.
class FailingRun : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(exits_with(kesto_io({"generate", set_, "--disks", std::to_string(kDisks), "--keys",
                                     std::to_string(kKeys), "--key-size", std::to_string(kKeySize)}),
                           0));
    ASSERT_TRUE(kesto::read_galois_key_index(index_, keys_));
    kesto_io_tool_test::resolve_in_set(set_, keys_);
  }

  const std::string& key(size_t k) const { return keys_.relin_keys[k].file; }

  void flip_last_byte(size_t k) const {
    std::vector<uint8_t> bytes = kesto_test::read_file(key(k));
    bytes.back() ^= 0x01;
    kesto_test::write_file(key(k), bytes);
  }

  TempDir tmp_;
  const std::string set_ = tmp_.file("set");
  const std::string index_ = set_ + "/index.json";
  kesto::GaloisKeyIndex keys_;
};

// The stderr lines of the tool, "kesto-io: PATH: REASON", as the errors of a document would name
// them; every line of stderr must be one.
json errors_told(const ProcessResult& r) {
  json errors = json::array();
  for (const auto& line : lines_of(r.err)) {
    EXPECT_TRUE(starts_with(line, "kesto-io: ")) << "not a line of the tool's: " << line;
    errors.push_back(line.substr(10));
  }
  return errors;
}

// The errors of a document as the lines that tell them.
json errors_as_lines(const json& errors) {
  json lines = json::array();
  for (const auto& error : errors) {
    const std::string reason = error.at("reason");
    lines.push_back(error.at("path").is_null() ? reason : error.at("path").get<std::string>() + ": " + reason);
  }
  return lines;
}

// One JSON document on stdout, "ok" false, and an "errors" array that names exactly what stderr
// tells, line for line.
::testing::AssertionResult failure_document(const ProcessResult& r, json& doc) {
  doc = json_of(r);
  if (doc.is_discarded()) return ::testing::AssertionFailure() << "stdout is not one JSON document: " << r;
  if (doc.value("ok", true) != false) return ::testing::AssertionFailure() << "\"ok\" is not false: " << r;
  if (!doc.contains("errors") || !doc.at("errors").is_array() || doc.at("errors").empty())
    return ::testing::AssertionFailure() << "no errors: " << r;
  if (errors_as_lines(doc.at("errors")) != errors_told(r))
    return ::testing::AssertionFailure() << "the errors are not what stderr tells: " << r;
  return ::testing::AssertionSuccess();
}

// --- --json on failure -------------------------------------------------------------------------

struct JsonFailureCase {
  const char* name;
  void (*spoil)(const FailingRun& run, const std::string& set);  // null: the set stays whole
  std::vector<std::string> args;                                 // INDEX, SET, KEY4 and MISSING stand for paths
  int status;
  std::string path;    // the first error's path, with the same stand-ins; empty: null
  std::string reason;  // the start of its reason
};
void PrintTo(const JsonFailureCase& c, std::ostream* os) { *os << c.name; }

class JsonFailure : public FailingRun, public ::testing::WithParamInterface<JsonFailureCase> {
 protected:
  std::string placed(const std::string& text) const {
    if (text == "INDEX") return index_;
    if (text == "SET") return set_;
    if (text == "KEY4") return key(4);
    if (text == "MISSING") return tmp_.file("missing.json");
    if (text == "FILE") return tmp_.file("a_file");
    return text;
  }
};

// The run keeps its exit status and prints one document that names each failure with its reason,
// as stderr does.
TEST_P(JsonFailure, PrintsOneDocumentNamingEachFailure) {
  const JsonFailureCase& c = GetParam();
  if (c.spoil != nullptr) c.spoil(*this, set_);
  std::vector<std::string> args;
  for (const auto& arg : c.args) args.push_back(placed(arg));
  const ProcessResult r = kesto_io(args);
  ASSERT_TRUE(exits_with(r, c.status));
  json doc;
  ASSERT_TRUE(failure_document(r, doc));
  const json& first = doc.at("errors")[0];
  EXPECT_EQ(first.at("path"), c.path.empty() ? json(nullptr) : json(placed(c.path))) << doc;
  EXPECT_TRUE(starts_with(first.at("reason"), c.reason)) << doc;
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, JsonFailure,
    ::testing::ValuesIn(std::vector<JsonFailureCase>{
        {"load_of_a_missing_key_file",
         [](const FailingRun& run, const std::string&) { fs::remove(run.key(4)); },
         {"load", "INDEX", "--json"},
         1,
         "KEY4",
         "cannot open: No such file or directory"},
        {"load_of_a_directory",
         nullptr,
         {"load", "SET", "--json"},
         1,
         "SET",
         "a directory, not a key index: give its index, "},
        {"verify_of_a_missing_index",
         nullptr,
         {"verify", "MISSING", "--json"},
         1,
         "MISSING",
         "cannot open: No such file or directory"},
        {"bench_of_a_missing_index",
         nullptr,
         {"bench", "MISSING", "--json", "--reps", "1"},
         1,
         "MISSING",
         "cannot open: No such file or directory"},
        {"generate_into_a_file",
         [](const FailingRun& run, const std::string&) { kesto_test::write_file(run.tmp_.file("a_file"), {1}); },
         {"generate", "FILE", "--disks", "1", "--keys", "1", "--key-size", "10", "--json"},
         1,
         "FILE",
         ""},
        {"arguments_refused",
         nullptr,
         {"load", "INDEX", "--json", "--reps", "3"},
         2,
         "",
         "load: unknown option --reps; bench has it (see kesto-io load --help)"},
        {"gds_demanded_without_cufile",
         nullptr,
         {"load", "INDEX", "--json", "--policy", "gds"},
         1,
         "INDEX",
         "--policy gds demands GPUDirect Storage"},
    }),
    [](const ::testing::TestParamInfo<JsonFailureCase>& info) { return std::string(info.param.name); });

// verify --json with a damaged byte: every key's verdict, the damaged one's problems, and the same
// problems as errors.
TEST_F(FailingRun, VerifyJsonNamesTheDamagedKeyAndItsProblems) {
  flip_last_byte(4);
  const ProcessResult r = kesto_io({"verify", index_, "--json"});
  ASSERT_TRUE(exits_with(r, 1));
  json doc;
  ASSERT_TRUE(failure_document(r, doc));
  EXPECT_EQ(doc.at("index"), index_);
  EXPECT_EQ(doc.at("key_count"), kKeys);
  EXPECT_EQ(doc.at("intact"), kKeys - 1);
  EXPECT_EQ(doc.at("damaged_files"), 1);
  const json& keys = doc.at("keys");
  ASSERT_EQ(keys.size(), kKeys);
  json problems = json::array();
  for (size_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    EXPECT_EQ(keys[k].at("file"), key(k));
    EXPECT_EQ(keys[k].at("intact"), k != 4);
    EXPECT_EQ(keys[k].at("layout"), "generated");
    EXPECT_EQ(keys[k].at("problems").empty(), k != 4);
  }
  for (const auto& problem : keys[4].at("problems")) {
    problems.push_back({{"path", key(4)}, {"reason", problem}});
    EXPECT_TRUE(starts_with(problem, "CRC ")) << problem;
  }
  EXPECT_EQ(doc.at("problem_count"), problems.size());
  EXPECT_EQ(doc.at("errors"), problems);
}

// verify --json of an intact set: "ok" and no errors, every key intact.
TEST_F(FailingRun, VerifyJsonOfAnIntactSetIsOk) {
  json doc;
  ASSERT_TRUE(kesto_io_tool_test::clean_json_run(kesto_io({"verify", index_, "--json"}), doc));
  EXPECT_EQ(doc.at("ok"), true);
  EXPECT_EQ(doc.at("errors"), json::array());
  EXPECT_EQ(doc.at("intact"), kKeys);
  EXPECT_EQ(doc.at("problem_count"), 0);
  EXPECT_EQ(doc.at("checks").at("generated_layout"), kKeys);
}

// --- one line per failure, in the tool's words --------------------------------------------------

struct OneLineCase {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> args;  // INDEX and SET stand for paths
  // The whole of stderr without -v, INDEX, SET and OTHER standing for paths; a "*" stands for any
  // text (the name of a file that another part of the tool chooses).
  std::string line;
  bool library_logs;  // the library has lines of its own to show with -v
};
void PrintTo(const OneLineCase& c, std::ostream* os) { *os << c.name; }

class OneLine : public FailingRun, public ::testing::WithParamInterface<OneLineCase> {
 protected:
  std::string placed(std::string text) const {
    for (const auto& [stand_in, path] :
         {std::pair<std::string, std::string>{"INDEX", index_}, {"SET", set_}, {"OTHER", tmp_.file("other")}}) {
      for (size_t at = text.find(stand_in); at != std::string::npos; at = text.find(stand_in, at + path.size()))
        text.replace(at, stand_in.size(), path);
    }
    return text;
  }
};

// Whether `line` is `pattern`, a "*" in it standing for any text.
bool matches(const std::string& line, const std::string& pattern) {
  const size_t star = pattern.find('*');
  if (star == std::string::npos) return line == pattern;
  const std::string before = pattern.substr(0, star), after = pattern.substr(star + 1);
  return line.size() >= before.size() + after.size() && starts_with(line, before) &&
         line.compare(line.size() - after.size(), after.size(), after) == 0;
}

// Exit 1 and exactly one line, the tool's, whose advice fits what was asked; the library's own lines
// come only with -v, and the tool's line is the same then.
TEST_P(OneLine, TellsTheFailureOnceWithAdviceThatFits) {
  const OneLineCase& c = GetParam();
  std::vector<std::string> args;
  for (const auto& arg : c.args) args.push_back(placed(arg));
  const ProcessResult r = kesto_io(args, c.env);
  ASSERT_TRUE(exits_with(r, 1));
  ASSERT_EQ(lines_of(r.err).size(), 1u) << r;
  EXPECT_TRUE(matches(r.err, placed(c.line) + "\n")) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(contains(r.err, "IoPolicy")) << "the library's advice names its API, not the tool's options";

  args.push_back("-v");
  const ProcessResult verbose = kesto_io(args, c.env);
  ASSERT_TRUE(exits_with(verbose, 1));
  std::vector<std::string> tool_lines;
  bool library_lines = false;
  for (const auto& line : lines_of(verbose.err)) {
    if (starts_with(line, "kesto-io: ")) tool_lines.push_back(line);
    library_lines = library_lines || contains(line, ": [");
  }
  ASSERT_EQ(tool_lines.size(), 1u) << verbose;
  EXPECT_EQ(tool_lines[0] + "\n", r.err);
  EXPECT_EQ(library_lines, c.library_logs) << verbose;
}

const std::string kNoLibrary = "but no cuFile driver is open: no cuFile library was found; install nvidia-gds, or ";

INSTANTIATE_TEST_SUITE_P(
    Kesto, OneLine,
    ::testing::ValuesIn(std::vector<OneLineCase>{
        {"switch_demands_gds_under_auto",
         {"ZOR_GDS_ENABLED=1"},
         {"load", "INDEX"},
         "kesto-io: INDEX: ZOR_GDS_ENABLED=1 demands GPUDirect Storage, " + kNoLibrary +
             "unset ZOR_GDS_ENABLED or set it to 0 to use host staging instead",
         true},
        {"policy_demands_gds",
         {},
         {"load", "INDEX", "--policy", "gds"},
         "kesto-io: INDEX: --policy gds demands GPUDirect Storage, " + kNoLibrary +
             "use --policy auto to use host staging instead",
         true},
        {"both_demand_gds",
         {"ZOR_GDS_ENABLED=2"},
         {"load", "INDEX", "--policy", "gds"},
         "kesto-io: INDEX: ZOR_GDS_ENABLED=2 and --policy gds demand GPUDirect Storage, " + kNoLibrary +
             "unset ZOR_GDS_ENABLED or set it to 0, and use --policy auto to use host staging instead",
         true},
        {"a_driver_that_does_not_open",
         {kDriverThatDoesNotOpen},
         {"load", "INDEX", "--policy", "gds"},
         "kesto-io: INDEX: --policy gds demands GPUDirect Storage, but no cuFile driver is open: the cuFile "
         "driver did not open: CU_FILE_INTERNAL_ERROR (5030); make the cuFile driver open (kesto-io check shows "
         "its answer), or use --policy auto to use host staging instead",
         true},
        {"generate_while_the_switch_demands_gds",
         {"ZOR_GDS_ENABLED=1"},
         {"generate", "OTHER", "--disks", "1", "--keys", "1", "--key-size", "10"},
         "kesto-io: OTHER/disk0/*: ZOR_GDS_ENABLED=1 demands GPUDirect Storage, " + kNoLibrary +
             "unset ZOR_GDS_ENABLED or set it to 0 to use host staging instead",
         true},
        {"a_directory_given_as_the_index",
         {},
         {"load", "SET"},
         "kesto-io: SET: a directory, not a key index: give its index, SET/index.json",
         false},
        {"a_directory_without_an_index",
         {},
         {"verify", "SET/disk0"},
         "kesto-io: SET/disk0: a directory, not a key index, and it holds no index.json",
         false},
    }),
    [](const ::testing::TestParamInfo<OneLineCase>& info) { return std::string(info.param.name); });

struct IndexReasonCase {
  const char* name;
  const char* text;    // the index file's text
  std::string reason;  // after "not a readable key index: "
};
void PrintTo(const IndexReasonCase& c, std::ostream* os) { *os << c.name; }

class UnreadableIndex : public ::testing::TestWithParam<IndexReasonCase> {};

// The reason only the library's log gives reaches the tool's line, for every subcommand that reads
// an index, while the library's line itself stays away without -v.
TEST_P(UnreadableIndex, KeepsTheLibrarysReasonInTheToolsLine) {
  TempDir tmp;
  const std::string index = tmp.file("index.json");
  kesto_test::write_file(index, kesto_test::bytes_of(GetParam().text));
  for (const char* subcommand : {"load", "verify", "bench", "inspect"}) {
    SCOPED_TRACE(subcommand);
    const ProcessResult r = kesto_io({subcommand, index});
    ASSERT_TRUE(exits_with(r, 1));
    EXPECT_EQ(r.err, "kesto-io: " + index + ": not a readable key index: " + GetParam().reason + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, UnreadableIndex,
    ::testing::ValuesIn(std::vector<IndexReasonCase>{
        {"cut_short", "{\"relin_keys\": [",
         "[json.exception.parse_error.101] parse error at line 1, column 17: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal"},
        {"without_keys", "{}", "index.json has no relin_keys entries"},
        {"without_parameters", "{\"relin_keys\": [{\"file\": \"a\", \"size\": 100}]}",
         "index.json missing poly_modulus_degree or coeff_modulus_size"},
    }),
    [](const ::testing::TestParamInfo<IndexReasonCase>& info) { return std::string(info.param.name); });

// --- GPUDirect Storage off without a word from the library ---------------------------------------

struct OffCase {
  const char* name;
  std::vector<std::string> env;
  std::string note;  // the line after "GPUDirect Storage: "; empty: none
};
void PrintTo(const OffCase& c, std::ostream* os) { *os << c.name; }

class GdsOff : public FailingRun, public ::testing::WithParamInterface<OffCase> {};

// The load succeeds on host staging and its summary says why GPUDirect Storage is not in use, where
// a person would not know otherwise; stderr stays empty. Where nothing needs saying, no line.
TEST_P(GdsOff, TheSummarySaysWhy) {
  const OffCase& c = GetParam();
  const ProcessResult r = kesto_io({"load", index_}, c.env);
  ASSERT_TRUE(exits_with(r, 0));
  EXPECT_EQ(r.err, "");
  std::vector<std::string> notes;
  for (const auto& line : lines_of(r.out)) {
    if (starts_with(line, "GPUDirect Storage: ")) notes.push_back(line.substr(19));
  }
  EXPECT_EQ(notes, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note}) << r;
  json doc;
  ASSERT_TRUE(kesto_io_tool_test::clean_json_run(kesto_io({"load", index_, "--json"}, c.env), doc));
  EXPECT_EQ(doc.contains("gds_note"), !c.note.empty());
  if (!c.note.empty()) {
    EXPECT_EQ(doc.at("gds_note"), c.note);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, GdsOff,
    ::testing::ValuesIn(std::vector<OffCase>{
        {"switch_that_is_no_number",
         {"ZOR_GDS_ENABLED=true", kWithCuFile},
         "off: ZOR_GDS_ENABLED=\"true\" is not a number, so it reads as 0, which turns GPUDirect Storage off; "
         "set it to 1 (on) or 0 (off), or unset it"},
        {"driver_that_does_not_open",
         {kDriverThatDoesNotOpen},
         "not used: the cuFile driver did not open: CU_FILE_INTERNAL_ERROR (5030), so host staging carries "
         "device reads"},
        {"switched_off_as_meant", {"ZOR_GDS_ENABLED=0", kWithCuFile}, ""},
        {"no_cufile_on_this_machine", {}, ""},
    }),
    [](const ::testing::TestParamInfo<OffCase>& info) { return std::string(info.param.name); });

// --- numbers that agree -------------------------------------------------------------------------

// After a CRC failure every key still arrived: the table, the line of each transport and the JSON
// count the same files and bytes, and the damaged key is named once.
TEST_F(FailingRun, APerTransportLineCountsWhatTheTableCounts) {
  flip_last_byte(4);
  ASSERT_EQ(keys_.relin_keys[0].size, 100096u);
  const ProcessResult r = kesto_io({"load", index_, "--policy", "staged"});
  ASSERT_TRUE(exits_with(r, 1));
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 4u) << r;
  EXPECT_TRUE(starts_with(lines[1], "7       700672 ")) << lines[1];
  EXPECT_EQ(lines[2], "CRC-32: 6 of 7 keys match the index");
  EXPECT_EQ(lines[3], "staged: 7 files, 700672 bytes (700.67 kB, 684.25 KiB)");
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r;
  EXPECT_TRUE(starts_with(r.err, "kesto-io: " + key(4) + ": CRC ")) << r;

  const ProcessResult as_json = kesto_io({"load", index_, "--policy", "staged", "--json"});
  ASSERT_TRUE(exits_with(as_json, 1));
  json doc;
  ASSERT_TRUE(failure_document(as_json, doc));
  EXPECT_EQ(doc.at("files"), 7);
  EXPECT_EQ(doc.at("bytes"), 700672);
  EXPECT_EQ(doc.at("transports"), json::array({{{"transport", "staged"}, {"files", 7}, {"bytes", 700672}}}));
  EXPECT_EQ(doc.at("keys").size(), 7u);
}

// Counts of one are singular.
TEST(Plurals, OneKeyOneFileOneProblem) {
  TempDir tmp;
  const std::string set = tmp.file("set");
  ASSERT_TRUE(exits_with(kesto_io({"generate", set, "--disks", "1", "--keys", "1", "--key-size", "1000"}), 0));
  const std::string index = set + "/index.json";
  const ProcessResult verified = kesto_io({"verify", index});
  ASSERT_TRUE(exits_with(verified, 0));
  EXPECT_EQ(lines_of(verified.out).at(0), "verified 1 key of " + index + ": all intact");
  const ProcessResult loaded = kesto_io({"load", index, "--policy", "staged"});
  ASSERT_TRUE(exits_with(loaded, 0));
  const auto lines = lines_of(loaded.out);
  ASSERT_GE(lines.size(), 4u) << loaded;
  EXPECT_EQ(lines[2], "CRC-32: 1 of 1 key matches the index");
  EXPECT_EQ(lines[3], "staged: 1 file, 1096 bytes (1.10 kB, 1.07 KiB)");

  kesto::GaloisKeyIndex keys;
  ASSERT_TRUE(kesto::read_galois_key_index(index, keys));
  const std::string key = kesto_io_tool_test::in_set(set, keys.relin_keys[0].file);
  // One header field that disagrees with its metadata: one problem.
  std::vector<uint8_t> bytes = kesto_test::read_file(key);
  bytes[offsetof(kesto::KeyFileHeader, id1)] ^= 0x01;
  kesto_test::write_file(key, bytes);
  const ProcessResult damaged = kesto_io({"verify", index});
  ASSERT_TRUE(exits_with(damaged, 1));
  EXPECT_EQ(lines_of(damaged.err).size(), 1u) << damaged;
  EXPECT_EQ(lines_of(damaged.out).at(0), "verified 1 key of " + index + ": 1 problem in 1 file");
}

}  // namespace
