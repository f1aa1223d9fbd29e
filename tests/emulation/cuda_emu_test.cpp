// Tests of the emulated CUDA runtime. The rest of the project trusts it to reject device ranges exactly where the
// real runtime would, so a lax check here would hide out-of-bounds device accesses in every other test.
#include <cuda_runtime_api.h>
#include <kesto_cuda_emu_control.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Probes may point outside every object, where pointer arithmetic would be undefined, so offsets go through integers.
void* shifted(const void* base, std::ptrdiff_t offset) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(offset));
}

Bytes read_bytes(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  return Bytes(b, b + n);
}

const char* kind_name(cudaMemcpyKind kind) {
  switch (kind) {
    case cudaMemcpyHostToHost: return "HostToHost";
    case cudaMemcpyHostToDevice: return "HostToDevice";
    case cudaMemcpyDeviceToHost: return "DeviceToHost";
    case cudaMemcpyDeviceToDevice: return "DeviceToDevice";
    case cudaMemcpyDefault: return "Default";
  }
  return "BadKind";
}

// Values outside the enumerators but inside the enum's range, so that forming them is defined behaviour.
const auto kBadKind = static_cast<cudaMemcpyKind>(5);
const auto kUnlistedError = static_cast<cudaError_t>(4);
const auto kUnlistedHighError = static_cast<cudaError_t>(1000);

// Every test starts from zeroed counters, an empty copy log and no pending injection, whatever ran before it.
class CudaEmuTest : public ::testing::Test {
 protected:
  void SetUp() override { kesto_cuda_emu_reset_counters(); }
};

template <typename Param>
class CudaEmuParamTest : public CudaEmuTest, public ::testing::WithParamInterface<Param> {};

// Where a probed range of Arena::kCount bytes is placed relative to the live allocations.
enum class Where { kInside, kAtEnd, kPastEnd, kFreed, kBetween, kNull, kHost };

const char* where_name(Where where) {
  switch (where) {
    case Where::kInside: return "inside";
    case Where::kAtEnd: return "at_end";
    case Where::kPastEnd: return "past_end";
    case Where::kFreed: return "freed";
    case Where::kBetween: return "between";
    case Where::kNull: return "null";
    case Where::kHost: return "host";
  }
  return "?";
}

// Two live device buffers, one freed device buffer and three host buffers, each filled with its own byte pattern so
// that a stray or missing write shows up as a difference against a snapshot.
class Arena {
 public:
  static constexpr std::size_t kSize = 256;
  static constexpr std::size_t kCount = 64;

  void allocate() {
    void* dev = nullptr;
    void* other = nullptr;
    void* freed = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, kSize), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&other, kSize), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&freed, kSize), cudaSuccess);
    // Nothing is allocated on the device after this, so the freed address cannot come back as a live one.
    ASSERT_EQ(cudaFree(freed), cudaSuccess);
    dev_ = static_cast<unsigned char*>(dev);
    other_ = static_cast<unsigned char*>(other);
    freed_ = freed;
    host_src_.resize(kSize);
    host_dst_.resize(kSize);
    host_probe_.resize(kSize);
    const auto regions = all_regions();
    for (std::size_t r = 0; r < regions.size(); ++r) {
      auto* bytes = static_cast<unsigned char*>(regions[r].first);
      for (std::size_t i = 0; i < regions[r].second; ++i) bytes[i] = static_cast<unsigned char>(r + 1 + i * 7);
    }
    // Allocations are 4096-aligned, so the gap after the lower buffer up to the next 4096 boundary is in none.
    const std::uintptr_t lo = std::min(reinterpret_cast<std::uintptr_t>(dev), reinterpret_cast<std::uintptr_t>(other));
    const std::uintptr_t hi = std::max(reinterpret_cast<std::uintptr_t>(dev), reinterpret_cast<std::uintptr_t>(other));
    between_ = reinterpret_cast<void*>(lo + kSize + kCount);
    ASSERT_LE(lo + kSize + 2 * kCount, hi);
  }

  void release() {
    // cudaFree(NULL) succeeds, so buffers that were never allocated need no special case.
    EXPECT_EQ(cudaFree(dev_), cudaSuccess);
    EXPECT_EQ(cudaFree(other_), cudaSuccess);
    dev_ = other_ = nullptr;
  }

  // The start of a kCount-byte range placed as `where` says.
  void* probe(Where where) {
    switch (where) {
      case Where::kInside: return dev_ + 16;
      case Where::kAtEnd: return dev_ + kSize - kCount;
      case Where::kPastEnd: return shifted(dev_, kSize - kCount + 1);
      case Where::kFreed: return shifted(freed_, 16);
      case Where::kBetween: return between_;
      case Where::kNull: return nullptr;
      case Where::kHost: return host_probe_.data() + 16;
    }
    return nullptr;
  }

  unsigned char* dev() const { return dev_; }
  unsigned char* other() const { return other_; }
  const void* freed() const { return freed_; }
  unsigned char* host_src() { return host_src_.data(); }
  unsigned char* host_dst() { return host_dst_.data(); }

  // Every buffer that can be read safely.
  std::vector<std::pair<void*, std::size_t>> all_regions() {
    return {{dev_, kSize}, {other_, kSize}, {host_src_.data(), kSize}, {host_dst_.data(), kSize},
            {host_probe_.data(), kSize}};
  }

  std::vector<Bytes> snapshot() {
    std::vector<Bytes> snapshot;
    for (const auto& region : all_regions()) snapshot.push_back(read_bytes(region.first, region.second));
    return snapshot;
  }

  // `snapshot` as it should look after `bytes` are written at `at`, which must lie in one region.
  std::vector<Bytes> patched(std::vector<Bytes> snapshot, const void* at, const Bytes& bytes) {
    const auto regions = all_regions();
    const auto p = reinterpret_cast<std::uintptr_t>(at);
    for (std::size_t r = 0; r < regions.size(); ++r) {
      const auto base = reinterpret_cast<std::uintptr_t>(regions[r].first);
      if (p >= base && p + bytes.size() <= base + regions[r].second) {
        std::copy(bytes.begin(), bytes.end(), snapshot[r].begin() + static_cast<std::ptrdiff_t>(p - base));
        return snapshot;
      }
    }
    ADD_FAILURE() << "patch target lies in no region";
    return snapshot;
  }

  // Empty when the buffers hold `expected`, else the first differing byte, which is easier to read than two dumps.
  std::string difference_from(const std::vector<Bytes>& expected) {
    const auto actual = snapshot();
    for (std::size_t r = 0; r < actual.size(); ++r) {
      for (std::size_t i = 0; i < actual[r].size(); ++i) {
        if (actual[r][i] != expected[r][i]) {
          return "region " + std::to_string(r) + " byte " + std::to_string(i) + ": " + std::to_string(actual[r][i]) +
                 " instead of " + std::to_string(expected[r][i]);
        }
      }
    }
    return "";
  }

 private:
  unsigned char* dev_ = nullptr;
  unsigned char* other_ = nullptr;
  const void* freed_ = nullptr;
  void* between_ = nullptr;
  Bytes host_src_;
  Bytes host_dst_;
  Bytes host_probe_;
};

