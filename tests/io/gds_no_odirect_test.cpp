// GdsTransport on a file system that refuses O_DIRECT (as tmpfs does on some kernels and many
// network file systems do): this program carries an interposer that answers O_DIRECT opens under
// KESTO_NO_ODIRECT_DIR with EINVAL.

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "common/io/cufile_loader.h"
#include "common/io/gds_transport.h"
#include "support/cufile_emu.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::LogCapture;
using kesto_test::LogLine;

class NoODirect : public kesto_test::CuFileIoTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rtio::gds_driver_available());
    CuFileIoTest::SetUp();
    path_ = dir_.file("key.bin");
    bytes_ = kesto_test::random_bytes(3 << 20);
    kesto_test::write_file(path_, bytes_);
  }
  void TearDown() override {
    EXPECT_EQ(emu_.live_handles(), 0u);
    EXPECT_EQ(emu_.live_buffers(), 0u);
    CuFileIoTest::TearDown();
  }

  kesto_test::TempDir dir_;
  kesto_test::ScopedEnv refuse_{"KESTO_NO_ODIRECT_DIR", nullptr};
  std::string path_;
  std::vector<uint8_t> bytes_;
  kesto_test::CuFileEmu emu_ = kesto_test::CuFileEmu::load();
};

TEST_F(NoODirect, ReadFallsBackWithOneWarning) {
  kesto_test::ScopedEnv refuse("KESTO_NO_ODIRECT_DIR", std::filesystem::path(path_).parent_path().c_str());
  rtio::GdsTransport transport(path_, "rb", true, 1 << 20, 4);
  DeviceBuffer device(bytes_.size());
  LogCapture log(spdlog::level::info);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(transport.read_gpu(device.get(), 0, bytes_.size()));
    EXPECT_EQ(device.download(), bytes_);
    EXPECT_FALSE(transport.used_gds());
    EXPECT_STREQ(transport.transport_name(), "gds(fallback)");
    EXPECT_EQ(transport.fallback_reason(), "O_DIRECT refused: Invalid argument");
  }
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{spdlog::level::warn, "[gds] Failed to open " + path_ +
                                                            " with O_DIRECT, falling back to host-staged I/O"}}));
}

TEST_F(NoODirect, ReadWithoutFallbackFailsSilently) {
  kesto_test::ScopedEnv refuse("KESTO_NO_ODIRECT_DIR", std::filesystem::path(path_).parent_path().c_str());
  rtio::GdsTransport transport(path_, "rb", false, 1 << 20, 4);
  DeviceBuffer device(bytes_.size());
  LogCapture log(spdlog::level::info);
  EXPECT_FALSE(transport.read_gpu(device.get(), 0, bytes_.size()));
  EXPECT_EQ(transport.fallback_reason(), "O_DIRECT refused: Invalid argument") << "why the read failed";
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(NoODirect, WriteGoesTheHostWayWhateverFallbackSays) {
  kesto_test::ScopedEnv refuse("KESTO_NO_ODIRECT_DIR", std::filesystem::path(path_).parent_path().c_str());
  const auto data = kesto_test::random_bytes(100000, 9);
  DeviceBuffer device(data.size(), data);
  rtio::GdsTransport transport(path_, "wb", false, 1 << 16, 1);
  LogCapture log(spdlog::level::info);
  ASSERT_TRUE(transport.write_gpu(device.get(), 0, data.size()));
  EXPECT_FALSE(transport.used_gds());
  EXPECT_EQ(transport.fallback_reason(), "O_DIRECT refused: Invalid argument");
  EXPECT_EQ(kesto_test::read_file(path_), data);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{spdlog::level::warn, "[gds] cuFile write failed for " + path_ +
                                                                         ", falling back to host-staged I/O"}}));
}

TEST_F(NoODirect, OtherDirectoriesStillGoDirect) {
  kesto_test::ScopedEnv refuse("KESTO_NO_ODIRECT_DIR", "/nonexistent-kesto-dir");
  rtio::GdsTransport transport(path_, "rb", true, 1 << 20, 4);
  DeviceBuffer device(bytes_.size());
  ASSERT_TRUE(transport.read_gpu(device.get(), 0, bytes_.size()));
  EXPECT_TRUE(transport.used_gds());
  EXPECT_EQ(transport.fallback_reason(), "");
}

}  // namespace
