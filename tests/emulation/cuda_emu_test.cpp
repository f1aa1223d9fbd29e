// Tests of the emulated CUDA runtime. The rest of the project trusts it to reject device ranges exactly where the
// real runtime would, to keep device memory out of the host's reach and to complete device work only where the real
// runtime's stream order does, so a lax emulator here would hide faults in every other test that only a GPU shows.
#include <cuda_runtime_api.h>
#include <kesto_cuda_emu_control.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/run_process.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Probes may point outside every object, where pointer arithmetic would be undefined, so offsets go through integers.
void* shifted(const void* base, std::ptrdiff_t offset) {
  // The conversion to an unsigned integer makes negative offsets work by wrapping round: -1
  // becomes the largest std::uintptr_t, and adding it to the base gives base - 1. The result also
  // loses the const of `base`, because the probes go to calls that take a plain void*.
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(offset));
}

// A freed device address gives -1 just as a host address does, so read_bytes and write_bytes would
// take it for host memory and dereference it. Hand those two live buffers or host buffers, and use
// freed addresses only as arguments of calls that are expected to refuse them.
bool on_device(const void* p) { return kesto_cuda_emu_device_of(p) >= 0; }

// What `n` bytes at `p` hold once the work queued on the device is done. Device memory is out of the host's reach, so
// it is read through the emulator, which does not count that as a runtime call.
Bytes read_bytes(const void* p, std::size_t n) {
  // Host bytes are read directly and without synchronising, which lets a test look at a host
  // source while device work stays queued.
  if (!on_device(p)) {
    const auto* b = static_cast<const unsigned char*>(p);
    return Bytes(b, b + n);
  }
  // This is itself a counted runtime call, and it waits only for the current device. A test that
  // checks counters, or that wants queued work to stay queued, has to avoid this branch and use
  // device_now. For the same reason it reports an error while a sticky fault is in force.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  Bytes bytes(n);
  // EXPECT is used here because gtest's ASSERT macros return from the function without a value,
  // which a function returning Bytes cannot do. A refused peek marks the test as failed, and the
  // function still hands back a vector of the requested size.
  EXPECT_NE(kesto_cuda_emu_peek(bytes.data(), p, n), 0);
  return bytes;
}

// What device memory holds right now, with queued work not done yet.
Bytes device_now(const void* p, std::size_t n) {
  // There is no host branch here: `p` must lie in live device memory, otherwise the peek is
  // reported as a failure.
  Bytes bytes(n);
  EXPECT_NE(kesto_cuda_emu_peek(bytes.data(), p, n), 0);
  return bytes;
}

// Writes host or device memory at once, the latter through the emulator without a runtime call.
void write_bytes(void* p, const Bytes& bytes) {
  if (on_device(p)) {
    // The poke goes past the stream: it takes effect now, while work queued earlier can still
    // overwrite these bytes at the next synchronisation. Write through here before queueing work
    // on the same range, or synchronise first.
    EXPECT_NE(kesto_cuda_emu_poke(p, bytes.data(), bytes.size()), 0);
  } else {
    std::memcpy(p, bytes.data(), bytes.size());
  }
}

const char* kind_name(cudaMemcpyKind kind) {
  // The switch has no default label, so a compiler that warns about unhandled enumerators points
  // here when a kind is added. kBadKind matches no label and reaches the return at the end, which
  // gives the test names their "BadKind".
  switch (kind) {
    case cudaMemcpyHostToHost:
      return "HostToHost";
    case cudaMemcpyHostToDevice:
      return "HostToDevice";
    case cudaMemcpyDeviceToHost:
      return "DeviceToHost";
    case cudaMemcpyDeviceToDevice:
      return "DeviceToDevice";
    case cudaMemcpyDefault:
      return "Default";
  }
  return "BadKind";
}

// Values outside the enumerators but inside the enum's range, so that forming them is defined behaviour.
const auto kBadKind = static_cast<cudaMemcpyKind>(5);
const auto kUnlistedError = static_cast<cudaError_t>(5);
// An enum without a fixed underlying type can hold any value that fits in the bits its largest
// enumerator needs. With 999 listed that takes ten bits, so the range reaches at least 1023 and
// 1000 lies inside it.
const auto kUnlistedHighError = static_cast<cudaError_t>(1000);

// Every test starts from zeroed counters, an empty copy log and no pending injection, whatever ran before it, and
// leaves one device behind, current on the test's thread.
class CudaEmuTest : public ::testing::Test {
 protected:
  // The same reset also ends a sticky fault and removes a copy hook, so neither can reach into the
  // next test's body. It does not free device memory, which the tests have to release themselves.
  void SetUp() override { kesto_cuda_emu_reset_counters(); }
  void TearDown() override {
    kesto_cuda_emu_set_device_count(1);
    // The count has just dropped to one, so a thread still on device 1 or 2 has to be moved back.
    // Testing for more than 0 leaves out both device 0 and the -1 of a thread without a current
    // device, for which a runtime call would start the runtime for no reason.
    if (kesto_cuda_emu_current_device() > 0) {
      EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    }
  }
};

// The parameter comes in through WithParamInterface rather than TestWithParam, because CudaEmuTest
// already derives from testing::Test and a second Test base would make the fixture ambiguous.
template <typename Param>
class CudaEmuParamTest : public CudaEmuTest, public ::testing::WithParamInterface<Param> {};

// Where a probed range of Arena::kCount bytes is placed relative to the live allocations.
enum class Where { kInside, kAtEnd, kPastEnd, kFreed, kBetween, kNull, kHost };

const char* where_name(Where where) {
  // These strings become parts of gtest test names, which may hold only letters, digits and
  // underscores and must differ within a suite. Two placements with the same string would make the
  // generated names collide.
  switch (where) {
    case Where::kInside:
      return "inside";
    case Where::kAtEnd:
      return "at_end";
    case Where::kPastEnd:
      return "past_end";
    case Where::kFreed:
      return "freed";
    case Where::kBetween:
      return "between";
    case Where::kNull:
      return "null";
    case Where::kHost:
      return "host";
  }
  return "?";
}

// Two live device buffers, one freed device buffer and three host buffers, each filled with its own byte pattern so
// that a stray or missing write shows up as a difference against a snapshot.
class Arena {
 public:
  // Other tests choose their ranges to fit these 256 bytes: the overlapping copies end at byte 160
  // and the six injection chunks of 16 bytes end at byte 96. Check them again before making the
  // buffers smaller.
  static constexpr std::size_t kSize = 256;
  static constexpr std::size_t kCount = 64;

