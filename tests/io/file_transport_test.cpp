#include "common/io/file_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <new>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/io/crc32.h"
#include "common/io/mmap_transport.h"
#include "common/io/staged_transport.h"
#include "support/faults.h"
#include "support/test_support.h"

namespace {

using kesto_test::bytes_of;
using kesto_test::read_file;
using kesto_test::ScopedFaults;
using kesto_test::TempDir;
using kesto_test::write_file;

class FileTransportTest : public kesto_test::NoDescriptorLeak {
 protected:
  // FileTransport is abstract; StagedTransport adds only device operations to it.
  std::unique_ptr<rtio::FileTransport> open(const std::string& name, const char* mode) {
    return std::make_unique<rtio::StagedTransport>(dir_.file(name), mode, 4096);
  }
  TempDir dir_;
};

TEST_F(FileTransportTest, MissingFileThrowsWithPathAndErrno) {
  const std::string path = dir_.file("missing.bin");
  try {
    rtio::StagedTransport transport(path, "rb", 4096);
    FAIL() << "opening a missing file must throw";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "[FileTransport] Failed to open file: " + path + " (errno=" + std::to_string(ENOENT) + ")");
  }
}

TEST_F(FileTransportTest, DirectoryForWritingThrowsWithItsErrno) {
  const std::string path = dir_.file("");
  try {
    rtio::StagedTransport transport(path, "wb", 0);
    FAIL() << "a directory cannot be opened for writing";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "[FileTransport] Failed to open file: " + path + " (errno=" + std::to_string(EISDIR) + ")");
  }
}

// A reader opens only a regular file, checked on the descriptor it opened, and never waits for a writer: a FIFO (with
// no one at its other end) or a directory is refused at once with its errno.
TEST_F(FileTransportTest, ReaderRefusesWhatIsNotARegularFileWithoutWaiting) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string path;
    int error;
  } cases[] = {{"a FIFO", fifo, EINVAL}, {"a directory", dir_.file(""), EISDIR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      rtio::StagedTransport transport(c.path, "rb", 4096);
      ADD_FAILURE() << "a reader opened " << c.name;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()),
                "[FileTransport] Failed to open file: " + c.path + " (errno=" + std::to_string(c.error) + ")");
    }
  }
}

// A staging buffer that cannot be had is the standard allocation failure, also for a size no
// vector can hold, and it comes before the file is touched: a writer creates nothing.
TEST_F(FileTransportTest, StagingSizeThatCannotBeHadThrowsBadAllocBeforeTheOpen) {
  const size_t sizes[] = {std::numeric_limits<size_t>::max(),
                          static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()) + 1};
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string path = dir_.file("never.bin");
    EXPECT_THROW(rtio::StagedTransport(path, "wb", size), std::bad_alloc);
    EXPECT_THROW(rtio::MmapTransport(path, "wb", size), std::bad_alloc);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the file was opened before the allocation";
  }
}

// Only the first character of the mode decides: 'w'/'W' truncates and writes, all else reads.
TEST_F(FileTransportTest, ModeTable) {
  struct Case {
    const char* mode;
    bool writable;
  };
  const Case cases[] = {{"wb", true},   {"w", true},   {"W", true},   {"w+b", true}, {"rb", false},
                        {"r+b", false}, {"ab", false}, {"a+", false}, {"", false}};
  const std::vector<uint8_t> original = bytes_of("original contents");
  const std::vector<uint8_t> update = bytes_of("new");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
    const std::string path = dir_.file("mode.bin");
    write_file(path, original);
    {
      auto transport = open("mode.bin", c.mode);
      EXPECT_EQ(transport->file_size(), c.writable ? 0u : original.size());
      EXPECT_EQ(transport->write(update.data(), 0, update.size()), c.writable);
    }
    EXPECT_EQ(read_file(path), c.writable ? update : original);
  }
}

TEST_F(FileTransportTest, WritesRaiseTrackedSizeAndNeverLowerIt) {
  auto transport = open("grow.bin", "wb");
  const std::vector<uint8_t> ten(10, 0xAB);
  ASSERT_TRUE(transport->write(ten.data(), 100, ten.size()));
  EXPECT_EQ(transport->file_size(), 110u);
  ASSERT_TRUE(transport->write(ten.data(), 0, ten.size()));
  EXPECT_EQ(transport->file_size(), 110u);

  std::vector<uint8_t> back(110, 0xFF);
  ASSERT_TRUE(transport->read(back.data(), 0, back.size()));
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 10), ten);
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 10, back.begin() + 100), std::vector<uint8_t>(90, 0));
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 100, back.end()), ten);
}

