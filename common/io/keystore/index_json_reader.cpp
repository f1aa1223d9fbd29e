#include "common/io/keystore/index_json_reader.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace kesto::detail {
namespace {

using nlohmann::json;
using RelinKeyEntry = GaloisKeyIndex::RelinKeyEntry;

// Throws the JSON library's type error unless `value` is of the type `is` tests for.
void require(const json& value, bool (json::*is)() const noexcept, const char* type) {
  if (!(value.*is)()) {
    throw json::type_error::create(
        302, fmt::format("type must be {}, but is {}", type, value.type_name()), &value);
  }
}

// Whether the number `value` fits T. The JSON library would wrap an integer beyond T around
// (4294967297 into 32 bits reads as 1, 3000000000 into a signed 32-bit field as a negative
// number), and convert a floating-point number beyond T's range not at all (undefined
// behaviour).
template <typename T>
bool fits(const json& value) {
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (value.is_number_float()) {
    const double number = value.get<double>();
    const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);  // T's maximum + 1
    return std::is_signed_v<T> ? number > -limit - 1.0 && number < limit
                               : number >= 0.0 && number < limit;
  }
  if (value.is_number_unsigned()) return value.get<uint64_t>() <= max;
  const int64_t number = value.get<int64_t>();
  if (number >= 0) return static_cast<uint64_t>(number) <= max;
  return std::is_signed_v<T> && number >= static_cast<int64_t>(std::numeric_limits<T>::min());
}

// `value` as an integer of type T: a number that fits T, a fraction cut off. Anything else
// fails, a boolean too: the JSON library would read true as 1 into a 32-bit field but refuse
// it for a 64-bit one, and a boolean is no number in JSON. The name of `key` goes into the
// message of a number that does not fit.
template <typename T>
T integer_of(const json& value, const char* key) {
  static_assert(std::is_integral_v<T>);
  require(value, &json::is_number, "number");
  if (!fits<T>(value)) {
    throw std::out_of_range(fmt::format("{} in \"{}\" does not fit a{} {}-bit field", value.dump(),
                                        key, std::is_signed_v<T> ? " signed" : "n unsigned",
                                        std::numeric_limits<T>::digits + std::is_signed_v<T>));
  }
  return value.get<T>();
}

// A CRC text: hexadecimal, with or without "0x", of which the low 32 bits count.
uint32_t crc32_of_text(const std::string& text) {
  return text.empty() ? 0 : static_cast<uint32_t>(std::stoul(text, nullptr, 16));
}

// Runs `convert`, keeping the error it raises (the JSON library's, or a number or CRC text
// out of range) in `error`, to be raised when the member's turn comes. Anything else, such as
// std::bad_alloc, ends the read at once.
template <typename Convert>
void keep_error(std::exception_ptr& error, Convert convert) {
  try {
    convert();
  } catch (const json::exception&) {
    error = std::current_exception();
  } catch (const std::logic_error&) {
    error = std::current_exception();
  }
}

// ---- Reading: the file ------------------------------------------------------------------

}  // namespace

rtio::detail::UniqueFd open_regular_file(const std::string& path) {
  rtio::detail::UniqueFd fd = rtio::detail::UniqueFd::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  struct stat status {};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return fd;
}

namespace {

// No member of an index needs a longer string than a path.
constexpr size_t kMaxStringBytes = PATH_MAX;
// The text of one token may hold a string of that many bytes, each written as an escape.
constexpr uint64_t kMaxTokenBytes = 6 * uint64_t{kMaxStringBytes};
// An index nests three deep; the rest is room for members no one reads.
constexpr size_t kMaxDepth = 512;

// Watches the text go by, byte by byte, and ends the read at the first token longer than any
// index needs, or nesting deeper than it could need, before the JSON library has buffered
// more than that: it holds a token whole while it lexes it, and a level of nesting per
// container, however large the file. Follows JSON's lexical rules only as far as telling
// strings (with their escapes) from the rest takes; the parser checks everything else.
class TokenBounds {
 public:
  void see(char c, uint64_t offset) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        run_ = 0;
        return;
      }
      grow(offset);
      return;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        run_ = 0;
        return;
      case '{':
      case '[':
        if (++depth_ > kMaxDepth) {
          throw std::length_error(
              fmt::format("JSON nested deeper than {} at byte {}", kMaxDepth, offset));
        }
        run_ = 0;
        return;
      case '}':
      case ']':
        depth_ -= depth_ > 0 ? 1 : 0;
        run_ = 0;
        return;
      case ',':
      case ':':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        run_ = 0;
        return;
      default:
        grow(offset);
    }
  }

 private:
  void grow(uint64_t offset) {
    if (++run_ > kMaxTokenBytes) {
      throw std::length_error(
          fmt::format("a JSON token longer than {} bytes at byte {}", kMaxTokenBytes, offset));
    }
  }

  bool in_string_ = false;
  bool escaped_ = false;
  uint64_t run_ = 0;  // bytes of the token so far
  size_t depth_ = 0;
};

