#pragma once

// The CRC-32 shared by Crc32 and the transports' running CRC: the standard reflected CRC-32
// (polynomial 0xEDB88320, register starting at 0xFFFFFFFF, result complemented), which is the
// CRC of zlib, IEEE 802.3 and ISO-HDLC.

#include <libdeflate.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace rtio::detail {

inline constexpr uint32_t kCrc32Polynomial = 0xEDB88320u;

// The byte table of the CRC: entry i is i after eight shift-right steps, each exclusive-oring
// the polynomial when the bit shifted out was 1. Built at compile time, so no thread ever
// sees it half built.
constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int step = 0; step < 8; ++step) {
      value = (value & 1u) ? (value >> 1) ^ kCrc32Polynomial : value >> 1;
    }
    table[i] = value;
  }
  return table;
}

// Folds `size` bytes into a raw CRC register. libdeflate continues a finished CRC (the zlib
// convention), so the register is complemented on the way in and out; the result is
// bit-identical to the bytewise table loop, at hardware speed.
inline uint32_t crc32_fold(uint32_t reg, const void* data, size_t size) {
  return ~libdeflate_crc32(~reg, data, size);
}

}  // namespace rtio::detail
