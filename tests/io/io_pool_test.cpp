// The library's I/O pool and what runs on it: workers started once and kept, a group's tasks all
// done when it joins (also when every worker is busy waiting), a pool of size 0 that leaves no
// thread alive, large staged reads split into tasks that cover every byte once, and bulk reads
// with several files in flight per disk.

#include "common/io/detail/io_pool.h"

#include <gtest/gtest.h>
#include <kesto_cuda_emu_control.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/io/bulk_reader.h"
#include "common/io/crc32.h"
#include "common/io/defaults.h"
#include "common/io/detail/worker_group.h"
#include "common/io/io_config.h"
#include "common/io/staged_transport.h"
#include "support/emulator.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::random_bytes;
using kesto_test::TempDir;
using kesto_test::write_file;
using rtio::detail::IoPool;
using rtio::detail::StopFlag;
using rtio::detail::WorkerGroup;

// A thread-start seam that counts the threads it started and those still running.
struct CountingStarter {
  std::atomic<int> started{0};
  std::atomic<int> running{0};

  rtio::detail::ThreadStarter seam() {
    return [this](std::function<void()> work) {
      ++started;
      ++running;
      return std::thread([this, work = std::move(work)] {
        work();
        --running;
      });
    };
  }
};

// Many groups one after another start the pool's workers once; they stay for the next call.
TEST(IoPool, WorkersAreStartedOnceAndKept) {
  CountingStarter threads;
  {
    IoPool pool(3, threads.seam());
    for (int call = 0; call < 20; ++call) {
      StopFlag stop;
      std::atomic<int> ran{0};
      WorkerGroup group(pool, stop);
      for (int t = 0; t < 10; ++t) ASSERT_TRUE(group.start([&ran] { ++ran; }));
      group.join();
      EXPECT_EQ(ran.load(), 10) << "call " << call;
    }
    EXPECT_LE(threads.started.load(), 3);
    EXPECT_GE(threads.started.load(), 1);
    EXPECT_EQ(threads.running.load(), threads.started.load()) << "workers stay between calls";
  }
  EXPECT_EQ(threads.running.load(), 0) << "the pool joins its workers when it goes";
}

