// GdsTransport against the emulated cuFile: the direct paths, every fallback, the messages,
// and that each device transfer leaves no handle, buffer registration or descriptor behind.

#include "common/io/gds_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/io/cufile_loader.h"
#include "support/cufile_emu.h"
#include "support/emulator.h"
#include "support/faults.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::LogCapture;
using kesto_test::LogLine;
using kesto_test::random_bytes;
using kesto_test::read_file;
using kesto_test::TempDir;
using kesto_test::write_file;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::warn;

constexpr size_t kMiB = 1 << 20;

// Transports are locals of the test bodies, so they are gone by the time TearDown counts what is
// left in the emulator. emu_.reset() drops the recorded calls and the forced failures but keeps
// the live registrations, which is why tests can reset in mid-course and the leak check still
// holds.
class GdsTransportTest : public kesto_test::CuFileIoTest {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so without the emulated library a
  // test fails here with a clear message. The resets come after the base set-up, so the call list
  // and the copy counters start empty for the body.
  void SetUp() override {
    ASSERT_TRUE(rtio::gds_driver_available()) << "these tests need the emulated cuFile on LD_LIBRARY_PATH";
    CuFileIoTest::SetUp();
    emu_.reset();
    kesto_cuda_emu_reset_counters();
  }
  void TearDown() override {
    EXPECT_EQ(emu_.live_handles(), 0u) << "a cuFile handle outlived the transfer";
    EXPECT_EQ(emu_.live_buffers(), 0u) << "a buffer registration outlived the transfer";
    CuFileIoTest::TearDown();
  }

  // With the default chunk of 8 MiB a smaller file is read through one handle however many threads
  // are configured. Tests that want several handles on a small file pass a smaller chunk.
  std::unique_ptr<rtio::GdsTransport> open(const std::string& path, const char* mode = "rb", bool fallback = true,
                                           size_t chunk = 8 * kMiB, int threads = 4) {
    return std::make_unique<rtio::GdsTransport>(path, mode, fallback, chunk, threads);
  }

  // A file of `size` random bytes, and the path to it.
  std::string file_of(size_t size, const char* name = "data.bin") {
    const std::string path = dir_.file(name);
    // bytes_ becomes the expected content that tests compare with, so a second call in the same
    // test replaces it. The seed depends on the size alone: two files of equal size made here hold
    // the same bytes, and a test that must tell two files apart has to seed them itself.
    bytes_ = random_bytes(size, size + 7);
    write_file(path, bytes_);
    return path;
  }

  size_t count(KestoCuFileEmuEntry entry) const {
    size_t n = 0;
    // Parsed as n += (e == entry), which adds 1 for a match. The entries are those since the last
    // emu_.reset(), so a reset in mid-test narrows the count to what follows it.
    for (auto e : emu_.entries()) n += e == entry;
    return n;
  }

  // Tests compare whole log lines with this text, so a change of wording in the transport has to
  // be made here too. The write warning below differs in one word, and a read test cannot pass on
  // a write's warning.
  std::string fallback_read_warning(const std::string& path) const {
    return "[gds] cuFile read failed for " + path + ", falling back to host-staged I/O";
  }
  std::string fallback_write_warning(const std::string& path) const {
    return "[gds] cuFile write failed for " + path + ", falling back to host-staged I/O";
  }

  TempDir dir_;
  kesto_test::CuFileEmu emu_ = kesto_test::CuFileEmu::load();
  std::vector<uint8_t> bytes_;
};

// --- Construction and host transfers ---------------------------------------------------------

TEST_F(GdsTransportTest, OpeningMakesNoCuFileCall) {
  const std::string path = file_of(1000);
  auto reader = open(path);
  EXPECT_EQ(reader->file_size(), 1000u);
  auto writer = open(dir_.file("new.bin"), "wb");
  EXPECT_EQ(writer->file_size(), 0u);
  EXPECT_TRUE(emu_.calls().empty());
  // The name before the first device transfer is the same as after a real fallback. The name alone
  // therefore does not tell the two states apart.
  EXPECT_STREQ(reader->transport_name(), "gds(fallback)") << "no device transfer yet";
  EXPECT_FALSE(reader->used_gds());
}

TEST_F(GdsTransportTest, WriterTruncatesAnExistingFile) {
  const std::string path = file_of(1000);
  // Opening is enough to truncate: nothing is written, and the file is read back while the
  // transport is still open.
  auto writer = open(path, "wb");
  EXPECT_EQ(writer->file_size(), 0u);
  EXPECT_TRUE(read_file(path).empty());
}

TEST_F(GdsTransportTest, MissingFileThrowsWithTheErrnoOfTheReadOnlyAttempt) {
  const std::string path = dir_.file("missing.bin");
  try {
    open(path);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    // errno 2 is ENOENT. The comparison covers the whole message, including the path exactly as it
    // was passed in.
    EXPECT_EQ(std::string(error.what()), "[GdsTransport] Failed to open file: " + path + " (errno=2)");
  }
}

TEST_F(GdsTransportTest, HostWriteAndReadThroughTheStream) {
  const std::string path = dir_.file("host.bin");
  auto transport = open(path, "wb");
  const auto data = random_bytes(5000);
  // Writing 5000 bytes at offset 100 of an empty file gives a size of 100 + 5000 = 5100. The same
  // "wb" transport then reads them back, so its stream must be readable as well as writable.
  ASSERT_TRUE(transport->write(data.data(), 100, data.size()));
  EXPECT_EQ(transport->file_size(), 5100u);
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(transport->read(back.data(), 100, back.size()));
  EXPECT_EQ(back, data);
  // Reading 5000 bytes from offset 200 would need 5200 bytes and the file has 5100. A range that
  // is partly present is a failed read, not a short one.
  EXPECT_FALSE(transport->read(back.data(), 200, back.size())) << "past the end";
  transport->reset_crc();
  EXPECT_EQ(transport->crc32(), 0u) << "this transport keeps no checksum";
  EXPECT_TRUE(emu_.calls().empty());
}

TEST_F(GdsTransportTest, HostWriteWhoseFlushFailsIsAFailedWrite) {
  // On Linux /dev/full can be opened, but writes to it fail with ENOSPC. Sixteen bytes fit in a
  // stdio buffer, so the failure shows at the flush; a write() that looked only at the buffered
  // write would report success. The size must stay 0 for the same reason.
  auto transport = open("/dev/full", "wb");
  const auto data = random_bytes(16);
  EXPECT_FALSE(transport->write(data.data(), 0, data.size()));
  EXPECT_EQ(transport->file_size(), 0u);
}

// --- Device writes -------------------------------------------------------------------------------

TEST_F(GdsTransportTest, DirectWriteExtendsTheFileFirstAndReleasesInOrder) {
  const std::string path = dir_.file("w.bin");
  auto transport = open(path, "wb");
  DeviceBuffer device(1, {0x5A});
  // Reset after the DeviceBuffer is filled, because that filling is itself a copy and would spoil
  // the count of zero checked below.
  kesto_cuda_emu_reset_counters();
  LogCapture log;
  ASSERT_TRUE(transport->write_gpu(device.get(), 10, 1));
  EXPECT_TRUE(transport->used_gds());
  // One byte at offset 10 makes a file of 11 bytes, which only works if the ten bytes before it
  // come into being as well.
  EXPECT_EQ(transport->file_size(), 11u);
  const auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 11u);
  EXPECT_EQ(bytes[10], 0x5A);
  // Comparing the full list fixes the order: the handle is registered before the buffer, and the
  // two are released in the opposite order, buffer first. It also shows that a small write takes a
  // single cuFileWrite.
  EXPECT_EQ(emu_.entries(), (std::vector<KestoCuFileEmuEntry>{
                                KESTO_CUFILE_EMU_HANDLE_REGISTER, KESTO_CUFILE_EMU_BUF_REGISTER, KESTO_CUFILE_EMU_WRITE,
                                KESTO_CUFILE_EMU_BUF_DEREGISTER, KESTO_CUFILE_EMU_HANDLE_DEREGISTER}));
  EXPECT_EQ(kesto_test::memcpy_calls(), 0u) << "no host copy on the direct path";
  EXPECT_TRUE(log.lines_starting("[gds]").empty());
}

