// kesto-io --version: the program's version, the library's it runs against, and the device
// runtime that library was built for, so that an emulated build is never taken for one that
// reaches a GPU.

#include <string>

#include <common/io/version.h>

#include "commands.h"

namespace kesto_tool {

std::string device_runtime_words(const std::string& runtime) {
  if (runtime == "emulated")
    return "emulated (a CPU stand-in for the CUDA runtime: nothing here reaches a GPU)";
  return runtime;
}

std::string version_text() {
  std::string text = std::string("kesto-io ") + KESTO_IO_VERSION + "\n";
  text += std::string("library: libKesto_io ") + rtio::version();
  if (std::string(rtio::version()) != KESTO_IO_VERSION)
    text += " (kesto-io was built with " KESTO_IO_VERSION ")";
  text += "\ndevice runtime: " + device_runtime_words(rtio::device_runtime());
  return text;
}

}  // namespace kesto_tool
