#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/io/detail/io_pool.h"
#include "common/io/detail/worker_group.h"

namespace rtio::detail {

// Folds host byte ranges into a raw CRC register as tasks of the I/O pool, in the order they
// were handed over, so that the caller can bring the next chunk into host memory meanwhile: each
// range's CRC is taken on its own and joined to the register (Crc32::combine) in order. The result
// is bit-identical to folding the same ranges one after another on the caller's thread, which is
// what happens with a pool of size 0 (no thread between calls), for ranges too small to be worth a
// task, and when no worker can be started: a fold never fails.
//
// A run is begin(), any number of fold(), then finish(); a worker is used for any number of runs.
//
// REQUIRES: one caller thread at a time; a handed-over range stays readable and unchanged
// until pending() has dropped below the count it was handed over at, or finish() returned; the
// pool outlives the worker.
class CrcWorker {
 public:
  // Most ranges handed over and not yet folded; fold() waits for room beyond this.
  static constexpr size_t kMaxPending = 2;
  // Ranges smaller than this are folded on the caller's thread: a task costs more.
  static constexpr size_t kSmallestTask = size_t{128} << 10;

  explicit CrcWorker(IoPool& pool = IoPool::shared());
  ~CrcWorker() { static_cast<void>(finish()); }

  CrcWorker(const CrcWorker&) = delete;
  CrcWorker& operator=(const CrcWorker&) = delete;

  // Starts a run from the raw register `reg`.
  void begin(uint32_t reg);
  // Hands [data, data + size) over to be folded after the ranges before it.
  void fold(const void* data, size_t size);
  // Waits until at most `count` handed-over ranges are still to be folded.
  void wait_pending(size_t count);

  struct Result {
    uint32_t reg;  // the register after every range of the run
  };
  // Waits for every range of the run and returns its register. noexcept: it runs on the way out
  // of a failed transfer too.
  Result finish() noexcept;

  // Whether folds go to the pool's workers (false: on the caller's thread).
  bool threaded() const { return threaded_; }

 private:
  struct Piece {
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint32_t crc = 0;   // the piece's own CRC, once done
    bool done = false;  // guarded by mutex_
  };

  void fold_oldest();

  const bool threaded_;
  StopFlag never_raised_;  // a fold cannot fail
  WorkerGroup tasks_;
  std::mutex mutex_;
  std::condition_variable piece_done_;
  std::array<Piece, kMaxPending> pieces_{};  // a ring: head_ is the oldest pending piece
  size_t head_ = 0;
  size_t pending_ = 0;
  uint32_t reg_ = 0;
};

// One run of a worker, finished on every way out of the scope that began it, so that no
// range is still being folded when the memory behind it goes away.
class CrcRun {
 public:
  CrcRun(CrcWorker& worker, uint32_t reg) : worker_(worker) { worker_.begin(reg); }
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