TEST_F(GdsTransportTest, TransportNameFollowsTheConfiguredThreads) {
  // Counts of 1, 0 and -2 give the single-threaded name, so zero and negative values are taken as
  // one thread. The 64 bytes are far below one chunk, yet a count of 2 gives "gds+mt": the name
  // reflects the configuration, not how many threads the transfer needed.
  for (auto [threads, name] :
       {std::pair{1, "gds"}, std::pair{0, "gds"}, std::pair{-2, "gds"}, std::pair{2, "gds+mt"}}) {
    auto transport = open(dir_.file("n.bin"), "wb", true, 8 * kMiB, threads);
    DeviceBuffer device(64, random_bytes(64));
    ASSERT_TRUE(transport->write_gpu(device.get(), 0, 64));
    EXPECT_STREQ(transport->transport_name(), name) << threads;
  }
}

TEST_F(GdsTransportTest, ZeroLengthDeviceTransfersTouchNothing) {
  const std::string path = file_of(100);
  auto transport = open(path);
  DeviceBuffer device(16);
  LogCapture log;
  // The zero length is dealt with before anything else, so it succeeds without a cuFile call or a
  // log line. It does not count as a direct transfer either: used_gds() stays false.
  EXPECT_TRUE(transport->write_gpu(device.get(), 5, 0));
  EXPECT_TRUE(transport->read_gpu(device.get(), 5, 0));
  EXPECT_TRUE(emu_.calls().empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(transport->used_gds());
  EXPECT_EQ(read_file(path), bytes_);
}

// A failing direct write: a failure of cuFileWrite itself falls back only when allowed; a
// failed start-up step always goes the host way. Either way the warning comes once.
struct WriteFailure {
  const char* name;
  bool fail_registration;  // else cuFileWrite answers with `outcome`
  // Read only when fail_registration is false. The registration rows still have to fill it in and
  // carry KESTO_CUFILE_EMU_FULL, which has no effect there.
  KestoCuFileEmuOutcome outcome;
  bool allow_fallback;
  bool succeeds;
  const char* reason;  // fallback_reason() after the write
};

class GdsWriteFailure : public GdsTransportTest, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(GdsWriteFailure, FallsBackOrFailsAndWarnsOnce) {
  const WriteFailure& c = GetParam();
  const std::string path = dir_.file("w.bin");
  // With a chunk of 4096, the 10000 bytes written below are two full chunks and a rest of 1808, so
  // the rows that fall back also cover a short last piece.
  auto transport = open(path, "wb", c.allow_fallback, 4096);
  const auto data = random_bytes(10000);
  DeviceBuffer device(data.size(), data);
  LogCapture log;
  // The second round shows two things: the warning is not repeated, and the result, the name and
  // the reason are the same as in the first. The failure is armed again in each round so that the
  // second write meets it too.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (c.fail_registration) {
      emu_.fail_handle_register(1, 5030);
    } else {
      emu_.set_default_outcome(KESTO_CUFILE_EMU_WRITE, c.outcome);
    }
    EXPECT_EQ(transport->write_gpu(device.get(), 0, data.size()), c.succeeds);
    EXPECT_FALSE(transport->used_gds());
    EXPECT_STREQ(transport->transport_name(), "gds(fallback)");
    EXPECT_EQ(transport->fallback_reason(), c.reason);
  }
  // One line for two failed attempts. It is expected in the row without fallback as well: a failed
  // direct write warns even when it may not fall back, while a failed read without fallback logs
  // nothing (see FailsSilentlyWithoutFallback).
  EXPECT_EQ(log.lines_starting("[gds]"), (std::vector<LogLine>{{warn, fallback_write_warning(path)}}));
  if (c.succeeds) {
    EXPECT_EQ(read_file(path), data);
    EXPECT_EQ(transport->file_size(), data.size());
  } else {
    // The direct write extends the file before it moves bytes, so a size of 0 here means that a
    // failed write leaves no trace in the reported size.
    EXPECT_EQ(transport->file_size(), 0u);
    EXPECT_EQ(transport->last_error(), EIO) << "the errno that came with cuFile's -1";
  }
}

// gtest finds this overload by argument-dependent lookup and prints the case's name. Without it a
// failing case would be shown as a dump of the struct's raw bytes, pointers included.
void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.name; }

