// A program built with CUDA_API_PER_THREAD_DEFAULT_STREAM, as code compiled with --default-stream per-thread is:
// the header maps the calls to their _ptds/_ptsz entry points, where stream 0 is the calling thread's per-thread
// stream. Its order with the legacy stream and with created streams is what library code built this way relies on.
#ifndef CUDA_API_PER_THREAD_DEFAULT_STREAM
#error "this program must be built with CUDA_API_PER_THREAD_DEFAULT_STREAM"
#endif

#include <cuda_runtime_api.h>
#include <dlfcn.h>
#include <kesto_cuda_emu_control.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kBytes = 4096 + 33;

Bytes device_now(const void* p, size_t n = kBytes) {
  Bytes out(n);
  EXPECT_EQ(kesto_cuda_emu_peek(out.data(), p, n), 1);
  return out;
}

Bytes host_now(const void* p, size_t n = kBytes) {
  const auto* b = static_cast<const uint8_t*>(p);
  return Bytes(b, b + n);
}

struct Mapped {
  const char* plain;
  const char* per_thread;
  void* called;  // what a call by the plain name reaches in this build
};

#define KESTO_MAPPED(plain, suffix) \
  Mapped { #plain, #plain "_" #suffix, reinterpret_cast < void*>(&plain) }

// Each plain name is mapped to the per-thread entry point the emulator exports, and the plain entry point is
// exported too, as another function.
TEST(PerThreadBuild, TheHeaderMapsEachCallToItsPerThreadEntryPoint) {
  const Mapped mapped[] = {
      KESTO_MAPPED(cudaMemcpy, ptds),
      KESTO_MAPPED(cudaMemset, ptds),
      KESTO_MAPPED(cudaMemcpyAsync, ptsz),
      KESTO_MAPPED(cudaMemsetAsync, ptsz),
      KESTO_MAPPED(cudaStreamSynchronize, ptsz),
      KESTO_MAPPED(cudaEventRecord, ptsz),
      KESTO_MAPPED(cudaStreamWaitEvent, ptsz),
      KESTO_MAPPED(cudaStreamQuery, ptsz),
  };
  for (const Mapped& m : mapped) {
    SCOPED_TRACE(m.plain);
    void* per_thread = ::dlsym(RTLD_DEFAULT, m.per_thread);
    void* plain = ::dlsym(RTLD_DEFAULT, m.plain);
    ASSERT_NE(per_thread, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(m.called, per_thread);
    EXPECT_NE(plain, per_thread);
  }
}

#undef KESTO_MAPPED

// A device buffer (zeroed), a pinned buffer (zeroed) and a blocking created stream.
class PerThreadStream : public ::testing::Test {
 protected:
  void SetUp() override {
    kesto_cuda_emu_reset_counters();
    ASSERT_EQ(cudaMalloc(&device_, kBytes), cudaSuccess);
    const Bytes zeros(kBytes, 0);
    ASSERT_EQ(kesto_cuda_emu_poke(device_, zeros.data(), kBytes), 1);
    ASSERT_EQ(cudaMallocHost(&pinned_, kBytes), cudaSuccess);
    std::memset(pinned_, 0, kBytes);
    ASSERT_EQ(cudaStreamCreate(&created_), cudaSuccess);
  }
  void TearDown() override {
    EXPECT_EQ(cudaStreamDestroy(created_), cudaSuccess);
    EXPECT_EQ(cudaFree(device_), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned_), cudaSuccess);
    EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  }
  uint8_t* dev() const { return static_cast<uint8_t*>(device_); }
  uint8_t* pinned() const { return static_cast<uint8_t*>(pinned_); }

  void* device_ = nullptr;
  void* pinned_ = nullptr;
  cudaStream_t created_ = nullptr;
};

// cudaMemset here queues on the per-thread stream, which a created blocking stream does not wait for (it would for
// the legacy stream): the created stream's copy sees the bytes from before the fill.
TEST_F(PerThreadStream, StreamZeroIsThePerThreadStreamThatCreatedStreamsDoNotWaitFor) {
  ASSERT_EQ(cudaMemset(device_, 0x5a, kBytes), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned(), device_, kBytes, cudaMemcpyDeviceToHost, created_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(created_), cudaSuccess);
  EXPECT_EQ(host_now(pinned()), Bytes(kBytes, 0));
  EXPECT_EQ(cudaStreamQuery(0), cudaErrorNotReady);
  ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
  EXPECT_EQ(device_now(device_), Bytes(kBytes, 0x5a));
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMSET), 1u);
}

// cudaStreamLegacy still names the legacy stream, which a created blocking stream waits for.
TEST_F(PerThreadStream, CudaStreamLegacyStillNamesTheLegacyStream) {
  ASSERT_EQ(cudaMemsetAsync(device_, 0x21, kBytes, cudaStreamLegacy), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned(), device_, kBytes, cudaMemcpyDeviceToHost, created_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(created_), cudaSuccess);
  EXPECT_EQ(host_now(pinned()), Bytes(kBytes, 0x21));
}

