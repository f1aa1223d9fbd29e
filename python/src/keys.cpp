// kesto_io.KeyIndex (index.json), kesto_io.KeyReader (one key file) and kesto_io.crc32.

#include "keys.h"

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <common/io/crc32.h>
#include <common/io/keystore/key_file.h>

#include "binding.h"
#include "transport.h"

namespace kesto_py {

namespace {

// An index names its files relative to its own folder, so that a set can be moved whole.
std::string found_from(const std::filesystem::path& folder, const std::string& recorded) {
  // For the folder "/keys", "d0/a.key" becomes "/keys/d0/a.key" and "../d1/a.key" becomes
  // "/d1/a.key"; an absolute path stays as recorded. An index opened as plain "index.json" has an
  // empty folder, and its records then stay relative to the working directory.
  const std::filesystem::path path(recorded);
  if (path.is_absolute() || folder.empty()) return recorded;
  // Only the text is tidied: the disk is not consulted, so symbolic links are not resolved and the
  // file need not exist.
  return (folder / path).lexically_normal().string();
}

// Lists the ids the caller asked for, to end the header error with. An id of 0 is left out, so 7
// and 0 give ", id0 7", and two zeros give an empty string.
std::string id_words(uint64_t id0, uint64_t id1) {
  std::string words;
  if (id0 != 0) words += ", id0 " + std::to_string(id0);
  if (id1 != 0) words += ", id1 " + std::to_string(id1);
  return words;
}

// Reads a key file section by section through one transport. reader_ holds the running state, such
// as the offset and the CRC, and the methods use it only inside transport_->locked() or
// transport_->inspect(). The order of the read calls decides which bytes each one gets.
class KeyReader {
 public:
  KeyReader(nb::handle source, uint64_t id0, uint64_t id1, const std::string& policy) {
    // A null result means that source is no Transport, and it is then taken as a path.
    transport_ = transport_of(source);
    if (transport_ != nullptr) {
      // Holds a reference to the Python object, because transport_ is only a raw pointer and does
      // not keep it alive.
      transport_object_ = nb::borrow(source);
    } else {
      const std::string path = nb::cast<std::filesystem::path>(source).string();
      transport_object_ = open_transport(path, "rb", rtio::IoLoc::device, policy_named(policy));
      transport_ = transport_of(transport_object_);
      owns_transport_ = true;
    }
    header_ = transport_->locked([&](rtio::IoTransport& t) {
      // reader_ keeps this pointer for the later section reads, so the transport has to stay alive
      // as long as this object; transport_object_ holds the reference for that.
      reader_.transport = &t;
      return reader_.read_header(id0, id1);
    });
    // Accepted key types start at 1, so a 0 in the returned header marks one that was not
    // accepted, and construction stops here.
    if (header_.key_type == 0) {
      throw nb::value_error((transport_->path() +
                             ": no key file header this reader accepts (magic \"KEHF\", version 1, "
                             "header size 64, key type 1 to 4" +
                             id_words(id0, id1) + ")")
                                .c_str());
    }
  }

  // Fills a std::string inside the locked body and makes the Python bytes only afterwards, so the
  // read itself does not write into a Python object.
  nb::bytes read_meta(size_t size) {
    std::string bytes(size, '\0');
    transport_->locked([&](rtio::IoTransport& t) {
      // Taken before the read, so that the error names where the section starts.
      const uint64_t at = reader_.offset;
      if (!reader_.read_meta(bytes.data(), size)) {
        transfer_failed(t, "reading " + std::to_string(size) + " bytes of metadata at offset " +
                               std::to_string(at));
      }
    });
    return nb::bytes(bytes.data(), bytes.size());
  }

  size_t read_data_into(nb::handle array, nb::handle size_arg) {
    auto view = view_of(array, Access::write, "read_data_into() destination");
    if (!view->device) throw nb::type_error("read_data_into() destination must be device memory");
    // Defaults to the whole destination. For 4096 bytes of device memory, size=1000 reads 1000
    // bytes and returns 1000, while size=5000 is refused before anything is read.
    size_t size = view->size;
    if (!size_arg.is_none()) {
      size = nb::cast<size_t>(size_arg);
      if (size > view->size) {
        throw nb::value_error(("read_data_into() destination holds " + std::to_string(view->size) +
                               " bytes, too few for " + std::to_string(size))
                                  .c_str());
      }
    }
    // Passes the view along with the pointer, so that read_data_to() can synchronise it before the
    // bytes arrive.
    read_data_to(view->ptr, size, view.get());
    return size;
  }

