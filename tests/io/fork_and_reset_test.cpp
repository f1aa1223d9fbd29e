// What outlives one device's state or one process: a child forked after the cuFile driver was
// opened never touches cuFile, and the process-wide pinned staging pool survives cudaDeviceReset.
// Runs with the emulated cuFile ("full"), which refuses, and counts, cuFile calls made in a forked
// child.

#include <gtest/gtest.h>
#include <kesto_cuda_emu_control.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/io/detail/staging_engine.h"
#include "common/io/crc32.h"
#include "common/io/cufile_loader.h"
#include "common/io/io_config.h"
#include "common/io/io_transport.h"
#include "common/io/staged_transport.h"
#include "support/cufile_emu.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::random_bytes;
using kesto_test::TempDir;
using kesto_test::write_file;

constexpr size_t kBytes = 5 * 4096 + 7;

// What a forked child found, as its exit status: 0 when all went as it should.
enum ChildVerdict : int {
  kChildOk = 0,
  kChildNotStaged = 10,
  kChildReadFailed,
  kChildWrongBytes,
  kChildGdsNotRefused,
  kChildRefusalUnclear,
  kChildCalledCuFile,
  kChildThrew,
};

// Runs `body` in a forked child that ends with exit(), static destructors and all, as a worker
// process of the host's would; returns its exit status, or -1 when it did not exit.
template <typename Body>
int in_forked_child(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    int verdict = kChildThrew;
    try {
      verdict = body();
    } catch (...) {
    }
    std::exit(verdict);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A read with its CRC folded: in the child, on a thread of the child's own, since the threads the
// parent keeps idle for such folds stayed behind.
int read_in_child(const std::string& path, const std::vector<uint8_t>& contents) {
  auto transport = rtio::open_reader(path, rtio::IoLoc::device, rtio::IoPolicy::auto_);
  if (std::string(transport->transport_name()) != "staged") return kChildNotStaged;
  DeviceBuffer target(contents.size());
#ifndef __SANITIZE_THREAD__
  transport->reset_crc();  // see ForkedChild's set-up
#endif
  if (!transport->read_gpu(target.get(), 0, contents.size())) return kChildReadFailed;
#ifndef __SANITIZE_THREAD__
  if (transport->crc32() != rtio::Crc32::compute(contents.data(), contents.size())) return kChildWrongBytes;
#endif
  return target.download() == contents ? kChildOk : kChildWrongBytes;
}

int demand_in_child(const std::string& path) {
  try {
    static_cast<void>(rtio::open_reader(path, rtio::IoLoc::device, rtio::IoPolicy::gds));
  } catch (const std::runtime_error& error) {
    return std::string(error.what()).find("fork") != std::string::npos ? kChildOk : kChildRefusalUnclear;
  }
  return kChildGdsNotRefused;
}

class ForkedChild : public kesto_test::CuFileIoTest {
 protected:
  void SetUp() override {
    CuFileIoTest::SetUp();
    ASSERT_TRUE(rtio::gds_driver_available()) << "the parent opens the driver first";
    write_file(path_, contents_);
#ifndef __SANITIZE_THREAD__
    // A checked staged read of the parent's own leaves a CRC thread idle for the next one. Not
    // under ThreadSanitizer, which lets no child of a process with threads start one.
    rtio::StagedTransport parent(path_, "rb", 4096);
    DeviceBuffer target(contents_.size());
    parent.reset_crc();
    ASSERT_TRUE(parent.read_gpu(target.get(), 0, contents_.size()));
#endif
  }

  TempDir dir_;
  std::string path_ = dir_.file("f");
  std::vector<uint8_t> contents_ = random_bytes(kBytes, 3);
};

// A preference for GPUDirect Storage falls back to host staging; the child's exit closes nothing
// of the parent's.
TEST_F(ForkedChild, PreferenceReadsThroughHostStagingAndLeavesTheDriverAlone) {
  const std::string record = dir_.file("closes");
  const int verdict = in_forked_child([&]() -> int {
    ::setenv("KESTO_CUFILE_EMU_CLOSE_RECORD", record.c_str(), 1);
    const int read = read_in_child(path_, contents_);
    if (read != kChildOk) return read;
    return kesto_test::CuFileEmu().forked_child_calls() == 0 ? kChildOk : kChildCalledCuFile;
  });
  EXPECT_EQ(verdict, kChildOk);
  EXPECT_FALSE(std::filesystem::exists(record)) << "the child's exit closed the parent's driver";
  EXPECT_TRUE(rtio::gds_driver_available());
}

TEST_F(ForkedChild, DemandFailsSayingWhy) {
  EXPECT_EQ(in_forked_child([&]() -> int {
              const int demanded = demand_in_child(path_);
              if (demanded != kChildOk) return demanded;
              return kesto_test::CuFileEmu().forked_child_calls() == 0 ? kChildOk : kChildCalledCuFile;
            }),
            kChildOk);
}

// ------------------------------------------------------------------------------------------------
// cudaDeviceReset between jobs

class AfterDeviceReset : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = rtio::get_global_io_config();
    rtio::IoConfig config = saved_;
    config.staging_bytes = 4096;
    rtio::set_global_io_config(config);
    write_file(path_, contents_);
  }
  void TearDown() override { rtio::set_global_io_config(saved_); }

  // One read through a transport of its own, the staging taken from the pool and given back.
  testing::AssertionResult staged_read(rtio::IoPolicy policy) const {
    DeviceBuffer target(kBytes);
    auto transport = rtio::open_reader(path_, rtio::IoLoc::device, policy);
    if (!transport->read_gpu(target.get(), 0, kBytes)) return testing::AssertionFailure() << "read_gpu failed";
    if (target.download() != contents_) return testing::AssertionFailure() << "wrong bytes";
    return testing::AssertionSuccess();
  }

  TempDir dir_;
  std::string path_ = dir_.file("f");
  std::vector<uint8_t> contents_ = random_bytes(kBytes, 4);
  rtio::IoConfig saved_;
};

