/*
 * Collects the failures of a run in a mutex-guarded list while echoing them to stderr, then turns
 * that list into one JSON document on stdout. report_failure() appends to the list, errors_json()
 * copies it and adds an out-of-memory report that is kept elsewhere, and print_document() merges
 * the result into the caller's members. The `printed` flag set there makes a later
 * print_failure_document() do nothing.
 */
#include "json_report.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace kesto_tool {
namespace {

using nlohmann::json;

std::mutex failures_mutex;
std::vector<Failure> failures;
bool printed = false;

// Whether `text` names a file or directory: one that exists, or one whose directory does.
bool names_a_path(const std::string& text) {
  if (text.empty()) return false;
  std::error_code error;
  const std::filesystem::path path(text);
  if (std::filesystem::symlink_status(path, error).type() !=
      std::filesystem::file_type::not_found) {
    // A lookup that failed for another reason, such as a denied directory, proves nothing, so the
    // parent test below decides.
    if (!error) return true;
  }
  // Without a slash there is no parent to test, so "usage" in "usage: ..." counts as a path only
  // if such a file exists.
  if (text.find('/') == std::string::npos) return false;
  error.clear();
  return std::filesystem::is_directory(path.parent_path(), error);
}

json path_json(const std::string& path) { return path.empty() ? json(nullptr) : json(path); }

}  // namespace

Failure failure_of(const ToolError& error) {
  if (!error.path().empty()) return {error.path(), error.reason()};
  const std::string text = error.what();
  // Only the first ": " is tried: "/data/k.bin: too short" splits after "k.bin" if /data is a
  // directory.
  const size_t colon = text.find(": ");
  if (colon != std::string::npos && names_a_path(text.substr(0, colon))) {
    return {text.substr(0, colon), text.substr(colon + 2)};
  }
  return {{}, text};
}

void report_failure(const Failure& failure, const Progress* progress) {
  const std::string line =
      "kesto-io: " + (failure.path.empty() ? failure.reason : failure.path + ": " + failure.reason);
  // Held over both the print and the append, so that stderr and the "errors" array keep the same
  // order across threads.
  const std::lock_guard<std::mutex> lock(failures_mutex);
  if (progress != nullptr) {
    progress->print_line(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  failures.push_back(failure);
}

void report_failure(const std::string& path, const std::string& reason, const Progress* progress) {
  report_failure(Failure{path, reason}, progress);
}

bool failures_reported() {
  const std::lock_guard<std::mutex> lock(failures_mutex);
  return !failures.empty();
}

json errors_json() {
  json errors = json::array();
  {
    const std::lock_guard<std::mutex> lock(failures_mutex);
    for (const auto& failure : failures) {
      errors.push_back({{"path", path_json(failure.path)}, {"reason", failure.reason}});
    }
  }
  const OutOfMemoryReport memory = last_out_of_memory_report();
  if (memory.what != nullptr) {
    errors.push_back({{"path", path_json(memory.subject)},
                      {"reason", std::string("out of memory while ") + memory.what}});
  }
  return errors;
}

void print_document(json document, bool ok) {
  document["ok"] = ok;
  // Overwrites any "errors" member the caller set, as the line above does with "ok".
  document["errors"] = errors_json();
  // The replace handler swaps invalid UTF-8, which a file name may hold, for U+FFFD; the default
  // handler would throw. The whole text is built before anything is printed.
  print_out("%s\n", document.dump(2, ' ', false, json::error_handler_t::replace).c_str());
  printed = true;
}

bool document_printed() { return printed; }

void print_failure_document() noexcept {
  if (printed) return;
  try {
    print_document(json::object(), false);
  } catch (const std::bad_alloc&) {
    // A literal, since building another json value would need the memory that just ran out.
    print_out(
        "{\n  \"errors\": [\n    {\n      \"path\": null,\n      \"reason\": \"out of memory\"\n"
        "    }\n  ],\n  \"ok\": false\n}\n");
    printed = true;
  } catch (const std::exception&) {
    print_out("{\n  \"errors\": [],\n  \"ok\": false\n}\n");
    printed = true;
  }
}

}  // namespace kesto_tool