// The arena is set up before the counters are reset, so tests see only their own calls.
class ArenaTest : public CudaEmuTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(arena_.allocate());
    CudaEmuTest::SetUp();
  }
  void TearDown() override { arena_.release(); }
  Arena arena_;
};

template <typename Param>
class ArenaParamTest : public ArenaTest, public ::testing::WithParamInterface<Param> {};

// ---------------------------------------------------------------------------------------------------------------
// cudaMemcpy range checks

enum class Side { kDst, kSrc };

struct CopyCase {
  cudaMemcpyKind kind;
  Side probed;  // the side placed by `where`; the other side is a valid buffer of the kind's other space
  Where where;
  cudaError_t expected;
};

std::vector<CopyCase> copy_cases() {
  std::vector<CopyCase> cases;
  // An explicit kind checks each of its device sides: only a range wholly inside one live allocation passes.
  const std::pair<cudaMemcpyKind, Side> device_sides[] = {{cudaMemcpyHostToDevice, Side::kDst},
                                                          {cudaMemcpyDeviceToHost, Side::kSrc},
                                                          {cudaMemcpyDeviceToDevice, Side::kDst},
                                                          {cudaMemcpyDeviceToDevice, Side::kSrc}};
  const std::pair<Where, cudaError_t> placements[] = {
      {Where::kInside, cudaSuccess},         {Where::kAtEnd, cudaSuccess},
      {Where::kPastEnd, cudaErrorInvalidValue}, {Where::kFreed, cudaErrorInvalidValue},
      {Where::kBetween, cudaErrorInvalidValue}, {Where::kNull, cudaErrorInvalidValue},
      {Where::kHost, cudaErrorInvalidValue}};
  for (const auto& side : device_sides) {
    for (const auto& placement : placements) {
      cases.push_back({side.first, side.second, placement.first, placement.second});
    }
  }
  // Default checks a side only when it starts inside a live allocation; a host side is copied as it is. A pointer
  // in no allocation (freed, between, NULL) would be taken as host memory and dereferenced, so it has no case.
  for (const Side side : {Side::kDst, Side::kSrc}) {
    cases.push_back({cudaMemcpyDefault, side, Where::kInside, cudaSuccess});
    cases.push_back({cudaMemcpyDefault, side, Where::kAtEnd, cudaSuccess});
    cases.push_back({cudaMemcpyDefault, side, Where::kPastEnd, cudaErrorInvalidValue});
    cases.push_back({cudaMemcpyDefault, side, Where::kHost, cudaSuccess});
  }
  // HostToHost checks neither side, so even a device buffer passes.
  cases.push_back({cudaMemcpyHostToHost, Side::kDst, Where::kHost, cudaSuccess});
  cases.push_back({cudaMemcpyHostToHost, Side::kDst, Where::kInside, cudaSuccess});
  // An unknown direction is rejected even when both ranges are valid.
  cases.push_back({kBadKind, Side::kDst, Where::kInside, cudaErrorInvalidMemcpyDirection});
  return cases;
}

std::string copy_case_name(const ::testing::TestParamInfo<CopyCase>& info) {
  return std::string(kind_name(info.param.kind)) + (info.param.probed == Side::kDst ? "_dst_" : "_src_") +
         where_name(info.param.where);
}

using CopyRangeTest = ArenaParamTest<CopyCase>;

