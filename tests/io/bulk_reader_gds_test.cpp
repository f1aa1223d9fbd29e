// IoBulkReader over GPUDirect Storage: the emulated cuFile ("full") and no cuFile at all
// ("absent"). Every buffer the reader registers must be deregistered on every path, also when
// the read throws.

#include <gtest/gtest.h>
#include <kesto_cuda_emu_control.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/io/bulk_reader.h"
#include "common/io/crc32.h"
#include "common/io/cufile_loader.h"
#include "common/io/io_config.h"
#include "support/cufile_emu.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::LogCapture;
using kesto_test::LogLine;
using kesto_test::random_bytes;
using kesto_test::TempDir;
using kesto_test::write_file;
using rtio::BulkReadFile;
using rtio::BulkReadResult;
using rtio::IoBulkReader;
using rtio::IoPolicy;

constexpr size_t kFileBytes = 3 * 4096 + 100;

// Two disk directories of two files each.
class BulkFiles : public kesto_test::CuFileIoTest {
 protected:
  void SetUp() override {
    CuFileIoTest::SetUp();
    for (int d = 0; d < 2; ++d) {
      disks_.push_back(dir_.file("disk" + std::to_string(d)));
      std::filesystem::create_directory(disks_.back());
      for (int j = 0; j < 2; ++j) {
        files_.push_back({disks_.back() + "/f" + std::to_string(j), kFileBytes});
        contents_.push_back(random_bytes(kFileBytes, 10 * d + j));
        write_file(files_.back().path, contents_.back());
        buffers_.push_back(std::make_unique<DeviceBuffer>(kFileBytes));
        pointers_.push_back(buffers_.back()->get());
      }
    }
  }

  void expect_contents(size_t i) const { EXPECT_EQ(buffers_[i]->download(), contents_[i]) << files_[i].path; }

  TempDir dir_;
  std::vector<std::string> disks_;
  std::vector<BulkReadFile> files_;
  std::vector<std::vector<uint8_t>> contents_;
  std::vector<std::unique_ptr<DeviceBuffer>> buffers_;
  std::vector<void*> pointers_;
};

class BulkReaderGds : public BulkFiles {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rtio::gds_driver_available()) << "these tests need the emulated cuFile on LD_LIBRARY_PATH";
    BulkFiles::SetUp();
    emu_.reset();
  }
  void TearDown() override {
    EXPECT_EQ(emu_.live_buffers(), 0u) << "a buffer registration outlived the call";
    EXPECT_EQ(emu_.live_handles(), 0u) << "a cuFile handle outlived the call";
    BulkFiles::TearDown();
  }

  size_t count(KestoCuFileEmuEntry entry) const {
    size_t n = 0;
    for (auto e : emu_.entries()) n += e == entry;
    return n;
  }

  // Loaded by the probe through the library path; loading it here first changes nothing.
  kesto_test::CuFileEmu emu_ = kesto_test::CuFileEmu::load();
};

TEST_F(BulkReaderGds, SingleFileExceptionStillDeregistersTheDestination) {
  // cuFile fails, the host-staged fallback's device copy fails: read_gpu throws.
  emu_.set_default_outcome(KESTO_CUFILE_EMU_READ, KESTO_CUFILE_EMU_NEGATIVE);
  kesto_cuda_emu_fail_copy(1, cudaErrorInvalidValue);
  const IoBulkReader reader(IoPolicy::gds, disks_, 1);
  EXPECT_THROW(reader.read(files_[0].path, pointers_[0], kFileBytes), std::runtime_error);
  EXPECT_GE(count(KESTO_CUFILE_EMU_BUF_REGISTER), 1u) << "the destination was never registered";
  EXPECT_EQ(count(KESTO_CUFILE_EMU_BUF_REGISTER), count(KESTO_CUFILE_EMU_BUF_DEREGISTER));
}

TEST_F(BulkReaderGds, SingleFileReadsDirect) {
  const IoBulkReader reader(IoPolicy::gds, disks_, 1);
  const BulkReadResult r = reader.read(files_[2].path, pointers_[2], kFileBytes);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.transport, "gds+mt");
  expect_contents(2);
  EXPECT_GE(count(KESTO_CUFILE_EMU_READ), 1u);
}