// A pool of size 0 runs each task on a thread of its own, and none outlives the join.
TEST(IoPool, SizeZeroLeavesNoThreadBetweenCalls) {
  CountingStarter threads;
  IoPool pool(0, threads.seam());
  StopFlag stop;
  std::atomic<int> ran{0};
  {
    WorkerGroup group(pool, stop);
    for (int t = 0; t < 4; ++t) ASSERT_TRUE(group.start([&ran] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(threads.started.load(), 4);
  EXPECT_EQ(threads.running.load(), 0);
  EXPECT_EQ(pool.workers(), 0u);
}

// Tasks that wait for tasks of their own, with one worker: the waiting thread runs what the worker
// cannot get to, so nothing hangs however deep the nesting.
TEST(IoPool, NestedWaitsWithOneWorkerFinish) {
  IoPool pool(1);
  std::atomic<int> leaves{0};
  std::function<void(int)> spread = [&](int depth) {
    if (depth == 0) {
      ++leaves;
      return;
    }
    StopFlag stop;
    WorkerGroup group(pool, stop);
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(group.start([&spread, depth] { spread(depth - 1); }));
    group.join();
  };
  spread(4);
  EXPECT_EQ(leaves.load(), 81);
}

// No worker and none to be had: the task is refused, the stop flag raised, the seam's words kept.
TEST(IoPool, UnstartableWorkerRefusesTheTask) {
  IoPool pool(2, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  StopFlag stop;
  WorkerGroup group(pool, stop);
  bool ran = false;
  EXPECT_FALSE(group.start([&ran] { ran = true; }));
  group.join();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(stop.raised());
  EXPECT_TRUE(group.start_failed());
  EXPECT_FALSE(group.start_error().empty());
}

// ---- Large staged reads in tasks --------------------------------------------------------------

// The device ranges a read's copies wrote, by start: each byte of [0, size) is to be in exactly one.
std::map<size_t, size_t> copied_ranges(const void* base) {
  std::map<size_t, size_t> ranges;
  for (const KestoCudaEmuCopy& copy : kesto_test::copies_since_reset()) {
    if (copy.kind != cudaMemcpyHostToDevice) continue;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(copy.dst) - static_cast<const uint8_t*>(base));
    EXPECT_TRUE(ranges.emplace(at, copy.count).second) << "byte " << at << " copied twice";
  }
  return ranges;
}

::testing::AssertionResult tile_exactly(const std::map<size_t, size_t>& ranges, size_t size, size_t most) {
  size_t next = 0;
  for (const auto& [at, count] : ranges) {
    if (at != next) return ::testing::AssertionFailure() << "gap or overlap at byte " << next;
    if (count > most) return ::testing::AssertionFailure() << count << " bytes in one copy";
    next = at + count;
  }
  if (next != size) return ::testing::AssertionFailure() << "copies end at " << next << " of " << size;
  return ::testing::AssertionSuccess();
}

// Reads around task multiples, above and below the size that splits, at an offset into the file:
// every device byte once, the file's bytes, and the CRC of exactly those bytes.
TEST(SplitRead, TasksCoverEveryByteOnce) {
  constexpr size_t kStaging = size_t{1} << 20;  // tasks of 1 MiB: the staging is smaller than the default task
  constexpr size_t kOffset = 12345;
  const size_t split = rtio::defaults::kSplitReadBytes;
  TempDir dir;
  const auto contents = random_bytes(split + 3 * kStaging + kOffset, 41);
  write_file(dir.file("f"), contents);
  for (const size_t size : {split - 1, split, split + 1, split + kStaging - 1, split + 3 * kStaging}) {
    SCOPED_TRACE(size);
    DeviceBuffer target(size);
    rtio::StagedTransport reader(dir.file("f"), "rb", kStaging);
    reader.reset_crc();
    kesto_cuda_emu_reset_counters();
    ASSERT_TRUE(reader.read_gpu(target.get(), kOffset, size));
    EXPECT_TRUE(tile_exactly(copied_ranges(target.get()), size, kStaging));
    const std::vector<uint8_t> expected(contents.begin() + kOffset, contents.begin() + kOffset + size);
    EXPECT_EQ(target.download(), expected);
    EXPECT_EQ(reader.crc32(), rtio::Crc32::compute(expected.data(), expected.size()));
  }
}

// A split read past the end of the file fails; the CRC covers only the tasks filled in a row from
// the first, as a failed read through one buffer leaves it.
TEST(SplitRead, PastTheEndFailsWithTheCrcOfTheTasksBefore) {
  constexpr size_t kStaging = size_t{1} << 20;
  const size_t size = rtio::defaults::kSplitReadBytes + 2 * kStaging;
  TempDir dir;
  const auto contents = random_bytes(size - kStaging - 10, 42);  // the last two tasks cannot be filled
  write_file(dir.file("f"), contents);
  DeviceBuffer target(size);
  rtio::StagedTransport reader(dir.file("f"), "rb", kStaging);
  reader.reset_crc();
  EXPECT_FALSE(reader.read_gpu(target.get(), 0, size));
  const size_t whole_tasks = contents.size() / kStaging * kStaging;
  EXPECT_EQ(reader.crc32(), rtio::Crc32::compute(contents.data(), whole_tasks));
}

// ---- Bulk reads with several files in flight per disk ------------------------------------------

class DeepBulkRead : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = rtio::get_global_io_config();
    rtio::IoConfig config = saved_;
    config.io_depth = 3;
    rtio::set_global_io_config(config);
  }
  void TearDown() override { rtio::set_global_io_config(saved_); }

  rtio::IoConfig saved_;
};

// Forty files over two disks, three in flight per disk: each arrives whole and checked, and the
// copies of the load go through no stream made for it.
TEST_F(DeepBulkRead, EveryFileArrivesOnceChecked) {
  TempDir dir;
  const std::vector<std::string> disks = {dir.file("d0"), dir.file("d1")};
  std::vector<rtio::BulkReadFile> files;
  std::vector<std::vector<uint8_t>> contents;
  for (int i = 0; i < 40; ++i) {
    const std::string disk = disks[static_cast<size_t>(i % 2)];
    std::filesystem::create_directories(disk);
    contents.push_back(random_bytes(1000 + static_cast<size_t>(i) * 517, 100 + static_cast<uint64_t>(i)));
    const std::string path = disk + "/k" + std::to_string(i);
    write_file(path, contents.back());
    rtio::BulkReadFile file{path, contents.back().size()};
    file.expected_crc = rtio::Crc32::compute(contents.back().data(), contents.back().size());
    files.push_back(file);
  }
  std::deque<DeviceBuffer> targets;  // never moved: the buffers stay where they are
  std::vector<void*> buffers;
  for (const auto& bytes : contents) targets.emplace_back(bytes.size());
  for (auto& target : targets) buffers.push_back(target.get());
  const rtio::IoBulkReader reader(rtio::IoPolicy::staged, disks, 1);
  kesto_cuda_emu_reset_counters();
  const rtio::BulkReadResult result = reader.read(files, buffers);
  EXPECT_TRUE(result.ok);
  // One stream per thread that made copies, at most: the pool's workers and this one.
  EXPECT_LE(kesto_cuda_emu_calls(KESTO_CUDA_EMU_STREAM_CREATE), static_cast<uint64_t>(rtio::defaults::kIoThreads) + 1)
      << "a stream per file";
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].path);
    EXPECT_EQ(result.files[i].status, rtio::BulkFileStatus::read);
    EXPECT_TRUE(result.files[i].crc_ok);
    EXPECT_EQ(targets[i].download(), contents[i]);
  }
}