  // The method returns void because the ASSERT macros need that. They leave only this method, so a
  // caller has to check for a fatal failure itself, as ArenaTest::SetUp does.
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
    // The host buffers get their final size before all_regions() takes their data() pointers.
    // Resizing one later could move its storage and leave pointers held by a test or by a logged
    // copy dangling.
    host_src_.resize(kSize);
    host_dst_.resize(kSize);
    host_probe_.resize(kSize);
    const auto regions = all_regions();
    for (std::size_t r = 0; r < regions.size(); ++r) {
      Bytes pattern(regions[r].second);
      // Since 7 is odd, i * 7 modulo 256 runs through all 256 values without a repeat, so a
      // shifted copy within a buffer shows. The start r + 1 makes the buffers differ at equal
      // offsets: dev_ begins 1, 8, 15 while host_src_, region 2, begins 3, 10, 17.
      for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>(r + 1 + i * 7);
      write_bytes(regions[r].first, pattern);
    }
    // Every allocation is followed by a guard gap of at least 256 bytes that belongs to none.
    const std::uintptr_t lo = std::min(reinterpret_cast<std::uintptr_t>(dev), reinterpret_cast<std::uintptr_t>(other));
    // The order in which the allocator hands out addresses is not assumed, so the lower and higher
    // of the two live buffers are sorted out first. The range in between is then measured from the
    // end of the lower one.
    const std::uintptr_t hi = std::max(reinterpret_cast<std::uintptr_t>(dev), reinterpret_cast<std::uintptr_t>(other));
    // The range starts 320 bytes above the lower buffer, which is 64 bytes past its end, and stops
    // at 384. It therefore touches neither neighbour by a single byte at its edges.
    between_ = reinterpret_cast<void*>(lo + kSize + kCount);
    // This makes sure that the range ends before the higher buffer begins. If the freed block
    // happens to lie between the two, the probe is still valid, since it touches no live
    // allocation either way.
    ASSERT_LE(lo + kSize + 2 * kCount, hi);
  }

  // cudaFree also synchronises the stream, as StreamOrderTest checks, so work that a test left
  // queued on these buffers is carried out before they go. Clearing the pointers afterwards makes
  // a second release harmless.
  void release() {
    // cudaFree(NULL) succeeds, so buffers that were never allocated need no special case.
    EXPECT_EQ(cudaFree(dev_), cudaSuccess);
    EXPECT_EQ(cudaFree(other_), cudaSuccess);
    dev_ = other_ = nullptr;
  }

  // The start of a kCount-byte range placed as `where` says.
  void* probe(Where where) {
    switch (where) {
      case Where::kInside:
        // Starting at 16 instead of 0 makes this an interior pointer, so a check that accepts only
        // allocation bases would refuse it and fail the test. The range covers bytes 16 to 79.
        return dev_ + 16;
      case Where::kAtEnd:
        // The range starts at 192 and its last byte is 255, so it ends exactly where the
        // allocation does. A check that wrongly uses a strict comparison for the end fails here.
        return dev_ + kSize - kCount;
      case Where::kPastEnd:
        // The range starts at 193 and its last byte is 256, one beyond the allocation. Together
        // with kAtEnd this pins the limit to a single byte, and it shows that checking only the
        // start address is not enough.
        return shifted(dev_, kSize - kCount + 1);
      case Where::kFreed:
        return shifted(freed_, 16);
      case Where::kBetween:
        return between_;
      case Where::kNull:
        return nullptr;
      case Where::kHost:
        // The probe has a host buffer of its own, apart from host_src_ and host_dst_, so that a
        // copy between the probed side and its peer never overlaps and cannot be a copy of a range
        // onto itself.
        return host_probe_.data() + 16;
    }
    return nullptr;
  }

  unsigned char* dev() const { return dev_; }
  unsigned char* other() const { return other_; }
  // The value is good only as an address to hand to a check or a call that should refuse it.
  // Reading through it is not allowed, which is why all_regions() leaves it out.
  const void* freed() const { return freed_; }
  unsigned char* host_src() { return host_src_.data(); }
  unsigned char* host_dst() { return host_dst_.data(); }

  // Every buffer that can be read safely.
  std::vector<std::pair<void*, std::size_t>> all_regions() {
    // The order is part of the contract: snapshots are indexed by it, difference_from prints the
    // index as the region number, and InjectionTest takes entry 0 to be dev_. Add new buffers at
    // the end.
    return {{dev_, kSize},
            {other_, kSize},
            {host_src_.data(), kSize},
            {host_dst_.data(), kSize},
            {host_probe_.data(), kSize}};
  }

  std::vector<Bytes> snapshot() {
    std::vector<Bytes> snapshot;
    // Reading a device region synchronises first, so taking a snapshot carries out whatever is
    // queued on the current device. Tests that look at pending work must use device_now instead.
    for (const auto& region : all_regions()) snapshot.push_back(read_bytes(region.first, region.second));
    return snapshot;
  }

  // `snapshot` as it should look after `bytes` are written at `at`, which must lie in one region.
  std::vector<Bytes> patched(std::vector<Bytes> snapshot, const void* at, const Bytes& bytes) {
    const auto regions = all_regions();
    const auto p = reinterpret_cast<std::uintptr_t>(at);
    for (std::size_t r = 0; r < regions.size(); ++r) {
      const auto base = reinterpret_cast<std::uintptr_t>(regions[r].first);
      // The end is compared with <=, so a patch may reach the last byte of a region. For 64 bytes
      // at dev_ + 16 the match is region 0, and elements 16 to 79 of its copy are replaced; the
      // snapshot came in by value, so the caller's own one stays as it was.
      if (p >= base && p + bytes.size() <= base + regions[r].second) {
        std::copy(bytes.begin(), bytes.end(), snapshot[r].begin() + static_cast<std::ptrdiff_t>(p - base));
        return snapshot;
      }
    }
    // A target outside the regions is a mistake in the test itself. The failure is recorded and
    // the snapshot goes back unpatched, so the caller can carry on to its own checks.
    ADD_FAILURE() << "patch target lies in no region";
    return snapshot;
  }

  // Empty when the buffers hold `expected`, else the first differing byte, which is easier to read than two dumps.
  std::string difference_from(const std::vector<Bytes>& expected) {
    // The new snapshot synchronises, so accepted device work has landed before the comparison.
    // `expected` must come from snapshot() or patched(), because it is indexed with the regions
    // and sizes found here without a check of its own.
    const auto actual = snapshot();
    for (std::size_t r = 0; r < actual.size(); ++r) {
      for (std::size_t i = 0; i < actual[r].size(); ++i) {
        // The two numbers tell where a stray byte came from. "region 0 byte 16: 115 instead of
        // 113" means that dev_ holds what belongs in host_src_, since 16 * 7 is 112 and the two
        // patterns start at 1 and 3.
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
  // This address dangles from the moment allocate() returns, by design. Allocating device memory
  // later in a test may bring it back to life, so the probes for freed memory rely on nothing
  // being allocated in between.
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
    // The wrapper is needed because an ASSERT inside allocate() would end only that method.
    // Without it the test body would run with null device pointers.
    ASSERT_NO_FATAL_FAILURE(arena_.allocate());
    CudaEmuTest::SetUp();
  }
  void TearDown() override {
    // The buffers are freed before the base class changes the device count. The frees need a
    // working device, so a test that raises a sticky fault has to reset the emulator before it
    // ends, as StickyErrorTest does; the next SetUp would come too late, because it too allocates
    // before it resets.
    arena_.release();
    CudaEmuTest::TearDown();
  }
  Arena arena_;
};

template <typename Param>
class ArenaParamTest : public ArenaTest, public ::testing::WithParamInterface<Param> {};

// ---------------------------------------------------------------------------------------------------------------
// cudaMemcpy range checks

enum class Side { kDst, kSrc };

struct CopyCase {
  // Kind, side and placement together form the test's name, so a combination may appear only once
  // in copy_cases().
  cudaMemcpyKind kind;
  Side probed;  // the side placed by `where`; the other side is a valid buffer of the kind's other space
  Where where;
  cudaError_t expected;
};

// The list has 28 cases from four device sides with seven placements, 12 from four host sides with
// three, 12 for Default and one for the unknown kind. The first two groups never meet, because a
// given kind has each of its sides listed either as a device side or as a host side.
std::vector<CopyCase> copy_cases() {
  std::vector<CopyCase> cases;
  // An explicit kind checks each of its device sides: only a range wholly inside one live allocation passes.
  const std::pair<cudaMemcpyKind, Side> device_sides[] = {{cudaMemcpyHostToDevice, Side::kDst},
                                                          {cudaMemcpyDeviceToHost, Side::kSrc},
                                                          {cudaMemcpyDeviceToDevice, Side::kDst},
                                                          {cudaMemcpyDeviceToDevice, Side::kSrc}};
  const std::pair<Where, cudaError_t> placements[] = {{Where::kInside, cudaSuccess},
                                                      {Where::kAtEnd, cudaSuccess},
                                                      {Where::kPastEnd, cudaErrorInvalidValue},
                                                      {Where::kFreed, cudaErrorInvalidValue},
                                                      {Where::kBetween, cudaErrorInvalidValue},
                                                      {Where::kNull, cudaErrorInvalidValue},
                                                      {Where::kHost, cudaErrorInvalidValue}};
  for (const auto& side : device_sides) {
    for (const auto& placement : placements) {
      // The kHost placement is in this group because an explicit kind does not adapt to the
      // pointers: HostToDevice with a host address as its destination has to be refused, although
      // the memory itself is valid.
      cases.push_back({side.first, side.second, placement.first, placement.second});
    }
  }
  // A host side must be host memory: device memory is out of the host's reach, and NULL is nobody's.
  const std::pair<cudaMemcpyKind, Side> host_sides[] = {{cudaMemcpyHostToDevice, Side::kSrc},
                                                        {cudaMemcpyDeviceToHost, Side::kDst},
                                                        {cudaMemcpyHostToHost, Side::kDst},
                                                        {cudaMemcpyHostToHost, Side::kSrc}};
  for (const auto& side : host_sides) {
    cases.push_back({side.first, side.second, Where::kHost, cudaSuccess});
    // This is valid, live device memory on the side that should be host memory. It proves that the
    // host side is checked at all, where a plain memcpy would fault on the address instead of
    // returning an error.
    cases.push_back({side.first, side.second, Where::kInside, cudaErrorInvalidValue});
    cases.push_back({side.first, side.second, Where::kNull, cudaErrorInvalidValue});
  }
  // Default takes a side in device memory, allocated or not, as device, any other as host. A host pointer that is
  // no buffer (NULL aside) would be dereferenced, so it has no case.
  for (const Side side : {Side::kDst, Side::kSrc}) {
    // The peer of a Default case is a host buffer, so this case is a copy from the host when the
    // destination is probed and a copy to the host when the source is. With kHost as the placement
    // both sides are host memory.
    cases.push_back({cudaMemcpyDefault, side, Where::kInside, cudaSuccess});
    cases.push_back({cudaMemcpyDefault, side, Where::kAtEnd, cudaSuccess});
    cases.push_back({cudaMemcpyDefault, side, Where::kPastEnd, cudaErrorInvalidValue});
    cases.push_back({cudaMemcpyDefault, side, Where::kFreed, cudaErrorInvalidValue});
    cases.push_back({cudaMemcpyDefault, side, Where::kBetween, cudaErrorInvalidValue});
    cases.push_back({cudaMemcpyDefault, side, Where::kHost, cudaSuccess});
  }
  // An unknown direction is rejected even when both ranges are valid.
  cases.push_back({kBadKind, Side::kDst, Where::kInside, cudaErrorInvalidMemcpyDirection});
  return cases;
}

std::string copy_case_name(const ::testing::TestParamInfo<CopyCase>& info) {
  // A case reads, for example, "HostToDevice_dst_past_end". The side is part of the name because
  // DeviceToDevice and HostToHost use the same placements on both sides.
  return std::string(kind_name(info.param.kind)) + (info.param.probed == Side::kDst ? "_dst_" : "_src_") +
         where_name(info.param.where);
}

using CopyRangeTest = ArenaParamTest<CopyCase>;

// Whether `kind` wants device memory on `side`; Default, whose spaces follow the pointers, gets host peers.
bool device_side(cudaMemcpyKind kind, Side side) {
  // DeviceToDevice is the one kind that has a device on both sides. Every other kind is settled by
  // the comparison below, in which Default and kBadKind match nothing and so get host peers on
  // both sides.
  if (kind == cudaMemcpyDeviceToDevice) return true;
  return side == Side::kDst ? kind == cudaMemcpyHostToDevice : kind == cudaMemcpyDeviceToHost;
}

TEST_P(CopyRangeTest, CopiesOnlyValidRanges) {
  const CopyCase& c = GetParam();
  // Only one side of the copy is in question, so the other one is a range that is known to be
  // valid for the kind. Device peers come from other() and probes from dev(), which keeps the two
  // ranges of a device-to-device case apart.
  void* peer_dst = device_side(c.kind, Side::kDst) ? arena_.other() + 16 : arena_.host_dst() + 16;
  const void* peer_src = device_side(c.kind, Side::kSrc) ? arena_.other() + 16 : arena_.host_src() + 16;
  void* dst = c.probed == Side::kDst ? arena_.probe(c.where) : peer_dst;
  const void* src = c.probed == Side::kSrc ? arena_.probe(c.where) : peer_src;

  // The arena is recorded before the call. For a refused copy this stays the expectation as it is,
  // so the test checks not only the error code but also that no byte of any buffer has changed.
  auto expected = arena_.snapshot();
  // The source is read only when the copy should succeed. In the refused cases it may be null,
  // freed or past the end, and reading it here would fault or fail before the call under test is
  // made.
  if (c.expected == cudaSuccess) {
    const Bytes source = read_bytes(src, Arena::kCount);
    // If both ranges held the same bytes, a copy that did nothing would pass. The arena's patterns
    // keep them apart, and this check catches a change to the patterns or offsets that breaks
    // that.
    ASSERT_NE(read_bytes(dst, Arena::kCount), source) << "the copy would not be observable";
    expected = arena_.patched(expected, dst, source);
  }
  EXPECT_EQ(cudaMemcpy(dst, src, Arena::kCount, c.kind), c.expected);
  EXPECT_EQ(arena_.difference_from(expected), "");
}

// gtest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// CopyCase; without it a failing case would be shown as raw bytes. The index 0 given to
// TestParamInfo is a filler that copy_case_name does not read.
void PrintTo(const CopyCase& c, std::ostream* os) {
  *os << copy_case_name(::testing::TestParamInfo<CopyCase>(c, 0)) << ", expects error " << static_cast<int>(c.expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CopyRangeTest, ::testing::ValuesIn(copy_cases()), copy_case_name);

TEST_F(CudaEmuTest, ZeroCountCopyChecksNothing) {
  // The count has to be looked at before anything else: kBadKind is refused for 64 bytes in
  // CopyRangeTest but must succeed here for none, and the null pointers must not be refused
  // either.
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
  // Both directions are needed. From 0 to 32 the 128 bytes overlap at 32 to 127, and a loop going
  // upwards would overwrite source bytes before reading them; from 32 to 0 a loop going downwards
  // would do the same.
  for (const Overlap o : {Overlap{0, 32}, Overlap{32, 0}}) {
    SCOPED_TRACE(std::to_string(o.from) + " -> " + std::to_string(o.to));
    // The source is read before the copy is issued, so the expectation holds the original 128
    // bytes even where the destination covers them. The second round starts from what the first
    // one left, which is why the snapshot is taken inside the loop.
    const auto expected =
        arena_.patched(arena_.snapshot(), arena_.dev() + o.to, read_bytes(arena_.dev() + o.from, 128));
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
  // 0x7A5 cut down to its low byte is 0xA5, so an accepted memset leaves 64 bytes of 0xA5 and
  // nothing else changed. For a refused placement the unpatched snapshot remains the expectation.
  if (c.expected == cudaSuccess) expected = arena_.patched(expected, target, Bytes(Arena::kCount, 0xA5));
  // Only the low byte of the value counts, as with memset.
  EXPECT_EQ(cudaMemset(target, 0x7A5, Arena::kCount), c.expected);
  EXPECT_EQ(arena_.difference_from(expected), "");
}

void PrintTo(const MemsetCase& c, std::ostream* os) {
  *os << where_name(c.where) << ", expects error " << static_cast<int>(c.expected);
}

INSTANTIATE_TEST_SUITE_P(Placements, MemsetRangeTest,
                         ::testing::Values(MemsetCase{Where::kInside, cudaSuccess},
                                           MemsetCase{Where::kAtEnd, cudaSuccess},
                                           MemsetCase{Where::kPastEnd, cudaErrorInvalidValue},
                                           MemsetCase{Where::kFreed, cudaErrorInvalidValue},
                                           MemsetCase{Where::kBetween, cudaErrorInvalidValue},
                                           MemsetCase{Where::kNull, cudaErrorInvalidValue},
                                           MemsetCase{Where::kHost, cudaErrorInvalidValue}),
                         [](const ::testing::TestParamInfo<MemsetCase>& info) { return where_name(info.param.where); });

// As with the copy, a count of zero succeeds before the pointer is looked at; the same null
// pointer is refused for 64 bytes in MemsetRangeTest.
TEST_F(CudaEmuTest, ZeroCountMemsetChecksNothing) { EXPECT_EQ(cudaMemset(nullptr, 0, 0), cudaSuccess); }

// ---------------------------------------------------------------------------------------------------------------
// kesto_cuda_emu_is_device_range

enum class Anchor { kDev, kFreed, kHost, kNull };

struct RangeCase {
  const char* name;
  Anchor anchor;
  // The offset is signed so that a case can start before its anchor, and it is applied through
  // shifted(), as several cases point outside the allocation.
  std::ptrdiff_t offset;
  std::size_t size;
  bool expected;
};

using DeviceRangeTest = ArenaParamTest<RangeCase>;

// The expected rule is that the start and the end both lie within one live allocation, with its
// end address included. So 255 + 1 = 256 passes and 256 + 1 = 257 does not, while an empty range
// passes at 256 but not at 257. Emptiness is no free pass: a freed or null address is refused even
// for size 0.
TEST_P(DeviceRangeTest, MatchesLiveAllocations) {
  const RangeCase& c = GetParam();
  unsigned char host[16] = {};
  const void* anchor = nullptr;
  switch (c.anchor) {
    case Anchor::kDev:
      anchor = arena_.dev();
      break;
    case Anchor::kFreed:
      anchor = arena_.freed();
      break;
    case Anchor::kHost:
      anchor = host;
      break;
    // The anchor stays null here, and with the offset 0 the probe is the null pointer itself.
    case Anchor::kNull:
      break;
  }
  EXPECT_EQ(kesto_cuda_emu_is_device_range(shifted(anchor, c.offset), c.size) != 0, c.expected);
}

constexpr auto kArenaSize = static_cast<std::ptrdiff_t>(Arena::kSize);

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Ranges, DeviceRangeTest,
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

// The first check ties the enumerator in the header to its number, and the other two tie it to its
// strings. They are compared by content, so the emulator is free to return any pointer. For an
// unlisted code the name and the text are the same phrase.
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
        ErrorCase{cudaErrorCudartUnloading, 4, "cudaErrorCudartUnloading", "driver shutting down"},
        ErrorCase{cudaErrorInvalidDevicePointer, 17, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
        ErrorCase{cudaErrorInvalidMemcpyDirection, 21, "cudaErrorInvalidMemcpyDirection",
                  "invalid copy direction for memcpy"},
        ErrorCase{cudaErrorInsufficientDriver, 35, "cudaErrorInsufficientDriver",
                  "CUDA driver version is insufficient for CUDA runtime version"},
        ErrorCase{cudaErrorNoDevice, 100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
        ErrorCase{cudaErrorInvalidDevice, 101, "cudaErrorInvalidDevice", "invalid device ordinal"},
        ErrorCase{cudaErrorInvalidResourceHandle, 400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
        ErrorCase{cudaErrorIllegalAddress, 700, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
        ErrorCase{cudaErrorHostMemoryAlreadyRegistered, 712, "cudaErrorHostMemoryAlreadyRegistered",
                  "part or all of the requested memory range is already mapped"},
        ErrorCase{cudaErrorHostMemoryNotRegistered, 713, "cudaErrorHostMemoryNotRegistered",
                  "pointer does not correspond to a registered memory region"},
        ErrorCase{cudaErrorUnknown, 999, "cudaErrorUnknown", "unknown error"},
        ErrorCase{kUnlistedError, 5, "unrecognized error code", "unrecognized error code"},
        ErrorCase{kUnlistedHighError, 1000, "unrecognized error code", "unrecognized error code"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return "code" + std::to_string(info.param.number); });

// The kinds are passed across the C API as plain integers, so their values belong to the ABI.
static_assert(cudaMemcpyHostToHost == 0 && cudaMemcpyHostToDevice == 1 && cudaMemcpyDeviceToHost == 2 &&
                  cudaMemcpyDeviceToDevice == 3 && cudaMemcpyDefault == 4,
              "cudaMemcpyKind values differ from the published runtime");

// ---------------------------------------------------------------------------------------------------------------
// Allocation

TEST_F(CudaEmuTest, MallocOfZeroBytesGivesNull) {
  int sentinel = 0;
  // The pointer starts out non-null so that the test can tell a null that cudaMalloc wrote from a
  // variable it left alone.
  void* p = &sentinel;
  EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
  EXPECT_EQ(p, nullptr);
  // The number is absolute and not relative to an earlier reading, so a test that leaves a device
  // block behind makes this one fail when both run in one process.
  EXPECT_EQ(kesto_cuda_emu_live_allocations(), 0u);
}

TEST_F(CudaEmuTest, MallocRejectsNullOutAndImpossibleSize) {
  EXPECT_EQ(cudaMalloc(nullptr, 64), cudaErrorInvalidValue);
  void* p = nullptr;
  // Rounding this size up or adding a guard gap to it would overflow and could turn it into a
  // small request that succeeds. It has to be refused as out of memory, with no trace in the
  // bookkeeping.
  EXPECT_EQ(cudaMalloc(&p, SIZE_MAX), cudaErrorMemoryAllocation);
  EXPECT_EQ(kesto_cuda_emu_live_allocations(), 0u);
  EXPECT_EQ(kesto_cuda_emu_live_bytes(), 0u);
}

TEST_F(CudaEmuTest, MallocTracksAlignedUsableAllocations) {
  // The sizes cover a single byte, one byte on either side of 4096 and 4096 itself, where rounding
  // to pages would go wrong, and one block of many pages.
  const std::size_t sizes[] = {1, 4095, 4096, 4097, std::size_t{1} << 20};
  std::vector<void*> blocks;
  std::size_t total = 0;
  bool all_page_aligned = true;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, size), cudaSuccess);
    blocks.push_back(p);
    total += size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u) << "the runtime promises 256-byte alignment";
    // The flag stays true only while every base seen so far is a multiple of 4096. One base off a
    // page boundary is enough for the check after the loop, so the test does not fix which size
    // gets it.
    all_page_aligned = all_page_aligned && reinterpret_cast<std::uintptr_t>(p) % 4096 == 0;
    EXPECT_EQ(kesto_cuda_emu_live_allocations(), blocks.size());
    // Live bytes are counted as requested, without rounding or gaps: after the first two blocks
    // the total has to be 1 + 4095 = 4096.
    EXPECT_EQ(kesto_cuda_emu_live_bytes(), total);
    EXPECT_NE(kesto_cuda_emu_is_device_range(p, size), 0);
    // Writing every byte lets the sanitizers catch an allocation smaller than promised.
    EXPECT_EQ(cudaMemset(p, 0, size), cudaSuccess);
    // The memset is only queued until the stream is synchronised. Without this call the bytes
    // would be written at some later point, and an error would no longer show up next to the size
    // that caused it.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  // Code that needs more alignment than the runtime promises must find out here, not on a GPU.
  EXPECT_FALSE(all_page_aligned) << "every base was page aligned: over-alignment would hide such code";
  for (void* p : blocks) EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_live_allocations(), 0u);
  EXPECT_EQ(kesto_cuda_emu_live_bytes(), 0u);
}

TEST_F(CudaEmuTest, FreeAcceptsNullAndRejectsAllButLiveBases) {
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 128), cudaSuccess);
  int host = 0;
  // Neither address is the base of an allocation: one points a byte into a live block, the other
  // at a host variable. Both have to be refused by lookup, since neither has anything that could
  // be released.
  for (void* bad : {shifted(p, 1), static_cast<void*>(&host)}) {
    EXPECT_EQ(cudaFree(bad), cudaErrorInvalidValue);
    EXPECT_EQ(kesto_cuda_emu_live_allocations(), 1u) << "a rejected free must not release anything";
  }
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  // The second free must find the block gone. Nothing is allocated between the two calls, so the
  // address cannot have been handed out again, in which case the free would rightly succeed.
  EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);
  EXPECT_EQ(kesto_cuda_emu_live_allocations(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Devices

struct DeviceCountCase {
  int count;
  bool accepted;
};

// A control sets the number of devices; cudaSetDevice takes exactly the devices there are, and a refused ordinal
// leaves the current device alone.
TEST_F(CudaEmuTest, DevicesAreThoseTheControlSet) {
  for (const DeviceCountCase c : {DeviceCountCase{1, true}, DeviceCountCase{2, true}, DeviceCountCase{16, true},
                                  DeviceCountCase{0, false}, DeviceCountCase{17, false}}) {
    SCOPED_TRACE(c.count);
    // Each round starts from two devices, so that a refused count has a known state to leave
    // alone. After 0 or 17 the checks below still expect two devices.
    ASSERT_EQ(kesto_cuda_emu_set_device_count(2), 0);
    EXPECT_EQ(kesto_cuda_emu_set_device_count(c.count), c.accepted ? 0 : -1);
    const int devices = c.accepted ? c.count : 2;
    int count = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, devices);
    // Ordinals start at 0, so the last valid one is devices - 1: 15 for a count of 16. The loop
    // after it tries the first ordinal beyond that and a negative one.
    EXPECT_EQ(cudaSetDevice(devices - 1), cudaSuccess);
    for (const int bad : {devices, -1}) EXPECT_EQ(cudaSetDevice(bad), cudaErrorInvalidDevice) << bad;
    // The start value -7 is neither an ordinal nor the -1 that stands for no device, so a call
    // that writes nothing cannot pass by chance.
    int current = -7;
    EXPECT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, devices - 1);
    // The next round sets the count to two, so the thread goes back to a device that exists under
    // every count before that happens.
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  }
  EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetDeviceCount(nullptr), cudaErrorInvalidValue);
}