TEST_F(FileTransportTest, ReadsAtAnyOffsetInAnyOrder) {
  const auto contents = kesto_test::random_bytes(10000);
  write_file(dir_.file("data.bin"), contents);
  auto transport = open("data.bin", "rb");
  EXPECT_EQ(transport->file_size(), contents.size());
  for (size_t offset : {9000u, 0u, 4095u, 4096u, 1u}) {
    std::vector<uint8_t> part(1000);
    ASSERT_TRUE(transport->read(part.data(), offset, part.size())) << offset;
    EXPECT_TRUE(std::equal(part.begin(), part.end(), contents.begin() + offset)) << offset;
  }
}

TEST_F(FileTransportTest, ReadPastTheEndFailsAndLeavesCrcAlone) {
  write_file(dir_.file("short.bin"), bytes_of("123456789"));
  auto transport = open("short.bin", "rb");
  transport->reset_crc();
  std::vector<uint8_t> buffer(16);
  ASSERT_TRUE(transport->read(buffer.data(), 0, 4));
  const uint32_t after_first = transport->crc32();
  EXPECT_FALSE(transport->read(buffer.data(), 4, 6));             // one byte past the end
  EXPECT_FALSE(transport->read(buffer.data(), 100, 1));           // entirely past the end
  EXPECT_FALSE(transport->read(buffer.data(), SIZE_MAX - 2, 4));  // offset + size wraps
  EXPECT_EQ(transport->crc32(), after_first);
  // A failed read does not disturb the next one, nor the running CRC.
  ASSERT_TRUE(transport->read(buffer.data(), 4, 5));
  EXPECT_EQ(transport->crc32(), 0xCBF43926u);
}

TEST_F(FileTransportTest, RunningCrcFoldsReadsInArrivalOrder) {
  write_file(dir_.file("check.bin"), bytes_of("56789xx1234"));
  auto transport = open("check.bin", "rb");
  char buffer[9];
  ASSERT_TRUE(transport->read(buffer, 0, 5));
  EXPECT_EQ(transport->crc32(), 0u) << "the CRC is off until reset_crc()";
  transport->reset_crc();
  EXPECT_EQ(transport->crc32(), 0u) << "the complement of the initial register";
  ASSERT_TRUE(transport->read(buffer, 7, 4));  // "1234", from the end of the file
  ASSERT_TRUE(transport->read(buffer, 0, 5));  // "56789", from its start
  EXPECT_EQ(transport->crc32(), 0xCBF43926u);

  // The same bytes twice are folded twice; a new reset starts over.
  ASSERT_TRUE(transport->read(buffer, 7, 4));
  EXPECT_NE(transport->crc32(), 0xCBF43926u);
  transport->reset_crc();
  ASSERT_TRUE(transport->read(buffer, 7, 4));
  ASSERT_TRUE(transport->read(buffer, 0, 5));
  EXPECT_EQ(transport->crc32(), 0xCBF43926u);
}

TEST_F(FileTransportTest, WritesAreNotFoldedIntoTheCrc) {
  auto transport = open("w.bin", "wb");
  transport->reset_crc();
  const auto bytes = bytes_of("123456789");
  ASSERT_TRUE(transport->write(bytes.data(), 0, bytes.size()));
  EXPECT_EQ(transport->crc32(), 0u);
  std::vector<uint8_t> back(bytes.size());
  ASSERT_TRUE(transport->read(back.data(), 0, back.size()));
  EXPECT_EQ(transport->crc32(), 0xCBF43926u);
}

TEST_F(FileTransportTest, CrcTableIsTheStandardOneAndSharedWithCrc32) {
  const auto& table = rtio::FileTransport::crc32_table();
  EXPECT_EQ(table[0], 0x00000000u);
  EXPECT_EQ(table[1], 0x77073096u);
  EXPECT_EQ(table[128], 0xEDB88320u);
  EXPECT_EQ(table[255], 0x2D02EF8Du);
  EXPECT_EQ(table, rtio::Crc32::table());
  EXPECT_NE(&table, &rtio::Crc32::table());
}

