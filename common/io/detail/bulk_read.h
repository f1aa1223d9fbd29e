#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/io/bulk_reader.h"
#include "common/io/detail/thread_starter.h"

namespace rtio::detail {

// Opens one file of a bulk request for reading into device memory; throws when it cannot.
using ReaderOpener =
    std::function<std::unique_ptr<IoTransport>(const std::string& path, IoPolicy policy)>;

// How the bulk reader reaches the world beyond its own logic: the exported reader uses
// open_reader() and std::thread; tests put in transports and thread starts of their own.
struct BulkReadSeams {
  ReaderOpener open;
  ThreadStarter start_thread;
};

const BulkReadSeams& default_bulk_read_seams();

BulkReadResult bulk_read_with(const IoBulkReader& reader, const std::vector<BulkReadFile>& files,
                              const std::vector<void*>& buffers, const BulkReadSeams& seams);

BulkReadResult bulk_read_reuse_buffer_with(const IoBulkReader& reader,
                                           const std::vector<BulkReadFile>& files,
                                           const std::vector<void*>& disk_bufs,
                                           uint64_t disk_buf_size, const BulkReadSeams& seams);

}  // namespace rtio::detail
