#include "common/io/keystore/galois_key_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/io/detail/unique_fd.h"

namespace kesto {

namespace {

using nlohmann::json;
using RelinKeyEntry = GaloisKeyIndex::RelinKeyEntry;

// ---- Writing ---------------------------------------------------------------------------

std::string crc32_text(uint32_t crc) { return crc == 0 ? "0x0" : fmt::format("0x{:08X}", crc); }

json relin_key_json(const RelinKeyEntry& key) {
  json object;
  object["file"] = key.file;
  object["disk"] = key.disk;
  if (key.slot > 0) object["slot"] = key.slot;
  object["size"] = key.size;
  object["nk"] = key.nk;
  object["crc32"] = crc32_text(key.crc32);
  if (key.offset != 0) object["offset"] = key.offset;
  return object;
}

json index_json(const GaloisKeyIndex& index) {
  json doc;
  doc["version"] = index.version;
  doc["poly_modulus_degree"] = index.poly_modulus_degree;
  doc["coeff_modulus_size"] = index.coeff_modulus_size;
  json& parms_id = doc["parms_id"] = json::array();
  for (uint64_t word : index.parms_id) parms_id.push_back(word);
  doc["galois_elts"] = index.galois_elts;
  doc["disk_paths"] = index.disk_paths;
  doc["key_component_bytes"] = index.key_component_bytes;
  json& relin_keys = doc["relin_keys"] = json::array();
  for (const RelinKeyEntry& key : index.relin_keys) relin_keys.push_back(relin_key_json(key));
  return doc;
}

std::string error_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);  // the GNU form returns the text
}

// Permissions for the file that replaces `path`: those of the file there now, or for a new
// file those that creating it gives (0666 less the umask, which open() applies itself).
struct Permissions {
  bool keep_existing = false;
  mode_t mode = 0666;
};

Permissions permissions_for(const std::string& path) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) return {};
  return {true, static_cast<mode_t>(existing.st_mode & 07777)};
}

// A new file beside `target`, renamed over it by commit() and removed if it never is. The
// target stays as it was until the rename, which replaces it in one step.
class ReplacementFile {
 public:
  explicit ReplacementFile(const std::string& target) : target_(target) {
    static std::atomic<unsigned> counter{0};
    const Permissions permissions = permissions_for(target);
    // O_EXCL: a name some other writer holds is never taken over, only skipped.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = fmt::format("{}.tmp.{}.{}", target, ::getpid(), counter.fetch_add(1));
      fd_ = rtio::detail::UniqueFd(
          ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions.mode));
      if (fd_.valid()) {
        path_ = std::move(candidate);
        break;
      }
      if (errno != EEXIST) break;
    }
    if (fd_.valid() && permissions.keep_existing && ::fchmod(fd_.get(), permissions.mode) != 0) {
      discard();
    }
  }
  ~ReplacementFile() {
    if (!committed_) discard();
  }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  bool is_open() const { return fd_.valid(); }

  // Writes all of `text`, syncs and closes the file, then renames it over the target.
  // Returns 0, or the errno of the step that failed.
  int commit(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0 ? EIO : errno;
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd_.get()) != 0 || fd_.close() != 0) return errno;
    if (::rename(path_.c_str(), target_.c_str()) != 0) return errno;
    committed_ = true;
    return 0;
  }

 private:
  void discard() {
    if (path_.empty()) return;
    fd_.reset();
    ::unlink(path_.c_str());
    path_.clear();
  }

  std::string target_;
  std::string path_;
  rtio::detail::UniqueFd fd_;
  bool committed_ = false;
};

// ---- Reading ---------------------------------------------------------------------------

// Throws the JSON library's type error unless `value` is of the type `is` tests for.
void require(const json& value, bool (json::*is)() const noexcept, const char* type) {
  if (!(value.*is)()) {
    throw json::type_error::create(
        302, fmt::format("type must be {}, but is {}", type, value.type_name()), &value);
  }
}

// `value` as an integer of type T. The JSON library converts a negative number into an
// unsigned type by wrapping it around, and a floating-point number beyond T's range not at
// all (undefined behaviour): both are refused here. The name of `key` goes into the message.
template <typename T>
T integer_of(const json& value, const char* key) {
  static_assert(std::is_integral_v<T>);
  bool fits = true;
  if (value.is_number_float()) {
    const double number = value.get<double>();
    const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);  // T's maximum + 1
    fits = std::is_signed_v<T> ? number > -limit - 1.0 && number < limit : number >= 0.0 && number < limit;
  } else if (std::is_unsigned_v<T> && value.is_number_integer() && !value.is_number_unsigned()) {
    fits = value.get<int64_t>() >= 0;
  }
  if (!fits) {
    throw std::out_of_range(fmt::format("{} in \"{}\" does not fit a{} {}-bit field", value.dump(), key,
                                        std::is_signed_v<T> ? " signed" : "n unsigned",
                                        std::numeric_limits<T>::digits + std::is_signed_v<T>));
  }
  return value.get<T>();
}

