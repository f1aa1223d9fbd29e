// IoBulkReader over the emulated cuFile with one disk directory on a file system that refuses
// O_DIRECT: the result tells, file by file, which transport carried each and why GPUDirect
// Storage did not. This program carries the interposer that refuses O_DIRECT under
// KESTO_NO_ODIRECT_DIR.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/io/bulk_reader.h"
#include "common/io/cufile_loader.h"
#include "common/io/io_config.h"
#include "support/cufile_emu.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using rtio::BulkFileStatus;
using rtio::BulkReadFile;
using rtio::BulkReadResult;
using rtio::IoBulkReader;
using rtio::IoPolicy;

constexpr size_t kFileBytes = 5 * 4096 + 77;
constexpr size_t kPerDisk = 3;
const std::string kRefused = "O_DIRECT refused: Invalid argument";

// Disk 0 accepts O_DIRECT, disk 1 refuses it; three files on each.
class OneDiskWithoutODirect : public kesto_test::NoDescriptorLeak {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rtio::gds_driver_available()) << "these tests need the emulated cuFile on LD_LIBRARY_PATH";
    NoDescriptorLeak::SetUp();
    for (int d = 0; d < 2; ++d) {
      disks_.push_back(dir_.file("disk" + std::to_string(d)));
      std::filesystem::create_directory(disks_.back());
      for (size_t j = 0; j < kPerDisk; ++j) {
        files_.push_back({disks_.back() + "/f" + std::to_string(j), kFileBytes});
        contents_.push_back(kesto_test::random_bytes(kFileBytes, 10 * d + j));
        kesto_test::write_file(files_.back().path, contents_.back());
        buffers_.push_back(std::make_unique<DeviceBuffer>(kFileBytes));
        pointers_.push_back(buffers_.back()->get());
      }
    }
    refuse_ = std::make_unique<kesto_test::ScopedEnv>("KESTO_NO_ODIRECT_DIR", disks_[1].c_str());
  }
  void TearDown() override {
    rtio::set_global_io_config(saved_);
    refuse_.reset();
    EXPECT_EQ(emu_.live_handles(), 0u);
    EXPECT_EQ(emu_.live_buffers(), 0u);
    NoDescriptorLeak::TearDown();
  }

  BulkReadResult load(bool allow_fallback) {
    rtio::IoConfig config = saved_;
    config.gds_fallback = allow_fallback;
    rtio::set_global_io_config(config);
    const IoBulkReader reader(IoPolicy::auto_, disks_, 1);
    return reader.read(files_, pointers_);
  }

  kesto_test::TempDir dir_;
  kesto_test::ScopedEnv switch_{"ZOR_GDS_ENABLED", nullptr};
  const rtio::IoConfig saved_ = rtio::get_global_io_config();
  std::unique_ptr<kesto_test::ScopedEnv> refuse_;
  std::vector<std::string> disks_;
  std::vector<BulkReadFile> files_;
  std::vector<std::vector<uint8_t>> contents_;
  std::vector<std::unique_ptr<DeviceBuffer>> buffers_;
  std::vector<void*> pointers_;
  kesto_test::CuFileEmu emu_ = kesto_test::CuFileEmu::load();
};

TEST_F(OneDiskWithoutODirect, EachFileTellsItsTransportAndWhyItFellBack) {
  kesto_test::LogCapture log(spdlog::level::warn);
  const BulkReadResult r = load(true);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.files.size(), files_.size());
  size_t direct = 0;
  size_t fallen_back = 0;
  for (size_t i = 0; i < files_.size(); ++i) {
    SCOPED_TRACE(files_[i].path);
    const bool refusing_disk = i >= kPerDisk;
    EXPECT_EQ(r.files[i].path, files_[i].path);
    EXPECT_EQ(r.files[i].status, BulkFileStatus::read);
    EXPECT_EQ(r.files[i].bytes, kFileBytes);
    EXPECT_EQ(r.files[i].transport, refusing_disk ? "gds(fallback)" : "gds+mt");
    EXPECT_EQ(r.files[i].fallback_reason, refusing_disk ? kRefused : "");
    EXPECT_EQ(r.files[i].reason, "");
    EXPECT_EQ(buffers_[i]->download(), contents_[i]);
    (refusing_disk ? fallen_back : direct) += 1;
  }
  EXPECT_EQ(direct, kPerDisk);
  EXPECT_EQ(fallen_back, kPerDisk);
  EXPECT_EQ(r.transport, "gds+mt") << "the first file of disk 0, as always";
  // Each file's transport warns once in its life; the texts stay as they are.
  EXPECT_EQ(log.lines().size(), kPerDisk);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.rfind("[gds] Failed to open " + disks_[1] + "/f", 0), 0u) << line.text;
  }
}

TEST_F(OneDiskWithoutODirect, WithoutFallbackTheRefusingDiskFailsWithTheReason) {
  kesto_test::LogCapture log(spdlog::level::err);
  const BulkReadResult r = load(false);
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.files.size(), files_.size());
  EXPECT_EQ(r.files[kPerDisk].status, BulkFileStatus::failed);
  EXPECT_EQ(r.files[kPerDisk].reason, "reading " + std::to_string(kFileBytes) +
                                          " bytes into device memory failed (GPUDirect Storage: " + kRefused + ")");
  EXPECT_EQ(r.files[kPerDisk].transport, "gds(fallback)");
  for (size_t i = kPerDisk + 1; i < files_.size(); ++i) {
    EXPECT_EQ(r.files[i].status, BulkFileStatus::not_read) << files_[i].path;
  }
  for (size_t i = 0; i < kPerDisk; ++i) {
    EXPECT_NE(r.files[i].status, BulkFileStatus::failed) << "disk 0 reads directly: " << files_[i].path;
    if (r.files[i].status == BulkFileStatus::read) {
      EXPECT_EQ(r.files[i].transport, "gds+mt");
    }
  }
  EXPECT_EQ(log.count(spdlog::level::err, "[io] read_gpu failed for " + files_[kPerDisk].path), 1u);
}

}  // namespace
