// The environment switch and the parallel cuFile read, the latter over a table of our own
// whose read entry serves a file held in memory, so that every outcome can be scripted.

#include "common/io/cufile_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/io/detail/parallel_read.h"
#include "support/test_support.h"

namespace {

using kesto_test::random_bytes;
using kesto_test::ScopedEnv;

struct SwitchCase {
  const char* value;  // nullptr: unset
  int expected;
};

class GdsSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(GdsSwitch, ReadsTheValueAsStrtolDoes) {
  ScopedEnv env("ZOR_GDS_ENABLED", GetParam().value);
  EXPECT_EQ(rtio::gds_env_enabled(), GetParam().expected);
}

void PrintTo(const SwitchCase& c, std::ostream* os) {
  if (c.value == nullptr) {
    *os << "ZOR_GDS_ENABLED unset";
  } else {
    *os << "ZOR_GDS_ENABLED=\"" << c.value << "\"";
  }
}

// "unset", "empty", or the value with its signs and blanks spelt out: "value_minus3".
std::string switch_case_name(const ::testing::TestParamInfo<SwitchCase>& info) {
  const char* value = info.param.value;
  if (value == nullptr) return "unset";
  if (*value == '\0') return "empty";
  std::string name = "value_";
  for (const char* c = value; *c; ++c) {
    const bool word = (*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z');
    name += word ? std::string(1, *c) : *c == '-' ? std::string("minus") : std::string("space");
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Values, GdsSwitch,
                         ::testing::Values(SwitchCase{nullptr, -1}, SwitchCase{"0", 0}, SwitchCase{"", 0},
                                           SwitchCase{"abc", 0}, SwitchCase{"no", 0}, SwitchCase{"0x10", 0},
                                           SwitchCase{"1", 1}, SwitchCase{"-3", 1}, SwitchCase{"  7", 1},
                                           SwitchCase{"2abc", 1}, SwitchCase{"-1", 1}),
                         switch_case_name);

TEST(GdsSwitch, IsReadAtEveryCall) {
  ScopedEnv off("ZOR_GDS_ENABLED", "0");
  EXPECT_EQ(rtio::gds_env_enabled(), 0);
  ScopedEnv on("ZOR_GDS_ENABLED", "1");
  EXPECT_EQ(rtio::gds_env_enabled(), 1);
}

TEST(CuFileApi, DefaultTableIsNotLoadedAndEmpty) {
  const rtio::CuFileApi api;
  EXPECT_FALSE(api.loaded);
  EXPECT_EQ(api.driver_open, nullptr);
  EXPECT_EQ(api.driver_close, nullptr);
  EXPECT_EQ(api.handle_register, nullptr);
  EXPECT_EQ(api.handle_deregister, nullptr);
  EXPECT_EQ(api.buf_register, nullptr);
  EXPECT_EQ(api.buf_deregister, nullptr);
  EXPECT_EQ(api.read, nullptr);
  EXPECT_EQ(api.write, nullptr);
}

// --- The parallel read over a scripted cuFile -------------------------------------------

// What the fake read returns for one request.
enum class Answer { full, half, zero, negative };

struct Request {
  rtio::CUfileHandle_t handle;
  uintptr_t dev;
  size_t size;
  off_t file_offset;
  off_t buffer_offset;
};

// The file and the script behind the fake cuFileRead. One per test; the entry point is a plain
// function, so it reaches the fake through a global.
struct FakeCuFile {
  std::vector<uint8_t> file;
  std::map<unsigned, Answer> script;  // by request number, from 1
  Answer otherwise = Answer::full;
  std::mutex mutex;
  std::vector<Request> requests;

  static FakeCuFile* current;

  static ssize_t read(rtio::CUfileHandle_t handle, void* dev, size_t size, off_t file_offset, off_t buffer_offset) {
    FakeCuFile& fake = *current;
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(fake.mutex);
      fake.requests.push_back({handle, reinterpret_cast<uintptr_t>(dev), size, file_offset, buffer_offset});
      const auto scripted = fake.script.find(static_cast<unsigned>(fake.requests.size()));
      answer = scripted != fake.script.end() ? scripted->second : fake.otherwise;
    }
    if (answer == Answer::negative) return -EIO;
    if (answer == Answer::zero) return 0;
    const size_t available =
        static_cast<size_t>(file_offset) < fake.file.size() ? fake.file.size() - static_cast<size_t>(file_offset) : 0;
    size_t n = std::min(size, available);
    if (answer == Answer::half) n = std::min(n, (size + 1) / 2);
    std::memcpy(static_cast<uint8_t*>(dev) + buffer_offset, fake.file.data() + file_offset, n);
    return static_cast<ssize_t>(n);
  }
};
FakeCuFile* FakeCuFile::current = nullptr;

class ParallelRead : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeCuFile::current = &fake_;
    api_.loaded = true;
    api_.read = &FakeCuFile::read;
  }
  void TearDown() override { FakeCuFile::current = nullptr; }

