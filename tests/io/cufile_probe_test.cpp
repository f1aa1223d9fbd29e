// The once-per-process cuFile probe and driver, in each of the scenarios a machine can offer:
// no cuFile, one without cuFileWrite, one whose driver does not open, and a working one. ctest
// runs each suite with the matching library path, every case in a fresh process.

#include "common/io/cufile_loader.h"

#include <gtest/gtest.h>
#include <kesto_cuda_emu_control.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/io/gds_transport.h"
#include "support/cufile_emu.h"
#include "support/cufile_scenario.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using kesto_test::LogCapture;
using kesto_test::LogLine;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

constexpr const char* kNotAvailable =
    "[cufile] cuFile not available (tried libcufile.so.1,0,). Using host-staged I/O fallback.";
constexpr const char* kLoaded = "[cufile] cuFile library loaded successfully (dlopen: libcufile.so.1)";
constexpr const char* kDriverOpen = "[cufile] cuFile driver initialized successfully";
constexpr const char* kChildEnv = "KESTO_TEST_CHILD";

// Runs this test program again, with only the test `filter` and the child switch set (to
// `mode`), and returns what it printed; the exit status must be 0.
std::string run_child(const std::string& filter, const std::string& record, const std::string& mode = "1") {
  const std::string command = std::string(kChildEnv) + "=" + mode + " KESTO_CUFILE_EMU_CLOSE_RECORD='" + record +
                              "' /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter='" + filter + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

bool is_child() { return std::getenv(kChildEnv) != nullptr; }

std::string child_mode() { return is_child() ? std::getenv(kChildEnv) : ""; }

std::string read_text(const std::string& path) {
  const auto bytes = kesto_test::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// --- No cuFile at all ---------------------------------------------------------------------------

// The loader's own words for every name tried, at debug level, then the one info line.
TEST(ProbeAbsent, OneInfoLineAndNothingMore) {
  ASSERT_EQ(kesto_test::cufile_scenario(), "absent");
  LogCapture log;
  EXPECT_FALSE(rtio::gds_driver_available());
  EXPECT_FALSE(rtio::probe_cufile().loaded);
  EXPECT_FALSE(rtio::gds_driver_available());
  std::vector<LogLine> expected;
  for (const char* name : {"libcufile.so.1", "libcufile.so.0", "libcufile.so"}) {
    expected.push_back({debug, std::string("[cufile] dlopen(") + name + ") failed: " + name +
                                   ": cannot open shared object file: No such file or directory"});
  }
  expected.push_back({info, kNotAvailable});
  EXPECT_EQ(log.lines(), expected);
  EXPECT_EQ(rtio::gds_driver_open_status(), -1) << "no driver open was tried";
}

TEST(ProbeAbsent, TheReportKeepsWhyEachNameDidNotOpen) {
  const rtio::CuFileProbeReport& report = rtio::cufile_probe_report();
  EXPECT_FALSE(report.loaded);
  EXPECT_EQ(report.library_path, "");
  EXPECT_TRUE(report.missing_symbols.empty());
  ASSERT_EQ(report.attempts.size(), 3u);
  const char* names[] = {"libcufile.so.1", "libcufile.so.0", "libcufile.so"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report.attempts[i].name, names[i]);
    EXPECT_FALSE(report.attempts[i].opened);
    EXPECT_EQ(report.attempts[i].error,
              std::string(names[i]) + ": cannot open shared object file: No such file or directory");
  }
  EXPECT_EQ(&report, &rtio::cufile_probe_report());
}

TEST(ProbeAbsent, GdsTransportRefusesToOpenAndCreatesNothing) {
  kesto_test::TempDir dir;
  const std::string path = dir.file("new.bin");
  try {
    rtio::GdsTransport transport(path, "wb", true, 0, 1);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "[GdsTransport] GDS driver not available for: " + path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// --- A cuFile without cuFileWrite -----------------------------------------------------------------

TEST(ProbeNoWrite, NamesTheMissingSymbolAndGivesUp) {
  ASSERT_EQ(kesto_test::cufile_scenario(), "nowrite");
  LogCapture log;
  EXPECT_FALSE(rtio::gds_driver_available());
  EXPECT_FALSE(rtio::probe_cufile().loaded);
  EXPECT_EQ(rtio::probe_cufile().read, nullptr) << "a table that is not loaded holds no entry point";
  const rtio::CuFileProbeReport& report = rtio::cufile_probe_report();
  ASSERT_EQ(report.attempts.size(), 1u) << "the first name that opens is the only one tried";
  EXPECT_TRUE(report.attempts[0].opened);
  EXPECT_NE(report.library_path, "") << "where the incomplete library lies";
  ASSERT_EQ(report.missing_symbols.size(), 1u);
  EXPECT_EQ(report.missing_symbols[0].rfind("cuFileWrite: ", 0), 0u) << report.missing_symbols[0];
  EXPECT_FALSE(report.loaded);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, warn);
  const std::string prefix = "[cufile] dlsym(cuFileWrite) failed: ";
  EXPECT_EQ(lines[0].text.substr(0, prefix.size()), prefix);
  EXPECT_NE(lines[0].text.find("undefined symbol: cuFileWrite"), std::string::npos) << lines[0].text;
  EXPECT_EQ(lines[1],
            (LogLine{warn, "[cufile] Failed to resolve some cuFile symbols. Using host-staged I/O fallback."}));
}

// --- A cuFile whose driver does not open ----------------------------------------------------------

TEST(ProbeOpenFail, WarnsWithTheErrorAndLeavesGdsUnavailable) {
  ASSERT_EQ(kesto_test::cufile_scenario(), "openfail");
  LogCapture log;
  EXPECT_FALSE(rtio::gds_driver_available());
  EXPECT_TRUE(rtio::probe_cufile().loaded);
  EXPECT_FALSE(rtio::GdsDriver::instance().available);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{
                             {info, kLoaded},
                             {warn, "[cufile] cuFileDriverOpen failed (err=5030). Using host-staged I/O fallback."},
                             {debug, "[cufile] cuFileDriverOpen: err 5030 is CU_FILE_INTERNAL_ERROR (5030)"}}));
  EXPECT_EQ(rtio::gds_driver_open_status(), 5030);
}