struct FirstCallCase {
  const char* name;
  // It is a plain function pointer, so the lambdas in the table cannot capture anything; each one
  // judges its own result and reports it through the return value.
  bool (*call)();  // true when the call behaved as expected
  bool gives_a_device;
};

// A thread has no current device, and so no context for cuFile to work in, until its first runtime call makes device
// 0 current; the error texts are no runtime calls in that sense.
class FirstCallTest : public CudaEmuParamTest<FirstCallCase> {};

TEST_P(FirstCallTest, GivesAThreadDeviceZero) {
  const FirstCallCase& c = GetParam();
  int before = -7;
  int after = -7;
  bool behaved = false;
  // Whether the runtime has started is a fact about the process, and earlier tests may have
  // started it already. So a call that must not start it is checked against this earlier reading,
  // while the other calls are expected to leave it at 1.
  const int initialised = kesto_cuda_emu_runtime_initialised();
  // A new thread is needed because the test's own thread may have had a device since an earlier
  // test. Asking the emulator for the current device is no runtime call, or the first reading
  // would already be 0. The join makes the three variables safe to read afterwards.
  std::thread fresh([&] {
    before = kesto_cuda_emu_current_device();
    behaved = c.call();
    after = kesto_cuda_emu_current_device();
  });
  fresh.join();
  EXPECT_EQ(before, -1);
  EXPECT_TRUE(behaved);
  EXPECT_EQ(after, c.gives_a_device ? 0 : -1);
  EXPECT_EQ(kesto_cuda_emu_runtime_initialised(), c.gives_a_device ? 1 : initialised);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FirstCallTest,
    ::testing::Values(FirstCallCase{"get_device",
                                    [] {
                                      int d = -1;
                                      return cudaGetDevice(&d) == cudaSuccess && d == 0;
                                    },
                                    true},
                      FirstCallCase{"free_null", [] { return cudaFree(nullptr) == cudaSuccess; }, true},
                      FirstCallCase{"malloc_zero",
                                    [] {
                                      void* p = nullptr;
                                      return cudaMalloc(&p, 0) == cudaSuccess;
                                    },
                                    true},
                      FirstCallCase{"empty_copy",
                                    [] { return cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyDefault) == cudaSuccess; },
                                    true},
                      FirstCallCase{"device_synchronize", [] { return cudaDeviceSynchronize() == cudaSuccess; }, true},
                      FirstCallCase{"error_string",
                                    [] { return std::strcmp(cudaGetErrorString(cudaSuccess), "no error") == 0; },
                                    false}),
    [](const ::testing::TestParamInfo<FirstCallCase>& info) { return std::string(info.param.name); });

