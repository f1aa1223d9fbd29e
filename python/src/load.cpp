// kesto_io.load: every key of an index into device memory of its own with the bulk reader, each
// checked against the index's CRC as it arrives.

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <common/io/bulk_reader.h>
#include <common/io/keystore/key_file.h>

#include "binding.h"
#include "keys.h"

namespace kesto_py {

namespace {

// Binds load() and the two result types it hands to Python. load() settles its arguments with the
// GIL held, then releases it while load_keys() allocates one device buffer per key and gives files
// and buffers, matched by position, to the bulk reader. Progress carries the reader's totals back
// to the caller's function from the worker threads. The allocations belong to load() throughout,
// so they can be freed without the GIL when the read throws, and become Python arrays only once
// the GIL is held again. Keys that fail to read do not raise; they come back as outcomes in a
// LoadResult.
const char* status_name(rtio::BulkFileStatus status) {
  switch (status) {
    case rtio::BulkFileStatus::read:
      return "read";
    case rtio::BulkFileStatus::failed:
      return "failed";
    default:
      return "not_read";
  }
}

// outcomes and arrays both follow the order of index->keys, so position i is the same key in each.
// arrays holds Python objects, so load_keys() leaves it empty while the GIL is released and load()
// fills it afterwards; destroying a result that has arrays needs the GIL.
struct LoadResult {
  bool ok = false;
  double seconds = 0.0;
  uint64_t bytes = 0;
  std::string transport;
  std::vector<rtio::BulkFileOutcome> outcomes;
  std::vector<nb::object> arrays;
  std::shared_ptr<KeyIndex> index;
};

// The caller's progress callback, called from the reader's workers with the GIL taken for the
// call: only with totals larger than any before (workers may report out of order), and no more
// after it raised, which load() raises again once the read is over.
struct Progress {
  nb::object callback;
  std::mutex mutex;
  uint64_t reported = 0;
  std::optional<nb::python_error> error;