TEST_P(CopyRangeTest, CopiesOnlyValidDeviceRanges) {
  const CopyCase& c = GetParam();
  const bool device_peer = c.kind == cudaMemcpyDeviceToDevice;
  void* peer_dst = device_peer ? arena_.other() + 16 : arena_.host_dst() + 16;
  const void* peer_src = device_peer ? arena_.other() + 16 : arena_.host_src() + 16;
  void* dst = c.probed == Side::kDst ? arena_.probe(c.where) : peer_dst;
  const void* src = c.probed == Side::kSrc ? arena_.probe(c.where) : peer_src;

  auto expected = arena_.snapshot();
  if (c.expected == cudaSuccess) {
    const Bytes source = read_bytes(src, Arena::kCount);
    ASSERT_NE(read_bytes(dst, Arena::kCount), source) << "the copy would not be observable";
    expected = arena_.patched(expected, dst, source);
  }
  EXPECT_EQ(cudaMemcpy(dst, src, Arena::kCount, c.kind), c.expected);
  EXPECT_EQ(arena_.difference_from(expected), "");
}

void PrintTo(const CopyCase& c, std::ostream* os) {
  *os << copy_case_name(::testing::TestParamInfo<CopyCase>(c, 0)) << ", expects error " << static_cast<int>(c.expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CopyRangeTest, ::testing::ValuesIn(copy_cases()), copy_case_name);

TEST_F(CudaEmuTest, ZeroCountCopyChecksNothing) {
  for (const cudaMemcpyKind kind : {cudaMemcpyHostToHost, cudaMemcpyHostToDevice, cudaMemcpyDeviceToHost,
                                    cudaMemcpyDeviceToDevice, cudaMemcpyDefault, kBadKind}) {
    SCOPED_TRACE(kind_name(kind));
    EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 0, kind), cudaSuccess);
  }
}

