#pragma once

// What the parts of the extension share: error translation, memory views of Python objects,
// device allocations, the log bridge, and the names of policies and locations.

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <common/io/io_enums.h>

namespace nb = nanobind;

namespace kesto_py {

// ---- errors ---------------------------------------------------------------------------------

// Thrown where the GIL is not held; turned into a Python exception once it is again.
class PythonException : public std::exception {
 public:
  PythonException(PyObject* type, std::string message)
      : type_(type), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  PyObject* type() const { return type_; }

 private:
  PyObject* type_;
  std::string message_;
};

// An OSError (the subclass its errno maps to) for a failure the system named by errno.
class ErrnoException : public std::exception {
 public:
  ErrnoException(int error, std::string text, std::string path)
      : error_(error), text_(std::move(text)), path_(std::move(path)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  int error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  int error_;
  std::string text_;
  std::string path_;
};

// Raises the Python exception for a C++ one: OSError with the errno and `path` when the text
// carries an errno ("... (errno=N)"), MemoryError for std::bad_alloc, RuntimeError with the
// text unchanged otherwise.
[[noreturn]] void raise_translated(const std::exception& error, const std::string& path);

// Runs `work` without the GIL; what it throws arrives as the Python exception it stands for.
template <class Work>
auto without_gil(const std::string& path, Work&& work) -> decltype(work()) {
  try {
    nb::gil_scoped_release released;
    return work();
  } catch (const nb::python_error&) {
    throw;
  } catch (const nb::builtin_exception&) {
    throw;
  } catch (const std::exception& error) {
    raise_translated(error, path);
  }
}

// Whether the interpreter is shutting down, when the GIL must no longer be released.
inline bool python_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Runs `work` without the GIL when this thread holds it and may let it go, else as it is: for
// destructors, which run wherever the last reference went.
template <class Work>
void releasing_gil_if_held(Work&& work) {
  if (Py_IsInitialized() && !python_finalizing() && PyGILState_Check()) {
    nb::gil_scoped_release released;
    work();
  } else {
    work();
  }
}

// ---- names ----------------------------------------------------------------------------------

rtio::IoPolicy policy_named(const std::string& name);  // ValueError for an unknown name
rtio::IoLoc location_named(const std::string& name);   // ValueError for an unknown name
const char* policy_name(rtio::IoPolicy policy);

// ---- device memory --------------------------------------------------------------------------

// Device memory owned by Python objects: a DeviceArray and every DLPack capsule made from it
// share it, and the last one to go frees it.
struct DeviceAllocation {
  void* ptr = nullptr;
  size_t size = 0;
  int device = 0;
  ~DeviceAllocation();
};

// Raises ValueError unless `device` is a CUDA device of this machine; a runtime that cannot count
// its devices raises RuntimeError with its own words.
void check_device(int device);
// cudaMalloc on `device`, the calling thread's current device left as it was. Call without the
// GIL; throws std::runtime_error with the runtime's words.
std::shared_ptr<DeviceAllocation> allocate_device(size_t size, int device, const std::string& what);

// A DeviceArray for an allocation, as a Python object.
nb::object device_array_object(std::shared_ptr<DeviceAllocation> allocation);

// ---- memory views ---------------------------------------------------------------------------

enum class Access {
  read,   // the library reads the memory: a source, or bytes to checksum
  write,  // the library writes it: a destination
};

// Contiguous bytes of a Python object, host or device, held for as long as the view lives:
// a buffer-protocol export, an object exporting __cuda_array_interface__, or a DLPack capsule
// taken from __dlpack__ (whose deleter the view calls). Create and destroy with the GIL held;
// use ptr and size without it.
class MemoryView {
 public:
  MemoryView() = default;
  MemoryView(const MemoryView&) = delete;
  MemoryView& operator=(const MemoryView&) = delete;
  ~MemoryView();

  void* ptr = nullptr;
  size_t size = 0;
  bool device = false;
  // A stream the exporter said the memory is to be synchronised on before use (CUDA array
  // interface v3), or null; synchronise() waits for it.
  void* stream = nullptr;
  bool has_stream = false;

  // Waits for the exporter's stream, if any. Call without the GIL; throws on a CUDA error.
  void synchronise() const;

 private:
  friend std::unique_ptr<MemoryView> view_of(nb::handle, Access, const char*);
  Py_buffer buffer_{};
  bool has_buffer_ = false;
  void* managed_ = nullptr;  // a DLManagedTensor(Versioned) taken from a capsule
  bool versioned_ = false;
  nb::object owner_;
};

// The memory of `object`, checked for what `access` needs; `what` names the argument in the
// messages ("read_into() destination"). Raises TypeError for an object that exports no memory or
// only read-only memory where it is to be written, ValueError for memory that is not
// contiguous.
std::unique_ptr<MemoryView> view_of(nb::handle object, Access access, const char* what);

// ---- logging --------------------------------------------------------------------------------

// Points spdlog's default logger, when nobody has configured it, at the Python logger
// "kesto_io", so that the library's lines reach Python's logging rather than stdout.
void install_log_bridge();
// Stops calling into Python (at interpreter exit): later lines of warning level and above go
// to stderr.
void detach_log_bridge();

// Keeps the lines of error level the library logs on this thread while it lives, so that an
// exception can carry the library's own words.
class LoggedErrors {
 public:
  LoggedErrors();
  ~LoggedErrors();
  LoggedErrors(const LoggedErrors&) = delete;
  LoggedErrors& operator=(const LoggedErrors&) = delete;
  // The first line caught, or empty.
  std::string first() const { return lines_.empty() ? std::string() : lines_.front(); }

 private:
  std::vector<std::string> lines_;
  std::vector<std::string>* outer_;
};

// ---- parts of the module --------------------------------------------------------------------

void bind_device_array(nb::module_& m);
void bind_transport(nb::module_& m);
void bind_keys(nb::module_& m);
void bind_load(nb::module_& m);

}  // namespace kesto_py