TEST_F(CudaEmuTest, EachThreadHasItsOwnCurrentDevice) {
  ASSERT_EQ(kesto_cuda_emu_set_device_count(2), 0);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  int other = -7;
  // The thread is a temporary that is joined in the same statement, so `other` is written before
  // the next line reads it.
  std::thread([&] { EXPECT_EQ(cudaGetDevice(&other), cudaSuccess); }).join();
  EXPECT_EQ(other, 0) << "a new thread inherited the device of the thread that started it";
  EXPECT_EQ(kesto_cuda_emu_current_device(), 1);
}

TEST_F(CudaEmuTest, AllocationsBelongToTheDeviceCurrentWhenMade) {
  ASSERT_EQ(kesto_cuda_emu_set_device_count(3), 0);
  std::vector<void*> blocks;
  // The order 2, 0, 1 keeps the position of a block from matching its ordinal, so a mix-up between
  // allocation order and device would show.
  for (const int device : {2, 0, 1}) {
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 512), cudaSuccess);
    blocks.push_back(p);
  }
  EXPECT_EQ(kesto_cuda_emu_device_of(blocks[0]), 2);
  // The address is the last of the 512 bytes, so ownership has to be found for the whole block and
  // not only for its base.
  EXPECT_EQ(kesto_cuda_emu_device_of(static_cast<unsigned char*>(blocks[1]) + 511), 0);
  EXPECT_EQ(kesto_cuda_emu_device_of(blocks[2]), 1);
  int host = 0;
  EXPECT_EQ(kesto_cuda_emu_device_of(&host), -1);
  // Device 1 is current here, yet the blocks of devices 2 and 0 are freed as well: a free depends
  // on the address and not on the current device.
  for (void* p : blocks) EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_device_of(blocks[0]), -1) << "freed";
}

