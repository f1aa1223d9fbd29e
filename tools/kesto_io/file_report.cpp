// kesto-io inspect: what a key file, a data file or a key index holds, for people or, as
// JSON, for scripts.

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <common/io/io_transport.h>
#include <common/io/keystore/data_file.h>
#include <common/io/keystore/galois_key_index.h>
#include <common/io/keystore/key_file.h>

#include "commands.h"
#include "json_report.h"
#include "key_set.h"
#include "library_log.h"
#include "tool_support.h"

namespace kesto_tool {
namespace {

using nlohmann::json;

// What recognise() makes of a file from its first bytes; run_inspect() picks the report by it and
// turns unknown into a ToolError.
enum class FileKind { key_file, data_file, key_index, unknown };

// Seven characters and the literal's closing NUL fill the eight bytes, and recognise() compares
// all eight, so the NUL is part of the magic.
constexpr char kDataFileMagic[8] = "!QOVFHE";
// DataFileWriter::open refuses a larger exponent: its padding arithmetic is 32-bit. A header
// may still hold any byte there, and 2 to a power of 64 or more is no shift to make.
constexpr uint8_t kMaxDataFileAlignLog2 = 31;

// Tries the two binary magics first and falls back to looking for the start of a JSON object. This
// is only a guess at the kind: whether the header or the index is valid is decided later by the
// inspect function chosen.
FileKind recognise(const std::string& path, uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  char start[8] = {};
  in.read(start, sizeof start);
  if (in.bad()) throw ToolError(path, "cannot be read");
  uint32_t magic = 0;
  std::memcpy(&magic, start, sizeof magic);
  // The size must cover a whole header as well. A file that holds little more than the data file
  // magic therefore falls through to the JSON test, fails it because '!' is not '{', and ends as
  // unknown.
  if (size >= kesto::kKeyFileHeaderSize && magic == kesto::kKeyFileMagic) return FileKind::key_file;
  if (size >= sizeof(kesto::DataFileHeader) && std::memcmp(start, kDataFileMagic, 8) == 0) {
    return FileKind::data_file;
  }
  // A file shorter than eight bytes, "{}" for example, has left the stream in a failed state, in
  // which seekg would do nothing; the flags must be cleared before going back to the start.
  in.clear();
  in.seekg(0);
  char c = 0;
  // Skips the white space that JSON allows before a value. At the end of the file the stream
  // itself turns false, so an empty or all-blank file is unknown whatever c last held.
  while (in.get(c) && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
  }
  return in && c == '{' ? FileKind::key_index : FileKind::unknown;
}

void print_row(const char* name, const std::string& value) {
  print_out("%-20s %s\n", name, value.c_str());
}

void print_json(json document, bool ok = true) { print_document(std::move(document), ok); }

// Text of a fixed-width field that is NUL-padded, or full without a NUL.
std::string field_text(const char* field, size_t width) {
  // strnlen stops at the field's width, so a name that fills its field without a NUL does not run
  // on into the bytes behind it.
  return std::string(field, strnlen(field, width));
}

// Two lower-case digits per byte, leading zeros kept, so the bytes 0 and 15 give "000f" and the
// text is exactly 2 * n characters long. Used for bytes that may hold anything, which could break
// a terminal line or a JSON string if shown raw.
std::string hex_bytes(const uint8_t* bytes, size_t n) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// A magic number's bytes as they lie in the file, as text: printable ASCII as it is, a NUL as
// \0 and any other byte as \xNN.
std::string magic_text(const uint8_t* bytes, size_t n) {
  std::string text;
  char escaped[5];
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] == 0) {
      text += "\\0";
    } else if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '"' && bytes[i] != '\\') {
      text += static_cast<char>(bytes[i]);
    } else {
      // Quotes and backslashes come here too, as \x22 and \x5C: magic_row() puts the text between
      // quotes, and a bare backslash would look like the start of an escape.
      std::snprintf(escaped, sizeof escaped, "\\x%02X", bytes[i]);
      text += escaped;
    }
  }
  return text;
}

