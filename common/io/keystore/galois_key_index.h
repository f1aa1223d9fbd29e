#pragma once

// The Galois key index (index.json): one JSON object describing a key set stored in key files
// over several disks: its encryption parameters, Galois elements, disks, and one record per
// key with its file, place, size and CRC-32. Written with the members of every object in byte
// order of their keys and an indentation of 2, then one newline:
//
//   {
//     "coeff_modulus_size": 3,
//     "disk_paths": ["/mnt/nvme0", ...],
//     "galois_elts": [3, 5, ...],
//     "key_component_bytes": 1048576,
//     "parms_id": [w0, w1, w2, w3],
//     "poly_modulus_degree": 16384,
//     "relin_keys": [
//       {"crc32": "0x1A2B3C4D", "disk": 0, "file": "...", "nk": 2, "offset": 4096,
//        "size": 65536, "slot": 1}, ...
//     ],
//     "version": 1
//   }
//
// "crc32" is "0x" and 8 upper-case hexadecimal digits ("0x0" for 0); "offset" appears only
// when nonzero and "slot" only when positive.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/io/export.h"

namespace kesto {

struct GaloisKeyIndex {
  // One key. The defaults are the values a record without the member reads as.
  struct RelinKeyEntry {
    std::string file;     // path of the key file
    int32_t disk = 0;     // number of the disk that holds it
    int32_t slot = 0;     // slot number; written only when positive
    uint64_t offset = 0;  // byte offset of the key in its file; written only when nonzero
    uint64_t size = 0;    // byte length of the key
    uint64_t nk = 2;      // count stored with the key
    uint32_t crc32 = 0;   // CRC-32 recorded for the key
  };

  uint32_t version = 1;              // 1 when the file has none
  uint64_t poly_modulus_degree = 0;  // N
  uint64_t coeff_modulus_size = 0;   // L
  std::array<uint64_t, 4> parms_id{};
  std::vector<uint32_t> galois_elts;
  uint64_t key_component_bytes = 0;
  std::vector<std::string> disk_paths;
  std::vector<RelinKeyEntry> relin_keys;

  // The folder of the file the index was read from, as its path was given to
  // read_galois_key_index() ("keys" for "keys/index.json", empty for "index.json"): the folder
  // its relative paths are relative to, so that a key set can be moved or copied whole. Set by a
  // read once the whole text has parsed; empty for an index built in memory. Never written:
  // `file` and `disk_paths` keep the text the index records, and a write puts that text back.
  std::string folder;

