#pragma once

// Key files: one item of key material per file, as a 64-byte header, a metadata section from
// host memory and a data section from CUDA device memory, in that order and without padding.
// A CRC-32 over both sections is kept in the header; it is 0 when GPUDirect Storage carried
// the device data, since no host copy of those bytes exists to checksum.

#include <cstddef>
#include <cstdint>

#include "common/io/crc32.h"
#include "common/io/export.h"
#include "common/io/io_transport.h"

namespace kesto {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "key file headers are written as the little-endian bytes of KeyFileHeader");

inline constexpr uint32_t kKeyFileMagic = 0x4648454B;  // "KEHF" on disk
inline constexpr uint16_t kKeyFileVersion = 1;
inline constexpr uint32_t kKeyFileHeaderSize = 64;
inline constexpr uint16_t kKeyTypeMin = 1;
inline constexpr uint16_t kKeyTypeMax = 4;

#pragma pack(push, 1)
// The header at offset 0 of a key file, byte for byte. A default header (key_type 0) marks a
// header that is not valid; it is what KeyReader::read_header() returns on every failure.
struct KeyFileHeader {
  uint32_t magic = kKeyFileMagic;
  uint16_t version = kKeyFileVersion;
  uint16_t key_type = 0;  // 1 to 4, meaning defined by the caller
  uint32_t header_size = kKeyFileHeaderSize;
  uint64_t id0 = 0;
  uint64_t id1 = 0;
  uint8_t caller_defined[32] = {};  // written and returned unchanged
  uint32_t crc32 = 0;               // CRC-32 of file bytes 64 to the end; 0 when not computed
};
#pragma pack(pop)

static_assert(sizeof(KeyFileHeader) == 64);
static_assert(offsetof(KeyFileHeader, magic) == 0);
static_assert(offsetof(KeyFileHeader, version) == 4);
static_assert(offsetof(KeyFileHeader, key_type) == 6);
static_assert(offsetof(KeyFileHeader, header_size) == 8);
static_assert(offsetof(KeyFileHeader, id0) == 12);
static_assert(offsetof(KeyFileHeader, id1) == 20);
static_assert(offsetof(KeyFileHeader, caller_defined) == 28);
static_assert(offsetof(KeyFileHeader, crc32) == 60);

// Writes one key file through a transport opened for writing, which the writer borrows: the
// caller keeps it open for the writer's life and closes it afterwards.
//
// Use: set the transport (through the constructor, or the `transport` field of a default-built
// writer), fill `header` (key_type, id0, id1, caller_defined), write_header(), then the metadata
// with write_meta() and the device data with write_gpu_data(), then finish(). Each section call
// appends its bytes directly behind the previous ones. A failed call leaves the offset and the
// CRC as they were, so it can be repeated. Every call fails (false, or 0) while `transport` is
// null. Nothing is logged.
class KESTO_IO_API KeyWriter {
 public:
  KeyWriter() = default;
  explicit KeyWriter(rtio::IoTransport& transport_to_use) : transport(&transport_to_use) {}

  // (Re)starts the file: writes `header` at offset 0 and puts the next write at offset 64,
  // with a fresh CRC.
  [[nodiscard]] bool write_header();
  // Appends `len` host bytes.
  [[nodiscard]] bool write_meta(const void* buf, size_t len);
  // Appends `len` bytes of device memory; 0 bytes succeed without a transport call. Unless
  // GPUDirect Storage carried the write, the bytes are copied back 4 MiB at a time for the
  // CRC, each chunk folded while the next is copied (Crc32::update_gpu); a failing copy throws
  // std::runtime_error, the bytes written but the offset not advanced.
  [[nodiscard]] bool write_gpu_data(const void* dev_ptr, size_t len);
  // Stores the CRC (0 once GPUDirect Storage carried any device write) in `header` and
  // rewrites it at offset 0. Returns the file length, 64 + both sections, or 0 when the
  // header could not be written. May be called again.
  [[nodiscard]] uint64_t finish();

