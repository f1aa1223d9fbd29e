// A host program built with per-thread default streams (CUDA_API_PER_THREAD_DEFAULT_STREAM, as
// `nvcc --default-stream per-thread` builds it): its cudaMemset and cudaMemcpy go to the calling
// thread's own default stream, which synchronises with the legacy default stream only. Work it
// left pending there must land before the library's copies, on every transport. Runs with the
// emulated cuFile ("full").

#ifndef CUDA_API_PER_THREAD_DEFAULT_STREAM
#error "this program is built with per-thread default streams"
#endif

#include <gtest/gtest.h>
#include <kesto_cuda_emu_control.h>

#include <string>
#include <vector>

#include "common/io/crc32.h"
#include "common/io/cufile_loader.h"
#include "common/io/io_config.h"
#include "common/io/io_transport.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::random_bytes;
using kesto_test::TempDir;
using kesto_test::write_file;

constexpr size_t kChunk = 4096;
constexpr size_t kBytes = 3 * kChunk + 9;

struct PolicyCase {
  const char* name;
  rtio::IoPolicy policy;
};

class PerThreadDefaultStream : public testing::TestWithParam<PolicyCase> {
 protected:
  void SetUp() override {
    saved_ = rtio::get_global_io_config();
    rtio::IoConfig config = saved_;
    config.staging_bytes = kChunk;
    config.gds_fallback = false;
    rtio::set_global_io_config(config);
    write_file(path_, contents_);
  }
  void TearDown() override { rtio::set_global_io_config(saved_); }

  TempDir dir_;
  std::string path_ = dir_.file("f");
  std::vector<uint8_t> contents_ = random_bytes(kBytes, 8);
  rtio::IoConfig saved_;
};

TEST_P(PerThreadDefaultStream, FillPendingOnTheThreadsStreamLandsBeforeTheRead) {
  if (GetParam().policy == rtio::IoPolicy::gds) {
    ASSERT_TRUE(rtio::gds_driver_available());
  }
  DeviceBuffer target(kBytes);
  ASSERT_EQ(cudaMemset(target.get(), 0x3c, kBytes), cudaSuccess);  // cudaMemset_ptds
  ASSERT_GT(kesto_cuda_emu_pending_operations(), 0u) << "the fill is to be still queued";
  auto transport = rtio::open_reader(path_, rtio::IoLoc::device, GetParam().policy);
  ASSERT_TRUE(transport->read_gpu(target.get(), 0, kBytes));
  EXPECT_EQ(target.download(), contents_) << "the thread's pending fill came after the read";
}

// A checksum of device memory sees what the thread's stream wrote before it.
TEST(PerThreadDefaultStreamCrc, SeesThePendingFill) {
  DeviceBuffer memory(kBytes);
  ASSERT_EQ(cudaMemset(memory.get(), 0x3c, kBytes), cudaSuccess);
  const std::vector<uint8_t> filled(kBytes, 0x3c);
  EXPECT_EQ(rtio::Crc32::compute_gpu(memory.get(), kBytes, kChunk), rtio::Crc32::compute(filled.data(), kBytes));
}

const PolicyCase kPolicies[] = {
    {"staged", rtio::IoPolicy::staged},
    {"mmap", rtio::IoPolicy::mmap},
    {"gds", rtio::IoPolicy::gds},
};

INSTANTIATE_TEST_SUITE_P(EveryPolicy, PerThreadDefaultStream, testing::ValuesIn(kPolicies),
                         [](const testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

}  // namespace