// Note the row registration_no_fallback: it forbids the fallback and still succeeds, since a
// failure before cuFileWrite goes the host way regardless of the flag. The names become part of
// the test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdsWriteFailure,
    ::testing::Values(WriteFailure{"write_negative_fallback", false, KESTO_CUFILE_EMU_NEGATIVE, true, true,
                                   "cuFileWrite failed: Input/output error"},
                      WriteFailure{"write_zero_fallback", false, KESTO_CUFILE_EMU_ZERO, true, true,
                                   "cuFileWrite moved no bytes"},
                      WriteFailure{"write_negative_no_fallback", false, KESTO_CUFILE_EMU_NEGATIVE, false, false,
                                   "cuFileWrite failed: Input/output error"},
                      WriteFailure{"registration_no_fallback", true, KESTO_CUFILE_EMU_FULL, false, true,
                                   "cuFileHandleRegister failed: CU_FILE_INTERNAL_ERROR (5030)"},
                      WriteFailure{"registration_fallback", true, KESTO_CUFILE_EMU_FULL, true, true,
                                   "cuFileHandleRegister failed: CU_FILE_INTERNAL_ERROR (5030)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GdsTransportTest, ShortDirectWritesAreContinued) {
  const std::string path = dir_.file("w.bin");
  auto transport = open(path, "wb");
  const auto data = random_bytes(9999);
  DeviceBuffer device(data.size(), data);
  emu_.set_default_outcome(KESTO_CUFILE_EMU_WRITE, KESTO_CUFILE_EMU_HALF);
  ASSERT_TRUE(transport->write_gpu(device.get(), 0, data.size()));
  EXPECT_TRUE(transport->used_gds());
  // The 9999 bytes lie within one 8 MiB chunk, and a full answer would end the write after one
  // call. More than one call can therefore come only from continuing after a short answer, and the
  // file comparison shows that each continuation started at the right place.
  EXPECT_GT(count(KESTO_CUFILE_EMU_WRITE), 1u);
  EXPECT_EQ(read_file(path), data);
}

// Bytes of the file outside the written range survive, whichever path wrote it, also bytes
// the same transport wrote through its stream just before.
struct RangeCase {
  const char* name;
  size_t offset;
  bool through_fallback;
};

class GdsWriteKeepsOtherBytes : public GdsTransportTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(GdsWriteKeepsOtherBytes, OutsideTheRange) {
  const std::string path = dir_.file("w.bin");
  auto transport = open(path, "wb");
  auto expected = random_bytes(20000, 3);
  // There is no sync between this host write and the device write below. Bytes still sitting in
  // the stream would be missing from the file, or would land over the patch later, if the
  // transport did not bring the two in order itself.
  ASSERT_TRUE(transport->write(expected.data(), 0, expected.size()));
  const auto patch = random_bytes(3000, 4);
  DeviceBuffer device(patch.size(), patch);
  if (GetParam().through_fallback) emu_.fail_handle_register(1, 5030);
  ASSERT_TRUE(transport->write_gpu(device.get(), GetParam().offset, patch.size()));
  EXPECT_EQ(transport->used_gds(), !GetParam().through_fallback);
  std::copy(patch.begin(), patch.end(), expected.begin() + static_cast<long>(GetParam().offset));
  EXPECT_EQ(read_file(path), expected);
  // The patch ends at 3000 or at 8000, both inside the 20000 bytes already there. A write inside
  // the file must leave the size as it is rather than set it to the end of the range.
  EXPECT_EQ(transport->file_size(), 20000u);
}

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, GdsWriteKeepsOtherBytes,
                         ::testing::Values(RangeCase{"offset_0_direct", 0, false},
                                           RangeCase{"offset_0_fallback", 0, true},
                                           RangeCase{"offset_5000_direct", 5000, false},
                                           RangeCase{"offset_5000_fallback", 5000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GdsTransportTest, StagedWriteWithChunkSizeZeroUsesHalfMiBSlices) {
  const std::string path = dir_.file("w.bin");
  auto transport = open(path, "wb", true, 0);
  const auto data = random_bytes(kMiB + 100);
  DeviceBuffer device(data.size(), data);
  emu_.fail_handle_register(1, 5030);
  kesto_cuda_emu_reset_counters();
  ASSERT_TRUE(transport->write_gpu(device.get(), 0, data.size()));
  // 1 MiB + 100 bytes is 524288 + 524288 + 100, one device copy per slice. A chunk size of 0 must
  // be replaced before it is used as a step, or the loop over the range would make no progress.
  // The counters were reset after the buffer was filled, so only the staging copies are listed.
  EXPECT_EQ(kesto_test::copy_sizes_since_reset(), (std::vector<size_t>{524288, 524288, 100}));
  EXPECT_EQ(read_file(path), data);
}

TEST_F(GdsTransportTest, StagedWriteFailuresAreLoggedAndReturnFalse) {
  DeviceBuffer device(4096, random_bytes(4096));
  {
    // /dev/full cannot be extended, so the write goes the host way, where pwrite fails.
    auto transport = open("/dev/full", "wb");
    LogCapture log;
    EXPECT_FALSE(transport->write_gpu(device.get(), 0, 4096));
    // The error comes before the warning: a write warns once its fallback has been tried. A read
    // has the two the other way round, as RangePastTheEndFailsOnBothPaths expects, and because the
    // comparison includes the order, moving either log call breaks a test.
    EXPECT_EQ(log.lines_starting("[gds]"),
              (std::vector<LogLine>{{err, "[gds] Fallback: failed to write 4096 bytes at offset 0 to /dev/full"},
                                    {warn, fallback_write_warning("/dev/full")}}));
  }
}

// The device transfers reopen the file the transport opened, never its path: a name removed or renamed over since
// changes nothing of what they read or write.
TEST_F(GdsTransportTest, DeviceTransfersUseTheFileOpenedNotItsNameNow) {
  const auto patch = random_bytes(4096, 51);
  DeviceBuffer source(patch.size(), patch);
  DeviceBuffer target(patch.size());
  const std::string path = dir_.file("named.bin");
  const std::string other = dir_.file("other.bin");
  {
    SCOPED_TRACE("written after its name was removed");
    auto transport = open(path, "wb");
    ASSERT_TRUE(std::filesystem::remove(path));
    ASSERT_TRUE(transport->write_gpu(source.get(), 0, patch.size()));
    std::vector<uint8_t> back(patch.size());
    // The file has no name any more, so it can be read back only through the transport's own
    // stream. This also shows that the device write and the stream work on the same file.
    ASSERT_TRUE(transport->read(back.data(), 0, back.size()));
    EXPECT_EQ(back, patch);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the write created a new file by the old name";
  }
  const auto mine = random_bytes(4096, 52);
  const auto theirs = random_bytes(4096, 53);
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "read through cuFile after a rename over its name" : "read through the fallback");
    // Both files are written anew in each round, because the rename of the previous round left
    // nothing under `other`. They have the same size, so only the content can reveal that the
    // wrong file was read.
    write_file(path, mine);
    write_file(other, theirs);
    auto transport = open(path);
    // The rename puts the other file under the path while the transport keeps the first one open.
    // From here on that first file can no longer be reached by a name.
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    if (!direct) emu_.set_default_outcome(KESTO_CUFILE_EMU_READ, KESTO_CUFILE_EMU_NEGATIVE);
    ASSERT_TRUE(transport->read_gpu(target.get(), 0, mine.size()));
    // Clears the failure forced on cuFileRead in the fallback round. The transport's own state is
    // untouched, so used_gds() below still tells about the read just made.
    emu_.reset();
    EXPECT_EQ(transport->used_gds(), direct);
    EXPECT_EQ(target.download(), mine) << "the read found the file now at the path";
  }
}

TEST_F(GdsTransportTest, FailingDeviceCopyOnTheStagedWriteThrowsAndLeaksNothing) {
  const std::string path = dir_.file("w.bin");
  auto transport = open(path, "wb");
  DeviceBuffer device(4096, random_bytes(4096));
  // Failing the handle registration sends the write through host memory, where the first device
  // copy is then made to fail. A CUDA failure is thrown, whereas a failing file operation is
  // returned as false; callers have to deal with both.
  emu_.fail_handle_register(1, 5030);
  kesto_cuda_emu_fail_copy(1, cudaErrorInvalidValue);
  try {
    static_cast<void>(transport->write_gpu(device.get(), 0, 4096));
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    // regex_match needs the whole text to match, so nothing may stand before or after the CUDA
    // message. The line number is left open so that edits to the transport do not break the test.
    EXPECT_TRUE(std::regex_match(error.what(),
                                 std::regex("CUDA error at common/io/gds_transport\\.cpp:[0-9]+: invalid argument")))
        << error.what();
  }
}

// --- Buffer registration -----------------------------------------------------------------------

TEST_F(GdsTransportTest, RegisterBufferRecordsWhatCuFileAcceptedAndDeregistersInOrder) {
  const std::string path = file_of(100);
  auto transport = open(path);
  DeviceBuffer a(4096), b(8192);
  // A null pointer or a size of zero counts as success with nothing to do: the answer is true, and
  // cuFile is not called.
  EXPECT_TRUE(transport->register_buffer(nullptr, 100));
  EXPECT_TRUE(transport->register_buffer(a.get(), 0));
  EXPECT_TRUE(emu_.calls().empty());

  ASSERT_TRUE(transport->register_buffer(a.get(), 4096));
  ASSERT_TRUE(transport->register_buffer(b.get(), 8192));
  EXPECT_EQ(emu_.live_buffers(), 2u);
  // Drops the two registrations from the call list while they stay live, so that the list compared
  // below holds the deregistrations alone.
  emu_.reset();
  transport->deregister_all();
  const auto calls = emu_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Buffers are given back in the order they were registered. The handles of a read go the other
  // way, last one first (see ThirdOfFourHandleRegistrationsFailing).
  EXPECT_EQ(calls[0].dev_ptr, a.get());
  EXPECT_EQ(calls[1].dev_ptr, b.get());
  emu_.reset();
  transport->deregister_all();
  EXPECT_TRUE(emu_.calls().empty()) << "the list was emptied";
}

TEST_F(GdsTransportTest, RefusedRegistrationWarnsAndRecordsNothing) {
  const std::string path = file_of(100);
  auto transport = open(path);
  DeviceBuffer device(4096);
  emu_.refuse_buf_register(5030);
  LogCapture log;
  EXPECT_FALSE(transport->register_buffer(device.get(), 4096));
  std::ostringstream expected;
  // The pointer goes through an ostream, so its format follows the library's way of printing a
  // pointer instead of being spelled out in the test.
  expected << "[gds] BufRegister failed for ptr=" << device.get() << " size=4096";
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{warn, expected.str()}}));
  // The refusal is lifted and the calls are cleared, so that a deregistration of the refused
  // buffer, had it been recorded, would show up in the empty list expected below.
  emu_.refuse_buf_register(0);
  emu_.reset();
  transport->deregister_all();
  EXPECT_TRUE(emu_.calls().empty());
}

// --- Device reads ---------------------------------------------------------------------------------

const std::regex kReadLine(
    R"(\[gds\] read_gpu: [0-9]+\.[0-9]{3} ms \(open=[0-9]+\.[0-9] handle_reg=[0-9]+\.[0-9] read=[0-9]+\.[0-9] )"
    R"(cleanup=[0-9]+\.[0-9] bufdereg=([0-9]+\.[0-9])\) size=([0-9]+\.[0-9]) MiB threads=([0-9]+) bw=([0-9]+\.[0-9]{2}|inf) GiB/s)");

// Expected handles are the smaller of the thread count, taken as at least 1, and the number of 8
// MiB chunks, rounded up. For 20 MiB and 4 threads that is min(4, 3) = 3; for 64 MiB, which is 8
// chunks, 4 threads give 4 and 8 threads give 8; with 0 or -1 threads it is 1.
struct HandlePlan {
  size_t size;
  int threads;
  int handles;
};

