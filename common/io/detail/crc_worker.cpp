#include "common/io/detail/crc_worker.h"

#include <libdeflate.h>

#include <mutex>

#include "common/io/crc32.h"
#include "common/io/detail/crc32_engine.h"

namespace rtio::detail {

CrcWorker::CrcWorker(IoPool& pool) : threaded_(pool.threads() > 0), tasks_(pool, never_raised_) {}

void CrcWorker::begin(uint32_t reg) {
  wait_pending(0);
  reg_ = reg;
}

void CrcWorker::fold(const void* data, size_t size) {
  const auto* const bytes = static_cast<const uint8_t*>(data);
  if (!threaded_ || size < kSmallestTask) {
    // In order: what was handed over before is folded first.
    wait_pending(0);
    reg_ = crc32_fold(reg_, bytes, size);
    return;
  }
  wait_pending(kMaxPending - 1);
  Piece& piece = pieces_[(head_ + pending_) % kMaxPending];
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    piece = Piece{bytes, size, 0, false};
  }
  ++pending_;
  const bool started = tasks_.start([this, &piece] {
    const uint32_t crc = libdeflate_crc32(0, piece.data, piece.size);
    const std::lock_guard<std::mutex> lock(mutex_);
    piece.crc = crc;
    piece.done = true;
    piece_done_.notify_all();
  });
  if (!started) {
    // No worker to be had: this piece is folded here, in its turn.
    const std::lock_guard<std::mutex> lock(mutex_);
    piece.crc = libdeflate_crc32(0, piece.data, piece.size);
    piece.done = true;
  }
}

void CrcWorker::fold_oldest() {
  Piece& piece = pieces_[head_];
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (piece.done) break;
    }
    // Not taken by a worker yet: this thread folds it (or another of the run's pieces) itself.
    if (tasks_.run_one_queued()) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    piece_done_.wait(lock, [&piece] { return piece.done; });
    break;
  }
  reg_ = ~Crc32::combine(~reg_, piece.crc, piece.size);
  head_ = (head_ + 1) % kMaxPending;
  --pending_;
}

void CrcWorker::wait_pending(size_t count) {
  while (pending_ > count) fold_oldest();
}

CrcWorker::Result CrcWorker::finish() noexcept {
  wait_pending(0);
  return Result{reg_};
}

}  // namespace rtio::detail
