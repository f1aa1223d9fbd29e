// The copy engines of the emulated runtime: a fixed number per device serve all the device's created streams, so that
// making a stream costs no thread; each stream's work stays in issue order while several streams progress at once;
// a stream that waits for work not yet done, or that is held, ties up no engine; a device reset and a fork leave the
// engines serving. Built once and run with the default engine count and with one engine, where a stream that kept
// its engine would stop every other.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include "support/latch.h"
#include <kesto_cuda_emu_control.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(uint8_t seed, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return out;
}

// Device bytes as they are now, queued work not done.
Bytes device_now(const void* p, size_t n) {
  Bytes out(n);
  EXPECT_EQ(kesto_cuda_emu_peek(out.data(), p, n), 1);
  return out;
}

// Polls `done` until it holds, for at most 10 s: the bound a state the emulator must reach by itself is given, so that
// a stream left waiting for ever fails the test instead of hanging it.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

using kesto_test::Latch;

void wait_for_latch(void* latch) { static_cast<Latch*>(latch)->wait(); }

// Counters reset, one device, no stall; the streams made through stream() destroyed at the end.
class CopyEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    kesto_cuda_emu_reset_counters();
    engines_ = static_cast<size_t>(kesto_cuda_emu_copy_engines());
  }
  void TearDown() override {
    kesto_cuda_emu_reset_counters();  // ends a stall, releases every hold
    for (cudaStream_t stream : streams_) EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    for (void* p : device_) EXPECT_EQ(cudaFree(p), cudaSuccess);
    for (void* p : pinned_) EXPECT_EQ(cudaFreeHost(p), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    kesto_cuda_emu_set_device_count(1);
    EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  }

  cudaStream_t stream(unsigned flags = cudaStreamNonBlocking) {
    cudaStream_t made = nullptr;
    EXPECT_EQ(cudaStreamCreateWithFlags(&made, flags), cudaSuccess);
    streams_.push_back(made);
    return made;
  }
  uint8_t* device(size_t n) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, n), cudaSuccess);
    device_.push_back(p);
    EXPECT_EQ(kesto_cuda_emu_poke(p, Bytes(n, 0).data(), n), 1);
    return static_cast<uint8_t*>(p);
  }
  uint8_t* pinned(size_t n) {
    void* p = nullptr;
    EXPECT_EQ(cudaMallocHost(&p, n), cudaSuccess);
    pinned_.push_back(p);
    return static_cast<uint8_t*>(p);
  }

  size_t engines_ = 0;
  std::vector<cudaStream_t> streams_;
  std::vector<void*> device_;
  std::vector<void*> pinned_;
};

// ---------------------------------------------------------------------------------------------------------------
// Many streams, a fixed number of engines

// 64 streams cost no thread to make; with work on each, exactly as many operations are under way at once as the
// device has engines (each engine stalled in one), the rest wait, and once the stall ends every stream gets its work
// done.
TEST_F(CopyEngines, ManyStreamsAreServedByTheDevicesEnginesAtOnce) {
  constexpr size_t kStreams = 64;
  constexpr size_t kSlice = 4096;
  uint8_t* const slices = device(kStreams * kSlice);
  stream();  // counted before the reset below, and not after
  EXPECT_EQ(kesto_cuda_emu_streams_created(), 1u);
  EXPECT_EQ(kesto_cuda_emu_engine_threads(), 0u) << "making a stream started a thread";
  kesto_cuda_emu_reset_counters();
  std::vector<cudaStream_t> made;
  for (size_t i = 0; i < kStreams; ++i) made.push_back(stream());
  EXPECT_EQ(kesto_cuda_emu_streams_created(), kStreams);
  EXPECT_EQ(kesto_cuda_emu_engine_threads(), 0u) << "making a stream started a thread";

  kesto_cuda_emu_stall_engines(1);
  for (size_t i = 0; i < kStreams; ++i) {
    ASSERT_EQ(cudaMemsetAsync(slices + i * kSlice, static_cast<int>(i + 1), kSlice, made[i]), cudaSuccess);
  }
  ASSERT_TRUE(eventually([&] { return kesto_cuda_emu_stalled_engines() == engines_; }))
      << kesto_cuda_emu_stalled_engines() << " of " << engines_ << " engines took up a stream's work";
  EXPECT_LE(kesto_cuda_emu_engine_threads(), engines_);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), kStreams);
  EXPECT_EQ(device_now(slices, kStreams * kSlice), Bytes(kStreams * kSlice, 0)) << "a stalled fill moved bytes";

  kesto_cuda_emu_stall_engines(0);
  for (size_t i = 0; i < kStreams; ++i) ASSERT_EQ(cudaStreamSynchronize(made[i]), cudaSuccess);
  for (size_t i = 0; i < kStreams; ++i) {
    EXPECT_EQ(device_now(slices + i * kSlice, kSlice), Bytes(kSlice, static_cast<uint8_t>(i + 1))) << "stream " << i;
  }
  EXPECT_LE(kesto_cuda_emu_engine_threads(), engines_);
  EXPECT_EQ(kesto_cuda_emu_stalled_engines(), 0u);
}

