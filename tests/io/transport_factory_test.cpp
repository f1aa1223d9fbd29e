// The factory's decisions: policy x location x ZOR_GDS_ENABLED, run once in a process that
// finds the emulated cuFile and once in one that finds none (the library path of the
// process decides). Every case runs in a process of its
// own, so each starts with cuFile not yet probed.

#include "common/io/io_transport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "common/io/gds_transport.h"
#include "common/io/mmap_transport.h"
#include "common/io/staged_transport.h"
#include "support/cufile_emu.h"
#include "support/cufile_scenario.h"
#include "support/emulator.h"
#include "support/io_printers.h"
#include "support/test_support.h"

namespace {

using kesto_test::ScopedEnv;
using kesto_test::TempDir;

constexpr const char* kStrictError =
    "[IoTransport] GDS policy requested (IoPolicy::gds or ZOR_GDS_ENABLED=1) but cuFile is not available. "
    "Install nvidia-gds or use IoPolicy::auto_.";

bool cufile_expected() { return kesto_test::cufile_scenario() == "full"; }

bool cufile_loaded() { return kesto_test::cufile_loaded(); }

std::string kind_of(const rtio::IoTransport& transport) {
  if (dynamic_cast<const rtio::GdsTransport*>(&transport)) return "gds";
  if (dynamic_cast<const rtio::MmapTransport*>(&transport)) return "mmap";
  if (dynamic_cast<const rtio::StagedTransport*>(&transport)) return "staged";
  return "unknown";
}

// The outcome of one request: a transport kind, or the text of what was thrown.
std::string outcome_of(const std::string& path, rtio::IoLoc loc, rtio::IoPolicy policy) {
  try {
    return kind_of(*rtio::create_io_transport(path, "rb", loc, policy, rtio::IoConfig{}));
  } catch (const std::exception& error) {
    return std::string("throws: ") + error.what();
  }
}

const rtio::IoPolicy kOutOfRange = static_cast<rtio::IoPolicy>(7);

struct Request {
  rtio::IoPolicy policy;
  rtio::IoLoc loc;
  const char* gds_switch;  // nullptr: unset
};

// The decision table, row by row, for the environment the process runs in.
struct Expected {
  std::string outcome;
  bool may_load_cufile;
};

Expected expected_for(const Request& r) {
  const bool driver = cufile_expected();
  if (r.policy == rtio::IoPolicy::staged) return {"staged", false};
  if (r.policy == rtio::IoPolicy::mmap) return {"mmap", false};
  if (r.loc == rtio::IoLoc::host) return {"staged", false};
  if (r.gds_switch != nullptr && std::strtol(r.gds_switch, nullptr, 10) == 0) return {"staged", false};
  const bool strict = r.policy == rtio::IoPolicy::gds || r.gds_switch != nullptr;
  if (driver) return {"gds", true};
  return {strict ? std::string("throws: ") + kStrictError : "staged", true};
}

using RequestParam = std::tuple<rtio::IoPolicy, rtio::IoLoc, const char*>;

std::string request_name(const ::testing::TestParamInfo<RequestParam>& info) {
  static const char* const policies[] = {"auto", "gds", "staged", "mmap"};
  const int policy = static_cast<int>(std::get<0>(info.param));
  std::string name = policy < 4 ? policies[policy] : "policy" + std::to_string(policy);
  name += std::get<1>(info.param) == rtio::IoLoc::host ? "_host_" : "_device_";
  const char* value = std::get<2>(info.param);
  if (value == nullptr) return name + "unset";
  name += "switch_";
  for (const char* c = value; *c; ++c) name += *c == '-' ? std::string("minus") : std::string(1, *c);
  return name;
}

class FactoryDecision : public ::testing::TestWithParam<std::tuple<rtio::IoPolicy, rtio::IoLoc, const char*>> {};

TEST_P(FactoryDecision, FollowsTheTable) {
  const Request request{std::get<0>(GetParam()), std::get<1>(GetParam()), std::get<2>(GetParam())};
  const Expected expected = expected_for(request);
  TempDir dir;
  const std::string path = dir.file("key.bin");
  kesto_test::write_file(path, kesto_test::random_bytes(4096));
  ScopedEnv env("ZOR_GDS_ENABLED", request.gds_switch);

  EXPECT_EQ(outcome_of(path, request.loc, request.policy), expected.outcome);
  if (expected.may_load_cufile) {
    EXPECT_EQ(cufile_loaded(), cufile_expected());
  } else {
    EXPECT_FALSE(cufile_loaded()) << "cuFile was loaded for a request that never needs it";
  }
}

}  // namespace

