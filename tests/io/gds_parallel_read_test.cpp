// The parallel cuFile read against the emulated cuFile, through handles registered on O_DIRECT
// descriptors as the GDS transport makes them. The emulator numbers and logs every read, fails
// the one a test names and holds reads in flight, so that the test can fail exactly one chunk
// while the other workers are in the middle of theirs and count what they do after it.

#include "common/io/gds_parallel_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <kesto_cuda_emu_control.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/io/cufile_loader.h"
#include "common/io/detail/cufile_owners.h"
#include "common/io/detail/parallel_read.h"
#include "common/io/detail/unique_fd.h"
#include "support/cufile_emu.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using rtio::CUfileHandle_t;

constexpr size_t kChunk = 4096;
constexpr size_t kChunks = 32;
constexpr size_t kFileBytes = kChunks * kChunk;

// `n` O_DIRECT descriptors of one file, each registered with cuFile; released in reverse.
class Handles {
 public:
  Handles(const rtio::CuFileApi& api, const std::string& path, int n) {
    for (int i = 0; i < n; ++i) {
      fds_.push_back(rtio::detail::UniqueFd::open(path.c_str(), O_RDONLY | O_DIRECT));
      if (!fds_.back().valid()) throw std::runtime_error("cannot open " + path + " with O_DIRECT");
      owners_.emplace_back();
      if (!owners_.back().register_fd(api, fds_.back().get())) throw std::runtime_error("cuFile refused a handle");
      raw_.push_back(owners_.back().get());
    }
  }

  CUfileHandle_t* data() { return raw_.data(); }
  CUfileHandle_t operator[](size_t i) const { return raw_[i]; }

 private:
  std::vector<rtio::detail::UniqueFd> fds_;
  std::vector<rtio::detail::CuFileHandle> owners_;
  std::vector<CUfileHandle_t> raw_;
};

class ParallelReadOverCuFile : public kesto_test::CuFileIoTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rtio::gds_driver_available()) << "these tests need the emulated cuFile on LD_LIBRARY_PATH";
    CuFileIoTest::SetUp();
    kesto_test::write_file(path_, contents_);
    emu_.reset();
  }
  void TearDown() override {
    EXPECT_EQ(emu_.live_handles(), 0u);
    CuFileIoTest::TearDown();
  }

  // The READ calls since the last reset, in the order the emulator logged them.
  std::vector<KestoCuFileEmuCall> reads() const {
    std::vector<KestoCuFileEmuCall> out;
    for (const auto& call : emu_.calls()) {
      if (call.entry == KESTO_CUFILE_EMU_READ) out.push_back(call);
    }
    return out;
  }

  std::vector<uint8_t> file_chunk(size_t k) const {
    return std::vector<uint8_t>(contents_.begin() + static_cast<long>(k * kChunk),
                                contents_.begin() + static_cast<long>((k + 1) * kChunk));
  }
  static std::vector<uint8_t> device_chunk(const std::vector<uint8_t>& device, size_t k) {
    return std::vector<uint8_t>(device.begin() + static_cast<long>(k * kChunk),
                                device.begin() + static_cast<long>((k + 1) * kChunk));
  }

  // A device buffer of the file's size filled with 0xEE, the filling done: cuFile's DMA does not
  // wait for work queued on the stream, so a caller of the parallel read must.
  static std::unique_ptr<DeviceBuffer> filled_buffer() {
    auto device = std::make_unique<DeviceBuffer>(kFileBytes, std::vector<uint8_t>(kFileBytes, 0xEE));
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return device;
  }

  // The driver first: it loads the emulated cuFile whose controls emu_ then reaches.
  const rtio::CuFileApi& api_ = rtio::GdsDriver::instance().api;
  kesto_test::CuFileEmu emu_;
  kesto_test::TempDir dir_;
  std::string path_ = dir_.file("data.bin");
  std::vector<uint8_t> contents_ = kesto_test::random_bytes(kFileBytes, 5);
};

TEST_F(ParallelReadOverCuFile, ReadsEveryChunkOnceThroughTheHandles) {
  Handles handles(api_, path_, 4);
  const auto filled = filled_buffer();
  DeviceBuffer& device = *filled;
  ASSERT_TRUE(rtio::gds_parallel_read(api_, handles.data(), 4, device.get(), 0, kFileBytes, kChunk));
  EXPECT_EQ(device.download(), contents_);
  std::set<int64_t> offsets;
  for (const auto& read : reads()) {
    EXPECT_EQ(read.size, kChunk);
    offsets.insert(read.file_offset);
  }
  EXPECT_EQ(offsets.size(), kChunks);
  EXPECT_EQ(reads().size(), kChunks);
}

// One handle: the chunks go in order on the calling thread, and the first failure ends it.
TEST_F(ParallelReadOverCuFile, OneHandleStopsAtTheFailedChunk) {
  Handles handles(api_, path_, 1);
  const auto filled = filled_buffer();
  DeviceBuffer& device = *filled;
  emu_.script_outcome(KESTO_CUFILE_EMU_READ, 3, KESTO_CUFILE_EMU_NEGATIVE);
  EXPECT_FALSE(rtio::gds_parallel_read(api_, handles.data(), 1, device.get(), 0, kFileBytes, kChunk));
  const auto calls = reads();
  ASSERT_EQ(calls.size(), 3u) << "a chunk was read after the failed one";
  for (size_t k = 0; k < calls.size(); ++k) EXPECT_EQ(calls[k].file_offset, static_cast<int64_t>(k * kChunk));
  const auto bytes = device.download();
  EXPECT_EQ(device_chunk(bytes, 0), file_chunk(0));
  EXPECT_EQ(device_chunk(bytes, 1), file_chunk(1));
}

