// The library's log lines, through spdlog's default logger, to the Python logger "kesto_io".
//
// spdlog's own default prints every line to stdout, which in a Python program is the program's
// output. A Python host decides through the logging module what is shown, so the lines go there,
// at their levels; lines of error level are also kept for the exception that the same call may
// raise, so that it carries the library's own words.

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "binding.h"

namespace kesto_py {

namespace {

std::atomic<bool> python_alive{false};
PyObject* python_logger = nullptr;  // logging.getLogger("kesto_io"), kept for the process's life
thread_local std::vector<std::string>* caught = nullptr;

int python_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return 10;
    case spdlog::level::info:
      return 20;
    case spdlog::level::warn:
      return 30;
    case spdlog::level::err:
      return 40;
    default:
      return 50;
  }
}

// No lock of its own: the GIL orders the calls into Python, and what it keeps is per thread.
class PythonSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    const std::string text(message.payload.data(), message.payload.size());
    if (caught != nullptr && message.level >= spdlog::level::err) caught->push_back(text);
    if (!python_alive.load()) {
      if (message.level >= spdlog::level::warn)
        std::fprintf(stderr, "kesto_io: %s\n", text.c_str());
      return;
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    PyObject* result =
        PyObject_CallMethod(python_logger, "log", "is", python_level(message.level), text.c_str());
    if (result == nullptr) {
      PyErr_Clear();  // a failing handler must not fail the library's call
    } else {
      Py_DECREF(result);
    }
    PyGILState_Release(state);
  }
  void flush_() override {}
};

}  // namespace

void install_log_bridge() {
  const std::shared_ptr<spdlog::logger> current = spdlog::default_logger();
  // A logger someone named or gave sinks of their own is the host's choice: it stays.
  if (!current || !current->name().empty() || current->sinks().size() != 1) return;
  nb::object logger = nb::module_::import_("logging").attr("getLogger")("kesto_io");
  python_logger = logger.release().ptr();
  python_alive = true;
  auto bridged = std::make_shared<spdlog::logger>("kesto_io", std::make_shared<PythonSink>());
  bridged->set_level(spdlog::level::info);
  spdlog::set_default_logger(bridged);
}

void detach_log_bridge() { python_alive = false; }

LoggedErrors::LoggedErrors() : outer_(caught) { caught = &lines_; }

LoggedErrors::~LoggedErrors() { caught = outer_; }

}  // namespace kesto_py
