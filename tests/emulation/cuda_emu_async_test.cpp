// The emulated runtime's pinned host memory, blocking streams, asynchronous copies and events:
// each call's results, the order with the legacy default stream, and the detection of a pinned
// source written while its copy is in flight.

#include <cuda_runtime_api.h>
#include <kesto_cuda_emu_control.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBytes = 3 * 4096 + 17;

// A pinned buffer, a device buffer and a stream, released at the end of the test.
class AsyncCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cudaMallocHost(&pinned_, kBytes), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&device_, kBytes), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
    kesto_cuda_emu_reset_counters();
  }
  void TearDown() override {
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
    EXPECT_EQ(cudaFree(device_), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned_), cudaSuccess);
  }
  uint8_t* host() const { return static_cast<uint8_t*>(pinned_); }
  std::vector<uint8_t> device_contents() const {
    std::vector<uint8_t> out(kBytes);
    EXPECT_EQ(kesto_cuda_emu_peek(out.data(), device_, kBytes), 1);
    return out;
  }

  void* pinned_ = nullptr;
  void* device_ = nullptr;
  cudaStream_t stream_ = nullptr;
};

std::vector<uint8_t> pattern(uint8_t seed) {
  std::vector<uint8_t> out(kBytes);
  for (size_t i = 0; i < kBytes; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

TEST(PinnedMemory, AllocatesCountsAndFrees) {
  kesto_cuda_emu_reset_counters();
  const size_t live = kesto_cuda_emu_live_host_allocations();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(cudaMallocHost(&a, 100), cudaSuccess);
  ASSERT_EQ(cudaHostAlloc(&b, 5000, cudaHostAllocDefault), cudaSuccess);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::memset(b, 0x11, 5000);  // host memory: the host reaches it
  EXPECT_EQ(kesto_cuda_emu_live_host_allocations(), live + 2);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MALLOC_HOST), 2u);
  EXPECT_EQ(cudaFreeHost(a), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(b), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(b), cudaErrorInvalidValue) << "freed twice";
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_FREE_HOST), 3u);
  EXPECT_EQ(kesto_cuda_emu_live_host_allocations(), live);
}

struct BadHostCall {
  const char* name;
  cudaError_t (*call)();
  cudaError_t expected;
};

void PrintTo(const BadHostCall& c, std::ostream* out) { *out << c.name; }

class PinnedMemoryArguments : public ::testing::TestWithParam<BadHostCall> {};

TEST_P(PinnedMemoryArguments, AnswerAsTheRuntime) { EXPECT_EQ(GetParam().call(), GetParam().expected); }

int g_pageable = 0;

INSTANTIATE_TEST_SUITE_P(
    Calls, PinnedMemoryArguments,
    ::testing::Values(
        BadHostCall{"malloc_host_null", [] { return cudaMallocHost(nullptr, 10); }, cudaErrorInvalidValue},
        BadHostCall{"host_alloc_null", [] { return cudaHostAlloc(nullptr, 10, 0); }, cudaErrorInvalidValue},
        BadHostCall{"host_alloc_unknown_flags",
                    [] {
                      void* p = nullptr;
                      return cudaHostAlloc(&p, 10, 0x80);
                    },
                    cudaErrorInvalidValue},
        BadHostCall{"malloc_host_zero",
                    [] {
                      void* p = &g_pageable;
                      const cudaError_t e = cudaMallocHost(&p, 0);
                      return e == cudaSuccess && p == nullptr ? cudaSuccess : cudaErrorUnknown;
                    },
                    cudaSuccess},
        BadHostCall{"free_host_null", [] { return cudaFreeHost(nullptr); }, cudaSuccess},
        BadHostCall{"free_host_pageable", [] { return cudaFreeHost(&g_pageable); }, cudaErrorInvalidValue},
        BadHostCall{"stream_create_null", [] { return cudaStreamCreate(nullptr); }, cudaErrorInvalidValue},
        BadHostCall{"stream_destroy_legacy", [] { return cudaStreamDestroy(cudaStreamLegacy); },
                    cudaErrorInvalidResourceHandle},
        BadHostCall{"stream_synchronize_unknown",
                    [] { return cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(&g_pageable)); },
                    cudaErrorInvalidResourceHandle},
        BadHostCall{"event_create_null", [] { return cudaEventCreate(nullptr); }, cudaErrorInvalidValue},
        BadHostCall{"event_create_unknown_flags",
                    [] {
                      cudaEvent_t e = nullptr;
                      return cudaEventCreateWithFlags(&e, 0x40);
                    },
                    cudaErrorInvalidValue},
        BadHostCall{"event_destroy_unknown",
                    [] { return cudaEventDestroy(reinterpret_cast<cudaEvent_t>(&g_pageable)); },
                    cudaErrorInvalidResourceHandle},
        BadHostCall{"event_record_unknown",
                    [] { return cudaEventRecord(reinterpret_cast<cudaEvent_t>(&g_pageable), nullptr); },
                    cudaErrorInvalidResourceHandle}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Streams, CreateAndDestroyAreCounted) {
  kesto_cuda_emu_reset_counters();
  const size_t live = kesto_cuda_emu_live_streams();
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_live_streams(), live + 1);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(kesto_cuda_emu_live_streams(), live);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_STREAM_CREATE), 1u);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_STREAM_DESTROY), 2u);
}

