#pragma once

// The failures of one kesto-io run, and the one JSON document that a --json run prints.
//
// Each failure is printed once, on stderr, as "kesto-io: PATH: REASON", where it is found, and
// kept: the document names the same failures in its "errors" array, one {"path", "reason"}
// object each, so that a script reads on stdout what a person reads on stderr. A --json run
// prints exactly one document, also when it fails: a subcommand that gets as far prints its own
// through print_document(), with "ok" and "errors" beside its members; a failure that ends the
// run before that leaves main to print {"ok": false, "errors": [...]} through
// print_failure_document().

#include <string>

#include <nlohmann/json.hpp>

#include "tool_support.h"

namespace kesto_tool {

// One failure: the file or directory it concerns (empty when it concerns none) and why.
struct Failure {
  std::string path;
  std::string reason;
};

// The failure a ToolError tells. One built from a single text names its path when the text
// begins with one, "PATH: REASON", PATH being a file or directory that exists or would lie in a
// directory that exists; otherwise the whole text is the reason.
Failure failure_of(const ToolError& error);

// Prints "kesto-io: PATH: REASON" (or "kesto-io: REASON" without a path) on stderr, on a line
// of its own above `progress` when one is drawn, and keeps it for the document. Any thread.
void report_failure(const Failure& failure, const Progress* progress = nullptr);
void report_failure(const std::string& path, const std::string& reason,
                    const Progress* progress = nullptr);

// Whether report_failure() was called.
bool failures_reported();

// The failures reported so far, in the order reported, as the "errors" array: {"path": PATH or
// null, "reason": REASON} each; memory that ran out (report_out_of_memory()) is the last.
nlohmann::json errors_json();

// Prints `document` on stdout as the run's JSON document, with "ok" and "errors" (errors_json())
// set. `ok` is whether the run succeeds: its exit status is 0.
void print_document(nlohmann::json document, bool ok);

// Whether print_document() or print_failure_document() printed the run's document.
bool document_printed();

// Prints {"ok": false, "errors": [...]}, unless the run's document was printed already. When even
// that cannot be built for want of memory, a fixed document saying so is printed instead.
void print_failure_document() noexcept;

}  // namespace kesto_tool