  nb::object read_data(size_t size, int device) {
    // Checked and allocated before the read, so a bad device number or a lack of memory fails with
    // the file offset unmoved, and the call can be repeated.
    auto allocation = without_gil(transport_->path(), [&] {
      check_device(device);
      return allocate_device(size, device, transport_->path());
    });
    // The memory is new, so there is no view to synchronise. If the read throws, the local
    // reference goes and the memory is freed; otherwise it moves into the DeviceArray.
    read_data_to(allocation->ptr, size, nullptr);
    return device_array_object(std::move(allocation));
  }

  bool validate_crc(nb::handle expected) {
    // An expected value from the caller replaces the header's CRC for this call only; header_ is
    // not changed.
    const uint32_t crc = expected.is_none() ? header_.crc32 : nb::cast<uint32_t>(expected);
    return transport_->inspect([&](rtio::IoTransport&) { return reader_.validate_crc(crc); });
  }

  const kesto::KeyFileHeader& header() const { return header_; }
  // This getter and the two after it ask through inspect() and do not read reader_ directly,
  // because the section reads change the same state under locked().
  uint64_t offset() {
    return transport_->inspect([&](rtio::IoTransport&) { return reader_.offset; });
  }
  uint32_t crc32() {
    return transport_->inspect([&](rtio::IoTransport&) { return reader_.crc.finalize(); });
  }
  bool crc_skipped() {
    return transport_->inspect([&](rtio::IoTransport&) { return reader_.crc_skipped; });
  }
  nb::object transport() const { return transport_object_; }
  const std::string& path() const { return transport_->path(); }

  // Does nothing for a borrowed transport: whoever passed it in decides when it closes.
  void close() {
    if (owns_transport_) transport_->close();
  }

 private:
  // The common end of both data reads. A null view means that the destination was allocated by
  // read_data(); a view from the caller is synchronised inside the locked body, right before the
  // bytes are written.
  void read_data_to(void* destination, size_t size, const MemoryView* view) {
    transport_->locked([&](rtio::IoTransport& t) {
      if (view != nullptr) view->synchronise();
      const uint64_t at = reader_.offset;
      if (!reader_.read_gpu_data(destination, size)) {
        transfer_failed(t, "reading " + std::to_string(size) + " bytes of key data at offset " +
                               std::to_string(at));
      }
    });
  }

  nb::object transport_object_;
  // Set in the constructor and used by the other methods without a null check.
  Transport* transport_ = nullptr;
  bool owns_transport_ = false;
  kesto::KeyReader reader_;
  // Kept from construction, so validate_crc() can fall back on its CRC without reading the header
  // again.
  kesto::KeyFileHeader header_;
};

// Computes the CRC of data alone, then joins it to value using the length of data. crc32(b"b",
// crc32(b"a")) thus equals crc32(b"ab"), and the default 0, the CRC of no bytes, gives the CRC of
// data itself.
uint32_t crc32_of(nb::handle data, uint32_t value) {
  auto view = view_of(data, Access::read, "crc32() data");
  return without_gil("", [&] {
    // Has to come before the bytes are read, or work still pending on them could change the
    // result.
    view->synchronise();
    const uint32_t crc = view->device ? rtio::Crc32::compute_gpu(view->ptr, view->size, 0)
                                      : rtio::Crc32::compute(view->ptr, view->size);
    return rtio::Crc32::combine(value, crc, view->size);
  });
}

}  // namespace

// Throws plain C++ exceptions, since the binding calls it with the GIL released. The result keeps
// the index as parsed and adds lists with the paths already resolved.
std::shared_ptr<KeyIndex> read_key_index(const std::string& path) {
  auto result = std::make_shared<KeyIndex>();
  result->path = path;
  bool ok = false;
  std::string logged;
  {
    // Lives just for the parse. The first message is copied out before the scope ends, and becomes
    // the exception's text if the index turns out to be unreadable.
    LoggedErrors errors;
    ok = kesto::read_galois_key_index(path, result->index);
    logged = errors.first();
  }
  if (!ok) {
    // The parse reports only success or failure, so the cause is looked up afterwards: a failing
    // stat gives an error with its errno, and a file that is there leads to the runtime_error
    // below.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      // Saved at once, since later calls may overwrite errno.
      const int error = errno;
      throw ErrnoException(error, std::strerror(error), path);
    }
    // stat succeeds on a folder and sets no errno, so EISDIR is supplied here.
    if (S_ISDIR(info.st_mode)) throw ErrnoException(EISDIR, std::strerror(EISDIR), path);
    throw std::runtime_error(logged.empty() ? path + ": not a readable key index" : logged);
  }
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  for (const auto& disk : result->index.disk_paths)
    result->disks.push_back(found_from(folder, disk));
  // The entries come from relin_keys and keep its order, so keys[i] describes relin_keys[i]. Both
  // the recorded name and the resolved path are stored.
  for (const auto& key : result->index.relin_keys) {
    result->keys.push_back({key.file, found_from(folder, key.file), key.disk, key.slot, key.offset,
                            key.size, key.nk, key.crc32});
  }
  return result;
}