// A device-to-device copy within one buffer must behave like memmove in both directions.
TEST_F(ArenaTest, OverlappingDeviceCopyActsAsMemmove) {
  struct Overlap {
    std::size_t from, to;
  };
  for (const Overlap o : {Overlap{0, 32}, Overlap{32, 0}}) {
    SCOPED_TRACE(std::to_string(o.from) + " -> " + std::to_string(o.to));
    const auto expected = arena_.patched(arena_.snapshot(), arena_.dev() + o.to, read_bytes(arena_.dev() + o.from, 128));
    EXPECT_EQ(cudaMemcpy(arena_.dev() + o.to, arena_.dev() + o.from, 128, cudaMemcpyDeviceToDevice), cudaSuccess);
    EXPECT_EQ(arena_.difference_from(expected), "");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// cudaMemset

struct MemsetCase {
  Where where;
  cudaError_t expected;
};

using MemsetRangeTest = ArenaParamTest<MemsetCase>;

TEST_P(MemsetRangeTest, SetsOnlyValidDeviceRanges) {
  const MemsetCase& c = GetParam();
  void* target = arena_.probe(c.where);
  auto expected = arena_.snapshot();
  if (c.expected == cudaSuccess) expected = arena_.patched(expected, target, Bytes(Arena::kCount, 0xA5));
  // Only the low byte of the value counts, as with memset.
  EXPECT_EQ(cudaMemset(target, 0x7A5, Arena::kCount), c.expected);
  EXPECT_EQ(arena_.difference_from(expected), "");
}

void PrintTo(const MemsetCase& c, std::ostream* os) {
  *os << where_name(c.where) << ", expects error " << static_cast<int>(c.expected);
}

INSTANTIATE_TEST_SUITE_P(Placements, MemsetRangeTest,
                         ::testing::Values(MemsetCase{Where::kInside, cudaSuccess}, MemsetCase{Where::kAtEnd, cudaSuccess},
                                           MemsetCase{Where::kPastEnd, cudaErrorInvalidValue},
                                           MemsetCase{Where::kFreed, cudaErrorInvalidValue},
                                           MemsetCase{Where::kBetween, cudaErrorInvalidValue},
                                           MemsetCase{Where::kNull, cudaErrorInvalidValue},
                                           MemsetCase{Where::kHost, cudaErrorInvalidValue}),
                         [](const ::testing::TestParamInfo<MemsetCase>& info) { return where_name(info.param.where); });

TEST_F(CudaEmuTest, ZeroCountMemsetChecksNothing) { EXPECT_EQ(cudaMemset(nullptr, 0, 0), cudaSuccess); }

// ---------------------------------------------------------------------------------------------------------------
// kesto_cuda_emu_is_device_range

enum class Anchor { kDev, kFreed, kHost, kNull };

struct RangeCase {
  const char* name;
  Anchor anchor;
  std::ptrdiff_t offset;
  std::size_t size;
  bool expected;
};

using DeviceRangeTest = ArenaParamTest<RangeCase>;

TEST_P(DeviceRangeTest, MatchesLiveAllocations) {
  const RangeCase& c = GetParam();
  unsigned char host[16] = {};
  const void* anchor = nullptr;
  switch (c.anchor) {
    case Anchor::kDev: anchor = arena_.dev(); break;
    case Anchor::kFreed: anchor = arena_.freed(); break;
    case Anchor::kHost: anchor = host; break;
    case Anchor::kNull: break;
  }
  EXPECT_EQ(kesto_cuda_emu_is_device_range(shifted(anchor, c.offset), c.size) != 0, c.expected);
}

constexpr auto kArenaSize = static_cast<std::ptrdiff_t>(Arena::kSize);

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Ranges, DeviceRangeTest,
    ::testing::Values(RangeCase{"whole", Anchor::kDev, 0, Arena::kSize, true},
                      RangeCase{"whole_plus_one", Anchor::kDev, 0, Arena::kSize + 1, false},
                      RangeCase{"interior", Anchor::kDev, 16, 64, true},
                      RangeCase{"last_byte", Anchor::kDev, kArenaSize - 1, 1, true},
                      RangeCase{"empty_at_end", Anchor::kDev, kArenaSize, 0, true},
                      RangeCase{"byte_at_end", Anchor::kDev, kArenaSize, 1, false},
                      RangeCase{"empty_past_end", Anchor::kDev, kArenaSize + 1, 0, false},
                      RangeCase{"before_start", Anchor::kDev, -1, 1, false},
                      RangeCase{"straddling_start", Anchor::kDev, -1, 2, false},
                      RangeCase{"freed", Anchor::kFreed, 0, 1, false},
                      RangeCase{"freed_empty", Anchor::kFreed, 0, 0, false},
                      RangeCase{"host", Anchor::kHost, 0, 1, false},
                      RangeCase{"null_empty", Anchor::kNull, 0, 0, false}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// Error codes

struct ErrorCase {
  cudaError_t code;
  int number;  // the published value, which callers log and compare
  const char* name;
  const char* text;
};

using ErrorTextTest = CudaEmuParamTest<ErrorCase>;

TEST_P(ErrorTextTest, NameAndTextMatchRuntime) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(static_cast<int>(c.code), c.number);
  EXPECT_STREQ(cudaGetErrorName(c.code), c.name);
  EXPECT_STREQ(cudaGetErrorString(c.code), c.text);
}

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.number << " " << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorTextTest,
    ::testing::Values(
        ErrorCase{cudaSuccess, 0, "cudaSuccess", "no error"},
        ErrorCase{cudaErrorInvalidValue, 1, "cudaErrorInvalidValue", "invalid argument"},
        ErrorCase{cudaErrorMemoryAllocation, 2, "cudaErrorMemoryAllocation", "out of memory"},
        ErrorCase{cudaErrorInitializationError, 3, "cudaErrorInitializationError", "initialization error"},
        ErrorCase{cudaErrorInvalidDevicePointer, 17, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
        ErrorCase{cudaErrorInvalidMemcpyDirection, 21, "cudaErrorInvalidMemcpyDirection",
                  "invalid copy direction for memcpy"},
        ErrorCase{cudaErrorInsufficientDriver, 35, "cudaErrorInsufficientDriver",
                  "CUDA driver version is insufficient for CUDA runtime version"},
        ErrorCase{cudaErrorNoDevice, 100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
        ErrorCase{cudaErrorInvalidDevice, 101, "cudaErrorInvalidDevice", "invalid device ordinal"},
        ErrorCase{cudaErrorUnknown, 999, "cudaErrorUnknown", "unknown error"},
        ErrorCase{kUnlistedError, 4, "cudaErrorUnknown", "unrecognized error code"},
        ErrorCase{kUnlistedHighError, 1000, "cudaErrorUnknown", "unrecognized error code"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return "code" + std::to_string(info.param.number); });

// The kinds are passed across the C API as plain integers, so their values belong to the ABI.
static_assert(cudaMemcpyHostToHost == 0 && cudaMemcpyHostToDevice == 1 && cudaMemcpyDeviceToHost == 2 &&
                  cudaMemcpyDeviceToDevice == 3 && cudaMemcpyDefault == 4,
              "cudaMemcpyKind values differ from the published runtime");

// ---------------------------------------------------------------------------------------------------------------
// Allocation

TEST_F(CudaEmuTest, MallocOfZeroBytesGivesNull) {
  int sentinel = 0;
  void* p = &sentinel;
  EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(kesto_cuda_emu_live_allocations(), 0u);
}

TEST_F(CudaEmuTest, MallocRejectsNullOutAndImpossibleSize) {
  EXPECT_EQ(cudaMalloc(nullptr, 64), cudaErrorInvalidValue);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, SIZE_MAX), cudaErrorMemoryAllocation);
  EXPECT_EQ(kesto_cuda_emu_live_allocations(), 0u);
  EXPECT_EQ(kesto_cuda_emu_live_bytes(), 0u);
}

TEST_F(CudaEmuTest, MallocTracksAlignedUsableAllocations) {
  const std::size_t sizes[] = {1, 4095, 4096, 4097, std::size_t{1} << 20};
  std::vector<void*> blocks;
  std::size_t total = 0;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, size), cudaSuccess);
    blocks.push_back(p);
    total += size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4096, 0u);
    EXPECT_EQ(kesto_cuda_emu_live_allocations(), blocks.size());
    EXPECT_EQ(kesto_cuda_emu_live_bytes(), total);
    EXPECT_NE(kesto_cuda_emu_is_device_range(p, size), 0);
    // Writing every byte lets the sanitizers catch an allocation smaller than promised.
    EXPECT_EQ(cudaMemset(p, 0, size), cudaSuccess);
  }
  for (void* p : blocks) EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_live_allocations(), 0u);
  EXPECT_EQ(kesto_cuda_emu_live_bytes(), 0u);
}

