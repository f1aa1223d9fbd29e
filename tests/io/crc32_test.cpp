#include "common/io/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::random_bytes;

// The CRC by its definition, one bit at a time: an independent reference for the fast path.
uint32_t bitwise_crc32(const std::vector<uint8_t>& bytes) {
  uint32_t reg = 0xFFFFFFFFu;
  for (uint8_t byte : bytes) {
    reg ^= byte;
    for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
  }
  return ~reg;
}

TEST(Crc32Test, PublishedCheckValues) {
  struct Case {
    std::string text;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"abc", 0x352441C2u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xFF'), 0xFF6CAB0Bu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(rtio::Crc32::compute(c.text.data(), c.text.size()), c.crc);
  }
}

TEST(Crc32Test, AgreesWithTheBitwiseDefinitionAcrossSizes) {
  // Sizes around the vector widths and alignments the fast path switches between.
  for (size_t size : {1u, 3u, 7u, 8u, 15u, 16u, 31u, 63u, 64u, 65u, 255u, 256u, 1000u, 4097u, 65536u + 3u}) {
    const auto bytes = random_bytes(size, size);
    EXPECT_EQ(rtio::Crc32::compute(bytes.data(), bytes.size()), bitwise_crc32(bytes)) << size;
  }
  // And from an unaligned start.
  const auto bytes = random_bytes(1003, 99);
  const std::vector<uint8_t> tail(bytes.begin() + 3, bytes.end());
  EXPECT_EQ(rtio::Crc32::compute(bytes.data() + 3, tail.size()), bitwise_crc32(tail));
}

TEST(Crc32Test, InPiecesEqualsWhole) {
  const auto bytes = random_bytes(100000, 5);
  const uint32_t whole = rtio::Crc32::compute(bytes.data(), bytes.size());
  for (size_t cut : {0u, 1u, 4u, 4096u, 50001u, 99999u, 100000u}) {
    rtio::Crc32 crc;
    crc.reset();
    crc.update(bytes.data(), cut);
    crc.update(bytes.data() + cut, 0);
    crc.update(bytes.data() + cut, bytes.size() - cut);
    EXPECT_EQ(crc.finalize(), whole) << "cut at " << cut;
  }
}

TEST(Crc32Test, FinalizeLeavesTheAccumulatorGoing) {
  rtio::Crc32 crc;
  crc.reset();
  EXPECT_EQ(crc.finalize(), 0u);
  crc.update("1234", 4);
  const uint32_t partial = crc.finalize();
  EXPECT_EQ(crc.finalize(), partial);
  EXPECT_EQ(partial, rtio::Crc32::compute("1234", 4));
  crc.update("56789", 5);
  EXPECT_EQ(crc.finalize(), 0xCBF43926u);
  EXPECT_EQ(crc.finalize(), 0xCBF43926u);
  crc.reset();
  crc.update("123456789", 9);
  EXPECT_EQ(crc.finalize(), 0xCBF43926u);
}

TEST(Crc32Test, NewAccumulatorStartsReset) {
  rtio::Crc32 crc;
  crc.update("123456789", 9);
  EXPECT_EQ(crc.finalize(), 0xCBF43926u);
}

// Entries of the byte table as zlib and the CRC literature publish them. The table is linear
// over GF(2): the entry of i XOR j is the XOR of their entries, so the eight entries of the
// single bits fix all 256, and the other published ones check that rule on its own.
TEST(Crc32Test, TableHoldsThePublishedEntries) {
  struct Entry {
    uint32_t index;
    uint32_t value;
  };
  const Entry single_bits[] = {{1, 0x77073096u},  {2, 0xEE0E612Cu},  {4, 0x076DC419u},  {8, 0x0EDB8832u},
                               {16, 0x1DB71064u}, {32, 0x3B6E20C8u}, {64, 0x76DC4190u}, {128, 0xEDB88320u}};
  const Entry others[] = {
      {0, 0x00000000u}, {3, 0x990951BAu}, {129, 0x9ABFB3B6u}, {254, 0x5A05DF1Bu}, {255, 0x2D02EF8Du}};
  rtio::Crc32::table_init();
  const auto& table = rtio::Crc32::table();
  for (const Entry& e : single_bits) EXPECT_EQ(table[e.index], e.value) << "entry " << e.index;
  for (const Entry& e : others) EXPECT_EQ(table[e.index], e.value) << "entry " << e.index;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t expected = 0;
    for (const Entry& e : single_bits) expected ^= (i & e.index) != 0 ? e.value : 0u;
    ASSERT_EQ(table[i], expected) << "entry " << i;
  }
}

