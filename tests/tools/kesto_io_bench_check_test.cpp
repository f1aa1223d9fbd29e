// kesto-io bench and check as an operator reads them. bench: its JSON (every member it had,
// and the latencies, the warm-up and the pread baseline's thread counts beside them), a warm-up
// round that runs but is not counted, and bars scaled to the baseline. check: the file system by
// name with its mount and the alignment direct I/O needs, on an ext4 of 4 KiB logical blocks
// (a loop device, as root), a warning for data=journal, and one clear line for a directory of
// the kernel's own. The mount table reader and the chart are also tested directly, from their
// sources.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_chart.h"
#include "mount_table.h"
#include "common/io/keystore/galois_key_index.h"
#include "kesto_io_support.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using kesto_io_tool_test::clean_json_run;
using kesto_io_tool_test::contains;
using kesto_io_tool_test::exits_with;
using kesto_io_tool_test::kesto_io;
using kesto_io_tool_test::lines_of;
using kesto_io_tool_test::one_error_line;
using kesto_io_tool_test::starts_with;
using kesto_test::ProcessResult;
using kesto_test::TempDir;
using kesto_tool::ChartBar;
using kesto_tool::MountEntry;
using nlohmann::json;

// --- the mount table ----------------------------------------------------------------------

struct MountLineCase {
  const char* name;
  const char* line;
  bool parsed;
  const char* mount_point;
  const char* type;
  const char* super_options;
};
void PrintTo(const MountLineCase& c, std::ostream* os) { *os << c.name; }

class MountLine : public ::testing::TestWithParam<MountLineCase> {};