class GdsReadPlan : public GdsTransportTest, public ::testing::WithParamInterface<HandlePlan> {};

TEST_P(GdsReadPlan, UsesAsManyHandlesAsThreadsAndChunksAllow) {
  const HandlePlan& plan = GetParam();
  const std::string path = file_of(plan.size);
  auto transport = open(path, "rb", true, 8 * kMiB, plan.threads);
  DeviceBuffer device(plan.size);
  LogCapture log;
  ASSERT_TRUE(transport->read_gpu(device.get(), 0, plan.size));
  EXPECT_EQ(device.download(), bytes_);
  EXPECT_TRUE(transport->used_gds());
  EXPECT_EQ(count(KESTO_CUFILE_EMU_HANDLE_REGISTER), static_cast<size_t>(plan.handles));
  EXPECT_EQ(count(KESTO_CUFILE_EMU_HANDLE_DEREGISTER), static_cast<size_t>(plan.handles));
  // The destination is registered once for the whole read and shared by the handles, however many
  // there are.
  EXPECT_EQ(count(KESTO_CUFILE_EMU_BUF_REGISTER), 1u);
  EXPECT_EQ(count(KESTO_CUFILE_EMU_BUF_DEREGISTER), 1u);
  const auto lines = log.lines_starting("[gds]");
  // A read of an unregistered buffer leaves two debug lines: one for the registration, then the
  // summary. With LogCapture at its default level both are seen, and tests that compare exact
  // lists raise it to info to keep them out.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, debug);
  std::ostringstream reg;
  // Built with one decimal as the transport prints it, so 20 MiB reads "size=20.0 MiB)". The times
  // in the line vary from run to run and are matched by pattern only.
  reg << "ok=true, size=" << std::fixed << std::setprecision(1) << plan.size / double(kMiB) << " MiB)";
  EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(R"(\[gds\] BufRegister: [0-9]+\.[0-9]{3} ms \(.*)")));
  EXPECT_NE(lines[0].text.find(reg.str()), std::string::npos) << lines[0].text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1].text, m, kReadLine)) << lines[1].text;
  EXPECT_EQ(lines[1].level, debug);
  // Group 3 of kReadLine is the thread count. It must be the number of threads at work, not the
  // configured one: 20 MiB with 4 threads reports 3.
  EXPECT_EQ(std::stoi(m[3]), plan.handles);
}

void PrintTo(const HandlePlan& p, std::ostream* os) {
  *os << p.size << " bytes, " << p.threads << " threads: " << p.handles << " handles";
}

INSTANTIATE_TEST_SUITE_P(Sizes, GdsReadPlan,
                         ::testing::Values(HandlePlan{kMiB, 4, 1}, HandlePlan{20 * kMiB, 4, 3},
                                           HandlePlan{64 * kMiB, 4, 4}, HandlePlan{64 * kMiB, 8, 8},
                                           HandlePlan{20 * kMiB, 0, 1}, HandlePlan{20 * kMiB, -1, 1}),
                         [](const auto& info) {
                           // A minus sign is not allowed in a gtest name, so a count of -1 is
                           // spelled out, as in "20MiB_threadsminus1". Two rows with the same size
                           // and thread count would collide here.
                           const HandlePlan& p = info.param;
                           return std::to_string(p.size >> 20) + "MiB_threads" +
                                  (p.threads < 0 ? "minus" + std::to_string(-p.threads) : std::to_string(p.threads));
                         });

TEST_F(GdsTransportTest, PreRegisteredDestinationIsNotRegisteredAgain) {
  const std::string path = file_of(3 * kMiB + 5);
  auto transport = open(path, "rb", true, kMiB, 2);
  DeviceBuffer device(bytes_.size());
  ASSERT_TRUE(transport->register_buffer(device.get(), device.size()));
  // The registration just made stays live; only its call record goes. The zero counts below are
  // therefore about the read alone.
  emu_.reset();
  LogCapture log;
  ASSERT_TRUE(transport->read_gpu(device.get(), 0, bytes_.size()));
  EXPECT_EQ(device.download(), bytes_);
  EXPECT_EQ(count(KESTO_CUFILE_EMU_BUF_REGISTER), 0u);
  EXPECT_EQ(count(KESTO_CUFILE_EMU_BUF_DEREGISTER), 0u);
  const auto lines = log.lines_starting("[gds]");
  ASSERT_EQ(lines.size(), 1u) << "no BufRegister line";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0].text, m, kReadLine)) << lines[0].text;
  // Group 1 is the time spent deregistering the buffer, 0.0 because the read registered none.
  // Group 2 is the size: 3 MiB + 5 bytes rounds to 3.0. Group 3 is the threads: the range is four
  // chunks of 1 MiB, but two threads are configured.
  EXPECT_EQ(m[1], "0.0");
  EXPECT_EQ(m[2], "3.0");
  EXPECT_EQ(m[3], "2");
  EXPECT_EQ(emu_.live_buffers(), 1u) << "the caller's registration stays until deregister_all";
  transport->deregister_all();
}

TEST_F(GdsTransportTest, DebugLinesAreNotProducedAtInfoLevel) {
  const std::string path = file_of(kMiB);
  auto transport = open(path);
  DeviceBuffer device(kMiB);
  // At info level a successful read logs nothing at all, so an empty list is the right
  // expectation, not just the absence of the two debug lines.
  LogCapture log(spdlog::level::info);
  ASSERT_TRUE(transport->read_gpu(device.get(), 0, kMiB));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(GdsTransportTest, ReadAtAnOffsetWithShortCuFileAnswers) {
  const std::string path = file_of(5 * kMiB);
  auto transport = open(path, "rb", false, kMiB, 3);
  DeviceBuffer device(3 * kMiB);
  emu_.set_default_outcome(KESTO_CUFILE_EMU_READ, KESTO_CUFILE_EMU_HALF);
  // The range starts at the unaligned offset 1 MiB + 3 and spans three chunks for three threads.
  // Each thread has to keep its place in the file and in the buffer while cuFile keeps answering
  // short. Fallback is off, so a true result cannot come from the host path.
  ASSERT_TRUE(transport->read_gpu(device.get(), kMiB + 3, 3 * kMiB));
  EXPECT_TRUE(transport->used_gds());
  const auto device_bytes = device.download();
  EXPECT_TRUE(std::equal(device_bytes.begin(), device_bytes.end(), bytes_.begin() + kMiB + 3));
}

// When cuFile fails, the range is read again through host memory when allowed (one warning in
// the transport's life), else the read fails silently.
struct ReadFailure {
  const char* name;
  unsigned fail_handle;  // the k-th handle registration fails; 0: cuFileRead answers `outcome`
  // Ignored when fail_handle is not 0; the handle rows fill it with KESTO_CUFILE_EMU_FULL.
  KestoCuFileEmuOutcome outcome;
  const char* reason;  // fallback_reason() after the read
};

class GdsReadFailure : public GdsTransportTest, public ::testing::WithParamInterface<ReadFailure> {
 protected:
  // A helper because the two tests need the failure at different moments: one before both of its
  // reads, the other after a first read that has to succeed.
  void inject() {
    if (GetParam().fail_handle != 0) {
      emu_.fail_handle_register(GetParam().fail_handle, 5030);
    } else {
      emu_.set_default_outcome(KESTO_CUFILE_EMU_READ, GetParam().outcome);
    }
  }
};

TEST_P(GdsReadFailure, FallsBackOnceWhenAllowed) {
  const std::string path = file_of(3 * kMiB);
  // 3 MiB in chunks of 1 MiB needs three handles although four threads are allowed. The row
  // third_handle therefore hits the last registration, after two have succeeded and must be
  // undone.
  auto transport = open(path, "rb", true, kMiB, 4);
  DeviceBuffer device(bytes_.size());
  LogCapture log(spdlog::level::info);
  for (int attempt = 0; attempt < 2; ++attempt) {
    inject();
    // Zeroed in each round, or the second read could pass on the bytes that the first one left in
    // the buffer.
    device.upload(std::vector<uint8_t>(bytes_.size(), 0));
    ASSERT_TRUE(transport->read_gpu(device.get(), 0, bytes_.size()));
    EXPECT_EQ(device.download(), bytes_);
    EXPECT_FALSE(transport->used_gds());
    EXPECT_STREQ(transport->transport_name(), "gds(fallback)");
    EXPECT_EQ(transport->fallback_reason(), GetParam().reason);
  }
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{warn, fallback_read_warning(path)}}));
}

