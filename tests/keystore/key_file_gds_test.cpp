// Key files whose device data travels through GPUDirect Storage (the emulated cuFile): such a
// file carries no CRC, and every reader accepts it whatever its sections hold.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/io/cufile_loader.h"
#include "common/io/keystore/key_file.h"
#include "support/cufile_emu.h"
#include "support/emulator.h"
#include "support/test_support.h"

namespace {

using kesto::KeyFileHeader;
using kesto::KeyReader;
using kesto::KeyWriter;
using kesto_test::DeviceBuffer;
using kesto_test::random_bytes;
using kesto_test::read_file;
using kesto_test::TempDir;
using kesto_test::write_file;
using Bytes = std::vector<uint8_t>;

// Each test gets a fresh fixture, so the identifiers, sections and CRC below are shared by the
// writer and every read_back() of one test.
class KeyFileGdsTest : public kesto_test::CuFileIoTest {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp() at once and gtest skips the test body, so no test runs
    // without the driver.
    ASSERT_TRUE(rtio::gds_driver_available()) << "these tests need the emulated cuFile on LD_LIBRARY_PATH";
    CuFileIoTest::SetUp();
    emu_.reset();
  }
  void TearDown() override {
    // Transports are locals of the test body and are gone by now, so a nonzero count is a leak.
    // EXPECT, not ASSERT, lets the base TearDown() still run.
    EXPECT_EQ(emu_.live_handles(), 0u) << "a cuFile handle outlived the transfer";
    EXPECT_EQ(emu_.live_buffers(), 0u) << "a buffer registration outlived the transfer";
    CuFileIoTest::TearDown();
  }

  struct ReadBack {
    KeyFileHeader header;
    Bytes meta, data;
    bool crc_skipped;
    bool valid;               // validate_crc() with the header's crc32
    bool valid_for_original;  // validate_crc() with the CRC of the sections as written
  };

  // Reads the sections in file order, as the reader's running offset demands. The checks are
  // EXPECTs because a fatal assertion cannot leave a function that returns a value.
  ReadBack read_back(const std::string& path, rtio::IoPolicy policy) const {
    auto transport = rtio::open_reader(path, rtio::IoLoc::device, policy);
    KeyReader reader(*transport);
    ReadBack got{reader.read_header(id0_, id1_), Bytes(meta_.size()), {}, false, false, false};
    // A rejected header comes back with key type 0, so this also shows that both identifiers
    // matched.
    EXPECT_EQ(got.header.key_type, 2);
    EXPECT_TRUE(reader.read_meta(got.meta.data(), got.meta.size()));
    DeviceBuffer device(data_.size());
    EXPECT_TRUE(reader.read_gpu_data(device.get(), data_.size()));
    EXPECT_EQ(reader.offset, 64 + meta_.size() + data_.size());
    got.data = device.download();
    got.crc_skipped = reader.crc_skipped;
    got.valid = reader.validate_crc(got.header.crc32);
    // Checking leaves the running CRC alone, so a second call with another value is sound.
    got.valid_for_original = reader.validate_crc(original_crc_);
    return got;
  }

  TempDir dir_;
  kesto_test::CuFileEmu emu_ = kesto_test::CuFileEmu::load();
  const uint64_t id0_ = 0x1111, id1_ = 0x2222;
  const Bytes meta_ = random_bytes(24, 1);
  // 262147 bytes, an odd length starting at file offset 64 + 24 = 88, so neither end falls on a 4
  // KiB boundary.
  const Bytes data_ = random_bytes(256 * 1024 + 3, 2);
  // Must stay declared after meta_ and data_: members are initialized in declaration order and the
  // lambda reads both.
  const uint32_t original_crc_ = [this] {
    Bytes both = meta_;
    both.insert(both.end(), data_.begin(), data_.end());
    return rtio::Crc32::compute(both.data(), both.size());
  }();
};

TEST_F(KeyFileGdsTest, RoundTripCarriesNoCrc) {
  const std::string path = dir_.file("key.kehf");
  {
    auto transport = rtio::open_writer(path, rtio::IoLoc::device, rtio::IoPolicy::gds);
    KeyWriter writer(*transport);
    writer.header.key_type = 2;
    writer.header.id0 = id0_;
    writer.header.id1 = id1_;
    ASSERT_TRUE(writer.write_header());
    ASSERT_TRUE(writer.write_meta(meta_.data(), meta_.size()));
    const DeviceBuffer device(data_.size(), data_);
    ASSERT_TRUE(writer.write_gpu_data(device.get(), data_.size()));
    EXPECT_TRUE(transport->used_gds()) << "cuFile carried the device write";
    EXPECT_TRUE(writer.crc_skipped);
    ASSERT_EQ(writer.finish(), 64 + meta_.size() + data_.size());
    // The metadata was checksummed, yet the skipped device bytes make finish() store 0.
    EXPECT_EQ(writer.header.crc32, 0u);
  }
  Bytes file = read_file(path);
  ASSERT_EQ(file.size(), 64 + meta_.size() + data_.size());
  EXPECT_EQ(Bytes(file.begin() + 60, file.begin() + 64), Bytes(4, 0));
  EXPECT_EQ(Bytes(file.begin() + 64 + meta_.size(), file.end()), data_);

  const ReadBack intact = read_back(path, rtio::IoPolicy::gds);
  EXPECT_EQ(intact.header.crc32, 0u);
  EXPECT_TRUE(intact.crc_skipped);
  EXPECT_EQ(intact.meta, meta_);
  EXPECT_EQ(intact.data, data_);
  EXPECT_TRUE(intact.valid);

  // Nothing could notice a damaged data byte: not the GPUDirect reader, which checksums
  // nothing, nor a host-staged one, since the header claims no CRC.
  file.at(64 + meta_.size() + 1000) ^= 0x04;
  // The flip lands at 64 + 24 + 1000 = 1088, inside the device data, so header and metadata still
  // read back intact.
  write_file(path, file);
  const ReadBack direct = read_back(path, rtio::IoPolicy::gds);
  EXPECT_TRUE(direct.crc_skipped);
  EXPECT_NE(direct.data, data_) << "the damaged byte was delivered";
  EXPECT_TRUE(direct.valid);
  // With crc_skipped set, validate_crc() accepts even a nonzero value that does not match.
  EXPECT_TRUE(direct.valid_for_original);

  const ReadBack staged = read_back(path, rtio::IoPolicy::staged);
  // The flag follows the reader's own transfer, not how the file was written.
  EXPECT_FALSE(staged.crc_skipped);
  EXPECT_NE(staged.data, data_);
  EXPECT_TRUE(staged.valid);
  EXPECT_FALSE(staged.valid_for_original) << "a staged reader checksums, so a stored CRC would have caught it";
}

}  // namespace
