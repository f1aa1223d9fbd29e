#include "common/io/detail/sigbus_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/sigbus.h"
#include "support/test_support.h"

namespace {

using kesto_test::CutMapping;
using rtio::detail::SigbusGuard;

// What a body reads and what it saw; `reached_end` tells whether it ran past the read.
struct Probe {
  const uint8_t* at;
  uint8_t seen;
  bool reached_end;
};

void read_probe(void* context) noexcept {
  auto* probe = static_cast<Probe*>(context);
  probe->seen = *static_cast<volatile const uint8_t*>(probe->at);
  probe->reached_end = true;
}

constexpr const char* kSigbusKept =
    "a sanitizer keeps SIGBUS to itself here (handle_sigbus=2), so no fault can be contained";

class SigbusGuardTest : public kesto_test::NoDescriptorLeak {
 protected:
  void SetUp() override {
    NoDescriptorLeak::SetUp();
    if (!kesto_test::sigbus_handlers_take()) GTEST_SKIP() << kSigbusKept;
  }
  kesto_test::TempDir dir_;
};

// The same thread may fault again at once: the jump must have given back the mask that blocks SIGBUS in a handler.
TEST_F(SigbusGuardTest, AFaultInTheRangeEndsOnlyThatRun) {
  const CutMapping mapping(dir_.file("half.bin"), 2, 1);
  ASSERT_TRUE(mapping.valid());
  struct Step {
    const uint8_t* at;
    bool completes;
  };
  const Step steps[] = {{mapping.byte_of_page(0), true},
                        {mapping.byte_of_page(1), false},
                        {mapping.byte_of_page(1), false},
                        {mapping.byte_of_page(0), true}};
  for (const Step& step : steps) {
    Probe probe{step.at, 0, false};
    EXPECT_EQ(SigbusGuard::run(mapping.begin(), mapping.length(), read_probe, &probe), step.completes);
    EXPECT_EQ(probe.reached_end, step.completes);
    if (step.completes) {
      EXPECT_EQ(probe.seen, CutMapping::kByte);
    }
  }
}

// An inner run over a range of its own takes its fault; the outer run goes on to its end.
struct Nested {
  const CutMapping* inner_mapping;
  bool inner_completed;
  Probe inner_probe;
  bool after_inner;
};

void run_inner(void* context) noexcept {
  auto* nested = static_cast<Nested*>(context);
  const CutMapping& m = *nested->inner_mapping;
  nested->inner_completed = SigbusGuard::run(m.begin(), m.length(), read_probe, &nested->inner_probe);
  nested->after_inner = true;
}

TEST_F(SigbusGuardTest, ANestedRunTakesTheFaultInItsOwnRange) {
  const CutMapping outer(dir_.file("outer.bin"), 2, 1);
  const CutMapping inner(dir_.file("inner.bin"), 2, 1);
  ASSERT_TRUE(outer.valid() && inner.valid());
  Nested nested{&inner, true, {inner.byte_of_page(1), 0, false}, false};
  EXPECT_TRUE(SigbusGuard::run(outer.begin(), outer.length(), run_inner, &nested));
  EXPECT_FALSE(nested.inner_completed);
  EXPECT_TRUE(nested.after_inner);
  Probe probe{outer.byte_of_page(1), 0, false};
  EXPECT_FALSE(SigbusGuard::run(outer.begin(), outer.length(), read_probe, &probe)) << "the outer run's jump is lost";
}

// Threads faulting at the same time each land back in their own run().
TEST_F(SigbusGuardTest, ThreadsFaultingAtOnceEachTakeTheirOwn) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::unique_ptr<CutMapping>> mappings;
  for (int t = 0; t < kThreads; ++t) {
    mappings.push_back(std::make_unique<CutMapping>(dir_.file("thread" + std::to_string(t)), 2, 1));
    ASSERT_TRUE(mappings.back()->valid());
  }
  std::vector<int> outcomes_as_expected(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const CutMapping& m = *mappings[t];
      for (int round = 0; round < kRounds; ++round) {
        const bool faults = round % 2 == 0;
        Probe probe{m.byte_of_page(faults ? 1 : 0), 0, false};
        if (SigbusGuard::run(m.begin(), m.length(), read_probe, &probe) != faults) ++outcomes_as_expected[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(outcomes_as_expected, std::vector<int>(kThreads, kRounds));
}

// Another thread that touches a range this thread guards is not caught by this thread's run: its SIGBUS goes to the
// handler the host had installed. Runs in a fresh child, so that the host's handler is in place before ours.
constexpr int kHostHandlerRan = 42;
constexpr int kSurvived = 4;

void host_handler(int) { ::_exit(kHostHandlerRan); }

void touch_from_another_thread(void* context) noexcept {
  const auto* at = static_cast<volatile const uint8_t*>(context);
  std::thread([at] { static_cast<void>(*at); }).join();
}

[[noreturn]] void other_thread_touches_the_guarded_range() {
  const kesto_test::TempDir dir;
  const CutMapping mapping(dir.file("shared.bin"), 2, 1);
  struct sigaction host = {};
  host.sa_handler = host_handler;
  sigemptyset(&host.sa_mask);
  if (!mapping.valid() || ::sigaction(SIGBUS, &host, nullptr) != 0) ::_exit(1);
  auto* shared = const_cast<uint8_t*>(mapping.byte_of_page(1));
  SigbusGuard::run(mapping.begin(), mapping.length(), touch_from_another_thread, shared);
  ::_exit(kSurvived);
}

TEST(SigbusGuardDeathTest, GuardsOnlyTheThreadThatRuns) {
  if (!kesto_test::sigbus_handlers_take()) GTEST_SKIP() << kSigbusKept;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(other_thread_touches_the_guarded_range(), ::testing::ExitedWithCode(kHostHandlerRan), "");
}

}  // namespace