// A magic number's bytes as they lie in the file, in upper-case hexadecimal pairs: "4B 45 48 46".
std::string magic_bytes(const uint8_t* bytes, size_t n) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += pair;
  }
  return text;
}

// How inspect shows every magic number, whatever the kind of file: its text, then its bytes in
// file order, `"KEHF" (bytes 4B 45 48 46)`.
std::string magic_row(const uint8_t* bytes, size_t n) {
  return "\"" + magic_text(bytes, n) + "\" (bytes " + magic_bytes(bytes, n) + ")";
}

// The key file magic's bytes, in file order (the field is little-endian).
std::array<uint8_t, 4> key_magic_bytes(uint32_t magic) {
  std::array<uint8_t, 4> bytes{};
  // Shifting takes the lowest byte first whatever the byte order of the machine: 0x4648454B gives
  // 4B, 45, 48, 46, which reads "KEHF".
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(magic >> (8 * i));
  return bytes;
}

std::string key_magic_text(uint32_t magic) {
  const auto bytes = key_magic_bytes(magic);
  return magic_text(bytes.data(), bytes.size());
}

// Seconds since 1970 and a nanosecond part as an ISO 8601 time: 0 and 5 give
// "1970-01-01T00:00:00.000000005Z". A header may hold any number of seconds; one whose year does
// not fit std::tm makes gmtime_r fail, and the bare count is shown instead.
std::string utc_time(int64_t seconds, int64_t nanoseconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds) + " s";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(nanoseconds));
  return text;
}

// --- key files ------------------------------------------------------------------------------

kesto::KeyFileHeader raw_key_header(const std::string& path) {
  // Read straight from the file and not through KeyReader, so that a header the library refuses
  // can still be shown field by field. Only a short read is an error here.
  kesto::KeyFileHeader header;
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) {
    throw ToolError(path, "cannot read the key file header");
  }
  return header;
}

// Why the key file's header is not valid, each a line without the path: it is valid exactly when
// KeyReader accepts it. Whatever else a header's caller-defined bytes hold is the writer's own
// business, and shown, not judged.
std::vector<std::string> key_file_problems(bool accepted) {
  // An empty list means valid; inspect_key_file() derives the "valid" field, the printed row and
  // the exit status from it alone.
  if (accepted) return {};
  return {"the key file header is not valid"};
}

// Section lengths that the caller-defined bytes may announce, as generate keeps them, when each
// is a length a file can have (below 2^48 bytes, 256 TiB): other writers keep other things
// there, a label say, which read as lengths are numbers far beyond any file.
std::optional<SectionLengths> plausible_announcement(const kesto::KeyFileHeader& header) {
  constexpr uint64_t kBeyondAnyFile = uint64_t{1} << 48;
  const auto announced = announced_section_lengths(header);
  // One length out of range is enough to drop both, and 2^48 itself is already out: the bytes are
  // then taken for something other than lengths.
  if (!announced || announced->meta >= kBeyondAnyFile || announced->data >= kBeyondAnyFile)
    return std::nullopt;
  return announced;
}

json key_header_json(const kesto::KeyFileHeader& h) {
  // The header is packed: each field goes in as a copy, since json would bind a reference
  // to it, which may be misaligned.
  const auto magic = key_magic_bytes(h.magic);
  // The magic goes in three times: as one number, as text and as separate bytes. The last two
  // follow the order in the file, which the number alone does not show.
  return {{"magic", crc_text(h.magic)},
          {"magic_text", key_magic_text(h.magic)},
          {"magic_bytes", magic_bytes(magic.data(), magic.size())},
          {"version", uint16_t{h.version}},
          {"key_type", uint16_t{h.key_type}},
          {"header_size", uint32_t{h.header_size}},
          {"id0", uint64_t{h.id0}},
          {"id1", uint64_t{h.id1}},
          {"caller_defined", hex_bytes(h.caller_defined, sizeof h.caller_defined)},
          {"crc32", crc_text(h.crc32)}};
}

std::string sections_text(const SectionLengths& lengths) {
  return "metadata " + std::to_string(lengths.meta) + " bytes, data " +
         std::to_string(lengths.data) + " bytes";
}

