// The benchmarks' baselines do the whole work they stand for: a baseline that dropped bytes, read
// a part twice or folded the wrong bytes would be faster than the library for nothing, and its
// ratios would lie. Every byte is compared in device memory and every CRC against zlib's.
//   - the two-pass pipeline, 1 and 4 lanes, stream copy and host copier, with and without its CRC
//     thread, for sizes around multiples of its chunk, and several files through one lane;
//   - the KvikIO-style task reader for sizes around multiples of its task;
//   - both stop on a short file, with nothing left running;
//   - minimal_loader over key sets made by kesto-io generate and by minimal_writer, its bytes
//     checked in device memory for chunk sizes that make keys share and straddle buffers, and a
//     damaged key failing it.

#include <cuda_runtime_api.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kesto_cuda_emu_control.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/io/keystore/galois_key_index.h"
#include "support/run_process.h"
#include "support/test_support.h"
#include "task_reader.h"
#include "two_pass_pipeline.h"

namespace {

using kesto_bench::CopyBy;
using kesto_bench::PipelineLane;
using kesto_bench::TaskReader;
using kesto_test::TempDir;

constexpr size_t kChunk = 4096;
constexpr uint64_t kOffset = 64;  // the reads start past a header, as a key's data section does

uint32_t zlib_crc(const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), data, static_cast<uInt>(size)));
}

// A file of `kOffset + size` random bytes, open for reading, and a device buffer of `size` bytes
// (one more, so that a zero-byte case has an allocation too) filled with 0xEE.
struct Source {
  TempDir dir;
  std::vector<uint8_t> bytes;
  int fd = -1;
  void* device = nullptr;
  size_t size;

  explicit Source(size_t n, uint64_t seed = 1) : size(n) {
    bytes = kesto_test::random_bytes(kOffset + n, seed);
    kesto_test::write_file(dir.file("f"), bytes);
    fd = open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(cudaMalloc(&device, n + 1), cudaSuccess);
    EXPECT_EQ(cudaMemset(device, 0xEE, n + 1), cudaSuccess);
    // The baselines' streams are non-blocking: they do not wait for the legacy stream's fill.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  ~Source() {
    close(fd);
    cudaFree(device);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Whether device memory holds exactly the file's bytes past kOffset, and nothing past them.
  void expect_arrived() const {
    std::vector<uint8_t> back(size + 1);
    ASSERT_EQ(cudaMemcpy(back.data(), device, size + 1, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + static_cast<long>(size)),
              std::vector<uint8_t>(bytes.begin() + kOffset, bytes.end()));
    EXPECT_EQ(back[size], 0xEE) << "a byte written past the range";
  }
  uint32_t crc() const { return zlib_crc(bytes.data() + kOffset, size); }
};

std::vector<std::unique_ptr<PipelineLane>> lanes_of(size_t count, CopyBy copy_by, size_t buffers) {
  std::vector<std::unique_ptr<PipelineLane>> lanes;
  for (size_t i = 0; i < count; ++i) lanes.push_back(std::make_unique<PipelineLane>(copy_by, buffers, kChunk));
  return lanes;
}

const char* name_of(CopyBy copy_by) { return copy_by == CopyBy::device_stream ? "stream copy" : "host copier"; }

TEST(TwoPassPipeline, MovesEveryByteOnceAndFoldsItsCrc) {
  const size_t sizes[] = {0, 1, kChunk - 1, kChunk, kChunk + 1, 4 * kChunk, 13 * kChunk + 7};
  struct Shape {
    size_t lanes;
    size_t buffers;
  };
  const Shape shapes[] = {{1, 4}, {1, 1}, {4, 4}, {3, 2}};
  for (const CopyBy copy_by : {CopyBy::device_stream, CopyBy::host_streaming}) {
    for (const Shape shape : shapes) {
      auto lanes = lanes_of(shape.lanes, copy_by, shape.buffers);
      for (const size_t size : sizes) {
        for (const bool crc : {false, true}) {
          SCOPED_TRACE(std::string(name_of(copy_by)) + ", " + std::to_string(shape.lanes) + " lanes of " +
                       std::to_string(shape.buffers) + " buffers, " + std::to_string(size) + " bytes" +
                       (crc ? ", CRC" : ""));
          const Source source(size, size + shape.lanes);
          uint32_t folded = 0xDEADBEEF;
          ASSERT_TRUE(kesto_bench::run_lanes(lanes, source.fd, kOffset, source.device, size, crc ? &folded : nullptr));
          source.expect_arrived();
          if (crc) {
            EXPECT_EQ(folded, source.crc());
          }
          EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
        }
      }
    }
  }
}

// As bench_verified uses a lane: the files of a directory one after another, chunks of one
// sharing the buffers with the next, each file's CRC its own.
TEST(TwoPassPipeline, CarriesSeveralFilesThroughOneLaneEachWithItsCrc) {
  const size_t sizes[] = {3 * kChunk + 5, 1, kChunk, 2 * kChunk - 1, 0, 5 * kChunk};
  for (const CopyBy copy_by : {CopyBy::device_stream, CopyBy::host_streaming}) {
    SCOPED_TRACE(name_of(copy_by));
    PipelineLane lane(copy_by, 3, kChunk);
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<rtio::Crc32> crcs(std::size(sizes));
    std::vector<kesto_bench::Piece> pieces;
    for (size_t i = 0; i < std::size(sizes); ++i) {
      sources.push_back(std::make_unique<Source>(sizes[i], 100 + i));
      crcs[i].reset();
      pieces.push_back({sources[i]->fd, kOffset, sources[i]->device, sizes[i], &crcs[i]});
    }
    ASSERT_TRUE(lane.run(pieces, true));
    for (size_t i = 0; i < std::size(sizes); ++i) {
      SCOPED_TRACE("file " + std::to_string(i));
      sources[i]->expect_arrived();
      EXPECT_EQ(crcs[i].finalize(), sources[i]->crc());
    }
  }
}

TEST(TaskReader, MovesEveryTaskOnce) {
  const size_t sizes[] = {0, 1, kChunk - 1, kChunk, kChunk + 1, 7 * kChunk, 9 * kChunk + 3};
  for (const size_t threads : {1, 3}) {
    TaskReader reader(threads, kChunk);
    for (const size_t size : sizes) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(size) + " bytes");
      const Source source(size, size + threads);
      ASSERT_TRUE(reader.read(source.fd, kOffset, source.device, size));
      source.expect_arrived();
    }
  }
}