  // A key's `file` or one of `disk_paths`, as the index records it, as a caller opens it from
  // the working folder: a relative path taken from `folder` ("keys/disk0/key_00000.g1.bin" for
  // "disk0/key_00000.g1.bin"), lexically normalised; an absolute or empty one as it is. What a
  // bulk read of the keys is given: IoBulkReader(policy, {path_of(disk)...}) reading
  // {path_of(key.file), key.size}.
  KESTO_IO_API std::string path_of(const std::string& recorded) const;
};

// Writes `index` to `path`, replacing the file only once the new text is complete on disk, as
// kesto::replace_file() (durable_file.h) replaces a file:
// the text goes to a temporary file beside the file it replaces, which takes that file's
// permissions, and its owner and group as far as the process may set them (another user's
// index becomes this user's, in the old group when this user belongs to it; a new file gets
// what creating a file gives). The temporary file is synced and renamed over the old one, and
// its folder is synced after the rename, so that a true result survives a power cut. When
// `path` is a symbolic link, the file its links lead to is the one replaced (created when it is
// not there yet), beside it and in its folder: the links stay as they are. Returns true and
// logs "[kms] Wrote PATH (K relin keys, D disks)" at info on success. Returns false, leaving
// any existing file as it was and no temporary file behind, when the file to replace is there
// but is not a regular file (a directory, a FIFO, a device), when the links do not end, or when
// its folder cannot hold the temporary file (missing, full, read-only, or the name too long to
// take the temporary's suffix) ("[kms] Cannot open index.json for writing: PATH"), or when the
// text cannot be made (a string that is not valid UTF-8, or memory that cannot be had),
// written, synced, closed or renamed ("[kms] Failed to write index.json: REASON", REASON
// "std::bad_alloc" for memory), both logged at err with the path as given. A folder whose sync
// fails after the rename also gives false with that message: the new text is in place then,
// but may not outlast a power cut. A file put in place of the target between the checks and
// the rename is replaced all the same. Throws nothing derived from std::exception. May run on
// many threads at once for different files.
[[nodiscard]] KESTO_IO_API bool write_galois_key_index(const std::string& path,
                                                       const GaloisKeyIndex& index);

// How far a write of an index got, for a caller whose next steps depend on whether the new
// text took the old one's place: once it has, whatever the new index names must be kept, even
// when the folder's sync after the rename failed.
struct IndexCommit {
  enum class Stage {
    not_replaced,  // the file there, if any, is as it was
    replaced,      // the new text is in place, but the folder's sync after the rename failed
    durable,       // in place and synced, folder included
  };
  Stage stage = Stage::not_replaced;
  // What failed, in words (the system's, for a failed call); empty when durable.
  std::string reason;
};

// write_galois_key_index, telling apart a failure before the rename from one after it. Logs
// the same lines and throws nothing derived from std::exception.
[[nodiscard]] KESTO_IO_API IndexCommit commit_galois_key_index(const std::string& path,
                                                               const GaloisKeyIndex& index);

// Fills `index` from the JSON text in `path`. Members that are absent take their defaults
// (version 1, nk 2, all else 0 or empty); "parms_id" sets only the words it has (at most 4)
// and leaves the others; "crc32" is a hexadecimal text, with or without "0x", of which the
// low 32 bits count, or a number. Members it does not know, at the top and in key records, are
// passed over; a member given twice counts with its last value. Returns true, logging "[kms]
// Read PATH (version=V, N=N, L=L, K relin keys, D disks)" at info, when the file holds at least
// one key record and nonzero N and L. Returns false, logging at err:
//   - when `path` is not a regular file that can be opened ("[kms] Cannot open index.json:
//     PATH", `index` untouched): a FIFO, a device or a directory is refused at once, never
//     waited on;
//   - when it has no key records ("[kms] index.json has no relin_keys entries");
//   - when N or L is 0 or absent ("[kms] index.json missing poly_modulus_degree or
//     coeff_modulus_size");
//   - for malformed JSON, a member of the wrong type (a boolean too, in any numeric field:
//     a boolean is no number), a number out of its field's range (a negative one in an
//     unsigned field, a version or Galois element beyond 32 bits, a disk or slot beyond a
//     signed 32-bit int, a numeric crc32 beyond 32 bits, a floating-point one beyond the
//     field), a CRC text without hexadecimal digits, a file that cannot be read, or memory
//     that cannot be had ("[kms] Failed to read index.json: REASON", REASON "std::bad_alloc"
//     for memory). A number is never wrapped into its field; a fraction is cut off.
// After malformed JSON or a failure to allocate, `index` is untouched. After any other failure
// it holds what was stored before it: the members are stored one by one in the order of the
// fields above, parms_id and relin_keys element by element up to the bad one, galois_elts and
// disk_paths all at once or not at all (a bad element leaves the old list as it was).
// Reads the file as a stream and keeps only what it stores: memory grows with the records and
// lists it returns, not with the size of the file. No field needs a string longer than a path,
// PATH_MAX bytes, so a longer string, a member name too, fails the read ("[kms] Failed to read
// index.json: a JSON string of N bytes, longer than any member takes (4096)"); so does any
// token whose text runs past 6 * PATH_MAX bytes (a string written with every byte escaped, a
// number of that many digits: "a JSON token longer than 24576 bytes at byte B"), as soon as
// the reader is that far into it, and nesting of more than 512 arrays and objects ("JSON
// nested deeper than 512 at byte B"): memory stays bounded whatever the file holds.
// Throws nothing derived from std::exception. May run on many threads at once for different
// files and index objects.
[[nodiscard]] KESTO_IO_API bool read_galois_key_index(const std::string& path,
                                                      GaloisKeyIndex& index);

// Why a read of an index returned false.
enum class IndexReadError {
  none,                // it returned true
  cannot_open,         // "[kms] Cannot open index.json: PATH"
  no_relin_keys,       // "[kms] index.json has no relin_keys entries"
  missing_parameters,  // "[kms] index.json missing poly_modulus_degree or coeff_modulus_size"
  malformed,           // "[kms] Failed to read index.json: REASON", for any reason but memory
  out_of_memory,       // "[kms] Failed to read index.json: std::bad_alloc"
};

// read_galois_key_index, also saying why it failed, so that a caller can tell memory that ran
// out from an index that is not one.
[[nodiscard]] KESTO_IO_API bool read_galois_key_index(const std::string& path,
                                                      GaloisKeyIndex& index, IndexReadError& error);

}  // namespace kesto
