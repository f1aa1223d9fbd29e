#include "common/io/keystore/index_json_writer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace kesto::detail {
namespace {

using nlohmann::json;
using RelinKeyEntry = GaloisKeyIndex::RelinKeyEntry;

std::string crc32_text(uint32_t crc) { return crc == 0 ? "0x0" : fmt::format("0x{:08X}", crc); }

// Appends `value` as a JSON string, escaped as the JSON library escapes it. Text of printable
// ASCII without quotes or backslashes is its own escaped form; anything else goes through the
// library, which also refuses text that is not valid UTF-8 (its type_error 316).
void append_string(std::string& out, const std::string& value) {
  const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
  });
  if (plain) {
    out += '"';
    out += value;
    out += '"';
  } else {
    out += json(value).dump();
  }
}

// Builds JSON text exactly as the JSON library prints a document with an indentation of 2:
// each value on a line of its own, a comma after all but the last, empty containers as {}
// and []. Callers give the members of an object in byte order of their keys, the order the
// library keeps them in. Built directly rather than from a document tree, which would take
// many times the memory of the index and allocates memory in its destructor: under memory
// pressure that ends the process instead of failing the write.
class PrettyText {
 public:
  void begin_object(const char* key = nullptr) { begin(key, '{'); }
  void end_object() { end('}'); }
  void begin_array(const char* key = nullptr) { begin(key, '['); }
  void end_array() { end(']'); }

  template <typename Integer>
  void number(const char* key, Integer value) {
    next(key);
    const fmt::format_int digits(value);
    text_.append(digits.data(), digits.size());
  }

  void string(const char* key, const std::string& value) {
    next(key);
    append_string(text_, value);
  }

  // The text, ended by one newline.
  std::string finish() {
    text_ += '\n';
    return std::move(text_);
  }

 private:
  // Starts the next value of the innermost open container, `key` naming it in an object.
  void next(const char* key) {
    if (!counts_.empty()) {
      if (counts_.back()++ > 0) text_ += ',';
      newline();
    }
    if (key != nullptr) {
      text_ += '"';
      text_ += key;
      text_ += "\": ";
    }
  }

  void begin(const char* key, char bracket) {
    next(key);
    text_ += bracket;
    counts_.push_back(0);
  }

  void end(char bracket) {
    const bool empty = counts_.back() == 0;
    counts_.pop_back();
    if (!empty) newline();
    text_ += bracket;
  }

  void newline() {
    text_ += '\n';
    text_.append(2 * counts_.size(), ' ');
  }

  std::string text_;
  std::vector<size_t> counts_;  // values so far in each open container, outermost first
};

void append_relin_key(PrettyText& text, const RelinKeyEntry& key) {
  text.begin_object();
  text.string("crc32", crc32_text(key.crc32));
  text.number("disk", key.disk);
  text.string("file", key.file);
  text.number("nk", key.nk);
  if (key.offset != 0) text.number("offset", key.offset);
  text.number("size", key.size);
  if (key.slot > 0) text.number("slot", key.slot);
  text.end_object();
}

}  // namespace

std::string index_text(const GaloisKeyIndex& index) {
  PrettyText text;
  text.begin_object();
  text.number("coeff_modulus_size", index.coeff_modulus_size);
  text.begin_array("disk_paths");
  for (const std::string& path : index.disk_paths) text.string(nullptr, path);
  text.end_array();
  text.begin_array("galois_elts");
  for (uint32_t elt : index.galois_elts) text.number(nullptr, elt);
  text.end_array();
  text.number("key_component_bytes", index.key_component_bytes);
  text.begin_array("parms_id");
  for (uint64_t word : index.parms_id) text.number(nullptr, word);
  text.end_array();
  text.number("poly_modulus_degree", index.poly_modulus_degree);
  text.begin_array("relin_keys");
  for (const RelinKeyEntry& key : index.relin_keys) append_relin_key(text, key);
  text.end_array();
  text.number("version", index.version);
  text.end_object();
  return text.finish();
}

}  // namespace kesto::detail
