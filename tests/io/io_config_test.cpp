#include "common/io/io_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/io/cufile_loader.h"
#include "common/io/detail/io_config_internal.h"
#include "common/io/io_transport.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

void expect_same(const rtio::IoConfig& actual, const rtio::IoConfig& expected) {
  EXPECT_EQ(actual.gds_fallback, expected.gds_fallback);
  EXPECT_EQ(actual.staging_bytes, expected.staging_bytes);
  EXPECT_EQ(actual.gds_threads, expected.gds_threads);
  EXPECT_EQ(actual.aux_strings, expected.aux_strings);
  EXPECT_EQ(actual.aux_flag, expected.aux_flag);
  EXPECT_EQ(actual.aux_value, expected.aux_value);
}

// Every test leaves the process-wide configuration and policy as it found them.
class IoConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_config_ = rtio::get_global_io_config();
    saved_policy_ = rtio::get_global_io_policy();
  }
  void TearDown() override {
    rtio::set_global_io_config(saved_config_);
    rtio::set_global_io_policy(saved_policy_);
  }

 private:
  rtio::IoConfig saved_config_;
  rtio::IoPolicy saved_policy_{};
};

TEST(IoConfigDefaults, FreshProcessHoldsTheDefaults) {
  // Runs in a process of its own, so nothing has set the configuration yet.
  const rtio::IoConfig config = rtio::get_global_io_config();
  EXPECT_TRUE(config.gds_fallback);
  EXPECT_EQ(config.staging_bytes, 8388608u);
  EXPECT_EQ(config.gds_threads, 4);
  EXPECT_TRUE(config.aux_strings.empty());
  EXPECT_TRUE(config.aux_flag);
  EXPECT_EQ(config.aux_value, 0);
  expect_same(config, rtio::IoConfig{});
  EXPECT_EQ(rtio::get_global_io_policy(), rtio::IoPolicy::auto_);
}

TEST_F(IoConfigTest, SetReplacesAllSixFieldsWithADeepCopy) {
  rtio::IoConfig config;
  config.gds_fallback = false;
  config.staging_bytes = 12345;
  config.gds_threads = 9;
  config.aux_strings = {"alpha", "", "gamma"};
  config.aux_flag = false;
  config.aux_value = -7;
  rtio::set_global_io_config(config);
  config.aux_strings.push_back("changed after the set");
  config.staging_bytes = 1;

  rtio::IoConfig expected = config;
  expected.aux_strings.pop_back();
  expected.staging_bytes = 12345;
  expect_same(rtio::get_global_io_config(), expected);
}

TEST_F(IoConfigTest, PolicyKeepsTheLastValueSetEvenOutsideTheEnumerators) {
  for (int value : {1, 2, 3, 0, 17, -1}) {
    rtio::set_global_io_policy(static_cast<rtio::IoPolicy>(value));
    EXPECT_EQ(static_cast<int>(rtio::get_global_io_policy()), value);
  }
}

