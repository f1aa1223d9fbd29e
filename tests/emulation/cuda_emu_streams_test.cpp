// The emulated runtime's stream kinds and what crosses them: non-blocking streams, cudaStreamWaitEvent, the devices
// events belong to, host registration, pointer attributes, cudaDeviceReset, and the controls that let a test keep
// work pending. Library code that orders work wrongly on a GPU must get wrong bytes (or a refusal) here.
#include <cuda_runtime_api.h>
#include <kesto_cuda_emu_control.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 2 * 4096 + 17 is 8209 bytes: two 4096-byte pages and an odd tail. A copy or fill that stopped at
// a page boundary would leave the last 17 bytes wrong, and the whole-buffer comparisons below
// would show it.
constexpr size_t kBytes = 2 * 4096 + 17;

// Byte i is seed + 7 * i modulo 256, so pattern(3) starts 3, 10, 17 and has wrapped to 6 at i =
// 37. Neighbouring bytes differ, so shifted data is noticed, and two different seeds differ at
// every index, so a mixture of two patterns matches neither.
Bytes pattern(uint8_t seed, size_t n = kBytes) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

// Device bytes as they are now, queued work not done.
Bytes device_now(const void* p, size_t n = kBytes) {
  // The vector starts as zeros. A refused peek is reported by the EXPECT but still yields those
  // zeros, so after such a failure a later comparison with a zeroed buffer tells nothing.
  Bytes out(n);
  EXPECT_EQ(kesto_cuda_emu_peek(out.data(), p, n), 1);
  return out;
}

// ASSERT_EQ returns from the function it stands in, which must return void. A failure here leaves
// poke and marks the test as failed, but the caller carries on unless it checks for that itself.
void poke(void* p, const Bytes& bytes) { ASSERT_EQ(kesto_cuda_emu_poke(p, bytes.data(), bytes.size()), 1); }

// Copies the bytes with no runtime call in between, so it works nothing off. The tests use it both
// before a synchronisation, to show that nothing has arrived yet, and after it.
Bytes host_now(const void* p, size_t n = kBytes) {
  const auto* b = static_cast<const uint8_t*>(p);
  return Bytes(b, b + n);
}

// Page-aligned host memory of our own, for registration: not the runtime's pinned memory.
class Mapping {
 public:
  // An anonymous mapping starts zero-filled and on a page boundary. A failed mmap is stored as
  // null rather than MAP_FAILED, so that get() can be tested against nullptr and the destructor
  // knows there is nothing to unmap.
  explicit Mapping(size_t size) : size_(size) {
    p_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p_ == MAP_FAILED) p_ = nullptr;
  }
  // A local Mapping goes at the end of the test body, before the fixture's TearDown. A test that
  // registered the memory therefore has to unregister it, or reset the device it was registered
  // on, within its own body.
  ~Mapping() {
    if (p_ != nullptr) ::munmap(p_, size_);
  }
  // One object owns the pages; a copy would unmap the same range a second time.
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  uint8_t* get() const { return static_cast<uint8_t*>(p_); }

 private:
  size_t size_;
  void* p_;
};

// Two device buffers (zeroed), two pinned buffers and the runtime's counters reset; device 0 current, one device,
// no hold at the end.
class StreamKinds : public ::testing::Test {
 protected:
  // The counters are reset first, so each test counts from its own start. The device buffers are
  // zeroed with poke rather than cudaMemset, which would queue work and raise the memset count
  // that some tests compare exactly. pinned_ is left unfilled: a test writes it before copying
  // from it. pinned_back_ is zeroed so that zeros there mean no copy has delivered anything but
  // zeros.
  void SetUp() override {
    kesto_cuda_emu_reset_counters();
    ASSERT_EQ(cudaMalloc(&device_, kBytes), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&other_, kBytes), cudaSuccess);
    poke(device_, Bytes(kBytes, 0));
    poke(other_, Bytes(kBytes, 0));
    ASSERT_EQ(cudaMallocHost(&pinned_, kBytes), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned_back_, kBytes), cudaSuccess);
    std::memset(pinned_back_, 0, kBytes);
  }
  // googletest runs this even when an ASSERT ended the test body early, so it has to undo whatever
  // state the test was in: holds, current device and device count. The buffers are freed whatever
  // the test did, so a test that resets device 0 must put new ones into the four pointers first.
  // The last check fails a test that leaves work queued, which could otherwise run during the next
  // one.
  void TearDown() override {
    kesto_cuda_emu_reset_counters();  // releases every hold
    for (cudaStream_t stream : streams_) EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    for (cudaEvent_t event : events_) EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaFree(device_), cudaSuccess);
    EXPECT_EQ(cudaFree(other_), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned_), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned_back_), cudaSuccess);
    kesto_cuda_emu_set_device_count(1);
    EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  }

  // The stream belongs to the device that is current at this call, so tests call cudaSetDevice
  // first when they want one on device 1. TearDown destroys each stream made here and expects
  // success; a stream that cudaDeviceReset will destroy must be created directly instead.
  cudaStream_t stream(unsigned flags = cudaStreamDefault) {
    cudaStream_t made = nullptr;
    EXPECT_EQ(cudaStreamCreateWithFlags(&made, flags), cudaSuccess);
    streams_.push_back(made);
    return made;
  }
  // As with stream(), the event belongs to the current device and is destroyed in TearDown, so it
  // must still exist then.
  cudaEvent_t event() {
    cudaEvent_t made = nullptr;
    EXPECT_EQ(cudaEventCreate(&made), cudaSuccess);
    events_.push_back(made);
    return made;
  }
  uint8_t* pinned() const { return static_cast<uint8_t*>(pinned_); }
  uint8_t* pinned_back() const { return static_cast<uint8_t*>(pinned_back_); }

  void* device_ = nullptr;
  void* other_ = nullptr;
  void* pinned_ = nullptr;
  void* pinned_back_ = nullptr;
  std::vector<cudaStream_t> streams_;
  std::vector<cudaEvent_t> events_;
};

// ---------------------------------------------------------------------------------------------------------------
// Blocking and non-blocking streams

struct FlagsCase {
  // The name becomes the suffix of the generated test's name, which googletest limits to letters,
  // digits and underscores and requires to be unique within the suite.
  const char* name;
  // When false, the stream comes from plain cudaStreamCreate and the flags field is not read.
  bool with_flags;
  unsigned flags;
  bool sees_legacy_work;  // a blocking stream starts after the legacy stream's earlier work
};

class StreamFlags : public StreamKinds, public ::testing::WithParamInterface<FlagsCase> {};

