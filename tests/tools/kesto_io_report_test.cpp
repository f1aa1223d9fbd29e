// What kesto-io tells about the machine and a load, run as a separate process: which transport
// carried each key and why GPUDirect Storage did not, over the emulated cuFile with one disk
// directory refusing O_DIRECT (a build of the tool that carries the refusing interposer), the
// load's progress on a terminal, check, bench and --version.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/io/keystore/galois_key_index.h"
#include "common/io/version.h"
#include "support/run_process.h"
#include "support/test_support.h"
#include "tools/index_paths.h"
#include "tools/kesto_io_support.h"

namespace {

namespace fs = std::filesystem;
using kesto_io_tool_test::contains;
using kesto_io_tool_test::exits_with;
using kesto_io_tool_test::in_set;
using kesto_io_tool_test::json_of;
using kesto_io_tool_test::kesto_io;
using kesto_io_tool_test::kWithCuFile;
using kesto_io_tool_test::lines_naming;
using kesto_io_tool_test::lines_of;
using kesto_test::ProcessResult;
using kesto_test::TempDir;
using nlohmann::json;

const std::string kRefusingTool = KESTO_IO_TOOL_NO_ODIRECT;
const std::string kRefused = "O_DIRECT refused: Invalid argument";

constexpr size_t kDisks = 3;
constexpr size_t kKeys = 7;
constexpr uint64_t kKeySize = 100000;

// kesto-io built with the interposer that refuses O_DIRECT under `refusing`, offered the
// emulated cuFile.
ProcessResult refusing_kesto_io(const std::vector<std::string>& args, const std::string& refusing) {
  return kesto_test::run_process(kRefusingTool, args,
                                 {"ZOR_GDS_ENABLED", kWithCuFile, "KESTO_NO_ODIRECT_DIR=" + refusing});
}

// A set of 7 keys over 3 disks: disk 1 holds keys 1 and 4.
class ThreeDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(exits_with(kesto_io({"generate", set_, "--disks", std::to_string(kDisks), "--keys",
                                     std::to_string(kKeys), "--key-size", std::to_string(kKeySize)}),
                           0));
    ASSERT_TRUE(kesto::read_galois_key_index(index_, keys_));
    kesto_io_tool_test::resolve_in_set(set_, keys_);
  }

  const std::string& key(size_t k) const { return keys_.relin_keys[k].file; }
  bool on_disk1(size_t k) const { return k % kDisks == 1; }
  uint64_t key_bytes() const { return keys_.relin_keys[0].size; }

  TempDir tmp_;
  const std::string set_ = tmp_.file("set");
  const std::string index_ = set_ + "/index.json";
  const std::string disk1_ = set_ + "/disk1";
  kesto::GaloisKeyIndex keys_;
};

TEST_F(ThreeDisks, JsonGivesEachKeysTransportAndWhyItFellBack) {
  const ProcessResult r = refusing_kesto_io({"load", index_, "--json"}, disk1_);
  ASSERT_TRUE(exits_with(r, 0));
  const json doc = json_of(r);
  ASSERT_FALSE(doc.is_discarded()) << r;
  EXPECT_EQ(doc.at("crc_ok"), true);
  // The library's own warning, once for each key's transport, and nothing else.
  for (const auto& line : lines_of(r.err)) {
    EXPECT_TRUE(contains(line, "[gds] Failed to open " + disk1_ + "/")) << line;
  }
  EXPECT_EQ(lines_of(r.err).size(), 2u) << r;
  const json& keys = doc.at("keys");
  ASSERT_EQ(keys.size(), kKeys);
  for (size_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    EXPECT_EQ(keys[k].at("transport"), on_disk1(k) ? "gds(fallback)" : "gds+mt");
    if (on_disk1(k)) {
      EXPECT_EQ(keys[k].at("reason"), kRefused);
    } else {
      EXPECT_FALSE(keys[k].contains("reason")) << keys[k];
    }
  }
  const json expected = json::array({{{"transport", "gds+mt"}, {"files", 5}, {"bytes", 5 * key_bytes()}},
                                     {{"transport", "staged (fallback: " + kRefused + ")"},
                                      {"files", 2},
                                      {"bytes", 2 * key_bytes()}}});
  EXPECT_EQ(doc.at("transports"), expected);
}