TEST_P(GdsReadFailure, FailsSilentlyWithoutFallback) {
  const std::string path = file_of(3 * kMiB);
  auto transport = open(path, "rb", false, kMiB, 4);
  DeviceBuffer device(bytes_.size());
  // This first read succeeds and sets used_gds() to true with an empty reason. Without it the
  // check below, that a failed read leaves the flag alone, would have nothing to compare with.
  ASSERT_TRUE(transport->read_gpu(device.get(), 0, bytes_.size()));
  ASSERT_TRUE(transport->used_gds());
  EXPECT_EQ(transport->fallback_reason(), "");
  LogCapture log(spdlog::level::info);
  inject();
  EXPECT_FALSE(transport->read_gpu(device.get(), 0, bytes_.size()));
  EXPECT_TRUE(transport->used_gds()) << "left as it was";
  EXPECT_EQ(transport->fallback_reason(), GetParam().reason) << "the reason the read failed";
  EXPECT_TRUE(log.lines().empty());
  // Lifts the injected failure, so the same transport can show that one failed read does not stop
  // it from using cuFile again and that the old reason is cleared.
  emu_.reset();
  ASSERT_TRUE(transport->read_gpu(device.get(), 0, bytes_.size()));
  EXPECT_EQ(transport->fallback_reason(), "") << "each transfer tells its own";
}

void PrintTo(const ReadFailure& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, GdsReadFailure,
                         ::testing::Values(ReadFailure{"first_handle", 1, KESTO_CUFILE_EMU_FULL,
                                                       "cuFileHandleRegister failed: CU_FILE_INTERNAL_ERROR (5030)"},
                                           ReadFailure{"third_handle", 3, KESTO_CUFILE_EMU_FULL,
                                                       "cuFileHandleRegister failed: CU_FILE_INTERNAL_ERROR (5030)"},
                                           ReadFailure{"read_negative", 0, KESTO_CUFILE_EMU_NEGATIVE,
                                                       "cuFileRead failed: Input/output error"},
                                           ReadFailure{"read_zero", 0, KESTO_CUFILE_EMU_ZERO,
                                                       "cuFileRead moved no bytes"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fallback read goes through pinned double-buffered staging: one asynchronous copy per chunk, in file order,
// alternating two buffers that the next fallback read reuses; a copy failing part-way throws the transport's CUDA
// error text and leaves nothing in flight.
TEST_F(GdsTransportTest, FallbackReadIsDoubleBufferedThroughReusedPinnedStaging) {
  const std::string path = file_of(3 * kMiB + 5);
  auto transport = open(path, "rb", true, kMiB, 4);
  DeviceBuffer device(bytes_.size());
  LogCapture log(spdlog::level::info);
  // Stays in force for the whole test, so all three reads below go through the staging.
  emu_.set_default_outcome(KESTO_CUFILE_EMU_READ, KESTO_CUFILE_EMU_NEGATIVE);
  // Lets work still queued on the device finish before the counters are cleared, so that only the
  // read's own copies are counted.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  kesto_cuda_emu_reset_counters();
  ASSERT_TRUE(transport->read_gpu(device.get(), 0, bytes_.size()));
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  const auto copies = kesto_test::copies_since_reset();
  // 3 MiB + 5 bytes in chunks of 1 MiB is three full copies and one of 5 bytes.
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMCPY_ASYNC), 4u);
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(copies[i].dst, static_cast<const uint8_t*>(device.get()) + i * kMiB);
    EXPECT_EQ(copies[i].count, i < 3 ? kMiB : 5u);
    // Neighbouring copies must have different sources: while one buffer is being copied to the
    // device, the other is filled from the file. Copies two apart share a source, so the four
    // copies use buffers 0, 1, 0, 1. A single buffer would be overwritten while its copy was still
    // in flight.
    if (i >= 1) {
      EXPECT_NE(copies[i].src, copies[i - 1].src);
    }
    if (i >= 2) {
      EXPECT_EQ(copies[i].src, copies[i - 2].src);
    }
  }
  EXPECT_EQ(device.download(), bytes_);

  kesto_cuda_emu_reset_counters();
  device.upload(std::vector<uint8_t>(bytes_.size(), 0));
  ASSERT_TRUE(transport->read_gpu(device.get(), 0, bytes_.size()));
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MALLOC_HOST), 0u) << "the staging was not kept";
  EXPECT_EQ(device.download(), bytes_);

  // Zeroed again, so that after the failing copy the test can see which chunks arrived. The
  // synchronisation that follows keeps this upload from being counted or hit by the copy failure
  // armed next.
  device.upload(std::vector<uint8_t>(bytes_.size(), 0));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  kesto_cuda_emu_reset_counters();
  kesto_cuda_emu_fail_copy(2, cudaErrorUnknown);
  // Stays in place if no exception comes, so that the check below fails and prints a readable
  // text.
  std::string text = "(nothing thrown)";
  try {
    static_cast<void>(transport->read_gpu(device.get(), 0, bytes_.size()));
  } catch (const std::runtime_error& error) {
    text = error.what();
  }
  EXPECT_NE(text.find("common/io/gds_transport"), std::string::npos) << text;
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  // The count includes the failing copy: the first succeeds, the second fails, and chunks three
  // and four are not attempted. It is read before download(), which may copy as well.
  EXPECT_EQ(kesto_test::memcpy_calls(), 2u) << "no copy after the failing one";
  const auto arrived = device.download();
  EXPECT_TRUE(std::equal(arrived.begin(), arrived.begin() + kMiB, bytes_.begin()));
  // The first MiB has arrived and the remaining 2 MiB + 5 bytes still hold the zeros from the
  // upload, so a failed read can leave the destination partly written.
  EXPECT_EQ(std::vector<uint8_t>(arrived.begin() + kMiB, arrived.end()),
            std::vector<uint8_t>(arrived.size() - kMiB, 0));
}

TEST_F(GdsTransportTest, ThirdOfFourHandleRegistrationsFailing) {
  const std::string path = file_of(4 * kMiB);
  auto transport = open(path, "rb", false, kMiB, 4);
  DeviceBuffer device(bytes_.size());
  // The file has four chunks and there are four threads, so four handles are wanted. The failure
  // at the third must stop the set-up there and undo the first two.
  emu_.fail_handle_register(3, 5030);
  EXPECT_FALSE(transport->read_gpu(device.get(), 0, bytes_.size()));
  std::vector<void*> registered;
  std::vector<void*> deregistered;
  std::vector<int> fds;
  for (const auto& call : emu_.calls()) {
    if (call.entry == KESTO_CUFILE_EMU_HANDLE_REGISTER) {
      fds.push_back(call.fd);
      // Keeps the handles whose registration succeeded. The refused third call is in the list too,
      // with a result other than 0, and must not be matched by a deregistration.
      if (call.result == 0) registered.push_back(call.handle);
    }
    if (call.entry == KESTO_CUFILE_EMU_HANDLE_DEREGISTER) deregistered.push_back(call.handle);
  }
  ASSERT_EQ(fds.size(), 3u) << "three descriptors were opened and offered";
  // Each handle is offered a descriptor of its own rather than one shared by the threads.
  EXPECT_NE(fds[0], fds[1]);
  EXPECT_NE(fds[1], fds[2]);
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(deregistered, (std::vector<void*>{registered[1], registered[0]})) << "released in reverse order";
  // Reading starts only once the handles have been set up, so a failure during set-up means that
  // no byte was asked for.
  EXPECT_EQ(count(KESTO_CUFILE_EMU_READ), 0u);
  // The descriptors are all closed: the fixture checks /proc/self/fd.
}

