#include "common/io/keystore/key_file.h"

#include "common/io/detail/staging_engine.h"
#include "common/io/file_transport.h"

namespace kesto {
namespace {

// After a device write: GPUDirect Storage leaves no host copy to checksum, so the file goes
// without a CRC; otherwise the bytes are copied back and folded in. They are folded only when
// all of them could be copied, so that a failing copy leaves the running CRC as it was and
// the call can be repeated.
void account_written_device_bytes(const rtio::IoTransport& transport, const void* dev_ptr,
                                  size_t len, rtio::Crc32& crc, bool& crc_skipped) {
  if (transport.used_gds()) {
    crc_skipped = true;
    return;
  }
  rtio::Crc32 next = crc;
  next.update_gpu(dev_ptr, len, rtio::defaults::kCrcChunkBytes);
  crc = next;
}

bool header_acceptable(const KeyFileHeader& h, uint64_t expect_id0, uint64_t expect_id1) {
  return h.magic == kKeyFileMagic && h.version == kKeyFileVersion &&
         h.header_size == kKeyFileHeaderSize && h.key_type >= kKeyTypeMin &&
         h.key_type <= kKeyTypeMax && (expect_id0 == 0 || h.id0 == expect_id0) &&
         (expect_id1 == 0 || h.id1 == expect_id1);
}

}  // namespace

bool KeyWriter::write_header() {
  if (transport == nullptr) return false;
  offset = kKeyFileHeaderSize;
  crc.reset();
  crc_skipped = false;
  return transport->write(&header, 0, sizeof header);
}

bool KeyWriter::write_meta(const void* buf, size_t len) {
  if (transport == nullptr || !transport->write(buf, offset, len)) return false;
  crc.update(buf, len);
  offset += len;
  return true;
}

bool KeyWriter::write_gpu_data(const void* dev_ptr, size_t len) {
  if (transport == nullptr) return false;
  if (len == 0) return true;
  if (!transport->write_gpu(dev_ptr, offset, len)) return false;
  account_written_device_bytes(*transport, dev_ptr, len, crc, crc_skipped);
  offset += len;
  return true;
}

uint64_t KeyWriter::finish() {
  if (transport == nullptr) return 0;
  header.crc32 = crc_skipped ? 0 : crc.finalize();
  return transport->write(&header, 0, sizeof header) ? offset : 0;
}

KeyFileHeader KeyReader::read_header(uint64_t expect_id0, uint64_t expect_id1) {
  KeyFileHeader header;
  if (transport == nullptr || !transport->read(&header, 0, sizeof header) ||
      !header_acceptable(header, expect_id0, expect_id1)) {
    return KeyFileHeader{};
  }
  offset = kKeyFileHeaderSize;
  crc.reset();
  return header;
}

bool KeyReader::read_meta(void* buf, size_t len) {
  if (transport == nullptr || !transport->read(buf, offset, len)) return false;
  crc.update(buf, len);
  offset += len;
  return true;
}

bool KeyReader::read_gpu_data(void* dev_ptr, size_t len) {
  if (transport == nullptr) return false;
  // A transport that stages through host memory checksums the bytes itself on their way to the
  // device, without disturbing the running CRC the caller may keep on it.
  uint32_t section_crc = 0;
  bool folded = false;
  if (!transport->read_gpu_folded(dev_ptr, offset, len, &section_crc, &folded)) return false;
  if (folded) {
    crc.append(section_crc, len);
  } else if (transport->used_gds()) {
    crc_skipped = true;
  } else {
    // A failing copy-back throws before the CRC takes anything in.
    crc.append(rtio::Crc32::compute_gpu(dev_ptr, len, rtio::defaults::kCrcChunkBytes), len);
  }
  offset += len;
  return true;
}

bool KeyReader::validate_crc(uint32_t expected_crc) const {
  if (expected_crc == 0 || crc_skipped) return true;
  const uint32_t read = crc.finalize();
  return read == 0 || read == expected_crc;
}

}  // namespace kesto