// ---------------------------------------------------------------------------------------------------------------
// Stream order

constexpr std::size_t kSpan = 32;

// Device work the runtime queues on the legacy default stream.
enum class Work { memset, host_to_device, device_to_device };
// Where the stream is synchronised.
enum class Point {
  copy_to_host,
  device_synchronize,
  stream_synchronize_null,
  stream_synchronize_legacy,
  free,
  next_copy_from_host
};

const char* work_name(Work work) {
  switch (work) {
    case Work::memset:
      return "memset";
    case Work::host_to_device:
      return "host_to_device";
    case Work::device_to_device:
      return "device_to_device";
  }
  return "?";
}

const char* point_name(Point point) {
  switch (point) {
    case Point::copy_to_host:
      return "copy_to_host";
    case Point::device_synchronize:
      return "device_synchronize";
    case Point::stream_synchronize_null:
      return "stream_synchronize_null";
    case Point::stream_synchronize_legacy:
      return "stream_synchronize_legacy";
    case Point::free:
      return "free";
    case Point::next_copy_from_host:
      return "next_copy_from_host";
  }
  return "?";
}

// Issues `work` on kSpan bytes of the arena's device buffer and gives what they hold once it is done. The source of a
// copy from the host is overwritten as soon as the call returns: the runtime has read it by then.
Bytes issue(Work work, Arena& arena) {
  switch (work) {
    case Work::memset:
      // The arena's pattern in dev() starts 1, 8, 15, so 32 bytes of 0x3C are sure to differ from
      // it, which the caller checks.
      EXPECT_EQ(cudaMemset(arena.dev(), 0x3C, kSpan), cudaSuccess);
      return Bytes(kSpan, 0x3C);
    case Work::host_to_device: {
      // The bytes are kept before the call because the source is wiped afterwards. Reading host
      // memory does not synchronise, so this leaves the stream alone.
      const Bytes source = read_bytes(arena.host_src(), kSpan);
      EXPECT_EQ(cudaMemcpy(arena.dev(), arena.host_src(), kSpan, cudaMemcpyHostToDevice), cudaSuccess);
      // If the emulator read the source only when the queued copy is carried out, the device would
      // receive these zeros and the comparison in the test would fail.
      std::memset(arena.host_src(), 0, kSpan);
      return source;
    }
    case Work::device_to_device:
      EXPECT_EQ(cudaMemcpy(arena.dev(), arena.other(), kSpan, cudaMemcpyDeviceToDevice), cudaSuccess);
      // read_bytes would synchronise here and so carry out the very copy that the caller needs to
      // find still queued. device_now is enough, because nothing queued writes to other().
      return device_now(arena.other(), kSpan);
  }
  return {};
}

// Synchronises the stream at `point`; gives the operations the point itself leaves queued.
std::size_t synchronise(Point point, Arena& arena, void* spare) {
  switch (point) {
    case Point::copy_to_host:
      // The copy reads other() and not the range under test, so the earlier work gets done because
      // of stream order and not because the copy depends on its result. Nothing stays queued, as
      // the copy itself is complete on return.
      EXPECT_EQ(cudaMemcpy(arena.host_dst(), arena.other(), 8, cudaMemcpyDeviceToHost), cudaSuccess);
      return 0;
    case Point::device_synchronize:
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      return 0;
    case Point::stream_synchronize_null:
      EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
      return 0;
    case Point::stream_synchronize_legacy:
      EXPECT_EQ(cudaStreamSynchronize(cudaStreamLegacy), cudaSuccess);
      return 0;
    case Point::free:
      // The freed block has nothing to do with the queued work, and the free still has to wait for
      // the whole stream.
      EXPECT_EQ(cudaFree(spare), cudaSuccess);
      return 0;
    case Point::next_copy_from_host:
      // The earlier work is done, but the device side of this new copy joins the queue, hence the
      // 1. It writes to other(), so it leaves the range under test alone.
      EXPECT_EQ(cudaMemcpy(arena.other(), arena.host_dst(), 8, cudaMemcpyHostToDevice), cudaSuccess);
      return 1;
  }
  return 0;
}

struct OrderCase {
  Work work;
  Point point;
};

using StreamOrderTest = ArenaParamTest<OrderCase>;

TEST_P(StreamOrderTest, QueuedWorkIsDoneWhereTheStreamIsSynchronised) {
  const OrderCase& c = GetParam();
  void* spare = nullptr;
  // The block is allocated for every case, though only the free case uses it as its point, and it
  // is allocated before the work is issued so that no other runtime call comes between the work
  // and the check that it is pending.
  ASSERT_EQ(cudaMalloc(&spare, 64), cudaSuccess);
  const Bytes before = device_now(arena_.dev(), kSpan);
  const Bytes after = issue(c.work, arena_);
  ASSERT_NE(before, after) << "the work would not be observable";
  // Both this reading and the pending count go through the emulator's controls, which do not move
  // the stream along. Any runtime call placed here could do the work early and spoil the check.
  EXPECT_EQ(device_now(arena_.dev(), kSpan), before) << "done before the stream was synchronised";
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 1u);
  const std::size_t left = synchronise(c.point, arena_, spare);
  EXPECT_EQ(device_now(arena_.dev(), kSpan), after);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), left);
  // For the free point the block is already gone, and freeing it again would be refused.
  if (c.point != Point::free) {
    EXPECT_EQ(cudaFree(spare), cudaSuccess);
  }
}

