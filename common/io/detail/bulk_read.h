#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/io/bulk_reader.h"
#include "common/io/detail/thread_starter.h"
#include "common/io/detail/worker_group.h"

namespace rtio::detail {

// Opens one file of a bulk request for reading into device memory; throws when it cannot.
using ReaderOpener =
    std::function<std::unique_ptr<IoTransport>(const std::string& path, IoPolicy policy)>;

// How the bulk reader reaches the world beyond its own logic: the exported reader uses
// open_reader() and the library's I/O pool; tests put in transports, thread starts and pools of
// their own. Without a pool, every task runs on a thread started for it through start_thread.
struct BulkReadSeams {
  ReaderOpener open;
  ThreadStarter start_thread;
  IoPool* pool = nullptr;

  TaskPlace place() const { return {pool, start_thread}; }
};

// The exported reader's seams, with the process's pool as it is now (a forked child's own).
BulkReadSeams default_bulk_read_seams();

// read(files, buffers) through `seams`; with `cancel`, a raise of it stops the load as
// BulkLoad::cancel() says.
BulkReadResult bulk_read_with(const IoBulkReader& reader, const std::vector<BulkReadFile>& files,
                              const std::vector<void*>& buffers, const BulkReadSeams& seams,
                              const StopFlag* cancel = nullptr);

// submit(files, buffers) through `seams`, which the load keeps a copy of; its thread is started
// through them as well.
BulkLoad submit_with(const IoBulkReader& reader, std::vector<BulkReadFile> files,
                     std::vector<void*> buffers, const BulkReadSeams& seams);

// How a stream-ordered load reaches the world: `open_host` opens a file for host reads.
struct StreamLoadSeams {
  ReaderOpener open_host;
  ThreadStarter start_thread;
  IoPool* pool = nullptr;

  TaskPlace place() const { return {pool, start_thread}; }
};

StreamLoadSeams default_stream_load_seams();

// submit_on_stream(files, buffers, stream) through `seams`, in chunks of `chunk_bytes` (0: the
// staging size of the global configuration).
BulkLoad submit_on_stream_with(const IoBulkReader& reader, std::vector<BulkReadFile> files,
                               std::vector<void*> buffers, CUstream_st* stream,
                               const StreamLoadSeams& seams, size_t chunk_bytes = 0);

BulkReadResult bulk_read_reuse_buffer_with(const IoBulkReader& reader,
                                           const std::vector<BulkReadFile>& files,
                                           const std::vector<void*>& disk_bufs,
                                           uint64_t disk_buf_size, const BulkReadSeams& seams);

}  // namespace rtio::detail