struct ChainCase {
  const char* name;
  size_t streams;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class IssueOrder : public CopyEngines, public ::testing::WithParamInterface<ChainCase> {};

// Each stream carries its bytes through a chain of copies, each reading what the one before it wrote: issued to all
// streams in turn, so that the engines take the streams' operations interleaved (or, with one stream, every idle
// engine could take its next one), the chains arrive whole only if no operation of a stream starts before the one
// before it is done.
TEST_P(IssueOrder, EachStreamsWorkStaysInIssueOrderWhileStreamsProgressAtOnce) {
  const size_t kStreams = GetParam().streams;
  constexpr size_t kHops = 24;
  constexpr size_t kBytes = 96 * 1024 + 5;
  std::vector<cudaStream_t> made;
  std::vector<uint8_t*> sources;
  std::vector<uint8_t*> chains;
  std::vector<uint8_t*> results;
  for (size_t i = 0; i < kStreams; ++i) {
    made.push_back(stream(i % 2 == 0 ? cudaStreamNonBlocking : cudaStreamDefault));
    sources.push_back(pinned(kBytes));
    const Bytes sent = pattern(static_cast<uint8_t>(i * 17 + 1), kBytes);
    std::memcpy(sources[i], sent.data(), kBytes);
    chains.push_back(device((kHops + 1) * kBytes));
    results.push_back(pinned(kBytes));
    std::memset(results[i], 0, kBytes);
  }
  for (size_t i = 0; i < kStreams; ++i) {
    ASSERT_EQ(cudaMemcpyAsync(chains[i], sources[i], kBytes, cudaMemcpyHostToDevice, made[i]), cudaSuccess);
  }
  for (size_t hop = 1; hop <= kHops; ++hop) {
    for (size_t i = 0; i < kStreams; ++i) {
      uint8_t* const to = chains[i] + hop * kBytes;
      ASSERT_EQ(cudaMemcpyAsync(to, to - kBytes, kBytes, cudaMemcpyDeviceToDevice, made[i]), cudaSuccess);
    }
  }
  for (size_t i = 0; i < kStreams; ++i) {
    ASSERT_EQ(cudaMemcpyAsync(results[i], chains[i] + kHops * kBytes, kBytes, cudaMemcpyDeviceToHost, made[i]),
              cudaSuccess);
  }
  for (size_t i = 0; i < kStreams; ++i) {
    ASSERT_EQ(cudaStreamSynchronize(made[i]), cudaSuccess);
    EXPECT_EQ(Bytes(results[i], results[i] + kBytes), pattern(static_cast<uint8_t>(i * 17 + 1), kBytes))
        << "stream " << i;
  }
  EXPECT_EQ(kesto_cuda_emu_in_flight_overwrites(), 0u);
  EXPECT_LE(kesto_cuda_emu_engine_threads(), engines_);
}

INSTANTIATE_TEST_SUITE_P(Streams, IssueOrder,
                         ::testing::Values(ChainCase{"one", 1}, ChainCase{"two", 2}, ChainCase{"twelve", 12}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// What ties up no engine

enum class Behind { hold, host_function };

struct ParkCase {
  const char* name;
  Behind behind;  // what keeps the recorded stream from its work
};

void PrintTo(const ParkCase& c, std::ostream* os) { *os << c.name; }

class ParkedWait : public CopyEngines, public ::testing::WithParamInterface<ParkCase> {};

// Stream `waiting` (made first, so first in the engines' turn) waits on an event recorded on `recorded` behind work
// that cannot start yet; a third stream's work is done all the same, the waiting stream's copy only once the recorded
// work is, and then with the recorded bytes.
TEST_P(ParkedWait, AStreamWaitingForLaterWorkLeavesTheEnginesToOthers) {
  constexpr size_t kBytes = 8192;
  cudaStream_t waiting = stream();
  cudaStream_t recorded = stream();
  cudaStream_t other = stream();
  uint8_t* const source = device(kBytes);
  uint8_t* const copy = device(kBytes);
  uint8_t* const elsewhere = device(kBytes);
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
  Latch let_go;
  // Opened at the latest on the way out, so that a failing check does not leave the host function waiting for ever.
  struct OpenOnExit {
    Latch& latch;
    ~OpenOnExit() { latch.open(); }
  } open_on_exit{let_go};
  if (GetParam().behind == Behind::hold) {
    ASSERT_EQ(kesto_cuda_emu_hold_stream(recorded, 1), 0);
  } else {
    ASSERT_EQ(cudaLaunchHostFunc(recorded, wait_for_latch, &let_go), cudaSuccess);
  }
  ASSERT_EQ(cudaMemsetAsync(source, 0x5e, kBytes, recorded), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(event, recorded), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(waiting, event, 0), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(copy, source, kBytes, cudaMemcpyDeviceToDevice, waiting), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(elsewhere, 0x21, kBytes, other), cudaSuccess);

  EXPECT_TRUE(eventually([&] { return cudaStreamQuery(other) == cudaSuccess; }))
      << "a stream behind a wait kept the engines from the others";
  EXPECT_EQ(device_now(elsewhere, kBytes), Bytes(kBytes, 0x21));
  EXPECT_EQ(cudaStreamQuery(waiting), cudaErrorNotReady);
  EXPECT_EQ(device_now(copy, kBytes), Bytes(kBytes, 0)) << "the copy did not wait for the recorded work";

  if (GetParam().behind == Behind::hold) {
    ASSERT_EQ(kesto_cuda_emu_hold_stream(recorded, 0), 0);
  } else {
    let_go.open();
  }
  ASSERT_EQ(cudaStreamSynchronize(waiting), cudaSuccess);
  EXPECT_EQ(device_now(copy, kBytes), Bytes(kBytes, 0x5e));
  EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Behind, ParkedWait,
                         ::testing::Values(ParkCase{"held_stream", Behind::hold},
                                           ParkCase{"host_function_not_returned", Behind::host_function}),
                         [](const auto& info) { return std::string(info.param.name); });

// A held stream with work queued, first in the engines' turn, keeps none of them: the streams made after it get theirs
// done, and its own work is done once it is let go.
TEST_F(CopyEngines, AHeldStreamStarvesNoOther) {
  constexpr size_t kBytes = 4096;
  constexpr size_t kOthers = 3;
  cudaStream_t held = stream();
  uint8_t* const mine = device(kBytes);
  ASSERT_EQ(kesto_cuda_emu_hold_stream(held, 1), 0);
  for (int k = 1; k <= 8; ++k) ASSERT_EQ(cudaMemsetAsync(mine, k, kBytes, held), cudaSuccess);
  std::vector<cudaStream_t> others;
  std::vector<uint8_t*> theirs;
  for (size_t i = 0; i < kOthers; ++i) {
    others.push_back(stream());
    theirs.push_back(device(kBytes));
    for (int k = 1; k <= 4; ++k) {
      ASSERT_EQ(cudaMemsetAsync(theirs[i], static_cast<int>(i * 16) + k, kBytes, others[i]), cudaSuccess);
    }
  }
  for (size_t i = 0; i < kOthers; ++i) {
    EXPECT_TRUE(eventually([&] { return cudaStreamQuery(others[i]) == cudaSuccess; })) << "stream " << i;
    EXPECT_EQ(device_now(theirs[i], kBytes), Bytes(kBytes, static_cast<uint8_t>(i * 16 + 4)));
  }
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 8u);
  EXPECT_EQ(device_now(mine, kBytes), Bytes(kBytes, 0));
  ASSERT_EQ(kesto_cuda_emu_hold_stream(held, 0), 0);
  ASSERT_EQ(cudaStreamSynchronize(held), cudaSuccess);
  EXPECT_EQ(device_now(mine, kBytes), Bytes(kBytes, 8));
}

// ---------------------------------------------------------------------------------------------------------------
// A device reset and a fork

// A reset of device 1 with work queued on its streams (one of them held) does that work, destroys the streams, and
// leaves the device's engines serving: a stream made after it gets its work done by the same engines, none started
// anew.
TEST_F(CopyEngines, AResetWithQueuedWorkLeavesTheEnginesServing) {
  constexpr size_t kBytes = 16384;
  ASSERT_EQ(kesto_cuda_emu_set_device_count(2), 0);
  uint8_t* const target = device(2 * kBytes);  // on device 0, which the reset leaves alone
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  cudaStream_t held = nullptr;
  cudaStream_t busy = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&held, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&busy), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(target, 0x0b, kBytes, busy), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(busy), cudaSuccess);
  const uint64_t engines_started = kesto_cuda_emu_engine_threads();
  EXPECT_GE(engines_started, 1u);
  EXPECT_LE(engines_started, engines_);

