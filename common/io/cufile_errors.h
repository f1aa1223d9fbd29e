#pragma once

// cuFile's error codes by the names NVIDIA publishes for them, so that a failure can be told as
// "CU_FILE_INTERNAL_ERROR (5030)" rather than as a bare number.

#include <string>

#include "common/io/export.h"

namespace rtio {

// The published name of cuFile status code `code` ("CU_FILE_SUCCESS" for 0,
// "CU_FILE_DRIVER_NOT_INITIALIZED" for 5001, ...), or nullptr for a number cuFile does not
// define. Thread-safe; the text is static.
KESTO_IO_API const char* cufile_error_name(int code);

// "NAME (CODE)", or "unknown cuFile error (CODE)" for a number without a name.
KESTO_IO_API std::string cufile_error_text(int code);

}  // namespace rtio
