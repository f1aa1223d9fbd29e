// kesto_io.open and kesto_io.Transport: one file through the transport the factory chooses.

#include "transport.h"

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <common/io/crc32.h>

namespace kesto_py {

namespace {

// Opens files for Python and moves their bytes. open() turns its text arguments into a location
// and a policy, and open_transport() has the library's factory choose the transport, then wraps it
// in a Transport that Python owns. Transfers run inside locked() and queries inside inspect(), and
// both hand the library's transport to a lambda. Python buffers are reached through view_of(),
// whose view is made before locked() and destroyed after it. A transfer that returns false ends in
// transfer_failed(), called within the same lambda so that the error it reads is that transfer's
// own.
std::string offset_words(size_t size, size_t offset) {
  return std::to_string(size) + " bytes at offset " + std::to_string(offset);
}

// Refuses a range that is not wholly inside the file, and throws a C++ exception so that it can be
// called inside locked().
void check_range(const rtio::IoTransport& transport, size_t offset, size_t size) {
  // Comparing offset first keeps the subtraction from wrapping, and subtracting avoids an offset +
  // size that could overflow. In a file of 100 bytes, 20 at offset 90 fail because 20 > 10, while
  // 0 bytes at offset 100 pass.
  if (offset > transport.file_size() || size > transport.file_size() - offset) {
    throw PythonException(PyExc_EOFError, transport.path() + ": " + offset_words(size, offset) +
                                              " run past the end of the file (" +
                                              std::to_string(transport.file_size()) + " bytes)");
  }
}

// Works in three steps: the length is fixed from the file's size, the bytes object is made with
// the GIL held, and the read then fills it in place, with no second copy.
nb::bytes read_bytes(Transport& self, size_t offset, size_t size) {
  // As os.pread: fewer bytes at the end of the file, none past it.
  const size_t length = self.inspect([&](rtio::IoTransport& t) {
    const size_t end = t.file_size();
    // In a file of 100 bytes, 20 at offset 90 become 10, and an offset of 100 or more gives 0.
    // Testing offset first keeps end - offset from wrapping.
    return offset >= end ? size_t{0} : std::min(size, end - offset);
  });
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
  if (bytes == nullptr) throw nb::python_error();
  // Takes over the only reference, so the object is freed if the read below throws.
  nb::bytes result = nb::steal<nb::bytes>(bytes);
  char* destination = PyBytes_AS_STRING(bytes);  // not shared with anyone until returned
  self.locked([&](rtio::IoTransport& t) {
    // An empty read still goes through locked() but asks the transport for nothing.
    if (length != 0 && !t.read(destination, offset, length)) {
      transfer_failed(t, "reading " + offset_words(length, offset));
    }
  });
  return result;
}

// Unlike read(), this never shortens the request: a range past the end of the file raises and
// leaves the buffer as it was. The view stays alive until after locked() returns, so the memory
// remains borrowed for the whole transfer.
size_t read_into(Transport& self, nb::handle buffer, size_t offset, nb::handle size_arg) {
  auto view = view_of(buffer, Access::write, "read_into() destination");
  size_t size = view->size;
  if (!size_arg.is_none()) {
    size = nb::cast<size_t>(size_arg);
    // A smaller size is allowed and fills only the start of the buffer. A larger one would write
    // past its end, so it is refused before the transport is touched.
    if (size > view->size) {
      throw nb::value_error(("read_into() destination holds " + std::to_string(view->size) +
                             " bytes, too few for " + std::to_string(size))
                                .c_str());
    }
  }
  self.locked([&](rtio::IoTransport& t) {
    check_range(t, offset, size);
    // Work still queued on the array's stream could otherwise touch the buffer while the read is
    // filling it.
    view->synchronise();
    const bool ok =
        view->device ? t.read_gpu(view->ptr, offset, size) : t.read(view->ptr, offset, size);
    if (!ok) transfer_failed(t, "reading " + offset_words(size, offset));
  });
  return size;
}

// Asks for read access only, so read-only objects such as bytes are accepted. There is no range
// check as in read_into(), because a write may extend the file.
size_t write_from(Transport& self, nb::handle data, size_t offset) {
  auto view = view_of(data, Access::read, "write() data");
  self.locked([&](rtio::IoTransport& t) {
    // Device data may still be being computed on its stream; without this wait, unfinished
    // contents could reach the file.
    view->synchronise();
    const bool ok = view->device ? t.write_gpu(view->ptr, offset, view->size)
                                 : t.write(view->ptr, offset, view->size);
    if (!ok) transfer_failed(t, "writing " + offset_words(view->size, offset));
  });
  return view->size;
}

}  // namespace

Transport::Transport(std::unique_ptr<rtio::IoTransport> transport, std::string path,
                     std::string mode)
    : transport_(std::move(transport)), path_(std::move(path)), mode_(std::move(mode)) {}

Transport::~Transport() {
  // Closing may wait for the transport's streams: not with the GIL held.
  releasing_gil_if_held([this] { transport_.reset(); });
}

// Takes the same mutex_ and closed_ for every caller, so two threads closing at once close the
// file a single time. The library's transport is closed but not destroyed here; that is left to
// the destructor.
void Transport::close() {
  without_gil(path_, [&] {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) return;
    // Set before the attempt, so a close that fails raises once and is not tried again: the next
    // call returns quietly.
    closed_ = true;
    if (!transport_->close()) {
      const int error = transport_->last_error();
      if (error != 0) throw ErrnoException(error, std::strerror(error), path_);
      throw std::runtime_error(path_ + ": closing failed");
    }
  });
}

