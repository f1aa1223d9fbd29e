#pragma once

// What a BulkLoad handle holds: one load running as a task of the I/O pool (or on a thread of its
// own), its cancel flag and, once the task is done with it, its result. The handle's owner waits
// for the result and for the task, so no load outlives its handle; a wait() before any worker took
// the load up runs it on the waiting thread.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/io/bulk_reader.h"
#include "common/io/detail/thread_starter.h"
#include "common/io/detail/worker_group.h"

namespace rtio::detail {

// The reason of a file that a cancel left not read.
inline constexpr const char* kCancelled = "not read: the load was cancelled";

class LoadJob {
 public:
  // The body of a load: given the load's cancel flag, it does the whole load and gives its result.
  using Work = std::function<BulkReadResult(const StopFlag& cancel)>;

  // A load that is done before it began: a refused request.
  explicit LoadJob(BulkReadResult result) : done_(true), result_(std::move(result)) {}
  // A load to be started by start().
  LoadJob() = default;
  ~LoadJob() {
    cancel();
    static_cast<void>(wait());
  }
  LoadJob(const LoadJob&) = delete;
  LoadJob& operator=(const LoadJob&) = delete;

  // Runs `work` as a task at `place`. False when it cannot be started, the seam's words in
  // `error`; the job is then not done.
  bool start(const TaskPlace& place, Work work, std::string& error) {
    task_.emplace(place, unused_stop_, 1);
    if (task_->start([this, work = std::move(work)] { finish(run(work)); })) return true;
    error = task_->start_error();
    return false;
  }

  // Makes a job that could not be started done with `result`.
  void finish(BulkReadResult result) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = std::move(result);
    done_ = true;
    // Under the lock: the owner may destroy the job as soon as it sees done_.
    changed_.notify_all();
  }

  void cancel() noexcept { cancel_.raise(); }

  bool ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

  bool wait_for(std::chrono::nanoseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return done_; });
  }

  const BulkReadResult& wait() {
    if (task_) task_->join();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    return result_;
  }

 private:
  // A body that throws (only memory running out can make it) leaves a failed result rather than
  // a handle that never becomes ready.
  BulkReadResult run(const Work& work) const {
    try {
      return work(cancel_);
    } catch (...) {
      return BulkReadResult{};
    }
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool done_ = false;
  BulkReadResult result_;
  StopFlag cancel_;
  StopFlag unused_stop_;  // raised only by a start that failed, which start() tells itself
  std::optional<WorkerGroup> task_;
};

// Makes handles, which only the library can.
struct BulkLoadAccess {
  static BulkLoad make(std::unique_ptr<LoadJob> job) { return BulkLoad(std::move(job)); }
};

}  // namespace rtio::detail
