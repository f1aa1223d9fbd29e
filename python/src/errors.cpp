/*
 * Turns C++ exceptions into Python errors and maps option names to rtio enums and back.
 * raise_translated() tries the specific exception types first, then looks for an errno in the
 * message, and falls back to RuntimeError. It leaves by throwing nb::python_error, so the GIL must
 * be held. Unknown names raise ValueError, while policy_name() gives "auto" for any value without
 * a case of its own.
 */
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "binding.h"

namespace kesto_py {

namespace {

[[noreturn]] void raise_os_error(int error, const std::string& text, const std::string& path) {
  // OSError(errno, text, path) picks the subclass for the errno (FileNotFoundError, ...).
  PyObject* exception =
      PyObject_CallFunction(PyExc_OSError, "iss", error, text.c_str(), path.c_str());
  // If building the exception failed, Python has already set an error, and the throw below passes
  // that one on.
  if (exception != nullptr) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    Py_DECREF(exception);
  }
  throw nb::python_error();
}

// The errno a transport's open error ends with: "... (errno=N)".
int errno_in(const std::string& text) {
  const std::string marker = "(errno=";
  // Searches from the end, so the last marker counts. "(errno=2)" gives 2, as atoi stops at the
  // bracket; 0 means that no errno was found.
  const size_t at = text.rfind(marker);
  if (at == std::string::npos) return 0;
  return std::atoi(text.c_str() + at + marker.size());
}

}  // namespace

void raise_translated(const std::exception& error, const std::string& path) {
  if (const auto* python = dynamic_cast<const PythonException*>(&error)) {
    PyErr_SetString(python->type(), python->what());
    throw nb::python_error();
  }
  if (const auto* system = dynamic_cast<const ErrnoException*>(&error)) {
    raise_os_error(system->error(), system->what(), system->path());
  }
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
    PyErr_NoMemory();
    throw nb::python_error();
  }
  const std::string text = error.what();
  const int number = errno_in(text);
  if (number > 0) raise_os_error(number, text, path);
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  throw nb::python_error();
}

rtio::IoPolicy policy_named(const std::string& name) {
  if (name == "auto") return rtio::IoPolicy::auto_;
  if (name == "gds") return rtio::IoPolicy::gds;
  if (name == "staged") return rtio::IoPolicy::staged;
  if (name == "mmap") return rtio::IoPolicy::mmap;
  throw nb::value_error(
      ("policy must be 'auto', 'gds', 'staged' or 'mmap', not '" + name + "'").c_str());
}

rtio::IoLoc location_named(const std::string& name) {
  if (name == "device") return rtio::IoLoc::device;
  if (name == "host") return rtio::IoLoc::host;
  throw nb::value_error(("loc must be 'device' or 'host', not '" + name + "'").c_str());
}

const char* policy_name(rtio::IoPolicy policy) {
  switch (policy) {
    case rtio::IoPolicy::gds:
      return "gds";
    case rtio::IoPolicy::staged:
      return "staged";
    case rtio::IoPolicy::mmap:
      return "mmap";
    default:
      return "auto";
  }
}

}  // namespace kesto_py