// Does not return. A nonzero errno becomes an ErrnoException with the path; otherwise a
// runtime_error names the operation and, when there is one, the fallback reason. Call it right
// after the failed transfer, before another one can change last_error().
void transfer_failed(const rtio::IoTransport& transport, const std::string& what) {
  const int error = transport.last_error();
  if (error != 0) throw ErrnoException(error, std::strerror(error), transport.path());
  std::string text = transport.path() + ": " + what + " failed";
  const std::string reason = transport.fallback_reason();
  if (!reason.empty()) text += " (" + reason + ")";
  throw std::runtime_error(text);
}

// Called with the GIL held, which it gives up only while the factory opens the file.
nb::object open_transport(const std::string& path, const std::string& mode, rtio::IoLoc loc,
                          rtio::IoPolicy policy) {
  // Checked before the factory runs, since anything other than 'rb' would take the writer's branch
  // below, and opening for writing empties an existing file.
  if (mode != "rb" && mode != "wb") {
    throw nb::value_error(("mode must be 'rb' or 'wb', not '" + mode + "'").c_str());
  }
  std::unique_ptr<rtio::IoTransport> transport = without_gil(path, [&] {
    return mode == "rb" ? rtio::open_reader(path, loc, policy)
                        : rtio::open_writer(path, loc, policy);
  });
  // take_ownership makes the Python object delete the Transport, so the destructor runs when the
  // last reference goes.
  return nb::cast(new Transport(std::move(transport), path, mode), nb::rv_policy::take_ownership);
}

// Lets callers test an object's type without an exception: anything that is not a Transport gives
// null. The pointer is borrowed and is valid only while the Python object lives.
Transport* transport_of(nb::handle object) {
  Transport* transport = nullptr;
  if (nb::try_cast<Transport*>(object, transport)) return transport;
  return nullptr;
}