  // Handles are only passed through; distinct small numbers tell them apart.
  std::vector<rtio::CUfileHandle_t> handles(int n) {
    std::vector<rtio::CUfileHandle_t> out;
    for (int i = 0; i < n; ++i) out.push_back(reinterpret_cast<rtio::CUfileHandle_t>(uintptr_t(0x100 + i)));
    return out;
  }

  bool read(int n, size_t file_offset, size_t size, size_t chunk) {
    auto h = handles(n);
    return rtio::gds_parallel_read(api_, h.data(), n, device_.data(), file_offset, size, chunk);
  }

  std::vector<uint8_t> device_bytes(size_t size) const {
    return std::vector<uint8_t>(device_.begin(), device_.begin() + static_cast<long>(size));
  }
  std::vector<uint8_t> file_bytes(size_t offset, size_t size) const {
    return std::vector<uint8_t>(fake_.file.begin() + static_cast<long>(offset),
                                fake_.file.begin() + static_cast<long>(offset + size));
  }

  FakeCuFile fake_;
  rtio::CuFileApi api_;
  std::vector<uint8_t> device_ = std::vector<uint8_t>(1 << 20, 0xEE);
};

TEST_F(ParallelRead, EmptyRangeSucceedsWithoutHandlesOrCalls) {
  EXPECT_TRUE(rtio::gds_parallel_read(api_, nullptr, 0, device_.data(), 0, 0, 4096));
  EXPECT_TRUE(fake_.requests.empty());
}

TEST_F(ParallelRead, NoHandlesFailsWithoutCallingCuFile) {
  fake_.file = random_bytes(8192);
  for (int n : {0, -1}) {
    EXPECT_FALSE(rtio::gds_parallel_read(api_, nullptr, n, device_.data(), 0, 8192, 4096)) << n;
  }
  EXPECT_TRUE(fake_.requests.empty());
}

TEST_F(ParallelRead, OneHandleReadsChunksInOrderOnTheCallingThread) {
  fake_.file = random_bytes(20000);
  ASSERT_TRUE(read(1, 100, 4097, 4096));
  EXPECT_EQ(device_bytes(4097), file_bytes(100, 4097));
  ASSERT_EQ(fake_.requests.size(), 2u);
  // Every request names the buffer by its base, where a registration of it is found, and the
  // chunk by its buffer offset.
  const auto base = reinterpret_cast<uintptr_t>(device_.data());
  EXPECT_EQ(fake_.requests[0].size, 4096u);
  EXPECT_EQ(fake_.requests[0].file_offset, 100);
  EXPECT_EQ(fake_.requests[0].buffer_offset, 0);
  EXPECT_EQ(fake_.requests[1].size, 1u);
  EXPECT_EQ(fake_.requests[1].file_offset, 100 + 4096);
  EXPECT_EQ(fake_.requests[1].buffer_offset, 4096);
  for (const auto& request : fake_.requests) EXPECT_EQ(request.dev, base);
}

TEST_F(ParallelRead, ChunkSizeZeroMeansEightMiB) {
  fake_.file = random_bytes(9u << 20);
  device_.assign(9u << 20, 0);
  ASSERT_TRUE(read(1, 0, 9u << 20, 0));
  ASSERT_EQ(fake_.requests.size(), 2u);
  EXPECT_EQ(fake_.requests[0].size, 8u << 20);
  EXPECT_EQ(fake_.requests[1].size, 1u << 20);
  EXPECT_EQ(device_, fake_.file);
}

// Short answers are continued from where they stopped; a continuation that brings nothing is
// a failure, as is a negative first answer.
struct ShortCase {
  const char* name;
  std::map<unsigned, Answer> script;
  Answer otherwise;
  bool succeeds;
  // Scripts by request number mean the same whatever thread makes the request only when
  // every request gets the same answer.
  bool any_handle_count;
};

