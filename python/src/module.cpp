// The kesto_io._kesto_io extension: Kesto IO's transports, key formats and bulk loads.

#include <common/io/version.h>

#include "binding.h"

// Builds the extension by letting each bind function add its own classes and functions to the
// module, then puts the Python log bridge in place as the last step of the import.
NB_MODULE(_kesto_io, m) {
  m.doc() =
      "Kesto IO from Python: files and key sets into CUDA device memory, exported without a copy.";
  kesto_py::bind_device_array(m);
  kesto_py::bind_transport(m);
  kesto_py::bind_keys(m);
  kesto_py::bind_load(m);

  m.def(
      "version", [] { return rtio::version(); },
      "The version of the libKesto_io this module runs against, 'MAJOR.MINOR.PATCH'.");
  m.def(
      "device_runtime", [] { return rtio::device_runtime(); },
      "The device runtime libKesto_io was built against: 'emulated' (a CPU stand-in for the CUDA\n"
      "runtime; nothing reaches a GPU) or 'CUDA toolkit X.Y'.");
  // From this call on, lines of warning level and above go to stderr and lower ones are dropped.
  m.def("_detach_log_bridge", &kesto_py::detach_log_bridge,
        "Stops passing the library's log lines to Python (called at interpreter exit).");
  kesto_py::install_log_bridge();
}
