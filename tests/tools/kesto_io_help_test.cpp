// The kesto-io program as a user first meets it: the help of the program and of each
// subcommand (every option of the parser as it is typed, placeholders and units in words, no
// parser internals, an example that runs), `help SUBCOMMAND`, arguments it refuses named with the
// help to read, -v/--verbose before or after the subcommand, and inspect naming every magic
// number in one form.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include "common/io/keystore/data_file.h"
#include "command_line.h"
#include "support/run_process.h"
#include "support/test_support.h"
#include "tools/kesto_io_support.h"

namespace {

using kesto_io_tool_test::clean_json_run;
using kesto_io_tool_test::contains;
using kesto_io_tool_test::exits_with;
using kesto_io_tool_test::kesto_io;
using kesto_io_tool_test::lines_of;
using kesto_io_tool_test::starts_with;
using kesto_test::ProcessResult;
using kesto_test::TempDir;
using nlohmann::json;

// The words of `text`: its runs of letters and digits.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text + " ") {
    const bool part = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (part) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// The words of a command line, split at spaces (the examples quote nothing).
std::vector<std::string> arguments_of(const std::string& line) {
  std::vector<std::string> args;
  std::string arg;
  for (const char c : line + " ") {
    if (c != ' ') {
      arg += c;
    } else if (!arg.empty()) {
      args.push_back(arg);
      arg.clear();
    }
  }
  return args;
}

// The lines of the help that begin, after their indentation, with `start`.
std::vector<std::string> lines_starting(const std::string& help, const std::string& start) {
  std::vector<std::string> found;
  for (const auto& line : lines_of(help)) {
    const auto first = line.find_first_not_of(' ');
    if (first != std::string::npos && line.compare(first, start.size(), start) == 0) found.push_back(line);
  }
  return found;
}

// --- help texts -----------------------------------------------------------------------------

struct HelpCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> size_options;  // options that take a byte count with a unit
  std::string example;                    // the start of the example line; empty: none
};
void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

class HelpText : public ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpText, ShowsUnitsInWordsAndAnExample) {
  const HelpCase& c = GetParam();
  const ProcessResult r = kesto_io(c.args);
  ASSERT_TRUE(exits_with(r, 0));
  EXPECT_EQ(r.err, "");

  // The parser's own names for types and checks mean nothing to a user.
  for (const auto& word : words_of(r.out)) {
    for (const char* internal : {"UINT", "INT", "TEXT", "FLOAT", "SIZE"}) {
      EXPECT_NE(word, internal) << "the help names a parser type: " << r.out;
    }
  }
  for (const char* internal : {":SIZE", "NOT NEGATIVE", "[b, kb", " in [", ":{", "=auto", "=1 "}) {
    EXPECT_FALSE(contains(r.out, internal)) << "\"" << internal << "\" in the help: " << r.out;
  }