// Joining the CRCs of two adjacent pieces gives the CRC of the whole, for every way of
// cutting, empty pieces included; joining is not mere exclusive-or of the two.
TEST(Crc32Test, CombineEqualsTheCrcOfTheConcatenation) {
  const auto bytes = random_bytes(70001, 6);
  const uint32_t whole = rtio::Crc32::compute(bytes.data(), bytes.size());
  for (size_t cut : {0u, 1u, 2u, 31u, 4096u, 35000u, 69999u, 70000u, 70001u}) {
    SCOPED_TRACE(cut);
    const uint32_t a = rtio::Crc32::compute(bytes.data(), cut);
    const uint32_t b = rtio::Crc32::compute(bytes.data() + cut, bytes.size() - cut);
    EXPECT_EQ(rtio::Crc32::combine(a, b, bytes.size() - cut), whole);
    if (cut != 0 && cut != bytes.size()) {
      EXPECT_NE(rtio::Crc32::combine(a, b, bytes.size() - cut - 1), whole) << "the length of B counts";
    }
  }
  // Many pieces joined one after another, as a reader joins its sections.
  uint32_t joined = 0;
  for (size_t done = 0, piece = 1; done < bytes.size(); done += piece, piece = piece * 2 + 3) {
    const size_t n = std::min(piece, bytes.size() - done);
    joined = rtio::Crc32::combine(joined, rtio::Crc32::compute(bytes.data() + done, n), n);
  }
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(rtio::Crc32::combine(rtio::Crc32::compute("1234", 4), rtio::Crc32::compute("56789", 5), 5), 0xCBF43926u);
}

// Lengths beyond what one step of zlib takes are joined in steps; shifting A past B is linear
// in B's length, so a long B equals B's length in two shifts.
TEST(Crc32Test, CombineTakesAnyLength) {
  const uint32_t a = rtio::Crc32::compute("abc", 3);
  const uint32_t b = rtio::Crc32::compute("xyz", 3);
  const size_t huge = SIZE_MAX - 5;
  const size_t first = size_t{1} << 62;
  const uint32_t shifted = rtio::Crc32::combine(rtio::Crc32::combine(a, 0, first), b, huge - first);
  EXPECT_EQ(rtio::Crc32::combine(a, b, huge), shifted);
  EXPECT_NE(rtio::Crc32::combine(a, b, huge), rtio::Crc32::combine(a, b, huge - 1));
}

class Crc32DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { kesto_cuda_emu_reset_counters(); }
};