  ASSERT_EQ(kesto_cuda_emu_hold_stream(held, 1), 0);
  for (int k = 1; k <= 5; ++k) {
    ASSERT_EQ(cudaMemsetAsync(target, k, kBytes, held), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(target + kBytes, 0x40 + k, kBytes, busy), cudaSuccess);
  }
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  EXPECT_EQ(kesto_cuda_emu_live_streams(), 0u);
  EXPECT_EQ(device_now(target, kBytes), Bytes(kBytes, 5));
  EXPECT_EQ(device_now(target + kBytes, kBytes), Bytes(kBytes, 0x45));

  cudaStream_t after = nullptr;
  ASSERT_EQ(cudaStreamCreate(&after), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(target, 0x77, 2 * kBytes, after), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(after), cudaSuccess);
  EXPECT_EQ(device_now(target, 2 * kBytes), Bytes(2 * kBytes, 0x77));
  EXPECT_EQ(kesto_cuda_emu_engine_threads(), engines_started) << "the reset cost the device its engines";
  EXPECT_EQ(cudaStreamDestroy(after), cudaSuccess);
}

// What a forked child found, as its exit status.
enum ChildVerdict : int {
  kChildOk = 0,
  kChildCallFailed = 10,
  kChildWrongBytes,
  kChildNoEnginesOfItsOwn,
};