TEST_F(CudaEmuTest, FreeAcceptsNullAndRejectsAllButLiveBases) {
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 128), cudaSuccess);
  int host = 0;
  for (void* bad : {shifted(p, 1), static_cast<void*>(&host)}) {
    EXPECT_EQ(cudaFree(bad), cudaErrorInvalidValue);
    EXPECT_EQ(kesto_cuda_emu_live_allocations(), 1u) << "a rejected free must not release anything";
  }
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);
  EXPECT_EQ(kesto_cuda_emu_live_allocations(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Devices

TEST_F(CudaEmuTest, OnlyDeviceZeroExists) {
  struct DeviceCase {
    int device;
    cudaError_t expected;
  };
  for (const DeviceCase c : {DeviceCase{0, cudaSuccess}, DeviceCase{1, cudaErrorInvalidDevice},
                             DeviceCase{-1, cudaErrorInvalidDevice}}) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(cudaSetDevice(c.device), c.expected);
    int current = -7;
    EXPECT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 0);
  }
  EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
  int count = 0;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cudaGetDeviceCount(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// ---------------------------------------------------------------------------------------------------------------
// Counters

// Allocations a counter case may use: `spare` is live on entry and may be freed (then set to NULL); blocks the case
// allocates go to `extra`. Both are released only after the counters have been read.
struct Scratch {
  void* spare = nullptr;
  std::vector<void*> extra;
};

struct CounterCase {
  const char* name;
  KestoCudaEmuEntry entry;
  std::uint64_t expected;
  void (*act)(Arena& arena, Scratch& scratch);
};

// Each case also makes a failing call, because failed calls must count too.
using CounterTest = ArenaParamTest<CounterCase>;

TEST_P(CounterTest, CountsOnlyItsOwnEntry) {
  const CounterCase& c = GetParam();
  Scratch scratch;
  ASSERT_EQ(cudaMalloc(&scratch.spare, 64), cudaSuccess);
  kesto_cuda_emu_reset_counters();
  c.act(arena_, scratch);
  for (int e = 0; e < KESTO_CUDA_EMU_ENTRY_COUNT; ++e) {
    const auto entry = static_cast<KestoCudaEmuEntry>(e);
    EXPECT_EQ(kesto_cuda_emu_calls(entry), entry == c.entry ? c.expected : 0u) << "entry " << e;
  }
  EXPECT_EQ(cudaFree(scratch.spare), cudaSuccess);
  for (void* p : scratch.extra) EXPECT_EQ(cudaFree(p), cudaSuccess);
}

void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Entries, CounterTest,
    ::testing::Values(
        CounterCase{"malloc", KESTO_CUDA_EMU_MALLOC, 2,
                    [](Arena&, Scratch& scratch) {
                      void* p = nullptr;
                      EXPECT_EQ(cudaMalloc(&p, 32), cudaSuccess);
                      scratch.extra.push_back(p);
                      EXPECT_EQ(cudaMalloc(nullptr, 32), cudaErrorInvalidValue);
                    }},
        CounterCase{"free", KESTO_CUDA_EMU_FREE, 3,
                    [](Arena& arena, Scratch& scratch) {
                      EXPECT_EQ(cudaFree(scratch.spare), cudaSuccess);
                      scratch.spare = nullptr;
                      EXPECT_EQ(cudaFree(arena.dev() + 1), cudaErrorInvalidValue);
                      EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
                    }},
        CounterCase{"memcpy", KESTO_CUDA_EMU_MEMCPY, 3,
                    [](Arena& arena, Scratch&) {
                      EXPECT_EQ(cudaMemcpy(arena.dev(), arena.host_src(), 8, cudaMemcpyHostToDevice), cudaSuccess);
                      EXPECT_EQ(cudaMemcpy(arena.host_dst(), arena.host_src(), 8, cudaMemcpyHostToDevice),
                                cudaErrorInvalidValue);
                      EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyDefault), cudaSuccess);
                    }},
        CounterCase{"memset", KESTO_CUDA_EMU_MEMSET, 2,
                    [](Arena& arena, Scratch&) {
                      EXPECT_EQ(cudaMemset(arena.dev(), 1, 8), cudaSuccess);
                      EXPECT_EQ(cudaMemset(arena.host_dst(), 1, 8), cudaErrorInvalidValue);
                    }},
        CounterCase{"get_error_string", KESTO_CUDA_EMU_GET_ERROR_STRING, 2,
                    [](Arena&, Scratch&) {
                      EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
                      EXPECT_STREQ(cudaGetErrorString(kUnlistedError), "unrecognized error code");
                    }},
        CounterCase{"set_device", KESTO_CUDA_EMU_SET_DEVICE, 2,
                    [](Arena&, Scratch&) {
                      EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
                      EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
                    }},
        CounterCase{"get_device", KESTO_CUDA_EMU_GET_DEVICE, 2,
                    [](Arena&, Scratch&) {
                      int device = -1;
                      EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
                      EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
                    }}),
    [](const ::testing::TestParamInfo<CounterCase>& info) { return std::string(info.param.name); });

TEST_F(CudaEmuTest, CallsOfAnEntryOutOfRangeAreZero) {
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_ENTRY_COUNT), 0u);
}