// The bytes of an open file, read a block at a time as the parser asks for them: memory holds
// one block of the file, never the whole of it.
class FileBytes {
 public:
  explicit FileBytes(int fd) : fd_(fd), block_(new char[kBlockSize]) {}

  // Whether no bytes are left. Throws std::runtime_error with the system's text when the
  // file cannot be read.
  bool exhausted() { return next_ == end_ && !refill(); }
  char current() const { return *next_; }
  // Throws std::length_error when the byte passed ends the bounds of TokenBounds.
  void advance() {
    bounds_.see(*next_, offset_++);
    ++next_;
  }

 private:
  static constexpr size_t kBlockSize = size_t{64} << 10;

  bool refill() {
    if (at_end_) return false;
    ssize_t n = 0;
    do {
      n = ::read(fd_, block_.get(), kBlockSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::system_error(errno, std::generic_category());
    next_ = block_.get();
    end_ = next_ + n;
    at_end_ = n == 0;
    return !at_end_;
  }

  int fd_;
  std::unique_ptr<char[]> block_;
  const char* next_ = nullptr;
  const char* end_ = nullptr;
  bool at_end_ = false;
  uint64_t offset_ = 0;  // of the next byte in the file
  TokenBounds bounds_;
};

// An input iterator over FileBytes, the form of input the JSON library streams from; the
// default-constructed one is the end.
class FileByteIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  FileByteIterator() = default;
  explicit FileByteIterator(FileBytes& bytes) : bytes_(&bytes) {}

  char operator*() const { return bytes_->current(); }
  FileByteIterator& operator++() {
    bytes_->advance();
    return *this;
  }
  FileByteIterator operator++(int) {
    FileByteIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const FileByteIterator& other) const { return at_end() == other.at_end(); }
  bool operator!=(const FileByteIterator& other) const { return !(*this == other); }

 private:
  bool at_end() const { return bytes_ == nullptr || bytes_->exhausted(); }

  FileBytes* bytes_ = nullptr;
};

// ---- Reading: the members ---------------------------------------------------------------

// The members of an index, in the order fill() stores them.
enum class Member {
  version,
  poly_modulus_degree,
  coeff_modulus_size,
  parms_id,
  galois_elts,
  key_component_bytes,
  disk_paths,
  relin_keys,
  unknown,
};

// The fields of a key record, in the order their errors count.
enum class Field { file, disk, slot, offset, size, nk, crc32, unknown };
constexpr size_t kFields = static_cast<size_t>(Field::unknown);

Member member_named(std::string_view name) {
  static constexpr std::pair<std::string_view, Member> kMembers[] = {
      {"version", Member::version},
      {"poly_modulus_degree", Member::poly_modulus_degree},
      {"coeff_modulus_size", Member::coeff_modulus_size},
      {"parms_id", Member::parms_id},
      {"galois_elts", Member::galois_elts},
      {"key_component_bytes", Member::key_component_bytes},
      {"disk_paths", Member::disk_paths},
      {"relin_keys", Member::relin_keys},
  };
  for (const auto& [text, member] : kMembers) {
    if (name == text) return member;
  }
  return Member::unknown;
}

Field field_named(std::string_view name) {
  static constexpr std::string_view kNames[kFields] = {"file", "disk", "slot", "offset",
                                                       "size", "nk",   "crc32"};
  for (size_t i = 0; i < kFields; ++i) {
    if (name == kNames[i]) return static_cast<Field>(i);
  }
  return Field::unknown;
}

void raise(const std::exception_ptr& error) {
  if (error) std::rethrow_exception(error);
}

// An integer member as read: absent, or its value, or the error reading it raised.
template <typename T>
struct IntegerMember {
  bool present = false;
  T value{};
  std::exception_ptr error;

