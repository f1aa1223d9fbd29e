// StagedTransport::read_gpu through two pinned buffers and a stream of its own: the chunks as
// the device sees them, the CRC, what stays done and what is left in flight after a failure,
// the order with work queued on the legacy default stream, and the reuse of pinned memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/io/crc32.h"
#include "common/io/staged_transport.h"
#include "support/emulator.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::random_bytes;
using kesto_test::TempDir;
using kesto_test::write_file;

constexpr size_t kChunk = 4096;

struct Size {
  const char* name;
  size_t bytes;
};

class DoubleBufferedRead : public ::testing::TestWithParam<Size> {
 protected:
  void SetUp() override { kesto_cuda_emu_reset_counters(); }
  TempDir dir_;
};

// Every chunk is one asynchronous host-to-device copy of at most the staging size, in file
// order, at the right device offset, and all of them are done when read_gpu returns.
TEST_P(DoubleBufferedRead, CopiesChunksInOrderAndFinishesThem) {
  const size_t size = GetParam().bytes;
  const auto contents = random_bytes(size + 1, 21);
  write_file(dir_.file("f"), contents);
  DeviceBuffer target(size + 1, std::vector<uint8_t>(size + 1, 0));
  rtio::StagedTransport reader(dir_.file("f"), "rb", kChunk);
  reader.reset_crc();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // the upload: only the read's work is counted below
  kesto_cuda_emu_reset_counters();
  ASSERT_TRUE(reader.read_gpu(target.get(), 0, size));
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  const auto copies = kesto_test::copies_since_reset();
  ASSERT_EQ(copies.size(), (size + kChunk - 1) / kChunk);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMCPY_ASYNC), copies.size());
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMCPY), 0u);
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(copies[i].dst, target.bytes() + i * kChunk);
    EXPECT_EQ(copies[i].count, std::min(kChunk, size - i * kChunk));
    EXPECT_EQ(copies[i].kind, cudaMemcpyHostToDevice);
    EXPECT_EQ(copies[i].result, cudaSuccess);
    // Chunks alternate between two buffers.
    if (i >= 2) {
      EXPECT_EQ(copies[i].src, copies[i - 2].src);
    }
    if (i >= 1) {
      EXPECT_NE(copies[i].src, copies[i - 1].src);
    }
  }
  const auto arrived = target.download();
  EXPECT_TRUE(std::equal(arrived.begin(), arrived.begin() + size, contents.begin()));
  EXPECT_EQ(arrived[size], 0) << "nothing past the range";
  EXPECT_EQ(reader.crc32(), size == 0 ? rtio::Crc32::compute(nullptr, 0) : rtio::Crc32::compute(contents.data(), size));
  EXPECT_EQ(kesto_cuda_emu_in_flight_overwrites(), 0u) << "a buffer was refilled while its copy was in flight";
}