TEST_F(Crc32DeviceTest, ComputeGpuMatchesHostForEveryChunk) {
  const size_t n = 10007;
  const auto bytes = random_bytes(n, 42);
  DeviceBuffer device(n, bytes);
  const uint32_t expected = rtio::Crc32::compute(bytes.data(), n);
  struct Case {
    size_t chunk;
    std::vector<size_t> copies;
  };
  const Case cases[] = {
      {0, {n}},  // 0 means 4 MiB, which covers the whole buffer in one copy
      {n, {n}},
      {n + 1, {n}},
      {4096, {4096, 4096, n - 8192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    kesto_cuda_emu_reset_counters();
    EXPECT_EQ(rtio::Crc32::compute_gpu(device.get(), n, c.chunk), expected);
    EXPECT_EQ(kesto_test::copy_sizes_since_reset(), c.copies);
  }
  kesto_cuda_emu_reset_counters();
  EXPECT_EQ(rtio::Crc32::compute_gpu(device.get(), n, 1), expected);
  EXPECT_EQ(kesto_test::memcpy_calls(), n);
}

TEST_F(Crc32DeviceTest, DefaultChunkIsFourMiB) {
  const size_t n = (4u << 20) + 5;
  const auto bytes = random_bytes(n, 43);
  DeviceBuffer device(n, bytes);
  kesto_cuda_emu_reset_counters();
  EXPECT_EQ(rtio::Crc32::compute_gpu(device.get(), n, 0), rtio::Crc32::compute(bytes.data(), n));
  EXPECT_EQ(kesto_test::copy_sizes_since_reset(), (std::vector<size_t>{4u << 20, 5}));
}

TEST_F(Crc32DeviceTest, UpdateGpuContinuesAHostComputation) {
  const auto bytes = random_bytes(5000, 44);
  DeviceBuffer device(3000, std::vector<uint8_t>(bytes.begin() + 2000, bytes.end()));
  rtio::Crc32 crc;
  crc.reset();
  crc.update(bytes.data(), 2000);
  crc.update_gpu(device.get(), 3000, 1024);
  EXPECT_EQ(crc.finalize(), rtio::Crc32::compute(bytes.data(), bytes.size()));
}

// A chunk buffer that cannot be had is the standard allocation failure, before any copy: also
// for a size no vector can hold.
TEST_F(Crc32DeviceTest, ChunkThatCannotBeHadThrowsBadAllocBeforeAnyCopy) {
  DeviceBuffer device(16);
  rtio::Crc32 crc;
  crc.reset();
  const size_t huge = std::numeric_limits<size_t>::max();
  EXPECT_THROW(crc.update_gpu(device.get(), huge, huge), std::bad_alloc);
  EXPECT_THROW(rtio::Crc32::compute_gpu(device.get(), huge, huge), std::bad_alloc);
  EXPECT_EQ(kesto_test::memcpy_calls(), 0u);
  EXPECT_EQ(crc.finalize(), 0u) << "nothing was folded";
}

TEST_F(Crc32DeviceTest, ZeroSizeMakesNoCudaCallEvenWithABadPointer) {
  rtio::Crc32 crc;
  crc.reset();
  crc.update("abc", 3);
  const uint32_t before = crc.finalize();
  int not_device = 0;
  crc.update_gpu(&not_device, 0, 0);
  crc.update_gpu(nullptr, 0, 16);
  EXPECT_EQ(crc.finalize(), before);
  EXPECT_EQ(rtio::Crc32::compute_gpu(nullptr, 0, 0), 0u);
  EXPECT_EQ(kesto_test::memcpy_calls(), 0u);
}

TEST_F(Crc32DeviceTest, RejectedDevicePointerThrowsTheCudaErrorText) {
  std::vector<uint8_t> not_device(64, 1);
  try {
    rtio::Crc32::compute_gpu(not_device.data(), not_device.size(), 0);
    FAIL() << "a host pointer is not device memory";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(
        std::regex_match(error.what(), std::regex(R"(CUDA error at common/io/crc32\.cpp:[0-9]+: invalid argument)")))
        << error.what();
  }
}

TEST_F(Crc32DeviceTest, ChunksBeforeAFailingCopyStayFolded) {
  const auto bytes = random_bytes(3000, 45);
  DeviceBuffer device(bytes.size(), bytes);
  rtio::Crc32 crc;
  crc.reset();
  kesto_cuda_emu_fail_copy(3, cudaErrorUnknown);
  EXPECT_THROW(crc.update_gpu(device.get(), bytes.size(), 1000), std::runtime_error);
  EXPECT_EQ(crc.finalize(), rtio::Crc32::compute(bytes.data(), 2000));
}

}  // namespace
