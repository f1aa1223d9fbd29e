#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/io/defaults.h"
#include "common/io/export.h"
#include "common/io/io_enums.h"

namespace rtio {

// Tunables of the transports. A default-constructed record holds the defaults.
struct IoConfig {
  // Whether a failed cuFile transfer may be carried out by host-staged I/O instead.
  bool gds_fallback = true;
  // Size of the host staging buffer of the host-staged transports and their largest single
  // host/device copy; also the chunk size of GPUDirect Storage transfers. 0 makes the
  // host-staged transports refuse device transfers (they return false).
  size_t staging_bytes = defaults::kStagingBytes;
  // Threads a GPUDirect Storage device read may use.
  int gds_threads = defaults::kGdsThreads;
  // Workers of the library's I/O pool, which serves every concurrent part of the library (bulk
  // reads, the tasks of large staged reads, CRC folding, parallel cuFile reads). Read when the
  // pool is first used; KESTO_IO_THREADS, when set to a number from 0 to 1024, takes its place.
  // 0 keeps no thread between calls: each call starts what it runs and joins it before it
  // returns. Negative: the default.
  int io_threads = defaults::kIoThreads;
  // Files a bulk read keeps in flight per disk directory. 1 reads each disk's files one after
  // another in request order; more keep a disk's queue full (4 suits NVMe), the files of one disk
  // then arriving in any order. Less than 1: 1.
  int io_depth = defaults::kIoDepth;
  // Carried and copied; the library reads none of them.
  std::vector<std::string> aux_strings;
  bool aux_flag = true;
  int aux_value = 0;
};

// The process-wide configuration and policy. They are created on first use (safely, also when
// the first uses race) and read without a lock: set them before other threads use the library.
// The policy is stored for callers; the library itself always takes the policy as an argument.
KESTO_IO_API IoConfig get_global_io_config();
KESTO_IO_API void set_global_io_config(const IoConfig& config);
KESTO_IO_API IoPolicy get_global_io_policy();
KESTO_IO_API void set_global_io_policy(IoPolicy policy);

// The switch ZOR_GDS_ENABLED, read at every call: -1 when it is not set, 1 when its value
// reads (as strtol reads a decimal number) as non-zero, 0 otherwise ("no", "0x10" and ""
// included). A value that is not wholly a decimal number ("true", "on", "0x10") is read the
// same way, and logged at warn once per value, naming it. The only setting of the I/O layer that
// comes from the environment; the factory consults it beside the configuration.
KESTO_IO_API int gds_env_enabled();

}  // namespace rtio
