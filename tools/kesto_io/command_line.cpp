#include "command_line.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tool_support.h"

namespace kesto_tool {
namespace {

// The help shows each option as a user types it: a placeholder such as BYTES or N, never the
// parser's own type names, and states units, ranges and defaults in the option's text. Every
// validator and transformer is therefore given an empty description, which keeps it out of
// the help; what it refuses, and the message it gives, stay the same.
CLI::Validator unlisted(const CLI::Validator& validator) { return validator.description(""); }

// Sizes may carry a unit: 4096, 64KiB, 8MiB, 1GiB (k, M, G count 1024s).
const CLI::AsSizeValue kSizeValue(false);
// A whole-number range, so that a refusal states its bounds as whole numbers too.
const CLI::Range kPositiveBytes(uint64_t{1}, std::numeric_limits<uint64_t>::max());
// Unsigned options would otherwise take "-1" as the largest value.
const CLI::Validator kNotNegative(
    [](std::string& value) {
      const auto first = value.find_first_not_of(" \t");
      return first != std::string::npos && value[first] == '-' ? "Value " + value + " is negative"
                                                               : std::string();
    },
    "NOT NEGATIVE");

// A byte count with an optional unit, at least 1.
CLI::Option* as_size(CLI::Option* option) {
  return option->type_name("BYTES")
      ->check(unlisted(kNotNegative))
      ->transform(unlisted(kSizeValue))
      ->check(unlisted(kPositiveBytes));
}

// A staging size a transfer can work with: at least a page, so that a chunk is not a syscall per
// few bytes, and at most a quarter of the machine's memory, since a read stages two chunks and
// the pool keeps buffers for the next one.
constexpr uint64_t kSmallestStaging = 4096;

uint64_t largest_staging() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 4;
}

const CLI::Validator kStagingRange(
    [](std::string& value) {
      const uint64_t bytes = std::stoull(value);
      const uint64_t largest = largest_staging();
      if (bytes >= kSmallestStaging && bytes <= largest) return std::string();
      return value + " bytes is outside " + bytes_text(kSmallestStaging) + " to " +
             bytes_text(largest) + ", a quarter of this machine's memory";
    },
    "STAGING RANGE");

// -v/--verbose, on the program and on each subcommand, so that it may come before or after
// the subcommand's name.
void add_verbose(CLI::App& app, bool& verbose) {
  app.add_flag("-v,--verbose", verbose,
               "Also show the library's own log lines, of every level, on stderr");
}

void add_generate(CLI::App& app, GenerateOptions& options, bool& verbose) {
  auto* sub = app.add_subcommand("generate", "Write a synthetic key set and its index.json");
  sub->add_option("DIR", options.dir, "Directory that receives the disk directories and index.json")
      ->required()
      ->type_name("");
  auto* disks = sub->add_option("--disks", options.disks,
                                "Number of disk directories DIR/disk0, DIR/disk1, ...; 1 to 4096 "
                                "(or name each with --disk)")
                    ->type_name("N")
                    ->check(unlisted(CLI::Range(size_t{1}, size_t{4096})));
  auto* disk =
      sub->add_option("--disk", options.disk_paths,
                      "A disk directory, anywhere, made when missing; repeated for each disk, "
                      "keys spread over them in the order given. One inside DIR is recorded "
                      "relative to the index, one outside by its absolute path")
          ->type_name("PATH")
          ->allow_extra_args(false)
          ->excludes(disks);
  // One of the two says where the keys go; CLI11 has no "one of these is required" of its own.
  sub->callback([disks, disk] {
    if (disks->count() == 0 && disk->count() == 0)
      throw CLI::RequiredError("--disks N or --disk PATH");
  });
  sub->add_option("--keys", options.keys,
                  "Number of key files, spread round-robin over the disks; 1 to 1000000")
      ->required()
      ->type_name("N")
      ->check(unlisted(CLI::Range(size_t{1}, size_t{1000000})));
  as_size(sub->add_option(
              "--key-size", options.key_size,
              "Key material per key, in bytes; units: KiB, MiB, GiB (6MiB is 6291456 bytes)"))
      ->required();
  sub->add_option("--seed", options.seed, "Seed of the pseudo-random key material (default 1)")
      ->type_name("N")
      ->check(unlisted(kNotNegative));
  sub->add_option("--threads", options.threads,
                  "Writer threads, sharing the disk directories out between them; 1 to 256 "
                  "(default: two per disk directory, at most 16)")
      ->type_name("N")
      ->check(unlisted(kNotNegative))
      ->check(unlisted(CLI::Range(1u, 256u)));
  sub->add_flag("--json", options.json, "Print what was generated, or what failed, as JSON");
  add_verbose(*sub, verbose);
  sub->footer("Example: kesto-io generate keys --disks 4 --keys 8 --key-size 1MiB");
}

void add_load(CLI::App& app, LoadOptions& options, bool& verbose) {
  auto* sub = app.add_subcommand(
      "load", "Bulk-load every key of an index into device memory and check its CRC");
  sub->add_option("INDEX", options.index, "The key set's index.json")->required()->type_name("");
  sub->add_option(
         "--policy", options.policy,
         "Transport: auto (the default: GPUDirect Storage if available), gds, staged or mmap")
      ->type_name("POLICY")
      ->check(unlisted(CLI::IsMember({"auto", "gds", "staged", "mmap"})));
  as_size(
      sub->add_option("--staging-bytes", options.staging_bytes,
                      "Host staging buffer and transfer chunk, 4KiB to a quarter of the machine's "
                      "memory, in bytes; units: KiB, MiB, GiB (default 8MiB)"))
      ->check(unlisted(kStagingRange));
  sub->add_option("--gds-threads", options.gds_threads,
                  "Threads of one GPUDirect Storage read; 1 to 1024 (default 4)")
      ->type_name("N")
      ->check(unlisted(CLI::Range(1, 1024)));
  sub->add_option("--device", options.device, "CUDA device to load the keys onto (default 0)")
      ->type_name("N")
      ->check(unlisted(kNotNegative));
  sub->add_flag("--json", options.json, "Print the summary, with every key's CRC, as JSON");
  sub->add_flag("--no-fallback", options.no_fallback,
                "Fail (exit 1, naming them) when files that GPUDirect Storage was to carry fell "
                "back to host staging");
  add_verbose(*sub, verbose);
  sub->footer("Example: kesto-io load keys/index.json --policy mmap");
}

void add_verify(CLI::App& app, VerifyOptions& options, bool& verbose) {
  auto* sub = app.add_subcommand("verify", "Check every key file of an index on disk");
  sub->add_option("INDEX", options.index, "The key set's index.json")->required()->type_name("");
  sub->add_flag("--json", options.json, "Print every key's verdict and every problem as JSON");
  add_verbose(*sub, verbose);
  sub->footer("Example: kesto-io verify keys/index.json");
}

void add_inspect(CLI::App& app, InspectOptions& options, bool& verbose) {
  auto* sub =
      app.add_subcommand("inspect", "Show what a key file, a data file or an index.json holds");
  sub->add_option("FILE", options.file, "The file to inspect")->required()->type_name("");
  sub->add_flag("--json", options.json, "Print JSON for scripts");
  add_verbose(*sub, verbose);
  sub->footer("Example: kesto-io inspect keys/disk1/key_00001.g1.bin");
}

void add_check(CLI::App& app, CheckOptions& options, bool& verbose) {
  auto* sub =
      app.add_subcommand("check",
                         "Show what this machine offers: cuFile, its driver, and per directory "
                         "the file system, O_DIRECT and the transport auto picks");
  sub->add_option("DIR", options.dirs,
                  "Directories to examine (a scratch file is written and removed in each)")
      ->type_name("");
  sub->add_flag("--json", options.json, "Print JSON for scripts");
  add_verbose(*sub, verbose);
  sub->footer("Example: kesto-io check /mnt/nvme0 /mnt/nvme1");
}

void add_bench(CLI::App& app, BenchOptions& options, bool& verbose) {
  auto* sub =
      app.add_subcommand("bench",
                         "Time each transport loading a key set, CRC checks included, against "
                         "plain preads of the same files");
  sub->add_option("INDEX", options.index, "The key set's index.json")->required()->type_name("");
  sub->add_flag("--cold", options.cold, "Drop the files' cached pages before each run");
  sub->add_option("--reps", options.reps, "Repetitions of each entry; 1 to 1000 (default 5)")
      ->type_name("N")
      ->check(unlisted(kNotNegative))
      ->check(unlisted(CLI::Range(1u, 1000u)));
  sub->add_option("--threads", options.threads,
                  "Threads of one GPUDirect Storage read, as load's --gds-threads, also tried per "
                  "directory by the pread baseline; 1 to 1024 (default 4)")
      ->type_name("N")
      ->check(unlisted(kNotNegative))
      ->check(unlisted(CLI::Range(1u, 1024u)));
  sub->add_option("--device", options.device, "CUDA device to load the keys onto (default 0)")
      ->type_name("N")
      ->check(unlisted(kNotNegative));
  sub->add_flag("--json", options.json, "Print JSON for scripts");
  add_verbose(*sub, verbose);
  sub->footer("Example: kesto-io bench keys/index.json --reps 3");
}

void add_help(CLI::App& app, std::string& topic, bool& verbose) {
  auto* sub = app.add_subcommand("help", "Show the help of the program, or of SUBCOMMAND");
  sub->add_option("SUBCOMMAND", topic, "The subcommand whose help to show")->type_name("");
  add_verbose(*sub, verbose);
  sub->footer("Example: kesto-io help load");
}

std::vector<std::string> subcommand_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(sub->get_name());
  return names;
}