void print_key_file(const std::string& path, uint64_t size, const kesto::KeyFileHeader& h,
                    const std::vector<std::string>& problems) {
  print_row("kind", "key file");
  print_row("path", path);
  print_row("size", bytes_text(size));
  const auto magic = key_magic_bytes(h.magic);
  print_row("magic", magic_row(magic.data(), magic.size()));
  print_row("version", std::to_string(h.version));
  print_row("key_type", std::to_string(h.key_type));
  print_row("header_size", std::to_string(h.header_size));
  print_row("id0", std::to_string(h.id0));
  print_row("id1", std::to_string(h.id1));
  print_row("caller_defined", hex_bytes(h.caller_defined, sizeof h.caller_defined));
  // A CRC field of 0 stands for "none recorded", which is what a GPUDirect Storage write leaves,
  // so it is not presented as a checksum.
  print_row("crc32", h.crc32 == 0 ? "0x00000000 (not recorded)" : crc_text(h.crc32));
  // Lengths that section_lengths() derives for this file size come first. Failing that, a
  // plausible announcement is shown with a note that the file does not match it; with neither, the
  // row is left out.
  if (const auto sections = section_lengths(h, size)) {
    print_row("sections", sections_text(*sections));
  } else if (const auto announced = plausible_announcement(h)) {
    print_row("sections", sections_text(*announced) + " announced, not what the file holds");
  }
  print_row("header valid", problems.empty() ? "yes" : "no");
}

// An invalid header does not stop the report: each problem goes to report_failure(), the fields
// are still printed, and only the exit status and the "valid" field tell the outcome. An
// unreadable header, by contrast, throws.
int inspect_key_file(const InspectOptions& options, uint64_t size) {
  const std::string& path = options.file;
  const kesto::KeyFileHeader h = raw_key_header(path);
  // The verdict comes from the library's own reading of the file, while the fields shown come from
  // the raw copy above.
  const bool accepted = accepted_key_header(*open_host_reader(path)).has_value();
  const std::vector<std::string> problems = key_file_problems(accepted);
  for (const auto& problem : problems) report_failure(path, problem);
  if (options.json) {
    // Both keys are present in every document, and null marks the missing one, so a script can
    // tell lengths that fit the file from lengths merely announced.
    const auto sections = section_lengths(h, size);
    const auto announced = plausible_announcement(h);
    print_json(
        {{"kind", "key_file"},
         {"path", path},
         {"size", size},
         {"valid", problems.empty()},
         {"problems", problems},
         {"header", key_header_json(h)},
         {"sections", sections ? json{{"meta", sections->meta}, {"data", sections->data}} : json()},
         {"announced_sections",
          announced ? json{{"meta", announced->meta}, {"data", announced->data}} : json()}},
        problems.empty());
  } else {
    print_key_file(path, size, h, problems);
  }
  return problems.empty() ? kExitOk : kExitFailure;
}

// --- data files -----------------------------------------------------------------------------

// The alignment in bytes, when the exponent is one a writer accepts.
std::optional<uint64_t> alignment_of(const kesto::DataFileHeader& h) {
  // The bound keeps the shift defined. An exponent of 12 gives 4096 bytes and 31 gives 2147483648;
  // 32 and above give nothing. The 64-bit one matters at 31, where a signed int would overflow.
  if (h.align_log2 > kMaxDataFileAlignLog2) return std::nullopt;
  return uint64_t{1} << h.align_log2;
}

std::string alignment_text(const kesto::DataFileHeader& h) {
  // An exponent out of range is reported as the power it claims, with the limit, so the odd header
  // byte stays visible.
  if (const auto alignment = alignment_of(h)) return std::to_string(*alignment) + " bytes";
  return "2^" + std::to_string(h.align_log2) + ": an exponent no writer accepts (at most " +
         std::to_string(kMaxDataFileAlignLog2) + ")";
}