std::vector<OrderCase> order_cases() {
  // The cases are the full product of three kinds of work and six points, 18 in all.
  std::vector<OrderCase> cases;
  for (const Work work : {Work::memset, Work::host_to_device, Work::device_to_device}) {
    for (const Point point : {Point::copy_to_host, Point::device_synchronize, Point::stream_synchronize_null,
                              Point::stream_synchronize_legacy, Point::free, Point::next_copy_from_host}) {
      cases.push_back({work, point});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(WorkAndPoints, StreamOrderTest, ::testing::ValuesIn(order_cases()),
                         [](const ::testing::TestParamInfo<OrderCase>& info) {
                           return std::string(work_name(info.param.work)) + "_until_" + point_name(info.param.point);
                         });

// Queued work is done in the order it was issued; a copy within device memory copies what the work before it made.
TEST_F(ArenaTest, QueuedWorkIsDoneInIssueOrder) {
  unsigned char* dev = arena_.dev();
  EXPECT_EQ(cudaMemset(dev, 1, 16), cudaSuccess);
  EXPECT_EQ(cudaMemset(dev + 4, 2, 4), cudaSuccess);
  // At this point in the order bytes 0 to 7 hold 1 1 1 1 2 2 2 2, and the copy puts the same into
  // 8 to 15. Done before the second memset, it would give only ones there; done when issued, it
  // would copy the arena's old pattern. The last memset then replaces the final 2 with a 3.
  EXPECT_EQ(cudaMemcpy(dev + 8, dev, 8, cudaMemcpyDeviceToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemset(dev + 15, 3, 1), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 4u);
  EXPECT_EQ(read_bytes(dev, 16), (Bytes{1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 2, 2, 2, 3}));
}

// The handles just above cudaStreamLegacy and cudaStreamPerThread name no stream.
TEST_F(ArenaTest, AnUnknownStreamIsRefusedWithoutSynchronising) {
  EXPECT_EQ(cudaMemset(arena_.dev(), 0, 8), cudaSuccess);
  const auto unknown = reinterpret_cast<cudaStream_t>(std::uintptr_t{3});
  // The handle has to be checked before any synchronising is done, so that the refused call leaves
  // the memset in the queue.
  EXPECT_EQ(cudaStreamSynchronize(unknown), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 1u) << "a refused synchronisation did the work";
}

// Each device has a legacy default stream of its own: synchronising one leaves the work of another queued.
TEST_F(CudaEmuTest, EachDeviceHasItsOwnStream) {
  ASSERT_EQ(kesto_cuda_emu_set_device_count(2), 0);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
  ASSERT_EQ(cudaMemset(p, 0x5A, 64), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // The zeros rest on a fresh block of the emulator reading as zero, since nothing has written to
  // this one yet. The real runtime makes no such promise for cudaMalloc, so other code must not
  // rely on it.
  EXPECT_EQ(device_now(p, 64), Bytes(64, 0)) << "device 0's synchronisation did device 1's work";
  // The memset went to the stream of device 1, the device current when it was issued, so that
  // device must be made current again before cudaDeviceSynchronize can reach it.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(device_now(p, 64), Bytes(64, 0x5A));
  EXPECT_EQ(cudaFree(p), cudaSuccess);
}

// ---------------------------------------------------------------------------------------------------------------
// Device memory is out of the host's reach

constexpr int kFaultedAtTheDeviceAddress = 42;
constexpr int kFaultedElsewhere = 43;
// The child exits with this when the access went through without a signal. The three values are
// distinct from each other and from the usual statuses 0 and 1.
constexpr int kNoFault = 44;

// The device range a child's fault handler expects its fault in.
std::uintptr_t g_fault_begin = 0;
// The end is exclusive. The range is held in globals because a signal handler gets no argument of
// the caller's choosing, and it is set only in the child, so the test process keeps both at 0.
std::uintptr_t g_fault_end = 0;

void on_fault(int, siginfo_t* info, void*) {
  // The handler must not return, as the faulting instruction would then run again and fault
  // forever. It leaves by _exit, which is allowed in a signal handler and skips exit handlers and
  // output buffers inherited from the test process.
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  ::_exit(address >= g_fault_begin && address < g_fault_end ? kFaultedAtTheDeviceAddress : kFaultedElsewhere);
}

enum class Access { read, write };

// Runs `access` of the first byte of `dev` in a child whose SIGSEGV handler reports where the fault hit; returns
// the child's exit status, or -1 when it did not exit.
int status_of_host_access(void* dev, std::size_t size, Access access) {
  // The fault is taken in a child process so that it cannot end the test run. The handler is
  // installed after the fork, which leaves the signal handling of the test process as it was.
  const pid_t child = ::fork();
  if (child == 0) {
    g_fault_begin = reinterpret_cast<std::uintptr_t>(dev);
    g_fault_end = g_fault_begin + size;
    struct sigaction handler = {};
    handler.sa_sigaction = on_fault;
    // Without this flag the kernel would call the handler with the signal number alone, and there
    // would be no fault address to read.
    handler.sa_flags = SA_SIGINFO;
    sigemptyset(&handler.sa_mask);
    ::sigaction(SIGSEGV, &handler, nullptr);
    // The volatile qualifier keeps the compiler from dropping an access whose result is not used;
    // in the read case the cast to void is all that is done with the value.
    volatile unsigned char* byte = static_cast<unsigned char*>(dev);
    if (access == Access::read) {
      static_cast<void>(*byte);
    } else {
      *byte = 1;
    }
    ::_exit(kNoFault);
  }
  // Only the parent gets here, as the child leaves by _exit whether it faulted or not.
  int status = 0;
  // A child that was killed by a signal has no exit status, so it counts as -1, which none of the
  // expected values equals.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(CudaEmuTest, AHostAccessToDeviceMemoryFaults) {
  void* dev = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, 4096), cudaSuccess);
  for (const Access access : {Access::read, Access::write}) {
    SCOPED_TRACE(access == Access::read ? "read" : "write");
    // The exact status matters: a crash for another reason, at another address, gives
    // kFaultedElsewhere and fails the test just as an access that went through does.
    EXPECT_EQ(status_of_host_access(dev, 4096, access), kFaultedAtTheDeviceAddress);
  }
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

// ---------------------------------------------------------------------------------------------------------------
// Sticky errors

struct StickyCase {
  const char* name;
  cudaError_t (*call)(Arena& arena);
};

using StickyErrorTest = ArenaParamTest<StickyCase>;

// After a fault every call that uses the device reports it, and the work queued when it struck is lost; a reset of
// the emulator ends it.
TEST_P(StickyErrorTest, EveryDeviceCallReportsTheFaultUntilReset) {
  // The memset is queued and not synchronised, so that there is work for the fault to wipe out.
  ASSERT_EQ(cudaMemset(arena_.dev(), 0x77, 16), cudaSuccess);
  kesto_cuda_emu_fail_copy_sticky(1, cudaErrorIllegalAddress);
  EXPECT_EQ(cudaMemcpy(arena_.dev(), arena_.host_src(), 8, cudaMemcpyHostToDevice), cudaErrorIllegalAddress);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u) << "the queued work survived the fault";
  EXPECT_EQ(GetParam().call(arena_), cudaErrorIllegalAddress);
  // The call is made twice because an error that is reported once and then cleared would pass the
  // first check.
  EXPECT_EQ(GetParam().call(arena_), cudaErrorIllegalAddress) << "the error did not stick";
  int device = -1;
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess) << "selecting devices is no device work";
  // The reset has to happen inside the test, since the fixture frees the arena before the next
  // reset and those frees would report the fault.
  kesto_cuda_emu_reset_counters();
  EXPECT_EQ(GetParam().call(arena_), cudaSuccess);
  // The memset must have been dropped and not merely put off: the calls that synchronise after the
  // reset would otherwise have carried it out, leaving 16 bytes of 0x77.
  EXPECT_NE(device_now(arena_.dev(), 16), Bytes(16, 0x77));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, StickyErrorTest,
    ::testing::Values(StickyCase{"copy_to_host",
                                 [](Arena& a) { return cudaMemcpy(a.host_dst(), a.dev(), 8, cudaMemcpyDeviceToHost); }},
                      StickyCase{"memset", [](Arena& a) { return cudaMemset(a.other(), 0, 8); }},
                      StickyCase{"device_synchronize", [](Arena&) { return cudaDeviceSynchronize(); }},
                      StickyCase{"stream_synchronize", [](Arena&) { return cudaStreamSynchronize(nullptr); }},
                      StickyCase{"malloc_and_free",
                                 [](Arena&) {
                                   void* p = nullptr;
                                   const cudaError_t allocated = cudaMalloc(&p, 64);
                                   // The first error is passed on. While the fault is in force
                                   // cudaMalloc fails and there is nothing to free; after the
                                   // reset both calls have to succeed, and the block is gone
                                   // again.
                                   return allocated != cudaSuccess ? allocated : cudaFree(p);
                                 }}),
    [](const ::testing::TestParamInfo<StickyCase>& info) { return std::string(info.param.name); });

TEST_F(ArenaTest, AnInjectedErrorThatIsNotStickyFailsOneCopyOnly) {
  kesto_cuda_emu_fail_copy(1, cudaErrorIllegalAddress);
  EXPECT_EQ(cudaMemcpy(arena_.dev(), arena_.host_src(), 8, cudaMemcpyHostToDevice), cudaErrorIllegalAddress);
  // A sticky fault would show up here, as StickyErrorTest expects of the same call. The copy after
  // it then proves that the injection was used up by the first one.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(arena_.dev(), arena_.host_src(), 8, cudaMemcpyHostToDevice), cudaSuccess);
}

// ---------------------------------------------------------------------------------------------------------------
// Exit teardown

constexpr const char* kExitChild = "KESTO_CUDA_EMU_EXIT_CHILD";

// Runs at exit in the child, after the runtime's own teardown because it was registered before the runtime's first
// call: what the runtime answers then.
void report_after_teardown() {
  // Results are printed and not checked here, because the tests have finished by the time exit
  // handlers run; the parent process judges the line.
  void* p = nullptr;
  const cudaError_t malloc_result = cudaMalloc(&p, 64);
  // Freeing NULL succeeds while the runtime is up, so an error here can only come from the
  // teardown.
  const cudaError_t free_result = cudaFree(nullptr);
  std::printf("after teardown: torn_down=%d malloc=%d free=%d name=%s text=%s\n", kesto_cuda_emu_runtime_torn_down(),
              malloc_result, free_result, cudaGetErrorName(free_result), cudaGetErrorString(free_result));
  std::fflush(stdout);
}

TEST(CudaEmuExit, CallsAfterTheRuntimesTeardownAnswerThatItIsShuttingDown) {
  // The same test plays two parts. Started normally it runs its own binary again with the variable
  // set, and in that child it registers the handler, uses the runtime once and returns, so that
  // the interesting part happens at exit.
  if (std::getenv(kExitChild) != nullptr) {
    ASSERT_EQ(kesto_cuda_emu_runtime_initialised(), 0) << "a runtime call came before the child's exit handler";
    ASSERT_EQ(std::atexit(report_after_teardown), 0);
    void* p = nullptr;
    // This is the child's first runtime call, and it has to come after the atexit registration
    // above: exit handlers run in reverse order, so only then does the report run after the
    // runtime's teardown.
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    ASSERT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(kesto_cuda_emu_runtime_torn_down(), 0);
    return;
  }
  // /proc/self/exe is Linux's link to the running binary, so the child is this very program
  // wherever it was built. The filter limits it to this test, because another test run before it
  // would have started the runtime too early.
  const auto child = kesto_test::run_process(
      "/proc/self/exe", {"--gtest_filter=CudaEmuExit.CallsAfterTheRuntimesTeardownAnswerThatItIsShuttingDown"},
      {std::string(kExitChild) + "=1"});
  ASSERT_TRUE(child.exited && child.exit_code == 0) << child;
  // The parent looks for the whole line: both calls answer with 4, the number of
  // cudaErrorCudartUnloading, and its name and text can still be looked up after the teardown.
  EXPECT_NE(child.out.find("after teardown: torn_down=1 malloc=4 free=4 name=cudaErrorCudartUnloading "
                           "text=driver shutting down\n"),
            std::string::npos)
      << child;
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
  // The number counts all calls that `act` makes to its entry, refused ones included; change it
  // together with the lambda.
  std::uint64_t expected;
  // `act` may call only the entry it is listed for, as any other runtime call shows up as a count
  // in the wrong place. That rules out read_bytes on device memory, which synchronises.
  void (*act)(Arena& arena, Scratch& scratch);
};

// Each case also makes a failing call, because failed calls must count too.
using CounterTest = ArenaParamTest<CounterCase>;

TEST_P(CounterTest, CountsOnlyItsOwnEntry) {
  const CounterCase& c = GetParam();
  Scratch scratch;
  ASSERT_EQ(cudaMalloc(&scratch.spare, 64), cudaSuccess);
  // The spare block was allocated just before, and this reset takes that cudaMalloc out of the
  // counts.
  kesto_cuda_emu_reset_counters();
  c.act(arena_, scratch);
  // All entries are looked at, not only the one under test, so a call counted twice under two
  // entries or under the wrong one is caught.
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
    ::testing::Values(CounterCase{"malloc", KESTO_CUDA_EMU_MALLOC, 2,
                                  [](Arena&, Scratch& scratch) {
                                    void* p = nullptr;
                                    EXPECT_EQ(cudaMalloc(&p, 32), cudaSuccess);
                                    scratch.extra.push_back(p);
                                    EXPECT_EQ(cudaMalloc(nullptr, 32), cudaErrorInvalidValue);
                                  }},
                      CounterCase{"free", KESTO_CUDA_EMU_FREE, 3,
                                  [](Arena& arena, Scratch& scratch) {
                                    EXPECT_EQ(cudaFree(scratch.spare), cudaSuccess);
                                    // The test frees the spare block after counting. Setting it to
                                    // null turns that into a harmless free of NULL instead of a
                                    // second free of the same address.
                                    scratch.spare = nullptr;
                                    EXPECT_EQ(cudaFree(arena.dev() + 1), cudaErrorInvalidValue);
                                    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
                                  }},
                      CounterCase{"memcpy", KESTO_CUDA_EMU_MEMCPY, 3,
                                  [](Arena& arena, Scratch&) {
                                    EXPECT_EQ(cudaMemcpy(arena.dev(), arena.host_src(), 8, cudaMemcpyHostToDevice),
                                              cudaSuccess);
                                    // The destination is host memory under a kind that wants a
                                    // device there, so the copy is refused, and it still has to be
                                    // counted, as does the empty copy below.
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
                                    // The fixture leaves one device, so ordinal 3 does not exist.
                                    EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
                                  }},
                      CounterCase{"get_device", KESTO_CUDA_EMU_GET_DEVICE, 2,
                                  [](Arena&, Scratch&) {
                                    int device = -1;
                                    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
                                    EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
                                  }},
                      CounterCase{"device_synchronize", KESTO_CUDA_EMU_DEVICE_SYNCHRONIZE, 1,
                                  [](Arena&, Scratch&) { EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess); }},
                      CounterCase{"stream_synchronize", KESTO_CUDA_EMU_STREAM_SYNCHRONIZE, 2,
                                  [](Arena&, Scratch&) {
                                    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
                                    EXPECT_EQ(cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(std::uintptr_t{3})),
                                              cudaErrorInvalidResourceHandle);
                                  }}),
    [](const ::testing::TestParamInfo<CounterCase>& info) { return std::string(info.param.name); });