TEST(ProbeOpenFail, DriverIsNotClosedAtExit) {
  if (is_child()) {
    EXPECT_FALSE(rtio::gds_driver_available());
    return;
  }
  kesto_test::TempDir dir;
  const std::string record = dir.file("closes.txt");
  run_child("ProbeOpenFail.DriverIsNotClosedAtExit", record);
  EXPECT_FALSE(std::filesystem::exists(record)) << read_text(record);
}

// --- A working cuFile ------------------------------------------------------------------------------

TEST(ProbeFull, LoadsOpensAndSaysSo) {
  ASSERT_EQ(kesto_test::cufile_scenario(), "full");
  LogCapture log;
  EXPECT_TRUE(rtio::gds_driver_available());
  const rtio::CuFileApi& api = rtio::probe_cufile();
  EXPECT_TRUE(api.loaded);
  for (const void* entry :
       {(const void*)api.driver_open, (const void*)api.driver_close, (const void*)api.handle_register,
        (const void*)api.handle_deregister, (const void*)api.buf_register, (const void*)api.buf_deregister,
        (const void*)api.read, (const void*)api.write}) {
    EXPECT_NE(entry, nullptr);
  }
  EXPECT_EQ(&api, &rtio::probe_cufile()) << "one table per process";
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{info, kLoaded}, {info, kDriverOpen}}));
  EXPECT_EQ(rtio::gds_driver_open_status(), 0);
  const rtio::CuFileProbeReport& report = rtio::cufile_probe_report();
  EXPECT_TRUE(report.loaded);
  ASSERT_EQ(report.attempts.size(), 1u);
  EXPECT_EQ(report.attempts[0].name, "libcufile.so.1");
  EXPECT_TRUE(report.attempts[0].opened);
  EXPECT_EQ(report.attempts[0].error, "");
  EXPECT_EQ(std::filesystem::path(report.library_path).filename(), "libcufile.so.1");
  EXPECT_TRUE(std::filesystem::exists(report.library_path)) << report.library_path;
  EXPECT_TRUE(report.missing_symbols.empty());
}