TEST_F(ArenaTest, ResetClearsCountersLogAndInjection) {
  EXPECT_EQ(cudaMemcpy(arena_.dev(), arena_.host_src(), 8, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemset(arena_.dev(), 0, 8), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  kesto_cuda_emu_fail_copy(1, cudaErrorUnknown);
  kesto_cuda_emu_reset_counters();
  for (int e = 0; e < KESTO_CUDA_EMU_ENTRY_COUNT; ++e) {
    EXPECT_EQ(kesto_cuda_emu_calls(static_cast<KestoCudaEmuEntry>(e)), 0u) << "entry " << e;
  }
  EXPECT_EQ(kesto_cuda_emu_copy_log(nullptr, 0), 0u);
  EXPECT_EQ(cudaMemcpy(arena_.dev(), arena_.host_src(), 8, cudaMemcpyHostToDevice), cudaSuccess);
}

// ---------------------------------------------------------------------------------------------------------------
// Copy log

bool same_record(const KestoCudaEmuCopy& a, const KestoCudaEmuCopy& b) {
  return a.dst == b.dst && a.src == b.src && a.count == b.count && a.kind == b.kind && a.result == b.result;
}

std::string describe(const KestoCudaEmuCopy& r) {
  return std::to_string(r.count) + " bytes " + kind_name(r.kind) + " -> " + cudaGetErrorName(r.result);
}

TEST_F(ArenaTest, CopyLogRecordsEveryCopyInOrder) {
  unsigned char* dev = arena_.dev();
  const std::vector<KestoCudaEmuCopy> calls = {
      {dev, arena_.host_src(), 32, cudaMemcpyHostToDevice, cudaSuccess},
      {arena_.host_dst(), dev, 16, cudaMemcpyDeviceToHost, cudaSuccess},
      {arena_.other(), dev, 8, cudaMemcpyDeviceToDevice, cudaSuccess},
      {shifted(dev, Arena::kSize - 4), arena_.host_src(), 5, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {nullptr, nullptr, 0, cudaMemcpyDefault, cudaSuccess},
      {dev, arena_.host_src(), 4, kBadKind, cudaErrorInvalidMemcpyDirection},
  };
  for (const auto& call : calls) {
    EXPECT_EQ(cudaMemcpy(call.dst, call.src, call.count, call.kind), call.result);
    // A memset between copies must leave the copy log alone.
    EXPECT_EQ(cudaMemset(dev, 0, 1), cudaSuccess);
  }

  EXPECT_EQ(kesto_cuda_emu_copy_log(nullptr, 0), calls.size());
  std::vector<KestoCudaEmuCopy> log(calls.size() + 1);
  ASSERT_EQ(kesto_cuda_emu_copy_log(log.data(), log.size()), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_TRUE(same_record(log[i], calls[i])) << "record " << i << ": " << describe(log[i]) << ", expected "
                                              << describe(calls[i]);
  }

  // A short buffer gets the oldest records and nothing past its end.
  const KestoCudaEmuCopy untouched{nullptr, nullptr, 12345, cudaMemcpyHostToHost, cudaErrorNoDevice};
  std::vector<KestoCudaEmuCopy> prefix(4, untouched);
  EXPECT_EQ(kesto_cuda_emu_copy_log(prefix.data(), 2), calls.size());
  EXPECT_TRUE(same_record(prefix[0], calls[0]));
  EXPECT_TRUE(same_record(prefix[1], calls[1]));
  EXPECT_TRUE(same_record(prefix[2], untouched));
  EXPECT_TRUE(same_record(prefix[3], untouched));
}

TEST_F(CudaEmuTest, CopyLogKeepsTheOldestRecordsWhenFull) {
  constexpr std::size_t kCap = 65536;
  constexpr std::size_t kCalls = kCap + 3;
  // Zero-byte copies are never dereferenced; distinct source addresses tell the records apart.
  Bytes marks(kCalls);
  for (std::size_t i = 0; i < kCalls; ++i) {
    ASSERT_EQ(cudaMemcpy(nullptr, marks.data() + i, 0, cudaMemcpyHostToHost), cudaSuccess);
  }
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMCPY), kCalls);
  std::vector<KestoCudaEmuCopy> log(kCalls);
  ASSERT_EQ(kesto_cuda_emu_copy_log(log.data(), log.size()), kCap);
  EXPECT_EQ(log.front().src, marks.data());
  EXPECT_EQ(log[kCap - 1].src, marks.data() + kCap - 1);
}

// ---------------------------------------------------------------------------------------------------------------
// Fault injection

constexpr std::size_t kInjectionCopies = 6;
constexpr std::size_t kChunk = 16;

// Makes kInjectionCopies host-to-device copies into consecutive chunks of the arena's device buffer and returns
// their results; `expected` gets the arena contents that those results imply.
std::vector<cudaError_t> copy_chunks(Arena& arena, std::vector<Bytes>* expected) {
  std::vector<cudaError_t> results;
  *expected = arena.snapshot();
  for (std::size_t i = 0; i < kInjectionCopies; ++i) {
    unsigned char* to = arena.dev() + i * kChunk;
    const unsigned char* from = arena.host_src() + i * kChunk;
    const Bytes source = read_bytes(from, kChunk);
    results.push_back(cudaMemcpy(to, from, kChunk, cudaMemcpyHostToDevice));
    if (results.back() == cudaSuccess) *expected = arena.patched(*expected, to, source);
  }
  return results;
}

struct InjectionCase {
  unsigned k;
  cudaError_t code;
};

using InjectionTest = ArenaParamTest<InjectionCase>;

TEST_P(InjectionTest, FailsExactlyTheKthCopyWithoutCopying) {
  const InjectionCase& c = GetParam();
  kesto_cuda_emu_fail_copy(c.k, c.code);
  const auto before = arena_.snapshot();
  std::vector<Bytes> expected;
  const auto results = copy_chunks(arena_, &expected);
  for (std::size_t i = 0; i < kInjectionCopies; ++i) {
    EXPECT_EQ(results[i], i + 1 == c.k ? c.code : cudaSuccess) << "copy " << i + 1;
  }
  EXPECT_EQ(arena_.difference_from(expected), "");
  // The failed chunk must still hold its old bytes, not just whatever `expected` says.
  const std::size_t failed = (c.k - 1) * kChunk;
  EXPECT_TRUE(std::equal(before[0].begin() + failed, before[0].begin() + failed + kChunk, arena_.dev() + failed));

  std::vector<KestoCudaEmuCopy> log(kInjectionCopies);
  ASSERT_EQ(kesto_cuda_emu_copy_log(log.data(), log.size()), kInjectionCopies);
  for (std::size_t i = 0; i < kInjectionCopies; ++i) EXPECT_EQ(log[i].result, results[i]) << "record " << i;
}

void PrintTo(const InjectionCase& c, std::ostream* os) {
  *os << "copy " << c.k << " fails with error " << static_cast<int>(c.code);
}

INSTANTIATE_TEST_SUITE_P(Positions, InjectionTest,
                         ::testing::Values(InjectionCase{1, cudaErrorUnknown}, InjectionCase{3, cudaErrorInvalidValue},
                                           InjectionCase{kInjectionCopies, cudaErrorMemoryAllocation}),
                         [](const ::testing::TestParamInfo<InjectionCase>& info) {
                           return "copy" + std::to_string(info.param.k) + "_" + cudaGetErrorName(info.param.code);
                         });

struct ArmingCase {
  const char* name;
  void (*arm)();
  std::array<cudaError_t, kInjectionCopies> expected;
};

using ArmingTest = ArenaParamTest<ArmingCase>;

TEST_P(ArmingTest, LatestArmingWins) {
  const ArmingCase& c = GetParam();
  c.arm();
  std::vector<Bytes> expected;
  const auto results = copy_chunks(arena_, &expected);
  for (std::size_t i = 0; i < kInjectionCopies; ++i) EXPECT_EQ(results[i], c.expected[i]) << "copy " << i + 1;
  EXPECT_EQ(arena_.difference_from(expected), "");
}

constexpr cudaError_t kOk = cudaSuccess;

void PrintTo(const ArmingCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Sequences, ArmingTest,
    ::testing::Values(ArmingCase{"cancelled",
                                 [] {
                                   kesto_cuda_emu_fail_copy(2, cudaErrorUnknown);
                                   kesto_cuda_emu_fail_copy(0, cudaErrorUnknown);
                                 },
                                 {kOk, kOk, kOk, kOk, kOk, kOk}},
                      ArmingCase{"replaced",
                                 [] {
                                   kesto_cuda_emu_fail_copy(2, cudaErrorUnknown);
                                   kesto_cuda_emu_fail_copy(4, cudaErrorInvalidDevicePointer);
                                 },
                                 {kOk, kOk, kOk, cudaErrorInvalidDevicePointer, kOk, kOk}},
                      ArmingCase{"reset",
                                 [] {
                                   kesto_cuda_emu_fail_copy(1, cudaErrorUnknown);
                                   kesto_cuda_emu_reset_counters();
                                 },
                                 {kOk, kOk, kOk, kOk, kOk, kOk}}),
    [](const ::testing::TestParamInfo<ArmingCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// Copy hook

// What a hook saw: each record, and the destination's bytes at that moment. It also overwrites the source's first
// byte, so that the copied bytes show whether the hook ran before the copy read its source.
struct HookLog {
  std::vector<KestoCudaEmuCopy> seen;
  std::vector<Bytes> dst_when_called;
  static constexpr unsigned char kPlanted = 0xA5;

  static void record(const KestoCudaEmuCopy* copy, void* context) {
    auto* log = static_cast<HookLog*>(context);
    log->seen.push_back(*copy);
    log->dst_when_called.push_back(read_bytes(copy->dst, copy->count));
    *static_cast<unsigned char*>(const_cast<void*>(copy->src)) = kPlanted;
  }
};

TEST_F(ArenaTest, CopyHookRunsJustBeforeEachCopyThatWillMoveBytes) {
  HookLog hook;
  kesto_cuda_emu_set_copy_hook(&HookLog::record, &hook);
  unsigned char* dev = arena_.dev();
  const Bytes dev_before = read_bytes(dev, 16);
  const KestoCudaEmuCopy reaches_hook[] = {{dev, arena_.host_src(), 16, cudaMemcpyHostToDevice, cudaSuccess},
                                           {arena_.host_dst(), arena_.other(), 8, cudaMemcpyDeviceToHost, cudaSuccess}};
  EXPECT_EQ(cudaMemcpy(dev, arena_.host_src(), 16, cudaMemcpyHostToDevice), cudaSuccess);
  // Neither a refused range, an injected failure nor an empty copy moves a byte, so none reaches the hook.
  EXPECT_EQ(cudaMemcpy(shifted(dev, Arena::kSize - 4), arena_.host_src(), 5, cudaMemcpyHostToDevice),
            cudaErrorInvalidValue);
  kesto_cuda_emu_fail_copy(1, cudaErrorUnknown);
  EXPECT_EQ(cudaMemcpy(dev, arena_.host_src(), 16, cudaMemcpyHostToDevice), cudaErrorUnknown);
  EXPECT_EQ(cudaMemcpy(dev, arena_.host_src(), 0, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(arena_.host_dst(), arena_.other(), 8, cudaMemcpyDeviceToHost), cudaSuccess);

  ASSERT_EQ(hook.seen.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(same_record(hook.seen[i], reaches_hook[i])) << "call " << i << ": " << describe(hook.seen[i]);
  }
  EXPECT_EQ(hook.dst_when_called[0], dev_before) << "the hook ran after the bytes had moved";
  EXPECT_EQ(dev[0], HookLog::kPlanted) << "the copy read its source before the hook ran";
  EXPECT_EQ(arena_.host_dst()[0], HookLog::kPlanted);

  // Removing the hook, directly or by a reset, ends the calls.
  const auto removals = {+[] { kesto_cuda_emu_set_copy_hook(nullptr, nullptr); },
                         +[] { kesto_cuda_emu_reset_counters(); }};
  for (const auto remove : removals) {
    kesto_cuda_emu_set_copy_hook(&HookLog::record, &hook);
    remove();
    EXPECT_EQ(cudaMemcpy(dev, arena_.host_src(), 16, cudaMemcpyHostToDevice), cudaSuccess);
  }
  EXPECT_EQ(hook.seen.size(), 2u);
}

// ---------------------------------------------------------------------------------------------------------------
// Concurrency

// Workers allocate, copy through the device and free while an observer reads the bookkeeping; a missing lock shows
// up under ThreadSanitizer, and lost updates show up in the totals.
TEST_F(CudaEmuTest, ConcurrentCallsKeepBookkeepingConsistent) {
  constexpr int kThreads = 8;
  constexpr int kIterations = 200;
  constexpr std::uint64_t kCopies = std::uint64_t{kThreads} * kIterations * 3;
  const std::size_t live_before = kesto_cuda_emu_live_allocations();
  const std::size_t bytes_before = kesto_cuda_emu_live_bytes();
  // Exactly one copy across all threads must hit the injection, whichever thread makes it.
  kesto_cuda_emu_fail_copy(static_cast<unsigned>(kCopies / 2), cudaErrorUnknown);

  std::atomic<int> injected{0};
  std::atomic<int> errors{0};
  std::atomic<int> mismatches{0};
  std::atomic<int> overcounts{0};
  std::atomic<bool> done{false};

  auto worker = [&](int t) {
    for (int i = 0; i < kIterations; ++i) {
      const std::size_t size = 1 + static_cast<std::size_t>(t * kIterations + i) * 37 % 8192;
      Bytes in(size);
      Bytes out(size, 0);
      for (std::size_t b = 0; b < size; ++b) in[b] = static_cast<unsigned char>(t * 31 + i + b);
      void* a = nullptr;
      void* b = nullptr;
      if (cudaMalloc(&a, size) != cudaSuccess || cudaMalloc(&b, size) != cudaSuccess) {
        ++errors;
        cudaFree(a);
        continue;
      }
      const cudaError_t results[] = {cudaMemcpy(a, in.data(), size, cudaMemcpyHostToDevice),
                                     cudaMemcpy(b, a, size, cudaMemcpyDeviceToDevice),
                                     cudaMemcpy(out.data(), b, size, cudaMemcpyDeviceToHost)};
      bool all_copied = true;
      for (const cudaError_t r : results) {
        if (r == cudaErrorUnknown) ++injected;
        if (r != cudaSuccess && r != cudaErrorUnknown) ++errors;
        all_copied = all_copied && r == cudaSuccess;
      }
      if (all_copied && out != in) ++mismatches;
      if (cudaFree(a) != cudaSuccess || cudaFree(b) != cudaSuccess) ++errors;
    }
  };
  auto observer = [&] {
    int probe = 0;
    while (!done.load()) {
      if (kesto_cuda_emu_live_allocations() > live_before + 2 * kThreads) ++overcounts;
      if (kesto_cuda_emu_is_device_range(&probe, sizeof probe) != 0) ++overcounts;
      static_cast<void>(kesto_cuda_emu_live_bytes());
      if (kesto_cuda_emu_copy_log(nullptr, 0) > kCopies) ++overcounts;
      if (kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMCPY) > kCopies) ++overcounts;
    }
  };

  std::thread watcher(observer);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
  done = true;
  watcher.join();

  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(injected.load(), 1);
  EXPECT_EQ(overcounts.load(), 0);
  EXPECT_EQ(kesto_cuda_emu_live_allocations(), live_before);
  EXPECT_EQ(kesto_cuda_emu_live_bytes(), bytes_before);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MALLOC), 2u * kThreads * kIterations);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_FREE), 2u * kThreads * kIterations);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMCPY), kCopies);
  std::vector<KestoCudaEmuCopy> log(kCopies);
  ASSERT_EQ(kesto_cuda_emu_copy_log(log.data(), log.size()), kCopies);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const KestoCudaEmuCopy& r) { return r.result != cudaSuccess; }),
            1);
}

}  // namespace
