/*
 * Routes the library's spdlog output and turns what it logs into reasons for the tool's own error
 * lines. route_library_log() installs a logger with two sinks, one for stderr and one that
 * remembers a message. A LibraryLogCapture switches the second on for its lifetime, and
 * last_reason() trims what it holds. read_key_index() ties these together: it checks the path,
 * loads under a capture, and rebuilds a vague failure with the logged reason. The sinks are shared
 * by the whole process, so routing has to come before the first capture.
 */
#include "library_log.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "key_set.h"
#include "tool_support.h"

namespace kesto_tool {
namespace {

// Keeps the payload of the last message logged while a capture is on.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void start() {
    const std::lock_guard<std::mutex> lock(mutex_);
    on_ = true;
    last_.clear();
  }
  void stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    on_ = false;
    last_.clear();
  }
  std::string last() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 protected:
  // The payload is only a view into the caller's buffer, so it is copied. It is the raw message,
  // without the level that the pattern adds, and each new one replaces the last.
  void sink_it_(const spdlog::details::log_msg& msg) override {  // under mutex_
    if (on_) last_.assign(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  bool on_ = false;
  std::string last_;
};

// Null until route_library_log() fills it, hence the tests in LibraryLogCapture.
std::shared_ptr<CaptureSink>& capture_sink() {
  static std::shared_ptr<CaptureSink> sink;
  return sink;
}

bool ends_with(const std::string& text, const std::string& end) {
  // The size test comes first because the subtraction would wrap for a text shorter than `end`.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool starts_with(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// "PATH: a directory, not a key index...", with the index in it to give instead when it has one.
[[noreturn]] void refuse_directory(const std::string& path) {
  const std::string inside = path + (ends_with(path, "/") ? "" : "/") + "index.json";
  struct stat st {};
  if (::stat(inside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    throw ToolError(path, "a directory, not a key index: give its index, " + inside);
  }
  throw ToolError(path, "a directory, not a key index, and it holds no index.json");
}

}  // namespace

void route_library_log(bool verbose) {
  auto to_stderr = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  to_stderr->set_level(verbose ? spdlog::level::trace : spdlog::level::off);
  capture_sink() = std::make_shared<CaptureSink>();
  capture_sink()->set_level(spdlog::level::warn);
  auto logger = std::make_shared<spdlog::logger>(
      "kesto-io", spdlog::sinks_init_list{to_stderr, capture_sink()});
  logger->set_pattern("%^%l%$: %v");
  // The logger filters before its sinks do, so even the quiet setting must let warnings through to
  // the capture sink.
  logger->set_level(verbose ? spdlog::level::debug : spdlog::level::warn);
  spdlog::set_default_logger(logger);
}

LibraryLogCapture::LibraryLogCapture() {
  if (capture_sink()) capture_sink()->start();
}

LibraryLogCapture::~LibraryLogCapture() {
  if (capture_sink()) capture_sink()->stop();
}

std::string LibraryLogCapture::last_reason(const std::string& path) const {
  if (!capture_sink()) return {};
  std::string text = capture_sink()->last();
  if (starts_with(text, "[")) {
    const size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  // With path "k/index.json", "cannot parse k/index.json" stays whole, while "bad field in
  // k/index.json" becomes "bad field".
  for (const std::string& naming : {": " + path, " in " + path, " for " + path}) {
    if (!path.empty() && ends_with(text, naming)) {
      text.erase(text.size() - naming.size());
      break;
    }
  }
  // A sentence's capital, not an acronym's: "Invalid LUT" reads "invalid LUT" after a colon.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string unreadable_index_reason(const LibraryLogCapture& capture, const std::string& path) {
  // The library says "Failed to read index.json: WHY" of a document that is no index.
  std::string why = capture.last_reason(path);
  // Lower case, because last_reason() has already lowered the sentence's capital.
  const std::string failed = "failed to read index.json: ";
  if (starts_with(why, failed)) why.erase(0, failed.size());
  return "not a readable key index" + (why.empty() ? std::string() : ": " + why);
}

kesto::GaloisKeyIndex read_key_index(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw ToolError(path, "cannot open: " + system_words(errno));
  if (S_ISDIR(st.st_mode)) refuse_directory(path);
  if (!S_ISREG(st.st_mode)) throw ToolError(path, "not a regular file");
  // Declared outside the try block: inside it, unwinding would destroy the capture and clear the
  // message before the handler could read it.
  const LibraryLogCapture capture;
  try {
    return load_key_index(path);
  } catch (const ToolError& error) {
    const std::string text = error.what();
    const std::string named = path + ": ";
    // The path is cut off here because ToolError is given it again below; an error that doesn't
    // start with it passes on unchanged.
    if (!starts_with(text, named)) throw;
    const std::string reason = text.substr(named.size());
    throw ToolError(path, reason == "not a readable key index"
                              ? unreadable_index_reason(capture, path)
                              : reason);
  }
}

}  // namespace kesto_tool