TEST_F(ThreeDisks, TheSummaryCountsWhatEachTransportCarried) {
  const ProcessResult r = refusing_kesto_io({"load", index_}, disk1_);
  ASSERT_TRUE(exits_with(r, 0));
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r;
  EXPECT_EQ(lines[2], "CRC-32: 7 of 7 keys match the index");
  EXPECT_EQ(lines[3], "gds+mt: 5 files, " + std::to_string(5 * key_bytes()) + " bytes");
  EXPECT_EQ(lines[4], "staged (fallback: " + kRefused + "): 2 files, " + std::to_string(2 * key_bytes()) + " bytes");
}

// --no-fallback: every key that host staging carried instead is named with the reason, and the
// run fails; the others are not named. Where nothing falls back, it changes nothing.
TEST_F(ThreeDisks, NoFallbackFailsNamingEveryKeyThatFellBack) {
  const ProcessResult r = refusing_kesto_io({"load", index_, "--no-fallback"}, disk1_);
  ASSERT_TRUE(exits_with(r, 1));
  for (size_t k = 0; k < kKeys; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    const auto named = lines_naming(r.err, key(k));
    if (on_disk1(k)) {
      ASSERT_EQ(named.size(), 1u) << r;
      EXPECT_EQ(named[0], "kesto-io: " + key(k) + ": GPUDirect Storage fell back to host-staged I/O: " + kRefused);
    } else {
      EXPECT_TRUE(named.empty()) << r;
    }
  }
  const ProcessResult elsewhere = refusing_kesto_io({"load", index_, "--no-fallback"}, tmp_.file("nowhere"));
  EXPECT_TRUE(exits_with(elsewhere, 0));
  EXPECT_EQ(elsewhere.err, "");
}

// The read itself shows bytes done, the rate and the time left, on a terminal only.
TEST_F(ThreeDisks, TheReadShowsItsRateOnATerminal) {
  const std::vector<std::string> args = {"load", index_, "--policy", "staged"};
  const ProcessResult on_terminal = kesto_test::run_process(kesto_io_tool_test::kTool, args,
                                                            {"LD_LIBRARY_PATH", "ZOR_GDS_ENABLED"}, {}, true);
  ASSERT_TRUE(exits_with(on_terminal, 0));
  EXPECT_TRUE(contains(on_terminal.err, "load: read ")) << on_terminal;
  EXPECT_TRUE(contains(on_terminal.err, " GB/s, done in ")) << on_terminal;
  // 7 keys of 100096 bytes: 700.7 kB in decimal units.
  ASSERT_EQ(kKeys * key_bytes(), 700672u);
  EXPECT_TRUE(contains(on_terminal.err, "700.7 kB of 700.7 kB")) << "the whole set read: " << on_terminal;
  const ProcessResult piped = kesto_io(args);
  ASSERT_TRUE(exits_with(piped, 0));
  EXPECT_EQ(piped.err, "");
}

// --- --version ------------------------------------------------------------------------------

TEST(Version, NamesTheProgramTheLibraryAndTheEmulatedRuntime) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                               std::vector<std::string>{"--version", "load"}}) {
    const ProcessResult r = kesto_io(args);
    ASSERT_TRUE(exits_with(r, 0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("kesto-io ") + KESTO_IO_VERSION + "\nlibrary: libKesto_io " + rtio::version() +
                         "\ndevice runtime: emulated (a CPU stand-in for the CUDA runtime: nothing here reaches a "
                         "GPU)\n");
  }
  EXPECT_STREQ(rtio::version(), KESTO_IO_VERSION);
  EXPECT_STREQ(rtio::device_runtime(), "emulated");
  EXPECT_EQ(KESTO_IO_DEVICE_RUNTIME_EMULATED, 1);
  EXPECT_EQ(std::to_string(KESTO_IO_VERSION_MAJOR) + "." + std::to_string(KESTO_IO_VERSION_MINOR) + "." +
                std::to_string(KESTO_IO_VERSION_PATCH),
            KESTO_IO_VERSION);
}

}  // namespace