// /dev/full accepts bytes into the stdio buffer and fails when they are pushed to it: a small
// write fails only at the flush, a write larger than the buffer already inside fwrite.
TEST_F(FileTransportTest, WriteThatCannotReachTheFileFails) {
  rtio::StagedTransport transport("/dev/full", "wb", 4096);
  for (size_t size : {size_t{16}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> bytes(size, 0x5A);
    EXPECT_FALSE(transport.write(bytes.data(), 0, bytes.size()));
    EXPECT_EQ(transport.file_size(), 0u);
  }
}

// Lowers the largest file this process may write for one scope, with SIGXFSZ ignored so that a
// write past it fails with EFBIG instead of ending the process.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

// A write whose bytes cannot leave the stdio buffer fails, and its bytes are dropped: neither
// do they turn up later at another offset, nor do they make every later write fail too.
TEST_F(FileTransportTest, FailedFlushDropsItsBytesAndLaterWritesStillWork) {
  const std::string path = dir_.file("limited.bin");
  rtio::StagedTransport transport(path, "wb", 4096);
  const auto late = bytes_of("past the limit");
  const auto early = bytes_of("fits");
  const auto device_bytes = kesto_test::random_bytes(3000);
  kesto_test::DeviceBuffer device(device_bytes.size(), device_bytes);
  {
    ScopedFileSizeLimit limit(4096);
    EXPECT_FALSE(transport.write(late.data(), 8000, late.size()));
    EXPECT_EQ(transport.file_size(), 0u);
    EXPECT_FALSE(transport.write_gpu(device.get(), 5000, device_bytes.size()));
    EXPECT_EQ(transport.file_size(), 0u);
    ASSERT_TRUE(transport.write(early.data(), 0, early.size()));
    ASSERT_TRUE(transport.write_gpu(device.get(), 100, device_bytes.size()));
    EXPECT_EQ(transport.file_size(), 3100u);
  }
  std::vector<uint8_t> expected = early;
  expected.resize(100, 0);
  expected.insert(expected.end(), device_bytes.begin(), device_bytes.end());
  EXPECT_EQ(read_file(path), expected);
}

TEST_F(FileTransportTest, FailedWriteKeepsLaterWritesAtTheirOwnOffsets) {
  // A failing write leaves nothing pending in the stream that a later, successful write could
  // carry to the wrong place.
  auto transport = open("later.bin", "wb");
  const auto first = bytes_of("first");
  ASSERT_TRUE(transport->write(first.data(), 0, first.size()));
  EXPECT_FALSE(transport->write(first.data(), SIZE_MAX - 1, first.size()));
  const auto second = bytes_of("SECOND");
  ASSERT_TRUE(transport->write(second.data(), 10, second.size()));
  transport.reset();
  std::vector<uint8_t> expected = first;
  expected.resize(10, 0);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(read_file(dir_.file("later.bin")), expected);
}

// --- Durability, closing and the reason of a failure ------------------------------------------

std::string dir_of(const TempDir& dir) { return dir.file(""); }

TEST_F(FileTransportTest, SyncFsyncsTheFileOnceAndTheBytesStay) {
  const auto bytes = kesto_test::random_bytes(5000);
  auto transport = open("sync.bin", "wb");
  ASSERT_TRUE(transport->write(bytes.data(), 0, bytes.size()));
  {
    ScopedFaults faults(dir_of(dir_), "fsync");
    EXPECT_TRUE(transport->sync());
    EXPECT_EQ(faults.count(), 1u) << "sync() must fsync this file";
  }
  EXPECT_EQ(transport->last_error(), 0);
  EXPECT_TRUE(transport->close());
  EXPECT_EQ(transport->last_error(), 0);
  EXPECT_EQ(read_file(dir_.file("sync.bin")), bytes);

  // Nothing was written through a reader, and nothing stands between it and stable storage.
  auto reader = open("sync.bin", "rb");
  EXPECT_TRUE(reader->sync());
  EXPECT_EQ(reader->last_error(), 0);
}

enum class Step { write, write_gpu, sync, close };

struct InjectedFault {
  const char* name;
  const char* ops;  // the calls the interposer counts; the first of them fails
  int error;
  Step step;  // the operation that meets it
};

void PrintTo(const InjectedFault& fault, std::ostream* out) { *out << fault.name; }

class FileTransportFault : public FileTransportTest, public ::testing::WithParamInterface<InjectedFault> {
 protected:
  bool run(rtio::IoTransport& transport, Step step) {
    switch (step) {
      case Step::write:
        return transport.write(payload_.data(), 0, payload_.size());
      case Step::write_gpu:
        return transport.write_gpu(device_.get(), 0, payload_.size());
      case Step::sync:
        return transport.sync();
      case Step::close:
        return transport.close();
    }
    return true;
  }
  const std::vector<uint8_t> payload_ = kesto_test::random_bytes(10000);
  kesto_test::DeviceBuffer device_{payload_.size(), payload_};
};

// A failure the file system reports at any step comes back as false, with its errno; a failing
// close still closes the file (the fixture counts descriptors).
TEST_P(FileTransportFault, IsAFalseWithItsErrno) {
  const InjectedFault& fault = GetParam();
  auto transport = open("fault.bin", "wb");
  if (fault.step == Step::sync || fault.step == Step::close) {
    ASSERT_TRUE(transport->write(payload_.data(), 0, 100));
  }
  const size_t size_before = transport->file_size();
  {
    ScopedFaults faults(dir_of(dir_), fault.ops, 1, fault.error);
    EXPECT_FALSE(run(*transport, fault.step));
    EXPECT_EQ(faults.count(), 1u) << "the step stopped at the failure";
  }
  EXPECT_EQ(transport->last_error(), fault.error);
  EXPECT_EQ(transport->file_size(), size_before);
  if (fault.step == Step::close) {
    EXPECT_FALSE(transport->write(payload_.data(), 0, 1)) << "closed, whatever fclose said";
    EXPECT_TRUE(transport->close());
  } else if (fault.step == Step::sync) {
    EXPECT_FALSE(run(*transport, fault.step)) << "bytes may be lost for good: a failed sync stays failed";
    EXPECT_TRUE(transport->write(payload_.data(), 0, 1)) << "writes go on";
  } else {
    EXPECT_TRUE(run(*transport, fault.step)) << "the transport works on after the failure";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileTransportFault,
                         ::testing::Values(InjectedFault{"write_out_of_space_in_fwrite", "fwrite", ENOSPC, Step::write},
                                           InjectedFault{"write_out_of_space_in_fflush", "fflush", ENOSPC, Step::write},
                                           InjectedFault{"write_over_quota", "fflush", EDQUOT, Step::write},
                                           InjectedFault{"device_write_out_of_space", "fwrite", ENOSPC,
                                                         Step::write_gpu},
                                           InjectedFault{"device_write_flush_fails", "fflush", EIO, Step::write_gpu},
                                           InjectedFault{"sync_fsync_fails", "fsync", EIO, Step::sync},
                                           InjectedFault{"sync_flush_fails", "fflush", ENOSPC, Step::sync},
                                           InjectedFault{"close_fclose_fails", "fclose", EIO, Step::close},
                                           InjectedFault{"close_flush_fails", "fflush", ENOSPC, Step::close}),
                         [](const auto& info) { return std::string(info.param.name); });

// One writer's whole life: open, a host and a device write, sync, close. Returns whether it
// reported a failure: a throw naming `error`, or a false with last_error() == `error`.
bool writer_session_reports(const std::string& path, int error) {
  const auto host = kesto_test::random_bytes(3000, 1);
  const auto device_bytes = kesto_test::random_bytes(9000, 2);
  kesto_test::DeviceBuffer device(device_bytes.size(), device_bytes);
  std::unique_ptr<rtio::StagedTransport> transport;
  try {
    transport = std::make_unique<rtio::StagedTransport>(path, "wb", 4096);
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("(errno=" + std::to_string(error) + ")"), std::string::npos) << e.what();
    return true;
  }
  const bool ok = transport->write(host.data(), 0, host.size()) &&
                  transport->write_gpu(device.get(), host.size(), device_bytes.size()) && transport->sync() &&
                  transport->close();
  if (!ok) {
    EXPECT_EQ(transport->last_error(), error);
  }
  return !ok;
}

// Whichever call of a writer's session fails, the session says so: no fault goes unnoticed.
TEST_F(FileTransportTest, EveryFaultOfAWriterSessionIsReported) {
  unsigned long calls = 0;
  for (int run = 0; run < 2; ++run) {
    ScopedFaults counting(dir_of(dir_), "any");
    EXPECT_FALSE(writer_session_reports(dir_.file("session.bin"), 0));
    EXPECT_TRUE(run == 0 || counting.count() == calls) << "the count of a run must not change";
    calls = counting.count();
  }
  // fopen; fwrite and fflush of the host write; three chunks' fwrites and one fflush of the
  // device write; fflush and fsync of sync(); fflush and fclose of close().
  EXPECT_EQ(calls, 11u);
  for (unsigned long k = 1; k <= calls; ++k) {
    SCOPED_TRACE(k);
    ScopedFaults faults(dir_of(dir_), "any", k, ENOSPC);
    EXPECT_TRUE(writer_session_reports(dir_.file("session.bin"), ENOSPC));
  }
}

}  // namespace