  for (const auto& option : c.size_options) {
    const auto lines = lines_starting(r.out, option + " BYTES");
    ASSERT_EQ(lines.size(), 1u) << option << ": " << r.out;
    EXPECT_TRUE(contains(lines[0], "bytes; units: KiB, MiB, GiB")) << lines[0];
  }
  const auto examples = lines_starting(r.out, "Example: ");
  if (c.example.empty()) {
    EXPECT_TRUE(examples.empty()) << r.out;
  } else {
    ASSERT_EQ(examples.size(), 1u) << r.out;
    EXPECT_TRUE(starts_with(examples[0], "Example: " + c.example + " ")) << examples[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Kesto, HelpText,
                         ::testing::ValuesIn(std::vector<HelpCase>{
                             {"program", {"--help"}, {}, ""},
                             {"generate", {"generate", "--help"}, {"--key-size"}, "kesto-io generate"},
                             {"load", {"load", "--help"}, {"--staging-bytes"}, "kesto-io load"},
                             {"verify", {"verify", "--help"}, {}, "kesto-io verify"},
                             {"inspect", {"inspect", "-h"}, {}, "kesto-io inspect"},
                             {"check", {"check", "--help"}, {}, "kesto-io check"},
                             {"bench", {"bench", "--help"}, {}, "kesto-io bench"},
                             {"help_load", {"help", "load"}, {"--staging-bytes"}, "kesto-io load"},
                             {"help_itself", {"help", "help"}, {}, "kesto-io help"},
                         }),
                         [](const ::testing::TestParamInfo<HelpCase>& info) { return std::string(info.param.name); });

// How the help shows an option of the parser as a user types it: its names ("-v,--verbose"), or
// the positional's, then its placeholder, and REQUIRED when it must be given.
std::string as_typed(const CLI::Option& option) {
  std::string row = option.get_name(true, true);
  if (!option.get_type_name().empty()) row += " " + option.get_type_name();
  if (option.get_required()) row += " REQUIRED";
  return row;
}

// Every option and subcommand the parser knows, rows taken from the parser itself, is listed in
// the help of its command once, as it is typed: none can be added without reaching the help.
TEST(HelpRows, ListEveryOptionOfTheParser) {
  const auto line = kesto_tool::make_command_line();
  std::vector<std::pair<std::vector<std::string>, const CLI::App*>> commands = {{{"--help"}, &line->app}};
  for (const CLI::App* sub : line->app.get_subcommands([](const CLI::App*) { return true; })) {
    commands.push_back({{sub->get_name(), "--help"}, sub});
  }
  ASSERT_EQ(commands.size(), 8u) << "the program and its seven subcommands, help among them";
  for (const auto& [args, command] : commands) {
    SCOPED_TRACE(args.front());
    const ProcessResult r = kesto_io(args);
    ASSERT_TRUE(exits_with(r, 0));
    std::vector<std::string> rows;
    for (const CLI::Option* option : command->get_options()) rows.push_back(as_typed(*option));
    for (const CLI::App* sub : command->get_subcommands([](const CLI::App*) { return true; })) {
      rows.push_back(sub->get_name());
    }
    EXPECT_GE(rows.size(), 2u);
    for (const auto& row : rows) {
      EXPECT_EQ(lines_starting(r.out, row + " ").size(), 1u) << row << " is not listed so: " << r.out;
    }
  }
}

// The example of each subcommand's help, run as printed and in this order in one directory,
// works: each names what the ones before it made.
TEST(HelpExamples, RunAsPrinted) {
  TempDir tmp;
  for (const char* subcommand : {"generate", "load", "verify", "inspect"}) {
    SCOPED_TRACE(subcommand);
    const ProcessResult help = kesto_io({subcommand, "--help"});
    ASSERT_TRUE(exits_with(help, 0));
    const auto examples = lines_starting(help.out, "Example: kesto-io ");
    ASSERT_EQ(examples.size(), 1u) << help.out;
    const std::vector<std::string> args = arguments_of(examples[0].substr(examples[0].find("kesto-io ") + 9));
    ASSERT_FALSE(args.empty());
    ASSERT_EQ(args[0], subcommand);
    const ProcessResult r = kesto_io(args, {}, tmp.file(""));
    EXPECT_TRUE(exits_with(r, 0)) << examples[0];
    EXPECT_EQ(r.err, "") << examples[0];
  }
}

// --- -v/--verbose -----------------------------------------------------------------------------

struct VerboseCase {
  const char* name;
  std::vector<std::string> args;  // "INDEX" stands for a key set's index, "NEW" for a fresh directory
  bool verbose;
};
void PrintTo(const VerboseCase& c, std::ostream* os) { *os << c.name; }

class VerbosePlacement : public ::testing::TestWithParam<VerboseCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(exits_with(kesto_io({"generate", set_, "--disks", "2", "--keys", "3", "--key-size", "1000"}), 0));
  }

  TempDir tmp_;
  const std::string set_ = tmp_.file("set");
};

