#pragma once

#include "common/io/io_config.h"

namespace rtio {

// The configuration the reader and writer shortcuts open transports with, rebuilt from the
// process-wide one at every call: a gds_threads of 0 or less keeps the default, aux_value is
// never carried over, every other field is taken as it is (a staging size of 0 included).
IoConfig effective_io_config();

}  // namespace rtio
