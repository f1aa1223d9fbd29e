#pragma once

// GPUDirect Storage through NVIDIA's cuFile, loaded at run time: one build runs on machines
// with cuFile and on machines without it, where device transfers go through host memory.
// cuFile is never linked; its types and entry points are our own declarations of its
// published layout (common/io/cufile_decls.h), reached through the table of
// common/io/cufile_api.h that this loader fills.
//
// This header also brings the parallel cuFile read (common/io/gds_parallel_read.h) and the
// switch ZOR_GDS_ENABLED (gds_env_enabled, common/io/io_config.h), which callers have always
// reached through it.

#include <string>
#include <vector>

#include "common/io/cufile_api.h"
#include "common/io/cufile_decls.h"
#include "common/io/export.h"
#include "common/io/gds_parallel_read.h"
#include "common/io/io_config.h"

namespace rtio {

// Loads cuFile the first time it is called in the process ("libcufile.so.1", then ".so.0",
// then ".so"; the first that opens is the only one tried) and returns the same table on every
// call. Concurrent first callers wait for the one probe. Reports what it found at info level,
// missing entry points at warn level; never throws. A loaded library stays loaded.
KESTO_IO_API const CuFileApi& probe_cufile();

// What the probe found, in the loader's own words, for a person to read: every library name
// tried and why it would not open, the file the one that opened lies in, and the entry points it
// lacked. Filled once, by the probe; never changed afterwards.
struct CuFileProbeReport {
  struct Attempt {
    std::string
        name;  // the name given to dlopen: "libcufile.so.1", "libcufile.so.0", "libcufile.so"
    bool opened = false;
    std::string error;  // dlerror()'s text when it did not open
  };
  std::vector<Attempt> attempts;  // in the order tried; the first that opened is the last
  std::string library_path;       // the file the name that opened resolved to; empty when none did
  // "cuFileWrite: TEXT" for each entry point that did not resolve, with dlerror()'s text.
  std::vector<std::string> missing_symbols;
  bool loaded = false;  // the same as probe_cufile().loaded
};

// The probe's report; runs the probe the first time, as probe_cufile() does. Thread-safe.
KESTO_IO_API const CuFileProbeReport& cufile_probe_report();

// The process's one handle on the cuFile driver: built on first use, which probes cuFile,
// initialises the CUDA runtime (cuFile needs it) and opens the driver, and destroyed at process
// exit, which closes the driver if it was opened, before the CUDA runtime's own teardown.
// Never modified after construction, so any thread may read it without a lock. Nothing is
// retried: a missing library or a failed driver open leaves GPUDirect Storage unavailable
// for the life of the process.
//
// cuFile's behaviour after fork() is undefined in the child, so a child forked after the driver
// was opened never calls cuFile: usable() is false there (a preference for GPUDirect Storage
// falls back to host staging, a demand fails saying why), and the child's exit does not close
// the parent's driver.
class KESTO_IO_API GdsDriver {
 public:
  static GdsDriver& instance();
  ~GdsDriver();

  GdsDriver(const GdsDriver&) = delete;
  GdsDriver& operator=(const GdsDriver&) = delete;

  CuFileApi api;           // copy of the probed table
  bool available = false;  // the table is loaded and cuFileDriverOpen succeeded

  // available, and this is the process that opened the driver (not a child forked from it).
  bool usable() const;
  // The driver was opened by the process this one was forked from.
  bool in_forked_child() const;

 private:
  GdsDriver();

  long opener_pid_ = 0;  // the process that opened the driver
};

// Whether the cuFile driver is open and this process may use it (GdsDriver::usable()). The
// first call in the process loads cuFile and opens the driver.
KESTO_IO_API bool gds_driver_available();

// What cuFileDriverOpen answered (its err: 0 when the driver opened; cufile_error_name() names
// it), or -1 when it was never called: the driver object is not built yet, or cuFile did not
// load. Does not build the driver object itself.
KESTO_IO_API int gds_driver_open_status();

}  // namespace rtio
