#include "common/io/gds_parallel_read.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "common/io/detail/parallel_read.h"
#include "common/io/detail/staging_engine.h"
#include "common/io/detail/worker_group.h"

namespace rtio {

namespace {

// Keeps the first failing cuFileRead of one parallel read for the caller, whichever worker met it.
class FailureNote {
 public:
  explicit FailureNote(detail::ParallelReadFailure* failure) : failure_(failure) {}
  void record(ssize_t result, int error) {
    if (failure_ == nullptr) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failure_->seen) return;
    *failure_ = detail::ParallelReadFailure{true, result, error};
  }

 private:
  detail::ParallelReadFailure* failure_;
  std::mutex mutex_;
};

// One chunk read whole on one handle: the first request asks for all of it, continuations for
// what is still missing. The destination is always given as the buffer's base and an offset into
// it, the form in which cuFile uses a registration of the buffer for DMA; a pointer into the
// middle of a registered buffer would send the bytes through bounce buffers instead. `stop`, when
// given, is polled before each continuation and raised on failure, so that the other workers of
// the same call give up too.
bool read_chunk(const CuFileApi& api, CUfileHandle_t handle, void* base, size_t buffer_offset,
                size_t file_offset, size_t length, detail::StopFlag* stop, FailureNote& note) {
  const auto fail = [stop, &note](ssize_t result) {
    note.record(result, errno);
    if (stop != nullptr) stop->raise();
    return false;
  };
  errno = 0;
  const ssize_t first = api.read(handle, base, length, static_cast<off_t>(file_offset),
                                 static_cast<off_t>(buffer_offset));
  if (first < 0) return fail(first);
  size_t done = static_cast<size_t>(first);
  while (done < length) {
    if (stop != nullptr && stop->raised()) return false;
    errno = 0;
    const ssize_t got =
        api.read(handle, base, length - done, static_cast<off_t>(file_offset + done),
                 static_cast<off_t>(buffer_offset + done));
    if (got <= 0) return fail(got);
    done += static_cast<size_t>(got);
  }
  return true;
}

// Makes the caller's current device current on this thread too; false when the runtime refuses.
// cuFile works on device memory in the calling thread's current context, which must be that of
// the buffer's device, and a thread that has made no runtime call has no context yet.
bool make_current(int device) { return cudaSetDevice(device) == cudaSuccess; }

// The chunk plan of one parallel read, shared read-only by its workers but for the counter and
// the failure flag.
struct ChunkPlan {
  const CuFileApi& api;
  void* dev;
  size_t file_offset;
  size_t size;
  size_t chunk;
  uint64_t chunks;
  FailureNote& note;
  std::atomic<uint64_t> next{0};
  detail::StopFlag failed{};

  size_t length_of(uint64_t k) const { return std::min(chunk, size - k * chunk); }

  void work(CUfileHandle_t handle) {
    for (;;) {
      const uint64_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= chunks || failed.raised()) return;
      if (!read_chunk(api, handle, dev, k * chunk, file_offset + k * chunk, length_of(k), &failed,
                      note)) {
        return;
      }
    }
  }

  // work() on another thread (a worker of the pool, or the caller's own when it runs the task
  // itself), with the caller's device current there for the task and the thread's own put back.
  void work_on(int device, CUfileHandle_t handle) {
    int previous = device;
    if (cudaGetDevice(&previous) != cudaSuccess || !make_current(device)) return failed.raise();
    work(handle);
    if (previous != device) static_cast<void>(cudaSetDevice(previous));
  }
};

bool read_on_calling_thread(ChunkPlan& plan, CUfileHandle_t handle) {
  for (uint64_t k = 0; k < plan.chunks; ++k) {
    if (!read_chunk(plan.api, handle, plan.dev, k * plan.chunk, plan.file_offset + k * plan.chunk,
                    plan.length_of(k), nullptr, plan.note)) {
      return false;
    }
  }
  return true;
}

// handles[1..n) on threads of their own, handles[0] on the caller's. When a thread cannot be
// started the caller does not join in: the group has raised the flag, so the threads already
// running stop before their next chunk.
bool read_on_threads(ChunkPlan& plan, CUfileHandle_t* handles, int n_handles, int device,
                     const detail::TaskPlace& place) {
  detail::WorkerGroup group(place, plan.failed, static_cast<size_t>(n_handles - 1));
  for (int i = 1; i < n_handles; ++i) {
    CUfileHandle_t handle = handles[i];
    if (!group.start([&plan, handle, device] { plan.work_on(device, handle); })) break;
  }
  if (!group.start_failed()) plan.work(handles[0]);
  group.join();
  return !plan.failed.raised();
}

}  // namespace

namespace detail {

namespace {

bool parallel_read_at(const CuFileApi& api, CUfileHandle_t* handles, int n_handles, void* dev_ptr,
                      size_t file_offset, size_t size, size_t chunk_size, const TaskPlace& place,
                      ParallelReadFailure* failure) {
  if (size == 0) return true;
  if (n_handles <= 0) return false;
  // The caller's device, made current on the caller's thread (which may have made no runtime
  // call before) as on every thread started here.
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess || !make_current(device)) return false;
  const size_t chunk = chunk_size != 0 ? chunk_size : defaults::kGdsChunkBytes;
  FailureNote note(failure);
  ChunkPlan plan{api, dev_ptr, file_offset, size, chunk, (size + chunk - 1) / chunk, note};
  if (n_handles == 1) return read_on_calling_thread(plan, handles[0]);
  return read_on_threads(plan, handles, n_handles, device, place);
}

}  // namespace

bool gds_parallel_read_with(const CuFileApi& api, CUfileHandle_t* handles, int n_handles,
                            void* dev_ptr, size_t file_offset, size_t size, size_t chunk_size,
                            const ThreadStarter& start_thread, ParallelReadFailure* failure) {
  return parallel_read_at(api, handles, n_handles, dev_ptr, file_offset, size, chunk_size,
                          TaskPlace{nullptr, start_thread}, failure);
}

bool gds_parallel_read_with(const CuFileApi& api, CUfileHandle_t* handles, int n_handles,
                            void* dev_ptr, size_t file_offset, size_t size, size_t chunk_size,
                            IoPool& pool, ParallelReadFailure* failure) {
  return parallel_read_at(api, handles, n_handles, dev_ptr, file_offset, size, chunk_size,
                          TaskPlace{&pool, pool.starter()}, failure);
}

}  // namespace detail

bool gds_parallel_read(const CuFileApi& api, CUfileHandle_t* handles, int n_handles, void* dev_ptr,
                       size_t file_offset, size_t size, size_t chunk_size) {
  return detail::gds_parallel_read_with(api, handles, n_handles, dev_ptr, file_offset, size,
                                        chunk_size, detail::IoPool::shared());
}

}  // namespace rtio