TEST_F(GdsTransportTest, RangePastTheEndFailsOnBothPaths) {
  const std::string path = file_of(kMiB);
  auto transport = open(path, "rb", true, kMiB, 1);
  DeviceBuffer device(2 * kMiB);
  LogCapture log(spdlog::level::info);
  // The file is 1 MiB and 2 MiB are asked for. In chunks of 1 MiB the first can be served and the
  // second, at offset 1048576, has nothing behind it, which is where the fallback's error line
  // gets its numbers. Here the warning comes first, before the fallback has run.
  EXPECT_FALSE(transport->read_gpu(device.get(), 0, 2 * kMiB));
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{
                             {warn, fallback_read_warning(path)},
                             {err, "[gds] Fallback: failed to read 1048576 bytes at offset 1048576 from " + path}}));
  EXPECT_FALSE(transport->used_gds()) << "the host-staged read ran to its end";
}

TEST_F(GdsTransportTest, RefusedTemporaryRegistrationWarnsAndReadsAnyway) {
  const std::string path = file_of(kMiB);
  auto transport = open(path);
  DeviceBuffer device(kMiB);
  // Stays in force for the whole test. Registering the destination is not needed for the read to
  // work: the refusal is logged with its code, and the read goes on through cuFile.
  emu_.refuse_buf_register(5011);
  LogCapture log(spdlog::level::info);
  ASSERT_TRUE(transport->read_gpu(device.get(), 0, kMiB));
  EXPECT_TRUE(transport->used_gds());
  EXPECT_EQ(device.download(), bytes_);
  std::ostringstream expected;
  expected << "[gds] BufRegister failed for " << path << " ptr=" << device.get()
           << " size=1048576 (err=5011), trying anyway";
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{warn, expected.str()}}));
  // The refused buffer must not be deregistered, since cuFile holds nothing for it.
  EXPECT_EQ(count(KESTO_CUFILE_EMU_BUF_DEREGISTER), 0u);

  // After the transport's one fallback warning, the registration warning is silent too.
  emu_.fail_handle_register(1, 5030);
  // Uses up the transport's one fallback warning. The log is then cleared and the last read still
  // meets the refused registration, so the empty list shows that this warning is silenced along
  // with the other.
  ASSERT_TRUE(transport->read_gpu(device.get(), 0, kMiB));
  log.clear();
  ASSERT_TRUE(transport->read_gpu(device.get(), 0, kMiB));
  EXPECT_TRUE(log.lines().empty());
}

// A destination cuFile cannot reach: the fallback's device copy then reports the bad pointer.
TEST_F(GdsTransportTest, ForeignOrNullDestination) {
  const std::string path = file_of(4096);
  std::vector<uint8_t> host(4096);
  // The file holds the 4096 bytes asked for, so the destination alone is at fault. Without
  // fallback the result is a plain false. With it, the device copy of the staging runs into the
  // bad pointer and throws, so callers that allow the fallback must expect an exception.
  for (void* dst : {static_cast<void*>(nullptr), static_cast<void*>(host.data())}) {
    auto strict = open(path, "rb", false);
    EXPECT_FALSE(strict->read_gpu(dst, 0, 4096));
    auto lenient = open(path, "rb", true);
    EXPECT_THROW(static_cast<void>(lenient->read_gpu(dst, 0, 4096)), std::runtime_error);
  }
}

TEST_F(GdsTransportTest, FourArgumentReadIgnoresTheDevice) {
  const std::string path = file_of(4096);
  auto transport = open(path);
  DeviceBuffer device(4096);
  // Called through the base class to reach the overload that takes a device number. The 7 has no
  // influence: the bytes arrive in the given buffer just as with the three-argument call.
  ASSERT_TRUE(static_cast<rtio::IoTransport&>(*transport).read_gpu(7, device.get(), 0, 4096));
  EXPECT_EQ(device.download(), bytes_);
}

// The direct write goes around the stream: bytes the stream buffered, for reading or writing, must not outlive it.
TEST_F(GdsTransportTest, HostReadAfterADirectWriteSeesTheNewBytes) {
  const std::string path = file_of(8192);
  auto transport = open(path);
  std::vector<uint8_t> back(100);
  // stdio usually reads more than the 100 bytes asked for and serves a later read of the same
  // range from memory. That leftover is what the direct write has to invalidate.
  ASSERT_TRUE(transport->read(back.data(), 0, back.size()));  // fills the stream's read buffer
  const auto patch = random_bytes(100, 71);
  DeviceBuffer device(patch.size(), patch);
  ASSERT_TRUE(transport->write_gpu(device.get(), 0, patch.size()));
  // Asserted so that the test cannot pass by way of the fallback, which is not the path it is
  // about.
  ASSERT_TRUE(transport->used_gds());
  ASSERT_TRUE(transport->read(back.data(), 0, back.size()));
  EXPECT_EQ(back, patch) << "the read came from the stream's stale buffer";
}

// "Registered" is the base cuFile was given: a pointer inside a registered buffer is not, so the read registers it
// for itself rather than passing cuFile an interior pointer.
TEST_F(GdsTransportTest, AnInteriorPointerIsNotTakenForARegisteredBase) {
  const std::string path = file_of(8192);
  auto transport = open(path, "rb", true, 4096, 1);
  DeviceBuffer device(2 * 8192);
  ASSERT_TRUE(transport->register_buffer(device.get(), device.size()));
  emu_.reset();
  // The buffer has 16384 bytes and is registered from its start. The read goes to 4096..12287,
  // inside the registered range but not at its base, so one more registration is expected, and
  // TearDown checks that it was given back.
  ASSERT_TRUE(transport->read_gpu(device.bytes() + 4096, 0, 8192));
  EXPECT_TRUE(transport->used_gds());
  EXPECT_EQ(count(KESTO_CUFILE_EMU_BUF_REGISTER), 1u) << "the interior pointer was taken for the registered base";
  const auto all = device.download();
  EXPECT_EQ(std::vector<uint8_t>(all.begin() + 4096, all.begin() + 4096 + 8192), bytes_);
  transport->deregister_all();
}

// The host-staged write's descriptor is closed, and checked, before it returns: a file system that reports a write
// error only at close fails the write.
TEST_F(GdsTransportTest, FailingCloseOfTheStagedWriteFailsTheWrite) {
  const auto data = random_bytes(10000, 72);
  DeviceBuffer device(data.size(), data);
  // Runs one staged write and stores how many closes it made. The faults start after the transport
  // is open and end before it is destroyed, since locals die in reverse order, so the transport's
  // own closing is not counted. The first run passes 0, which fails none and only counts; the
  // second makes the last counted close fail.
  const auto staged_write = [&](unsigned long failing_close, unsigned long* closes) {
    auto transport = open(dir_.file("w.bin"), "wb", true, 4096);
    emu_.fail_handle_register(1, 5030);  // so the bytes take the host path
    kesto_test::ScopedFaults faults(dir_.file(""), "close", failing_close, EIO);
    const bool ok = transport->write_gpu(device.get(), 0, data.size());
    EXPECT_FALSE(transport->used_gds());
    *closes = faults.count();
    return ok;
  };
  unsigned long closes = 0;
  ASSERT_TRUE(staged_write(0, &closes));
  ASSERT_GT(closes, 0u);
  unsigned long failed_at = 0;
  // The staged write's own descriptor is the last one closed.
  EXPECT_FALSE(staged_write(closes, &failed_at));
  // The same number of closes as in the first run shows that the failing one was indeed the last
  // and was not followed by another try.
  EXPECT_EQ(failed_at, closes);
}

// --- On a GPU as on the emulator ------------------------------------------------------------------

// Device work a caller may still have queued on the legacy default stream for a buffer when it
// hands the buffer to a transfer.
enum class Queued { memset, copy_from_host, copy_within_device };

const char* queued_name(Queued queued) {
  switch (queued) {
    case Queued::memset:
      return "memset";
    case Queued::copy_from_host:
      return "copy_from_host";
    case Queued::copy_within_device:
      return "copy_within_device";
  }
  // Not reached for the three enumerators. It gives the function a return value on the path after
  // the switch, which compilers would otherwise warn about.
  return "?";
}