int status_of(pid_t child) {
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// A child forked while an engine of the parent's was in the middle of a copy (stalled in it) and another stream was
// held with work queued: the child starts engines of its own, does the interrupted copy again and the held work, and
// a stream of its own works; the parent's engines go on as before.
TEST_F(CopyEngines, AForkedChildServesTheStreamsWithEnginesOfItsOwn) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer lets no child of a process with threads start one";
  constexpr size_t kBytes = 3 * 4096 + 9;
  cudaStream_t copying = stream();
  cudaStream_t held = stream(cudaStreamDefault);
  uint8_t* const source = pinned(kBytes);
  const Bytes sent = pattern(0x33, kBytes);
  std::memcpy(source, sent.data(), kBytes);
  uint8_t* const target = device(kBytes);
  uint8_t* const other = device(kBytes);
  ASSERT_EQ(kesto_cuda_emu_hold_stream(held, 1), 0);
  ASSERT_EQ(cudaMemsetAsync(other, 0x6d, kBytes, held), cudaSuccess);
  kesto_cuda_emu_stall_engines(1);
  ASSERT_EQ(cudaMemcpyAsync(target, source, kBytes, cudaMemcpyHostToDevice, copying), cudaSuccess);
  ASSERT_TRUE(eventually([] { return kesto_cuda_emu_stalled_engines() == 1; }));
  const uint64_t parents_engines = kesto_cuda_emu_engine_threads();
  ASSERT_GE(parents_engines, 1u);

  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);  // a child left waiting for an engine that never comes ends, and the test fails
    kesto_cuda_emu_stall_engines(0);
    if (kesto_cuda_emu_hold_stream(held, 0) != 0 || cudaStreamSynchronize(copying) != cudaSuccess ||
        cudaStreamSynchronize(held) != cudaSuccess) {
      ::_exit(kChildCallFailed);
    }
    if (device_now(target, kBytes) != sent || device_now(other, kBytes) != Bytes(kBytes, 0x6d)) {
      ::_exit(kChildWrongBytes);
    }
    cudaStream_t own = nullptr;
    if (cudaStreamCreate(&own) != cudaSuccess || cudaMemsetAsync(target, 0x12, kBytes, own) != cudaSuccess ||
        cudaStreamSynchronize(own) != cudaSuccess || cudaStreamDestroy(own) != cudaSuccess) {
      ::_exit(kChildCallFailed);
    }
    if (device_now(target, kBytes) != Bytes(kBytes, 0x12)) ::_exit(kChildWrongBytes);
    ::_exit(kesto_cuda_emu_engine_threads() > parents_engines ? kChildOk : kChildNoEnginesOfItsOwn);
  }
  EXPECT_EQ(status_of(child), kChildOk);
  EXPECT_EQ(device_now(target, kBytes), Bytes(kBytes, 0)) << "the parent's stalled copy moved on";
  kesto_cuda_emu_stall_engines(0);
  ASSERT_EQ(kesto_cuda_emu_hold_stream(held, 0), 0);
  ASSERT_EQ(cudaStreamSynchronize(copying), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(held), cudaSuccess);
  EXPECT_EQ(device_now(target, kBytes), sent);
  EXPECT_EQ(device_now(other, kBytes), Bytes(kBytes, 0x6d));
  EXPECT_EQ(kesto_cuda_emu_engine_threads(), parents_engines);
}

