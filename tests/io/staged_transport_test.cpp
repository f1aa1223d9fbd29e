// Device transfers of the two host-staged transports: both write through the staging buffer;
// StagedTransport reads through it, MmapTransport from a mapping of the file.

#include "common/io/defaults.h"
#include "common/io/staged_transport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/io/crc32.h"
#include "common/io/mmap_transport.h"
#include "support/emulator.h"
#include "support/faults.h"
#include "support/maps.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::random_bytes;
using kesto_test::read_file;
using kesto_test::TempDir;
using kesto_test::write_file;

using Factory = std::function<std::unique_ptr<rtio::IoTransport>(const std::string&, const char*, size_t)>;

struct Kind {
  const char* name;
  const char* read_source;  // the source file whose check reports a failing device read copy
  Factory make;
};

template <typename Transport>
Factory factory() {
  return [](const std::string& path, const char* mode, size_t staging) {
    return std::make_unique<Transport>(path, mode, staging);
  };
}

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

const Kind kStaged{"staged", "common/io/staged_transport.cpp", factory<rtio::StagedTransport>()};
const Kind kMmap{"mmap", "common/io/mmap_transport.cpp", factory<rtio::MmapTransport>()};

std::string cuda_error_pattern(const std::string& source, const char* text) {
  return "CUDA error at " + std::regex_replace(source, std::regex(R"(\.)"), R"(\.)") + ":[0-9]+: " + text;
}

template <typename F>
std::string thrown_text(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

class DeviceTransferTest : public kesto_test::NoDescriptorLeak, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    NoDescriptorLeak::SetUp();
    kesto_cuda_emu_reset_counters();
  }
  std::unique_ptr<rtio::IoTransport> make(const std::string& name, const char* mode, size_t staging) {
    return GetParam().make(dir_.file(name), mode, staging);
  }
  TempDir dir_;
};

TEST_P(DeviceTransferTest, WriteMovesStagingSizedChunks) {
  const auto contents = random_bytes(10000);
  DeviceBuffer source(contents.size(), contents);
  kesto_cuda_emu_reset_counters();
  {
    auto writer = make("chunks.bin", "wb", 4096);
    ASSERT_TRUE(writer->write_gpu(source.get(), 0, contents.size()));
    EXPECT_EQ(writer->file_size(), 10000u);
  }
  EXPECT_EQ(kesto_test::copy_sizes_since_reset(), (std::vector<size_t>{4096, 4096, 1808}));
  for (const auto& copy : kesto_test::copies_since_reset()) EXPECT_EQ(copy.kind, cudaMemcpyDeviceToHost);
  EXPECT_EQ(read_file(dir_.file("chunks.bin")), contents);
}

TEST_P(DeviceTransferTest, ReadMovesStagingSizedChunksOfEitherWriter) {
  const auto contents = random_bytes(10000, 7);
  for (const Kind& writer_kind : {kStaged, kMmap}) {
    SCOPED_TRACE(std::string("written by ") + writer_kind.name);
    DeviceBuffer source(contents.size(), contents);
    ASSERT_TRUE(writer_kind.make(dir_.file("rt.bin"), "wb", 4096)->write_gpu(source.get(), 0, contents.size()));

    DeviceBuffer target(contents.size());
    kesto_cuda_emu_reset_counters();
    auto reader = make("rt.bin", "rb", 4096);
    ASSERT_TRUE(reader->read_gpu(target.get(), 0, contents.size()));
    EXPECT_EQ(kesto_test::copy_sizes_since_reset(), (std::vector<size_t>{4096, 4096, 1808}));
    EXPECT_EQ(target.download(), contents);
  }
}

TEST_P(DeviceTransferTest, WriteAtAnOffsetKeepsTheRestOfTheFile) {
  const auto original = random_bytes(9000, 3);
  write_file(dir_.file("patch.bin"), original);
  // Read-write access to an existing file needs "w", which truncates: write the original back.
  auto transport = make("patch.bin", "wb", 1000);
  ASSERT_TRUE(transport->write(original.data(), 0, original.size()));
  const auto patch = random_bytes(2500, 4);
  DeviceBuffer source(patch.size(), patch);
  ASSERT_TRUE(transport->write_gpu(source.get(), 3333, patch.size()));
  EXPECT_EQ(transport->file_size(), 9000u);
  ASSERT_TRUE(transport->write_gpu(source.get(), 8000, patch.size()));
  EXPECT_EQ(transport->file_size(), 10500u);

  std::vector<uint8_t> expected(original.begin(), original.begin() + 3333);
  expected.insert(expected.end(), patch.begin(), patch.end());
  expected.insert(expected.end(), original.begin() + 3333 + 2500, original.begin() + 8000);
  expected.insert(expected.end(), patch.begin(), patch.end());
  // The same transport reads back what it wrote, through its device path.
  DeviceBuffer target(expected.size());
  ASSERT_TRUE(transport->read_gpu(target.get(), 0, expected.size()));
  EXPECT_EQ(target.download(), expected);
  transport.reset();
  EXPECT_EQ(read_file(dir_.file("patch.bin")), expected);
}