namespace {

INSTANTIATE_TEST_SUITE_P(AllRequests, FactoryDecision,
                         ::testing::Combine(::testing::Values(rtio::IoPolicy::auto_, rtio::IoPolicy::gds,
                                                              rtio::IoPolicy::staged, rtio::IoPolicy::mmap,
                                                              kOutOfRange),
                                            ::testing::Values(rtio::IoLoc::device, rtio::IoLoc::host),
                                            ::testing::Values(nullptr, "0", "no", "1", "-1", "2abc")),
                         request_name);

// A missing file: the error of the transport that was tried last.
struct MissingCase {
  const char* name;
  rtio::IoPolicy policy;
  const char* gds_switch;
  const char* with_cufile;     // the start of the message with cuFile present
  const char* without_cufile;  // ... and absent
};

class FactoryMissingFile : public ::testing::TestWithParam<MissingCase> {};

TEST_P(FactoryMissingFile, ThrowsTheErrorOfTheLastTransportTried) {
  TempDir dir;
  const std::string path = dir.file("missing.bin");
  ScopedEnv env("ZOR_GDS_ENABLED", GetParam().gds_switch);
  const std::string expected = cufile_expected() ? GetParam().with_cufile : GetParam().without_cufile;
  try {
    rtio::open_reader(path, rtio::IoLoc::device, GetParam().policy);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).substr(0, expected.size()), expected) << error.what();
    if (expected.back() == ' ') {
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos);
    }
  }
}

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Requests, FactoryMissingFile,
    ::testing::Values(
        // Preferred GDS: the GDS transport fails silently, then the staged one throws.
        MissingCase{"auto_unset", rtio::IoPolicy::auto_, nullptr,
                    "[FileTransport] Failed to open file: ", "[FileTransport] Failed to open file: "},
        MissingCase{"staged", rtio::IoPolicy::staged, "1",
                    "[FileTransport] Failed to open file: ", "[FileTransport] Failed to open file: "},
        MissingCase{"mmap", rtio::IoPolicy::mmap, nullptr,
                    "[FileTransport] Failed to open file: ", "[FileTransport] Failed to open file: "},
        // Demanded GDS: the GDS transport's own error, or the missing driver.
        MissingCase{"gds_unset", rtio::IoPolicy::gds, nullptr, "[GdsTransport] Failed to open file: ", kStrictError},
        MissingCase{"auto_switch_on", rtio::IoPolicy::auto_, "1",
                    "[GdsTransport] Failed to open file: ", kStrictError}),
    [](const auto& info) { return std::string(info.param.name); });

