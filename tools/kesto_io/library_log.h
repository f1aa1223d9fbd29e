#pragma once

// Where the library's log lines go, and the reasons that only they give.
//
// The library logs through spdlog's default logger. The tool prints every failure itself, once,
// in its own words and with its reason, so the library's lines reach stderr only with -v: seen
// beside the tool's own, each failure would be told twice, in two voices. A few reasons are given
// by the library in its log alone (why an index is not readable, why a data file is not valid);
// a LibraryLogCapture keeps them for the tool's line, with -v or without.

#include <memory>
#include <string>

#include <common/io/keystore/galois_key_index.h>

namespace kesto_tool {

// Points spdlog's default logger at stderr for the library's lines of every level when
// `verbose`, and at no output otherwise; a LibraryLogCapture sees warnings and errors either way.
void route_library_log(bool verbose);

// Keeps the warnings and errors that the library logs, on any thread, while it lives; one at a
// time. Without route_library_log() it keeps nothing.
class LibraryLogCapture {
 public:
  LibraryLogCapture();
  ~LibraryLogCapture();
  LibraryLogCapture(const LibraryLogCapture&) = delete;
  LibraryLogCapture& operator=(const LibraryLogCapture&) = delete;

  // The reason the last message kept gives about `path`, in the tool's form: without its
  // component prefix ("[kms] ") and without the path it names at its end, since the tool's line
  // names it first. Empty when nothing was logged.
  std::string last_reason(const std::string& path) const;
};

// "not a readable key index", with the reason that `capture` kept of the library's failed read of
// the index at `path`, when it kept one.
std::string unreadable_index_reason(const LibraryLogCapture& capture, const std::string& path);

// The key index at `path` as load_key_index() reads it. A failure names the index and why: that
// it does not exist, is a directory (and which index.json in it to give instead), is no regular
// file, or the library's reason for not reading it.
kesto::GaloisKeyIndex read_key_index(const std::string& path);

}  // namespace kesto_tool