TEST_P(DeviceTransferTest, EveryRouteGivesTheSameCrc) {
  const auto contents = random_bytes(3 * 4096 + 17, 11);
  write_file(dir_.file("crc.bin"), contents);
  const uint32_t expected = rtio::Crc32::compute(contents.data(), contents.size());

  auto transport = make("crc.bin", "rb", 4096);
  transport->reset_crc();
  std::vector<uint8_t> host(contents.size());
  ASSERT_TRUE(transport->read(host.data(), 0, host.size()));
  EXPECT_EQ(transport->crc32(), expected) << "host read";

  DeviceBuffer target(contents.size());
  transport->reset_crc();
  ASSERT_TRUE(transport->read_gpu(target.get(), 0, contents.size()));
  EXPECT_EQ(transport->crc32(), expected) << "device read";
  EXPECT_EQ(rtio::Crc32::compute_gpu(target.get(), contents.size(), 0), expected) << "device CRC";

  // In pieces, in any order of offsets, the CRC follows the arrival order.
  transport->reset_crc();
  ASSERT_TRUE(transport->read_gpu(target.get(), 0, 5000));
  ASSERT_TRUE(transport->read_gpu(target.bytes() + 5000, 5000, contents.size() - 5000));
  EXPECT_EQ(transport->crc32(), expected) << "device read in two pieces";
}

TEST_P(DeviceTransferTest, ZeroStagingSizeRefusesDeviceTransfers) {
  write_file(dir_.file("zero.bin"), {1, 2, 3});
  DeviceBuffer device(3, {4, 5, 6});
  kesto_cuda_emu_reset_counters();
  auto reader = make("zero.bin", "rb", 0);
  EXPECT_FALSE(reader->read_gpu(device.get(), 0, 3));
  EXPECT_TRUE(reader->read_gpu(device.get(), 0, 0));
  auto writer = make("zero_w.bin", "wb", 0);
  EXPECT_FALSE(writer->write_gpu(device.get(), 0, 3));
  EXPECT_EQ(writer->file_size(), 0u);
  EXPECT_EQ(kesto_test::memcpy_calls(), 0u);
  // Host transfers do not need the staging buffer.
  uint8_t host[3];
  EXPECT_TRUE(reader->read(host, 0, 3));
  EXPECT_EQ(device.download(), (std::vector<uint8_t>{4, 5, 6}));
}

TEST_P(DeviceTransferTest, WriteThatCannotReachTheFileFails) {
  DeviceBuffer source(64, random_bytes(64));
  auto transport = GetParam().make("/dev/full", "wb", 4096);
  EXPECT_FALSE(transport->write_gpu(source.get(), 0, 64));
  EXPECT_EQ(transport->file_size(), 0u);
}

TEST_P(DeviceTransferTest, BadDevicePointerThrowsTheCudaErrorText) {
  const auto contents = random_bytes(100);
  write_file(dir_.file("bad.bin"), contents);
  std::vector<uint8_t> not_device(100, 0xEE);

  auto reader = make("bad.bin", "rb", 4096);
  EXPECT_TRUE(std::regex_match(thrown_text([&] { reader->read_gpu(not_device.data(), 0, 100); }),
                               std::regex(cuda_error_pattern(GetParam().read_source, "invalid argument"))));
  EXPECT_EQ(not_device, std::vector<uint8_t>(100, 0xEE));

  auto writer = make("bad_w.bin", "wb", 4096);
  EXPECT_TRUE(std::regex_match(thrown_text([&] { writer->write_gpu(not_device.data(), 0, 100); }),
                               std::regex(cuda_error_pattern("common/io/file_transport.cpp", "invalid argument"))));
  EXPECT_EQ(writer->file_size(), 0u);
}

TEST_P(DeviceTransferTest, DeviceRangeRunningPastItsAllocationStopsAtTheBoundary) {
  const auto contents = random_bytes(10000, 5);
  write_file(dir_.file("over.bin"), contents);
  DeviceBuffer small(6000);
  auto reader = make("over.bin", "rb", 4096);
  EXPECT_THROW(reader->read_gpu(small.get(), 0, contents.size()), std::runtime_error);
  // The first chunk fitted and arrived; the second was refused as a whole.
  const auto arrived = small.download();
  EXPECT_TRUE(std::equal(arrived.begin(), arrived.begin() + 4096, contents.begin()));
}