// Queues work that makes `device` hold `contents`; a copy within device memory comes from
// `scratch`, whose own filling is done first.
void queue_work(Queued queued, DeviceBuffer& device, DeviceBuffer& scratch, const std::vector<uint8_t>& contents) {
  // The ASSERTs return from this function only, not from the test, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop there too.
  switch (queued) {
    case Queued::memset:
      // Only the first byte of `contents` is used, so for this kind the caller must pass a
      // non-empty vector of one repeated value.
      ASSERT_EQ(cudaMemset(device.get(), contents.at(0), contents.size()), cudaSuccess);
      break;
    case Queued::copy_from_host:
      device.upload(contents);
      break;
    case Queued::copy_within_device:
      scratch.upload(contents);
      // Waits for the filling of `scratch`, so that the copy between the two device buffers is the
      // only thing still queued when the function returns.
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(device.get(), scratch.get(), contents.size(), cudaMemcpyDeviceToDevice), cudaSuccess);
      break;
  }
  // The tests mean something only while the work is still pending. If the emulator ran it at once,
  // a transfer that did not wait would pass as well.
  ASSERT_GT(kesto_cuda_emu_pending_operations(), 0u) << "nothing is queued: the test would show nothing";
}

struct QueuedCase {
  Queued queued;
  bool registered;  // the destination was registered through register_buffer() before the read
};

class GdsReadAfterQueuedWork : public GdsTransportTest, public ::testing::WithParamInterface<QueuedCase> {};

// cuFile's DMA is not ordered with the stream: a read that began while the caller's memset of the
// buffer was queued would have that memset land over the file's bytes. The read waits for it, as
// the copy-based transports do by their stream order, and the buffer holds the file.
TEST_P(GdsReadAfterQueuedWork, DeliversTheFileBytes) {
  const std::string path = file_of(3 * kMiB);
  auto transport = open(path, "rb", false, kMiB, 4);
  DeviceBuffer device(bytes_.size());
  DeviceBuffer scratch(bytes_.size());
  if (GetParam().registered) {
    ASSERT_TRUE(transport->register_buffer(device.get(), device.size()));
  }
  ASSERT_NO_FATAL_FAILURE(queue_work(GetParam().queued, device, scratch, std::vector<uint8_t>(bytes_.size(), 0x3C)));
  // No synchronisation stands between the queued work and this call. If the read did not wait, the
  // 0x3C bytes could land after the file's bytes and the comparison below would find them.
  ASSERT_TRUE(transport->read_gpu(device.get(), 0, bytes_.size()));
  EXPECT_TRUE(transport->used_gds()) << "cuFile carried it: no fallback is allowed";
  EXPECT_EQ(device.download(), bytes_);
  transport->deregister_all();
}

INSTANTIATE_TEST_SUITE_P(Work, GdsReadAfterQueuedWork,
                         ::testing::Values(QueuedCase{Queued::memset, false}, QueuedCase{Queued::memset, true},
                                           QueuedCase{Queued::copy_from_host, false},
                                           QueuedCase{Queued::copy_within_device, false},
                                           QueuedCase{Queued::copy_within_device, true}),
                         [](const auto& info) {
                           return std::string(queued_name(info.param.queued)) +
                                  (info.param.registered ? "_registered" : "_unregistered");
                         });

class GdsWriteAfterQueuedWork : public GdsTransportTest, public ::testing::WithParamInterface<Queued> {};

// The direct write waits for the work queued on its source as well, so that the file gets what
// the caller last put there.
TEST_P(GdsWriteAfterQueuedWork, WritesWhatTheWorkLeft) {
  const std::string path = dir_.file("w.bin");
  auto transport = open(path, "wb", false);
  // The memset kind can only produce one repeated byte, so its data is 5000 times 0x5C; the copies
  // take random bytes.
  const auto data = GetParam() == Queued::memset ? std::vector<uint8_t>(5000, 0x5C) : random_bytes(5000, 9);
  DeviceBuffer device(data.size(), std::vector<uint8_t>(data.size(), 0x11));
  DeviceBuffer scratch(data.size());
  // The buffer must really hold its first filling of 0x11 before the new work is queued. A write
  // that did not wait would then put 0x11 into the file, which differs from both kinds of data.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_NO_FATAL_FAILURE(queue_work(GetParam(), device, scratch, data));
  ASSERT_TRUE(transport->write_gpu(device.get(), 100, data.size()));
  EXPECT_TRUE(transport->used_gds());
  // The write starts at offset 100 of an empty file, so the first 100 bytes are a gap that reads
  // as zeros.
  std::vector<uint8_t> expected(100 + data.size(), 0);
  std::copy(data.begin(), data.end(), expected.begin() + 100);
  EXPECT_EQ(read_file(path), expected);
}

INSTANTIATE_TEST_SUITE_P(Work, GdsWriteAfterQueuedWork,
                         ::testing::Values(Queued::memset, Queued::copy_from_host, Queued::copy_within_device),
                         [](const auto& info) { return std::string(queued_name(info.param)); });

// A fault of earlier device work surfaces at the wait: the transfer throws the CUDA error before
// any cuFile call.
TEST_F(GdsTransportTest, AFailingWaitForQueuedWorkThrowsTheCudaError) {
  const std::string path = file_of(4096);
  auto transport = open(path, "r+b");
  DeviceBuffer device(4096);
  kesto_cuda_emu_fail_copy_sticky(1, cudaErrorIllegalAddress);
  // The error of this copy is expected and is not the point. The failure was armed as sticky, so
  // it is still there at the device wait of both transfers below, and each of them has to throw.
  ASSERT_EQ(cudaMemcpy(device.get(), bytes_.data(), 16, cudaMemcpyHostToDevice), cudaErrorIllegalAddress);
  const std::regex text("CUDA error at common/io/gds_transport\\.cpp:[0-9]+: an illegal memory access was encountered");
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "read" : "write");
    try {
      reading ? transport->read_gpu(device.get(), 0, 4096) : transport->write_gpu(device.get(), 0, 4096);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(std::regex_match(error.what(), text)) << error.what();
    }
  }
  EXPECT_TRUE(emu_.calls().empty()) << "cuFile was called after the wait failed";
  kesto_cuda_emu_reset_counters();
  // Neither transfer got as far as the file, so it still holds its first content, with no
  // extension and no partial write.
  EXPECT_EQ(read_file(path), bytes_);
}

// cuFile works in the calling thread's current context. A thread that has made no runtime call
// has none: a transfer from it still goes through cuFile, on every thread it uses.
TEST_F(GdsTransportTest, TransfersFromAThreadThatMadeNoRuntimeCall) {
  const std::string path = file_of(3 * kMiB);
  auto transport = open(path, "r+b", false, kMiB, 4);
  DeviceBuffer device(bytes_.size());
  const auto patch = random_bytes(kMiB, 21);
  DeviceBuffer source(patch.size(), patch);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  bool read = false;
  bool wrote = false;
  std::thread fresh([&] {
    // used_gds() is read right after its own transfer because the next one sets it again. The
    // results leave the thread in plain bools that are checked after join().
    read = transport->read_gpu(device.get(), 0, bytes_.size()) && transport->used_gds();
    wrote = transport->write_gpu(source.get(), kMiB, patch.size()) && transport->used_gds();
  });
  fresh.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(device.download(), bytes_);
  EXPECT_TRUE(wrote);
  std::copy(patch.begin(), patch.end(), bytes_.begin() + static_cast<long>(kMiB));
  EXPECT_EQ(read_file(path), bytes_);
  // The read covers 3 MiB in chunks of 1 MiB, which with four threads allowed makes three handles,
  // and the write adds one: 3 + 1 = 4.
  EXPECT_EQ(count(KESTO_CUFILE_EMU_HANDLE_REGISTER), 4u) << "a handle per chunk of the read, one for the write";
}

// Memory of the second of two devices, read with four threads from a caller with that device
// current: every thread works in that device's context.
TEST_F(GdsTransportTest, ReadsIntoMemoryOfTheCallersDevice) {
  ASSERT_EQ(kesto_cuda_emu_set_device_count(2), 0);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  const std::string path = file_of(4 * kMiB);
  auto transport = open(path, "rb", false, kMiB, 4);
  {
    // The inner scope frees the buffer while device 1 is still current and still exists. The
    // device count goes back to 1 only after that.
    DeviceBuffer device(bytes_.size());
    ASSERT_TRUE(transport->read_gpu(device.get(), 0, bytes_.size()));
    EXPECT_EQ(device.download(), bytes_);
    EXPECT_EQ(count(KESTO_CUFILE_EMU_HANDLE_REGISTER), 4u);
  }
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  kesto_cuda_emu_set_device_count(1);
}

