// kesto-io: generates, loads, verifies and inspects key sets stored in key files over several
// disks, with the library's transports and bulk reader.

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include <CLI/CLI.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "command_line.h"
#include "commands.h"
#include "tool_support.h"

namespace kesto_tool {
namespace {

// The library logs through spdlog's default logger; here it writes to stderr, so that stdout
// carries only the tool's own output.
void log_to_stderr(bool verbose) {
  auto logger = spdlog::stderr_color_mt("kesto-io");
  logger->set_pattern("%^%l%$: %v");
  logger->set_level(verbose ? spdlog::level::debug : spdlog::level::warn);
  spdlog::set_default_logger(logger);
}

int run(int argc, char** argv) {
  const std::unique_ptr<CommandLine> line = make_command_line();
  CLI::App& app = line->app;
  const bool& verbose = line->verbose;
  const GenerateOptions& generate = line->generate;
  const LoadOptions& load = line->load;
  const VerifyOptions& verify = line->verify;
  const InspectOptions& inspect = line->inspect;
  const CheckOptions& check = line->check;
  const BenchOptions& bench = line->bench;

  try {
    app.parse(argc, argv);
  } catch (const std::bad_alloc&) {
    report_out_of_memory("reading the command line", "");
    return kExitFailure;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
      return app.exit(e);  // --help
    std::fprintf(stderr, "kesto-io: %s (see kesto-io --help)\n", e.what());
    return kExitUsage;
  }
  const int started = reporting_out_of_memory("starting the log", "", [&] {
    log_to_stderr(verbose);
    return kExitOk;
  });
  if (started != kExitOk) return started;
  const std::string command = app.get_subcommands().front()->get_name();
  if (command == "generate") {
    return reporting_out_of_memory("generating the key set in", generate.dir,
                                   [&] { return run_generate(generate); });
  }
  if (command == "load") {
    return reporting_out_of_memory("loading the keys of", load.index,
                                   [&] { return run_load(load); });
  }
  if (command == "verify") {
    return reporting_out_of_memory("verifying the keys of", verify.index,
                                   [&] { return run_verify(verify); });
  }
  if (command == "check") {
    return reporting_out_of_memory("checking this machine", "", [&] { return run_check(check); });
  }
  if (command == "bench") {
    return reporting_out_of_memory("benchmarking the keys of", bench.index,
                                   [&] { return run_bench(bench); });
  }
  return reporting_out_of_memory("inspecting", inspect.file, [&] { return run_inspect(inspect); });
}

// Runs the command line; every failure ends in one "kesto-io: ..." line on stderr and exit
// status 1.
int run_reporting_failures(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const ToolError& e) {
    std::fprintf(stderr, "kesto-io: %s\n", e.what());
  } catch (const std::bad_alloc&) {
    report_out_of_memory("setting up", "");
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
  return reporting_out_of_memory("writing the output", "", [status] {
    const auto failure = close_stdout();
    if (!failure) return status;
    std::fprintf(stderr, "kesto-io: stdout: cannot write the output: %s\n", failure->c_str());
    return status == kExitOk ? kExitFailure : status;
  });
}

}  // namespace
}  // namespace kesto_tool

int main(int argc, char** argv) {
  return kesto_tool::checking_output(kesto_tool::run_reporting_failures(argc, argv));
}