TEST_F(CudaEmuTest, CallsOfAnEntryOutOfRangeAreZero) {
  // One counted call comes first, so that not all counters are zero when the value just past the
  // last entry is asked for.
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_ENTRY_COUNT), 0u);
}

TEST_F(ArenaTest, ResetClearsCountersLogAndInjection) {
  EXPECT_EQ(cudaMemcpy(arena_.dev(), arena_.host_src(), 8, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemset(arena_.dev(), 0, 8), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  // The injection is armed for the very next copy. The copy at the end of the test would fail with
  // it if the reset did not cancel it.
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
  // Pointers are compared as addresses and nothing is read through them, so records of refused or
  // null ranges can be compared as well.
  return a.dst == b.dst && a.src == b.src && a.count == b.count && a.kind == b.kind && a.result == b.result;
}

std::string describe(const KestoCudaEmuCopy& r) {
  // A record reads, for example, "5 bytes HostToDevice -> cudaErrorInvalidValue". The addresses
  // are left out, as they differ from run to run.
  return std::to_string(r.count) + " bytes " + kind_name(r.kind) + " -> " + cudaGetErrorName(r.result);
}

TEST_F(ArenaTest, CopyLogRecordsEveryCopyInOrder) {
  unsigned char* dev = arena_.dev();
  // Each entry serves both as the call to make and as the record to expect. The fourth one starts
  // at byte 252 and takes 5 bytes, so it ends at 257, one past the buffer; it, the empty copy and
  // the unknown kind have to be logged like the copies that succeed.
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
  // There is room for one record more than there are, so the returned number must be what the log
  // holds and not the capacity passed in.
  std::vector<KestoCudaEmuCopy> log(calls.size() + 1);
  ASSERT_EQ(kesto_cuda_emu_copy_log(log.data(), log.size()), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_TRUE(same_record(log[i], calls[i]))
        << "record " << i << ": " << describe(log[i]) << ", expected " << describe(calls[i]);
  }

  // A short buffer gets the oldest records and nothing past its end.
  const KestoCudaEmuCopy untouched{nullptr, nullptr, 12345, cudaMemcpyHostToHost, cudaErrorNoDevice};
  std::vector<KestoCudaEmuCopy> prefix(4, untouched);
  // The buffer takes 2 records, but the return value is still the total of 6. A caller can
  // therefore ask with no buffer first and size its own from the answer.
  EXPECT_EQ(kesto_cuda_emu_copy_log(prefix.data(), 2), calls.size());
  EXPECT_TRUE(same_record(prefix[0], calls[0]));
  EXPECT_TRUE(same_record(prefix[1], calls[1]));
  EXPECT_TRUE(same_record(prefix[2], untouched));
  EXPECT_TRUE(same_record(prefix[3], untouched));
}

TEST_F(CudaEmuTest, CopyLogKeepsTheOldestRecordsWhenFull) {
  // This repeats the emulator's limit on logged records and has to change with it. Three calls
  // beyond it are enough to see what happens to the excess.
  constexpr std::size_t kCap = 65536;
  constexpr std::size_t kCalls = kCap + 3;
  // Zero-byte copies are never dereferenced; distinct source addresses tell the records apart.
  Bytes marks(kCalls);
  for (std::size_t i = 0; i < kCalls; ++i) {
    ASSERT_EQ(cudaMemcpy(nullptr, marks.data() + i, 0, cudaMemcpyHostToHost), cudaSuccess);
  }
  // The call counter goes on past the limit of the log, so the two agree only up to kCap copies.
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMCPY), kCalls);
  std::vector<KestoCudaEmuCopy> log(kCalls);
  ASSERT_EQ(kesto_cuda_emu_copy_log(log.data(), log.size()), kCap);
  EXPECT_EQ(log.front().src, marks.data());
  // The last record kept is that of call number 65536, and the three after it are dropped. A ring
  // buffer would have thrown out the oldest ones instead and would fail both address checks.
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
    // Only the host source is read between the copies. Host reads make no runtime call, so the
    // loop issues its copies back to back on the stream.
    const Bytes source = read_bytes(from, kChunk);
    results.push_back(cudaMemcpy(to, from, kChunk, cudaMemcpyHostToDevice));
    // The expectation follows the result that the emulator returned. A copy that reports an error
    // and still moves bytes, or reports success and moves none, shows up in difference_from.
    if (results.back() == cudaSuccess) *expected = arena.patched(*expected, to, source);
  }
  return results;
}

struct InjectionCase {
  // Copies are counted from 1 and from the moment of arming; 0 is no position but cancels a
  // pending injection, as ArmingTest checks.
  unsigned k;
  cudaError_t code;
};

using InjectionTest = ArenaParamTest<InjectionCase>;

TEST_P(InjectionTest, FailsExactlyTheKthCopyWithoutCopying) {
  const InjectionCase& c = GetParam();
  kesto_cuda_emu_fail_copy(c.k, c.code);
  // The snapshot comes after the arming and still uses up none of the count, because it reads
  // device memory through the emulator's peek and not with cudaMemcpy.
  const auto before = arena_.snapshot();
  std::vector<Bytes> expected;
  const auto results = copy_chunks(arena_, &expected);
  for (std::size_t i = 0; i < kInjectionCopies; ++i) {
    EXPECT_EQ(results[i], i + 1 == c.k ? c.code : cudaSuccess) << "copy " << i + 1;
  }
  EXPECT_EQ(arena_.difference_from(expected), "");
  // The failed chunk must still hold its old bytes, not just whatever `expected` says.
  const std::size_t failed = (c.k - 1) * kChunk;
  // For k = 3 the failed chunk starts at (3 - 1) * 16 = 32 and covers bytes 32 to 47. It is
  // compared with before[0], as dev() is the first region of a snapshot.
  const Bytes failed_chunk = read_bytes(arena_.dev() + failed, kChunk);
  EXPECT_TRUE(std::equal(before[0].begin() + failed, before[0].begin() + failed + kChunk, failed_chunk.begin()));

  std::vector<KestoCudaEmuCopy> log(kInjectionCopies);
  ASSERT_EQ(kesto_cuda_emu_copy_log(log.data(), log.size()), kInjectionCopies);
  // An injected failure has to appear in the log in its place and with the injected code, like any
  // other result.
  for (std::size_t i = 0; i < kInjectionCopies; ++i) EXPECT_EQ(log[i].result, results[i]) << "record " << i;
}

