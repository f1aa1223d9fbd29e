#pragma once

#include <functional>
#include <thread>

#include "common/io/cufile_loader.h"

namespace rtio::detail {

// Starts one thread running `work`; may throw std::system_error as std::thread does.
using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

// gds_parallel_read with the way its threads are started made replaceable, so that a test can
// make a thread start fail.
bool gds_parallel_read_with(const CuFileApi& api, CUfileHandle_t* handles, int n_handles,
                            void* dev_ptr, size_t file_offset, size_t size, size_t chunk_size,
                            const ThreadStarter& start_thread);

}  // namespace rtio::detail
