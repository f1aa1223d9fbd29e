#pragma once

// The library's own threads, in one place: a pool of I/O workers that every concurrent part of
// the library hands its tasks to (the bulk reader's lanes, the tasks of a large staged read, the
// CRC folds, the parallel cuFile read, the device CRC checks, the submitted loads), and the group
// through which one call hands them over and waits for them.
//
// Workers are started through the thread-start seam when tasks arrive and none is idle, up to the
// pool's size, and then stay, idle, for the calls that follow: a load of many small files starts
// no thread per file. A group's wait() runs the group's tasks that no worker has taken yet on the
// waiting thread itself, so that a task may wait for tasks of its own (a lane for the tasks of its
// file's read) however busy the workers are: nothing waits for a task that nobody will run.
//
// A pool of size 0 keeps no thread: every task runs on a thread started for it, which its group
// joins, so that no thread of the library is alive between calls.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/io/detail/thread_starter.h"

namespace rtio::detail {

class WorkerGroup;

class IoPool {
 public:
  // At most `threads` workers, each started through `start_thread` when it is first needed.
  explicit IoPool(size_t threads, ThreadStarter start_thread = start_std_thread);
  // Stops the workers and joins them. REQUIRES: no group of this pool is left.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The process's pool, made on first use with the size of io_threads() then; never destroyed,
  // its workers idle at exit. A child forked from the process gets a pool of its own on its first
  // use (the parent's workers did not come along).
  static IoPool& shared();

  size_t threads() const { return threads_; }
  // Workers started so far (none stop before the pool goes).
  size_t workers() const;
  const ThreadStarter& starter() const { return start_thread_; }

 private:
  friend class WorkerGroup;

  struct Task {
    WorkerGroup* group;
    std::function<void()> work;
  };

  // Queues `work` for `group`, starting a worker when none is idle and there is room for one.
  // False (nothing queued) only when no worker runs and none could be started; `error` then
  // says why.
  bool post(WorkerGroup& group, std::function<void()>& work, std::string& error);
  // Takes one queued task of `group`, if any, out of the queue; under the pool's lock.
  bool take_queued(WorkerGroup& group, Task& task);
  void work();
  void finish(WorkerGroup& group);

  const size_t threads_;
  const ThreadStarter start_thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace rtio::detail
