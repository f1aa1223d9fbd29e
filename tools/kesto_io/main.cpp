// kesto-io: generates, loads, verifies and inspects key sets stored in key files over several
// disks, with the library's transports and bulk reader.

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command_line.h"
#include "commands.h"
#include "json_report.h"
#include "library_log.h"
#include "tool_support.h"

namespace kesto_tool {
namespace {

// Whether the arguments ask for JSON, looked at before they are parsed: a command line the parser
// refuses still gets its one JSON document.
bool asks_for_json(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return false;
    if (arg == "--json") return true;
  }
  return false;
}

// Whether the subcommand of a parsed command line was given --json.
bool json_requested(const CommandLine& line, const std::string& command) {
  if (command == "generate") return line.generate.json;
  if (command == "load") return line.load.json;
  if (command == "verify") return line.verify.json;
  if (command == "inspect") return line.inspect.json;
  if (command == "check") return line.check.json;
  if (command == "bench") return line.bench.json;
  return false;
}

// Arguments the tool does not accept: one line that names what is wrong and whose help to read,
// and exit status 2.
int refuse_arguments(const std::string& text, bool json) {
  report_failure({}, text);
  if (json) print_failure_document();
  return kExitUsage;
}

// `kesto-io help [SUBCOMMAND]`: the help that `kesto-io [SUBCOMMAND] --help` prints, by the same
// parser, so that the two cannot differ.
int show_help(const CommandLine& line) {
  const std::unique_ptr<CommandLine> fresh = make_command_line();
  if (!line.help_topic.empty()) {
    const CLI::App* topic = nullptr;
    for (const CLI::App* sub : fresh->app.get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == line.help_topic) topic = sub;
    }
    if (topic == nullptr)
      return refuse_arguments(unknown_help_topic_text(line, line.help_topic), false);
  }
  std::vector<std::string> args = {"kesto-io"};
  if (!line.help_topic.empty()) args.push_back(line.help_topic);
  args.push_back("--help");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  try {
    fresh->app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return fresh->app.exit(e);
  }
  return kExitOk;
}

int run_command(const CommandLine& line, const std::string& command) {
  if (command == "generate") {
    return reporting_out_of_memory("generating the key set in", line.generate.dir,
                                   [&] { return run_generate(line.generate); });
  }
  if (command == "load") {
    return reporting_out_of_memory("loading the keys of", line.load.index,
                                   [&] { return run_load(line.load); });
  }
  if (command == "verify") {
    return reporting_out_of_memory("verifying the keys of", line.verify.index,
                                   [&] { return run_verify(line.verify); });
  }
  if (command == "check") {
    return reporting_out_of_memory("checking this machine", "",
                                   [&] { return run_check(line.check); });
  }
  if (command == "bench") {
    return reporting_out_of_memory("benchmarking the keys of", line.bench.index,
                                   [&] { return run_bench(line.bench); });
  }
  if (command == "help") return show_help(line);
  return reporting_out_of_memory("inspecting", line.inspect.file,
                                 [&] { return run_inspect(line.inspect); });
}

// Runs the subcommand; a failure that ends it is one "kesto-io: ..." line on stderr and exit
// status 1.
int run_reporting_failures(const CommandLine& line, const std::string& command) {
  try {
    return run_command(line, command);
  } catch (const ToolError& e) {
    report_failure(failure_of(e));
  } catch (const std::bad_alloc&) {
    report_out_of_memory("setting up", "");
  } catch (const std::exception& e) {
    report_failure(failure_of(ToolError(with_system_words(e.what()))));
  } catch (...) {
    report_failure({}, "unexpected failure");
  }
  return kExitFailure;
}

int run(int argc, char** argv) {
  const std::unique_ptr<CommandLine> line = make_command_line();
  CLI::App& app = line->app;
  try {
    app.parse(argc, argv);
  } catch (const std::bad_alloc&) {
    report_out_of_memory("reading the command line", "");
    if (asks_for_json(argc, argv)) print_failure_document();
    return kExitFailure;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
      return app.exit(e);  // --help
    return refuse_arguments(usage_error_text(*line, e), asks_for_json(argc, argv));
  }
  const std::string command = app.get_subcommands().front()->get_name();
  const bool json = json_requested(*line, command);
  const int started = reporting_out_of_memory("starting the log", "", [&] {
    route_library_log(line->verbose);
    return kExitOk;
  });
  const int status = started != kExitOk ? started : run_reporting_failures(*line, command);
  if (json && status != kExitOk) print_failure_document();
  return status;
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
  int status = kesto_tool::kExitFailure;
  try {
    status = kesto_tool::run(argc, argv);
  } catch (const std::bad_alloc&) {
    kesto_tool::report_out_of_memory("setting up", "");
  } catch (...) {
    std::fprintf(stderr, "kesto-io: unexpected failure\n");
  }
  return kesto_tool::checking_output(status);
}
