#pragma once

// The tasks one call runs beside its caller, sharing one stop flag: the bulk reader's lanes, the
// parallel cuFile read's handles, the parts of a device CRC check.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/io/detail/io_pool.h"
#include "common/io/detail/thread_starter.h"

namespace rtio::detail {

// Raised by whoever fails, so that every worker of the same call ends before its next item;
// once raised it stays raised. A raise made before a worker's test of the flag is seen by that
// test; any thread may raise or test it.
class StopFlag {
 public:
  void raise() noexcept { raised_.store(true, std::memory_order_release); }
  bool raised() const noexcept { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
};

// Where a call's tasks run: on `pool` when it is given, else each on a thread started through
// `start_thread` for it.
struct TaskPlace {
  IoPool* pool = nullptr;
  ThreadStarter start_thread = start_std_thread;

  static TaskPlace shared_pool() { return {&IoPool::shared(), start_std_thread}; }
};

// The tasks one call runs beside its caller, all sharing one stop flag, each run once, and all of
// them done by join() or at the latest by the destructor, so that no task outlives the call that
// made the group, on any path out of it. Given a pool with workers, the tasks go to its queue and
// join() runs those no worker has taken yet on the joining thread; otherwise (a pool of size 0, or
// a seam of its own) each task runs on a thread started for it, which join() joins.
//
// A task that cannot be started (no worker runs and the seam throws) raises `stop`, so that the
// tasks already running end before their next item, and makes every later start() refuse without
// trying: the caller then joins what is running and reports the failure. An exception that escapes
// a task raises `stop` as well instead of ending the process.
//
// REQUIRES: `stop` and the pool outlive the group. The group itself is used by the thread that
// made it only (its tasks may start nothing in it).
class WorkerGroup {
 public:
  // Tasks for `pool`. `expected` tasks are made room for up front.
  WorkerGroup(IoPool& pool, StopFlag& stop, size_t expected = 0);
  // A thread per task, started through `start_thread`.
  WorkerGroup(ThreadStarter start_thread, StopFlag& stop, size_t expected = 0);
  WorkerGroup(const TaskPlace& place, StopFlag& stop, size_t expected = 0);
  ~WorkerGroup() { join(); }

  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Runs `work` as a task of the group. False when it could not be started, now or by an earlier
  // call.
  bool start(std::function<void()> work);

  // Waits for every task started, running on this thread those that no worker has taken yet.
  // Later calls have nothing left to wait for.
  void join();

  // Runs one task of the group that no worker has taken yet on this thread; false when there is
  // none. Lets a caller that waits for one task in particular help rather than block.
  bool run_one_queued();

  // Whether a start failed, and what the seam said when it did.
  bool start_failed() const noexcept { return start_failed_; }
  const std::string& start_error() const noexcept { return start_error_; }

  // Tasks started so far.
  size_t size() const noexcept { return started_; }

 private:
  friend class IoPool;

  bool queued() const { return pool_ != nullptr; }
  std::function<void()> guarded(std::function<void()> work);
  void fail_start(std::string why);

  IoPool* const pool_;  // null: a thread per task
  const ThreadStarter start_thread_;
  StopFlag& stop_;
  std::vector<std::thread> threads_;
  size_t started_ = 0;
  bool start_failed_ = false;
  std::string start_error_;
  // Guarded by the pool's lock: tasks queued or running, and the signal that one ended.
  size_t outstanding_ = 0;
  std::condition_variable ended_;
};

}  // namespace rtio::detail