// A device copy that fails part-way: the chunks before it stay done, the exception leaves the
// call, and the transport, its descriptor and its mapping are released normally afterwards.
TEST_P(DeviceTransferTest, CopyFailingPartWayThrowsAndKeepsTheChunksBefore) {
  const auto contents = random_bytes(3 * 4096, 9);
  write_file(dir_.file("fail.bin"), contents);
  DeviceBuffer target(contents.size(), std::vector<uint8_t>(contents.size(), 0));
  auto reader = make("fail.bin", "rb", 4096);
  reader->reset_crc();
  kesto_cuda_emu_reset_counters();
  kesto_cuda_emu_fail_copy(2, cudaErrorUnknown);
  EXPECT_TRUE(std::regex_match(thrown_text([&] { reader->read_gpu(target.get(), 0, contents.size()); }),
                               std::regex(cuda_error_pattern(GetParam().read_source, "unknown error"))));
  EXPECT_EQ(kesto_test::memcpy_calls(), 2u) << "no copy after the failing one";
  const auto arrived = target.download();
  EXPECT_TRUE(std::equal(arrived.begin(), arrived.begin() + 4096, contents.begin()));
  EXPECT_EQ(std::vector<uint8_t>(arrived.begin() + 4096, arrived.end()), std::vector<uint8_t>(2 * 4096, 0));
  EXPECT_EQ(kesto_test::mappings_of(dir_.file("fail.bin")), 0);

  // The transport goes on working after the exception.
  reader->reset_crc();
  ASSERT_TRUE(reader->read_gpu(target.get(), 0, contents.size()));
  EXPECT_EQ(target.download(), contents);
  EXPECT_EQ(reader->crc32(), rtio::Crc32::compute(contents.data(), contents.size()));
}

TEST_P(DeviceTransferTest, WriteCopyFailingPartWayLeavesSizeUnraised) {
  const auto contents = random_bytes(3 * 4096, 13);
  DeviceBuffer source(contents.size(), contents);
  auto writer = make("wfail.bin", "wb", 4096);
  kesto_cuda_emu_fail_copy(3, cudaErrorUnknown);
  EXPECT_THROW(writer->write_gpu(source.get(), 0, contents.size()), std::runtime_error);
  EXPECT_EQ(writer->file_size(), 0u);
}

// sync() fsyncs the file once; what the device writes put there is in the file for a new reader
// of the same kind, after close() too.
TEST_P(DeviceTransferTest, SyncedDeviceWritesAreThereForTheNextReader) {
  const auto contents = random_bytes(10000, 23);
  DeviceBuffer source(contents.size(), contents);
  auto writer = make("synced.bin", "wb", 4096);
  ASSERT_TRUE(writer->write_gpu(source.get(), 0, 6000));
  ASSERT_TRUE(writer->write_gpu(source.bytes() + 6000, 6000, contents.size() - 6000));
  {
    kesto_test::ScopedFaults faults(dir_.file(""), "fsync");
    EXPECT_TRUE(writer->sync());
    EXPECT_EQ(faults.count(), 1u);
  }
  EXPECT_TRUE(writer->close());
  EXPECT_EQ(writer->last_error(), 0);

  DeviceBuffer target(contents.size());
  auto reader = make("synced.bin", "rb", 4096);
  ASSERT_TRUE(reader->read_gpu(target.get(), 0, contents.size()));
  EXPECT_EQ(target.download(), contents);
}

TEST_P(DeviceTransferTest, AfterCloseDeviceTransfersAndSyncFail) {
  const auto contents = random_bytes(5000, 29);
  write_file(dir_.file("closed.bin"), contents);
  DeviceBuffer device(contents.size(), contents);
  auto transport = make("closed.bin", "rb", 4096);
  ASSERT_TRUE(transport->close());
  kesto_cuda_emu_reset_counters();
  EXPECT_FALSE(transport->read_gpu(device.get(), 0, contents.size()));
  EXPECT_FALSE(transport->write_gpu(device.get(), 0, contents.size()));
  EXPECT_FALSE(transport->sync());
  EXPECT_EQ(transport->last_error(), EBADF);
  EXPECT_EQ(kesto_test::memcpy_calls(), 0u);
  EXPECT_TRUE(transport->close());
  EXPECT_EQ(read_file(dir_.file("closed.bin")), contents);
}