// Member `key` of `object`, which is an object; null when absent.
const json* member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

template <typename T>
T integer_member(const json& object, const char* key, T absent) {
  const json* value = member(object, key);
  return value == nullptr ? absent : integer_of<T>(*value, key);
}

// A hexadecimal text (with or without "0x") of which the low 32 bits count, or a number.
uint32_t crc32_member(const json& object) {
  const json* value = member(object, "crc32");
  if (value == nullptr) return 0;
  if (!value->is_string()) return integer_of<uint32_t>(*value, "crc32");
  const auto& text = value->get_ref<const std::string&>();
  return text.empty() ? 0 : static_cast<uint32_t>(std::stoul(text, nullptr, 16));
}

RelinKeyEntry relin_key_of(const json& object) {
  require(object, &json::is_object, "object");
  RelinKeyEntry key;
  if (const json* file = member(object, "file")) key.file = file->get<std::string>();
  key.disk = integer_member<int32_t>(object, "disk", key.disk);
  key.slot = integer_member<int32_t>(object, "slot", key.slot);
  key.offset = integer_member<uint64_t>(object, "offset", key.offset);
  key.size = integer_member<uint64_t>(object, "size", key.size);
  key.nk = integer_member<uint64_t>(object, "nk", key.nk);
  key.crc32 = crc32_member(object);
  return key;
}

// Stores the members of `doc` into `index` one by one, so that a failure part-way leaves the
// members before it stored.
void fill_index(const json& doc, GaloisKeyIndex& index) {
  require(doc, &json::is_object, "object");
  index.version = integer_member<uint32_t>(doc, "version", 1);
  index.poly_modulus_degree = integer_member<uint64_t>(doc, "poly_modulus_degree", 0);
  index.coeff_modulus_size = integer_member<uint64_t>(doc, "coeff_modulus_size", 0);
  if (const json* parms_id = member(doc, "parms_id"); parms_id != nullptr && parms_id->is_array()) {
    for (size_t i = 0; i < parms_id->size() && i < index.parms_id.size(); ++i) {
      index.parms_id[i] = integer_of<uint64_t>((*parms_id)[i], "parms_id");
    }
  }
  index.galois_elts.clear();
  if (const json* elts = member(doc, "galois_elts")) {
    require(*elts, &json::is_array, "array");
    index.galois_elts.reserve(elts->size());
    for (const json& elt : *elts) index.galois_elts.push_back(integer_of<uint32_t>(elt, "galois_elts"));
  }
  index.key_component_bytes = integer_member<uint64_t>(doc, "key_component_bytes", 0);
  const json* disk_paths = member(doc, "disk_paths");
  index.disk_paths = disk_paths == nullptr ? std::vector<std::string>{}
                                           : disk_paths->get<std::vector<std::string>>();
  index.relin_keys.clear();
  if (const json* keys = member(doc, "relin_keys"); keys != nullptr && keys->is_array()) {
    index.relin_keys.reserve(keys->size());
    for (const json& key : *keys) index.relin_keys.push_back(relin_key_of(key));
  }
}

}  // namespace

bool write_galois_key_index(const std::string& path, const GaloisKeyIndex& index) {
  try {
    // The whole text first: a string that is not valid UTF-8 fails here, before any file.
    const std::string text = index_json(index).dump(2) + '\n';
    ReplacementFile file(path);
    if (!file.is_open()) {
      spdlog::error("[kms] Cannot open index.json for writing: {}", path);
      return false;
    }
    if (const int error = file.commit(text); error != 0) {
      spdlog::error("[kms] Failed to write index.json: {}", error_text(error));
      return false;
    }
    spdlog::info("[kms] Wrote {} ({} relin keys, {} disks)", path, index.relin_keys.size(),
                 index.disk_paths.size());
    return true;
  } catch (const std::exception& error) {
    spdlog::error("[kms] Failed to write index.json: {}", error.what());
    return false;
  }
}

bool read_galois_key_index(const std::string& path, GaloisKeyIndex& index) {
  std::ifstream in(path);
  if (!in) {
    spdlog::error("[kms] Cannot open index.json: {}", path);
    return false;
  }
  try {
    json doc;
    in >> doc;  // one value; whatever follows it is not read
    in.close();
    fill_index(doc, index);
    if (index.relin_keys.empty()) {
      spdlog::error("[kms] index.json has no relin_keys entries");
      return false;
    }
    if (index.poly_modulus_degree == 0 || index.coeff_modulus_size == 0) {
      spdlog::error("[kms] index.json missing poly_modulus_degree or coeff_modulus_size");
      return false;
    }
    spdlog::info("[kms] Read {} (version={}, N={}, L={}, {} relin keys, {} disks)", path, index.version,
                 index.poly_modulus_degree, index.coeff_modulus_size, index.relin_keys.size(),
                 index.disk_paths.size());
    return true;
  } catch (const std::exception& error) {
    spdlog::error("[kms] Failed to read index.json: {}", error.what());
    return false;
  }
}

}  // namespace kesto
