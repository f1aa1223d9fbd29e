#pragma once

#include "common/io/io_config.h"

namespace rtio {

// The configuration the reader and writer shortcuts open transports with, rebuilt from the
// process-wide one at every call: a gds_threads of 0 or less keeps the default, aux_value is
// never carried over, every other field is taken as it is (a staging size of 0 included).
IoConfig effective_io_config();

// The size of the library's I/O pool: KESTO_IO_THREADS when it is a number from 0 to 1024, else
// the process-wide io_threads (its default when negative).
int io_threads();

// Files a bulk read keeps in flight per disk: the process-wide io_depth, at least 1.
int io_depth();

}  // namespace rtio