  T value_or(T absent) const {
    if (!present) return absent;
    raise(error);
    return value;
  }
};

// A list member as read: the elements up to the first that failed, and its error.
template <typename T>
struct ListMember {
  std::vector<T> values;
  std::exception_ptr error;
};

// The words of "parms_id" as read, when it is an array: those up to the first that failed
// (at most 4), and its error.
struct ParmsIdMember {
  std::array<uint64_t, 4> words{};
  size_t stored = 0;    // words read
  size_t elements = 0;  // elements seen
  std::exception_ptr error;
};

// Refuses a string longer than any member takes.
void check_length(const std::string& text) {
  if (text.size() > kMaxStringBytes) {
    throw std::length_error(
        fmt::format("a JSON string of {} bytes, longer than any member takes ({})", text.size(),
                    kMaxStringBytes));
  }
}

// Reads an index in one pass over its text, as the JSON library's SAX parser reports it, into
// the members below and nothing else: the values of members it does not know, also inside
// key records, are passed over as they go by. A value of the wrong type or range does not end
// the read: its error is kept and raised in fill(), in the member's turn, once the whole text
// has parsed.
// So a text that does not parse leaves the index untouched, and a failing member leaves those
// before it stored, whatever their order in the text. A member given twice counts with its
// last value alone, as in a JSON object.
class IndexReader {
 public:
  // Parses one JSON value from `fd`; what follows it is not read. Throws the JSON library's
  // parse errors, and std::runtime_error when the file cannot be read.
  void parse(int fd) {
    FileBytes bytes(fd);
    json::sax_parse(FileByteIterator(bytes), FileByteIterator(), this, json::input_format_t::json,
                    /*strict=*/false);
  }

  // Stores what was read into `index` member by member in a fixed order, and throws the
  // error of the first member that has one: the members before it are stored, the failing
  // one as far as it was read (the Galois elements and the disk paths not at all, each being
  // one list), those after it untouched.
  void fill(GaloisKeyIndex& index) {
    raise(not_an_object_);
    index.version = version_.value_or(1);
    index.poly_modulus_degree = poly_modulus_degree_.value_or(0);
    index.coeff_modulus_size = coeff_modulus_size_.value_or(0);
    std::copy_n(parms_id_.words.begin(), parms_id_.stored, index.parms_id.begin());
    raise(parms_id_.error);
    raise(galois_elts_.error);
    index.galois_elts = std::move(galois_elts_.values);
    index.key_component_bytes = key_component_bytes_.value_or(0);
    raise(disk_paths_.error);
    index.disk_paths = std::move(disk_paths_.values);
    index.relin_keys = std::move(relin_keys_.values);
    raise(relin_keys_.error);
  }