json data_header_json(const kesto::DataFileHeader& h) {
  const auto alignment = alignment_of(h);
  // The magic helpers take unsigned bytes; with a signed char, values from 0x80 up would turn
  // negative in their range tests and hexadecimal output.
  const auto* magic = reinterpret_cast<const uint8_t*>(h.magic);
  // "magic" stops at the first NUL while "magic_text" spells it out: "!QOVFHE" against
  // "!QOVFHE\0". "alignment" is null for an exponent out of range, with "align_log2" still giving
  // the raw value.
  return {{"magic", field_text(h.magic, sizeof h.magic)},
          {"magic_text", magic_text(magic, sizeof h.magic)},
          {"magic_bytes", magic_bytes(magic, sizeof h.magic)},
          {"entry_type", h.entry_type},
          {"align_log2", h.align_log2},
          {"alignment", alignment ? json(*alignment) : json()},
          {"entry_count", h.entry_count},
          {"lut_offset", h.lut_offset},
          {"closed_sec", h.closed_sec},
          {"closed_nsec", h.closed_nsec},
          {"label", field_text(h.label, sizeof h.label)},
          {"note", field_text(h.note, sizeof h.note)}};
}

json lut_json(const std::vector<fhe::core::DATA_LUT_ENTRY>& lut) {
  // Starting from json::array() makes an empty table come out as [] and not as null.
  json entries = json::array();
  for (const auto& e : lut) {
    entries.push_back({{"index", e.index},
                       {"name", field_text(e.name, sizeof e.name)},
                       {"offset", static_cast<uint64_t>(e.offset)},
                       {"size", e.size},
                       {"attr0", static_cast<unsigned>(e.attr0)},
                       {"attr1", static_cast<unsigned>(e.attr1)}});
  }
  return entries;
}

void print_data_file(const std::string& path, uint64_t size, const kesto::DataFileReader& reader) {
  const kesto::DataFileHeader& h = reader.header;
  print_row("kind", "data file");
  print_row("path", path);
  print_row("size", bytes_text(size));
  print_row("magic", magic_row(reinterpret_cast<const uint8_t*>(h.magic), sizeof h.magic));
  print_row("entry_type", std::to_string(h.entry_type));
  print_row("alignment", alignment_text(h));
  print_row("entry_count", std::to_string(h.entry_count));
  print_row("lut_offset", std::to_string(h.lut_offset));
  print_row("closed", utc_time(h.closed_sec, h.closed_nsec));
  print_row("label", field_text(h.label, sizeof h.label));
  print_row("note", field_text(h.note, sizeof h.note));
  // The column widths here must match those of the row format below, or the headings drift away
  // from their values.
  print_out("\n%-6s %-16s %-14s %-11s %-5s %s\n", "index", "name", "offset", "size", "attr0",
            "attr1");
  for (const auto& e : reader.lut) {
    // The casts give printf exactly the types that %llu and %u expect, whatever integer types the
    // entry uses.
    print_out("%-6u %-16s %-14llu %-11u %-5u %u\n", e.index,
              field_text(e.name, sizeof e.name).c_str(), static_cast<unsigned long long>(e.offset),
              e.size, static_cast<unsigned>(e.attr0), static_cast<unsigned>(e.attr1));
  }
}

int inspect_data_file(const InspectOptions& options, uint64_t size) {
  kesto::DataFileReader reader;
  // Must be alive before open() runs, since the reason quoted in the error is taken from what the
  // library logged during that call.
  const LibraryLogCapture capture;
  // Unlike a bad key file header, a data file the reader refuses gets no partial report: the throw
  // ends the command before anything is printed.
  if (!reader.open(options.file)) {
    const std::string why = capture.last_reason(options.file);
    throw ToolError(options.file, "not a valid data file" + (why.empty() ? "" : ": " + why));
  }
  if (options.json) {
    print_json({{"kind", "data_file"},
                {"path", options.file},
                {"size", size},
                {"header", data_header_json(reader.header)},
                {"lut", lut_json(reader.lut)}});
  } else {
    print_data_file(options.file, size, reader);
  }
  reader.close();
  return kExitOk;
}

// --- key indexes ----------------------------------------------------------------------------