// Out of space in the middle of a device write: false, the reason kept, the size not raised.
TEST_P(DeviceTransferTest, DeviceWriteOutOfSpaceTellsWhy) {
  const auto contents = random_bytes(10000, 31);
  DeviceBuffer source(contents.size(), contents);
  auto writer = make("full.bin", "wb", 4096);
  {
    kesto_test::ScopedFaults faults(dir_.file(""), "fwrite", 2, ENOSPC);
    EXPECT_FALSE(writer->write_gpu(source.get(), 0, contents.size()));
  }
  EXPECT_EQ(writer->last_error(), ENOSPC);
  EXPECT_EQ(writer->file_size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, DeviceTransferTest, ::testing::Values(kStaged, kMmap),
                         [](const auto& info) { return std::string(info.param.name); });

// StagedTransport folds each chunk into the CRC before its device copy; a failing copy leaves
// its chunk folded.
TEST(StagedTransportTest, CrcHoldsTheChunkWhoseCopyFailed) {
  TempDir dir;
  const auto contents = random_bytes(3 * 4096, 21);
  write_file(dir.file("f"), contents);
  DeviceBuffer target(contents.size());
  rtio::StagedTransport reader(dir.file("f"), "rb", 4096);
  reader.reset_crc();
  kesto_cuda_emu_reset_counters();
  kesto_cuda_emu_fail_copy(2, cudaErrorUnknown);
  EXPECT_THROW(static_cast<void>(reader.read_gpu(target.get(), 0, contents.size())), std::runtime_error);
  EXPECT_EQ(reader.crc32(), rtio::Crc32::compute(contents.data(), 2 * 4096));
}

TEST(StagedTransportTest, ReadPastTheEndCopiesTheCompleteChunksBeforeIt) {
  TempDir dir;
  const auto contents = random_bytes(10000, 17);
  write_file(dir.file("f"), contents);
  std::vector<uint8_t> sentinel(12000, 0xC3);
  DeviceBuffer target(sentinel.size(), sentinel);
  rtio::StagedTransport reader(dir.file("f"), "rb", 4096);
  kesto_cuda_emu_reset_counters();
  EXPECT_FALSE(reader.read_gpu(target.get(), 0, 12000));
  EXPECT_EQ(kesto_test::copy_sizes_since_reset(), (std::vector<size_t>{4096, 4096}));
  const auto arrived = target.download();
  EXPECT_TRUE(std::equal(arrived.begin(), arrived.begin() + 8192, contents.begin()));
  EXPECT_EQ(std::vector<uint8_t>(arrived.begin() + 8192, arrived.end()),
            std::vector<uint8_t>(sentinel.begin() + 8192, sentinel.end()));
}

}  // namespace

namespace {

// The ids of the library's I/O threads alive now, by the name they give themselves.
std::set<std::string> io_thread_ids() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "kesto-io io") ids.insert(entry.path().filename().string());
  }
  return ids;
}

// Collects the I/O threads alive at every device copy.
struct IoThreadsDuringCopies {
  std::set<std::string> seen;
  static void on_copy(const KestoCudaEmuCopy*, void* context) {
    const std::set<std::string> now = io_thread_ids();
    static_cast<IoThreadsDuringCopies*>(context)->seen.insert(now.begin(), now.end());
  }
};

// A transport opened for each file of a load, one after another, starts no thread and makes no
// stream of its own: the pool's workers fold the CRCs of one transport's reads and then the next
// one's, and the copies go through the calling thread's stream.
TEST(IoThreads, TransportsOneAfterAnotherStartNoThreadAndMakeNoStream) {
  const TempDir dir;
  const auto contents = random_bytes((1 << 20) + 3, 31);
  write_file(dir.file("f"), contents);
  const uint32_t expected = rtio::Crc32::compute(contents.data(), contents.size());
  DeviceBuffer target(contents.size());
  IoThreadsDuringCopies threads;
  constexpr size_t kStaging = 256 << 10;  // chunks large enough to be folded by the pool
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    if (i == 1) {
      kesto_cuda_emu_reset_counters();
      kesto_cuda_emu_set_copy_hook(&IoThreadsDuringCopies::on_copy, &threads);
    }
    std::unique_ptr<rtio::IoTransport> transport;
    if (i % 2 == 1) {
      transport = std::make_unique<rtio::MmapTransport>(dir.file("f"), "rb", kStaging);
    } else {
      transport = std::make_unique<rtio::StagedTransport>(dir.file("f"), "rb", kStaging);
    }
    transport->reset_crc();
    ASSERT_TRUE(transport->read_gpu(target.get(), 0, contents.size()));
    EXPECT_EQ(transport->crc32(), expected);
  }
  kesto_cuda_emu_set_copy_hook(nullptr, nullptr);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_STREAM_CREATE), 0u) << "a stream per transport";
  EXPECT_GE(threads.seen.size(), 1u) << "no worker of the pool was seen";
  EXPECT_LE(threads.seen.size(), static_cast<size_t>(rtio::defaults::kIoThreads)) << "more threads than the pool has";
}

}  // namespace