// The fill is queued on the legacy stream and nobody synchronises that stream before the copy. A
// blocking stream has to do the fill first, so 0x5a arrives and nothing is left pending. A
// non-blocking stream copies the zeros from SetUp and leaves the fill as the one pending
// operation.
TEST_P(StreamFlags, OnlyABlockingStreamStartsAfterTheLegacyStreamsEarlierWork) {
  const FlagsCase& c = GetParam();
  cudaStream_t made = nullptr;
  ASSERT_EQ(c.with_flags ? cudaStreamCreateWithFlags(&made, c.flags) : cudaStreamCreate(&made), cudaSuccess);
  streams_.push_back(made);
  ASSERT_EQ(cudaMemset(device_, 0x5a, kBytes), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned_back(), device_, kBytes, cudaMemcpyDeviceToHost, made), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(made), cudaSuccess);
  EXPECT_EQ(host_now(pinned_back()), Bytes(kBytes, c.sees_legacy_work ? 0x5a : 0));
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), c.sees_legacy_work ? 0u : 1u);
  // In the non-blocking case the fill is still queued here; without this, TearDown would find a
  // pending operation.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamFlags,
                         ::testing::Values(FlagsCase{"stream_create", false, 0, true},
                                           FlagsCase{"default_flags", true, cudaStreamDefault, true},
                                           FlagsCase{"non_blocking", true, cudaStreamNonBlocking, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second call combines a known bit with an unknown one, 0x01 | 0x04 = 0x05, so an
// implementation that merely looked for the non-blocking bit would accept it. The last check shows
// that a refused call does not write a handle.
TEST(StreamCreateWithFlags, RefusesUnknownFlagsAndANullOut) {
  cudaStream_t stream = nullptr;
  EXPECT_EQ(cudaStreamCreateWithFlags(&stream, 0x02), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking | 0x04), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamCreateWithFlags(nullptr, cudaStreamNonBlocking), cudaErrorInvalidValue);
  EXPECT_EQ(stream, nullptr);
}

// Work on the legacy stream, and its synchronisation, do not wait for a non-blocking stream: with that stream held,
// they return and its work stays pending (were they to wait, they would never return).
TEST_F(StreamKinds, TheLegacyStreamDoesNotWaitForANonBlockingStream) {
  cudaStream_t non_blocking = stream(cudaStreamNonBlocking);
  const Bytes sent = pattern(3);
  std::memcpy(pinned(), sent.data(), kBytes);
  // The hold is placed before the copy is issued, so there is no moment at which the copy could
  // run early.
  ASSERT_EQ(kesto_cuda_emu_hold_stream(non_blocking, 1), 0);
  ASSERT_EQ(cudaMemcpyAsync(device_, pinned(), kBytes, cudaMemcpyHostToDevice, non_blocking), cudaSuccess);
  ASSERT_EQ(cudaMemset(other_, 1, kBytes), cudaSuccess);
  Bytes back(kBytes);
  // A copy to pageable host memory returns once the data is there, so this makes the legacy stream
  // do the fill of other_. Reading all ones proves that the legacy stream advanced while the other
  // stream was held.
  ASSERT_EQ(cudaMemcpy(back.data(), other_, kBytes, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, Bytes(kBytes, 1));
  ASSERT_EQ(cudaStreamSynchronize(cudaStreamLegacy), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(non_blocking), cudaErrorNotReady);
  // peek shows the memory without working the queue off, so the zeros prove that the held copy
  // really has not run, beyond what the query reports.
  EXPECT_EQ(device_now(device_), Bytes(kBytes, 0));
  ASSERT_EQ(kesto_cuda_emu_hold_stream(non_blocking, 0), 0);
  ASSERT_EQ(cudaStreamSynchronize(non_blocking), cudaSuccess);
  EXPECT_EQ(device_now(device_), sent);
}

// ---------------------------------------------------------------------------------------------------------------
// cudaStreamWaitEvent

// The stream that waits copies what the recorded stream wrote only if it really waited: the recorded stream is held
// until the waiting stream's copy has been issued.
TEST_F(StreamKinds, ACreatedStreamWaitsForAnEventOfAnotherStream) {
  // Both streams are non-blocking, so neither is ordered through the legacy stream and the event
  // is the one link between them.
  cudaStream_t producer = stream(cudaStreamNonBlocking);
  cudaStream_t consumer = stream(cudaStreamNonBlocking);
  cudaEvent_t written = event();
  const Bytes sent = pattern(5);
  std::memcpy(pinned(), sent.data(), kBytes);
  ASSERT_EQ(kesto_cuda_emu_hold_stream(producer, 1), 0);
  ASSERT_EQ(cudaMemcpyAsync(device_, pinned(), kBytes, cudaMemcpyHostToDevice, producer), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(written, producer), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(consumer, written, cudaEventWaitDefault), cudaSuccess);
  // Were the wait ignored, this copy could run now and deliver the zeros device_ got in SetUp. The
  // two checks that follow, and the comparison with the pattern at the end, would each be able to
  // show that.
  ASSERT_EQ(cudaMemcpyAsync(pinned_back(), device_, kBytes, cudaMemcpyDeviceToHost, consumer), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(consumer), cudaErrorNotReady);
  EXPECT_EQ(host_now(pinned_back()), Bytes(kBytes, 0));
  ASSERT_EQ(kesto_cuda_emu_hold_stream(producer, 0), 0);
  // Synchronising the consumer is enough: its copy depends on the event, and through it on the
  // producer's copy, so both are done when this returns. The producer must have been released
  // first, or this would wait for work that cannot run.
  ASSERT_EQ(cudaStreamSynchronize(consumer), cudaSuccess);
  EXPECT_EQ(host_now(pinned_back()), sent);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_STREAM_WAIT_EVENT), 1u);
}

// The legacy stream's later work waits for an event of a non-blocking stream (which it would not wait for by
// itself): asking the legacy stream finds its copy still waiting while the producer is held.
TEST_F(StreamKinds, TheLegacyStreamWaitsForAnEventOfANonBlockingStream) {
  cudaStream_t producer = stream(cudaStreamNonBlocking);
  cudaEvent_t written = event();
  const Bytes sent = pattern(7);
  std::memcpy(pinned(), sent.data(), kBytes);
  ASSERT_EQ(kesto_cuda_emu_hold_stream(producer, 1), 0);
  ASSERT_EQ(cudaMemcpyAsync(device_, pinned(), kBytes, cudaMemcpyHostToDevice, producer), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(written, producer), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(cudaStreamLegacy, written, 0), cudaSuccess);
  // Device to device, so the call queues the copy on the legacy stream and returns. A copy to host
  // memory would have to wait for the held producer here and never come back.
  ASSERT_EQ(cudaMemcpy(other_, device_, kBytes, cudaMemcpyDeviceToDevice), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(cudaStreamLegacy), cudaErrorNotReady);
  // One query is not enough to prove the wait. The emulated legacy stream may answer not ready
  // once and have finished by the next query, as the cudaMemsetAsync test below shows, so the
  // second answer is the one that tells a real wait from a slow poll.
  EXPECT_EQ(cudaStreamQuery(cudaStreamLegacy), cudaErrorNotReady) << "went past the wait";
  EXPECT_EQ(device_now(other_), Bytes(kBytes, 0));
  ASSERT_EQ(kesto_cuda_emu_hold_stream(producer, 0), 0);
  ASSERT_EQ(cudaStreamSynchronize(cudaStreamLegacy), cudaSuccess);
  EXPECT_EQ(device_now(other_), sent);
}