// A host function that tells it began and waits to be let go.
struct Gate {
  Latch began;
  Latch let_go;
};

void hold_at_gate(void* gate) {
  static_cast<Gate*>(gate)->began.open();
  static_cast<Gate*>(gate)->let_go.wait();
}

void count_call(void* calls) { ++*static_cast<int*>(calls); }

// A child forked while a host function of one stream was being called and another stream's waited its turn: in the
// child the one being called counts as returned (the thread calling it stayed behind) and the other is called, so
// that both streams go on; in the parent the second is called once the first returns.
TEST_F(CopyEngines, AForkedChildCallsTheHostFunctionsLeftToIt) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer lets no child of a process with threads start one";
  constexpr size_t kBytes = 4096;
  cudaStream_t calling = stream();
  cudaStream_t waiting = stream();
  uint8_t* const first = device(kBytes);
  uint8_t* const second = device(kBytes);
  Gate gate;
  struct OpenOnExit {
    Latch& latch;
    ~OpenOnExit() { latch.open(); }
  } open_on_exit{gate.let_go};
  int calls = 0;
  ASSERT_EQ(cudaLaunchHostFunc(calling, hold_at_gate, &gate), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(first, 0x1a, kBytes, calling), cudaSuccess);
  gate.began.wait();
  ASSERT_EQ(cudaLaunchHostFunc(waiting, count_call, &calls), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(second, 0x2b, kBytes, waiting), cudaSuccess);
  ASSERT_TRUE(eventually([] { return kesto_cuda_emu_host_functions_due() == 1; }))
      << "an engine handed the second host function over";

  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);
    if (cudaStreamSynchronize(calling) != cudaSuccess || cudaStreamSynchronize(waiting) != cudaSuccess) {
      ::_exit(kChildCallFailed);
    }
    if (device_now(first, kBytes) != Bytes(kBytes, 0x1a) || device_now(second, kBytes) != Bytes(kBytes, 0x2b)) {
      ::_exit(kChildWrongBytes);
    }
    ::_exit(calls == 1 ? kChildOk : kChildCallFailed);
  }
  EXPECT_EQ(status_of(child), kChildOk);
  EXPECT_EQ(calls, 0) << "called while another host function had not returned";
  EXPECT_EQ(cudaStreamQuery(waiting), cudaErrorNotReady);
  gate.let_go.open();
  ASSERT_EQ(cudaStreamSynchronize(calling), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(waiting), cudaSuccess);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(device_now(first, kBytes), Bytes(kBytes, 0x1a));
  EXPECT_EQ(device_now(second, kBytes), Bytes(kBytes, 0x2b));
}