void bind_keys(nb::module_& m) {
  nb::class_<KeyEntry>(m, "KeyEntry", "One key record of a :class:`KeyIndex`.")
      .def_ro("file", &KeyEntry::file, "The key file as the index records it.")
      .def_ro("path", &KeyEntry::path,
              "The key file, found from the index's folder when the record is relative.")
      .def_ro("disk", &KeyEntry::disk, "The number of the disk that holds it.")
      .def_ro("slot", &KeyEntry::slot, "Its slot number.")
      .def_ro("offset", &KeyEntry::offset, "The key's byte offset in its file.")
      .def_ro("size", &KeyEntry::size, "The key's length in bytes.")
      .def_ro("nk", &KeyEntry::nk, "The count stored with the key.")
      .def_ro("crc32", &KeyEntry::crc32,
              "The CRC-32 the index records: of the key file's bytes 64 to the end.")
      .def("__repr__", [](const KeyEntry& e) {
        // The prefix, eight digits and the closing zero take 11 of the 16 bytes.
        char crc[16];
        std::snprintf(crc, sizeof crc, "0x%08X", e.crc32);
        return "<kesto_io.KeyEntry " + e.file + " " + std::to_string(e.size) + " bytes crc32 " +
               crc + ">";
      });

  // Has no Python constructor, so read() is how Python code makes one. The scalar properties come
  // from the parsed index, while disk_paths and keys come from the resolved lists that
  // read_key_index() built.
  nb::class_<KeyIndex>(
      m, "KeyIndex",
      "A key set's index (``index.json``): its encryption parameters, its disks and one\n"
      ":class:`KeyEntry` per key.")
      .def_static(
          "read",
          [](const std::filesystem::path& path) {
            // The parse works on this C++ string with the GIL released, so other Python threads
            // can go on during the file access.
            const std::string p = path.string();
            return without_gil(p, [&] { return read_key_index(p); });
          },
          nb::arg("path"),
          "Reads the index at ``path``. Raises OSError (with errno and the path) when the file\n"
          "cannot be reached, RuntimeError with the reader's words when it holds no index\n"
          "(malformed JSON, no keys, missing parameters).")
      .def_prop_ro(
          "path", [](const KeyIndex& i) { return i.path; }, "The file it was read from.")
      .def_prop_ro(
          "version", [](const KeyIndex& i) { return i.index.version; }, "The format version.")
      .def_prop_ro(
          "poly_modulus_degree", [](const KeyIndex& i) { return i.index.poly_modulus_degree; },
          "N, the polynomial modulus degree.")
      .def_prop_ro(
          "coeff_modulus_size", [](const KeyIndex& i) { return i.index.coeff_modulus_size; },
          "L, the number of coefficient moduli.")
      .def_prop_ro(
          "parms_id",
          [](const KeyIndex& i) {
            const auto& w = i.index.parms_id;
            return nb::make_tuple(w[0], w[1], w[2], w[3]);
          },
          "The four words of the parameter set's id.")
      .def_prop_ro(
          "galois_elts", [](const KeyIndex& i) { return i.index.galois_elts; },
          "The Galois elements.")
      .def_prop_ro(
          "key_component_bytes", [](const KeyIndex& i) { return i.index.key_component_bytes; },
          "Bytes per key component.")
      .def_prop_ro(
          "disk_paths", [](const KeyIndex& i) { return i.disks; },
          "The disks' mount paths, found from the index's folder when relative.")
      .def_prop_ro(
          "keys", [](const KeyIndex& i) { return i.keys; },
          "One :class:`KeyEntry` per key, in order.")
      .def_prop_ro(
          "total_bytes",
          [](const KeyIndex& i) {
            // Summed in 64 bits again on each access; without keys it is 0.
            uint64_t total = 0;
            for (const auto& key : i.keys) total += key.size;
            return total;
          },
          "The sum of the keys' sizes.")
      .def("__len__", [](const KeyIndex& i) { return i.keys.size(); })
      .def("__repr__", [](const KeyIndex& i) {
        return "<kesto_io.KeyIndex " + i.path + ": " + std::to_string(i.keys.size()) + " keys on " +
               std::to_string(i.disks.size()) + " disks>";
      });

  nb::class_<kesto::KeyFileHeader>(m, "KeyFileHeader", "The 64-byte header of a key file.")
      .def_prop_ro(
          "magic", [](const kesto::KeyFileHeader& h) { return h.magic; },
          "0x4648454B, \"KEHF\" on disk.")
      .def_prop_ro(
          "version", [](const kesto::KeyFileHeader& h) { return h.version; }, "1.")
      .def_prop_ro(
          "key_type", [](const kesto::KeyFileHeader& h) { return h.key_type; },
          "1 to 4, meaning defined by the writer.")
      .def_prop_ro(
          "header_size", [](const kesto::KeyFileHeader& h) { return h.header_size; }, "64.")
      .def_prop_ro(
          "id0", [](const kesto::KeyFileHeader& h) { return h.id0; }, "The first id.")
      .def_prop_ro(
          "id1", [](const kesto::KeyFileHeader& h) { return h.id1; }, "The second id.")
      .def_prop_ro(
          "caller_defined",
          [](const kesto::KeyFileHeader& h) {
            // The length is passed explicitly, so zero bytes inside the field are kept and do not
            // end the result early.
            return nb::bytes(reinterpret_cast<const char*>(h.caller_defined),
                             sizeof h.caller_defined);
          },
          "The 32 bytes the writer defines (kesto-io generate: the metadata and data lengths,\n"
          "little-endian uint64 each).")
      .def_prop_ro(
          "crc32", [](const kesto::KeyFileHeader& h) { return h.crc32; },
          "The CRC-32 of bytes 64 to the end; 0 when the writer could not compute it.");

  nb::class_<KeyReader>(
      m, "KeyReader",
      "Reads one key file: its header on construction, then the sections in the order and with\n"
      "the lengths the writer used (metadata into host memory, data into device memory), then\n"
      ":meth:`validate_crc`. A context manager that closes the file it opened.")
      .def(nb::init<nb::handle, uint64_t, uint64_t, const std::string&>(), nb::arg("source"),
           nb::arg("id0") = 0, nb::arg("id1") = 0, nb::arg("policy") = "auto",
           nb::sig("def __init__(self, source: str | os.PathLike | Transport, id0: int = 0, "
                   "id1: int = 0, policy: str = 'auto') -> None"),
           "Opens ``source`` (a path, read through ``policy``; or an open :class:`Transport`,\n"
           "borrowed) and reads its header, which must name ``id0`` and ``id1`` unless they are\n"
           "0. Raises ValueError for a header that is not one, OSError when the file cannot be\n"
           "opened.")
      .def_prop_ro("header", &KeyReader::header, "The file's :class:`KeyFileHeader`.")
      .def("read_meta", &KeyReader::read_meta, nb::arg("size"),
           "Reads the next ``size`` bytes into new ``bytes``.")
      .def("read_data", &KeyReader::read_data, nb::arg("size"), nb::arg("device") = 0,
           nb::sig("def read_data(self, size: int, device: int = 0) -> DeviceArray"),
           "Reads the next ``size`` bytes into a new :class:`DeviceArray` on ``device``.")
      .def("read_data_into", &KeyReader::read_data_into, nb::arg("array"),
           nb::arg("size") = nb::none(),
           "Reads the next ``size`` bytes (default: all of ``array``) into device memory that\n"
           "``array`` exports; returns the count.")
      .def("validate_crc", &KeyReader::validate_crc, nb::arg("expected") = nb::none(),
           "Whether the sections read so far match ``expected`` (default: the header's CRC).\n"
           "Also true when the file carries no CRC (0) and when GPUDirect Storage carried a\n"
           "device read (:attr:`crc_skipped`).")
      .def_prop_ro("offset", &KeyReader::offset, "The file offset of the next section read.")
      .def_prop_ro("crc32", &KeyReader::crc32, "The CRC-32 of the sections read so far.")
      .def_prop_ro("crc_skipped", &KeyReader::crc_skipped,
                   "Whether GPUDirect Storage carried a device read, so no CRC was taken.")
      .def_prop_ro("transport", &KeyReader::transport, nb::sig("def transport(self) -> Transport"),
                   "The :class:`Transport` it reads through.")
      .def_prop_ro("path", &KeyReader::path, "The key file's path.")
      .def("close", &KeyReader::close, "Closes the file when the reader opened it.")
      .def(
          "__enter__", [](nb::handle self) { return nb::borrow(self); },
          nb::sig("def __enter__(self) -> KeyReader"))
      .def(
          "__exit__",
          [](KeyReader& self, nb::handle, nb::handle, nb::handle) {
            // Returning false lets an exception raised in the with block carry on to the caller.
            self.close();
            return false;
          },
          nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none());

  // For data that comes in pieces, pass each result as value to the next call; the default 0
  // starts a new sum.
  m.def("crc32", &crc32_of, nb::arg("data"), nb::arg("value") = 0,
        "The standard CRC-32 (zlib's) of ``data``: host memory with the buffer protocol, or\n"
        "device memory exporting ``__cuda_array_interface__`` or DLPack (copied back in chunks).\n"
        "``value`` is the CRC of bytes that come before, as for ``zlib.crc32``.");
}

}  // namespace kesto_py