class ParallelReadShortAnswers : public ParallelRead, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ParallelReadShortAnswers, ContinueOrFail) {
  fake_.file = random_bytes(3 * 4096);
  fake_.script = GetParam().script;
  fake_.otherwise = GetParam().otherwise;
  for (int n : {1, 3}) {
    if (n > 1 && !GetParam().any_handle_count) continue;
    SCOPED_TRACE(n);
    fake_.requests.clear();
    std::fill(device_.begin(), device_.end(), 0xEE);
    EXPECT_EQ(read(n, 0, 3 * 4096, 4096), GetParam().succeeds);
    if (GetParam().succeeds) {
      EXPECT_EQ(device_bytes(3 * 4096), fake_.file);
    }
  }
}

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Script, ParallelReadShortAnswers,
    ::testing::Values(ShortCase{"half_of_every_request", {}, Answer::half, true, true},
                      ShortCase{"zero_then_the_rest", {{1, Answer::zero}}, Answer::full, true, false},
                      ShortCase{"zero_then_zero", {{1, Answer::zero}, {2, Answer::zero}}, Answer::full, false, false},
                      ShortCase{
                          "half_then_negative", {{1, Answer::half}, {2, Answer::negative}}, Answer::full, false, false},
                      ShortCase{"negative_first", {{1, Answer::negative}}, Answer::full, false, true},
                      ShortCase{"every_request_zero", {}, Answer::zero, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParallelRead, PastTheEndOfTheFileFails) {
  fake_.file = random_bytes(4096 + 10);
  EXPECT_FALSE(read(2, 0, 2 * 4096, 4096));
}

TEST_F(ParallelRead, EveryChunkIsReadOnceWholeByOneHandle) {
  const size_t size = 64 * 4096 + 123;
  fake_.file = random_bytes(size + 5000);
  ASSERT_TRUE(read(8, 5000, size, 4096));
  EXPECT_EQ(device_bytes(size), file_bytes(5000, size));
  ASSERT_EQ(fake_.requests.size(), 65u);
  std::set<off_t> offsets;
  std::set<rtio::CUfileHandle_t> used;
  for (const auto& request : fake_.requests) {
    const off_t relative = request.file_offset - 5000;
    EXPECT_EQ(relative % 4096, 0);
    EXPECT_EQ(request.dev, reinterpret_cast<uintptr_t>(device_.data()));
    EXPECT_EQ(request.buffer_offset, relative);
    offsets.insert(relative);
    used.insert(request.handle);
  }
  EXPECT_EQ(offsets.size(), 65u);
  for (auto handle : used) {
    const auto index = reinterpret_cast<uintptr_t>(handle) - 0x100;
    EXPECT_LT(index, 8u);
  }
}

TEST_F(ParallelRead, MoreHandlesThanChunksStillJoinsAndSucceeds) {
  fake_.file = random_bytes(2 * 4096);
  ASSERT_TRUE(read(4, 0, 2 * 4096, 4096));
  EXPECT_EQ(fake_.requests.size(), 2u);
  EXPECT_EQ(device_bytes(2 * 4096), fake_.file);
}

TEST_F(ParallelRead, AFailureStopsTheOtherWorkersBeforeTheirNextChunk) {
  fake_.file = random_bytes(1000 * 4096);
  fake_.otherwise = Answer::negative;
  EXPECT_FALSE(read(4, 0, 1000 * 4096, 4096));
  // Each of the four workers takes at most one chunk before it sees the flag.
  EXPECT_LE(fake_.requests.size(), 4u);
}

// A thread that cannot be started: the ones already running stop through the failure flag and
// are joined, and the call fails.
TEST_F(ParallelRead, AThreadThatCannotStartFailsTheCallAfterJoiningTheOthers) {
  fake_.file = random_bytes(256 * 4096);
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  const rtio::detail::ThreadStarter refuse_third = [&](std::function<void()> work) {
    if (started.fetch_add(1) == 2)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread([work = std::move(work), &finished] {
      work();
      finished.fetch_add(1);
    });
  };
  auto h = handles(6);
  EXPECT_FALSE(
      rtio::detail::gds_parallel_read_with(api_, h.data(), 6, device_.data(), 0, 256 * 4096, 4096, refuse_third));
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(finished.load(), 2) << "every started thread has ended when the call returns";
}

}  // namespace
