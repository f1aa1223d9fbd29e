#include "common/io/detail/crc_worker.h"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/io/detail/crc32_engine.h"
#include "common/io/detail/sigbus_guard.h"

namespace rtio::detail {
namespace {

// One fold, as the body of a SIGBUS guard: it owns nothing, so a fault that abandons it leaks
// nothing, and the register reaches the worker only when the fold ran to its end.
struct FoldJob {
  uint32_t reg;
  const uint8_t* data;
  size_t size;
};

void fold_job(void* context) noexcept {
  auto& job = *static_cast<FoldJob*>(context);
  job.reg = crc32_fold(job.reg, job.data, job.size);
}

// The idle workers, each with its thread waiting for a run. Never destroyed: a lease may be given
// back during the process's exit.
class IdleWorkers {
 public:
  IdleWorkers() {
    idle_.reserve(CrcWorkerLease::kIdleWorkers);
    ::pthread_atfork(nullptr, nullptr, &IdleWorkers::forget_in_child);
  }

  std::unique_ptr<CrcWorker> take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.empty()) return std::make_unique<CrcWorker>();
    std::unique_ptr<CrcWorker> worker = std::move(idle_.back());
    idle_.pop_back();
    return worker;
  }

  // Keeps `worker` for the next lease unless enough are idle; then it is stopped and joined,
  // outside the lock.
  void give_back(std::unique_ptr<CrcWorker> worker) noexcept {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (idle_.size() < CrcWorkerLease::kIdleWorkers) {
        idle_.push_back(std::move(worker));
        return;
      }
    }
    worker.reset();
  }

  static IdleWorkers& instance() {
    static IdleWorkers* const workers = new IdleWorkers;
    return *workers;
  }

 private:
  // In a forked child the idle workers' threads do not exist: destroying a worker would join a
  // thread of the parent. They are let go unfreed, and the child's leases start threads of their
  // own. The lock may have been held by a parent thread at the fork: it is made anew.
  static void forget_in_child() {
    IdleWorkers& workers = instance();
    new (&workers.mutex_) std::mutex();
    for (auto& worker : workers.idle_) static_cast<void>(worker.release());
    workers.idle_.clear();
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<CrcWorker>> idle_;
};

}  // namespace

CrcWorkerLease::~CrcWorkerLease() {
  if (worker_) IdleWorkers::instance().give_back(std::move(worker_));
}

CrcWorker& CrcWorkerLease::get() {
  if (!worker_) worker_ = IdleWorkers::instance().take();
  return *worker_;
}

CrcWorker::CrcWorker(ThreadStarter start_thread) : start_thread_(std::move(start_thread)) {}

CrcWorker::~CrcWorker() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void CrcWorker::start_thread() {
  if (thread_.joinable()) return;
  try {
    thread_ = start_thread_([this] { work(); });
  } catch (...) {
    // No thread now (a process out of threads): this run folds on the caller's thread, and the
    // next begin() tries again.
  }
}

void CrcWorker::begin(uint32_t reg, const void* guard, size_t guard_length) {
  start_thread();
  const std::lock_guard<std::mutex> lock(mutex_);
  reg_ = reg;
  faulted_ = false;
  guard_ = guard;
  guard_length_ = guard_length;
}

void CrcWorker::fold(const void* data, size_t size) {
  const Range range{static_cast<const uint8_t*>(data), size};
  if (!threaded()) {
    fold_now(range);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return pending_ < kMaxPending; });
  queue_[(head_ + pending_) % kMaxPending] = range;
  ++pending_;
  lock.unlock();
  changed_.notify_all();
}

void CrcWorker::wait_pending(size_t count) {
  if (!threaded()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this, count] { return pending_ <= count; });
}

CrcWorker::Result CrcWorker::finish() noexcept {
  wait_pending(0);
  const std::lock_guard<std::mutex> lock(mutex_);
  return Result{reg_, faulted_};
}

void CrcWorker::work() {
  // Named, so that an operator (and a test) can tell the library's threads in a thread list.
  ::pthread_setname_np(::pthread_self(), "kesto-io crc");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || pending_ > 0; });
    if (pending_ == 0) return;  // stopped, with nothing left to fold
    const Range range = queue_[head_];
    lock.unlock();
    fold_now(range);
    lock.lock();
    head_ = (head_ + 1) % kMaxPending;
    --pending_;
    changed_.notify_all();
  }
}

void CrcWorker::fold_now(const Range& range) {
  if (faulted_) return;
  FoldJob job{reg_, range.data, range.size};
  if (guard_ == nullptr) {
    fold_job(&job);
  } else if (!SigbusGuard::run(guard_, guard_length_, fold_job, &job)) {
    faulted_ = true;
    return;
  }
  reg_ = job.reg;
}

}  // namespace rtio::detail
