#pragma once

// Captures what the library logs through spdlog's default logger, for one test.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kesto_test {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;

  bool operator==(const LogLine& other) const { return level == other.level && text == other.text; }
};

// While alive, a sink on the default logger records every message (its level lowered to
// trace, so that debug lines are produced); the sink is removed and the level restored on
// destruction. Attach it before the threads that log start.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
      : sink_(std::make_shared<Sink>()), old_level_(spdlog::default_logger()->level()) {
    spdlog::default_logger()->sinks().push_back(sink_);
    spdlog::default_logger()->set_level(level);
  }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    spdlog::default_logger()->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return sink_->lines(); }

  // Lines of `prefix` (for instance "[gds]"), in order.
  std::vector<LogLine> lines_starting(const std::string& prefix) const {
    std::vector<LogLine> out;
    for (auto& line : lines())
      if (line.text.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

  size_t count(spdlog::level::level_enum level, const std::string& text) const {
    const auto all = lines();
    return static_cast<size_t>(std::count(all.begin(), all.end(), LogLine{level, text}));
  }

  size_t count_at(spdlog::level::level_enum level) const {
    const auto all = lines();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [level](const LogLine& l) { return l.level == level; }));
  }

  void clear() { sink_->clear(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogLine> lines() {
      std::lock_guard<std::mutex> lock(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back(LogLine{msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<LogLine> lines_;
  };

  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace kesto_test

namespace spdlog::level {
// Readable levels in test failure messages.
inline void PrintTo(level_enum level, std::ostream* os) { *os << to_string_view(level).data(); }
}  // namespace spdlog::level
