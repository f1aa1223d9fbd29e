#pragma once

// A device read built as KvikIO builds one in its compatibility mode: the range is cut into
// tasks (4 MiB by default), N threads take them first come first served, and each thread preads
// its task into pinned staging of its own, copies it to device memory with cudaMemcpyAsync on its
// own stream and waits for that copy before it takes the next task. Within a thread nothing
// overlaps; the threads overlap one another. Each thread keeps its staging and stream from one
// read to the next, as KvikIO's pool does; the threads themselves start per read (tens of
// microseconds beside a read of megabytes), the calling thread being the first of them.

#include <cuda_runtime_api.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "two_pass_pipeline.h"

namespace kesto_bench {

class TaskReader {
 public:
  static constexpr size_t kDefaultTask = size_t{4} << 20;

  // Throws std::runtime_error when the runtime refuses the staging or a stream.
  TaskReader(size_t threads, size_t task_bytes = kDefaultTask) : task_(task_bytes), workers_(threads) {
    for (Worker& worker : workers_) {
      void* bytes = nullptr;
      if (cudaMallocHost(&bytes, task_) != cudaSuccess) throw std::runtime_error("cudaMallocHost failed");
      worker.staging = static_cast<uint8_t*>(bytes);
      std::memset(worker.staging, 0, task_);
      if (cudaStreamCreateWithFlags(&worker.stream, cudaStreamNonBlocking) != cudaSuccess) {
        throw std::runtime_error("cudaStreamCreateWithFlags failed");
      }
    }
  }
  ~TaskReader() {
    for (Worker& worker : workers_) {
      cudaStreamDestroy(worker.stream);
      cudaFreeHost(worker.staging);
    }
  }
  TaskReader(const TaskReader&) = delete;
  TaskReader& operator=(const TaskReader&) = delete;

  // Reads [offset, offset + size) of `fd` into the device memory at `dst`; true when every task
  // arrived. A failed task stops the others before their next one.
  bool read(int fd, uint64_t offset, void* dst, size_t size) {
    const size_t tasks = (size + task_ - 1) / task_;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&](Worker& worker) {
      for (size_t t; !failed.load(std::memory_order_relaxed) && (t = next.fetch_add(1)) < tasks;) {
        const size_t at = t * task_;
        const size_t n = std::min(task_, size - at);
        const bool ok = pread_full(fd, worker.staging, n, offset + at) &&
                        cudaMemcpyAsync(static_cast<uint8_t*>(dst) + at, worker.staging, n, cudaMemcpyHostToDevice,
                                        worker.stream) == cudaSuccess &&
                        cudaStreamSynchronize(worker.stream) == cudaSuccess;
        if (!ok) failed = true;
      }
    };
    std::vector<std::thread> threads;
    for (size_t i = 1; i < workers_.size(); ++i) threads.emplace_back(work, std::ref(workers_[i]));
    work(workers_[0]);
    for (auto& thread : threads) thread.join();
    return !failed;
  }

  size_t threads() const { return workers_.size(); }
  size_t task_bytes() const { return task_; }

 private:
  struct Worker {
    uint8_t* staging = nullptr;
    cudaStream_t stream = nullptr;
  };

  size_t task_;
  std::vector<Worker> workers_;
};

}  // namespace kesto_bench
