#pragma once

#include <sys/types.h>

#include "common/io/detail/io_pool.h"
#include "common/io/detail/thread_starter.h"
#include "common/io/gds_parallel_read.h"

namespace rtio::detail {

// The first cuFileRead of a parallel read that failed: what it returned (-1 with an errno, a
// negated cuFile code, or 0 on a continuation) and the errno it left.
struct ParallelReadFailure {
  bool seen = false;
  ssize_t result = 0;
  int error = 0;
};

// gds_parallel_read with the way its threads are started made replaceable, so that a test can
// make a thread start fail, and with the first failing cuFileRead told in `failure` when given.
bool gds_parallel_read_with(const CuFileApi& api, CUfileHandle_t* handles, int n_handles,
                            void* dev_ptr, size_t file_offset, size_t size, size_t chunk_size,
                            const ThreadStarter& start_thread,
                            ParallelReadFailure* failure = nullptr);
// The same, with the handles' work as tasks of `pool`.
bool gds_parallel_read_with(const CuFileApi& api, CUfileHandle_t* handles, int n_handles,
                            void* dev_ptr, size_t file_offset, size_t size, size_t chunk_size,
                            IoPool& pool, ParallelReadFailure* failure = nullptr);

}  // namespace rtio::detail