// The name a call reports follows the transport that read the reported file.
TEST_F(BulkReaderGds, WorkersReportTheGdsTransportName) {
  const struct {
    int gds_threads;
    KestoCuFileEmuOutcome read;
    const char* name;
  } cases[] = {
      {1, KESTO_CUFILE_EMU_FULL, "gds"},
      {4, KESTO_CUFILE_EMU_FULL, "gds+mt"},
      {4, KESTO_CUFILE_EMU_NEGATIVE, "gds(fallback)"},
  };
  LogCapture quiet(spdlog::level::off);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtio::IoConfig config = rtio::get_global_io_config();
    config.gds_threads = c.gds_threads;
    rtio::set_global_io_config(config);
    emu_.reset();
    emu_.set_default_outcome(KESTO_CUFILE_EMU_READ, c.read);
    const IoBulkReader reader(IoPolicy::gds, disks_, 1);

    for (auto& b : buffers_) b->upload(std::vector<uint8_t>(kFileBytes, 0));
    BulkReadResult r = reader.read(files_, pointers_);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.transport, c.name);
    for (size_t i = 0; i < files_.size(); ++i) expect_contents(i);

    r = reader.read_reuse_buffer(files_, {pointers_[0], pointers_[2]}, kFileBytes);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.transport, c.name);
    expect_contents(1);  // disk 0's last file, in disk buffer 0
    EXPECT_EQ(buffers_[2]->download(), contents_[3]);

    EXPECT_EQ(count(KESTO_CUFILE_EMU_BUF_REGISTER), count(KESTO_CUFILE_EMU_BUF_DEREGISTER));
    EXPECT_EQ(emu_.live_buffers(), 0u);
  }
}

// No host copy of the bytes exists when cuFile carries them: the CRCs come from device memory,
// and still equal those of the files' bytes, one spoilt file of four failing alone; the same
// after cuFile fell back to host staging, which keeps no running CRC either.
TEST_F(BulkReaderGds, CrcsAreCheckedFromDeviceMemory) {
  const struct {
    KestoCuFileEmuOutcome read;
    const char* name;
  } cases[] = {{KESTO_CUFILE_EMU_FULL, "gds"}, {KESTO_CUFILE_EMU_NEGATIVE, "gds(fallback)"}};
  constexpr size_t kVictim = 3;
  std::vector<uint8_t> spoilt = contents_[kVictim];
  spoilt[kFileBytes / 2] ^= 0x10;
  write_file(files_[kVictim].path, spoilt);
  for (size_t i = 0; i < files_.size(); ++i) {
    files_[i].crc_from = 64;
    files_[i].expected_crc = rtio::Crc32::compute(contents_[i].data() + 64, kFileBytes - 64);
  }
  rtio::IoConfig config = rtio::get_global_io_config();
  config.gds_threads = 1;
  rtio::set_global_io_config(config);
  LogCapture quiet(spdlog::level::off);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu_.reset();
    emu_.set_default_outcome(KESTO_CUFILE_EMU_READ, c.read);
    const IoBulkReader reader(IoPolicy::gds, disks_, 1);
    const BulkReadResult r = reader.read(files_, pointers_);
    EXPECT_FALSE(r.ok);
    for (size_t i = 0; i < files_.size(); ++i) {
      SCOPED_TRACE(files_[i].path);
      const std::vector<uint8_t>& bytes = i == kVictim ? spoilt : contents_[i];
      const auto& outcome = r.files[i];
      EXPECT_EQ(outcome.transport, c.name);
      EXPECT_TRUE(outcome.crc_checked);
      EXPECT_EQ(outcome.crc_ok, i != kVictim);
      EXPECT_EQ(outcome.status, i == kVictim ? rtio::BulkFileStatus::failed : rtio::BulkFileStatus::read);
      EXPECT_EQ(outcome.crc32, rtio::Crc32::compute(bytes.data() + 64, kFileBytes - 64));
      EXPECT_EQ(outcome.file_crc32, rtio::Crc32::compute(bytes.data(), kFileBytes));
      EXPECT_EQ(buffers_[i]->download(), bytes);
    }
    EXPECT_EQ(r.files[kVictim].reason.rfind("CRC 0x", 0), 0u) << r.files[kVictim].reason;
  }
}