// An event of the per-thread stream is done once waited for: that stream's work is done first.
TEST_F(StreamKinds, AWaitForAnEventOfThePerThreadStreamWorksItOff) {
  cudaStream_t consumer = stream(cudaStreamNonBlocking);
  cudaEvent_t filled = event();
  ASSERT_EQ(cudaMemsetAsync(device_, 0x33, kBytes, cudaStreamPerThread), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(filled, cudaStreamPerThread), cudaSuccess);
  // The fill is the one operation counted; recording the event does not raise the number.
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 1u);
  // The consumer is non-blocking and nothing synchronises the per-thread stream by name, so this
  // wait is what brings the fill about before the consumer's copy. Without it the copy would
  // deliver zeros instead of 0x33.
  ASSERT_EQ(cudaStreamWaitEvent(consumer, filled, 0), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned_back(), device_, kBytes, cudaMemcpyDeviceToHost, consumer), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(consumer), cudaSuccess);
  EXPECT_EQ(host_now(pinned_back()), Bytes(kBytes, 0x33));
}

// A stream of device 0 waits for an event recorded on a stream of device 1.
TEST_F(StreamKinds, AStreamWaitsForAnEventOfAnotherDevice) {
  // The second device has to exist before cudaSetDevice(1) can succeed. Producer, event and remote
  // buffer are then made while device 1 is current, and the consumer after switching back to
  // device 0.
  ASSERT_EQ(kesto_cuda_emu_set_device_count(2), 0);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  cudaStream_t producer = stream(cudaStreamNonBlocking);
  cudaEvent_t written = event();
  void* remote = nullptr;
  ASSERT_EQ(cudaMalloc(&remote, kBytes), cudaSuccess);
  const Bytes sent = pattern(9);
  std::memcpy(pinned(), sent.data(), kBytes);
  ASSERT_EQ(kesto_cuda_emu_hold_stream(producer, 1), 0);
  ASSERT_EQ(cudaMemcpyAsync(remote, pinned(), kBytes, cudaMemcpyHostToDevice, producer), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(written, producer), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  cudaStream_t consumer = stream();
  ASSERT_EQ(cudaStreamWaitEvent(consumer, written, 0), cudaSuccess);
  // The source is memory of device 1 and the destination memory of device 0. The consumer is a
  // blocking stream, but that ties it to the legacy stream of its own device, not to the producer,
  // so the event alone keeps this copy from reading remote too early.
  ASSERT_EQ(cudaMemcpyAsync(device_, remote, kBytes, cudaMemcpyDeviceToDevice, consumer), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(consumer), cudaErrorNotReady);
  ASSERT_EQ(kesto_cuda_emu_hold_stream(producer, 0), 0);
  ASSERT_EQ(cudaStreamSynchronize(consumer), cudaSuccess);
  EXPECT_EQ(device_now(device_), sent);
  EXPECT_EQ(cudaFree(remote), cudaSuccess);
}

struct WaitCase {
  const char* name;
  cudaError_t expected;
  // A plain function pointer, which the captureless lambdas in the table convert to. Each is
  // handed a valid stream and an event never recorded, and replaces the one its case is about.
  cudaError_t (*call)(cudaStream_t stream, cudaEvent_t event);
};

class StreamWaitEventArguments : public StreamKinds, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(StreamWaitEventArguments, AnswerAsTheRuntime) {
  cudaStream_t created = stream();
  cudaEvent_t never_recorded = event();
  // This small fill serves as a marker. It stays queued on the legacy stream, so if any of the
  // calls under test synchronised or flushed the device the pending count would fall from 1 to 0.
  ASSERT_EQ(cudaMemset(device_, 1, 16), cudaSuccess);
  EXPECT_EQ(GetParam().call(created, never_recorded), GetParam().expected);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 1u) << "a wait for nothing did work";
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// Its address is a valid pointer that the runtime never returned as a handle, so a lookup must
// fail to find it as a stream or an event. It sits at namespace scope so that captureless lambdas
// can name it.
int g_not_a_handle;

INSTANTIATE_TEST_SUITE_P(
    Calls, StreamWaitEventArguments,
    ::testing::Values(WaitCase{"never_recorded_on_created", cudaSuccess,
                               [](cudaStream_t s, cudaEvent_t e) { return cudaStreamWaitEvent(s, e, 0); }},
                      WaitCase{"never_recorded_on_legacy", cudaSuccess,
                               [](cudaStream_t, cudaEvent_t e) { return cudaStreamWaitEvent(cudaStreamLegacy, e, 0); }},
                      WaitCase{
                          "never_recorded_on_per_thread", cudaSuccess,
                          [](cudaStream_t, cudaEvent_t e) { return cudaStreamWaitEvent(cudaStreamPerThread, e, 0); }},
                      WaitCase{"unknown_flags", cudaErrorInvalidValue,
                               [](cudaStream_t s, cudaEvent_t e) { return cudaStreamWaitEvent(s, e, 0x01); }},
                      WaitCase{"unknown_stream", cudaErrorInvalidResourceHandle,
                               [](cudaStream_t, cudaEvent_t e) {
                                 return cudaStreamWaitEvent(reinterpret_cast<cudaStream_t>(&g_not_a_handle), e, 0);
                               }},
                      WaitCase{"unknown_event", cudaErrorInvalidResourceHandle,
                               [](cudaStream_t s, cudaEvent_t) {
                                 return cudaStreamWaitEvent(s, reinterpret_cast<cudaEvent_t>(&g_not_a_handle), 0);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// Events belong to a device

struct RecordCase {
  const char* name;
  // The device that is current when the event is created, which is what ties the event to a
  // device.
  int event_device;
  int stream_device;  // of the created stream; -1: the legacy stream, -2: the per-thread stream, of device 1
  cudaError_t expected;
};

class EventDevice : public StreamKinds, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(EventDevice, RecordsOnlyOnAStreamOfItsOwnDevice) {
  const RecordCase& c = GetParam();
  ASSERT_EQ(kesto_cuda_emu_set_device_count(2), 0);
  ASSERT_EQ(cudaSetDevice(c.event_device), cudaSuccess);
  cudaEvent_t recorded = event();
  // cudaStreamLegacy and cudaStreamPerThread are fixed names meaning that stream of whichever
  // device is current. For them the test makes device 1 current before recording; for a created
  // stream the owner is settled when it is made. In legacy_other the event comes from device 0 and
  // the name then means device 1's stream, so the record is refused.
  cudaStream_t on = c.stream_device == -1 ? cudaStreamLegacy : cudaStreamPerThread;
  if (c.stream_device >= 0) {
    ASSERT_EQ(cudaSetDevice(c.stream_device), cudaSuccess);
    on = stream();
  } else {
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  }
  EXPECT_EQ(cudaEventRecord(recorded, on), c.expected);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Devices, EventDevice,
                         ::testing::Values(RecordCase{"created_same", 1, 1, cudaSuccess},
                                           RecordCase{"created_other", 0, 1, cudaErrorInvalidResourceHandle},
                                           RecordCase{"legacy_same", 1, -1, cudaSuccess},
                                           RecordCase{"legacy_other", 0, -1, cudaErrorInvalidResourceHandle},
                                           RecordCase{"per_thread_same", 1, -2, cudaSuccess},
                                           RecordCase{"per_thread_other", 0, -2, cudaErrorInvalidResourceHandle}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// Host registration

// Registered memory is pinned: an asynchronous copy reads it when its turn comes, not at issue, so a write after the
// issue reaches the device (and is reported as a write while in flight).
TEST_F(StreamKinds, RegisteredMemoryIsReadWhenTheCopysTurnComes) {
  cudaStream_t copier = stream();
  const Mapping host(kBytes);
  ASSERT_NE(host.get(), nullptr);
  ASSERT_EQ(cudaHostRegister(host.get(), kBytes, cudaHostRegisterDefault), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_live_host_registrations(), 1u);
  const Bytes first = pattern(1);
  const Bytes second = pattern(2);
  std::memcpy(host.get(), first.data(), kBytes);
  // The hold keeps the copy queued across the second memcpy. Without it the copy might already
  // have read the first pattern, and the result would depend on timing.
  ASSERT_EQ(kesto_cuda_emu_hold_stream(copier, 1), 0);
  ASSERT_EQ(cudaMemcpyAsync(device_, host.get(), kBytes, cudaMemcpyHostToDevice, copier), cudaSuccess);
  std::memcpy(host.get(), second.data(), kBytes);
  ASSERT_EQ(kesto_cuda_emu_hold_stream(copier, 0), 0);
  ASSERT_EQ(cudaStreamSynchronize(copier), cudaSuccess);
  // A runtime that took a snapshot of the source when the copy was issued would deliver the first
  // pattern. The two patterns differ in every byte, so even a partly early read would show.
  EXPECT_EQ(device_now(device_), second);
  EXPECT_EQ(kesto_cuda_emu_in_flight_overwrites(), 1u);
  ASSERT_EQ(cudaHostUnregister(host.get()), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_live_host_registrations(), 0u);
}

// Unregistering waits for the copies that may still write it: a copy into it queued on the per-thread stream is done
// by the time cudaHostUnregister returns.
TEST_F(StreamKinds, UnregisteringFinishesTheCopiesIntoIt) {
  const Mapping host(kBytes);
  ASSERT_NE(host.get(), nullptr);
  std::memset(host.get(), 0, kBytes);
  ASSERT_EQ(cudaHostRegister(host.get(), kBytes, 0), cudaSuccess);
  const Bytes sent = pattern(4);
  poke(device_, sent);
  // No hold is needed to keep this pending: in the emulator the per-thread stream's work waits
  // until some call works it off, and none does before cudaHostUnregister.
  ASSERT_EQ(cudaMemcpyAsync(host.get(), device_, kBytes, cudaMemcpyDeviceToHost, cudaStreamPerThread), cudaSuccess);
  EXPECT_EQ(host_now(host.get()), Bytes(kBytes, 0)) << "a pinned destination was written at issue";
  // Once unregistered the caller may unmap the memory, as Mapping does at the end of this test. A
  // copy still queued at that point would write into pages that are gone.
  ASSERT_EQ(cudaHostUnregister(host.get()), cudaSuccess);
  EXPECT_EQ(host_now(host.get()), sent);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
}

struct RegisterCase {
  const char* name;
  cudaError_t expected;
  cudaError_t (*call)(uint8_t* registered, void* pinned, void* device);
};

class HostRegisterArguments : public StreamKinds, public ::testing::WithParamInterface<RegisterCase> {};

// `registered` is one page-aligned registration of 2 pages inside a mapping of 4 pages; nothing else is registered.
TEST_P(HostRegisterArguments, AnswerAsTheRuntime) {
  const Mapping host(4 * 4096);
  ASSERT_NE(host.get(), nullptr);
  // With r the pointer passed to each case, r - 4096 is the free page in front, r up to r + 8191
  // is registered, and r + 8192 starts the free page behind. overlapping_the_start covers 4097
  // bytes from r - 4096 and so touches just the first registered byte; overlapping_the_end begins
  // at r + 8191, the last one.
  ASSERT_EQ(cudaHostRegister(host.get() + 4096, 2 * 4096, cudaHostRegisterPortable), cudaSuccess);
  EXPECT_EQ(GetParam().call(host.get() + 4096, pinned_, device_), GetParam().expected);
  // Tells whether the case removed the registration itself, as unregister_twice does. Otherwise it
  // must still be there and be removable, which shows that a refused call left it intact, and it
  // has to go before the mapping does.
  const size_t left = kesto_cuda_emu_live_host_registrations();
  if (left != 0) {
    EXPECT_EQ(cudaHostUnregister(host.get() + 4096), cudaSuccess);
  }
  EXPECT_EQ(kesto_cuda_emu_live_host_registrations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, HostRegisterArguments,
    ::testing::Values(RegisterCase{"every_flag", cudaSuccess,
                                   [](uint8_t* r, void*, void*) {
                                     // This range starts right where the existing registration
                                     // ends, so success also shows that adjacent ranges do not
                                     // count as overlapping. 0x0F sets the four lowest flag bits;
                                     // unknown_flag tries the next one, 0x10, on the same page.
                                     const cudaError_t ok = cudaHostRegister(r + 2 * 4096, 4096, 0x0F);
                                     return ok == cudaSuccess ? cudaHostUnregister(r + 2 * 4096) : ok;
                                   }},
                      RegisterCase{"unknown_flag", cudaErrorInvalidValue,
                                   [](uint8_t* r, void*, void*) { return cudaHostRegister(r + 2 * 4096, 4096, 0x10); }},
                      RegisterCase{"null", cudaErrorInvalidValue,
                                   [](uint8_t*, void*, void*) { return cudaHostRegister(nullptr, 4096, 0); }},
                      RegisterCase{"zero_size", cudaErrorInvalidValue,
                                   [](uint8_t* r, void*, void*) { return cudaHostRegister(r + 2 * 4096, 0, 0); }},
                      RegisterCase{"device_memory", cudaErrorInvalidValue,
                                   [](uint8_t*, void*, void* d) { return cudaHostRegister(d, 64, 0); }},
                      RegisterCase{"overlapping_the_start", cudaErrorHostMemoryAlreadyRegistered,
                                   [](uint8_t* r, void*, void*) { return cudaHostRegister(r - 4096, 4097, 0); }},
                      RegisterCase{"inside", cudaErrorHostMemoryAlreadyRegistered,
                                   [](uint8_t* r, void*, void*) { return cudaHostRegister(r + 100, 10, 0); }},
                      RegisterCase{
                          "overlapping_the_end", cudaErrorHostMemoryAlreadyRegistered,
                          [](uint8_t* r, void*, void*) { return cudaHostRegister(r + 2 * 4096 - 1, 4096, 0); }},
                      RegisterCase{"pinned_memory", cudaErrorHostMemoryAlreadyRegistered,
                                   [](uint8_t*, void* p, void*) { return cudaHostRegister(p, 64, 0); }},
                      RegisterCase{"unregister_inside", cudaErrorHostMemoryNotRegistered,
                                   [](uint8_t* r, void*, void*) { return cudaHostUnregister(r + 1); }},
                      RegisterCase{"unregister_pinned", cudaErrorHostMemoryNotRegistered,
                                   [](uint8_t*, void* p, void*) { return cudaHostUnregister(p); }},
                      RegisterCase{"unregister_twice", cudaErrorHostMemoryNotRegistered,
                                   [](uint8_t* r, void*, void*) {
                                     // If the first call failed, returning its error could pass
                                     // for the expected answer to the second. cudaErrorUnknown
                                     // matches no expectation in this table, so that case fails
                                     // instead.
                                     const cudaError_t first = cudaHostUnregister(r);
                                     return first == cudaSuccess ? cudaHostUnregister(r) : cudaErrorUnknown;
                                   }},
                      RegisterCase{"free_host_of_registered", cudaErrorInvalidValue,
                                   [](uint8_t* r, void*, void*) { return cudaFreeHost(r); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// cudaPointerGetAttributes

static_assert(cudaInvalidDeviceId == -2, "cudaInvalidDeviceId differs from the published runtime");
// Checked at compile time: code built against this header has the numbers compiled in, so a
// changed value must stop the build rather than surface as a wrong branch at run time.
static_assert(cudaMemoryTypeUnregistered == 0 && cudaMemoryTypeHost == 1 && cudaMemoryTypeDevice == 2 &&
                  cudaMemoryTypeManaged == 3,
              "cudaMemoryType values differ from the published runtime");
// Two four-byte fields fill the first 8 bytes, and the two pointers follow at 8 and 16, which
// holds where pointers take 8 bytes.
static_assert(offsetof(cudaPointerAttributes, type) == 0 && offsetof(cudaPointerAttributes, device) == 4 &&
                  offsetof(cudaPointerAttributes, devicePointer) == 8 &&
                  offsetof(cudaPointerAttributes, hostPointer) == 16,
              "cudaPointerAttributes strays from the published layout");

// Which device each kind of memory belongs to is the device current when it was made: device 1 here, asked from
// device 0.
TEST_F(StreamKinds, PointerAttributesTellTheKindAndDeviceOfMemory) {
  ASSERT_EQ(kesto_cuda_emu_set_device_count(2), 0);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  void* remote = nullptr;
  void* remote_pinned = nullptr;
  const Mapping host(4096);
  ASSERT_EQ(cudaMalloc(&remote, 256), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&remote_pinned, 256), cudaSuccess);
  ASSERT_EQ(cudaHostRegister(host.get(), 4096, 0), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  int on_stack = 0;
  void* freed = nullptr;
  // This is the last allocation made before the queries, so no later one can have been given its
  // address again and turned the freed pointer back into device memory.
  ASSERT_EQ(cudaMalloc(&freed, 64), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);

  struct Expected {
    const char* what;
    const void* ptr;
    cudaMemoryType type;
    int device;
    // Null where the device cannot use the address. In these cases host_pointer is the reverse:
    // null for device memory and the queried address for the rest, including addresses the runtime
    // does not know.
    const void* device_pointer;
    const void* host_pointer;
  };
  // Interior addresses, so the lookup has to search ranges rather than compare start addresses,
  // and must return the address asked about, not the start of the allocation. Offset 255 is the
  // last byte of the 256; offset 256, tried further down, is the first one outside.
  auto* inside_remote = static_cast<uint8_t*>(remote) + 255;
  auto* inside_pinned = static_cast<uint8_t*>(remote_pinned) + 10;
  auto* inside_registered = host.get() + 4095;
  const Expected cases[] = {
      {"device", inside_remote, cudaMemoryTypeDevice, 1, inside_remote, nullptr},
      {"device of device 0", device_, cudaMemoryTypeDevice, 0, device_, nullptr},
      {"pinned", inside_pinned, cudaMemoryTypeHost, 1, inside_pinned, inside_pinned},
      {"registered", inside_registered, cudaMemoryTypeHost, 1, inside_registered, inside_registered},
      {"past a device allocation", static_cast<uint8_t*>(remote) + 256, cudaMemoryTypeUnregistered, cudaInvalidDeviceId,
       nullptr, static_cast<uint8_t*>(remote) + 256},
      {"freed device memory", freed, cudaMemoryTypeUnregistered, cudaInvalidDeviceId, nullptr, freed},
      {"pageable", &on_stack, cudaMemoryTypeUnregistered, cudaInvalidDeviceId, nullptr, &on_stack},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.what);
    cudaPointerAttributes attributes;
    // Fills the structure with a value that none of the expected fields has. Had it been zeroed, a
    // field the call forgot to write would look like cudaMemoryTypeUnregistered, which is 0, or
    // like a null pointer.
    std::memset(&attributes, 0x7f, sizeof attributes);
    ASSERT_EQ(cudaPointerGetAttributes(&attributes, c.ptr), cudaSuccess);
    EXPECT_EQ(attributes.type, c.type);
    EXPECT_EQ(attributes.device, c.device);
    EXPECT_EQ(attributes.devicePointer, c.device_pointer);
    EXPECT_EQ(attributes.hostPointer, c.host_pointer);
  }
  EXPECT_EQ(cudaPointerGetAttributes(nullptr, device_), cudaErrorInvalidValue);
  EXPECT_EQ(cudaHostUnregister(host.get()), cudaSuccess);
  EXPECT_EQ(cudaFree(remote), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(remote_pinned), cudaSuccess);
}

// ---------------------------------------------------------------------------------------------------------------
// Ordering is per device

// A copy issued on device 0 into memory of device 1 is not ordered with device 1's pending fill: synchronising
// device 0 does the copy, and the fill, issued first, lands after it when device 1 is synchronised.
TEST_F(StreamKinds, ACopyIntoAnotherDevicesMemoryIsNotOrderedWithThatDevicesWork) {
  ASSERT_EQ(kesto_cuda_emu_set_device_count(2), 0);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  void* remote = nullptr;
  ASSERT_EQ(cudaMalloc(&remote, kBytes), cudaSuccess);
  // Queued on device 1's legacy stream and left pending when the current device changes. Nothing
  // done on device 0 below works it off.
  ASSERT_EQ(cudaMemset(remote, 0x11, kBytes), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  const Bytes sent = pattern(6);
  ASSERT_EQ(cudaMemcpy(remote, sent.data(), kBytes, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(device_now(remote), sent) << "device 0's synchronisation did not do its own copy";
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // The fill was issued first and yet is what remains: the copy ran at device 0's synchronisation
  // and the fill overwrote it at this one. Code that needs the other order has to synchronise
  // device 1 first or use an event.
  EXPECT_EQ(device_now(remote), Bytes(kBytes, 0x11)) << "device 1's fill was ordered before device 0's copy";

  // The same on created streams: device 1's stream, held, writes after device 0's stream copied.
  cudaStream_t late = stream();
  std::memcpy(pinned(), sent.data(), kBytes);
  ASSERT_EQ(kesto_cuda_emu_hold_stream(late, 1), 0);
  ASSERT_EQ(cudaMemcpyAsync(remote, pinned(), kBytes, cudaMemcpyHostToDevice, late), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  cudaStream_t early = stream();
  ASSERT_EQ(cudaMemcpyAsync(pinned_back(), remote, kBytes, cudaMemcpyDeviceToHost, early), cudaSuccess);
  // Returns although late is held, since a shared buffer alone creates no dependency between the
  // streams. The copy therefore picks up the 0x11 bytes left by the first half, and the pattern
  // arrives only after late is released.
  ASSERT_EQ(cudaStreamSynchronize(early), cudaSuccess);
  EXPECT_EQ(host_now(pinned_back()), Bytes(kBytes, 0x11));
  ASSERT_EQ(kesto_cuda_emu_hold_stream(late, 0), 0);
  ASSERT_EQ(cudaStreamSynchronize(late), cudaSuccess);
  EXPECT_EQ(device_now(remote), sent);
  EXPECT_EQ(cudaFree(remote), cudaSuccess);
}

// ---------------------------------------------------------------------------------------------------------------
// cudaMemsetAsync and cudaStreamQuery

TEST_F(StreamKinds, MemsetAsyncFillsWhenTheStreamGetsThere) {
  cudaStream_t filler = stream();
  ASSERT_EQ(kesto_cuda_emu_hold_stream(filler, 1), 0);
  ASSERT_EQ(cudaMemsetAsync(device_, 0x44, kBytes, filler), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(filler), cudaErrorNotReady);
  EXPECT_EQ(device_now(device_), Bytes(kBytes, 0));
  ASSERT_EQ(kesto_cuda_emu_hold_stream(filler, 0), 0);
  ASSERT_EQ(cudaStreamSynchronize(filler), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(filler), cudaSuccess);
  EXPECT_EQ(device_now(device_), Bytes(kBytes, 0x44));

  ASSERT_EQ(cudaMemsetAsync(device_, 0x45, 8), cudaSuccess);  // the legacy stream, as cudaMemset
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 1u);
  // No hold is involved here. In the emulator a query can itself move the legacy stream on: the
  // first still answers not ready, and the second finds the work done. A polling loop thus ends
  // without any synchronising call.
  EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamQuery(nullptr), cudaSuccess) << "polling never got there";
  // Reads one byte more than the 8 that were filled. The ninth must still be 0x44 from the first
  // fill, which shows that the size was respected.
  EXPECT_EQ(device_now(device_, 9), (Bytes{0x45, 0x45, 0x45, 0x45, 0x45, 0x45, 0x45, 0x45, 0x44}));

  // The refused calls: one byte past the allocation, host memory as the destination, and a stream
  // handle the runtime does not know.
  EXPECT_EQ(cudaMemsetAsync(device_, 0, kBytes + 1, filler), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemsetAsync(pinned_, 0, 8, filler), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemsetAsync(device_, 0, 8, reinterpret_cast<cudaStream_t>(&g_not_a_handle)),
            cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamQuery(reinterpret_cast<cudaStream_t>(&g_not_a_handle)), cudaErrorInvalidResourceHandle);
  // Refused calls count too: two fills that were done and three that were refused make 5.
  // cudaMemsetAsync without a stream argument uses the legacy stream but is still not counted as a
  // cudaMemset.
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMSET_ASYNC), 5u);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_MEMSET), 0u);
}

// In a program built without CUDA_API_PER_THREAD_DEFAULT_STREAM, cudaStreamPerThread still names the per-thread
// stream: its work waits for no created stream and is worked off by an action on the legacy stream.
TEST_F(StreamKinds, PerThreadStreamByNameInAPlainBuild) {
  ASSERT_EQ(cudaMemsetAsync(device_, 0x66, kBytes, cudaStreamPerThread), cudaSuccess);
  cudaStream_t blocking = stream();
  // A blocking stream waits for earlier work of the legacy stream, and the per-thread stream is
  // not that stream. So this copy may overtake the fill issued before it and deliver the zeros
  // from SetUp.
  ASSERT_EQ(cudaMemcpyAsync(pinned_back(), device_, kBytes, cudaMemcpyDeviceToHost, blocking), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(blocking), cudaSuccess);
  EXPECT_EQ(host_now(pinned_back()), Bytes(kBytes, 0)) << "a created stream worked off the per-thread stream";
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 1u);
  ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);  // the legacy stream in this build
  EXPECT_EQ(device_now(device_), Bytes(kBytes, 0x66));
}

// ---------------------------------------------------------------------------------------------------------------
// Holding a stream

TEST_F(StreamKinds, HoldingNamesOnlyCreatedStreamsAndAResetReleases) {
  cudaStream_t held = stream();
  // The legacy and per-thread streams cannot be held, so tests that need their work to stay
  // pending rely on it not being worked off until some call asks for it.
  EXPECT_EQ(kesto_cuda_emu_hold_stream(nullptr, 1), -1);
  EXPECT_EQ(kesto_cuda_emu_hold_stream(cudaStreamLegacy, 1), -1);
  EXPECT_EQ(kesto_cuda_emu_hold_stream(cudaStreamPerThread, 1), -1);
  EXPECT_EQ(kesto_cuda_emu_hold_stream(reinterpret_cast<cudaStream_t>(&g_not_a_handle), 1), -1);
  ASSERT_EQ(kesto_cuda_emu_hold_stream(held, 1), 0);
  ASSERT_EQ(cudaMemsetAsync(device_, 1, kBytes, held), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(device_, 2, kBytes, held), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 2u);
  EXPECT_EQ(cudaStreamQuery(held), cudaErrorNotReady);
  // The reset lifts the hold but keeps the queue: both fills still run at the synchronisation that
  // follows. Were the stream still held, that call would not return. Reading 2 rather than 1 shows
  // that they ran in the order of issue.
  kesto_cuda_emu_reset_counters();
  ASSERT_EQ(cudaStreamSynchronize(held), cudaSuccess);
  EXPECT_EQ(device_now(device_), Bytes(kBytes, 2));
}

// ---------------------------------------------------------------------------------------------------------------
// Calls in progress

std::uint64_t g_in_progress_seen = 0;

TEST_F(StreamKinds, CallsInProgressCountsACallUntilItReturns) {
  EXPECT_EQ(kesto_cuda_emu_calls_in_progress(), 0u);
  // A hook without captures can hand its result over only through something like a global. That
  // starts at 0, so the check for 1 also fails if the hook never ran. The count is 1 because
  // cudaMemcpy itself has not returned yet.
  kesto_cuda_emu_set_copy_hook(
      [](const KestoCudaEmuCopy*, void*) { g_in_progress_seen = kesto_cuda_emu_calls_in_progress(); }, nullptr);
  const Bytes sent = pattern(8);
  ASSERT_EQ(cudaMemcpy(device_, sent.data(), kBytes, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(g_in_progress_seen, 1u) << "the copy the hook ran in";
  EXPECT_EQ(kesto_cuda_emu_calls_in_progress(), 0u);
}

// Global because a signal handler receives no argument through which the test could pass it.
sigjmp_buf g_escape;

// Makes sigsetjmp return a second time, now with 1, so cudaMemcpy never returns to its caller. The
// jump also restores the signal mask saved by sigsetjmp, which unblocks SIGBUS again.
void escape_on_sigbus(int) { ::siglongjmp(g_escape, 1); }

// A SIGBUS while cudaMemcpy reads a pageable source (a file mapping cut short) left by a signal handler's jump
// leaves the call counted as in progress: what a test of the library checks to prove no call was abandoned. Run in a
// child, which reports the count it saw as its exit status.
TEST_F(StreamKinds, ACallLeftByASignalHandlersJumpStaysInProgress) {
  const kesto_test::TempDir dir;
  const std::string path = dir.file("cut.bin");
  kesto_test::write_file(path, Bytes(2 * 4096, 0x21));
  // The child works on its own copy of the emulator's state, so the abandoned call does not
  // disturb the count in the parent or in later tests. It leaves through _exit, which skips the
  // fixture's TearDown and the removal of the temporary directory; both stay with the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    void* mapped = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 2 * 4096, PROT_READ, MAP_SHARED, fd, 0);
    // Cutting the file to length 0 leaves the mapping in place with no data behind it, so the
    // first read from it raises SIGBUS. Status 100 means that this preparation failed.
    if (mapped == MAP_FAILED || ::ftruncate(fd, 0) != 0) ::_exit(100);
    struct sigaction on_bus = {};
    on_bus.sa_handler = escape_on_sigbus;
    sigemptyset(&on_bus.sa_mask);
    ::sigaction(SIGBUS, &on_bus, nullptr);
    // Taken before sigsetjmp and not changed afterwards, so its value is still defined after the
    // jump. The exit status is the difference: 1 if the abandoned call is still counted, 0 if it
    // is not.
    const std::uint64_t before = kesto_cuda_emu_calls_in_progress();
    if (sigsetjmp(g_escape, 1) == 0) {
      // 2 * 4096 = 8192 bytes fit into the 8209 of device_, so the size is acceptable and the call
      // gets as far as reading the source.
      cudaMemcpy(device_, mapped, 2 * 4096, cudaMemcpyHostToDevice);
      ::_exit(101);  // the read did not fault
    }
    ::_exit(static_cast<int>(kesto_cuda_emu_calls_in_progress() - before));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False if a signal killed the child, for instance when the SIGBUS handler was not in place; the
  // exit status would mean nothing then.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// ---------------------------------------------------------------------------------------------------------------
// cudaDeviceReset

// Device 1's allocations, streams, events, pinned memory and registrations are destroyed; device 0's are not.
TEST_F(StreamKinds, ResetDestroysOnlyTheCurrentDevicesState) {
  ASSERT_EQ(kesto_cuda_emu_set_device_count(2), 0);
  // Measured rather than written as numbers: the fixture's buffers on device 0 are already
  // included, and after the reset the counts must be back at exactly these values.
  const size_t allocations = kesto_cuda_emu_live_allocations();
  const size_t host_allocations = kesto_cuda_emu_live_host_allocations();
  cudaStream_t kept = stream();
  cudaEvent_t kept_event = event();
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  void* remote = nullptr;
  void* remote_pinned = nullptr;
  // Created directly and not through stream() and event(), whose results TearDown destroys: these
  // no longer exist after the reset, so TearDown would be refused.
  cudaStream_t gone = nullptr;
  cudaStream_t gone_non_blocking = nullptr;
  cudaEvent_t gone_event = nullptr;
  const Mapping host(4096);
  ASSERT_EQ(cudaMalloc(&remote, 64), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&remote_pinned, 64), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&gone_non_blocking, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&gone_event), cudaSuccess);
  ASSERT_EQ(cudaHostRegister(host.get(), 4096, 0), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(gone_event, gone), cudaSuccess);
  // Makes the next copy fail with an error that stays with the device, so that the reset has
  // something to clear. The copy that works at the end shows that it did.
  kesto_cuda_emu_fail_copy_sticky(1, cudaErrorIllegalAddress);
  EXPECT_EQ(cudaMemcpy(remote, host.get(), 8, cudaMemcpyHostToDevice), cudaErrorIllegalAddress);

  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_device_resets(), 1u);
  EXPECT_EQ(kesto_cuda_emu_calls(KESTO_CUDA_EMU_DEVICE_RESET), 1u);
  EXPECT_EQ(kesto_cuda_emu_live_allocations(), allocations);
  EXPECT_EQ(kesto_cuda_emu_live_host_allocations(), host_allocations);
  EXPECT_EQ(kesto_cuda_emu_live_host_registrations(), 0u);
  // Just kept remains, and kept_event in the line below; both were made while device 0 was
  // current.
  EXPECT_EQ(kesto_cuda_emu_live_streams(), 1u);
  EXPECT_EQ(kesto_cuda_emu_live_events(), 1u);
  // Old handles have to be refused, not merely forgotten: a library that cleans up after a reset
  // will pass them in again and must get an error back.
  EXPECT_EQ(cudaStreamDestroy(gone), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamDestroy(gone_non_blocking), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamSynchronize(gone), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventDestroy(gone_event), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaFree(remote), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeHost(remote_pinned), cudaErrorInvalidValue);
  EXPECT_EQ(cudaHostUnregister(host.get()), cudaErrorHostMemoryNotRegistered);
  host.get()[0] = 1;  // the caller's memory stays the caller's
  // The sticky error is gone and the device works again.
  ASSERT_EQ(cudaMalloc(&remote, 64), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(remote, host.get(), 8, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaFree(remote), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  // Uses the surviving stream and event instead of just counting them: a reset that damaged device
  // 0's objects would pass the counts above and fail here.
  EXPECT_EQ(cudaEventRecord(kept_event, kept), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(kept_event), cudaSuccess);
}

// The device's queued work is finished before it is destroyed: that of a held stream and of the per-thread stream,
// then that of the legacy stream (which would work the per-thread stream off if issued with it), all writing into
// memory of device 0, which survives.
TEST_F(StreamKinds, ResetFinishesTheDevicesQueuedWorkFirst) {
  ASSERT_EQ(kesto_cuda_emu_set_device_count(2), 0);
  const Bytes sent = pattern(10);
  std::memcpy(pinned(), sent.data(), kBytes);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  cudaStream_t held = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&held, cudaStreamNonBlocking), cudaSuccess);
  // The hold is never lifted by the test. The reset has to do the stream's work in spite of it, or
  // the copy into device_ would be lost.
  ASSERT_EQ(kesto_cuda_emu_hold_stream(held, 1), 0);
  ASSERT_EQ(cudaMemcpyAsync(device_, pinned(), kBytes, cudaMemcpyHostToDevice, held), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(other_, 0x13, 16, cudaStreamPerThread), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 2u);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  // Holding calls answer -1 for a handle that is not a live created stream, so this shows that the
  // stream is gone.
  EXPECT_EQ(kesto_cuda_emu_hold_stream(held, 0), -1) << "the stream outlived the reset";
  EXPECT_EQ(device_now(device_), sent);
  EXPECT_EQ(device_now(other_, 16), Bytes(16, 0x13));

  // A separate round with device 1 still current after its reset. It writes 0x12 over the 0x13 of
  // the first round, so the final check cannot be satisfied by the earlier fill.
  ASSERT_EQ(cudaMemset(other_, 0x12, 16), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 1u);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(device_now(other_, 16), Bytes(16, 0x12));
  EXPECT_EQ(kesto_cuda_emu_device_resets(), 2u);
}

// Pinned memory freed by a reset keeps its addresses, inaccessible: a use after the reset faults at once (in a
// child, whose SIGSEGV handler reports where), and no later allocation is given the same address.
TEST_F(StreamKinds, PinnedMemoryFreedByAResetFaultsOnUse) {
  void* doomed = nullptr;
  // Made on device 0, the device that is about to be reset. The write that follows shows the
  // memory was usable before, so the later fault comes from the reset.
  ASSERT_EQ(cudaMallocHost(&doomed, 64), cudaSuccess);
  static_cast<uint8_t*>(doomed)[0] = 1;
  // The fixture's buffers die with the reset too; they are made afresh for its TearDown.
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(doomed), cudaErrorInvalidValue);
  void* fresh = nullptr;
  ASSERT_EQ(cudaMallocHost(&fresh, 64), cudaSuccess);
  EXPECT_NE(fresh, doomed);
  EXPECT_EQ(cudaFreeHost(fresh), cudaSuccess);
  // The fault is provoked in a child because it ends the process. The exit status tells the
  // outcomes apart: 42 for a fault at the expected address, 43 for one elsewhere and 44 for a read
  // that went through.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Static, so that the captureless lambda used as the handler can read it.
    static uintptr_t expected;
    expected = reinterpret_cast<uintptr_t>(doomed);
    struct sigaction on_fault = {};
    on_fault.sa_sigaction = [](int, siginfo_t* info, void*) {
      ::_exit(reinterpret_cast<uintptr_t>(info->si_addr) == expected ? 42 : 43);
    };
    // SA_SIGINFO selects the three-argument handler, which is the form that receives the fault
    // address in si_addr.
    on_fault.sa_flags = SA_SIGINFO;
    sigemptyset(&on_fault.sa_mask);
    ::sigaction(SIGSEGV, &on_fault, nullptr);
    // volatile keeps the compiler from dropping a read whose result is not used; without the read
    // the child would exit with 44 whatever the state of the memory.
    static_cast<void>(*static_cast<volatile uint8_t*>(doomed));
    ::_exit(44);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42) << "44: read freed pinned memory; 43: faulted elsewhere";
  // The four pointers still hold addresses that died with the reset, and TearDown expects each
  // free to succeed.
  ASSERT_EQ(cudaMalloc(&device_, kBytes), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&other_, kBytes), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned_, kBytes), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned_back_, kBytes), cudaSuccess);
}

// Under a sticky error the queued work is lost, not done, and the reset clears the error.
TEST_F(StreamKinds, ResetAfterAStickyErrorLosesTheWorkAndClearsTheError) {
  // Queued on the legacy stream and still pending when the copy below fails, which makes it the
  // work that gets lost.
  ASSERT_EQ(cudaMemset(device_, 0x77, kBytes), cudaSuccess);
  kesto_cuda_emu_fail_copy_sticky(1, cudaErrorIllegalAddress);
  Bytes back(kBytes);
  EXPECT_EQ(cudaMemcpy(back.data(), device_, kBytes, cudaMemcpyDeviceToHost), cudaErrorIllegalAddress);
  // The error sticks: a later call that would otherwise have nothing to complain about returns it
  // as well, until the device is reset.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  // Still the zeros from SetUp, so the fill was dropped and not carried out late. peek can still
  // read the memory while the device is in error.
  EXPECT_EQ(device_now(device_), Bytes(kBytes, 0));
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // Zero because there is one device in this test and the fixture's two buffers went with it. They
  // are allocated again below for TearDown.
  EXPECT_EQ(kesto_cuda_emu_live_allocations(), 0u);
  ASSERT_EQ(cudaMalloc(&device_, kBytes), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&other_, kBytes), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned_, kBytes), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned_back_, kBytes), cudaSuccess);
}

}  // namespace
