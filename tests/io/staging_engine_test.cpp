// The host-staging engine as its users see it: the chunks every route through host memory
// moves (file -> host -> device, device -> host -> file, device -> host -> CRC), read off the
// emulated runtime's copy log, and a CRC folded off the calling thread that equals the CRC of
// the bytes, also when its worker thread cannot be started.

#include "common/io/detail/staging_engine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/io/crc32.h"
#include "common/io/detail/crc_worker.h"
#include "common/io/io_config.h"
#include "common/io/mmap_transport.h"
#include "common/io/staged_transport.h"
#include "support/emulator.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::random_bytes;
using kesto_test::read_file;
using kesto_test::TempDir;
using kesto_test::write_file;

constexpr size_t kChunk = 4096;

// A size and the copies a transfer of it in chunks of kChunk must make, in order, written out.
struct SizeCase {
  const char* name;
  size_t size;
  std::vector<size_t> chunks;
};

const SizeCase kSizes[] = {
    {"nothing", 0, {}},
    {"one_byte", 1, {1}},
    {"chunk_less_one", kChunk - 1, {kChunk - 1}},
    {"one_chunk", kChunk, {kChunk}},
    {"chunk_and_one", kChunk + 1, {kChunk, 1}},
    {"many_chunks", 7 * kChunk + 123, {kChunk, kChunk, kChunk, kChunk, kChunk, kChunk, kChunk, 123}},
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

void expect_copies(const std::vector<size_t>& sizes, cudaMemcpyKind kind) {
  EXPECT_EQ(kesto_test::copy_sizes_since_reset(), sizes);
  for (const auto& copy : kesto_test::copies_since_reset()) {
    EXPECT_EQ(copy.kind, kind);
    EXPECT_EQ(copy.result, cudaSuccess);
  }
}

class StagingChunks : public ::testing::TestWithParam<SizeCase> {
 protected:
  void SetUp() override { kesto_cuda_emu_reset_counters(); }
  TempDir dir_;
};

// Device -> host -> file, through either transport, then file -> host -> device through the
// staging (with the CRC off and on) and through the mapping's staging.
TEST_P(StagingChunks, BothDirectionsMoveStagingSizedChunksInOrder) {
  const size_t size = GetParam().size;
  const auto contents = random_bytes(size, size + 1);
  const std::vector<size_t>& chunks = GetParam().chunks;
  const uint32_t crc = rtio::Crc32::compute(contents.data(), size);
  DeviceBuffer source(size + 1, contents);
  const std::string path = dir_.file("chunks.bin");
  for (bool mmap_writer : {false, true}) {
    SCOPED_TRACE(mmap_writer ? "written by mmap" : "written by staged");
    kesto_cuda_emu_reset_counters();
    {
      std::unique_ptr<rtio::IoTransport> writer;
      if (mmap_writer)
        writer = std::make_unique<rtio::MmapTransport>(path, "wb", kChunk);
      else
        writer = std::make_unique<rtio::StagedTransport>(path, "wb", kChunk);
      ASSERT_TRUE(writer->write_gpu(source.get(), 0, size));
      EXPECT_EQ(writer->file_size(), size);
    }
    expect_copies(chunks, cudaMemcpyDeviceToHost);
    EXPECT_EQ(read_file(path), contents);
  }
  struct Reader {
    const char* name;
    bool mmap;
    bool crc;
  };
  for (const Reader& r :
       {Reader{"staged", false, false}, Reader{"staged, CRC on", false, true}, Reader{"mmap, CRC on", true, true}}) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<rtio::IoTransport> reader;
    if (r.mmap)
      reader = std::make_unique<rtio::MmapTransport>(path, "rb", kChunk);
    else
      reader = std::make_unique<rtio::StagedTransport>(path, "rb", kChunk);
    if (r.crc) reader->reset_crc();
    DeviceBuffer target(size + 1, std::vector<uint8_t>(size + 1, 0xA5));
    kesto_cuda_emu_reset_counters();
    ASSERT_TRUE(reader->read_gpu(target.get(), 0, size));
    expect_copies(chunks, cudaMemcpyHostToDevice);
    auto arrived = target.download();
    EXPECT_EQ(arrived.back(), 0xA5) << "a byte past the range was written";
    arrived.pop_back();
    EXPECT_EQ(arrived, contents);
    EXPECT_EQ(reader->crc32(), r.crc ? crc : 0u);
  }
}

