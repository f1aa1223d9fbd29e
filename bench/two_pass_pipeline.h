#pragma once

// The best two-pass load through host memory measured on this kind of machine, written plainly as
// a baseline: one thread preads 2 MiB chunks into four pinned buffers in turn while each filled
// buffer goes to device memory, and, when asked, a thread of its own folds every chunk into an
// rtio::Crc32. A buffer is filled again once its copy and its fold are done. Small chunks keep
// the buffers in the CPU's caches between the pread and the copy; four of them let the reader run
// ahead of a copy or a fold that is late.
//
// The device copy is made one of two ways:
//   - CopyBy::device_stream: cudaMemcpyAsync from the pinned buffer on the lane's own stream, an
//     event recorded behind it, as the library sends a chunk. In the emulated runtime the stream's
//     worker makes the copy, so this measures the emulator's copy engine as the library meets it.
//   - CopyBy::host_streaming: a copier thread of the lane writes the chunk with streaming stores
//     (the library's rtio::detail::copy_streaming) into the host bytes behind the emulated device
//     memory: the copy a DMA engine would make, without the emulator. Beside the first it shows
//     what the emulated copy costs.
//
// A lane is one such pipeline; several lanes over parts of a file are that many independent
// pipelines (run_lanes). Each lane keeps its buffers, stream and events from one run to the next,
// as a pool's worker keeps its staging; its threads start per run, which costs tens of
// microseconds beside loads of megabytes.

#include <cuda_runtime_api.h>
#include <kesto_cuda_emu_control.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/io/crc32.h"
#include "common/io/detail/streaming_copy.h"

namespace kesto_bench {

// `size` bytes from `offset` of `fd` into the device memory at `dst`; with `crc`, folded into it
// in file order.
struct Piece {
  int fd = -1;
  uint64_t offset = 0;
  void* dst = nullptr;
  size_t size = 0;
  rtio::Crc32* crc = nullptr;
};

enum class CopyBy { device_stream, host_streaming };

// Where a lane's threads spent its runs, summed over them: what bounds the lane is the thread
// whose share of the wall time is near 1.
struct LaneTimes {
  double wall = 0;     // from the start of a run to its end, the device copies done
  double pread = 0;    // the reader, inside pread
  double waiting = 0;  // the reader, for a buffer whose copy or fold was not done yet
  double fold = 0;     // the CRC thread, folding
  double copy = 0;     // the host copier, copying (CopyBy::host_streaming)