// Several handles, many more chunks than workers. Every worker but the first started thread
// has a read in flight, held by the emulator, when that thread's first read fails; the held
// reads go on only once the failing thread has ended, so the flag was raised before any of
// them returned. A worker whose chunk is complete must not start another, one whose chunk came
// back short must not continue it: the reads logged are the held ones and the failed one.
struct FailureCase {
  const char* name;
  KestoCuFileEmuOutcome held_reads_answer;
  bool held_chunks_complete;
};

class ParallelReadOneFailedChunk : public ParallelReadOverCuFile, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ParallelReadOneFailedChunk, StopsTheOtherWorkersBeforeTheirNextChunk) {
  constexpr int kHandles = 4;
  constexpr unsigned kHeld = kHandles - 1;
  Handles handles(api_, path_, kHandles);
  const auto filled = filled_buffer();
  DeviceBuffer& device = *filled;
  emu_.set_default_outcome(KESTO_CUFILE_EMU_READ, GetParam().held_reads_answer);
  emu_.hold_reads(kHeld);
  emu_.script_outcome(KESTO_CUFILE_EMU_READ, kHeld + 1, KESTO_CUFILE_EMU_NEGATIVE);

  std::atomic<int> starts{0};
  const rtio::detail::ThreadStarter seam = [this, &starts](std::function<void()> work) {
    const bool failing = ++starts == 1;  // the thread of handles[1]
    return std::thread([this, failing, work = std::move(work)] {
      if (!failing) return work();
      emu_.wait_for_held_reads(kHeld);
      work();
      emu_.release_reads();
    });
  };
  EXPECT_FALSE(
      rtio::detail::gds_parallel_read_with(api_, handles.data(), kHandles, device.get(), 0, kFileBytes, kChunk, seam));
  EXPECT_EQ(starts.load(), kHandles - 1);

  const auto calls = reads();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kHandles)) << "a worker went on after the failed chunk";
  std::set<void*> readers;
  std::set<int64_t> offsets;
  size_t failed = 0;
  for (const auto& call : calls) {
    readers.insert(call.handle);
    offsets.insert(call.file_offset);
    EXPECT_EQ(call.file_offset % static_cast<int64_t>(kChunk), 0) << "a continuation was asked for";
    if (call.result < 0) {
      ++failed;
      EXPECT_EQ(call.handle, handles[1]);
    }
  }
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(readers.size(), static_cast<size_t>(kHandles)) << "one read per worker";
  EXPECT_EQ(offsets.size(), static_cast<size_t>(kHandles)) << "one chunk per read";

  // What the held reads brought stays in device memory.
  if (GetParam().held_chunks_complete) {
    const auto bytes = device.download();
    for (const auto& call : calls) {
      if (call.result < 0) continue;
      const auto k = static_cast<size_t>(call.file_offset) / kChunk;
      EXPECT_EQ(device_chunk(bytes, k), file_chunk(k)) << "chunk " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParallelReadOneFailedChunk,
                         ::testing::Values(FailureCase{"held_chunks_complete", KESTO_CUFILE_EMU_FULL, true},
                                           FailureCase{"held_chunks_come_back_short", KESTO_CUFILE_EMU_HALF, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread-start seam whose threads run their work to its end before the start returns: the
// thread of handles[1] then reads every chunk and the caller's worker finds none left, so that
// every read shows what a thread the read started can do.
std::thread start_and_finish(std::function<void()> work) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread thread([&] {
    work();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    finished.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  finished.wait(lock, [&] { return done; });
  return thread;
}

// cuFile needs the buffer's device current on every thread that calls it, and a new thread has
// no current device at all: the read makes the caller's current on the threads it starts, also
// when the caller itself has made no runtime call yet.
struct CallerCase {
  const char* name;
  int devices;
  int buffer_device;    // current when the buffer was allocated
  bool caller_sets_it;  // else the caller's thread makes no runtime call before the read
};

class ParallelReadOnTheCallersDevice : public ParallelReadOverCuFile,
                                       public ::testing::WithParamInterface<CallerCase> {};

TEST_P(ParallelReadOnTheCallersDevice, StartedThreadsReadThroughIt) {
  const CallerCase& c = GetParam();
  ASSERT_EQ(kesto_cuda_emu_set_device_count(c.devices), 0);
  ASSERT_EQ(cudaSetDevice(c.buffer_device), cudaSuccess);
  const auto filled = filled_buffer();
  Handles handles(api_, path_, 2);
  bool ok = false;
  std::thread caller([&] {
    if (c.caller_sets_it) {
      ASSERT_EQ(cudaSetDevice(c.buffer_device), cudaSuccess);
    }
    ok = rtio::detail::gds_parallel_read_with(api_, handles.data(), 2, filled->get(), 0, kFileBytes, kChunk,
                                              start_and_finish);
  });
  caller.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(filled->download(), contents_);
  ASSERT_EQ(reads().size(), kChunks);
  for (const auto& read : reads()) {
    EXPECT_EQ(read.handle, handles[1]) << "the caller read a chunk: the seam did not hold";
    EXPECT_EQ(read.result, static_cast<int64_t>(kChunk));
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, ParallelReadOnTheCallersDevice,
                         ::testing::Values(CallerCase{"caller_without_runtime_call", 1, 0, false},
                                           CallerCase{"caller_on_device_1_of_2", 2, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
