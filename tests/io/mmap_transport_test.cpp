#include "common/io/mmap_transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/io/crc32.h"
#include "support/emulator.h"
#include "support/maps.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::random_bytes;
using kesto_test::TempDir;
using kesto_test::write_file;

class MmapTransportTest : public kesto_test::NoDescriptorLeak {
 protected:
  void SetUp() override {
    NoDescriptorLeak::SetUp();
    kesto_cuda_emu_reset_counters();
  }
  TempDir dir_;
};

// The mapping starts at the page below the offset; the bytes handed over start at the offset.
TEST_F(MmapTransportTest, ReadsAtOffsetsThatAreNotPageMultiples) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto contents = random_bytes(5 * page + 321, 2);
  write_file(dir_.file("pages.bin"), contents);
  rtio::MmapTransport transport(dir_.file("pages.bin"), "rb", 1000);
  struct Case {
    size_t offset;
    size_t size;
  };
  const Case cases[] = {{0, 1},           {100, 1},       {100, 3 * page}, {page - 1, 2},
                        {page, page},     {page + 1, 17}, {2 * page + 7, 2 * page},
                        {contents.size() - 1, 1}, {0, contents.size()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << ", size " << c.size);
    std::vector<uint8_t> guard(c.size + 64, 0x5C);
    DeviceBuffer target(guard.size(), guard);
    transport.reset_crc();
    ASSERT_TRUE(transport.read_gpu(target.get(), c.offset, c.size));
    const auto arrived = target.download();
    EXPECT_TRUE(std::equal(arrived.begin(), arrived.begin() + c.size, contents.begin() + c.offset));
    EXPECT_EQ(std::vector<uint8_t>(arrived.begin() + c.size, arrived.end()), std::vector<uint8_t>(64, 0x5C))
        << "bytes after the range were touched";
    EXPECT_EQ(transport.crc32(), rtio::Crc32::compute(contents.data() + c.offset, c.size));
  }
  EXPECT_EQ(kesto_test::mappings_of(dir_.file("pages.bin")), 0);
}

TEST_F(MmapTransportTest, RangeMustLieInsideTheTrackedSize) {
  const auto contents = random_bytes(10000, 4);
  write_file(dir_.file("range.bin"), contents);
  rtio::MmapTransport transport(dir_.file("range.bin"), "rb", 4096);
  DeviceBuffer target(20000);
  transport.reset_crc();
  EXPECT_TRUE(transport.read_gpu(target.get(), 9000, 1000));  // ends exactly at the end
  const uint32_t crc_after_good_read = transport.crc32();
  kesto_cuda_emu_reset_counters();
  EXPECT_FALSE(transport.read_gpu(target.get(), 9000, 1001));
  EXPECT_FALSE(transport.read_gpu(target.get(), 10000, 1));
  EXPECT_FALSE(transport.read_gpu(target.get(), 0, 20000));
  EXPECT_FALSE(transport.read_gpu(target.get(), SIZE_MAX, 2));
  EXPECT_EQ(kesto_test::memcpy_calls(), 0u) << "a refused range copies nothing";
  EXPECT_EQ(transport.crc32(), crc_after_good_read);

  write_file(dir_.file("empty.bin"), {});
  rtio::MmapTransport empty(dir_.file("empty.bin"), "rb", 4096);
  EXPECT_FALSE(empty.read_gpu(target.get(), 0, 1));
}

// Bytes written through the stream reach the mapping: the read flushes first.
TEST_F(MmapTransportTest, SeesBytesJustWrittenThroughTheSameTransport) {
  rtio::MmapTransport transport(dir_.file("rw.bin"), "wb", 4096);
  const auto host_part = random_bytes(300, 8);
  const auto device_part = random_bytes(5000, 9);
  DeviceBuffer source(device_part.size(), device_part);
  ASSERT_TRUE(transport.write(host_part.data(), 0, host_part.size()));
  ASSERT_TRUE(transport.write_gpu(source.get(), 300, device_part.size()));
  const uint8_t tail[3] = {1, 2, 3};
  ASSERT_TRUE(transport.write(tail, 5300, 3));

  std::vector<uint8_t> expected = host_part;
  expected.insert(expected.end(), device_part.begin(), device_part.end());
  expected.insert(expected.end(), tail, tail + 3);
  DeviceBuffer target(expected.size());
  ASSERT_TRUE(transport.read_gpu(target.get(), 0, expected.size()));
  EXPECT_EQ(target.download(), expected);
}

// The whole range is folded into the CRC before the first device copy.
TEST_F(MmapTransportTest, CrcHoldsTheWholeRangeWhenACopyFails) {
  const auto contents = random_bytes(3 * 4096, 10);
  write_file(dir_.file("f"), contents);
  DeviceBuffer target(contents.size());
  rtio::MmapTransport transport(dir_.file("f"), "rb", 4096);
  transport.reset_crc();
  kesto_cuda_emu_fail_copy(1, cudaErrorUnknown);
  EXPECT_THROW(transport.read_gpu(target.get(), 0, contents.size()), std::runtime_error);
  EXPECT_EQ(transport.crc32(), rtio::Crc32::compute(contents.data(), contents.size()));
  EXPECT_EQ(kesto_test::mappings_of(dir_.file("f")), 0);
}

}  // namespace