// --- Durability, closing and the reason of a failure ---------------------------------------------

// The direct and the host-staged device writes go through descriptors of their own; one fsync
// through the stream covers them and the host writes alike.
TEST_F(GdsTransportTest, SyncCoversDirectStagedAndHostWrites) {
  const std::string path = dir_.file("w.bin");
  auto transport = open(path, "wb");
  auto expected = random_bytes(9000, 41);
  DeviceBuffer device(expected.size(), expected);
  // The three writes join without a gap: bytes 0..999 through the stream, 1000..4999 through
  // cuFile and 5000..8999 through the staging. A part that was lost or misplaced shows up in the
  // final comparison.
  ASSERT_TRUE(transport->write(expected.data(), 0, 1000));
  ASSERT_TRUE(transport->write_gpu(device.bytes() + 1000, 1000, 4000));
  EXPECT_TRUE(transport->used_gds());
  emu_.fail_handle_register(1, 5030);
  ASSERT_TRUE(transport->write_gpu(device.bytes() + 5000, 5000, 4000));
  EXPECT_FALSE(transport->used_gds());
  {
    kesto_test::ScopedFaults faults(dir_.file(""), "fsync");
    EXPECT_TRUE(transport->sync());
    EXPECT_EQ(faults.count(), 1u);
  }
  EXPECT_TRUE(transport->close());
  EXPECT_EQ(transport->last_error(), 0);
  EXPECT_EQ(read_file(path), expected);
}

// When the stream can only be opened read-only, host writes fail (EBADF) but device writes,
// which open descriptors of their own, work, and sync() makes them durable.
TEST_F(GdsTransportTest, ReadOnlyStreamStillSyncsDeviceWrites) {
  const std::string path = file_of(8000);
  std::unique_ptr<rtio::GdsTransport> transport;
  {
    // Fails the first fopen on the test directory, which is the read-write attempt. The transport
    // then has to try read-only, and the open succeeds with a stream that cannot write.
    kesto_test::ScopedFaults faults(dir_.file(""), "fopen", 1, EACCES);
    transport = open(path, "rb");
    EXPECT_EQ(faults.count(), 1u) << "only the read-write attempt counts, and it failed";
  }
  const auto patch = random_bytes(3000, 43);
  DeviceBuffer device(patch.size(), patch);
  ASSERT_TRUE(transport->write_gpu(device.get(), 2000, patch.size()));
  EXPECT_TRUE(transport->used_gds());
  {
    kesto_test::ScopedFaults faults(dir_.file(""), "fsync");
    EXPECT_TRUE(transport->sync());
    EXPECT_EQ(faults.count(), 1u);
  }
  std::copy(patch.begin(), patch.end(), bytes_.begin() + 2000);
  EXPECT_EQ(read_file(path), bytes_);
  // A host write refused by the read-only stream is a failed write: nothing later vouches for it.
  EXPECT_FALSE(transport->write(patch.data(), 0, patch.size()));
  EXPECT_EQ(transport->last_error(), EBADF);
  // A failed write is remembered: sync() answers false from then on, although the earlier device
  // write had been synced with success.
  EXPECT_FALSE(transport->sync());
}

// A device write that runs out of space is a failed write: the file is not left extended with holes that look like a
// complete write, and no later sync() or close() says the file is durable.
TEST_F(GdsTransportTest, DeviceWriteOutOfSpaceLeavesNoHolesAndSyncFalse) {
  const auto patch = random_bytes(3 * 4096, 61);
  DeviceBuffer device(patch.size(), patch);
  const std::string path = dir_.file("full.bin");
  const std::vector<uint8_t> before(1000, 0x11);
  write_file(path, before);
  // The transport is opened with "rb" and still takes device writes. Fallback is off, because
  // otherwise the write could be repeated through host memory and succeed, as only the first
  // pwrite fails.
  auto transport = open(path, "rb", /*fallback=*/false, 4096, 1);
  {
    kesto_test::ScopedFaults faults(dir_.file(""), "pwrite", 1, ENOSPC);
    // The write would cover 500..12787 of a file of 1000 bytes. The direct path extends the file
    // first, so after the failure it has to be cut back to 1000; otherwise it would keep a tail of
    // zeros. Bytes 500..999 are unchanged because the very first pwrite failed.
    EXPECT_FALSE(transport->write_gpu(device.get(), 500, patch.size()));
    EXPECT_EQ(faults.count(), 1u) << "the direct write's pwrite failed";
  }
  EXPECT_EQ(transport->last_error(), ENOSPC);
  EXPECT_EQ(std::filesystem::file_size(path), before.size()) << "the file was left extended";
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(transport->sync());
  EXPECT_FALSE(transport->close());
}

enum class GdsStep { write, write_gpu_direct, write_gpu_staged, sync, close };

struct GdsFault {
  const char* name;
  const char* ops;  // the calls the interposer counts; the first of them fails
  int error;
  GdsStep step;
  bool allow_fallback;
};

void PrintTo(const GdsFault& fault, std::ostream* out) { *out << fault.name; }

class GdsTransportFault : public GdsTransportTest, public ::testing::WithParamInterface<GdsFault> {};

// The first 100 bytes are written before the fault is armed, so there is a known size to return
// to. Each failing step must leave file_size() at 100, whether the failure came before or after
// the file was extended.
TEST_P(GdsTransportFault, IsAFalseWithItsErrno) {
  const GdsFault& fault = GetParam();
  const std::string path = dir_.file("w.bin");
  auto transport = open(path, "wb", fault.allow_fallback, 4096);
  const auto data = random_bytes(10000, 47);
  DeviceBuffer device(data.size(), data);
  ASSERT_TRUE(transport->write(data.data(), 0, 100));
  if (fault.step == GdsStep::write_gpu_staged) emu_.fail_handle_register(1, 5030);
  bool ok = true;
  {
    // Opened after the set-up so that the calls made there are not counted. It closes before the
    // checks below, so the transport's destruction runs without injected faults.
    kesto_test::ScopedFaults faults(dir_.file(""), fault.ops, 1, fault.error);
    switch (fault.step) {
      case GdsStep::write:
        ok = transport->write(data.data(), 0, data.size());
        break;
      case GdsStep::write_gpu_direct:
      case GdsStep::write_gpu_staged:
        ok = transport->write_gpu(device.get(), 0, data.size());
        break;
      case GdsStep::sync:
        ok = transport->sync();
        break;
      case GdsStep::close:
        ok = transport->close();
        break;
    }
    // A count of 1 means that the failing call was not repeated and that no further chunk was
    // tried, though the 10000 bytes are more than two chunks of 4096.
    EXPECT_EQ(faults.count(), 1u) << "the step stopped at the failure";
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(transport->last_error(), fault.error);
  EXPECT_EQ(transport->file_size(), 100u);
}

// The direct row forbids the fallback, since the host path would meet no second fault and the
// write would succeed. The quota row forbids it too but still reaches the staging, because its
// handle registration fails first. The host write row fails at fflush, the point where buffered
// bytes reach the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdsTransportFault,
    ::testing::Values(GdsFault{"host_write_out_of_space", "fflush", ENOSPC, GdsStep::write, true},
                      GdsFault{"direct_write_out_of_space", "pwrite", ENOSPC, GdsStep::write_gpu_direct, false},
                      GdsFault{"staged_write_out_of_space", "pwrite", ENOSPC, GdsStep::write_gpu_staged, true},
                      GdsFault{"staged_write_over_quota", "pwrite", EDQUOT, GdsStep::write_gpu_staged, false},
                      GdsFault{"sync_fsync_fails", "fsync", EIO, GdsStep::sync, true},
                      GdsFault{"close_fclose_fails", "fclose", EIO, GdsStep::close, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