// The device check of a file runs while its worker reads the next one; when the next one lands in the same device
// memory, it waits for the check first, so that each file is checked as it arrived.
TEST_F(BulkReaderGds, NextFileIntoTheSameMemoryWaitsForTheCheck) {
  for (size_t i = 0; i < files_.size(); ++i) {
    files_[i].crc_from = 64;
    files_[i].expected_crc = rtio::Crc32::compute(contents_[i].data() + 64, kFileBytes - 64);
  }
  // Both files of a disk into its first file's buffer.
  std::vector<void*> shared = {pointers_[0], pointers_[0], pointers_[2], pointers_[2]};
  const IoBulkReader reader(IoPolicy::gds, disks_, 1);
  for (int round = 0; round < 20; ++round) {
    const BulkReadResult r = reader.read(files_, shared);
    ASSERT_TRUE(r.ok) << "round " << round;
    for (const auto& outcome : r.files) {
      EXPECT_TRUE(outcome.crc_checked && outcome.crc_ok) << outcome.path << ": " << outcome.reason;
    }
  }
  EXPECT_EQ(buffers_[0]->download(), contents_[1]);
  EXPECT_EQ(buffers_[2]->download(), contents_[3]);
}

// A copy back that fails during a device check fails that file with the CUDA error text and the call with it;
// nothing stays in flight or registered, and no file counts as read without its check.
TEST_F(BulkReaderGds, FailingCopyDuringTheDeviceCheckFailsThatFile) {
  for (size_t i = 0; i < files_.size(); ++i) {
    files_[i].crc_from = 64;
    files_[i].expected_crc = rtio::Crc32::compute(contents_[i].data() + 64, kFileBytes - 64);
  }
  LogCapture quiet(spdlog::level::off);
  kesto_cuda_emu_reset_counters();
  kesto_cuda_emu_fail_copy(1, cudaErrorUnknown);
  const IoBulkReader reader(IoPolicy::gds, disks_, 1);
  const BulkReadResult r = reader.read(files_, pointers_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  size_t failed = 0;
  for (const auto& outcome : r.files) {
    SCOPED_TRACE(outcome.path);
    if (outcome.status == rtio::BulkFileStatus::read) {
      EXPECT_TRUE(outcome.crc_checked && outcome.crc_ok);
    }
    if (outcome.status != rtio::BulkFileStatus::failed) continue;
    ++failed;
    EXPECT_NE(outcome.reason.find("CUDA error at"), std::string::npos) << outcome.reason;
    EXPECT_NE(outcome.reason.find("unknown error"), std::string::npos) << outcome.reason;
  }
  EXPECT_EQ(failed, 1u);
}

// A device check copies a file back in parts at once, each on a thread of its own, joined with Crc32::combine: for
// every size the parts cover each byte once, so the CRCs equal the files' own, and a byte spoilt in the last chunk
// fails its file alone.
TEST_F(BulkReaderGds, DeviceCheckInPartsCoversEveryByte) {
  constexpr size_t kChunk = 4096;
  rtio::IoConfig config = rtio::get_global_io_config();
  config.staging_bytes = kChunk;
  rtio::set_global_io_config(config);
  LogCapture quiet(spdlog::level::off);
  const struct {
    const char* name;
    size_t size;
  } sizes[] = {{"under_two_chunks", 2 * kChunk - 1 + 64},
               {"two_chunks", 2 * kChunk + 64},
               {"two_chunks_and_one", 2 * kChunk + 65},
               {"three_chunks_and_some", 3 * kChunk + 164},
               {"many_chunks", 9 * kChunk + 71}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.name);
    std::vector<BulkReadFile> files;
    std::vector<std::vector<uint8_t>> contents;
    std::vector<std::unique_ptr<DeviceBuffer>> buffers;
    std::vector<void*> pointers;
    for (size_t d = 0; d < disks_.size(); ++d) {
      contents.push_back(random_bytes(c.size, 40 + d));
      files.push_back({disks_[d] + "/parts", c.size});
      files.back().crc_from = 64;
      files.back().expected_crc = rtio::Crc32::compute(contents.back().data() + 64, c.size - 64);
      buffers.push_back(std::make_unique<DeviceBuffer>(c.size));
      pointers.push_back(buffers.back()->get());
    }
    std::vector<uint8_t> spoilt = contents[1];
    spoilt.back() ^= 0x01;
    write_file(files[0].path, contents[0]);
    write_file(files[1].path, spoilt);
    const BulkReadResult r = IoBulkReader(IoPolicy::gds, disks_, 1).read(files, pointers);
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[0].status, rtio::BulkFileStatus::read) << r.files[0].reason;
    EXPECT_EQ(r.files[0].file_crc32, rtio::Crc32::compute(contents[0].data(), c.size));
    EXPECT_EQ(r.files[1].status, rtio::BulkFileStatus::failed);
    EXPECT_FALSE(r.files[1].crc_ok);
    EXPECT_EQ(r.files[1].crc32, rtio::Crc32::compute(spoilt.data() + 64, c.size - 64));
    EXPECT_EQ(r.files[1].file_crc32, rtio::Crc32::compute(spoilt.data(), c.size));
  }
}