// Reading or writing an index logs an informational "[kms]" line: on stderr when verbose,
// nowhere otherwise; stdout carries the same output either way.
TEST_P(VerbosePlacement, TurnsOnTheLibraryLinesWherever) {
  std::vector<std::string> args = GetParam().args;
  std::vector<std::string> quiet;
  for (auto& arg : args) {
    if (arg == "INDEX") arg = set_ + "/index.json";
    if (arg == "NEW") arg = tmp_.file("new");
    if (arg != "-v" && arg != "--verbose") quiet.push_back(arg);
  }
  const ProcessResult r = kesto_io(args);
  ASSERT_TRUE(exits_with(r, 0));
  EXPECT_EQ(contains(r.err, "info: [kms] "), GetParam().verbose) << r;
  EXPECT_FALSE(contains(r.out, "[kms]")) << r;
  if (quiet.front() != "generate" && quiet.front() != "load") {  // their output names a time or a new set
    const ProcessResult plain = kesto_io(quiet);
    ASSERT_TRUE(exits_with(plain, 0));
    EXPECT_EQ(r.out, plain.out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, VerbosePlacement,
    ::testing::ValuesIn(std::vector<VerboseCase>{
        {"before_the_subcommand", {"-v", "verify", "INDEX"}, true},
        {"right_after_the_subcommand", {"verify", "-v", "INDEX"}, true},
        {"at_the_end", {"verify", "INDEX", "--verbose"}, true},
        {"on_both_sides", {"-v", "verify", "-v", "INDEX"}, true},
        {"among_load_options", {"load", "INDEX", "--policy", "mmap", "-v", "--staging-bytes", "4KiB"}, true},
        {"after_inspect", {"inspect", "INDEX", "-v"}, true},
        {"after_generate", {"generate", "NEW", "--disks", "1", "--keys", "1", "--key-size", "100", "-v"}, true},
        {"absent_verify", {"verify", "INDEX"}, false},
        {"absent_load", {"load", "INDEX", "--policy", "mmap"}, false},
        {"absent_generate", {"generate", "NEW", "--disks", "1", "--keys", "1", "--key-size", "100"}, false},
    }),
    [](const ::testing::TestParamInfo<VerboseCase>& info) { return std::string(info.param.name); });

// --- inspect: magic numbers as text -----------------------------------------------------------

struct MagicCase {
  const char* name;
  void (*make)(const std::string& dir, std::string& path);  // writes a file, puts its path in `path`
  std::string row;                                          // the magic row's value
};
void PrintTo(const MagicCase& c, std::ostream* os) { *os << c.name; }

class InspectMagic : public ::testing::TestWithParam<MagicCase> {};

TEST_P(InspectMagic, ShowsTheMagicAsTextBesideItsValue) {
  TempDir tmp;
  std::string path;
  GetParam().make(tmp.file(""), path);
  const ProcessResult r = kesto_io({"inspect", path});
  ASSERT_TRUE(exits_with(r, 0));
  std::vector<std::string> rows;
  for (const auto& line : lines_of(r.out)) {
    if (starts_with(line, "magic ")) rows.push_back(line.substr(line.find_first_not_of(' ', 5)));
  }
  EXPECT_EQ(rows, std::vector<std::string>{GetParam().row}) << r;
}

INSTANTIATE_TEST_SUITE_P(Kesto, InspectMagic,
                         ::testing::ValuesIn(std::vector<MagicCase>{
                             {"key_file",
                              [](const std::string& dir, std::string& path) {
                                ASSERT_TRUE(exits_with(kesto_io({"generate", dir + "set", "--disks", "2", "--keys", "2",
                                                                 "--key-size", "10"}),
                                                       0));
                                path = dir + "set/disk1/key_00001.g1.bin";
                              },
                              "\"KEHF\" (bytes 4B 45 48 46)"},
                             {"data_file",
                              [](const std::string& dir, std::string& path) {
                                path = dir + "entries.dat";
                                kesto::DataFileWriter writer;
                                const std::string text = "entry";
                                ASSERT_TRUE(writer.open(path, "label", "note", fhe::core::DATA_ENTRY_TYPE{2}, 12));
                                writer.append_entry("e", text.data(), static_cast<uint32_t>(text.size()), 0, 0);
                                ASSERT_TRUE(writer.close());
                              },
                              "\"!QOVFHE\\0\" (bytes 21 51 4F 56 46 48 45 00)"},
                         }),
                         [](const ::testing::TestParamInfo<MagicCase>& info) { return std::string(info.param.name); });

// The JSON keeps each kind's magic as it was (a key file's as a number, a data file's as its
// text) and gives both kinds its text and bytes in the one form of the text rows.
TEST(InspectMagicJson, KeepsTheValueAndAddsTheTextAndBytes) {
  TempDir tmp;
  const std::string set = tmp.file("set");
  ASSERT_TRUE(exits_with(kesto_io({"generate", set, "--disks", "1", "--keys", "1", "--key-size", "10"}), 0));
  json doc;
  ASSERT_TRUE(clean_json_run(kesto_io({"inspect", set + "/disk0/key_00000.g1.bin", "--json"}), doc));
  EXPECT_EQ(doc.at("header").at("magic"), "0x4648454B");
  EXPECT_EQ(doc.at("header").at("magic_text"), "KEHF");
  EXPECT_EQ(doc.at("header").at("magic_bytes"), "4B 45 48 46");

  const std::string data = tmp.file("entries.dat");
  kesto::DataFileWriter writer;
  ASSERT_TRUE(writer.open(data, "label", "note", fhe::core::DATA_ENTRY_TYPE{2}, 12));
  ASSERT_TRUE(writer.close());
  ASSERT_TRUE(clean_json_run(kesto_io({"inspect", data, "--json"}), doc));
  EXPECT_EQ(doc.at("header").at("magic"), "!QOVFHE");
  EXPECT_EQ(doc.at("header").at("magic_text"), "!QOVFHE\\0");
  EXPECT_EQ(doc.at("header").at("magic_bytes"), "21 51 4F 56 46 48 45 00");
}

// --- help SUBCOMMAND ----------------------------------------------------------------------------

// `kesto-io help [SUBCOMMAND]` prints exactly what `kesto-io [SUBCOMMAND] --help` prints, and exits
// 0, for the program and every subcommand; -v may stand before it.
TEST(HelpSubcommand, PrintsTheSameHelpAsTheHelpFlag) {
  const auto line = kesto_tool::make_command_line();
  std::vector<std::string> topics = {""};
  for (const CLI::App* sub : line->app.get_subcommands([](const CLI::App*) { return true; })) {
    topics.push_back(sub->get_name());
  }
  for (const auto& topic : topics) {
    SCOPED_TRACE(topic.empty() ? "the program" : topic);
    std::vector<std::string> flag = {"--help"};
    std::vector<std::string> help = {"-v", "help"};
    if (!topic.empty()) {
      flag.insert(flag.begin(), topic);
      help.push_back(topic);
    }
    const ProcessResult by_flag = kesto_io(flag);
    const ProcessResult by_help = kesto_io(help);
    ASSERT_TRUE(exits_with(by_help, 0));
    EXPECT_EQ(by_help.err, "");
    EXPECT_TRUE(starts_with(by_help.out, "Usage: kesto-io ") || contains(by_help.out, "\nUsage: kesto-io ")) << by_help;
    EXPECT_EQ(by_help.out, by_flag.out);
  }
}

// --- arguments it refuses -------------------------------------------------------------------------

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;  // PATH stands for a path
  std::string line;               // all of stderr, PATH standing for the same path
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedArguments : public ::testing::TestWithParam<RefusedCase> {};

// One line that names the option or subcommand it does not know (and which subcommand has the
// option, where one has it) and points to the help of the subcommand that refused it; exit 2,
// nothing on stdout.
TEST_P(RefusedArguments, NameWhatIsWrongAndTheHelpToRead) {
  TempDir tmp;
  const std::string index = tmp.file("index.json");
  const auto with_index = [&](std::string text) {
    for (size_t at = text.find("PATH"); at != std::string::npos; at = text.find("PATH", at + index.size()))
      text.replace(at, 4, index);
    return text;
  };
  std::vector<std::string> args;
  for (const auto& arg : GetParam().args) args.push_back(with_index(arg));
  const ProcessResult r = kesto_io(args);
  ASSERT_TRUE(exits_with(r, 2));
  EXPECT_EQ(r.err, with_index(GetParam().line) + "\n");
  EXPECT_EQ(r.out, "");
}

const std::string kSubcommands = "the subcommands are generate, load, verify, inspect, check, bench and help";

INSTANTIATE_TEST_SUITE_P(
    Kesto, RefusedArguments,
    ::testing::ValuesIn(std::vector<RefusedCase>{
        {"unknown_option", {"--bogus"}, "kesto-io: unknown option --bogus (see kesto-io --help)"},
        {"unknown_option_with_a_value",
         {"--bogus=3", "load", "PATH"},
         "kesto-io: unknown option --bogus (see kesto-io --help)"},
        {"unknown_subcommand",
         {"frobnicate"},
         "kesto-io: unknown subcommand frobnicate; " + kSubcommands + " (see kesto-io --help)"},
        {"no_subcommand", {}, "kesto-io: a subcommand is required; " + kSubcommands + " (see kesto-io --help)"},
        {"no_subcommand_but_verbose",
         {"-v"},
         "kesto-io: a subcommand is required; " + kSubcommands + " (see kesto-io --help)"},
        {"help_of_an_unknown_subcommand",
         {"help", "frobnicate"},
         "kesto-io: help: unknown subcommand frobnicate; " + kSubcommands + " (see kesto-io --help)"},
        {"another_subcommands_option",
         {"load", "PATH", "--reps", "3"},
         "kesto-io: load: unknown option --reps; bench has it (see kesto-io load --help)"},
        {"an_option_of_several_others",
         {"inspect", "PATH", "--device", "1"},
         "kesto-io: inspect: unknown option --device; load and bench have it (see kesto-io inspect --help)"},
        {"an_option_no_subcommand_has",
         {"verify", "PATH", "--fast"},
         "kesto-io: verify: unknown option --fast (see kesto-io verify --help)"},
        {"a_subcommands_option_before_it",
         {"--cold", "bench", "PATH"},
         "kesto-io: unknown option --cold; bench takes it, after the subcommand's name (see kesto-io --help)"},
        {"an_argument_too_many",
         {"verify", "PATH", "PATH"},
         "kesto-io: verify: unexpected argument PATH (see kesto-io verify --help)"},
        {"a_required_argument_missing", {"load"}, "kesto-io: load: INDEX is required (see kesto-io load --help)"},
    }),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A value the option refuses keeps the parser's words for why, and points to the subcommand's help.
TEST(RefusedArguments, AValueOutOfRangePointsToTheSubcommandsHelp) {
  const ProcessResult r = kesto_io({"generate", "dir", "--disks", "0", "--keys", "1", "--key-size", "1"});
  ASSERT_TRUE(exits_with(r, 2));
  const auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1u) << r;
  EXPECT_TRUE(starts_with(lines[0], "kesto-io: generate: --disks")) << r;
  EXPECT_TRUE(contains(lines[0], "(see kesto-io generate --help)")) << r;
}

}  // namespace