  double share(double busy) const { return wall > 0 ? busy / wall : 0; }
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads all of [offset, offset + size) of `fd` into `dst`; false on an error or a short file.
inline bool pread_full(int fd, void* dst, size_t size, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(dst);
  for (size_t done = 0; done < size;) {
    const ssize_t n = pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

class PipelineLane {
 public:
  static constexpr size_t kDefaultBuffers = 4;
  static constexpr size_t kDefaultChunk = size_t{2} << 20;

  // Throws std::runtime_error when the runtime refuses the buffers, the stream or the events.
  explicit PipelineLane(CopyBy copy_by, size_t buffers = kDefaultBuffers, size_t chunk = kDefaultChunk)
      : copy_by_(copy_by), chunk_(chunk), slots_(buffers) {
    for (Slot& slot : slots_) {
      void* bytes = nullptr;
      if (cudaMallocHost(&bytes, chunk_) != cudaSuccess) throw std::runtime_error("cudaMallocHost failed");
      slot.bytes = static_cast<uint8_t*>(bytes);
      std::memset(slot.bytes, 0, chunk_);  // touched once, as a pooled staging buffer is
      if (cudaEventCreateWithFlags(&slot.copied, cudaEventDisableTiming) != cudaSuccess) {
        throw std::runtime_error("cudaEventCreateWithFlags failed");
      }
    }
    if (cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking) != cudaSuccess) {
      throw std::runtime_error("cudaStreamCreateWithFlags failed");
    }
  }
  ~PipelineLane() {
    cudaStreamDestroy(stream_);
    for (Slot& slot : slots_) {
      cudaEventDestroy(slot.copied);
      cudaFreeHost(slot.bytes);
    }
  }
  PipelineLane(const PipelineLane&) = delete;
  PipelineLane& operator=(const PipelineLane&) = delete;

  // Moves every piece, in order, chunks flowing from one piece into the next without a pause; with
  // `crc_thread`, folds the pieces that have a CRC on a thread of the run's own. True when every
  // byte arrived; false on a short read or a failing runtime call, with nothing in flight.
  bool run(const std::vector<Piece>& pieces, bool crc_thread) {
    const auto t0 = std::chrono::steady_clock::now();
    Run run;
    run.pieces = &pieces;
    for (const Piece& piece : pieces) run.chunks += (piece.size + chunk_ - 1) / chunk_;
    run.users.assign(slots_.size(), 0);
    run.chunk.assign(slots_.size(), Chunk{});
    // The host bytes behind the device memory, for a host copier: found before any thread starts.
    std::vector<uint8_t*> host_dst;
    if (copy_by_ == CopyBy::host_streaming) {
      for (const Piece& piece : pieces) {
        host_dst.push_back(static_cast<uint8_t*>(kesto_cuda_emu_device_bytes(piece.dst, piece.size)));
        if (host_dst.back() == nullptr && piece.size != 0) return false;
      }
    }
    run.consumers = (crc_thread ? 1 : 0) + (copy_by_ == CopyBy::host_streaming ? 1 : 0);
    std::thread folder;
    std::thread copier;
    if (crc_thread) {
      folder = std::thread([&] { times_.fold += consume(run, [](const Chunk& c, const uint8_t* b) { fold(c, b); }); });
    }
    if (copy_by_ == CopyBy::host_streaming) {
      copier = std::thread([&] {
        times_.copy += consume(run, [&](const Chunk& c, const uint8_t* b) {
          rtio::detail::copy_streaming(host_dst[c.piece] + c.at, b, c.size);
        });
      });
    }
    bool ok = produce(run, crc_thread);
    if (cudaStreamSynchronize(stream_) != cudaSuccess) ok = false;
    if (!ok) fail(run);
    if (folder.joinable()) folder.join();
    if (copier.joinable()) copier.join();
    times_.wall += seconds_since(t0);
    return ok;
  }

  const LaneTimes& times() const { return times_; }
  void reset_times() { times_ = LaneTimes{}; }
  size_t chunk() const { return chunk_; }

 private:
  struct Slot {
    uint8_t* bytes = nullptr;
    cudaEvent_t copied = nullptr;
    bool copy_recorded = false;  // an event stands behind the buffer's last device copy
  };
  // One filled buffer: bytes [at, at + size) of piece `piece`.
  struct Chunk {
    size_t piece = 0;
    size_t at = 0;
    size_t size = 0;
    rtio::Crc32* crc = nullptr;
  };
  struct Run {
    const std::vector<Piece>* pieces = nullptr;
    uint64_t chunks = 0;
    int consumers = 0;  // host threads that take every chunk
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t published = 0;    // chunks handed to the consumers so far
    bool failed = false;       // the reader stopped early: consumers stop too
    std::vector<int> users;    // consumers still to take each buffer's chunk
    std::vector<Chunk> chunk;  // the chunk each buffer holds
  };

  static void fold(const Chunk& c, const uint8_t* bytes) {
    if (c.crc != nullptr) c.crc->update(bytes, c.size);
  }

  void fail(Run& run) {
    {
      const std::lock_guard<std::mutex> lock(run.mutex);
      run.failed = true;
    }
    run.changed.notify_all();
  }

  bool produce(Run& run, bool crc_thread) {
    const size_t buffers = slots_.size();
    uint64_t sequence = 0;
    for (size_t p = 0; p < run.pieces->size(); ++p) {
      const Piece& piece = (*run.pieces)[p];
      for (size_t at = 0; at < piece.size; at += chunk_, ++sequence) {
        const size_t k = sequence % buffers;
        Slot& slot = slots_[k];
        const size_t n = std::min(chunk_, piece.size - at);
        auto t = std::chrono::steady_clock::now();
        if (slot.copy_recorded && cudaEventSynchronize(slot.copied) != cudaSuccess) return false;
        if (run.consumers > 0) {
          std::unique_lock<std::mutex> lock(run.mutex);
          run.changed.wait(lock, [&] { return run.users[k] == 0; });
        }
        times_.waiting += seconds_since(t);
        t = std::chrono::steady_clock::now();
        const bool read = pread_full(piece.fd, slot.bytes, n, piece.offset + at);
        times_.pread += seconds_since(t);
        if (!read) return false;
        // Without a CRC thread the reader folds nothing: a piece's CRC is then the caller's.
        const Chunk chunk{p, at, n, crc_thread ? piece.crc : nullptr};
        if (run.consumers > 0) {
          {
            const std::lock_guard<std::mutex> lock(run.mutex);
            run.users[k] = run.consumers;
            run.chunk[k] = chunk;
            run.published = sequence + 1;
          }
          run.changed.notify_all();
        }
        if (copy_by_ == CopyBy::device_stream) {
          auto* dst = static_cast<uint8_t*>(piece.dst) + at;
          if (cudaMemcpyAsync(dst, slot.bytes, n, cudaMemcpyHostToDevice, stream_) != cudaSuccess ||
              cudaEventRecord(slot.copied, stream_) != cudaSuccess) {
            return false;
          }
          slot.copy_recorded = true;
        }
      }
    }
    return true;
  }

  // Takes every chunk in order, as it is published, and hands it to use(chunk, bytes); returns the
  // seconds spent in use().
  template <typename Use>
  double consume(Run& run, Use use) {
    double busy = 0;
    const size_t buffers = slots_.size();
    for (uint64_t sequence = 0; sequence < run.chunks; ++sequence) {
      const size_t k = sequence % buffers;
      Chunk chunk;
      {
        std::unique_lock<std::mutex> lock(run.mutex);
        run.changed.wait(lock, [&] { return run.failed || run.published > sequence; });
        if (run.published <= sequence) return busy;
        chunk = run.chunk[k];
      }
      const auto t0 = std::chrono::steady_clock::now();
      use(chunk, slots_[k].bytes);
      busy += seconds_since(t0);
      {
        const std::lock_guard<std::mutex> lock(run.mutex);
        --run.users[k];
      }
      run.changed.notify_all();
    }
    return busy;
  }

  CopyBy copy_by_;
  size_t chunk_;
  std::vector<Slot> slots_;
  cudaStream_t stream_ = nullptr;
  LaneTimes times_;
};

// Reads [offset, offset + size) of `fd` into the device memory at `dst` with every lane at once,
// each over one contiguous part of whole chunks (lane 0 on the calling thread); with `crc`, each
// lane folds its part on its CRC thread and *crc is the CRC of the whole, joined with
// Crc32::combine. True when every lane's part arrived.
inline bool run_lanes(std::vector<std::unique_ptr<PipelineLane>>& lanes, int fd, uint64_t offset, void* dst,
                      size_t size, uint32_t* crc) {
  const size_t count = lanes.size();
  const size_t chunk = lanes.front()->chunk();
  const size_t chunks = (size + chunk - 1) / chunk;
  const size_t per_lane = (chunks + count - 1) / count * chunk;
  std::vector<rtio::Crc32> crcs(count);
  std::vector<size_t> lengths(count, 0);
  std::vector<char> ok(count, 0);
  const auto lane_part = [&](size_t i) {
    const size_t from = std::min(size, i * per_lane);
    lengths[i] = std::min(per_lane, size - from);
    crcs[i].reset();
    const Piece piece{fd, offset + from, static_cast<uint8_t*>(dst) + from, lengths[i], crc ? &crcs[i] : nullptr};
    ok[i] = lanes[i]->run({piece}, crc != nullptr) ? 1 : 0;
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < count; ++i) threads.emplace_back(lane_part, i);
  lane_part(0);
  for (auto& thread : threads) thread.join();
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return false;
  if (crc != nullptr) {
    uint32_t whole = crcs[0].finalize();
    for (size_t i = 1; i < count; ++i) whole = rtio::Crc32::combine(whole, crcs[i].finalize(), lengths[i]);
    *crc = whole;
  }
  return true;
}

}  // namespace kesto_bench