void bind_transport(nb::module_& m) {
  nb::class_<Transport>(
      m, "Transport",
      "One open file and the transport that moves its bytes (see :func:`kesto_io.open`).\n\n"
      "Every transfer names an absolute file offset; there is no cursor. Transfers release the\n"
      "GIL; one transport serves one call at a time, so threads that share it take turns, and\n"
      "threads with transports of their own run at once. A context manager: leaving the block\n"
      "closes the file.")
      .def("read", &read_bytes, nb::arg("offset"), nb::arg("size"),
           "Reads ``size`` bytes at ``offset`` into new ``bytes`` through host memory; fewer at\n"
           "the end of the file (as ``os.pread``), none past it.")
      .def("read_into", &read_into, nb::arg("buffer"), nb::arg("offset") = 0,
           nb::arg("size") = nb::none(),
           "Reads ``size`` bytes (default: the whole buffer) at ``offset`` into ``buffer`` and\n"
           "returns the count. Host memory: anything writable and C-contiguous with the buffer\n"
           "protocol (bytearray, NumPy arrays, memoryview), filled in place. Device memory: an\n"
           "object exporting ``__cuda_array_interface__`` or ``__dlpack__`` with a CUDA device\n"
           "(CuPy, PyTorch, :class:`DeviceArray`), read by the transport's device path.\n\n"
           "Raises TypeError for a read-only or unsupported buffer, ValueError for a\n"
           "non-contiguous one or a ``size`` larger than it, EOFError when the range runs past\n"
           "the end of the file, OSError or RuntimeError when the read fails.")
      .def("write", &write_from, nb::arg("data"), nb::arg("offset") = 0,
           "Writes all of ``data`` (host memory with the buffer protocol, or device memory as\n"
           "for :meth:`read_into`) at ``offset`` and returns the count. Durable only once\n"
           ":meth:`sync` returned.")
      .def(
          "sync",
          [](Transport& self) {
            self.locked([&](rtio::IoTransport& t) {
              // sync reports failure like a transfer does, so it shares the same errors: OSError
              // when there is an errno, RuntimeError otherwise.
              if (!t.sync()) transfer_failed(t, "sync");
            });
          },
          "Makes what was written durable: flushes and fsyncs the file. Raises OSError with the\n"
          "errno when that fails.")
      .def("close", &Transport::close,
           "Closes the file now, raising OSError when closing found a deferred write error.\n"
           "Closing again does nothing; every transfer afterwards raises ValueError.")
      .def(
          "reset_crc",
          [](Transport& self) { self.locked([](rtio::IoTransport& t) { t.reset_crc(); }); },
          "Starts the running CRC-32 (:attr:`crc32`) afresh; from then on the bytes that reads\n"
          "bring from the file are folded in.")
      .def_prop_ro(
          "crc32",
          [](Transport& self) {
            return self.inspect([](rtio::IoTransport& t) { return t.crc32(); });
          },
          "The CRC-32 of the bytes read since :meth:`reset_crc`, 0 while it was never called.")
      .def_prop_ro(
          "transport_name",
          [](Transport& self) {
            return self.inspect(
                [](rtio::IoTransport& t) { return std::string(t.transport_name()); });
          },
          "'staged', 'mmap', 'gds', 'gds+mt' or 'gds(fallback)': the transport that carried the\n"
          "last transfer (or would carry the next).")
      .def_prop_ro(
          "fallback_reason",
          [](Transport& self) {
            return self.inspect([](rtio::IoTransport& t) { return t.fallback_reason(); });
          },
          "Why GPUDirect Storage did not carry the last device transfer; empty when it did or\n"
          "was never chosen.")
      .def_prop_ro(
          "used_gds",
          [](Transport& self) {
            return self.inspect([](rtio::IoTransport& t) { return t.used_gds(); });
          },
          "Whether GPUDirect Storage carried the last device transfer.")
      .def_prop_ro(
          "size",
          [](Transport& self) {
            return self.inspect([](rtio::IoTransport& t) { return t.file_size(); });
          },
          "The file's length at open, raised by this transport's own writes.")
      .def_prop_ro("path", &Transport::path, "The path the file was opened with.")
      .def_prop_ro("mode", &Transport::mode, "'rb' or 'wb'.")
      .def_prop_ro("closed", &Transport::closed, "Whether :meth:`close` was called.")
      .def(
          "__enter__", [](nb::handle self) { return nb::borrow(self); },
          nb::sig("def __enter__(self) -> Transport"))
      .def(
          "__exit__",
          [](Transport& self, nb::handle, nb::handle, nb::handle) {
            // Runs whether or not the block raised, and a failed close raises from here.
            self.close();
            // False tells Python not to swallow an exception that came out of the block.
            return false;
          },
          nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none())
      .def("__repr__", [](Transport& self) {
        // Also used on a closed Transport, where the text ends in " closed"; the library's object
        // is still there to be asked for its name.
        const std::string name =
            self.inspect([](rtio::IoTransport& t) { return std::string(t.transport_name()); });
        return "<kesto_io.Transport " + self.path() + " mode='" + self.mode() + "' via '" + name +
               "'" + (self.closed() ? " closed" : "") + ">";
      });

  m.def(
      "open",
      [](const std::filesystem::path& path, const std::string& mode, const std::string& loc,
         const std::string& policy) {
        // Both names are resolved before open_transport() is entered, so an unknown location or
        // policy raises without touching the file.
        return open_transport(path.string(), mode, location_named(loc), policy_named(policy));
      },
      nb::arg("path"), nb::arg("mode") = "rb", nb::arg("loc") = "device",
      nb::arg("policy") = "auto",
      nb::sig("def open(path: str | os.PathLike, mode: str = 'rb', loc: str = 'device', "
              "policy: str = 'auto') -> Transport"),
      "Opens ``path`` through the transport that suits the request and returns a\n"
      ":class:`Transport`.\n\n"
      "``mode``: 'rb' reads, 'wb' creates or empties the file. ``loc``: where the buffers will\n"
      "live, 'device' or 'host' (host memory is never served by GPUDirect Storage).\n"
      "``policy``: 'auto' (GPUDirect Storage when the cuFile driver opens, else host staging),\n"
      "'gds' (GPUDirect Storage or an error), 'staged' or 'mmap'.\n\n"
      "Raises OSError (with errno and the path) when the file cannot be opened, RuntimeError\n"
      "with the library's words for anything else (such as 'gds' without cuFile), ValueError\n"
      "for an unknown mode, location or policy.");
}

}  // namespace kesto_py
