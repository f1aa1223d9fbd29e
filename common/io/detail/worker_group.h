#pragma once

// The threads one call runs beside its caller, all sharing one stop flag: the bulk reader's
// workers (one per disk) and the parallel cuFile read's (one per handle).

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Starts workers through a thread-start seam and joins every one it started, by join() or at
// the latest by its destructor, so that no worker outlives the call that made the group, on
// any path out of it.
//
// A start that fails (the seam throws) raises `stop`, so that the workers already running end
// before their next item, and makes every later start() refuse without trying: the caller
// then joins what is running and reports the failure. An exception that escapes a worker
// raises `stop` as well instead of ending the process.
//
// REQUIRES: `stop` outlives the group. The group itself is used by the
// thread that made it only.
class WorkerGroup {
 public:
  // `expected` workers are made room for up front, so that a start never has to grow the list
  // while threads run.
  WorkerGroup(ThreadStarter start_thread, StopFlag& stop, size_t expected = 0)
      : start_thread_(std::move(start_thread)), stop_(stop) {
    workers_.reserve(expected);
  }
  ~WorkerGroup() { join(); }

  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Runs `work` on a thread of its own. False when the thread could not be started, now or
  // by an earlier call.
  bool start(std::function<void()> work) {
    if (start_failed_) return false;
    try {
      // Room first: once the thread runs, keeping it must not be able to fail.
      workers_.reserve(workers_.size() + 1);
      workers_.push_back(start_thread_(guarded(std::move(work))));
      return true;
    } catch (const std::exception& e) {
      fail_start(e.what());
    } catch (...) {
      fail_start("unknown exception");
    }
    return false;
  }

  // Waits for every started worker, in start order. Later calls have nothing left to wait for.
  void join() {
    for (std::thread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }

  // Whether a start failed, and what the seam said when it did.
  bool start_failed() const noexcept { return start_failed_; }
  const std::string& start_error() const noexcept { return start_error_; }

  // Workers started so far.
  size_t size() const noexcept { return workers_.size(); }

 private:
  std::function<void()> guarded(std::function<void()> work) {
    StopFlag* stop = &stop_;
    return [stop, work = std::move(work)] {
      try {
        work();
      } catch (...) {
        stop->raise();
      }
    };
  }

  void fail_start(const char* why) {
    start_failed_ = true;
    stop_.raise();
    start_error_ = why;
  }

  const ThreadStarter start_thread_;
  StopFlag& stop_;
  std::vector<std::thread> workers_;
  bool start_failed_ = false;
  std::string start_error_;
};

}  // namespace rtio::detail