INSTANTIATE_TEST_SUITE_P(Sizes, DoubleBufferedRead,
                         ::testing::Values(Size{"empty", 0}, Size{"one_byte", 1}, Size{"chunk_less_one", kChunk - 1},
                                           Size{"one_chunk", kChunk}, Size{"chunk_and_one", kChunk + 1},
                                           Size{"many_chunks", 9 * kChunk + 7}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MidFailure {
  const char* name;
  unsigned failing_copy;  // 1: the first chunk's copy
};

class DoubleBufferedCopyFailure : public ::testing::TestWithParam<MidFailure> {
 protected:
  void SetUp() override { kesto_cuda_emu_reset_counters(); }
  TempDir dir_;
};

// A failing copy throws the CUDA error text of the transport's source, leaves nothing in
// flight, keeps the chunks before it on the device and folded (its own chunk folded too), and
// leaves the transport usable.
TEST_P(DoubleBufferedCopyFailure, ThrowsAndLeavesNothingInFlight) {
  const unsigned k = GetParam().failing_copy;
  const auto contents = random_bytes(6 * kChunk, 22);
  write_file(dir_.file("f"), contents);
  DeviceBuffer target(contents.size(), std::vector<uint8_t>(contents.size(), 0));
  rtio::StagedTransport reader(dir_.file("f"), "rb", kChunk);
  reader.reset_crc();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // the upload: only the read's work is counted below
  kesto_cuda_emu_reset_counters();
  kesto_cuda_emu_fail_copy(k, cudaErrorUnknown);
  std::string text = "(nothing thrown)";
  try {
    static_cast<void>(reader.read_gpu(target.get(), 0, contents.size()));
  } catch (const std::runtime_error& error) {
    text = error.what();
  }
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(CUDA error at .*common/io/staged_transport\.cpp:[0-9]+: unknown error)")))
      << text;
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  EXPECT_EQ(kesto_test::memcpy_calls(), k) << "no copy after the failing one";
  const size_t before = (k - 1) * kChunk;
  EXPECT_EQ(reader.crc32(), rtio::Crc32::compute(contents.data(), before + kChunk));
  const auto arrived = target.download();
  EXPECT_TRUE(std::equal(arrived.begin(), arrived.begin() + before, contents.begin()));
  EXPECT_EQ(std::vector<uint8_t>(arrived.begin() + before, arrived.end()),
            std::vector<uint8_t>(contents.size() - before, 0));
  reader.reset_crc();
  ASSERT_TRUE(reader.read_gpu(target.get(), 0, contents.size()));
  EXPECT_EQ(target.download(), contents);
  EXPECT_EQ(reader.crc32(), rtio::Crc32::compute(contents.data(), contents.size()));
}

INSTANTIATE_TEST_SUITE_P(Copies, DoubleBufferedCopyFailure,
                         ::testing::Values(MidFailure{"first", 1}, MidFailure{"second", 2}, MidFailure{"middle", 4},
                                           MidFailure{"last", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// A short read part-way returns false with nothing in flight and the complete chunks before it
// on the device, the one in flight while it was read included.
TEST(DoubleBufferedReadFailure, ShortReadFinishesTheCopiesBefore) {
  TempDir dir;
  const auto contents = random_bytes(3 * kChunk + 10, 23);
  write_file(dir.file("f"), contents);
  DeviceBuffer target(5 * kChunk, std::vector<uint8_t>(5 * kChunk, 0));
  rtio::StagedTransport reader(dir.file("f"), "rb", kChunk);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  kesto_cuda_emu_reset_counters();
  EXPECT_FALSE(reader.read_gpu(target.get(), 0, 5 * kChunk));
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  EXPECT_EQ(kesto_test::memcpy_calls(), 3u);
  const auto arrived = target.download();
  EXPECT_TRUE(std::equal(arrived.begin(), arrived.begin() + 3 * kChunk, contents.begin()));
  EXPECT_EQ(std::vector<uint8_t>(arrived.begin() + 3 * kChunk, arrived.end()), std::vector<uint8_t>(2 * kChunk, 0));
}

// Work the caller queued on the legacy default stream comes before the read's copies, and work
// it queues after the read sees the bytes.
TEST(DoubleBufferedReadOrder, FollowsTheLegacyDefaultStream) {
  TempDir dir;
  const auto contents = random_bytes(3 * kChunk, 24);
  write_file(dir.file("f"), contents);
  DeviceBuffer target(contents.size());
  rtio::StagedTransport reader(dir.file("f"), "rb", kChunk);
  ASSERT_EQ(cudaMemset(target.get(), 0x5a, contents.size()), cudaSuccess);
  ASSERT_GT(kesto_cuda_emu_pending_operations(), 0u) << "the fill is to be still queued";
  ASSERT_TRUE(reader.read_gpu(target.get(), 0, contents.size()));
  EXPECT_EQ(target.download(), contents) << "the earlier fill overwrote the read";
  DeviceBuffer copy(contents.size());
  ASSERT_EQ(cudaMemcpy(copy.get(), target.get(), contents.size(), cudaMemcpyDeviceToDevice), cudaSuccess);
  EXPECT_EQ(copy.download(), contents);
}

// Pinned staging comes from the process-wide pool, and the stream is the thread's: a transport
// opened after another, on another file, allocates no pinned memory and makes no stream.
TEST(DoubleBufferedReadMemory, NextTransportAllocatesNoPinnedMemory) {
  TempDir dir;
  const auto contents = random_bytes(4 * kChunk, 25);
  write_file(dir.file("a"), contents);
  write_file(dir.file("b"), contents);
  DeviceBuffer target(contents.size());
  const size_t streams = kesto_cuda_emu_live_streams();
  {
    rtio::StagedTransport first(dir.file("a"), "rb", kChunk);
    ASSERT_TRUE(first.read_gpu(target.get(), 0, contents.size()));
  }
  EXPECT_LE(kesto_cuda_emu_live_streams(), streams + 1) << "one stream, the thread's, stays";
  kesto_cuda_emu_reset_counters();
  rtio::StagedTransport second(dir.file("b"), "rb", kChunk);
  ASSERT_TRUE(second.read_gpu(target.get(), 0, contents.size()));
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_STREAM_CREATE), 0u);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MALLOC_HOST), 0u);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_FREE_HOST), 0u);
  EXPECT_EQ(target.download(), contents);
}

}  // namespace