  // The JSON library's SAX events.
  bool null() { return skipping() || take(json(nullptr)); }
  bool boolean(bool value) { return skipping() || take(json(value)); }
  bool number_integer(json::number_integer_t value) { return skipping() || take(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return skipping() || take(json(value)); }
  bool number_float(json::number_float_t value, const std::string&) {
    return skipping() || take(json(value));
  }
  bool string(std::string& text) {
    check_length(text);
    return skipping() || take_string(text);
  }
  bool binary(json::binary_t&) { return true; }  // JSON text has none
  bool start_object(std::size_t) { return start(json::value_t::object); }
  bool start_array(std::size_t) { return start(json::value_t::array); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool key(std::string& name);

  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  // Where the next value goes.
  enum class Place { document, index, parms_id, galois_elts, disk_paths, relin_keys, key, done };

  bool skipping() const { return skipped_depth_ > 0; }
  bool start(json::value_t type);
  bool end();
  bool enter(json::value_t type);
  bool take(const json& value);
  bool take_string(const std::string& text);
  void take_member(const json& value);
  void take_field(const json& value);
  void forget(Member member);
  void finish_key();

  Place place_ = Place::document;
  size_t skipped_depth_ = 0;  // containers open in a value being passed over
  Member member_ = Member::unknown;
  Field field_ = Field::unknown;

  std::exception_ptr not_an_object_;
  IntegerMember<uint32_t> version_;
  IntegerMember<uint64_t> poly_modulus_degree_;
  IntegerMember<uint64_t> coeff_modulus_size_;
  ParmsIdMember parms_id_;
  ListMember<uint32_t> galois_elts_;
  IntegerMember<uint64_t> key_component_bytes_;
  ListMember<std::string> disk_paths_;
  ListMember<RelinKeyEntry> relin_keys_;

  RelinKeyEntry key_;                                   // the key record being read
  std::array<std::exception_ptr, kFields> key_errors_;  // of its fields
};

bool IndexReader::key(std::string& name) {
  check_length(name);
  if (skipping()) return true;
  if (place_ == Place::index) {
    member_ = member_named(name);
    forget(member_);
  } else if (place_ == Place::key) {
    field_ = field_named(name);
    if (field_ != Field::unknown) key_errors_[static_cast<size_t>(field_)] = nullptr;
  }
  return true;
}

// Drops what an earlier occurrence of `member` gave.
void IndexReader::forget(Member member) {
  switch (member) {
    case Member::version:
      version_ = {true, 0, nullptr};
      break;
    case Member::poly_modulus_degree:
      poly_modulus_degree_ = {true, 0, nullptr};
      break;
    case Member::coeff_modulus_size:
      coeff_modulus_size_ = {true, 0, nullptr};
      break;
    case Member::key_component_bytes:
      key_component_bytes_ = {true, 0, nullptr};
      break;
    case Member::parms_id:
      parms_id_ = {};
      break;
    case Member::galois_elts:
      galois_elts_.values.clear(), galois_elts_.error = nullptr;
      break;
    case Member::disk_paths:
      disk_paths_.values.clear(), disk_paths_.error = nullptr;
      break;
    case Member::relin_keys:
      relin_keys_.values.clear(), relin_keys_.error = nullptr;
      break;
    case Member::unknown:
      break;
  }
}

bool IndexReader::start(json::value_t type) {
  if (skipping()) {
    ++skipped_depth_;
  } else if (!enter(type)) {
    take(json(type));  // an empty container of that type: what matters is what its type gives
    skipped_depth_ = 1;
  }
  return true;
}

// Opens a container the reader reads into, when the next value goes there; false otherwise.
bool IndexReader::enter(json::value_t type) {
  const bool array = type == json::value_t::array;
  const auto go = [this](Place place) {
    place_ = place;
    return true;
  };
  switch (place_) {
    case Place::document:
      return !array && go(Place::index);
    case Place::index:
      if (!array) return false;
      if (member_ == Member::parms_id) return go(Place::parms_id);
      if (member_ == Member::galois_elts) return go(Place::galois_elts);
      if (member_ == Member::disk_paths) return go(Place::disk_paths);
      if (member_ == Member::relin_keys) return go(Place::relin_keys);
      return false;
    case Place::relin_keys:
      if (array || relin_keys_.error) return false;
      key_ = RelinKeyEntry{};
      key_errors_ = {};
      return go(Place::key);
    default:
      return false;
  }
}

bool IndexReader::end() {
  if (skipping()) {
    --skipped_depth_;
    return true;
  }
  switch (place_) {
    case Place::key:
      finish_key();
      place_ = Place::relin_keys;
      break;
    case Place::index:
      place_ = Place::done;
      break;
    default:
      place_ = Place::index;  // the end of a list member
      break;
  }
  return true;
}

// Appends the key record just read, or keeps the error of its first failing field.
void IndexReader::finish_key() {
  for (const std::exception_ptr& error : key_errors_) {
    if (error) {
      relin_keys_.error = error;
      return;
    }
  }
  relin_keys_.values.push_back(std::move(key_));
}

// A value other than a container the reader opens; containers come as empty ones of their type.
bool IndexReader::take(const json& value) {
  switch (place_) {
    case Place::document:
      keep_error(not_an_object_, [&] { require(value, &json::is_object, "object"); });
      place_ = Place::done;
      break;
    case Place::index:
      take_member(value);
      break;
    case Place::parms_id:
      if (const size_t i = parms_id_.elements++; i < parms_id_.words.size() && !parms_id_.error) {
        keep_error(parms_id_.error, [&] {
          parms_id_.words[i] = integer_of<uint64_t>(value, "parms_id");
          parms_id_.stored = i + 1;
        });
      }
      break;
    case Place::galois_elts:
      if (!galois_elts_.error) {
        keep_error(galois_elts_.error, [&] {
          galois_elts_.values.push_back(integer_of<uint32_t>(value, "galois_elts"));
        });
      }
      break;
    case Place::disk_paths:
      if (!disk_paths_.error) {
        keep_error(disk_paths_.error,
                   [&] { disk_paths_.values.push_back(value.get<std::string>()); });
      }
      break;
    case Place::relin_keys:
      if (!relin_keys_.error)
        keep_error(relin_keys_.error, [&] { require(value, &json::is_object, "object"); });
      break;
    case Place::key:
      take_field(value);
      break;
    case Place::done:
      break;
  }
  return true;
}

void IndexReader::take_member(const json& value) {
  switch (member_) {
    case Member::version:
      keep_error(version_.error, [&] { version_.value = integer_of<uint32_t>(value, "version"); });
      break;
    case Member::poly_modulus_degree:
      keep_error(poly_modulus_degree_.error, [&] {
        poly_modulus_degree_.value = integer_of<uint64_t>(value, "poly_modulus_degree");
      });
      break;
    case Member::coeff_modulus_size:
      keep_error(coeff_modulus_size_.error, [&] {
        coeff_modulus_size_.value = integer_of<uint64_t>(value, "coeff_modulus_size");
      });
      break;
    case Member::key_component_bytes:
      keep_error(key_component_bytes_.error, [&] {
        key_component_bytes_.value = integer_of<uint64_t>(value, "key_component_bytes");
      });
      break;
    case Member::galois_elts:
      keep_error(galois_elts_.error, [&] { require(value, &json::is_array, "array"); });
      break;
    case Member::disk_paths:
      keep_error(disk_paths_.error, [&] { value.get<std::vector<std::string>>(); });
      break;
    case Member::parms_id:    // not an array: its words stay as they were
    case Member::relin_keys:  // not an array: no key records
    case Member::unknown:
      break;
  }
}

void IndexReader::take_field(const json& value) {
  if (field_ == Field::unknown) return;
  std::exception_ptr& error = key_errors_[static_cast<size_t>(field_)];
  keep_error(error, [&] {
    switch (field_) {
      case Field::file:
        key_.file = value.get<std::string>();
        break;
      case Field::disk:
        key_.disk = integer_of<int32_t>(value, "disk");
        break;
      case Field::slot:
        key_.slot = integer_of<int32_t>(value, "slot");
        break;
      case Field::offset:
        key_.offset = integer_of<uint64_t>(value, "offset");
        break;
      case Field::size:
        key_.size = integer_of<uint64_t>(value, "size");
        break;
      case Field::nk:
        key_.nk = integer_of<uint64_t>(value, "nk");
        break;
      case Field::crc32:
        key_.crc32 = integer_of<uint32_t>(value, "crc32");
        break;
      case Field::unknown:
        break;
    }
  });
}

// A string value: used as it is where text belongs, without a copy into a JSON value.
bool IndexReader::take_string(const std::string& text) {
  if (place_ == Place::disk_paths) {
    if (!disk_paths_.error) disk_paths_.values.push_back(text);
  } else if (place_ == Place::key && field_ == Field::file) {
    key_.file = text;
  } else if (place_ == Place::key && field_ == Field::crc32) {
    keep_error(key_errors_[static_cast<size_t>(Field::crc32)],
               [&] { key_.crc32 = crc32_of_text(text); });
  } else if (place_ == Place::key && field_ == Field::unknown) {
    // passed over
  } else if (place_ != Place::index || member_ != Member::unknown) {
    return take(json(json::value_t::string));  // a string where something else belongs
  }
  return true;
}

}  // namespace

void read_index(int fd, GaloisKeyIndex& index) {
  IndexReader reader;
  reader.parse(fd);
  reader.fill(index);
}

}  // namespace kesto::detail
