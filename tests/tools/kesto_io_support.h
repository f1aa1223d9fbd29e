#pragma once

// Running the kesto-io program from a test, and reading what it printed: its exit status, its
// "kesto-io: PATH: ..." lines on stderr, its JSON on stdout, and the key files it wrote.
// The test program defines KESTO_IO_TOOL (the program's path) and KESTO_CUFILE_EMU_DIR_FULL
// (the directory of the emulated cuFile).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/io/crc32.h"
#include "common/io/keystore/key_file.h"
#include "support/run_process.h"

namespace kesto_io_tool_test {

using kesto_test::ProcessResult;

inline const std::string kTool = KESTO_IO_TOOL;
inline const std::string kWithCuFile = std::string("LD_LIBRARY_PATH=") + KESTO_CUFILE_EMU_DIR_FULL;

// Runs kesto-io. The child never sees the test's own LD_LIBRARY_PATH or ZOR_GDS_ENABLED, so
// that it finds the emulated cuFile only when `env` offers it. With `stdout_path` its stdout
// is that file instead of a pipe.
inline ProcessResult kesto_io(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                              const std::string& cwd = {}, const std::string& stdout_path = {}) {
  std::vector<std::string> settings = {"LD_LIBRARY_PATH", "ZOR_GDS_ENABLED"};
  settings.insert(settings.end(), env.begin(), env.end());
  return kesto_test::run_process(kTool, args, settings, cwd, false, stdout_path);
}

// The exit status `code` from a normal exit: not a signal, no uncaught exception, no report of
// a sanitizer.
inline ::testing::AssertionResult exits_with(const ProcessResult& r, int code) {
  if (!r.exited) return ::testing::AssertionFailure() << "not a normal exit: " << r;
  if (r.exit_code != code) {
    return ::testing::AssertionFailure() << "expected exit status " << code << ", got " << r;
  }
  for (const char* text : {"terminate called", "Sanitizer", "runtime error:"}) {
    if (r.err.find(text) != std::string::npos) {
      return ::testing::AssertionFailure() << "stderr has \"" << text << "\": " << r;
    }
  }
  return ::testing::AssertionSuccess();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// stderr is exactly one line, "kesto-io: ...".
inline ::testing::AssertionResult one_error_line(const ProcessResult& r) {
  const auto lines = lines_of(r.err);
  if (lines.size() != 1 || !starts_with(lines[0], "kesto-io: ") || r.err.back() != '\n') {
    return ::testing::AssertionFailure() << "expected one line \"kesto-io: ...\" on stderr: " << r;
  }
  return ::testing::AssertionSuccess();
}

// The tool's error lines about `path`: "kesto-io: PATH: ...".
inline std::vector<std::string> lines_naming(const std::string& err, const std::string& path) {
  std::vector<std::string> found;
  for (const auto& line : lines_of(err)) {
    if (starts_with(line, "kesto-io: " + path + ": ")) found.push_back(line);
  }
  return found;
}

inline bool any_contains(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return contains(line, part); });
}

inline std::string crc_text(uint32_t crc) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", crc);
  return text;
}

inline uint32_t crc_of(const std::vector<uint8_t>& bytes, size_t from = 0) {
  return rtio::Crc32::compute(bytes.data() + from, bytes.size() - from);
}

inline uint64_t le64_at(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= uint64_t{at[i]} << (8 * i);
  return value;
}

// KeyFileHeader is packed: its fields are compared as copies, since EXPECT_EQ binds references,
// which may be misaligned.
inline kesto::KeyFileHeader header_of(const std::vector<uint8_t>& bytes) {
  kesto::KeyFileHeader header;
  std::memcpy(&header, bytes.data(), sizeof header);
  return header;
}

// The whole stdout as one JSON document; a discarded value when it is not exactly that.
inline nlohmann::json json_of(const ProcessResult& r) { return nlohmann::json::parse(r.out, nullptr, false); }

// A run that exited 0 with nothing on stderr and one JSON document on stdout, put in `doc`.
inline ::testing::AssertionResult clean_json_run(const ProcessResult& r, nlohmann::json& doc) {
  ::testing::AssertionResult exited = exits_with(r, 0);
  if (!exited) return exited;
  if (!r.err.empty()) return ::testing::AssertionFailure() << "stderr is not empty: " << r;
  doc = json_of(r);
  if (doc.is_discarded()) return ::testing::AssertionFailure() << "stdout is not one JSON document: " << r;
  return ::testing::AssertionSuccess();
}

}  // namespace kesto_io_tool_test