// The per-thread stream waits for the legacy stream's earlier work: issuing on it works the legacy stream off, while
// its own work stays queued.
TEST_F(PerThreadStream, ThePerThreadStreamWaitsForTheLegacyStream) {
  ASSERT_EQ(cudaMemsetAsync(dev(), 0x31, 16, cudaStreamLegacy), cudaSuccess);
  ASSERT_EQ(cudaMemset(dev() + 8, 0x32, 16), cudaSuccess);
  Bytes expected(24, 0x31);
  std::fill(expected.begin() + 16, expected.end(), 0);
  EXPECT_EQ(device_now(device_, 24), expected);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 1u);
  ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
  std::fill(expected.begin() + 8, expected.end(), 0x32);
  EXPECT_EQ(device_now(device_, 24), expected);
}

// The legacy stream waits for every thread's per-thread stream of its device: an action on it by another thread
// works this thread's stream off.
TEST_F(PerThreadStream, TheLegacyStreamOfAnyThreadWaitsForThePerThreadStream) {
  ASSERT_EQ(cudaMemset(device_, 0x41, kBytes), cudaSuccess);
  cudaError_t synchronised = cudaErrorUnknown;
  std::thread other([&synchronised] { synchronised = cudaStreamSynchronize(cudaStreamLegacy); });
  other.join();
  EXPECT_EQ(synchronised, cudaSuccess);
  EXPECT_EQ(device_now(device_), Bytes(kBytes, 0x41));
}

// Each thread has a stream of its own: synchronising this thread's does not do another thread's work, which stays
// queued after that thread ended until the device is synchronised.
TEST_F(PerThreadStream, EachThreadHasAPerThreadStreamOfItsOwn) {
  std::thread other([this] { EXPECT_EQ(cudaMemset(device_, 0x51, kBytes), cudaSuccess); });
  other.join();
  ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
  EXPECT_EQ(device_now(device_), Bytes(kBytes, 0));
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 1u);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(device_now(device_), Bytes(kBytes, 0x51));
}

// Pinned host sides of its copies are read and written when the stream is worked off, not at issue.
TEST_F(PerThreadStream, PinnedSidesAreReadAndWrittenWhenTheStreamIsWorkedOff) {
  std::memset(pinned(), 0x61, kBytes);
  ASSERT_EQ(cudaMemcpyAsync(device_, pinned(), kBytes, cudaMemcpyHostToDevice), cudaSuccess);
  std::memset(pinned(), 0x62, kBytes);
  EXPECT_EQ(device_now(device_), Bytes(kBytes, 0));
  ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
  EXPECT_EQ(device_now(device_), Bytes(kBytes, 0x62));

  const Bytes sent(kBytes, 0x63);
  ASSERT_EQ(kesto_cuda_emu_poke(device_, sent.data(), kBytes), 1);
  ASSERT_EQ(cudaMemcpyAsync(pinned(), device_, kBytes, cudaMemcpyDeviceToHost, 0), cudaSuccess);
  EXPECT_EQ(host_now(pinned()), Bytes(kBytes, 0x62)) << "written at issue";
  cudaEvent_t copied = nullptr;
  ASSERT_EQ(cudaEventCreate(&copied), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(copied), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(copied), cudaSuccess);
  EXPECT_EQ(host_now(pinned()), sent);
  EXPECT_EQ(cudaEventDestroy(copied), cudaSuccess);
}

// A pageable copy is synchronous: cudaMemcpy to the host works this thread's stream off first, and a pageable
// source of cudaMemcpyAsync is read before the call returns.
TEST_F(PerThreadStream, PageableCopiesWorkTheStreamOffFirst) {
  ASSERT_EQ(cudaMemset(device_, 0x71, kBytes), cudaSuccess);
  Bytes back(kBytes);
  ASSERT_EQ(cudaMemcpy(back.data(), device_, kBytes, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, Bytes(kBytes, 0x71));

  Bytes source(kBytes, 0x72);
  ASSERT_EQ(cudaMemcpyAsync(device_, source.data(), kBytes, cudaMemcpyHostToDevice), cudaSuccess);
  std::fill(source.begin(), source.end(), 0);
  ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
  EXPECT_EQ(device_now(device_), Bytes(kBytes, 0x72));
}

// A created stream that waits for an event of the per-thread stream sees its work.
TEST_F(PerThreadStream, ACreatedStreamWaitingForItsEventSeesItsWork) {
  cudaEvent_t filled = nullptr;
  ASSERT_EQ(cudaEventCreate(&filled), cudaSuccess);
  ASSERT_EQ(cudaMemset(device_, 0x81, kBytes), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(filled, 0), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(created_, filled, 0), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned(), device_, kBytes, cudaMemcpyDeviceToHost, created_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(created_), cudaSuccess);
  EXPECT_EQ(host_now(pinned()), Bytes(kBytes, 0x81));
  EXPECT_EQ(cudaEventDestroy(filled), cudaSuccess);
}

}  // namespace