// A file shorter than the read: false, not a hang, and no copy left in flight.
TEST(Baselines, StopOnAShortFile) {
  const size_t size = 6 * kChunk;
  const Source source(size - 10);
  for (const CopyBy copy_by : {CopyBy::device_stream, CopyBy::host_streaming}) {
    for (const bool crc : {false, true}) {
      SCOPED_TRACE(std::string(name_of(copy_by)) + (crc ? ", CRC" : ""));
      auto lanes = lanes_of(2, copy_by, 2);
      uint32_t folded = 0;
      EXPECT_FALSE(kesto_bench::run_lanes(lanes, source.fd, kOffset, source.device, size, crc ? &folded : nullptr));
      EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
    }
  }
  TaskReader reader(3, kChunk);
  EXPECT_FALSE(reader.read(source.fd, kOffset, source.device, size));
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
}

// minimal_loader over a key set; each row a chunk and buffer count, so that small keys share a
// buffer and straddle its end, large ones span several.
struct LoaderSetting {
  const char* chunk;
  const char* buffers;
};
const LoaderSetting kLoaderSettings[] = {{"2097152", "4"}, {"4096", "2"}, {"5000", "1"}, {"100000", "3"}};

void expect_loads(const std::string& index) {
  for (const LoaderSetting& setting : kLoaderSettings) {
    SCOPED_TRACE(std::string("chunk ") + setting.chunk + ", " + setting.buffers + " buffers");
    const auto result = kesto_test::run_process(
        MINIMAL_LOADER, {index, "--check-device", "--chunk", setting.chunk, "--buffers", setting.buffers});
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result;
    EXPECT_NE(result.out.find("\"failed\": 0"), std::string::npos) << result;
  }
}

TEST(MinimalLoader, LoadsGeneratedSetsIntactAndFailsADamagedKey) {
  const TempDir dir;
  struct Set {
    const char* keys;
    const char* key_size;
  };
  for (const Set set : {Set{"9", "3000"}, Set{"40", "100"}, Set{"3", "300000"}}) {
    const std::string root = dir.file(std::string("set_") + set.keys);
    const auto made = kesto_test::run_process(
        KESTO_IO_TOOL, {"generate", root, "--disks", "3", "--keys", set.keys, "--key-size", set.key_size});
    ASSERT_TRUE(made.exited && made.exit_code == 0) << made;
    SCOPED_TRACE(std::string(set.keys) + " keys of " + set.key_size + " bytes");
    expect_loads(root + "/index.json");
  }

  // One byte of the last key's data flipped: its CRC no longer matches, and the load fails.
  const std::string index_path = dir.file("set_9/index.json");
  kesto::GaloisKeyIndex index;
  ASSERT_TRUE(kesto::read_galois_key_index(index_path, index));
  const std::string damaged = index.path_of(index.relin_keys.back().file);
  std::vector<uint8_t> bytes = kesto_test::read_file(damaged);
  bytes[bytes.size() - 1] ^= 0x01;
  kesto_test::write_file(damaged, bytes);
  const auto result = kesto_test::run_process(MINIMAL_LOADER, {index_path});
  EXPECT_TRUE(result.exited && result.exit_code == 1) << result;
  EXPECT_NE(result.out.find("\"failed\": 1"), std::string::npos) << result;
}

TEST(MinimalWriter, WritesEveryFileWithTheCrcItsIndexRecords) {
  const TempDir dir;
  const std::string root = dir.file("set");
  const auto written =
      kesto_test::run_process(MINIMAL_WRITER, {root, "--disks", "3", "--keys", "10", "--file-bytes", "5000"});
  ASSERT_TRUE(written.exited && written.exit_code == 0) << written;
  kesto::GaloisKeyIndex index;
  ASSERT_TRUE(kesto::read_galois_key_index(root + "/index.json", index));
  ASSERT_EQ(index.relin_keys.size(), 10u);
  for (size_t k = 0; k < index.relin_keys.size(); ++k) {
    const auto& key = index.relin_keys[k];
    SCOPED_TRACE(key.file);
    EXPECT_EQ(key.disk, static_cast<int32_t>(k % 3));
    const std::vector<uint8_t> bytes = kesto_test::read_file(index.path_of(key.file));
    ASSERT_EQ(bytes.size(), 5000u);
    EXPECT_EQ(key.size, 5000u);
    EXPECT_EQ(key.crc32, zlib_crc(bytes.data() + 64, bytes.size() - 64));
  }
  // Different keys, different bytes.
  EXPECT_NE(kesto_test::read_file(index.path_of(index.relin_keys[0].file)),
            kesto_test::read_file(index.path_of(index.relin_keys[3].file)));
  expect_loads(root + "/index.json");
}

}  // namespace