TEST_F(AsyncCopies, PinnedSourceArrivesOnceTheEventIsDone) {
  const auto bytes = pattern(3);
  std::memcpy(host(), bytes.data(), kBytes);
  cudaEvent_t done = nullptr;
  ASSERT_EQ(cudaEventCreateWithFlags(&done, cudaEventDisableTiming), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(device_, host(), kBytes, cudaMemcpyHostToDevice, stream_), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(done, stream_), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(done), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  EXPECT_EQ(device_contents(), bytes);
  EXPECT_EQ(cudaEventDestroy(done), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMCPY_ASYNC), 1u);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_EVENT_CREATE), 1u);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_EVENT_RECORD), 1u);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_EVENT_SYNCHRONIZE), 1u);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_EVENT_DESTROY), 1u);
  ASSERT_EQ(kesto_cuda_emu_copy_log(nullptr, 0), 1u);
  KestoCudaEmuCopy record{};
  kesto_cuda_emu_copy_log(&record, 1);
  EXPECT_EQ(record.dst, device_);
  EXPECT_EQ(record.src, host());
  EXPECT_EQ(record.count, kBytes);
  EXPECT_EQ(record.kind, cudaMemcpyHostToDevice);
  EXPECT_EQ(record.result, cudaSuccess);
}

TEST_F(AsyncCopies, DeviceToPinnedArrivesOnStreamSynchronize) {
  const auto bytes = pattern(5);
  ASSERT_EQ(kesto_cuda_emu_poke(device_, bytes.data(), kBytes), 1);
  ASSERT_EQ(cudaMemcpyAsync(host(), device_, kBytes, cudaMemcpyDeviceToHost, stream_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(std::vector<uint8_t>(host(), host() + kBytes), bytes);
}

TEST_F(AsyncCopies, EventNeverRecordedIsDone) {
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(event), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
}

struct BadCopy {
  const char* name;
  size_t device_offset;
  size_t count;
  cudaMemcpyKind kind;
  cudaError_t expected;
};

void PrintTo(const BadCopy& c, std::ostream* out) { *out << c.name; }

class AsyncCopyChecks : public AsyncCopies, public ::testing::WithParamInterface<BadCopy> {};

// Checked as cudaMemcpy is: a refused copy is logged with its code and queues nothing.
TEST_P(AsyncCopyChecks, RefuseBadRanges) {
  const BadCopy& c = GetParam();
  uint8_t* const device = static_cast<uint8_t*>(device_) + c.device_offset;
  EXPECT_EQ(cudaMemcpyAsync(device, host(), c.count, c.kind, stream_), c.expected);
  EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  KestoCudaEmuCopy record{};
  ASSERT_EQ(kesto_cuda_emu_copy_log(&record, 1), 1u);
  EXPECT_EQ(record.result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, AsyncCopyChecks,
    ::testing::Values(BadCopy{"past_the_end", 1, kBytes, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
                      BadCopy{"host_as_device", 0, 16, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
                      BadCopy{"unknown_kind", 0, 16, static_cast<cudaMemcpyKind>(7), cudaErrorInvalidMemcpyDirection},
                      BadCopy{"zero_bytes", kBytes + 4096, 0, cudaMemcpyHostToDevice, cudaSuccess}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncCopies, UnknownStreamIsRefused) {
  EXPECT_EQ(cudaMemcpyAsync(device_, host(), 16, cudaMemcpyHostToDevice, reinterpret_cast<cudaStream_t>(&g_pageable)),
            cudaErrorInvalidResourceHandle);
}

TEST_F(AsyncCopies, InjectedFailureReachesAsyncCopies) {
  kesto_cuda_emu_fail_copy(1, cudaErrorUnknown);
  EXPECT_EQ(cudaMemcpyAsync(device_, host(), kBytes, cudaMemcpyHostToDevice, stream_), cudaErrorUnknown);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  EXPECT_EQ(cudaMemcpyAsync(device_, host(), kBytes, cudaMemcpyHostToDevice, stream_), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
}

// Work queued earlier on the legacy default stream (a fill, still pending) is done before a
// blocking stream's copy; a legacy copy after it sees what the stream wrote, unsynchronised.
TEST_F(AsyncCopies, BlockingStreamIsOrderedWithTheLegacyDefaultStream) {
  ASSERT_EQ(cudaMemset(device_, 0x5a, kBytes), cudaSuccess);
  ASSERT_EQ(kesto_cuda_emu_pending_operations(), 1u);
  ASSERT_EQ(cudaMemcpyAsync(host(), device_, kBytes, cudaMemcpyDeviceToHost, stream_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(std::vector<uint8_t>(host(), host() + kBytes), std::vector<uint8_t>(kBytes, 0x5a));

  const auto bytes = pattern(9);
  std::memcpy(host(), bytes.data(), kBytes);
  ASSERT_EQ(cudaMemcpyAsync(device_, host(), kBytes, cudaMemcpyHostToDevice, stream_), cudaSuccess);
  std::vector<uint8_t> back(kBytes);
  ASSERT_EQ(cudaMemcpy(back.data(), device_, kBytes, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(kesto_cuda_emu_in_flight_overwrites(), 0u);
}

// A pageable source is read before the call returns: writing it at once changes nothing.
TEST_F(AsyncCopies, PageableSourceIsStagedAtOnce) {
  auto bytes = pattern(11);
  const auto sent = bytes;
  ASSERT_EQ(cudaMemcpyAsync(device_, bytes.data(), kBytes, cudaMemcpyHostToDevice, stream_), cudaSuccess);
  std::fill(bytes.begin(), bytes.end(), 0);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(device_contents(), sent);
  EXPECT_EQ(kesto_cuda_emu_in_flight_overwrites(), 0u);
}

// A pageable destination is written when the call returns.
TEST_F(AsyncCopies, PageableDestinationIsWrittenOnReturn) {
  const auto bytes = pattern(13);
  ASSERT_EQ(kesto_cuda_emu_poke(device_, bytes.data(), kBytes), 1);
  std::vector<uint8_t> back(kBytes);
  ASSERT_EQ(cudaMemcpyAsync(back.data(), device_, kBytes, cudaMemcpyDeviceToHost, stream_), cudaSuccess);
  EXPECT_EQ(back, bytes);
}

struct Reuse {
  const char* name;
  bool synchronise_first;
  uint64_t overwrites;
};

void PrintTo(const Reuse& r, std::ostream* out) { *out << r.name; }

class PinnedReuse : public AsyncCopies, public ::testing::WithParamInterface<Reuse> {};

// Writing a pinned source before learning its copy done is caught when the host does learn it.
TEST_P(PinnedReuse, WriteWhileInFlightIsDetected) {
  const auto bytes = pattern(15);
  std::memcpy(host(), bytes.data(), kBytes);
  cudaEvent_t done = nullptr;
  ASSERT_EQ(cudaEventCreate(&done), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(device_, host(), kBytes, cudaMemcpyHostToDevice, stream_), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(done, stream_), cudaSuccess);
  if (GetParam().synchronise_first) {
    ASSERT_EQ(cudaEventSynchronize(done), cudaSuccess);
  }
  std::memset(host(), 0xee, kBytes);
  ASSERT_EQ(cudaEventSynchronize(done), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_in_flight_overwrites(), GetParam().overwrites);
  EXPECT_EQ(cudaEventDestroy(done), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Order, PinnedReuse,
                         ::testing::Values(Reuse{"written_after_synchronising", true, 0},
                                           Reuse{"written_while_in_flight", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