// "a, b and c", `last_joint` standing before the last.
std::string listed(const std::vector<std::string>& items, const char* last_joint) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? last_joint : ", ";
    text += items[i];
  }
  return text;
}

std::string subcommands_text(const CLI::App& app) {
  return "the subcommands are " + listed(subcommand_names(app), " and ");
}

// The subcommands other than `except` that take `option`, for an option given to the wrong one.
std::vector<std::string> subcommands_with(const CLI::App& app, const std::string& option,
                                          const CLI::App* except) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub == except || sub->get_name() == "help") continue;
    if (sub->get_option_no_throw(option) != nullptr) names.push_back(sub->get_name());
  }
  return names;
}

// The subcommand the parser was in when it refused the arguments; none when it refused them at the
// program's level.
const CLI::App* refusing_subcommand(const CLI::App& app, const CLI::ParseError& error) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == error.get_name()) return sub;
  }
  const std::vector<CLI::App*> selected = app.get_subcommands();
  return selected.empty() ? nullptr : selected.front();
}

// What is wrong with the first argument the parser could not place, `unknown`.
std::string unknown_argument_text(const CLI::App& app, const CLI::App* sub,
                                  const std::string& unknown) {
  if (unknown.empty() || unknown[0] != '-') {
    if (sub == nullptr) return "unknown subcommand " + unknown + "; " + subcommands_text(app);
    return "unexpected argument " + unknown;
  }
  const std::string option = unknown.substr(0, unknown.find('='));
  std::string text = "unknown option " + option;
  const std::vector<std::string> others = subcommands_with(app, option, sub);
  if (!others.empty() && sub == nullptr) {
    text += "; " + listed(others, " and ") + (others.size() == 1 ? " takes" : " take") +
            " it, after the subcommand's name";
  } else if (!others.empty()) {
    text += "; " + listed(others, " and ") + (others.size() == 1 ? " has" : " have") + " it";
  }
  return text;
}

