// The contract every host-backed transport honours, run over each of them.

#include "common/io/io_transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/io/mmap_transport.h"
#include "common/io/staged_transport.h"
#include "support/emulator.h"
#include "support/test_support.h"

namespace {

using kesto_test::read_file;
using kesto_test::TempDir;
using kesto_test::write_file;

// A transport under test, held as two factories so that each case runs unchanged over every kind.
// `name` serves three ends: the text `transport_name()` must return, the suffix of the test's name
// and what gtest prints for the parameter.
struct Kind {
  const char* name;
  std::function<std::unique_ptr<rtio::IoTransport>(const std::string&, const char*, size_t)> make;
  // Hands back a transport that is already closed; the file must exist, since it is opened for
  // reading first.
  std::function<std::unique_ptr<rtio::IoTransport>(const std::string&)> make_streamless;
};

// gtest finds this by argument-dependent lookup; without it a failing case would show the
// parameter as raw bytes.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// The concrete type appears only here: each lambda's `unique_ptr<Transport>` converts to the base
// pointer that `Kind` stores.
template <typename Transport>
Kind kind_of(const char* name) {
  return {name,
          [](const std::string& path, const char* mode, size_t staging) {
            return std::make_unique<Transport>(path, mode, staging);
          },
          // Closing takes the stream away: what is left of the transport has none.
          [](const std::string& path) {
            auto transport = std::make_unique<Transport>(path, "rb", 4096);
            // EXPECT rather than ASSERT, because ASSERT returns void and this lambda returns a
            // value.
            EXPECT_TRUE(transport->close());
            return transport;
          }};
}

// `WithParamInterface` adds only the parameter: `NoDescriptorLeak` already brings the gtest
// fixture base, which `TestWithParam` would bring in a second time.
class TransportContractTest : public kesto_test::NoDescriptorLeak, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    NoDescriptorLeak::SetUp();
    // The emulator's counters outlive a test, so they start afresh here for the cases that expect
    // zero copies.
    kesto_cuda_emu_reset_counters();
  }
  TempDir dir_;
};

TEST_P(TransportContractTest, NamesItselfAndNeverClaimsGds) {
  write_file(dir_.file("f"), {1, 2, 3});
  auto transport = GetParam().make(dir_.file("f"), "rb", 4096);
  EXPECT_STREQ(transport->transport_name(), GetParam().name);
  EXPECT_FALSE(transport->used_gds());
  EXPECT_EQ(transport->path(), dir_.file("f"));
  EXPECT_EQ(transport->crc32(), 0u);
}

TEST_P(TransportContractTest, ZeroByteCallsSucceedAndTouchNothing) {
  const std::vector<uint8_t> contents = {9, 8, 7, 6};
  write_file(dir_.file("f"), contents);
  auto transport = GetParam().make(dir_.file("f"), "rb", 4096);
  transport->reset_crc();
  // Null pointers prove that no memory is touched.
  EXPECT_TRUE(transport->write(nullptr, 0, 0));
  // Offset 99, like 1000 below, lies past the four-byte file: with a size of zero the range is not
  // held against the file's end.
  EXPECT_TRUE(transport->read(nullptr, 99, 0));
  // Accepted although the file is open for reading only, where a write of three bytes is refused.
  EXPECT_TRUE(transport->write_gpu(nullptr, 5, 0));
  EXPECT_TRUE(transport->read_gpu(nullptr, 1000, 0));
  EXPECT_TRUE(transport->read_gpu(3, nullptr, 0, 0));
  EXPECT_EQ(transport->file_size(), contents.size());
  EXPECT_EQ(transport->crc32(), 0u);
  EXPECT_EQ(kesto_test::memcpy_calls(), 0u);
  transport.reset();
  EXPECT_EQ(read_file(dir_.file("f")), contents);
}

TEST_P(TransportContractTest, WithoutAStreamEveryTransferFails) {
  write_file(dir_.file("f"), {1, 2, 3, 4});
  auto transport = GetParam().make_streamless(dir_.file("f"));
  kesto_test::DeviceBuffer device(4);
  uint8_t host[4] = {};
  EXPECT_FALSE(transport->write(host, 0, 4));
  EXPECT_FALSE(transport->read(host, 0, 4));
  EXPECT_FALSE(transport->write_gpu(device.get(), 0, 4));
  EXPECT_FALSE(transport->read_gpu(device.get(), 0, 4));
  // An empty transfer succeeds even with no stream, so the size decides before the stream does.
  EXPECT_TRUE(transport->read(host, 0, 0));
  EXPECT_TRUE(transport->read_gpu(device.get(), 0, 0));
  EXPECT_EQ(kesto_test::memcpy_calls(), 0u);
}

TEST_P(TransportContractTest, BufferRegistrationIsAcceptedAndIgnored) {
  write_file(dir_.file("f"), {1, 2, 3, 4});
  auto transport = GetParam().make(dir_.file("f"), "rb", 4096);
  kesto_test::DeviceBuffer device(4);
  EXPECT_TRUE(transport->register_buffer(device.get(), 4));
  EXPECT_TRUE(transport->register_buffer(nullptr, 0));
  transport->deregister_all();
  transport->deregister_all();
  // After both deregistrations the buffer is still a valid target: a read does not depend on
  // registration.
  ASSERT_TRUE(transport->read_gpu(device.get(), 0, 4));
  EXPECT_EQ(device.download(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_P(TransportContractTest, DeviceOverloadWithLeadingIntIsTheSameRead) {
  const auto contents = kesto_test::random_bytes(5000);
  write_file(dir_.file("f"), contents);
  auto transport = GetParam().make(dir_.file("f"), "rb", 1024);
  kesto_test::DeviceBuffer a(3000), b(3000);
  transport->reset_crc();
  ASSERT_TRUE(transport->read_gpu(a.get(), 1500, 3000));
  const uint32_t crc_once = transport->crc32();
  // Without this reset the second read would fold onto the first one's CRC and the two values
  // could not be compared.
  transport->reset_crc();
  ASSERT_TRUE(transport->read_gpu(7, b.get(), 1500, 3000));
  EXPECT_EQ(transport->crc32(), crc_once);
  EXPECT_EQ(a.download(), b.download());
  // 4000 + 3000 = 7000 runs past the 5000 bytes of the file, so this overload refuses the range
  // too.
  EXPECT_FALSE(transport->read_gpu(7, b.get(), 4000, 3000));
}

TEST_P(TransportContractTest, ReadOnlyTransportRefusesEveryWrite) {
  const std::vector<uint8_t> contents = {1, 2, 3};
  write_file(dir_.file("f"), contents);
  auto transport = GetParam().make(dir_.file("f"), "rb", 4096);
  // The device bytes differ from the file's, so a device write that slipped through would show in
  // the final comparison.
  kesto_test::DeviceBuffer device(3, {7, 7, 7});
  EXPECT_FALSE(transport->write(contents.data(), 0, 3));
  EXPECT_FALSE(transport->write_gpu(device.get(), 0, 3));
  EXPECT_EQ(transport->file_size(), 3u);
  transport.reset();
  EXPECT_EQ(read_file(dir_.file("f")), contents);
}

// A further transport joins the contract with one more `kind_of` entry; its name must be unique
// and hold only letters, digits or underscores, as gtest builds the test name from it.
INSTANTIATE_TEST_SUITE_P(Transports, TransportContractTest,
                         ::testing::Values(kind_of<rtio::StagedTransport>("staged"),
                                           kind_of<rtio::MmapTransport>("mmap")),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
