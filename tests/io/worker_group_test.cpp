// The worker group behind the bulk reader and the parallel cuFile read: starts through the
// thread-start seam, a failed start that raises the stop flag and leaves nothing running, and
// a worker's failure that the others see before their next item.

#include "common/io/detail/worker_group.h"

#include <gtest/gtest.h>

#include "support/latch.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using rtio::detail::StopFlag;
using rtio::detail::ThreadStarter;
using rtio::detail::WorkerGroup;

using kesto_test::Latch;

constexpr int kItems = 3;

// What each worker of a test did: the items it worked on and whether it saw the flag before
// one, written by its own thread and read after the join.
struct Record {
  int items_done = 0;
  bool stopped_by_flag = false;
  Latch first_item_done;
  std::atomic<bool> ended{false};
};

// Works on kItems items, testing the flag before each; after the first, tells so and waits at
// `between`.
void work_on_items(const StopFlag& stop, Record& record, Latch& between) {
  for (int item = 0; item < kItems; ++item) {
    if (stop.raised()) {
      record.stopped_by_flag = true;
      return;
    }
    ++record.items_done;
    if (item == 0) {
      record.first_item_done.open();
      between.wait();
    }
  }
}

// A seam that refuses the `refuse_at`-th start (from 1; 0 never) the way `how` says, and tells
// when each thread it started has ended.
struct RefusingStarter {
  enum How { system_error, other_exception };
  int refuse_at = 0;
  How how = system_error;
  std::atomic<int> calls{0};
  std::vector<Record>* records = nullptr;

  ThreadStarter seam() {
    return [this](std::function<void()> work) {
      const int n = ++calls;
      if (n == refuse_at) {
        if (how == system_error) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        throw 42;
      }
      Record& record = (*records)[static_cast<size_t>(n - 1)];
      return std::thread([work = std::move(work), &record] {
        work();
        record.ended = true;
      });
    };
  }
};

struct StartCase {
  const char* name;
  int workers;
  int refuse_at;  // 0: every start succeeds
  RefusingStarter::How how;
  const char* error;  // nullptr: what the refused start's std::system_error says
};

std::string expected_error(const StartCase& c) {
  if (c.error != nullptr) return c.error;
  return std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what();
}

class WorkerGroupStart : public ::testing::TestWithParam<StartCase> {};

// Each started worker has done its first item before the next start is tried, and is held
// there until the failing start has happened, so it sees the raised flag before its second:
// they end, and the group's end has joined them all.
TEST_P(WorkerGroupStart, AFailedStartRaisesTheFlagAndEveryStartedWorkerIsJoined) {
  const StartCase& c = GetParam();
  std::vector<Record> records(static_cast<size_t>(c.workers));
  RefusingStarter starter;
  starter.refuse_at = c.refuse_at;
  starter.how = c.how;
  starter.records = &records;
  const ThreadStarter seam = starter.seam();
  StopFlag stop;
  Latch after_starts;
  const int started = c.refuse_at == 0 ? c.workers : c.refuse_at - 1;
  {
    WorkerGroup group(seam, stop, static_cast<size_t>(c.workers));
    for (int w = 0; w < c.workers; ++w) {
      Record& record = records[static_cast<size_t>(w)];
      const bool ok = group.start([&stop, &record, &after_starts] { work_on_items(stop, record, after_starts); });
      EXPECT_EQ(ok, w < started) << "start " << w;
      // Each started worker is inside its work before the next start is tried.
      if (ok) record.first_item_done.wait();
    }
    EXPECT_EQ(group.size(), static_cast<size_t>(started));
    EXPECT_EQ(group.start_failed(), c.refuse_at != 0);
    EXPECT_EQ(group.start_error(), expected_error(c));
    EXPECT_EQ(stop.raised(), c.refuse_at != 0);
    after_starts.open();
  }
  EXPECT_EQ(starter.calls.load(), c.refuse_at == 0 ? c.workers : c.refuse_at)
      << "a start was tried after the failed one";
  for (int w = 0; w < started; ++w) {
    SCOPED_TRACE(w);
    const Record& record = records[static_cast<size_t>(w)];
    EXPECT_TRUE(record.ended.load()) << "a started worker was still running after the group's end";
    EXPECT_EQ(record.items_done, c.refuse_at == 0 ? kItems : 1);
    EXPECT_EQ(record.stopped_by_flag, c.refuse_at != 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerGroupStart,
                         ::testing::Values(StartCase{"every_start_succeeds", 4, 0, RefusingStarter::system_error, ""},
                                           StartCase{"first_start_fails", 4, 1, RefusingStarter::system_error, nullptr},
                                           StartCase{"third_start_fails", 4, 3, RefusingStarter::system_error, nullptr},
                                           StartCase{"last_start_fails", 4, 4, RefusingStarter::system_error, nullptr},
                                           StartCase{"start_throws_no_std_exception", 4, 2,
                                                     RefusingStarter::other_exception, "unknown exception"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WorkerGroup, JoinWaitsForEveryWorkerAndCanBeRepeated) {
  StopFlag stop;
  std::atomic<int> done{0};
  WorkerGroup group(rtio::detail::start_std_thread, stop, 3);
  for (int w = 0; w < 3; ++w) ASSERT_TRUE(group.start([&done] { ++done; }));
  group.join();
  EXPECT_EQ(done.load(), 3);
  group.join();
  EXPECT_FALSE(stop.raised());
  EXPECT_FALSE(group.start_failed());
}

// A worker fails on its first item, once the others are done with theirs, by raising the flag
// or by letting an exception escape; the others, held after their first item until the failing
// worker has ended, stop before their second.
struct FailureCase {
  const char* name;
  bool throws;
};

class WorkerGroupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WorkerGroupFailure, IsSeenByTheOthersBeforeTheirNextItem) {
  constexpr int kWorkers = 3;
  std::vector<Record> records(kWorkers);
  Latch failed_worker_ended;
  std::atomic<int> starts{0};
  // The first thread started is the one that fails; its end opens the latch.
  const ThreadStarter seam = [&](std::function<void()> work) {
    const bool first = starts++ == 0;
    return std::thread([work = std::move(work), first, &failed_worker_ended] {
      work();
      if (first) failed_worker_ended.open();
    });
  };
  StopFlag stop;
  {
    WorkerGroup group(seam, stop, kWorkers);
    const bool throws = GetParam().throws;
    ASSERT_TRUE(group.start([&stop, &records, throws] {
      for (size_t w = 1; w < kWorkers; ++w) records[w].first_item_done.wait();
      ++records[0].items_done;
      if (throws) throw std::runtime_error("item failed");
      stop.raise();
    }));
    for (size_t w = 1; w < kWorkers; ++w) {
      Record& record = records[w];
      ASSERT_TRUE(
          group.start([&stop, &record, &failed_worker_ended] { work_on_items(stop, record, failed_worker_ended); }));
    }
  }
  EXPECT_TRUE(stop.raised());
  EXPECT_EQ(records[0].items_done, 1);
  for (size_t w = 1; w < kWorkers; ++w) {
    SCOPED_TRACE(w);
    EXPECT_EQ(records[w].items_done, 1) << "a worker went on to its next item after the failure";
    EXPECT_TRUE(records[w].stopped_by_flag);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerGroupFailure,
                         ::testing::Values(FailureCase{"raises_the_flag", false}, FailureCase{"throws", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