  // The writer's state, in this order. The caller sets `transport` and fills `header`; the
  // calls above keep `offset`, `crc` and `crc_skipped`, which a caller reads but should not
  // change, or the offset, the CRC and the file come apart.
  rtio::IoTransport* transport = nullptr;  // borrowed: receives every write
  KeyFileHeader header;
  uint64_t offset = 0;  // file offset of the next section write; write_header() starts at 64
  // The running CRC of the bytes behind the header; its finalize() is what finish() stores
  // unless crc_skipped.
  rtio::Crc32 crc;
  bool crc_skipped = false;  // a device write went through GPUDirect Storage: no CRC
};

// Reads one key file through a transport opened for reading, which the reader borrows.
//
// Use: set the transport (constructor or field), read_header() (which must succeed first), then
// the same sequence of read_meta() and read_gpu_data() calls, with the same lengths, that wrote
// the file, then validate_crc() with the header's crc32. A failed call leaves the offset and the
// CRC as they were. Every read fails while `transport` is null. Nothing is logged.
//
// How the CRC is computed: the reader keeps the CRC of the sections read so far and joins each
// section's CRC to it (Crc32::append), so every byte that reached the caller's host or device
// memory is covered, in file order:
//   - metadata: checksummed in the caller's buffer once the read returned;
//   - device data through a host-staged or mapped transport (rtio::FileTransport and its
//     subclasses): folded by the transport over the staging buffers the device copies read, on
//     its worker thread while the next chunk is read, so that a checked read costs hardly more
//     than an unchecked one, and the CRC is that of the bytes in device memory. The transport's
//     own running CRC, which the caller may be keeping, goes on undisturbed
//     (IoTransport::read_gpu_folded);
//   - device data through any other transport, unless GPUDirect Storage carried it: copied
//     back from the device 4 MiB at a time (Crc32::update_gpu), each chunk folded while the
//     next is copied.
class KESTO_IO_API KeyReader {
 public:
  KeyReader() = default;
  explicit KeyReader(rtio::IoTransport& transport_to_use) : transport(&transport_to_use) {}

  // Reads the header and accepts it when its magic, version, header size and key type
  // (1 to 4) are right and each expected identifier is 0 or equal to the header's. Accepted:
  // the header, with the next read at offset 64 and a fresh CRC. Otherwise the default header
  // (key_type 0), the reader unchanged.
  KeyFileHeader read_header(uint64_t expect_id0, uint64_t expect_id1);
  // Reads the next `len` bytes into host memory.
  [[nodiscard]] bool read_meta(void* buf, size_t len);
  // Reads the next `len` bytes into device memory and takes their CRC as the class comment
  // says. A failing copy back throws std::runtime_error with the offset not advanced.
  // A length of 0 is passed on to the transport like any other: its false is returned, and a
  // transport that reports GPUDirect Storage sets crc_skipped.
  [[nodiscard]] bool read_gpu_data(void* dev_ptr, size_t len);
  // Whether what was read so far matches `expected_crc`, the header's crc32. Also true when
  // the file carries no CRC (0), when GPUDirect Storage carried a device read, and when
  // nothing behind the header was read.
  [[nodiscard]] bool validate_crc(uint32_t expected_crc) const;

  // The reader's state, in this order; the caller sets `transport` and only reads the rest.
  // The reader keeps no copy of the header: read_header() returns it.
  rtio::IoTransport* transport = nullptr;  // borrowed: serves every read
  uint64_t offset = 0;                     // file offset of the next section read
  // The CRC of the sections read behind the header, joined section by section; its
  // finalize() is what validate_crc() compares (0 while none was read).
  rtio::Crc32 crc;
  bool crc_skipped = false;  // a device read went through GPUDirect Storage; stays set
};

}  // namespace kesto
