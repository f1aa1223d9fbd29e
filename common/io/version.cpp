#include "common/io/version.h"

namespace rtio {

// The macros as this library was compiled: a program built against other headers still learns
// what it runs against.
const char* version() { return KESTO_IO_VERSION; }

const char* device_runtime() { return KESTO_IO_DEVICE_RUNTIME; }

}  // namespace rtio
