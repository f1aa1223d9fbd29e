#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/io/detail/thread_starter.h"

namespace rtio::detail {

// Folds host byte ranges into a raw CRC register on a thread of its own, in the order they
// were handed over, so that the caller can bring the next chunk into host memory meanwhile.
// The result is bit-identical to folding the same ranges one after another on the caller's
// thread, which is what happens when no thread can be started: a worker never fails a fold.
//
// A run is begin(), any number of fold(), then finish(). The thread is started by the first
// begin() and reused by every later run; the destructor joins it.
//
// REQUIRES: one caller thread at a time; a handed-over range stays readable and unchanged
// until pending() has dropped below the count it was handed over at, or finish() returned.
class CrcWorker {
 public:
  // Most ranges handed over and not yet folded; fold() waits for room beyond this.
  static constexpr size_t kMaxPending = 2;

  explicit CrcWorker(ThreadStarter start_thread = start_std_thread);
  ~CrcWorker();

  CrcWorker(const CrcWorker&) = delete;
  CrcWorker& operator=(const CrcWorker&) = delete;

  // Starts a run from the raw register `reg`. With a guard range, every fold runs under
  // SigbusGuard for [guard, guard + guard_length): a SIGBUS there ends the run's folding, and
  // finish() tells. Starts the thread if it is not running yet; when that fails, this run and
  // its folds happen on the caller's thread.
  void begin(uint32_t reg, const void* guard = nullptr, size_t guard_length = 0);
  // Hands [data, data + size) over to be folded after the ranges before it.
  void fold(const void* data, size_t size);
  // Waits until at most `count` handed-over ranges are still to be folded.
  void wait_pending(size_t count);

  struct Result {
    uint32_t reg;  // the register after every range of the run
    bool faulted;  // a SIGBUS in the guard range cut the folding short; `reg` is then partial
  };
  // Waits for every range of the run and returns its register. noexcept: it runs on the way out
  // of a failed transfer too.
  Result finish() noexcept;

  // Whether folds go to a thread of their own (false: on the caller's thread).
  bool threaded() const { return thread_.joinable(); }

 private:
  struct Range {
    const uint8_t* data;
    size_t size;
  };

  void start_thread();
  void work();
  void fold_now(const Range& range);

  const ThreadStarter start_thread_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<Range, kMaxPending> queue_{};  // a ring: head_ is the oldest pending range
  size_t head_ = 0;
  size_t pending_ = 0;
  bool stop_ = false;

  // Touched by whoever folds; the mutex hands them between the caller and the thread.
  uint32_t reg_ = 0;
  bool faulted_ = false;
  const void* guard_ = nullptr;
  size_t guard_length_ = 0;
};

// A CrcWorker lent from the process's idle workers for as long as the lease lives, so that a
// transport opened per file, or a CRC of device memory, starts no thread of its own: the worker's
// thread outlives the lease and waits, idle, for the next one. Borrowed on the first get(), given
// back when the lease goes away. At most kIdleWorkers wait idle; one given back beyond that is
// stopped and joined. A child forked from the process finds no idle worker (their threads stayed
// behind in the parent) and starts its own.
class CrcWorkerLease {
 public:
  static constexpr size_t kIdleWorkers = 32;

  CrcWorkerLease() = default;
  ~CrcWorkerLease();
  CrcWorkerLease(const CrcWorkerLease&) = delete;
  CrcWorkerLease& operator=(const CrcWorkerLease&) = delete;

  CrcWorker& get();

 private:
  std::unique_ptr<CrcWorker> worker_;
};

// One run of a worker, finished on every way out of the scope that began it, so that no
// range is still being folded when the memory behind it goes away.
class CrcRun {
 public:
  CrcRun(CrcWorker& worker, uint32_t reg, const void* guard = nullptr, size_t guard_length = 0)
      : worker_(worker) {
    worker_.begin(reg, guard, guard_length);
  }
  ~CrcRun() { finish(); }

  CrcRun(const CrcRun&) = delete;
  CrcRun& operator=(const CrcRun&) = delete;

  void fold(const void* data, size_t size) { worker_.fold(data, size); }
  // Waits for every range handed over; later calls return the same result.
  CrcWorker::Result finish() noexcept {
    if (!finished_) result_ = worker_.finish();
    finished_ = true;
    return result_;
  }

 private:
  CrcWorker& worker_;
  bool finished_ = false;
  CrcWorker::Result result_{};
};

}  // namespace rtio::detail
