#pragma once

// A double-buffered load through host memory built as the library's staged read was: the calling
// thread preads each chunk (the staging size, 8 MiB by default) into one of two host buffers
// while a second thread copies the chunk before from the other buffer into the destination with
// memmove, and, when asked, a third folds each chunk into libdeflate's CRC. A buffer is filled
// again once both are done with it. Being built like the library, it measures the library against
// its own design, so the targets are set against two_pass_pipeline.h instead; beside that one it
// shows what the chunk size, the number of buffers and the kind of copy are worth.

#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace kesto_bench {

class StagedPipeline {
 public:
  explicit StagedPipeline(size_t chunk) : chunk_(chunk) {
    for (auto& buffer : buffers_) {
      buffer.reset(new uint8_t[chunk]);
      std::memset(buffer.get(), 0, chunk);  // touched once, as a pooled staging buffer is
    }
  }

  // Reads [offset, offset + size) of `fd` into `dst`; with `crc`, folds the bytes into it. False
  // on a short read.
  bool load(int fd, uint64_t offset, uint8_t* dst, size_t size, uint32_t* crc) {
    const size_t chunks = (size + chunk_ - 1) / chunk_;
    State state;
    const int users = crc != nullptr ? 2 : 1;
    std::thread copier([&] {
      consume(state, chunks,
              [&](size_t k, const uint8_t* bytes, size_t n) { std::memmove(dst + k * chunk_, bytes, n); });
    });
    std::thread folder;
    if (crc != nullptr) {
      folder = std::thread([&] {
        consume(state, chunks,
                [&](size_t, const uint8_t* bytes, size_t n) { *crc = libdeflate_crc32(*crc, bytes, n); });
      });
    }
    bool ok = true;
    for (size_t k = 0; k < chunks && ok; ++k) {
      const size_t slot = k % 2;
      {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.changed.wait(lock, [&] { return state.users[slot] == 0; });
      }
      const size_t n = std::min(chunk_, size - k * chunk_);
      ok = pread(fd, buffers_[slot].get(), n, static_cast<off_t>(offset + k * chunk_)) == static_cast<ssize_t>(n);
      {
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.users[slot] = users;
        state.sizes[slot] = n;
        state.chunk[slot] = k;
        state.failed = !ok;
      }
      state.changed.notify_all();
    }
    copier.join();
    if (folder.joinable()) folder.join();
    return ok;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int users[2] = {0, 0};  // consumers still to take the chunk in each buffer
    size_t sizes[2] = {0, 0};
    size_t chunk[2] = {0, 0};  // which chunk each buffer holds
    bool failed = false;
  };

  // Takes every chunk in order, as it is filled, and hands it to use(k, bytes, n).
  template <typename Use>
  void consume(State& state, size_t chunks, Use use) {
    for (size_t k = 0; k < chunks; ++k) {
      const size_t slot = k % 2;
      size_t n = 0;
      {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.changed.wait(lock, [&] { return state.failed || (state.users[slot] > 0 && state.chunk[slot] == k); });
        if (state.failed) return;
        n = state.sizes[slot];
      }
      use(k, buffers_[slot].get(), n);
      {
        const std::lock_guard<std::mutex> lock(state.mutex);
        --state.users[slot];
      }
      state.changed.notify_all();
    }
  }

  size_t chunk_;
  std::unique_ptr<uint8_t[]> buffers_[2];
};

}  // namespace kesto_bench