TEST_P(MountLine, IsReadAsTheKernelWroteIt) {
  const MountLineCase& c = GetParam();
  const std::optional<MountEntry> entry = kesto_tool::parse_mountinfo_line(c.line);
  ASSERT_EQ(entry.has_value(), c.parsed);
  if (!c.parsed) return;
  EXPECT_EQ(entry->mount_point, c.mount_point);
  EXPECT_EQ(entry->type, c.type);
  EXPECT_EQ(entry->super_options, c.super_options);
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, MountLine,
    ::testing::Values(MountLineCase{"optional_fields",
                                    "36 35 98:0 / /mnt1 rw,noatime master:1 shared:7 - ext4 /dev/root rw,data=journal",
                                    true, "/mnt1", "ext4", "rw,data=journal"},
                      MountLineCase{"no_optional_fields", "32 2 254:0 / / rw,relatime - ext4 /dev/vda rw,discard", true,
                                    "/", "ext4", "rw,discard"},
                      MountLineCase{"escaped_space_and_backslash",
                                    "40 32 7:0 / /mnt/a\\040b\\134c rw - xfs /dev/loop0 rw", true, "/mnt/a b\\c", "xfs",
                                    "rw"},
                      MountLineCase{"no_super_options", "40 32 0:50 / /x rw - tmpfs tmpfs", true, "/x", "tmpfs", ""},
                      MountLineCase{"no_separator", "40 32 0:50 / /x rw tmpfs tmpfs rw", false, "", "", ""},
                      MountLineCase{"too_short", "40 32 0:50 /", false, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct HoldingCase {
  const char* name;
  const char* path;
  const char* device;
  const char* mount_point;  // of the mount expected
  const char* source;
};
void PrintTo(const HoldingCase& c, std::ostream* os) { *os << c.name; }

class MountHolding : public ::testing::TestWithParam<HoldingCase> {};

TEST_P(MountHolding, IsTheDeepestMountOfTheDirectorysDevice) {
  std::vector<MountEntry> mounts;
  for (const char* line :
       {"1 0 254:0 / / rw - ext4 /dev/vda rw", "2 1 259:1 / /mnt/nvme1 rw - ext4 /dev/nvme1n1 rw",
        "3 1 259:2 / /mnt/nvme10 rw - xfs /dev/nvme10n1 rw", "4 1 259:3 / /mnt/nvme1 rw - ext4 /dev/nvme3n1 rw"}) {
    mounts.push_back(*kesto_tool::parse_mountinfo_line(line));
  }
  const HoldingCase& c = GetParam();
  const std::optional<MountEntry> found = kesto_tool::mount_holding(mounts, c.path, c.device);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->mount_point, c.mount_point);
  EXPECT_EQ(found->source, c.source);
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, MountHolding,
    ::testing::Values(
        HoldingCase{"nested", "/mnt/nvme10/keys", "259:2", "/mnt/nvme10", "/dev/nvme10n1"},
        HoldingCase{"prefix_without_separator", "/mnt/nvme1x", "254:0", "/", "/dev/vda"},
        HoldingCase{"mounted_over_the_last_wins", "/mnt/nvme1/keys", "259:3", "/mnt/nvme1", "/dev/nvme3n1"},
        HoldingCase{"device_decides_between_equal_points", "/mnt/nvme1/keys", "259:1", "/mnt/nvme1", "/dev/nvme1n1"},
        HoldingCase{"device_not_listed", "/mnt/nvme10", "9:9", "/mnt/nvme10", "/dev/nvme10n1"},
        HoldingCase{"the_mount_point_itself", "/mnt/nvme10", "259:2", "/mnt/nvme10", "/dev/nvme10n1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct WarningCase {
  const char* name;
  const char* line;
  bool warns;
};
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class MountWarning : public ::testing::TestWithParam<WarningCase> {};

TEST_P(MountWarning, NamesAnOptionGpuDirectStorageRefuses) {
  const std::vector<std::string> warnings =
      kesto_tool::gds_mount_warnings(*kesto_tool::parse_mountinfo_line(GetParam().line));
  if (!GetParam().warns) {
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    return;
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(starts_with(warnings[0], "data=journal: ")) << warnings[0];
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, MountWarning,
    ::testing::Values(WarningCase{"ext4_journalled_data", "1 0 7:0 / /m rw - ext4 /dev/loop0 rw,data=journal", true},
                      WarningCase{"ext4_ordered_data", "1 0 7:0 / /m rw - ext4 /dev/loop0 rw,data=ordered", false},
                      WarningCase{"ext4_default", "1 0 7:0 / /m rw,relatime - ext4 /dev/loop0 rw", false},
                      WarningCase{"an_option_that_only_begins_so", "1 0 7:0 / /m rw - ext4 /dev/loop0 rw,data=journalx",
                                  false},
                      WarningCase{"another_file_system", "1 0 7:0 / /m rw - xfs /dev/loop0 rw,data=journal", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the chart ------------------------------------------------------------------------------

// One drawn bar: its '#'s, where the baseline's mark stands, and the ratio it prints.
struct DrawnBar {
  size_t filled = 0;
  size_t mark = std::string::npos;  // characters of bar before the '|' of the baseline
  std::string figures;              // "1.50x, 3.00 GB/s"
};

DrawnBar drawn(const std::string& line) {
  DrawnBar bar;
  const size_t start = line.find(" |");
  const size_t ratio_end = line.rfind("x, ");
  if (start == std::string::npos || ratio_end == std::string::npos) return bar;
  const size_t figures = line.rfind(' ', ratio_end) + 1;
  const std::string drawing = line.substr(start + 2, figures - 1 - (start + 2));
  bar.filled = static_cast<size_t>(std::count(drawing.begin(), drawing.end(), '#'));
  bar.mark = drawing.find('|');
  bar.figures = line.substr(figures);
  return bar;
}

struct ChartCase {
  const char* name;
  double baseline;
  std::vector<double> gbps;
  std::vector<size_t> filled;  // '#'s of each bar
  size_t mark;                 // where the baseline's bar ends
  std::vector<std::string> ratios;
};
void PrintTo(const ChartCase& c, std::ostream* os) { *os << c.name; }

class Chart : public ::testing::TestWithParam<ChartCase> {};

TEST_P(Chart, ScalesEveryBarToTheBaselineAndCutsNoneOff) {
  const ChartCase& c = GetParam();
  std::vector<ChartBar> bars;
  for (double gbps : c.gbps) bars.push_back({"entry", gbps});
  const std::vector<std::string> lines = kesto_tool::chart_lines(bars, c.baseline, 40, 100);
  ASSERT_EQ(lines.size(), c.gbps.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const DrawnBar bar = drawn(lines[i]);
    EXPECT_EQ(bar.filled, c.filled[i]);
    EXPECT_EQ(bar.mark, c.mark);
    EXPECT_TRUE(contains(lines[i], " " + c.ratios[i] + "x, ")) << c.ratios[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kesto, Chart,
    ::testing::Values(ChartCase{"below_and_at", 2.0, {2.0, 1.0, 0.0}, {40, 20, 0}, 40, {"1.00", "0.50", "0.00"}},
                      ChartCase{"above_runs_past_the_mark", 2.0, {2.0, 3.0}, {40, 60}, 40, {"1.00", "1.50"}},
                      // 20 times the baseline: every bar shorter, the fastest still whole.
                      ChartCase{"far_above_shrinks_the_scale", 2.0, {2.0, 40.0}, {5, 100}, 5, {"1.00", "20.00"}},
                      ChartCase{"no_baseline", 0.0, {0.0, 1.0}, {0, 0}, 40, {"0.00", "0.00"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- bench ----------------------------------------------------------------------------------

// A set of 7 keys over 3 disks.
class BenchSet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(exits_with(kesto_io({"generate", set_, "--disks", "3", "--keys", "7", "--key-size", "100000"}), 0));
  }

  TempDir tmp_;
  const std::string set_ = tmp_.file("set");
  const std::string index_ = set_ + "/index.json";
};

std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

TEST_F(BenchSet, JsonKeepsItsMembersAndAddsLatencyWarmUpAndBaselineThreads) {
  json doc;
  ASSERT_TRUE(clean_json_run(kesto_io({"bench", index_, "--json", "--reps", "2", "--threads", "3"}), doc));
  EXPECT_EQ(keys_of(doc), (std::set<std::string>{"set", "ceiling", "staged", "mmap", "ok", "errors"}));
  EXPECT_EQ(doc.at("ok"), true);
  const std::set<std::string> set_keys = keys_of(doc.at("set"));
  for (const char* key : {"index", "files", "bytes", "reps", "cold", "warmup_rounds", "device", "gds_threads"}) {
    EXPECT_EQ(set_keys.count(key), 1u) << key;
  }
  EXPECT_EQ(doc.at("set").at("warmup_rounds"), 1);
  EXPECT_EQ(doc.at("set").at("gds_threads"), 3);
  for (const char* name : {"ceiling", "staged", "mmap"}) {
    SCOPED_TRACE(name);
    const json& entry = doc.at(name);
    const std::set<std::string> keys = keys_of(entry);
    for (const char* key : {"gbps", "seconds", "disks", "transport", "vs_ceiling", "vs_baseline", "runs"}) {
      EXPECT_EQ(keys.count(key), 1u) << key;
    }
    EXPECT_EQ(keys.count("verified_seconds"), std::string(name) == "ceiling" ? 0u : 1u);
    EXPECT_EQ(entry.at("runs"), 2) << "the warm-up round is not among the counted runs";
    const json& latency = entry.at("file_latency_seconds");
    EXPECT_GT(latency.at("p50").get<double>(), 0.0) << latency;
    EXPECT_LE(latency.at("p50").get<double>(), latency.at("p99").get<double>()) << latency;
    EXPECT_DOUBLE_EQ(entry.at("vs_baseline").get<double>(), entry.at("vs_ceiling").get<double>());
  }
  // The baseline is the best of its thread counts, --threads among them.
  const json& baseline = doc.at("ceiling");
  EXPECT_EQ(baseline.at("name"), "pread baseline");
  EXPECT_EQ(baseline.at("transport"), "pread");
  std::vector<unsigned> tried;
  double best = 0;
  for (const auto& variant : baseline.at("by_threads")) {
    tried.push_back(variant.at("threads_per_directory"));
    best = std::max(best, variant.at("gbps").at("median").get<double>());
  }
  EXPECT_EQ(tried, (std::vector<unsigned>{1, 2, 4, 3}));
  EXPECT_DOUBLE_EQ(baseline.at("gbps").at("median").get<double>(), best);
  EXPECT_DOUBLE_EQ(baseline.at("vs_ceiling").get<double>(), 1.0);
}

// With -v every run is logged: the warm-up round once per entry, marked as not counted, then
// --reps rounds; with one counted round, the figure reported is that round's, not the warm-up's.
TEST_F(BenchSet, TheWarmUpRoundRunsButIsNotCounted) {
  const ProcessResult r = kesto_io({"-v", "bench", index_, "--json", "--reps", "1"});
  ASSERT_TRUE(exits_with(r, 0));
  const json doc = kesto_io_tool_test::json_of(r);
  ASSERT_FALSE(doc.is_discarded()) << r;
  for (const char* name : {"staged", "mmap"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> warm_up, counted;
    for (const auto& line : lines_of(r.err)) {
      if (starts_with(line, std::string("info: bench: warm-up round, not counted: ") + name + " "))
        warm_up.push_back(line);
      if (starts_with(line, std::string("info: bench: round 1 of 1: ") + name + " ")) counted.push_back(line);
    }
    ASSERT_EQ(warm_up.size(), 1u) << r.err;
    ASSERT_EQ(counted.size(), 1u) << r.err;
    const std::string after =
        counted[0].substr(counted[0].find(std::string(name) + " ") + std::string(name).size() + 1);
    const double seconds = std::strtod(after.c_str(), nullptr);
    EXPECT_NEAR(doc.at(name).at("seconds").at("median").get<double>(), seconds, 1e-6) << counted[0];
    EXPECT_EQ(doc.at(name).at("runs"), 1);
  }
}

TEST_F(BenchSet, BarsOnATerminalAreScaledToTheBaseline) {
  const ProcessResult r = kesto_test::run_process(kesto_io_tool_test::kTool, {"bench", index_, "--reps", "1"},
                                                  {"LD_LIBRARY_PATH", "ZOR_GDS_ENABLED"}, {}, true);
  ASSERT_TRUE(exits_with(r, 0));
  std::vector<std::string> chart;
  for (const auto& line : lines_of(r.err)) {
    if (contains(line, " GB/s") && contains(line, " |")) chart.push_back(line);
  }
  ASSERT_EQ(chart.size(), 3u) << r;
  ASSERT_TRUE(starts_with(chart[0], "ceiling ")) << chart[0];
  const DrawnBar baseline = drawn(chart[0]);
  EXPECT_EQ(baseline.filled, baseline.mark) << "the baseline's bar ends at its own mark: " << chart[0];
  for (const auto& line : chart) {
    SCOPED_TRACE(line);
    const DrawnBar bar = drawn(line);
    EXPECT_EQ(bar.mark, baseline.mark);
    const double ratio = std::strtod(bar.figures.c_str(), nullptr);
    EXPECT_LE(std::abs(static_cast<double>(bar.filled) - ratio * static_cast<double>(baseline.mark)), 1.0)
        << "ratio " << ratio;
  }
  // The table beside it: every row with its latencies, the baseline at 1.00.
  const auto rows = lines_of(r.out);
  ASSERT_GE(rows.size(), 5u) << r;
  EXPECT_TRUE(contains(rows[0], "1 warm-up round not counted")) << rows[0];
  EXPECT_TRUE(contains(rows[0], "ceiling: pread baseline")) << rows[0];
  EXPECT_TRUE(contains(rows[1], "p50 (ms)") && contains(rows[1], "p99 (ms)")) << rows[1];
  EXPECT_TRUE(contains(rows[2], " 1.00 ")) << rows[2];
}

TEST_F(BenchSet, ADeviceThatDoesNotExistIsOneLine) {
  const ProcessResult r = kesto_io({"bench", index_, "--device", "99"});
  ASSERT_TRUE(exits_with(r, 1));
  EXPECT_TRUE(one_error_line(r));
  EXPECT_TRUE(starts_with(r.err, "kesto-io: --device 99: no such CUDA device")) << r;
}

// --- check ----------------------------------------------------------------------------------

struct KernelDirectory {
  const char* name;
  const char* path;
  const char* filesystem;
};
void PrintTo(const KernelDirectory& c, std::ostream* os) { *os << c.name; }

class CheckKernelDirectory : public ::testing::TestWithParam<KernelDirectory> {};

TEST_P(CheckKernelDirectory, SaysItCannotBeTestedAndWhy) {
  const KernelDirectory& c = GetParam();
  const ProcessResult r = kesto_io({"check", c.path});
  ASSERT_TRUE(exits_with(r, 1));
  EXPECT_TRUE(one_error_line(r));
  EXPECT_TRUE(starts_with(r.err, std::string("kesto-io: ") + c.path + ": cannot be tested: it is on " + c.filesystem +
                                     ", a file system of the kernel's own state, not storage"))
      << r;
}

INSTANTIATE_TEST_SUITE_P(Kesto, CheckKernelDirectory,
                         ::testing::Values(KernelDirectory{"proc", "/proc", "proc"},
                                           KernelDirectory{"proc_self", "/proc/self", "proc"}),
                         [](const auto& info) { return std::string(info.param.name); });

bool shell(const std::string& command) {
  const ProcessResult r = kesto_test::run_process("/bin/sh", {"-c", command});
  return r.exited && r.exit_code == 0;
}

// An ext4 file system on a loop device of 4 KiB logical blocks, mounted with `options`;
// unmounted and detached again whatever the test's outcome.
class Ext4With4KiBBlocks {
 public:
  Ext4With4KiBBlocks(const TempDir& tmp, const std::string& options)
      : image_(tmp.file("fs.img")), mount_(tmp.file("mnt")) {
    fs::create_directories(mount_);
    if (!shell("truncate -s 32M '" + image_ + "'")) {
      why_not_ = "cannot make an image file";
      return;
    }
    const ProcessResult attached =
        kesto_test::run_process("/sbin/losetup", {"--find", "--show", "--sector-size", "4096", image_});
    if (!attached.exited || attached.exit_code != 0) {
      why_not_ = "losetup cannot attach a loop device of 4 KiB sectors: " + attached.err;
      return;
    }
    device_ = attached.out.substr(0, attached.out.find('\n'));
    if (!shell("mkfs.ext4 -q -F '" + device_ + "' >/dev/null 2>&1")) {
      why_not_ = "mkfs.ext4 cannot make a file system on " + device_;
      return;
    }
    const std::string with = options.empty() ? "" : " -o " + options;
    mounted_ = shell("mount -t ext4" + with + " '" + device_ + "' '" + mount_ + "'");
    if (!mounted_) why_not_ = "cannot mount " + device_;
  }
  ~Ext4With4KiBBlocks() {
    if (mounted_) shell("umount '" + mount_ + "'");
    if (!device_.empty()) kesto_test::run_process("/sbin/losetup", {"-d", device_});
  }
  Ext4With4KiBBlocks(const Ext4With4KiBBlocks&) = delete;
  Ext4With4KiBBlocks& operator=(const Ext4With4KiBBlocks&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& mount_point() const { return mount_; }
  const std::string& device() const { return device_; }

 private:
  std::string image_;
  std::string mount_;
  std::string device_;
  bool mounted_ = false;
  std::string why_not_;
};

struct Ext4Case {
  const char* name;
  const char* options;  // of the mount
  bool warns;           // about data=journal
};
void PrintTo(const Ext4Case& c, std::ostream* os) { *os << c.name; }

class CheckExt4 : public ::testing::TestWithParam<Ext4Case> {};

TEST_P(CheckExt4, NamesTheFileSystemItsMountAndItsDirectIoAlignment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach and mount a loop device";
  const Ext4Case& c = GetParam();
  TempDir tmp;
  const Ext4With4KiBBlocks disk(tmp, c.options);
  if (!disk.ok()) GTEST_SKIP() << disk.why_not();
  const std::string dir = disk.mount_point();

  json doc;
  ASSERT_TRUE(clean_json_run(kesto_io({"check", dir, "--json"}), doc));
  ASSERT_EQ(doc.at("directories").size(), 1u);
  const json& d = doc.at("directories")[0];
  EXPECT_EQ(d.at("filesystem"), "ext4");
  EXPECT_EQ(d.at("mount").at("point"), fs::canonical(dir).string());
  EXPECT_EQ(d.at("mount").at("source"), disk.device());
  const json& io = d.at("direct_io");
  bool warned = false;
  for (const auto& warning : d.at("warnings")) warned = warned || starts_with(warning, "data=journal: ");
  EXPECT_EQ(warned, c.warns) << d;
  if (!c.warns) {
    // A 4 KiB logical block: a direct read of 512 bytes is refused, one of 4 KiB goes through.
    EXPECT_EQ(io.at("read_512"), false) << io;
    EXPECT_TRUE(contains(io.at("read_512_error"), "Invalid argument")) << io;
    EXPECT_EQ(io.at("read_4096"), true) << io;
    EXPECT_EQ(io.at("offset_alignment"), 4096) << io;
    EXPECT_EQ(d.at("o_direct"), true);
  }
  EXPECT_TRUE(fs::is_empty(dir) || fs::exists(dir + "/lost+found")) << "the scratch file was left behind";

  const ProcessResult text = kesto_io({"check", dir});
  ASSERT_TRUE(exits_with(text, 0));
  const auto lines = lines_of(text.out);
  std::vector<std::string> about;
  for (const auto& line : lines) {
    if (starts_with(line, dir + ": ")) about.push_back(line);
  }
  ASSERT_EQ(about.size(), c.warns ? 4u : 3u) << text;
  EXPECT_TRUE(starts_with(about[0], dir + ": ext4 on " + disk.device() + ", mounted at ")) << about[0];
  EXPECT_TRUE(starts_with(about[1], dir + ": direct I/O alignment: ")) << about[1];
  if (c.warns) {
    EXPECT_TRUE(starts_with(about[2], dir + ": warning: data=journal: ")) << about[2];
  } else {
    EXPECT_TRUE(contains(about[1], "4096 bytes of file offset and length")) << about[1];
    EXPECT_TRUE(contains(about[1], "512-byte O_DIRECT read refused")) << about[1];
  }
  EXPECT_EQ(about.back(), lines.back()) << "the summary line of the directory comes last";
  EXPECT_TRUE(starts_with(about.back(), dir + ": ext4, O_DIRECT ")) << about.back();
}

INSTANTIATE_TEST_SUITE_P(Kesto, CheckExt4,
                         ::testing::Values(Ext4Case{"ordered_data", "", false},
                                           Ext4Case{"journalled_data", "data=journal", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
