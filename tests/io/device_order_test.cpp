// Device transfers on a host with several GPUs and streams of its own: every transfer works on
// the device that owns its memory, after the work the host queued for that device, and leaves the
// caller's current device as it was. Runs with the emulated cuFile ("full"), so that the gds
// policy takes GPUDirect Storage.

#include <gtest/gtest.h>
#include <kesto_cuda_emu_control.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/io/bulk_reader.h"
#include "common/io/crc32.h"
#include "common/io/cufile_loader.h"
#include "common/io/io_config.h"
#include "common/io/io_transport.h"
#include "support/cufile_emu.h"
#include "support/test_support.h"

namespace {

using kesto_test::random_bytes;
using kesto_test::TempDir;
using kesto_test::write_file;
using rtio::IoPolicy;

constexpr size_t kChunk = 4096;
constexpr size_t kFileBytes = 3 * kChunk + 100;  // four chunks: the double-buffered paths turn over
constexpr int kStale = 0xA5;                     // what the host's pending work writes

int current_device() {
  int device = -1;
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
  return device;
}

// Device memory of one device, whatever device the thread has current; download() reads it on
// its own device, after everything queued for it.
class MemoryOn {
 public:
  MemoryOn(int device, size_t size) : device_(device), size_(size) {
    on_device([&] { EXPECT_EQ(cudaMalloc(&ptr_, size), cudaSuccess); });
  }
  ~MemoryOn() {
    on_device([&] { cudaFree(ptr_); });
  }
  MemoryOn(const MemoryOn&) = delete;
  MemoryOn& operator=(const MemoryOn&) = delete;

  void* get() const { return ptr_; }
  int device() const { return device_; }

  // Queues a fill on the device's legacy default stream, as a host does before handing the
  // buffer over; the fill is still pending when this returns.
  void queue_stale_fill() const {
    on_device([&] { EXPECT_EQ(cudaMemset(ptr_, kStale, size_), cudaSuccess); });
  }
  std::vector<uint8_t> download() const {
    std::vector<uint8_t> bytes(size_);
    on_device([&] { EXPECT_EQ(cudaMemcpy(bytes.data(), ptr_, size_, cudaMemcpyDeviceToHost), cudaSuccess); });
    return bytes;
  }

 private:
  template <typename Body>
  void on_device(Body body) const {
    const int before = current_device();
    EXPECT_EQ(cudaSetDevice(device_), cudaSuccess);
    body();
    EXPECT_EQ(cudaSetDevice(before), cudaSuccess);
  }

  int device_;
  size_t size_;
  void* ptr_ = nullptr;
};

struct PolicyCase {
  const char* name;
  IoPolicy policy;
  bool gds;  // GPUDirect Storage is to carry the files, not its fallback
};

const PolicyCase kPolicies[] = {
    {"staged", IoPolicy::staged, false},
    {"mmap", IoPolicy::mmap, false},
    {"gds", IoPolicy::gds, true},
};

std::string policy_name(const testing::TestParamInfo<PolicyCase>& info) { return info.param.name; }

// Two devices, chunks of kChunk bytes, device 0 current on the test's thread.
class TwoDevices : public testing::TestWithParam<PolicyCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(kesto_cuda_emu_set_device_count(2), 0);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    kesto_cuda_emu_reset_counters();
    saved_ = rtio::get_global_io_config();
    rtio::IoConfig config = saved_;
    config.staging_bytes = kChunk;
    config.gds_fallback = false;  // a file GPUDirect Storage cannot carry fails rather than hides
    rtio::set_global_io_config(config);
    if (GetParam().gds) {
      ASSERT_TRUE(rtio::gds_driver_available());
    }
  }
  void TearDown() override { rtio::set_global_io_config(saved_); }

  // A file of its own bytes on disk `disk`.
  std::string add_file(int disk, size_t index) {
    const std::string dir = dir_.file("disk" + std::to_string(disk));
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/f" + std::to_string(index);
    contents_.push_back(random_bytes(kFileBytes, 100 + index));
    write_file(path, contents_.back());
    return path;
  }

  void expect_transport(const std::string& name) const {
    if (GetParam().gds) {
      EXPECT_TRUE(name == "gds" || name == "gds+mt") << name;
    } else {
      EXPECT_EQ(name, GetParam().name);
    }
  }

  // Files of two disks into buffers of the devices given, each with a fill still pending on its
  // own device: every file must end up in its buffer, with the CRC checked there.
  void expect_bulk_load_lands(const std::vector<int>& devices) {
    std::vector<rtio::BulkReadFile> files;
    std::vector<std::unique_ptr<MemoryOn>> memory;
    std::vector<void*> buffers;
    for (size_t i = 0; i < devices.size(); ++i) {
      const std::string path = add_file(static_cast<int>(i % 2), i);
      files.emplace_back(path, kFileBytes, rtio::Crc32::compute(contents_[i].data(), kFileBytes));
      memory.push_back(std::make_unique<MemoryOn>(devices[i], kFileBytes));
      memory.back()->queue_stale_fill();
      buffers.push_back(memory.back()->get());
    }
    const rtio::IoBulkReader reader(GetParam().policy, {dir_.file("disk0"), dir_.file("disk1")}, 1);
    const rtio::BulkReadResult result = reader.read(files, buffers);
    EXPECT_TRUE(result.ok);
    ASSERT_EQ(result.files.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].path + " on device " + std::to_string(devices[i]));
      EXPECT_EQ(result.files[i].status, rtio::BulkFileStatus::read) << result.files[i].reason;
      EXPECT_TRUE(result.files[i].crc_ok) << result.files[i].reason;
      expect_transport(result.files[i].transport);
      EXPECT_EQ(memory[i]->download(), contents_[i]) << "the host's pending fill came after the read";
    }
    EXPECT_EQ(current_device(), 0) << "the caller's current device changed";
  }

  TempDir dir_;
  std::vector<std::vector<uint8_t>> contents_;
  rtio::IoConfig saved_;
};