  // The mutex is taken before the GIL and held through the callback, so calls never overlap and
  // totals reach Python in rising order. Code that holds the GIL must not wait for this mutex, or
  // the two could wait for each other.
  void operator()(uint64_t done) {
    std::lock_guard<std::mutex> guard(mutex);
    // With reports of 300, 500 and then 400, the last is dropped. A first total of 0 is dropped
    // too, since reported starts at 0.
    if (done <= reported) return;
    reported = done;
    nb::gil_scoped_acquire acquired;
    if (error) return;
    try {
      callback(done);
    } catch (nb::python_error& raised) {
      // Kept rather than thrown into the reader's worker thread: the read goes on to its end, and
      // load() looks at error afterwards. The move happens while the GIL is still held.
      error.emplace(std::move(raised));
    }
  }
};

// Runs without the GIL, so errors leave as C++ exceptions, with PythonException naming the Python
// type to raise. Each allocation goes into the caller's memory as soon as it is made, so when a
// later key is refused the earlier ones are still there for load() to free.
LoadResult load_keys(std::shared_ptr<KeyIndex> index, int device, rtio::IoPolicy policy,
                     bool verify, Progress* progress,
                     std::vector<std::shared_ptr<DeviceAllocation>>& memory) {
  check_device(device);
  std::vector<rtio::BulkReadFile> files;
  std::vector<void*> buffers;
  for (const KeyEntry& key : index->keys) {
    // The entries built below carry a path and a size but no starting offset, so a key at, say,
    // offset 4096 of a shared file could not be expressed.
    if (key.offset != 0) {
      throw PythonException(PyExc_ValueError, key.path + ": the index places the key at offset " +
                                                  std::to_string(key.offset) +
                                                  "; only whole key files can be loaded");
    }
    // The checked range starts right after the header, so a shorter file has no such range; a size
    // equal to the header passes. Without verify this test is skipped.
    if (verify && key.size < kesto::kKeyFileHeaderSize) {
      throw PythonException(PyExc_ValueError, key.path + ": the index gives " +
                                                  std::to_string(key.size) +
                                                  " bytes, less than a key file header");
    }
    // Not cleared first: a byte that a transfer missed is caught by its key's CRC.
    memory.push_back(allocate_device(key.size, device, key.path));
    // files and buffers must grow together, one entry each per key. The raw pointer stays valid
    // because memory holds the shared_ptr behind it.
    buffers.push_back(memory.back()->ptr);
    if (verify) {
      // The index's CRC covers what follows the header.
      files.emplace_back(key.path, key.size, key.crc32, kesto::kKeyFileHeaderSize);
    } else {
      files.emplace_back(key.path, key.size);
    }
  }
  rtio::IoBulkReader reader(policy, index->disks, 1);
  // The lambda holds only a pointer: the Progress lives in load() and outlasts the reader, which
  // is local to this function.
  if (progress != nullptr) reader.set_progress([progress](uint64_t done) { (*progress)(done); });
  rtio::BulkReadResult read = reader.read(files, buffers);
  LoadResult result;
  result.ok = read.ok;
  result.seconds = read.seconds;
  result.bytes = read.bytes;
  result.transport = read.transport;
  result.outcomes = std::move(read.files);
  result.index = std::move(index);
  return result;
}

// The policy name, the kind of index and the callback are checked before any file is read, so a
// bad argument costs no I/O. A KeyIndex is used as it is; anything else is converted to a path,
// and the index is read from it inside the part that runs without the GIL.
LoadResult load(nb::handle index_arg, int device, const std::string& policy_text, bool verify,
                nb::handle progress_callback) {
  const rtio::IoPolicy policy = policy_named(policy_text);
  std::shared_ptr<KeyIndex> index;
  std::string path;
  if (nb::try_cast<std::shared_ptr<KeyIndex>>(index_arg, index)) {
    path = index->path;
  } else {
    path = nb::cast<std::filesystem::path>(index_arg).string();
  }
  std::optional<Progress> progress;
  if (!progress_callback.is_none()) {
    if (!PyCallable_Check(progress_callback.ptr()))
      throw nb::type_error("progress must be callable");
    // Built in place because the mutex makes Progress impossible to move; the pointer passed to
    // load_keys() relies on it staying here.
    progress.emplace();
    progress->callback = nb::borrow(progress_callback);
  }
  // Declared outside the lambda so that the allocations survive it and can be wrapped once the GIL
  // is back.
  std::vector<std::shared_ptr<DeviceAllocation>> memory;
  LoadResult result = without_gil(path, [&] {
    // A read that failed on a request error leaves the memory to be freed here, not with the GIL.
    try {
      if (!index) index = read_key_index(path);
      return load_keys(index, device, policy, verify, progress ? &*progress : nullptr, memory);
    } catch (...) {
      memory.clear();
      throw;
    }
  });
  // An exception from the callback discards the whole result, even when every key was read. If the
  // read itself threw, this point is not reached and that exception is the one raised.
  if (progress && progress->error) {
    without_gil(path, [&] { memory.clear(); });
    throw std::move(*progress->error);
  }
  // Each allocation moves into its array, which leaves empty pointers in memory. Failed keys get
  // an array as well, so arrays and outcomes keep matching by position.
  for (auto& allocation : memory)
    result.arrays.push_back(device_array_object(std::move(allocation)));
  return result;
}

}  // namespace

void bind_load(nb::module_& m) {
  nb::class_<rtio::BulkFileOutcome>(m, "FileOutcome",
                                    "What became of one key file of a :func:`load`.")
      .def_ro("path", &rtio::BulkFileOutcome::path, "The key file.")
      .def_prop_ro(
          "status", [](const rtio::BulkFileOutcome& o) { return status_name(o.status); },
          "'read' (every byte in its array), 'failed' (tried, and it could not be opened or\n"
          "read, or it arrived with another CRC) or 'not_read' (never tried).")
      .def_ro("transport", &rtio::BulkFileOutcome::transport,
              "The transport that carried it: 'staged', 'mmap', 'gds', 'gds+mt' or\n"
              "'gds(fallback)'; empty when none was opened.")
      .def_ro("bytes", &rtio::BulkFileOutcome::bytes, "Bytes placed in device memory.")
      .def_ro("seconds", &rtio::BulkFileOutcome::seconds,
              "From the file's open to the end of its read.")
      .def_ro("fallback_reason", &rtio::BulkFileOutcome::fallback_reason,
              "Why GPUDirect Storage, though chosen, did not carry it; empty otherwise.")
      .def_ro("reason", &rtio::BulkFileOutcome::reason,
              "Why it failed or was not read, in the library's words; empty when it was read.")
      .def_ro("crc_checked", &rtio::BulkFileOutcome::crc_checked,
              "Whether its bytes arrived and their CRCs were computed (``verify=True``).")
      .def_ro("crc_ok", &rtio::BulkFileOutcome::crc_ok,
              "Checked, and :attr:`crc32` equals the index's.")
      .def_ro("crc32", &rtio::BulkFileOutcome::crc32,
              "The CRC-32 of bytes 64 to the end, as they are in device memory.")
      .def_ro("file_crc32", &rtio::BulkFileOutcome::file_crc32,
              "The CRC-32 of the whole file, as it is in device memory.")
      .def("__repr__", [](const rtio::BulkFileOutcome& o) {
        // Transport and reason appear only when they are not empty, so a good read through mmap
        // shows as <kesto_io.FileOutcome k0 read via 'mmap'>.
        std::string text = "<kesto_io.FileOutcome " + o.path + " " + status_name(o.status);
        if (!o.transport.empty()) text += " via '" + o.transport + "'";
        if (!o.reason.empty()) text += ": " + o.reason;
        return text + ">";
      });

  nb::class_<LoadResult>(
      m, "LoadResult",
      "What :func:`load` did: one :class:`FileOutcome` and one :class:`DeviceArray` per key, in\n"
      "the index's order.")
      .def_ro("ok", &LoadResult::ok, "Every key was read (and, verified, matches the index).")
      .def_ro("seconds", &LoadResult::seconds, "Wall-clock time of the read phase.")
      .def_ro("bytes", &LoadResult::bytes, "The sum of the keys' sizes, read or not.")
      .def_ro("transport", &LoadResult::transport,
              "The transport that read the first file of the first disk; empty when it was not\n"
              "read.")
      .def_ro("outcomes", &LoadResult::outcomes, "One :class:`FileOutcome` per key.")
      .def_ro("arrays", &LoadResult::arrays, nb::sig("def arrays(self) -> list[DeviceArray]"),
              "One :class:`DeviceArray` per key, holding the key file's bytes (undefined for a\n"
              "key that was not read).")
      .def_ro("index", &LoadResult::index, "The :class:`KeyIndex` that was loaded.")
      .def_prop_ro(
          "failed",
          [](const LoadResult& r) {
            // Built afresh from copies on each access. Both other statuses count: for read,
            // failed, not_read it returns the last two, in that order.
            std::vector<rtio::BulkFileOutcome> failed;
            std::copy_if(r.outcomes.begin(), r.outcomes.end(), std::back_inserter(failed),
                         [](const auto& o) { return o.status != rtio::BulkFileStatus::read; });
            return failed;
          },
          "The outcomes of the keys that were not read intact.")
      .def("__len__", [](const LoadResult& r) { return r.arrays.size(); })
      .def("__repr__", [](const LoadResult& r) {
        return std::string("<kesto_io.LoadResult ") + (r.ok ? "ok" : "FAILED") + ": " +
               std::to_string(r.arrays.size()) + " keys, " + std::to_string(r.bytes) +
               " bytes in " + std::to_string(r.seconds) + " s>";
      });

  m.def("load", &load, nb::arg("index"), nb::arg("device") = 0, nb::arg("policy") = "auto",
        nb::arg("verify") = true, nb::arg("progress") = nb::none(),
        nb::sig(
            "def load(index: str | os.PathLike | KeyIndex, device: int = 0, policy: str = 'auto', "
            "verify: bool = True, progress: typing.Callable[[int], object] | None = None) "
            "-> LoadResult"),
        "Loads every key of a key set into device memory of its own on ``device``.\n\n"
        "``index`` is the path of ``index.json`` or a :class:`KeyIndex`. The files are read by\n"
        "the bulk reader, one worker thread per disk of the index, through ``policy`` ('auto',\n"
        "'gds', 'staged' or 'mmap'); with ``verify`` each key's bytes 64 to the end are checked\n"
        "against the CRC-32 the index records, as they arrive. ``progress``, when given, is\n"
        "called with the bytes read so far after each file (from the reader's threads; totals\n"
        "only grow); what it raises is raised once the read is over.\n\n"
        "A key that could not be read, or arrived damaged, is named in the result's outcomes\n"
        "(``ok`` is then False); an index that cannot be read raises OSError or RuntimeError as\n"
        ":meth:`KeyIndex.read` does, memory that cannot be had RuntimeError. The GIL is released\n"
        "for the whole load, so several threads load at once.");
}

}  // namespace kesto_py
