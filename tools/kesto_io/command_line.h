#pragma once

// The command line of kesto-io: the program, its subcommands and their options, each bound to
// the record of options its subcommand takes. Built in one place, so that what the help lists is
// what the parser accepts.

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace kesto_tool {

struct CommandLine {
  CLI::App app{"Generate, load, verify and inspect key sets stored over several disks.",
               "kesto-io"};
  bool verbose = false;  // -v/--verbose, before or after the subcommand
  GenerateOptions generate;
  LoadOptions load;
  VerifyOptions verify;
  InspectOptions inspect;
  CheckOptions check;
  BenchOptions bench;
  std::string help_topic;  // the SUBCOMMAND of `kesto-io help SUBCOMMAND`; empty: the program
};

// The command line with every subcommand and option; parsing it fills the records above, so it
// stays where it is made.
std::unique_ptr<CommandLine> make_command_line();

// The line (without "kesto-io: ") that tells what is wrong with the arguments `line` refused
// with `error`: the unknown option or subcommand by name, or the parser's own words, then where
// to look: "load: unknown option --reps; bench has it (see kesto-io load --help)".
std::string usage_error_text(const CommandLine& line, const CLI::ParseError& error);

// The same for `kesto-io help TOPIC` with a TOPIC that is no subcommand.
std::string unknown_help_topic_text(const CommandLine& line, const std::string& topic);

}  // namespace kesto_tool
