#pragma once

// The command line of kesto-io: the program, its subcommands and their options, each bound to
// the record of options its subcommand takes. Built in one place, so that what the help lists is
// what the parser accepts.

#include <memory>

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
};

// The command line with every subcommand and option; parsing it fills the records above, so it
// stays where it is made.
std::unique_ptr<CommandLine> make_command_line();

}  // namespace kesto_tool
