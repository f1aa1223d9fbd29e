#pragma once

#include "common/io/detail/thread_starter.h"
#include "common/io/gds_parallel_read.h"

namespace rtio::detail {

// gds_parallel_read with the way its threads are started made replaceable, so that a test can
// make a thread start fail.
bool gds_parallel_read_with(const CuFileApi& api, CUfileHandle_t* handles, int n_handles,
                            void* dev_ptr, size_t file_offset, size_t size, size_t chunk_size,
                            const ThreadStarter& start_thread);

}  // namespace rtio::detail
