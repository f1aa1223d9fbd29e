// The host half every transport over a file shares: a failed sync, write or close stays failed,
// and a closed transport moves nothing. One row per transport, since each holds the same host half
// and must keep the same rules; the fault interposer fails the chosen call. Runs with the emulated
// cuFile ("full"), so that the GPUDirect Storage row takes cuFile.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/io/gds_transport.h"
#include "common/io/mmap_transport.h"
#include "common/io/staged_transport.h"
#include "support/cufile_emu.h"
#include "support/faults.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::random_bytes;
using kesto_test::read_file;
using kesto_test::ScopedFaults;

struct HostHalfCase {
  const char* name;
  std::function<std::unique_ptr<rtio::IoTransport>(const std::string& path, const char* mode)> open;
  const char* device_write_call;  // the file-system call through which a device write's bytes leave
};

class HostHalf : public kesto_test::CuFileIoTest, public testing::WithParamInterface<HostHalfCase> {
 protected:
  std::unique_ptr<rtio::IoTransport> open(const char* name, const char* mode) const {
    return GetParam().open(dir_.file(name), mode);
  }
  std::string dir() const { return dir_.file(""); }

  kesto_test::TempDir dir_;
};

// After a failed writeback Linux marks the lost pages clean: a second fsync would succeed over bytes that never
// reached the disk, so a failed sync() must stay failed, whatever is written after it.
TEST_P(HostHalf, AFailedSyncKeepsFailing) {
  const auto bytes = random_bytes(4096, 45);
  DeviceBuffer device(bytes.size(), bytes);
  auto transport = open("lost.bin", "wb");
  ASSERT_TRUE(transport->write(bytes.data(), 0, bytes.size()));
  ASSERT_TRUE(transport->write_gpu(device.get(), bytes.size(), bytes.size()));
  {
    ScopedFaults faults(dir(), "fsync", 1, EIO);
    EXPECT_FALSE(transport->sync());
  }
  EXPECT_FALSE(transport->sync()) << "the second fsync is real and succeeds; sync() must not";
  ASSERT_TRUE(transport->write(bytes.data(), 2 * bytes.size(), bytes.size()));
  EXPECT_FALSE(transport->sync());
  EXPECT_EQ(transport->last_error(), EIO);
}

// A write whose bytes did not all reach the file stays failed: no later sync() or close() may say the file is
// durable, however the bytes were lost and whatever succeeds after.
TEST_P(HostHalf, AFailedWriteLeavesSyncAndCloseFalse) {
  const auto bytes = random_bytes(3000, 46);
  DeviceBuffer device(bytes.size(), bytes);
  const struct {
    const char* name;
    bool device;
    const char* call;
  } writes[] = {{"host write", false, "fflush"}, {"device write", true, GetParam().device_write_call}};
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    auto transport = open("failed.bin", "wb");
    {
      ScopedFaults faults(dir(), w.call, 1, ENOSPC);
      EXPECT_FALSE(w.device ? transport->write_gpu(device.get(), 0, bytes.size())
                            : transport->write(bytes.data(), 0, bytes.size()));
    }
    ASSERT_TRUE(transport->write(bytes.data(), bytes.size(), bytes.size())) << "later writes still work";
    EXPECT_FALSE(transport->sync());
    EXPECT_EQ(transport->last_error(), ENOSPC);
    EXPECT_FALSE(transport->close());
    EXPECT_TRUE(transport->close()) << "the second close closes nothing";
  }
}

// Closed, well or badly, a transport moves nothing more: every transfer of a byte or more and sync() fail with
// EBADF, a byte count of 0 still succeeds, and closing again is harmless. The file keeps what was written.
TEST_P(HostHalf, AClosedTransportMovesNothing) {
  const auto bytes = random_bytes(4096, 47);
  const struct {
    const char* name;
    bool fclose_fails;
  } closes[] = {{"closed well", false}, {"whose close failed", true}};
  for (const auto& c : closes) {
    SCOPED_TRACE(c.name);
    auto transport = open("closed.bin", "wb");
    ASSERT_TRUE(transport->write(bytes.data(), 0, bytes.size()));
    {
      ScopedFaults faults(dir(), "fclose", c.fclose_fails ? 1 : 0, EIO);
      EXPECT_EQ(transport->close(), !c.fclose_fails);
    }
    EXPECT_EQ(transport->last_error(), c.fclose_fails ? EIO : 0);
    std::vector<uint8_t> host(bytes.size());
    DeviceBuffer device(bytes.size(), bytes);
    const kesto_test::CuFileEmu emu = kesto_test::CuFileEmu::load();
    emu.reset();
    EXPECT_FALSE(transport->read(host.data(), 0, host.size()));
    EXPECT_FALSE(transport->read_gpu(device.get(), 0, host.size()));
    EXPECT_FALSE(transport->write_gpu(device.get(), 0, host.size()));
    EXPECT_FALSE(transport->write(host.data(), 0, host.size()));
    EXPECT_EQ(transport->last_error(), EBADF);
    EXPECT_FALSE(transport->sync());
    EXPECT_TRUE(emu.calls().empty()) << "no cuFile call on a closed transport";
    EXPECT_TRUE(transport->write(host.data(), 0, 0)) << "a byte count of 0 needs no file";
    EXPECT_TRUE(transport->close());
    EXPECT_EQ(transport->file_size(), bytes.size());
    EXPECT_EQ(read_file(dir_.file("closed.bin")), bytes) << "closing flushed the file";
  }
}

const HostHalfCase kTransports[] = {
    {"staged", [](const std::string& p, const char* m) { return std::make_unique<rtio::StagedTransport>(p, m, 1024); },
     "fflush"},
    {"mmap", [](const std::string& p, const char* m) { return std::make_unique<rtio::MmapTransport>(p, m, 1024); },
     "fflush"},
    {"gds",
     [](const std::string& p, const char* m) {
       // Fallback off: a failed direct write fails, rather than being carried by the host path.
       return std::make_unique<rtio::GdsTransport>(p, m, false, 1024, 1);
     },
     "pwrite"},
};

INSTANTIATE_TEST_SUITE_P(EveryTransport, HostHalf, testing::ValuesIn(kTransports),
                         [](const testing::TestParamInfo<HostHalfCase>& info) { return std::string(info.param.name); });

}  // namespace