void PrintTo(const InjectionCase& c, std::ostream* os) {
  *os << "copy " << c.k << " fails with error " << static_cast<int>(c.code);
}

INSTANTIATE_TEST_SUITE_P(Positions, InjectionTest,
                         ::testing::Values(InjectionCase{1, cudaErrorUnknown}, InjectionCase{3, cudaErrorInvalidValue},
                                           InjectionCase{kInjectionCopies, cudaErrorMemoryAllocation}),
                         [](const ::testing::TestParamInfo<InjectionCase>& info) {
                           // gtest calls this while it registers the tests, so it also runs in the
                           // child of the exit test. Looking up an error name must therefore not
                           // start the runtime.
                           return "copy" + std::to_string(info.param.k) + "_" + cudaGetErrorName(info.param.code);
                         });

struct ArmingCase {
  const char* name;
  void (*arm)();
  // There is one result for each copy that copy_chunks makes, in order.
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

INSTANTIATE_TEST_SUITE_P(Sequences, ArmingTest,
                         ::testing::Values(ArmingCase{"cancelled",
                                                      [] {
                                                        kesto_cuda_emu_fail_copy(2, cudaErrorUnknown);
                                                        // Arming with 0 cancels what is pending, and the
                                                        // code passed along with it plays no part.
                                                        kesto_cuda_emu_fail_copy(0, cudaErrorUnknown);
                                                      },
                                                      {kOk, kOk, kOk, kOk, kOk, kOk}},
                                           ArmingCase{"replaced",
                                                      [] {
                                                        kesto_cuda_emu_fail_copy(2, cudaErrorUnknown);
                                                        // The second arming replaces the first and does not
                                                        // add to it: copy 2 succeeds and only copy 4, at
                                                        // index 3, fails.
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

  // The function is static because the emulator takes a plain function pointer; the log comes back
  // to it through the context pointer.
  static void record(const KestoCudaEmuCopy* copy, void* context) {
    auto* log = static_cast<HookLog*>(context);
    // The record is copied, so the log does not depend on how long the emulator keeps the one it
    // passed in.
    log->seen.push_back(*copy);
    // For a device destination this synchronises, so the hook calls the runtime from inside
    // cudaMemcpy. The emulator must therefore not hold a lock that such a call needs while it runs
    // a hook.
    log->dst_when_called.push_back(read_bytes(copy->dst, copy->count));
    write_bytes(const_cast<void*>(copy->src), Bytes{kPlanted});
  }
};

TEST_F(ArenaTest, CopyHookRunsJustBeforeEachCopyThatWillMoveBytes) {
  HookLog hook;
  // The emulator is given the address of a local, so the log has to outlive the registration. The
  // loop at the end of the test leaves no hook installed.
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
  // The first byte of host_src() was 3 in the arena's pattern, so 0xA5 on the device can only have
  // come from the hook.
  EXPECT_EQ(read_bytes(dev, 1)[0], HookLog::kPlanted) << "the copy read its source before the hook ran";
  // The same holds when the source is device memory: the hook pokes its byte into other(), and the
  // copy to the host has to pick it up.
  EXPECT_EQ(arena_.host_dst()[0], HookLog::kPlanted);

  // Removing the hook, directly or by a reset, ends the calls.
  const auto removals = {+[] { kesto_cuda_emu_set_copy_hook(nullptr, nullptr); },
                         +[] { kesto_cuda_emu_reset_counters(); }};
  for (const auto remove : removals) {
    kesto_cuda_emu_set_copy_hook(&HookLog::record, &hook);
    remove();
    // The count of records stays at 2 after this copy, although the same copy did reach the hook
    // at the start of the test.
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
  // 8 threads with 200 rounds of 3 copies make 4800. That is well below the log's limit of 65536,
  // so the final check can expect every copy in the log; keep it so when raising the numbers.
  constexpr std::uint64_t kCopies = std::uint64_t{kThreads} * kIterations * 3;
  // The checks at the end compare with these two readings, so the test does not depend on what was
  // allocated before it.
  const std::size_t live_before = kesto_cuda_emu_live_allocations();
  const std::size_t bytes_before = kesto_cuda_emu_live_bytes();
  // Exactly one copy across all threads must hit the injection, whichever thread makes it.
  kesto_cuda_emu_fail_copy(static_cast<unsigned>(kCopies / 2), cudaErrorUnknown);

  // The threads only count what they see, in atomics, and the test's own thread judges the totals
  // after the joins.
  std::atomic<int> injected{0};
  std::atomic<int> errors{0};
  std::atomic<int> mismatches{0};
  std::atomic<int> overcounts{0};
  std::atomic<bool> done{false};

  auto worker = [&](int t) {
    for (int i = 0; i < kIterations; ++i) {
      // The remainder is taken before the 1 is added, so the sizes run from 1 to 8192 and are
      // never 0. Thread 1 starts with 200 * 37 = 7400, giving 7401; at round 22 the product is
      // 8214, which wraps to 22 and gives 23.
      const std::size_t size = 1 + static_cast<std::size_t>(t * kIterations + i) * 37 % 8192;
      Bytes in(size);
      Bytes out(size, 0);
      for (std::size_t b = 0; b < size; ++b) in[b] = static_cast<unsigned char>(t * 31 + i + b);
      void* a = nullptr;
      void* b = nullptr;
      // The second allocation is skipped when the first has failed, and `a` is then still null, so
      // the free below is harmless in either case.
      if (cudaMalloc(&a, size) != cudaSuccess || cudaMalloc(&b, size) != cudaSuccess) {
        ++errors;
        cudaFree(a);
        continue;
      }
      // A braced list is evaluated from left to right, so the data travels from `in` to `a`, to
      // `b` and to `out` in that order. The copies after a failed one are still made, which keeps
      // the total at exactly three a round.
      const cudaError_t results[] = {cudaMemcpy(a, in.data(), size, cudaMemcpyHostToDevice),
                                     cudaMemcpy(b, a, size, cudaMemcpyDeviceToDevice),
                                     cudaMemcpy(out.data(), b, size, cudaMemcpyDeviceToHost)};
      bool all_copied = true;
      for (const cudaError_t r : results) {
        if (r == cudaErrorUnknown) ++injected;
        if (r != cudaSuccess && r != cudaErrorUnknown) ++errors;
        all_copied = all_copied && r == cudaSuccess;
      }
      // The data is compared only when all three copies succeeded. In the one round that the
      // injection hits, `out` is expected to differ.
      if (all_copied && out != in) ++mismatches;
      if (cudaFree(a) != cudaSuccess || cudaFree(b) != cudaSuccess) ++errors;
    }
  };
  auto observer = [&] {
    int probe = 0;
    while (!done.load()) {
      // A worker holds at most two blocks at a time, so eight of them never have more than 16
      // above the starting number.
      if (kesto_cuda_emu_live_allocations() > live_before + 2 * kThreads) ++overcounts;
      if (kesto_cuda_emu_is_device_range(&probe, sizeof probe) != 0) ++overcounts;
      // There is no bound to check for the bytes; the call is here so that the reading runs
      // alongside the workers' updates.
      static_cast<void>(kesto_cuda_emu_live_bytes());
      if (kesto_cuda_emu_copy_log(nullptr, 0) > kCopies) ++overcounts;
      if (kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMCPY) > kCopies) ++overcounts;
    }
  };

  std::thread watcher(observer);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
  // The flag is set only after all workers have been joined, so the observer watches the whole
  // run. It has to be set before the watcher is joined, or that join would wait forever.
  done = true;
  watcher.join();

  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(injected.load(), 1);
  EXPECT_EQ(overcounts.load(), 0);
  EXPECT_EQ(kesto_cuda_emu_live_allocations(), live_before);
  EXPECT_EQ(kesto_cuda_emu_live_bytes(), bytes_before);
  // Each round allocates and frees two blocks, so both counters have to reach 2 * 8 * 200 = 3200.
  // An update lost between threads would leave them short.
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MALLOC), 2u * kThreads * kIterations);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_FREE), 2u * kThreads * kIterations);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMCPY), kCopies);
  std::vector<KestoCudaEmuCopy> log(kCopies);
  ASSERT_EQ(kesto_cuda_emu_copy_log(log.data(), log.size()), kCopies);
  // The single failed record must match the one injected error that the workers counted, so the
  // log and the returned results agree.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const KestoCudaEmuCopy& r) { return r.result != cudaSuccess; }),
            1);
}

}  // namespace
