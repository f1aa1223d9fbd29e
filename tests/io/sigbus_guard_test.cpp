#include "common/io/detail/sigbus_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using rtio::detail::SigbusGuard;

// A two-page mapping of a file cut to one page after it was mapped: the first page reads, the second faults.
class HalfCutMapping {
 public:
  explicit HalfCutMapping(const std::string& path) : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    kesto_test::write_file(path, std::vector<uint8_t>(2 * page_, kByte));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* addr = ::mmap(nullptr, 2 * page_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (addr != MAP_FAILED && ::truncate(path.c_str(), static_cast<off_t>(page_)) == 0) {
      addr_ = static_cast<const uint8_t*>(addr);
    }
  }
  ~HalfCutMapping() {
    if (addr_ != nullptr) ::munmap(const_cast<uint8_t*>(addr_), 2 * page_);
  }
  HalfCutMapping(const HalfCutMapping&) = delete;
  HalfCutMapping& operator=(const HalfCutMapping&) = delete;

  static constexpr uint8_t kByte = 0x6B;
  bool valid() const { return addr_ != nullptr; }
  const uint8_t* begin() const { return addr_; }
  size_t length() const { return 2 * page_; }
  const uint8_t* live() const { return addr_ + 7; }
  const uint8_t* cut() const { return addr_ + page_ + 7; }

 private:
  size_t page_;
  const uint8_t* addr_ = nullptr;
};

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

class SigbusGuardTest : public kesto_test::NoDescriptorLeak {
 protected:
  kesto_test::TempDir dir_;
};

// The same thread may fault again at once: the jump must have given back the mask that blocks SIGBUS in a handler.
TEST_F(SigbusGuardTest, AFaultInTheRangeEndsOnlyThatRun) {
  const HalfCutMapping mapping(dir_.file("half.bin"));
  ASSERT_TRUE(mapping.valid());
  struct Step {
    const uint8_t* at;
    bool completes;
  };
  const Step steps[] = {{mapping.live(), true}, {mapping.cut(), false}, {mapping.cut(), false},
                        {mapping.live(), true}};
  for (const Step& step : steps) {
    Probe probe{step.at, 0, false};
    EXPECT_EQ(SigbusGuard::run(mapping.begin(), mapping.length(), read_probe, &probe), step.completes);
    EXPECT_EQ(probe.reached_end, step.completes);
    if (step.completes) {
      EXPECT_EQ(probe.seen, HalfCutMapping::kByte);
    }
  }
}

// An inner run over a range of its own takes its fault; the outer run goes on to its end.
struct Nested {
  const HalfCutMapping* inner_mapping;
  bool inner_completed;
  Probe inner_probe;
  bool after_inner;
};

void run_inner(void* context) noexcept {
  auto* nested = static_cast<Nested*>(context);
  const HalfCutMapping& m = *nested->inner_mapping;
  nested->inner_completed = SigbusGuard::run(m.begin(), m.length(), read_probe, &nested->inner_probe);
  nested->after_inner = true;
}

TEST_F(SigbusGuardTest, ANestedRunTakesTheFaultInItsOwnRange) {
  const HalfCutMapping outer(dir_.file("outer.bin"));
  const HalfCutMapping inner(dir_.file("inner.bin"));
  ASSERT_TRUE(outer.valid() && inner.valid());
  Nested nested{&inner, true, {inner.cut(), 0, false}, false};
  EXPECT_TRUE(SigbusGuard::run(outer.begin(), outer.length(), run_inner, &nested));
  EXPECT_FALSE(nested.inner_completed);
  EXPECT_TRUE(nested.after_inner);
  Probe probe{outer.cut(), 0, false};
  EXPECT_FALSE(SigbusGuard::run(outer.begin(), outer.length(), read_probe, &probe)) << "the outer run's jump is lost";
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
  const HalfCutMapping mapping(dir.file("shared.bin"));
  struct sigaction host = {};
  host.sa_handler = host_handler;
  sigemptyset(&host.sa_mask);
  if (!mapping.valid() || ::sigaction(SIGBUS, &host, nullptr) != 0) ::_exit(1);
  SigbusGuard::run(mapping.begin(), mapping.length(), touch_from_another_thread, const_cast<uint8_t*>(mapping.cut()));
  ::_exit(kSurvived);
}

TEST(SigbusGuardDeathTest, GuardsOnlyTheThreadThatRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(other_thread_touches_the_guarded_range(), ::testing::ExitedWithCode(kHostHandlerRan), "");
}

}  // namespace