std::string see_help(const CLI::App* sub) {
  return sub == nullptr ? " (see kesto-io --help)"
                        : " (see kesto-io " + sub->get_name() + " --help)";
}

}  // namespace

std::string usage_error_text(const CommandLine& line, const CLI::ParseError& error) {
  const CLI::App& app = line.app;
  const CLI::App* sub = refusing_subcommand(app, error);
  std::vector<std::string> unknown =
      sub != nullptr ? sub->remaining(false) : std::vector<std::string>{};
  if (unknown.empty()) {
    // What the program itself could not place came before any subcommand's name.
    unknown = app.remaining(false);
    if (!unknown.empty()) sub = nullptr;
  }
  std::string text;
  if (!unknown.empty()) {
    text = unknown_argument_text(app, sub, unknown.front());
  } else if (sub == nullptr && app.get_subcommands().empty()) {
    text = "a subcommand is required; " + subcommands_text(app);
  } else {
    text = error.what();
  }
  return (sub != nullptr ? sub->get_name() + ": " : std::string()) + text + see_help(sub);
}

std::string unknown_help_topic_text(const CommandLine& line, const std::string& topic) {
  return "help: unknown subcommand " + topic + "; " + subcommands_text(line.app) +
         " (see kesto-io --help)";
}

std::unique_ptr<CommandLine> make_command_line() {
  auto line = std::make_unique<CommandLine>();
  CLI::App& app = line->app;
  app.require_subcommand(1);
  add_verbose(app, line->verbose);
  app.set_version_flag("--version", version_text,
                       "Show the version and the device runtime, and exit");
  add_generate(app, line->generate, line->verbose);
  add_load(app, line->load, line->verbose);
  add_verify(app, line->verify, line->verbose);
  add_inspect(app, line->inspect, line->verbose);
  add_check(app, line->check, line->verbose);
  add_bench(app, line->bench, line->verbose);
  add_help(app, line->help_topic, line->verbose);
  app.footer(
      "Run 'kesto-io SUBCOMMAND --help' or 'kesto-io help SUBCOMMAND' for the options of each.");
  return line;
}

}  // namespace kesto_tool
