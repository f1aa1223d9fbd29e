// Staging memory: taken when a transfer first needs it, never more than it moves, and reused,
// so that a warm transfer allocates nothing at all. A program of its own: it replaces the
// global operator new to count every allocation, and each case runs in a fresh process, with
// the process-wide staging pool empty.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "common/io/crc32.h"
#include "common/io/detail/staging_engine.h"
#include "common/io/mmap_transport.h"
#include "common/io/staged_transport.h"
#include "support/emulator.h"
#include "support/test_support.h"

namespace {

std::atomic<long> g_allocations{0};
std::atomic<size_t> g_largest{0};

void* allocate(std::size_t size) {
  ++g_allocations;
  for (size_t seen = g_largest.load(); size > seen && !g_largest.compare_exchange_weak(seen, size);) {
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
// The nothrow forms only so that every block reaches the matching free: the library's staging
// uses the throwing forms, and the emulated runtime's own nothrow buffers are not counted.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::random_bytes;
using kesto_test::TempDir;
using kesto_test::write_file;

// What `work` allocated: through operator new, and as staging from the system.
struct Allocated {
  long calls;
  size_t largest;
  uint64_t staging_bytes;
};

Allocated allocated_by(const std::function<void()>& work) {
  // The copy log keeps its capacity when it is cleared: the emulator allocates nothing either.
  kesto_cuda_emu_reset_counters();
  const long calls = g_allocations.load();
  const uint64_t staging = rtio::detail::HostBuffer::bytes_allocated();
  g_largest = 0;
  work();
  return {g_allocations.load() - calls, g_largest.load(), rtio::detail::HostBuffer::bytes_allocated() - staging};
}

constexpr size_t kStaging = 64 << 10;
constexpr size_t kFileBytes = 10 * kStaging + 5;

struct Route {
  const char* name;
  bool mmap;
  bool write;  // device -> file; otherwise file -> device
  bool crc;
};

void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

class WarmTransfer : public ::testing::TestWithParam<Route> {
 protected:
  std::unique_ptr<rtio::IoTransport> open() {
    const char* mode = GetParam().write ? "wb" : "rb";
    if (GetParam().mmap) return std::make_unique<rtio::MmapTransport>(dir_.file("f"), mode, kStaging);
    return std::make_unique<rtio::StagedTransport>(dir_.file("f"), mode, kStaging);
  }
  bool transfer(rtio::IoTransport& transport, size_t size) {
    if (GetParam().crc) transport.reset_crc();
    return GetParam().write ? transport.write_gpu(device_.get(), 0, size) : transport.read_gpu(device_.get(), 0, size);
  }

  TempDir dir_;
  const std::vector<uint8_t> contents_ = random_bytes(kFileBytes, 8);
  DeviceBuffer device_{kFileBytes, contents_};
};

// The first transfer of a transport takes staging for what it moves; the next ones, of any
// size up to that, allocate nothing, not even a byte through operator new.
TEST_P(WarmTransfer, AllocatesNothing) {
  write_file(dir_.file("f"), contents_);
  const auto transport = open();
  const Allocated first = allocated_by([&] { ASSERT_TRUE(transfer(*transport, kFileBytes)); });
  // A read, staged or mapped, brings the next chunk into a second buffer while the first is copied and folded.
  const size_t buffers = GetParam().write ? 1 : 2;
  EXPECT_EQ(first.staging_bytes, buffers * kStaging);
  for (size_t size : {kFileBytes, kStaging, size_t{1}, kFileBytes - 1}) {
    SCOPED_TRACE(size);
    const Allocated warm = allocated_by([&] { ASSERT_TRUE(transfer(*transport, size)); });
    EXPECT_EQ(warm.calls, 0) << "largest " << warm.largest << " bytes";
    EXPECT_EQ(warm.staging_bytes, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, WarmTransfer,
                         ::testing::Values(Route{"staged_read", false, false, false},
                                           Route{"staged_read_crc", false, false, true},
                                           Route{"staged_write", false, true, false},
                                           Route{"mmap_read_crc", true, false, true},
                                           Route{"mmap_write", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Staging is never larger than the bytes moved: a small transfer takes a small buffer, and a
// larger one grows it only up to the staging size (two buffers of it once there is more than
// one chunk, the next read while the one before is copied).
TEST(StagingMemory, NeverLargerThanTheBytesMoved) {
  TempDir dir;
  const auto contents = random_bytes(kFileBytes, 9);
  write_file(dir.file("f"), contents);
  DeviceBuffer device(kFileBytes);
  rtio::StagedTransport transport(dir.file("f"), "rb", kStaging);
  struct Step {
    size_t size;
    uint64_t staging;  // taken from the system by this read
  };
  const Step steps[] = {{100, 100}, {50, 0}, {5000, 5000}, {100, 0}, {3 * kStaging, 2 * kStaging}, {kStaging, 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.size);
    const Allocated read = allocated_by([&] { ASSERT_TRUE(transport.read_gpu(device.get(), 0, step.size)); });
    EXPECT_EQ(read.staging_bytes, step.staging);
  }
}

// A transport opened after another one reuses its staging, from the process-wide pool.
TEST(StagingMemory, NextTransportReusesThePool) {
  TempDir dir;
  write_file(dir.file("f"), random_bytes(kFileBytes, 10));
  DeviceBuffer device(kFileBytes);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Allocated read = allocated_by([&] {
      rtio::StagedTransport transport(dir.file("f"), "rb", kStaging);
      transport.reset_crc();
      ASSERT_TRUE(transport.read_gpu(device.get(), 0, kFileBytes));
    });
    EXPECT_EQ(read.staging_bytes, round == 0 ? 2 * kStaging : 0u);
  }
}

// A pool filled with buffers of one staging size keeps a larger one given back after them, pushing out the oldest:
// transports of the larger size that follow one another take it anew each time, and allocate nothing.
TEST(StagingMemory, FullPoolMakesRoomForALargerStaging) {
  constexpr size_t kFull = rtio::detail::HostBuffer::kPoolBuffers;
  {
    std::vector<rtio::detail::HostBuffer> small(kFull);
    for (auto& buffer : small) buffer.reserve(kStaging);
  }
  constexpr size_t kLarge = 4 * kStaging;
  TempDir dir;
  write_file(dir.file("f"), random_bytes(kLarge, 12));
  DeviceBuffer device(kLarge);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Allocated read = allocated_by([&] {
      rtio::StagedTransport transport(dir.file("f"), "rb", kLarge);
      ASSERT_TRUE(transport.read_gpu(device.get(), 0, kLarge));
    });
    EXPECT_EQ(read.staging_bytes, round == 0 ? kLarge : 0u);
  }
  // The small buffers still in the pool serve their size without allocating.
  const Allocated small_again = allocated_by([&] {
    rtio::StagedTransport transport(dir.file("f"), "rb", kStaging);
    ASSERT_TRUE(transport.read_gpu(device.get(), 0, kLarge));
  });
  EXPECT_EQ(small_again.staging_bytes, 0u);
}

// A buffer larger than the whole pool is not kept: it goes back to the system with its owner.
TEST(StagingMemory, BufferLargerThanThePoolIsNotKept) {
  constexpr size_t kHuge = rtio::detail::HostBuffer::kPoolBytes + 4096;
  for (int round = 0; round < 2; ++round) {
    const Allocated taken = allocated_by([] {
      rtio::detail::HostBuffer buffer;
      ASSERT_NE(buffer.reserve(kHuge), nullptr);
    });
    EXPECT_EQ(taken.staging_bytes, kHuge) << "round " << round;
  }
}

// Checksumming device memory: the host chunks come from the pool, so warm calls take no
// staging; a call of one chunk allocates nothing at all, one of several only what starting its
// folding thread takes, far below a chunk.
TEST(StagingMemory, DeviceCrcTakesNoStagingWhenWarm) {
  const auto bytes = random_bytes(5 * kStaging + 1, 11);
  DeviceBuffer device(bytes.size(), bytes);
  const uint32_t whole = rtio::Crc32::compute(bytes.data(), bytes.size());
  static_cast<void>(rtio::Crc32::compute_gpu(device.get(), bytes.size(), kStaging));
  const Allocated several =
      allocated_by([&] { EXPECT_EQ(rtio::Crc32::compute_gpu(device.get(), bytes.size(), kStaging), whole); });
  EXPECT_EQ(several.staging_bytes, 0u);
  EXPECT_LT(several.largest, size_t{1024});
  const Allocated one = allocated_by([&] {
    EXPECT_EQ(rtio::Crc32::compute_gpu(device.get(), kStaging, kStaging), rtio::Crc32::compute(bytes.data(), kStaging));
  });
  EXPECT_EQ(one.calls, 0);
  EXPECT_EQ(one.staging_bytes, 0u);
}

}  // namespace