// The caller's configuration reaches the transport: its staging size is the chunk of every
// device read (cuFile requests of the GDS transport, host copies of its fallback and of the
// staged transport), and its gds_fallback = false stops the fallback after a failed cuFile read.
TEST(Factory, HandsTheCallersFallbackAndStagingSizeToTheTransport) {
  TempDir dir;
  const std::string path = dir.file("key.bin");
  const auto bytes = kesto_test::random_bytes(10000);
  kesto_test::write_file(path, bytes);
  kesto_test::DeviceBuffer device(bytes.size());
  const struct {
    bool fallback;
    size_t staging;
    std::vector<size_t> chunks;
  } cases[] = {
      {true, 4096, {4096, 4096, 1808}},
      {false, 4096, {4096, 4096, 1808}},
      {true, 6000, {6000, 4000}},
      {false, 16384, {10000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fallback ? "fallback" : "no fallback") + ", staging " + std::to_string(c.staging));
    rtio::IoConfig config;
    config.gds_fallback = c.fallback;
    config.staging_bytes = c.staging;
    config.gds_threads = 1;  // one handle: the requests come in file order
    auto transport = rtio::create_io_transport(path, "rb", rtio::IoLoc::device, rtio::IoPolicy::auto_, config);
    kesto_cuda_emu_reset_counters();
    if (!cufile_expected()) {
      ASSERT_EQ(kind_of(*transport), "staged");
      ASSERT_TRUE(transport->read_gpu(device.get(), 0, bytes.size()));
      EXPECT_EQ(kesto_test::copy_sizes_since_reset(), c.chunks);
      continue;
    }
    ASSERT_EQ(kind_of(*transport), "gds");
    kesto_test::CuFileEmu emu;
    emu.reset();
    ASSERT_TRUE(transport->read_gpu(device.get(), 0, bytes.size()));
    std::vector<size_t> requests;
    for (const auto& call : emu.calls())
      if (call.entry == KESTO_CUFILE_EMU_READ) requests.push_back(call.size);
    EXPECT_EQ(requests, c.chunks) << "cuFile requests";
    EXPECT_EQ(device.download(), bytes);

    emu.set_default_outcome(KESTO_CUFILE_EMU_READ, KESTO_CUFILE_EMU_NEGATIVE);
    kesto_cuda_emu_reset_counters();
    EXPECT_EQ(transport->read_gpu(device.get(), 0, bytes.size()), c.fallback);
    EXPECT_EQ(kesto_test::copy_sizes_since_reset(), c.fallback ? c.chunks : std::vector<size_t>{})
        << "host copies of the fallback";
    emu.reset();
  }
}

TEST(Factory, WriterEmptiesAnExistingFileWhateverTheTransport) {
  TempDir dir;
  for (auto policy : {rtio::IoPolicy::auto_, rtio::IoPolicy::staged, rtio::IoPolicy::mmap}) {
    const std::string path = dir.file("old.bin");
    kesto_test::write_file(path, kesto_test::random_bytes(1000));
    auto writer = rtio::open_writer(path, rtio::IoLoc::device, policy);
    EXPECT_EQ(writer->file_size(), 0u);
    EXPECT_TRUE(kesto_test::read_file(path).empty()) << static_cast<int>(policy);
  }
}

// The shortcuts take the process-wide configuration as it stands at each call.
TEST(Factory, ShortcutsUseTheConfigurationInForceAtTheCall) {
  TempDir dir;
  const std::string path = dir.file("key.bin");
  const auto bytes = kesto_test::random_bytes(64 * 1024);
  kesto_test::write_file(path, bytes);
  const rtio::IoConfig saved = rtio::get_global_io_config();
  kesto_test::DeviceBuffer device(bytes.size());

  rtio::IoConfig no_staging;
  no_staging.staging_bytes = 0;
  rtio::set_global_io_config(no_staging);
  EXPECT_FALSE(rtio::open_reader(path, rtio::IoLoc::device, rtio::IoPolicy::staged)->read_gpu(device.get(), 0, 1))
      << "a staging size of 0 refuses device reads";

  rtio::set_global_io_config(rtio::IoConfig{});
  EXPECT_TRUE(rtio::open_reader(path, rtio::IoLoc::device, rtio::IoPolicy::staged)->read_gpu(device.get(), 0, 1));

  if (cufile_expected()) {
    for (auto [threads, name] : {std::pair{1, "gds"}, std::pair{4, "gds+mt"}, std::pair{0, "gds+mt"}}) {
      rtio::IoConfig config;
      config.gds_threads = threads;
      rtio::set_global_io_config(config);
      auto reader = rtio::open_reader(path, rtio::IoLoc::device, rtio::IoPolicy::auto_);
      ASSERT_TRUE(reader->read_gpu(device.get(), 0, bytes.size()));
      EXPECT_STREQ(reader->transport_name(), name) << "gds_threads " << threads;
      EXPECT_EQ(device.download(), bytes);
    }
  } else {
    EXPECT_STREQ(rtio::open_reader(path, rtio::IoLoc::device, rtio::IoPolicy::auto_)->transport_name(), "staged");
  }
  rtio::set_global_io_config(saved);
}

}  // namespace