TEST_P(TwoDevices, BulkLoadIntoDeviceOneLandsAfterItsPendingWork) { expect_bulk_load_lands({1, 1, 1, 1}); }

TEST_P(TwoDevices, BulkLoadMixingDevicesLandsOnEach) { expect_bulk_load_lands({0, 1, 1, 0}); }

// One transfer through the factory's transport, from a thread whose current device is another.
TEST_P(TwoDevices, ReadIntoAnotherDevicesMemoryLeavesTheCallersDevice) {
  const std::string path = add_file(0, 0);
  const MemoryOn target(1, kFileBytes);
  target.queue_stale_fill();
  auto transport = rtio::open_reader(path, rtio::IoLoc::device, GetParam().policy);
  transport->reset_crc();
  ASSERT_TRUE(transport->read_gpu(target.get(), 0, kFileBytes));
  expect_transport(transport->transport_name());
  EXPECT_EQ(current_device(), 0);
  EXPECT_EQ(target.download(), contents_[0]);
  // The CRC is the transport's when it folded one on the way, else the device copy-back's.
  const uint32_t crc = GetParam().gds ? rtio::Crc32::compute_gpu(target.get(), kFileBytes, kChunk) : transport->crc32();
  EXPECT_EQ(crc, rtio::Crc32::compute(contents_[0].data(), kFileBytes));
}

// A write from device 1's memory takes the bytes as the host's pending work left them.
TEST_P(TwoDevices, WriteFromAnotherDevicesMemoryTakesItsPendingWork) {
  const MemoryOn source(1, kFileBytes);
  source.queue_stale_fill();
  const std::string path = dir_.file("written");
  {
    auto transport = rtio::open_writer(path, rtio::IoLoc::device, GetParam().policy);
    ASSERT_TRUE(transport->write_gpu(source.get(), 0, kFileBytes));
    EXPECT_EQ(transport->used_gds(), GetParam().gds);
  }
  EXPECT_EQ(kesto_test::read_file(path), std::vector<uint8_t>(kFileBytes, kStale));
  EXPECT_EQ(current_device(), 0);
}

// The CRC of device memory is copied back on the memory's own device, after its pending work.
TEST(DeviceCrc, ChecksumsAnotherDevicesMemoryAfterItsPendingWork) {
  ASSERT_EQ(kesto_cuda_emu_set_device_count(2), 0);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  const MemoryOn memory(1, 3 * kChunk);
  memory.queue_stale_fill();
  const std::vector<uint8_t> expected(3 * kChunk, kStale);
  for (const size_t chunk : {size_t{0}, kChunk}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(rtio::Crc32::compute_gpu(memory.get(), 3 * kChunk, chunk),
              rtio::Crc32::compute(expected.data(), expected.size()));
  }
  EXPECT_EQ(current_device(), 0);
}

// ------------------------------------------------------------------------------------------------
// A host stream of its own with work still pending on the buffer

// Releases a held stream after a while, from a thread of its own: a read ordered after the held
// work can only finish once it is let go.
class ReleaseLater {
 public:
  explicit ReleaseLater(cudaStream_t stream)
      : thread_([stream] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          kesto_cuda_emu_hold_stream(stream, 0);
        }) {}
  ~ReleaseLater() { thread_.join(); }
  ReleaseLater(const ReleaseLater&) = delete;
  ReleaseLater& operator=(const ReleaseLater&) = delete;

 private:
  std::thread thread_;
};

TEST_P(TwoDevices, ReadComesAfterWorkOnTheHostsOwnBlockingStream) {
  const std::string path = add_file(0, 0);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  const MemoryOn target(1, kFileBytes);
  cudaStream_t host_stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&host_stream), cudaSuccess);
  void* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, kFileBytes), cudaSuccess);
  std::memset(pinned, kStale, kFileBytes);
  ASSERT_EQ(kesto_cuda_emu_hold_stream(host_stream, 1), 0);
  ASSERT_EQ(cudaMemcpyAsync(target.get(), pinned, kFileBytes, cudaMemcpyHostToDevice, host_stream), cudaSuccess);
  {
    const ReleaseLater release(host_stream);
    auto transport = rtio::open_reader(path, rtio::IoLoc::device, GetParam().policy);
    ASSERT_TRUE(transport->read_gpu(target.get(), 0, kFileBytes));
  }
  EXPECT_EQ(target.download(), contents_[0]) << "the host stream's copy landed after the read";
  EXPECT_EQ(cudaStreamDestroy(host_stream), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(EveryPolicy, TwoDevices, testing::ValuesIn(kPolicies), policy_name);

}  // namespace
