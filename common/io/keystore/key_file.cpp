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
  next.update_gpu(dev_ptr, len, rtio::detail::kDefaultCrcChunkBytes);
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
  offset_ = kKeyFileHeaderSize;
  crc_.reset();
  crc_skipped_ = false;
  return transport_->write(&header, 0, sizeof header);
}

bool KeyWriter::write_meta(const void* buf, size_t len) {
  if (!transport_->write(buf, offset_, len)) return false;
  crc_.update(buf, len);
  offset_ += len;
  return true;
}

bool KeyWriter::write_gpu_data(const void* dev_ptr, size_t len) {
  if (len == 0) return true;
  if (!transport_->write_gpu(dev_ptr, offset_, len)) return false;
  account_written_device_bytes(*transport_, dev_ptr, len, crc_, crc_skipped_);
  offset_ += len;
  return true;
}

uint64_t KeyWriter::finish() {
  header.crc32 = crc_skipped_ ? 0 : crc_.finalize();
  return transport_->write(&header, 0, sizeof header) ? offset_ : 0;
}

KeyFileHeader KeyReader::read_header(uint64_t expect_id0, uint64_t expect_id1) {
  KeyFileHeader header;
  if (!transport_->read(&header, 0, sizeof header) ||
      !header_acceptable(header, expect_id0, expect_id1)) {
    return KeyFileHeader{};
  }
  offset_ = kKeyFileHeaderSize;
  crc_ = 0;
  return header;
}

bool KeyReader::read_meta(void* buf, size_t len) {
  if (!transport_->read(buf, offset_, len)) return false;
  append_crc(rtio::Crc32::compute(buf, len), len);
  offset_ += len;
  return true;
}

bool KeyReader::read_gpu_data(void* dev_ptr, size_t len) {
  // The host-staged transports checksum the bytes themselves on their way to the device, without
  // disturbing the running CRC the caller may keep on the same transport.
  auto* const checksummed = dynamic_cast<rtio::FileTransport*>(transport_);
  uint32_t folded = 0;
  const bool read = checksummed != nullptr ? checksummed->read_gpu_crc(dev_ptr, offset_, len, &folded)
                                           : transport_->read_gpu(dev_ptr, offset_, len);
  if (!read) return false;
  if (transport_->used_gds()) {
    crc_skipped_ = true;
  } else if (checksummed != nullptr) {
    append_crc(folded, len);
  } else {
    // A failing copy-back throws before the CRC takes anything in.
    append_crc(rtio::Crc32::compute_gpu(dev_ptr, len, rtio::detail::kDefaultCrcChunkBytes), len);
  }
  offset_ += len;
  return true;
}

void KeyReader::append_crc(uint32_t crc, size_t len) {
  crc_ = rtio::Crc32::combine(crc_, crc, len);
}

bool KeyReader::validate_crc(uint32_t expected_crc) const {
  if (expected_crc == 0 || crc_skipped_) return true;
  return crc_ == 0 || crc_ == expected_crc;
}

}  // namespace kesto