// A missing file among many fails alone, with its reason; the call ends, and every other file is
// read or says why it was not.
TEST_F(DeepBulkRead, AMissingFileAmongManyFailsWithItsReason) {
  TempDir dir;
  std::vector<rtio::BulkReadFile> files;
  std::deque<DeviceBuffer> targets;  // never moved: the buffers stay where they are
  std::vector<void*> buffers;
  for (int i = 0; i < 30; ++i) {
    const std::string path = dir.file("k" + std::to_string(i));
    if (i != 17) write_file(path, random_bytes(4096, static_cast<uint64_t>(i)));
    files.push_back({path, 4096});
    targets.emplace_back(4096);
  }
  for (auto& target : targets) buffers.push_back(target.get());
  const rtio::IoBulkReader reader(rtio::IoPolicy::staged, {dir.file("")}, 1);
  const rtio::BulkReadResult result = reader.read(files, buffers);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.files[17].status, rtio::BulkFileStatus::failed);
  EXPECT_NE(result.files[17].reason.find("cannot open"), std::string::npos) << result.files[17].reason;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i == 17) continue;
    const rtio::BulkFileOutcome& outcome = result.files[i];
    EXPECT_TRUE(outcome.status == rtio::BulkFileStatus::read || !outcome.reason.empty()) << files[i].path;
  }
}

}  // namespace

namespace {

// A destination freed before its file is read is the caller's error: the emulated runtime refuses
// the copy, that file fails with the CUDA error, the others arrive, and the load ends with nothing
// left running.
TEST(SubmittedLoad, AFreedDestinationFailsItsFileOnly) {
  TempDir dir;
  std::vector<rtio::BulkReadFile> files;
  std::vector<std::vector<uint8_t>> contents;
  for (int i = 0; i < 3; ++i) {
    contents.push_back(random_bytes(8192, 60 + static_cast<uint64_t>(i)));
    files.push_back({dir.file("k" + std::to_string(i)), 8192});
    write_file(files.back().path, contents.back());
  }
  DeviceBuffer first(8192);
  DeviceBuffer last(8192);
  void* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 8192), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  const rtio::IoBulkReader reader(rtio::IoPolicy::staged, {dir.file("")}, 1);
  rtio::BulkLoad load = reader.submit(files, {first.get(), freed, last.get()});
  const rtio::BulkReadResult& result = load.wait();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.files[0].status, rtio::BulkFileStatus::read);
  EXPECT_EQ(first.download(), contents[0]);
  EXPECT_EQ(result.files[1].status, rtio::BulkFileStatus::failed);
  EXPECT_NE(result.files[1].reason.find("CUDA error"), std::string::npos) << result.files[1].reason;
  EXPECT_EQ(kesto_cuda_emu_calls_in_progress(), 0u);
}

}  // namespace
