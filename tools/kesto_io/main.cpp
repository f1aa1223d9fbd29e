// kesto-io: generates, loads, verifies and inspects key sets stored in key files over several
// disks, with the library's transports and bulk reader.

#include <cstdio>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <string>

#include <CLI/CLI.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "commands.h"
#include "tool_support.h"

namespace kesto_tool {
namespace {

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

void add_generate(CLI::App& app, GenerateOptions& options) {
  auto* sub = app.add_subcommand("generate", "Write a synthetic key set and its index.json");
  sub->add_option("DIR", options.dir, "Directory that receives the disk directories and index.json")
      ->required();
  sub->add_option("--disks", options.disks, "Number of disk directories, DIR/disk0 ...")
      ->required()->check(CLI::Range(size_t{1}, size_t{4096}));
  sub->add_option("--keys", options.keys, "Number of key files, spread round-robin over the disks")
      ->required()->check(CLI::Range(size_t{1}, size_t{1000000}));
  sub->add_option("--key-size", options.key_size, "Bytes of key material per key (units allowed: 8MiB)")
      ->required()->check(kNotNegative)->transform(kSizeValue)->check(kPositiveBytes);
  sub->add_option("--seed", options.seed, "Seed of the pseudo-random key material")
      ->check(kNotNegative)->capture_default_str();
}

void add_load(CLI::App& app, LoadOptions& options) {
  auto* sub = app.add_subcommand("load", "Bulk-load every key of an index into device memory and check its CRC");
  sub->add_option("INDEX", options.index, "The key set's index.json")->required();
  sub->add_option("--policy", options.policy, "Transport: auto, gds, staged or mmap")
      ->check(CLI::IsMember({"auto", "gds", "staged", "mmap"}))->capture_default_str();
  sub->add_option("--staging-bytes", options.staging_bytes,
                  "Host staging buffer and transfer chunk (units allowed; default 8MiB)")
      ->check(kNotNegative)->transform(kSizeValue)->check(kPositiveBytes);
  sub->add_option("--gds-threads", options.gds_threads, "Threads of one GPUDirect Storage read (default 4)")
      ->check(CLI::Range(1, 1024));
  sub->add_flag("--json", options.json, "Print the summary, with every key's CRC, as JSON");
  sub->add_flag("--no-fallback", options.no_fallback,
                "Fail (exit 1, naming them) when files that GPUDirect Storage was to carry fell back to host staging");
}

void add_verify(CLI::App& app, VerifyOptions& options) {
  auto* sub = app.add_subcommand("verify", "Check every key file of an index on disk");
  sub->add_option("INDEX", options.index, "The key set's index.json")->required();
}

void add_inspect(CLI::App& app, InspectOptions& options) {
  auto* sub = app.add_subcommand("inspect", "Show what a key file, a data file or an index.json holds");
  sub->add_option("FILE", options.file, "The file to inspect")->required();
  sub->add_flag("--json", options.json, "Print JSON for scripts");
}

void add_check(CLI::App& app, CheckOptions& options) {
  auto* sub = app.add_subcommand("check", "Show what this machine offers: cuFile, its driver, and per directory "
                                          "the file system, O_DIRECT and the transport auto picks");
  sub->add_option("DIR", options.dirs, "Directories to examine (a scratch file is written and removed in each)");
  sub->add_flag("--json", options.json, "Print JSON for scripts");
}

void add_bench(CLI::App& app, BenchOptions& options) {
  auto* sub = app.add_subcommand("bench", "Time each transport loading a key set, CRC checks included, against "
                                          "plain preads of the same files");
  sub->add_option("INDEX", options.index, "The key set's index.json")->required();
  sub->add_flag("--cold", options.cold, "Drop the files' cached pages before each run");
  sub->add_option("--reps", options.reps, "Repetitions of each entry")
      ->check(kNotNegative)->check(CLI::Range(1u, 1000u))->capture_default_str();
  sub->add_flag("--json", options.json, "Print JSON for scripts");
}

// The library logs through spdlog's default logger; here it writes to stderr, so that stdout
// carries only the tool's own output.
void log_to_stderr(bool verbose) {
  auto logger = spdlog::stderr_color_mt("kesto-io");
  logger->set_pattern("%^%l%$: %v");
  logger->set_level(verbose ? spdlog::level::debug : spdlog::level::warn);
  spdlog::set_default_logger(logger);
}

int run(int argc, char** argv) {
  CLI::App app("Generate, load, verify and inspect key sets stored over several disks.", "kesto-io");
  app.require_subcommand(1);
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "Also show the library's informational log lines on stderr");
  app.set_version_flag("--version", version_text, "Show the version and the device runtime, and exit");
  GenerateOptions generate;
  LoadOptions load;
  VerifyOptions verify;
  InspectOptions inspect;
  CheckOptions check;
  BenchOptions bench;
  add_generate(app, generate);
  add_load(app, load);
  add_verify(app, verify);
  add_inspect(app, inspect);
  add_check(app, check);
  add_bench(app, bench);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);  // --help
    std::fprintf(stderr, "kesto-io: %s (see kesto-io --help)\n", e.what());
    return kExitUsage;
  }
  log_to_stderr(verbose);
  const std::string command = app.get_subcommands().front()->get_name();
  if (command == "generate") return run_generate(generate);
  if (command == "load") return run_load(load);
  if (command == "verify") return run_verify(verify);
  if (command == "check") return run_check(check);
  if (command == "bench") return run_bench(bench);
  return run_inspect(inspect);
}

// Runs the command line; every failure ends in one "kesto-io: ..." line on stderr and exit
// status 1.
int run_reporting_failures(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const ToolError& e) {
    std::fprintf(stderr, "kesto-io: %s\n", e.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "kesto-io: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kesto-io: %s\n", with_system_words(e.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "kesto-io: unexpected failure\n");
  }
  return kExitFailure;
}

// `status`, unless what was printed on stdout (help texts included) did not all arrive there:
// then a line says why, and the status is 1, since a script reading the output would otherwise
// take a truncated result for a complete one.
int checking_output(int status) {
  const auto failure = close_stdout();
  if (!failure) return status;
  std::fprintf(stderr, "kesto-io: stdout: cannot write the output: %s\n", failure->c_str());
  return status == kExitOk ? kExitFailure : status;
}

}  // namespace
}  // namespace kesto_tool

int main(int argc, char** argv) {
  return kesto_tool::checking_output(kesto_tool::run_reporting_failures(argc, argv));
}