// Device -> host -> CRC: the same chunks, copied back, and the CRC of the bytes.
TEST_P(StagingChunks, DeviceCrcCopiesChunksBackInOrder) {
  const size_t size = GetParam().size;
  const auto contents = random_bytes(size, size + 2);
  DeviceBuffer device(size + 1, contents);
  kesto_cuda_emu_reset_counters();
  EXPECT_EQ(rtio::Crc32::compute_gpu(device.get(), size, kChunk), rtio::Crc32::compute(contents.data(), size));
  expect_copies(GetParam().chunks, cudaMemcpyDeviceToHost);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StagingChunks, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

// A file shorter than the range: the read fails at the chunk that comes up short, after the
// complete chunks before it were copied and folded in, the overlapped CRC as the inline one.
TEST(StagedCrc, ShortFileLeavesTheCompleteChunksFolded) {
  TempDir dir;
  const auto contents = random_bytes(5 * kChunk + 10, 12);
  write_file(dir.file("f"), contents);
  struct Case {
    const char* name;
    size_t offset;
    size_t size;
    size_t folded;  // bytes of the file from `offset` that the CRC holds afterwards: whole chunks
  };
  const Case cases[] = {
      {"one byte past the end", 0, contents.size() + 1, 5 * kChunk},
      {"a chunk past the end", 0, 7 * kChunk, 5 * kChunk},
      {"from inside the last chunk", 4 * kChunk, 2 * kChunk, kChunk},
      {"starting past the end", contents.size(), 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtio::StagedTransport reader(dir.file("f"), "rb", kChunk);
    DeviceBuffer target(c.size);
    reader.reset_crc();
    kesto_cuda_emu_reset_counters();
    EXPECT_FALSE(reader.read_gpu(target.get(), c.offset, c.size));
    EXPECT_EQ(kesto_test::copy_sizes_since_reset(), std::vector<size_t>(c.folded / kChunk, kChunk));
    EXPECT_EQ(reader.crc32(), rtio::Crc32::compute(contents.data() + c.offset, c.folded));
  }
}

// Given no chunk size, a CRC of device memory copies it back 4 MiB at a time.
TEST(StagingDefaults, CrcOfDeviceMemoryCopiesBackFourMebibytesAtATime) {
  constexpr size_t kMiB4 = size_t{4} << 20;
  const auto contents = random_bytes(kMiB4 + 5, 13);
  DeviceBuffer device(contents.size(), contents);
  kesto_cuda_emu_reset_counters();
  EXPECT_EQ(rtio::Crc32::compute_gpu(device.get(), contents.size(), 0),
            rtio::Crc32::compute(contents.data(), contents.size()));
  EXPECT_EQ(kesto_test::copy_sizes_since_reset(), (std::vector<size_t>{kMiB4, 5}));
}

// Staging memory that cannot be had: std::bad_alloc from the transfer, before any copy or file
// access, and the transport goes on working.
// A staging size no transfer could ever have fails where it is given: the constructor throws
// std::bad_alloc before it opens the file, and no copy is made. A size that can be had is taken
// only by the first transfer that needs it, never more than that transfer moves.
TEST(StagingMemory, ThatCannotBeHadThrowsBadAllocBeforeAnyCopy) {
  TempDir dir;
  const size_t huge = size_t{1} << 63;
  const auto contents = random_bytes(100, 3);
  write_file(dir.file("f"), contents);
  DeviceBuffer device(100, contents);
  kesto_cuda_emu_reset_counters();
  EXPECT_THROW(rtio::StagedTransport(dir.file("f"), "rb", huge), std::bad_alloc);
  EXPECT_THROW(rtio::MmapTransport(dir.file("w"), "wb", huge), std::bad_alloc);
  EXPECT_THROW(rtio::StagedTransport(dir.file("w"), "wb", huge), std::bad_alloc);
  EXPECT_EQ(kesto_test::memcpy_calls(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("w"))) << "the file was opened before the check";
  for (bool crc : {false, true}) {
    SCOPED_TRACE(crc ? "CRC on" : "CRC off");
    rtio::StagedTransport reader(dir.file("f"), "rb", size_t{1} << 30);
    if (crc) reader.reset_crc();
    ASSERT_TRUE(reader.read_gpu(device.get(), 0, contents.size()));
    EXPECT_EQ(reader.crc32(), crc ? rtio::Crc32::compute(contents.data(), contents.size()) : 0u);
  }
}

// ---- The CRC worker ---------------------------------------------------------------------

rtio::detail::ThreadStarter refusing_starter(int& attempts) {
  return [&attempts](std::function<void()>) -> std::thread {
    ++attempts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
}

// Pieces of one buffer, handed over one by one, small and large: the register is the CRC of
// their concatenation whether the pool folds them, has no workers to fold them, or cannot start
// one.
TEST(CrcWorker, FoldsPiecesInOrderWithOrWithoutWorkers) {
  const auto bytes = random_bytes(3 << 20, 4);
  const uint32_t expected = rtio::Crc32::compute(bytes.data(), bytes.size());
  int attempts = 0;
  rtio::detail::IoPool workers(2);
  rtio::detail::IoPool none(0);
  rtio::detail::IoPool unstartable(2, refusing_starter(attempts));
  struct Case {
    const char* name;
    rtio::detail::IoPool& pool;
  };
  const Case cases[] = {{"workers", workers}, {"no workers", none}, {"no worker to be had", unstartable}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtio::detail::CrcWorker worker(c.pool);
    for (int run = 0; run < 2; ++run) {  // the worker is reused from run to run
      rtio::detail::CrcRun crc(worker, 0xFFFFFFFFu);
      for (size_t done = 0, piece = 1; done < bytes.size(); done += piece, piece = piece * 3 + 1) {
        crc.fold(bytes.data() + done, std::min(piece, bytes.size() - done));
      }
      EXPECT_EQ(~crc.finish().reg, expected);
    }
  }
  EXPECT_GE(workers.workers(), 1u) << "the large pieces went to the pool";
  EXPECT_LE(workers.workers(), 2u);
  EXPECT_EQ(none.workers(), 0u);
  EXPECT_GE(attempts, 1);
}

// A staged read with the CRC on, through a pool without workers, gives the same chunks and CRC as
// the overlapped one, through one buffer.
TEST(CrcWorker, EngineWithoutWorkersFoldsOnTheCallersThread) {
  const auto bytes = random_bytes(5 * kChunk + 7, 5);
  rtio::detail::IoPool none(0);
  rtio::detail::CrcWorker worker(none);
  EXPECT_FALSE(worker.threaded());
  rtio::detail::ChunkBuffers buffers;
  std::vector<uint8_t> sink;
  uint32_t reg = 0xFFFFFFFFu;
  {
    rtio::detail::CrcRun crc(worker, reg);
    const bool moved = rtio::detail::move_chunks(
        buffers, bytes.size(), kChunk, &worker,
        [&](uint8_t* host, size_t done, size_t n) { return std::copy_n(bytes.data() + done, n, host), true; },
        [&](const uint8_t* host, size_t, size_t n) { return sink.insert(sink.end(), host, host + n), true; });
    EXPECT_TRUE(moved);
    reg = crc.finish().reg;
  }
  EXPECT_EQ(sink, bytes);
  EXPECT_EQ(~reg, rtio::Crc32::compute(bytes.data(), bytes.size()));
  EXPECT_EQ(buffers.slot[1].capacity(), 0u) << "folding on the caller's thread needs one buffer";
}

// A fill or drain that fails ends the transfer: the chunks filled before it are folded, the
// failed one is not.
TEST(CrcWorker, FailedFillLeavesTheChunksBeforeFolded) {
  const auto bytes = random_bytes(6 * kChunk, 6);
  rtio::detail::CrcWorker worker;
  rtio::detail::ChunkBuffers buffers;
  for (size_t fail_at : {size_t{0}, size_t{1}, size_t{4}}) {
    SCOPED_TRACE(fail_at);
    rtio::detail::CrcRun crc(worker, 0xFFFFFFFFu);
    const bool moved = rtio::detail::move_chunks(
        buffers, bytes.size(), kChunk, &worker,
        [&](uint8_t* host, size_t done, size_t n) {
          if (done / kChunk == fail_at) return false;
          std::copy_n(bytes.data() + done, n, host);
          return true;
        },
        [](const uint8_t*, size_t, size_t) { return true; });
    EXPECT_FALSE(moved);
    EXPECT_EQ(~crc.finish().reg, rtio::Crc32::compute(bytes.data(), fail_at * kChunk));
  }
}

}  // namespace