// ---------------------------------------------------------------------------------------------------------------
// The engine count from the environment

struct CountCase {
  const char* name;
  const char* value;  // of KESTO_CUDA_EMU_COPY_ENGINES; null: unset
  int engines;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class EngineCount : public ::testing::TestWithParam<CountCase> {};

// Read in a child forked before the process started any engine, as a process starting afresh: a count from 1 to 8
// is taken, anything else gives the default of 2; the device then starts that many engine threads, one stream or
// many.
TEST_P(EngineCount, ComesFromTheEnvironmentWithinOneToEight) {
  const CountCase& c = GetParam();
  kesto_cuda_emu_reset_counters();
  ASSERT_EQ(kesto_cuda_emu_engine_threads(), 0u);
  ASSERT_GE(kesto_cuda_emu_copy_engines(), 1);  // the parent's own count, read first, is not the child's
  const pid_t child = ::fork();
  if (child == 0) {
    if (c.value == nullptr) {
      ::unsetenv("KESTO_CUDA_EMU_COPY_ENGINES");
    } else {
      ::setenv("KESTO_CUDA_EMU_COPY_ENGINES", c.value, 1);
    }
    if (kesto_cuda_emu_copy_engines() != c.engines) ::_exit(20);
    std::vector<cudaStream_t> made(10);
    void* p = nullptr;
    if (cudaMalloc(&p, 4096 * made.size()) != cudaSuccess) ::_exit(21);
    // Each stream its own bytes: streams that wrote the same ones at once would race, as on a GPU.
    for (size_t i = 0; i < made.size(); ++i) {
      if (cudaStreamCreate(&made[i]) != cudaSuccess ||
          cudaMemsetAsync(static_cast<char*>(p) + 4096 * i, 1, 4096, made[i]) != cudaSuccess) {
        ::_exit(21);
      }
    }
    for (cudaStream_t s : made) {
      if (cudaStreamDestroy(s) != cudaSuccess) ::_exit(21);
    }
    ::_exit(static_cast<int>(kesto_cuda_emu_engine_threads()));
  }
  EXPECT_EQ(status_of(child), c.engines);
}

INSTANTIATE_TEST_SUITE_P(Values, EngineCount,
                         ::testing::Values(CountCase{"unset", nullptr, 2}, CountCase{"one", "1", 1},
                                           CountCase{"five", "5", 5}, CountCase{"eight", "8", 8},
                                           CountCase{"zero", "0", 2}, CountCase{"nine", "9", 2},
                                           CountCase{"negative", "-1", 2}, CountCase{"trailing_text", "3x", 2},
                                           CountCase{"empty", "", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// Large copies

struct LargeCopyCase {
  const char* name;
  size_t bytes;
  size_t host_offset;
  size_t device_offset;
};

void PrintTo(const LargeCopyCase& c, std::ostream* os) { *os << c.name; }

class LargeCopies : public CopyEngines, public ::testing::WithParamInterface<LargeCopyCase> {};

// Copies at and past the size where the device copy turns to streaming stores, at odd alignments, arrive byte for byte
// both ways, through a created stream (pinned memory) and through cudaMemcpy (pageable memory); the bytes on either
// side of the device range stay as they were.
TEST_P(LargeCopies, ArriveWholeBothWays) {
  const LargeCopyCase& c = GetParam();
  constexpr size_t kMargin = 256;
  const size_t span = c.device_offset + c.bytes + kMargin;
  const Bytes sent = pattern(0x4b, c.bytes);
  uint8_t* const dev = device(span);
  const Bytes around = pattern(0x90, span);
  ASSERT_EQ(kesto_cuda_emu_poke(dev, around.data(), span), 1);
  Bytes expected = around;
  std::memcpy(expected.data() + c.device_offset, sent.data(), c.bytes);

  uint8_t* const host = pinned(c.host_offset + c.bytes);
  std::memcpy(host + c.host_offset, sent.data(), c.bytes);
  cudaStream_t made = stream();
  ASSERT_EQ(cudaMemcpyAsync(dev + c.device_offset, host + c.host_offset, c.bytes, cudaMemcpyHostToDevice, made),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(made), cudaSuccess);
  EXPECT_TRUE(device_now(dev, span) == expected) << "through the stream";
  std::memset(host, 0, c.host_offset + c.bytes);
  ASSERT_EQ(cudaMemcpyAsync(host + c.host_offset, dev + c.device_offset, c.bytes, cudaMemcpyDeviceToHost, made),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(made), cudaSuccess);
  EXPECT_TRUE(Bytes(host + c.host_offset, host + c.host_offset + c.bytes) == sent) << "through the stream";
  EXPECT_EQ(kesto_cuda_emu_in_flight_overwrites(), 0u);

  ASSERT_EQ(kesto_cuda_emu_poke(dev, around.data(), span), 1);
  Bytes pageable(c.host_offset + c.bytes + 1, 0);
  std::memcpy(pageable.data() + c.host_offset, sent.data(), c.bytes);
  ASSERT_EQ(cudaMemcpy(dev + c.device_offset, pageable.data() + c.host_offset, c.bytes, cudaMemcpyHostToDevice),
            cudaSuccess);
  std::fill(pageable.begin(), pageable.end(), 0);
  ASSERT_EQ(cudaMemcpy(pageable.data() + c.host_offset, dev + c.device_offset, c.bytes, cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_TRUE(Bytes(pageable.begin() + c.host_offset, pageable.begin() + c.host_offset + c.bytes) == sent)
      << "through cudaMemcpy";
  EXPECT_EQ(pageable.back(), 0) << "cudaMemcpy wrote past the host range";
  EXPECT_TRUE(device_now(dev, span) == expected) << "through cudaMemcpy";
}

constexpr size_t kMiB = size_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(Sizes, LargeCopies,
                         ::testing::Values(LargeCopyCase{"just_below_1MiB", kMiB - 1, 3, 5},
                                           LargeCopyCase{"exactly_1MiB_aligned", kMiB, 0, 0},
                                           LargeCopyCase{"exactly_1MiB_odd", kMiB, 1, 63},
                                           LargeCopyCase{"past_1MiB_odd_tail", kMiB + 77, 17, 9},
                                           LargeCopyCase{"three_MiB_odd", 3 * kMiB + 5, 62, 33}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
