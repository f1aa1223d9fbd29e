#include "common/io/detail/io_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "common/io/detail/io_config_internal.h"
#include "common/io/detail/worker_group.h"

namespace rtio::detail {
namespace {

// The shared pool and the lock that makes it. Both never destroyed: a load may still run, or a
// pool be asked for, during the process's exit.
std::mutex* g_shared_mutex = new std::mutex;
IoPool* g_shared = nullptr;

// What a forked child let go of: kept where it can be found, so that it is not taken for a leak.
struct Forgotten {
  IoPool* pool;
  std::mutex* mutex;
  Forgotten* earlier;
};
Forgotten* g_forgotten = nullptr;

// The parent's workers are not in a forked child: its pool is let go unjoined, and the child
// makes one of its own on first use. The lock may have been held by a parent thread at the fork.
void forget_shared_in_child() {
  g_forgotten = new Forgotten{g_shared, g_shared_mutex, g_forgotten};
  g_shared_mutex = new std::mutex;
  g_shared = nullptr;
}

}  // namespace

IoPool::IoPool(size_t threads, ThreadStarter start_thread)
    : threads_(threads), start_thread_(std::move(start_thread)) {
  workers_.reserve(threads_);
}

IoPool::~IoPool() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

IoPool& IoPool::shared() {
  const std::lock_guard<std::mutex> lock(*g_shared_mutex);
  if (g_shared == nullptr) {
    static const bool registered = ::pthread_atfork(nullptr, nullptr, forget_shared_in_child) == 0;
    static_cast<void>(registered);
    g_shared = new IoPool(static_cast<size_t>(io_threads()));
  }
  return *g_shared;
}

size_t IoPool::workers() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return workers_.size();
}

bool IoPool::post(WorkerGroup& group, std::function<void()>& work, std::string& error) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (idle_ <= queue_.size() && workers_.size() < threads_) {
    try {
      workers_.push_back(start_thread_([this] { this->work(); }));
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown exception";
    }
    if (workers_.empty()) return false;
  }
  queue_.push_back(Task{&group, std::move(work)});
  ++group.outstanding_;
  lock.unlock();
  wake_.notify_one();
  return true;
}

bool IoPool::take_queued(WorkerGroup& group, Task& task) {
  const auto own = std::find_if(queue_.begin(), queue_.end(),
                                [&group](const Task& queued) { return queued.group == &group; });
  if (own == queue_.end()) return false;
  task = std::move(*own);
  queue_.erase(own);
  return true;
}

void IoPool::finish(WorkerGroup& group) {
  // Told under the lock: the group may go as soon as its joiner sees nothing outstanding.
  --group.outstanding_;
  if (group.outstanding_ == 0) group.ended_.notify_all();
}

void IoPool::work() {
  // Named, so that an operator (and a test) can tell the library's threads in a thread list.
  ::pthread_setname_np(::pthread_self(), "kesto-io io");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopped, with nothing left to run
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task.work();
    task.work = nullptr;  // what the task holds goes before its group is told it ended
    lock.lock();
    finish(*task.group);
  }
}

// ---------------------------------------------------------------------------------------------

WorkerGroup::WorkerGroup(IoPool& pool, StopFlag& stop, size_t expected)
    : pool_(pool.threads() > 0 ? &pool : nullptr), start_thread_(pool.starter()), stop_(stop) {
  if (!queued()) threads_.reserve(expected);
}

WorkerGroup::WorkerGroup(ThreadStarter start_thread, StopFlag& stop, size_t expected)
    : pool_(nullptr), start_thread_(std::move(start_thread)), stop_(stop) {
  threads_.reserve(expected);
}

WorkerGroup::WorkerGroup(const TaskPlace& place, StopFlag& stop, size_t expected)
    : pool_(place.pool != nullptr && place.pool->threads() > 0 ? place.pool : nullptr),
      start_thread_(place.pool != nullptr ? place.pool->starter() : place.start_thread),
      stop_(stop) {
  if (!queued()) threads_.reserve(expected);
}

bool WorkerGroup::start(std::function<void()> work) {
  if (start_failed_) return false;
  try {
    std::function<void()> task = guarded(std::move(work));
    if (queued()) {
      std::string error;
      if (!pool_->post(*this, task, error)) {
        fail_start(std::move(error));
        return false;
      }
    } else {
      // Room first: once the thread runs, keeping it must not be able to fail.
      threads_.reserve(threads_.size() + 1);
      threads_.push_back(start_thread_(std::move(task)));
    }
    ++started_;
    return true;
  } catch (const std::exception& e) {
    fail_start(e.what());
  } catch (...) {
    fail_start("unknown exception");
  }
  return false;
}

bool WorkerGroup::run_one_queued() {
  if (!queued()) return false;
  IoPool::Task task;
  {
    const std::lock_guard<std::mutex> lock(pool_->mutex_);
    if (!pool_->take_queued(*this, task)) return false;
  }
  task.work();
  task.work = nullptr;
  const std::lock_guard<std::mutex> lock(pool_->mutex_);
  pool_->finish(*this);
  return true;
}

void WorkerGroup::join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  if (!queued()) return;
  while (run_one_queued()) {
  }
  std::unique_lock<std::mutex> lock(pool_->mutex_);
  ended_.wait(lock, [this] { return outstanding_ == 0; });
}

std::function<void()> WorkerGroup::guarded(std::function<void()> work) {
  StopFlag* stop = &stop_;
  return [stop, work = std::move(work)] {
    try {
      work();
    } catch (...) {
      stop->raise();
    }
  };
}

void WorkerGroup::fail_start(std::string why) {
  start_failed_ = true;
  stop_.raise();
  start_error_ = std::move(why);
}

}  // namespace rtio::detail