uint64_t total_key_bytes(const kesto::GaloisKeyIndex& index) {
  // Adds up the sizes the index records. No key file is opened, so the total says nothing about
  // what is on the disks; an index without keys gives 0.
  uint64_t total = 0;
  for (const auto& key : index.relin_keys) total += key.size;
  return total;
}

json index_json(const std::string& path, const kesto::GaloisKeyIndex& index) {
  json keys = json::array();
  for (const auto& key : index.relin_keys) {
    keys.push_back({{"file", key.file},
                    {"disk", key.disk},
                    {"slot", key.slot},
                    {"offset", key.offset},
                    {"size", key.size},
                    {"nk", key.nk},
                    {"crc32", crc_text(key.crc32)}});
  }
  return {{"kind", "key_index"},
          {"path", path},
          {"version", index.version},
          {"poly_modulus_degree", index.poly_modulus_degree},
          {"coeff_modulus_size", index.coeff_modulus_size},
          {"parms_id", index.parms_id},
          {"galois_elts", index.galois_elts},
          {"key_component_bytes", index.key_component_bytes},
          {"disk_paths", index.disk_paths},
          {"key_count", index.relin_keys.size()},
          {"total_bytes", total_key_bytes(index)},
          {"relin_keys", keys}};
}

// The text form is a summary: it gives only the number of Galois elements and leaves out parms_id
// and each key's slot, offset and nk, which index_json() includes.
void print_index(const std::string& path, const kesto::GaloisKeyIndex& index) {
  print_row("kind", "key index");
  print_row("path", path);
  print_row("version", std::to_string(index.version));
  print_row("poly_modulus_degree", std::to_string(index.poly_modulus_degree));
  print_row("coeff_modulus_size", std::to_string(index.coeff_modulus_size));
  print_row("galois_elts", std::to_string(index.galois_elts.size()));
  print_row("key_component_bytes", std::to_string(index.key_component_bytes));
  print_row("keys",
            std::to_string(index.relin_keys.size()) + ", " + bytes_text(total_key_bytes(index)));
  // The rows are numbered from 0 like the "disk" column of the table below, so a key with 1 there
  // belongs to the path shown as "disk 1".
  for (size_t d = 0; d < index.disk_paths.size(); ++d) {
    print_row(("disk " + std::to_string(d)).c_str(), index.disk_paths[d]);
  }
  print_out("\n%-5s %-12s %-11s %s\n", "disk", "size", "crc32", "file");
  for (const auto& key : index.relin_keys) {
    print_out("%-5d %-12llu %-11s %s\n", key.disk, static_cast<unsigned long long>(key.size),
              crc_text(key.crc32).c_str(), key.file.c_str());
  }
}

int inspect_index(const InspectOptions& options) {
  kesto::GaloisKeyIndex index;
  kesto::IndexReadError error = kesto::IndexReadError::none;
  // Declared before the read for the same reason as in inspect_data_file():
  // unreadable_index_reason() draws on what was logged meanwhile.
  const LibraryLogCapture capture;
  if (!kesto::read_galois_key_index(options.file, index, error)) {
    // Running out of memory says nothing about the file, so it is passed on as bad_alloc and not
    // reported as an unreadable index.
    if (error == kesto::IndexReadError::out_of_memory) throw std::bad_alloc();
    throw ToolError(options.file, unreadable_index_reason(capture, options.file));
  }
  if (options.json) {
    print_json(index_json(options.file, index));
  } else {
    print_index(options.file, index);
  }
  return kExitOk;
}

}  // namespace

// Takes the size once and hands it to the binary formats, whose reports need it; an index is read
// without it. The switch has no default, so a compiler that checks enum switches can point out a
// new FileKind, and unknown leaves it for the throw below.
int run_inspect(const InspectOptions& options) {
  const uint64_t size = file_size_of(options.file);
  switch (recognise(options.file, size)) {
    case FileKind::key_file:
      return inspect_key_file(options, size);
    case FileKind::data_file:
      return inspect_data_file(options, size);
    case FileKind::key_index:
      return inspect_index(options);
    case FileKind::unknown:
      break;
  }
  throw ToolError(options.file, "not a key file, a data file or a key index");
}

}  // namespace kesto_tool
