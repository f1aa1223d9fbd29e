// Which way carried a device transfer, as every transport tells it (transfer_way()), and the CRC a
// read folds on its way (read_gpu_folded()): of exactly the bytes that went to device memory, and
// only where they passed through host memory. Runs with the emulated cuFile ("full").

#include <gtest/gtest.h>
#include <kesto_cufile_emu_control.h>

#include <memory>
#include <string>
#include <vector>

#include "common/io/crc32.h"
#include "common/io/gds_transport.h"
#include "common/io/mmap_transport.h"
#include "common/io/staged_transport.h"
#include "support/cufile_emu.h"
#include "support/emulator.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::random_bytes;
using rtio::TransferWay;

constexpr size_t kChunk = 4096;

struct WayCase {
  const char* name;
  TransferWay way;
  bool folds;  // the read's CRC comes from its staging, not from a copy back
};

class TransferWays : public kesto_test::CuFileIoTest, public testing::WithParamInterface<WayCase> {
 protected:
  void SetUp() override {
    CuFileIoTest::SetUp();
    kesto_test::write_file(path_, contents_);
    emu_.reset();
  }
  void TearDown() override {
    emu_.reset();
    CuFileIoTest::TearDown();
  }

  std::unique_ptr<rtio::IoTransport> open() const {
    switch (GetParam().way) {
      case TransferWay::staged:
        return std::make_unique<rtio::StagedTransport>(path_, "rb", kChunk);
      case TransferWay::mapped:
        return std::make_unique<rtio::MmapTransport>(path_, "rb", kChunk);
      case TransferWay::gds_fallback:
        // Every cuFile read fails, so that host staging carries the bytes in its place.
        emu_.set_default_outcome(KESTO_CUFILE_EMU_READ, KESTO_CUFILE_EMU_NEGATIVE);
        return std::make_unique<rtio::GdsTransport>(path_, "rb", true, kChunk, 2);
      default:
        return std::make_unique<rtio::GdsTransport>(path_, "rb", true, kChunk, 2);
    }
  }

  kesto_test::TempDir dir_;
  std::string path_ = dir_.file("f");
  std::vector<uint8_t> contents_ = random_bytes(5 * kChunk + 11, 9);
  kesto_test::CuFileEmu emu_ = kesto_test::CuFileEmu::load();
};

TEST_P(TransferWays, ReadTellsItsWayAndFoldsOnlyWhatPassedThroughHostMemory) {
  auto transport = open();
  EXPECT_EQ(transport->transfer_way(), TransferWay::none) << "before any device transfer";
  DeviceBuffer target(contents_.size());
  transport->reset_crc();
  uint32_t crc = 0;
  bool folded = false;
  kesto_cuda_emu_reset_counters();
  ASSERT_TRUE(transport->read_gpu_folded(target.get(), 0, contents_.size(), &crc, &folded));
  EXPECT_EQ(transport->transfer_way(), GetParam().way);
  EXPECT_EQ(transport->used_gds(), GetParam().way == TransferWay::gds);
  EXPECT_EQ(folded, GetParam().folds);
  for (const auto& copy : kesto_test::copies_since_reset()) {
    EXPECT_NE(copy.kind, cudaMemcpyDeviceToHost) << "the read copied device bytes back";
  }
  EXPECT_EQ(target.download(), contents_);
  if (folded) {
    EXPECT_EQ(crc, rtio::Crc32::compute(contents_.data(), contents_.size()));
    // GdsTransport keeps no running CRC; the others' went on over the same bytes.
    EXPECT_EQ(transport->crc32(), GetParam().way == TransferWay::gds_fallback ? 0u : crc);
  }
}

const WayCase kWays[] = {
    {"staged", TransferWay::staged, true},
    {"mapped", TransferWay::mapped, true},
    {"gds", TransferWay::gds, false},
    {"gds_fallback", TransferWay::gds_fallback, true},
};

INSTANTIATE_TEST_SUITE_P(EveryWay, TransferWays, testing::ValuesIn(kWays),
                         [](const testing::TestParamInfo<WayCase>& info) { return std::string(info.param.name); });

}  // namespace