// Many threads asking at once at start-up: one probe, one driver open, one set of messages.
TEST(ProbeFull, ConcurrentFirstCallersShareOneProbeAndOneOpen) {
  LogCapture log;
  std::vector<std::thread> threads;
  std::vector<char> results(32, 0);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] { results[i] = rtio::gds_driver_available() ? 1 : 0; });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(results, std::vector<char>(results.size(), 1));
  EXPECT_EQ(kesto_test::CuFileEmu().driver_opens(), 1u);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{info, kLoaded}, {info, kDriverOpen}}));
}

TEST(ProbeFull, DriverIsClosedOnceAtExit) {
  if (is_child()) {
    EXPECT_TRUE(rtio::gds_driver_available());
    return;
  }
  kesto_test::TempDir dir;
  const std::string record = dir.file("closes.txt");
  const std::string out = run_child("ProbeFull.DriverIsClosedOnceAtExit", record);
  EXPECT_EQ(read_text(record), "cuFileDriverClose 0\n");
  EXPECT_EQ(out.find("cuFileDriverClose failed"), std::string::npos) << out;
}

// cuFile's driver opens only once the CUDA runtime is initialised, and must close before the
// runtime's exit teardown. The first use opens it in a process that has made no runtime call of
// its own, and it closes at exit before the teardown, also when the program goes on to use the
// runtime after the open (the runtime is then initialised after the driver object unless the
// library did it first).
TEST(ProbeFull, OpensBeforeAnyRuntimeCallAndClosesBeforeTheRuntimesTeardown) {
  if (is_child()) {
    ASSERT_EQ(kesto_cuda_emu_runtime_initialised(), 0) << "the child made a runtime call before the probe";
    EXPECT_TRUE(rtio::gds_driver_available());
    if (child_mode() == "device_work_after_open") {
      const kesto_test::DeviceBuffer device(4096, std::vector<uint8_t>(4096, 7));
      EXPECT_EQ(device.download(), std::vector<uint8_t>(4096, 7));
    }
    return;
  }
  for (const char* mode : {"nothing_after_open", "device_work_after_open"}) {
    SCOPED_TRACE(mode);
    kesto_test::TempDir dir;
    const std::string record = dir.file("closes.txt");
    const std::string out =
        run_child("ProbeFull.OpensBeforeAnyRuntimeCallAndClosesBeforeTheRuntimesTeardown", record, mode);
    EXPECT_EQ(read_text(record), "cuFileDriverClose 0\n") << out;
    EXPECT_NE(out.find(kDriverOpen), std::string::npos) << out;
  }
}

TEST(ProbeFull, AFailingCloseAtExitIsLogged) {
  if (is_child()) {
    ASSERT_TRUE(rtio::gds_driver_available());
    // Someone else closed the driver under us, so the close at exit fails.
    auto close =
        reinterpret_cast<rtio::CUfileError_t (*)()>(dlsym(kesto_test::CuFileEmu().library(), "cuFileDriverClose"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close().err, 0);
    return;
  }
  kesto_test::TempDir dir;
  const std::string record = dir.file("closes.txt");
  const std::string out = run_child("ProbeFull.AFailingCloseAtExitIsLogged", record);
  EXPECT_EQ(read_text(record), "cuFileDriverClose 0\ncuFileDriverClose 5001\n");
  EXPECT_NE(out.find("[warning] [cufile] cuFileDriverClose failed (err=5001)"), std::string::npos) << out;
}

}  // namespace
