// cudaLaunchHostFunc in the emulated runtime: the function runs in its stream's turn and holds the stream's later
// work until it returns, may not call the runtime, is still called after a sticky error, and may fill the pinned
// source of a copy queued behind it.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include "support/latch.h"
#include <kesto_cuda_emu_control.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// 4113 bytes, an odd size just over 4096, so it is no whole number of 4096-byte blocks or of
// words.
constexpr size_t kBytes = 4096 + 17;

using kesto_test::Latch;

// Reads through the emulator's control interface, not cudaMemcpy, so it also works inside a host
// function, where runtime calls are refused, and while a stream is held. A failed peek marks the
// test as failed but does not end it.
uint8_t first_device_byte(const void* p) {
  uint8_t byte = 0;
  EXPECT_EQ(kesto_cuda_emu_peek(&byte, p, 1), 1);
  return byte;
}

enum class Kind { blocking, non_blocking, legacy, per_thread };

struct StreamCase {
  const char* name;
  Kind kind;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// StreamCase; without it a failing parameter is printed as raw bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// One device buffer and a stream of the kind under test; counters reset.
class HostFunc : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override {
    // The tests compare counters with exact values such as 1u, so calls made by earlier tests must
    // not carry over.
    kesto_cuda_emu_reset_counters();
    ASSERT_EQ(cudaMalloc(&device_, kBytes), cudaSuccess);
    switch (GetParam().kind) {
      case Kind::blocking:
        ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
        break;
      case Kind::non_blocking:
        ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
        break;
      case Kind::legacy:
        stream_ = cudaStreamLegacy;
        break;
      case Kind::per_thread:
        stream_ = cudaStreamPerThread;
        break;
    }
  }
  // The stream goes before the buffer its work uses. For the created kinds stream_ must be a live
  // stream here, so a test that destroys it has to put another in its place.
  void TearDown() override {
    if (created()) {
      EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
    }
    EXPECT_EQ(cudaFree(device_), cudaSuccess);
  }
  // cudaStreamLegacy and cudaStreamPerThread are built-in handles, not the fixture's to destroy.
  bool created() const { return GetParam().kind == Kind::blocking || GetParam().kind == Kind::non_blocking; }

  void* device_ = nullptr;
  cudaStream_t stream_ = nullptr;
};

// What a host function saw of the device when it ran.
struct Seen {
  void* device;
  uint8_t byte = 0;
  int calls = 0;
};

void see(void* data) {
  auto* seen = static_cast<Seen*>(data);
  seen->byte = first_device_byte(seen->device);
  ++seen->calls;
}

TEST_P(HostFunc, RunsAfterEarlierWorkAndBeforeLaterWork) {
  Seen seen{device_};
  ASSERT_EQ(cudaMemsetAsync(device_, 1, kBytes, stream_), cudaSuccess);
  // The function gets the address of a local, so the stream must be synchronised before seen is
  // read or goes out of scope.
  ASSERT_EQ(cudaLaunchHostFunc(stream_, see, &seen), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(device_, 2, kBytes, stream_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(seen.calls, 1);
  // The fills write 1, then 2: reading 2 here would mean the function ran after the later fill,
  // and another value that it ran before the first.
  EXPECT_EQ(seen.byte, 1);
  EXPECT_EQ(first_device_byte(device_), 2);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_LAUNCH_HOST_FUNC), 1u);
}

// What runtime calls answered inside a host function.
struct Refused {
  void* device;
  // The results start as cudaSuccess, so a function that never ran fails the checks for
  // cudaErrorNotPermitted too.
  cudaError_t malloc_result = cudaSuccess;
  cudaError_t memset_result = cudaSuccess;
  cudaError_t get_device_result = cudaSuccess;
};

void call_the_runtime(void* data) {
  auto* refused = static_cast<Refused*>(data);
  void* p = nullptr;
  refused->malloc_result = cudaMalloc(&p, 64);
  // Fills with 9 where the test queued 1, so a fill that was refused but still carried out shows
  // in the device byte.
  refused->memset_result = cudaMemset(refused->device, 9, kBytes);
  int device = -1;
  refused->get_device_result = cudaGetDevice(&device);
}

TEST_P(HostFunc, RuntimeCallsFromItAreRefusedAndDoNothing) {
  Refused refused{device_};
  // Taken as a baseline because device_ is already allocated; only a change would reveal an
  // allocation by the host function.
  const size_t allocations = kesto_cuda_emu_live_allocations();
  ASSERT_EQ(cudaMemsetAsync(device_, 1, kBytes, stream_), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(stream_, call_the_runtime, &refused), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(refused.malloc_result, cudaErrorNotPermitted);
  EXPECT_EQ(refused.memset_result, cudaErrorNotPermitted);
  EXPECT_EQ(refused.get_device_result, cudaErrorNotPermitted);
  EXPECT_EQ(kesto_cuda_emu_live_allocations(), allocations);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "the thread that ran it may call the runtime again";
  EXPECT_EQ(first_device_byte(device_), 1);
}

// The names become part of the test names, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, HostFunc,
                         ::testing::Values(StreamCase{"Blocking", Kind::blocking},
                                           StreamCase{"NonBlocking", Kind::non_blocking},
                                           StreamCase{"Legacy", Kind::legacy},
                                           StreamCase{"PerThread", Kind::per_thread}),
                         [](const auto& info) { return std::string(info.param.name); });

// A function that tells it began and waits to be let go.
struct Hold {
  Latch began;
  Latch let_go;
  bool finished = false;
};