TEST_F(IoConfigTest, EffectiveConfigurationRules) {
  struct Case {
    const char* name;
    rtio::IoConfig global;
    rtio::IoConfig effective;
  };
  auto config = [](bool fallback, size_t staging, int threads, std::vector<std::string> strings, bool flag, int value) {
    rtio::IoConfig c;
    c.gds_fallback = fallback;
    c.staging_bytes = staging;
    c.gds_threads = threads;
    c.aux_strings = std::move(strings);
    c.aux_flag = flag;
    c.aux_value = value;
    return c;
  };
  const Case cases[] = {
      {"defaults", rtio::IoConfig{}, rtio::IoConfig{}},
      {"zero threads keep the default", config(true, 1 << 20, 0, {}, true, 0), config(true, 1 << 20, 4, {}, true, 0)},
      {"negative threads keep the default", config(true, 1 << 20, -3, {}, true, 0),
       config(true, 1 << 20, 4, {}, true, 0)},
      {"one thread is taken", config(true, 1 << 20, 1, {}, true, 0), config(true, 1 << 20, 1, {}, true, 0)},
      {"a staging size of 0 is carried", config(true, 0, 4, {}, true, 0), config(true, 0, 4, {}, true, 0)},
      {"aux_value is never carried", config(true, 8388608, 4, {}, true, 7), config(true, 8388608, 4, {}, true, 0)},
      {"the rest is taken as it is", config(false, 77, 16, {"x", "y"}, false, 3),
       config(false, 77, 16, {"x", "y"}, false, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtio::set_global_io_config(c.global);
    expect_same(rtio::effective_io_config(), c.effective);
  }
}

// ZOR_GDS_ENABLED, the one environment setting of the I/O layer, is read as strtol reads it and
// then taken as a 32-bit int: a value whose low 32 bits are all zero switches GPUDirect Storage
// off, however large the number.
TEST(GdsEnvironmentSwitch, ValueIsCutToA32BitInt) {
  const struct {
    const char* value;
    int expected;
  } cases[] = {
      {"4294967296", 0},            // 2^32
      {"-4294967296", 0},           // -2^32
      {"8589934592", 0},            // 2^33
      {"4294967296abc", 0},         // parsing stops at the letters
      {"  +4294967296", 0},         // leading blanks and a sign
      {"4294967297", 1},            // 2^32 + 1: low word 1
      {"2147483648", 1},            // 2^31: INT_MIN, not zero
      {"99999999999999999999", 1},  // beyond long: strtol gives LONG_MAX, low word all ones
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    kesto_test::ScopedEnv env("ZOR_GDS_ENABLED", c.value);
    EXPECT_EQ(rtio::gds_env_enabled(), c.expected);
  }
}

// A value that is not a number still reads as 0 (or as its leading digits), but no longer
// silently: "true" switching GPUDirect Storage off is said once per value, at warn.
std::string not_a_number_warning(const std::string& value, const std::string& reads_as, const char* on_off) {
  return "[io] ZOR_GDS_ENABLED=\"" + value + "\" is not a number: it reads as " + reads_as +
         ", which turns GPUDirect Storage " + on_off + "; set it to 1 (on) or 0 (off), or unset it";
}

TEST(GdsEnvironmentSwitch, AValueThatIsNotANumberIsReadAsBeforeAndWarnedOnceNamingIt) {
  kesto_test::LogCapture log;
  const struct {
    const char* value;
    int expected;
    const char* reads_as;
  } cases[] = {
      {"true", 0, "0"}, {"yes", 0, "0"}, {"on", 0, "0"}, {"", 0, "0"}, {"0x10", 0, "0"}, {"2abc", 1, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    kesto_test::ScopedEnv env("ZOR_GDS_ENABLED", c.value);
    log.clear();
    EXPECT_EQ(rtio::gds_env_enabled(), c.expected);
    EXPECT_EQ(rtio::gds_env_enabled(), c.expected);
    const std::vector<kesto_test::LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].text, not_a_number_warning(c.value, c.reads_as, c.expected != 0 ? "on" : "off"));
  }
  // Back to a value already warned about: nothing more.
  kesto_test::ScopedEnv again("ZOR_GDS_ENABLED", "true");
  log.clear();
  EXPECT_EQ(rtio::gds_env_enabled(), 0);
  for (const auto& line : log.lines()) ADD_FAILURE() << "logged again: " << line.text;
}

TEST(GdsEnvironmentSwitch, NumbersAndAnUnsetSwitchLogNothing) {
  kesto_test::LogCapture log;
  for (const char* value : {"0", "1", "-3", "  7", "+1 ", "4294967296", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    kesto_test::ScopedEnv env("ZOR_GDS_ENABLED", value);
    static_cast<void>(rtio::gds_env_enabled());
  }
  kesto_test::ScopedEnv unset("ZOR_GDS_ENABLED", nullptr);
  EXPECT_EQ(rtio::gds_env_enabled(), -1);
  for (const auto& line : log.lines()) ADD_FAILURE() << "logged: " << line.text;
}

}  // namespace