// The pool keeps its buffers across the reset, which must not have freed them.
TEST_F(AfterDeviceReset, ReadsThroughThePoolAsBefore) {
  for (const rtio::IoPolicy policy : {rtio::IoPolicy::staged, rtio::IoPolicy::mmap}) {
    ASSERT_TRUE(staged_read(policy));
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_TRUE(staged_read(policy)) << "after the reset";
    EXPECT_TRUE(staged_read(policy)) << "after a transfer that pinned the pool again";
  }
}

// A transport opened before the reset reads after it as well: the stream the reset destroyed was
// the thread's, which the next transfer makes anew, and the transport holds no runtime object.
TEST_F(AfterDeviceReset, TransportOpenedBeforeReadsAfterIt) {
  for (const rtio::IoPolicy policy : {rtio::IoPolicy::staged, rtio::IoPolicy::mmap}) {
    SCOPED_TRACE(static_cast<int>(policy));
    DeviceBuffer before(kBytes);
    auto transport = rtio::open_reader(path_, rtio::IoLoc::device, policy);
    ASSERT_TRUE(transport->read_gpu(before.get(), 0, kBytes));
    const uint64_t streams = rtio::detail::CopyStream::streams_made();
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    DeviceBuffer after(kBytes);
    ASSERT_TRUE(transport->read_gpu(after.get(), 0, kBytes));
    EXPECT_EQ(after.download(), contents_);
    EXPECT_EQ(rtio::detail::CopyStream::streams_made(), streams + 1) << "made anew once";
    ASSERT_TRUE(transport->read_gpu(after.get(), 0, kBytes));
    EXPECT_EQ(rtio::detail::CopyStream::streams_made(), streams + 1) << "and then kept";
  }
}

}  // namespace