// Blocks its stream until let_go is opened, so a test must open it before synchronising or
// destroying that stream, or it waits forever.
void hold(void* data) {
  auto* h = static_cast<Hold*>(data);
  h->began.open();
  h->let_go.wait();
  h->finished = true;
}

using CreatedHostFunc = HostFunc;

TEST_P(CreatedHostFunc, LaterWorkWaitsUntilItReturns) {
  Hold h;
  ASSERT_EQ(cudaLaunchHostFunc(stream_, hold, &h), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(device_, 7, kBytes, stream_), cudaSuccess);
  // Makes sure the function is running, not merely queued, when the next two checks look. It has
  // to start on another thread with no synchronising call, as this thread is blocked here.
  h.began.wait();
  EXPECT_EQ(cudaStreamQuery(stream_), cudaErrorNotReady);
  EXPECT_NE(first_device_byte(device_), 7) << "a fill queued after the function ran before it returned";
  h.let_go.open();
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_TRUE(h.finished);
  EXPECT_EQ(first_device_byte(device_), 7);
}

// The host may fill a pinned source while the function its copy is queued behind has not returned; written without
// such a function after the copy was issued, it counts as written in flight.
TEST_P(CreatedHostFunc, PinnedSourceMayBeFilledBehindAHostFunction) {
  void* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, kBytes), cudaSuccess);
  for (const bool behind_function : {true, false}) {
    SCOPED_TRACE(behind_function ? "behind a host function" : "no host function");
    // Each pass expects its own overwrite count, 0 and then 1.
    kesto_cuda_emu_reset_counters();
    std::memset(pinned, 0, kBytes);
    Hold h;
    if (behind_function) {
      ASSERT_EQ(cudaLaunchHostFunc(stream_, hold, &h), cudaSuccess);
    } else {
      // Keeps the copy queued without a host function; otherwise it could finish before the second
      // memset and leave 0 on the device.
      ASSERT_EQ(kesto_cuda_emu_hold_stream(stream_, 1), 0);
    }
    ASSERT_EQ(cudaMemcpyAsync(device_, pinned, kBytes, cudaMemcpyHostToDevice, stream_), cudaSuccess);
    std::memset(pinned, 0x5C, kBytes);
    if (behind_function) {
      h.let_go.open();
    } else {
      ASSERT_EQ(kesto_cuda_emu_hold_stream(stream_, 0), 0);
    }
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    // Both passes see 0x5C, because the copy reads the pinned source when it runs, not when
    // issued. Only the overwrite count tells them apart.
    EXPECT_EQ(first_device_byte(device_), 0x5C);
    EXPECT_EQ(kesto_cuda_emu_in_flight_overwrites(), behind_function ? 0u : 1u);
  }
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

void count_call(void* data) { ++*static_cast<int*>(data); }

// After a fault the queued work is lost, but the functions queued are still called: a host waiting on one does
// not hang.
TEST_P(CreatedHostFunc, StickyErrorStillCallsQueuedFunctions) {
  int calls = 0;
  // The fill and the first function must still be queued when the fault strikes.
  ASSERT_EQ(kesto_cuda_emu_hold_stream(stream_, 1), 0);
  ASSERT_EQ(cudaMemsetAsync(device_, 3, kBytes, stream_), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(stream_, count_call, &calls), cudaSuccess);
  kesto_cuda_emu_fail_copy_sticky(1, cudaErrorIllegalAddress);
  Bytes host(kBytes);
  EXPECT_EQ(cudaMemcpy(host.data(), device_, kBytes, cudaMemcpyDeviceToHost), cudaErrorIllegalAddress);
  // Launched after the fault, this one is refused and never called, which is why calls ends at 1
  // and not 2.
  EXPECT_EQ(cudaLaunchHostFunc(stream_, count_call, &calls), cudaErrorIllegalAddress);
  // Must precede the destroy, which would otherwise wait on a held stream.
  ASSERT_EQ(kesto_cuda_emu_hold_stream(stream_, 0), 0);
  EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);  // waits for what is queued
  stream_ = nullptr;
  EXPECT_EQ(calls, 1);
  EXPECT_NE(first_device_byte(device_), 3) << "the fill was lost";
  kesto_cuda_emu_reset_counters();
  // Gives TearDown a live stream to destroy.
  ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
}

// CreatedHostFunc is an alias of HostFunc, but googletest keeps suites apart by the name written
// in TEST_P, so these tests run for the created kinds only.
INSTANTIATE_TEST_SUITE_P(Streams, CreatedHostFunc,
                         ::testing::Values(StreamCase{"Blocking", Kind::blocking},
                                           StreamCase{"NonBlocking", Kind::non_blocking}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each call has a single bad argument, so its error code shows which one was rejected. Refused
// launches still count as calls, hence 2u, yet neither runs count_call.
TEST(HostFuncArguments, NullFunctionAndUnknownStreamAreRefused) {
  kesto_cuda_emu_reset_counters();
  int calls = 0;
  EXPECT_EQ(cudaLaunchHostFunc(cudaStreamLegacy, nullptr, &calls), cudaErrorInvalidValue);
  EXPECT_EQ(cudaLaunchHostFunc(reinterpret_cast<cudaStream_t>(std::uintptr_t{8}), count_call, &calls),
            cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_LAUNCH_HOST_FUNC), 2u);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorNotPermitted), "operation not permitted");
  EXPECT_STREQ(cudaGetErrorName(cudaErrorNotPermitted), "cudaErrorNotPermitted");
}

}  // namespace