// read_reuse_buffer registers the whole disk buffer for every file, not the file's share of it,
// so that cuFile knows the one registration a disk's files all land in.
TEST_F(BulkReaderGds, ReuseBufferRegistersTheWholeDiskBuffer) {
  const uint64_t disk_buf_size = 2 * kFileBytes + 4096;
  DeviceBuffer disk0(disk_buf_size);
  DeviceBuffer disk1(disk_buf_size);
  const IoBulkReader reader(IoPolicy::gds, disks_, 1);
  const BulkReadResult r = reader.read_reuse_buffer(files_, {disk0.get(), disk1.get()}, disk_buf_size);
  ASSERT_TRUE(r.ok);

  std::vector<std::pair<const void*, size_t>> registered;
  for (const auto& call : emu_.calls()) {
    if (call.entry == KESTO_CUFILE_EMU_BUF_REGISTER) registered.emplace_back(call.dev_ptr, call.size);
  }
  const std::vector<std::pair<const void*, size_t>> per_disk0(2, {disk0.get(), disk_buf_size});
  const std::vector<std::pair<const void*, size_t>> per_disk1(2, {disk1.get(), disk_buf_size});
  std::vector<std::pair<const void*, size_t>> of_disk0;
  std::vector<std::pair<const void*, size_t>> of_disk1;
  for (const auto& registration : registered) {
    (registration.first == disk0.get() ? of_disk0 : of_disk1).push_back(registration);
  }
  EXPECT_EQ(of_disk0, per_disk0) << "one registration of the whole buffer per file of disk 0";
  EXPECT_EQ(of_disk1, per_disk1) << "one registration of the whole buffer per file of disk 1";
  EXPECT_EQ(count(KESTO_CUFILE_EMU_BUF_DEREGISTER), registered.size());

  auto last0 = disk0.download();
  last0.resize(kFileBytes);
  EXPECT_EQ(last0, contents_[1]);
  auto last1 = disk1.download();
  last1.resize(kFileBytes);
  EXPECT_EQ(last1, contents_[3]);
}

// As kesto-io's load does: every buffer zeroed with cudaMemset, then read at once. The workers'
// cuFile reads wait for the zeroing, which would otherwise land over what they brought.
TEST_F(BulkReaderGds, ReadsIntoBuffersZeroedJustBefore) {
  const IoBulkReader reader(IoPolicy::gds, disks_, 1);
  for (void* buffer : pointers_) ASSERT_EQ(cudaMemset(buffer, 0, kFileBytes), cudaSuccess);
  ASSERT_EQ(kesto_cuda_emu_pending_operations(), pointers_.size()) << "the zeroing is queued";
  const BulkReadResult r = reader.read(files_, pointers_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.transport, "gds+mt");
  for (size_t i = 0; i < files_.size(); ++i) expect_contents(i);
}

using BulkReaderNoGds = BulkFiles;

TEST_F(BulkReaderNoGds, DemandedGdsFailsEachDiskAndThrowsOnTheSingleFilePath) {
  const IoBulkReader demanding(IoPolicy::gds, disks_, 1);
  {
    LogCapture log;
    const BulkReadResult r = demanding.read(files_, pointers_);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.bytes, 4 * kFileBytes);
    // A disk fails on its first file and goes no further; the other disk may have seen the
    // failure before its first file.
    const auto lines = log.lines_starting("[io]");
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), 2u);
    for (const LogLine& line : lines) {
      EXPECT_EQ(line.level, spdlog::level::err);
      EXPECT_TRUE(line.text == "[io] Failed to open reader for " + files_[0].path ||
                  line.text == "[io] Failed to open reader for " + files_[2].path)
          << line.text;
    }
  }
  EXPECT_THROW(demanding.read(files_[0].path, pointers_[0], kFileBytes), std::runtime_error);

  // Preferred only: the host-staged transport carries every file.
  const BulkReadResult r = IoBulkReader(IoPolicy::auto_, disks_, 1).read(files_, pointers_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.transport, "staged");
  for (size_t i = 0; i < files_.size(); ++i) expect_contents(i);
}

}  // namespace
