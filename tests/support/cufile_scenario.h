#pragma once

// Which emulated cuFile the process's library path offers, without loading it: tests of the
// probe and of the factory must not load cuFile themselves.

#include <dlfcn.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace kesto_test {

// "full", "nowrite", "openfail" or "absent", from the directories on LD_LIBRARY_PATH.
inline std::string cufile_scenario() {
  const char* path = std::getenv("LD_LIBRARY_PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir == KESTO_CUFILE_EMU_DIR_FULL) return "full";
    if (dir == KESTO_CUFILE_EMU_DIR_NOWRITE) return "nowrite";
    if (dir == KESTO_CUFILE_EMU_DIR_OPENFAIL) return "openfail";
  }
  return "absent";
}

// Whether a libcufile.so.1 is loaded into the process right now.
inline bool cufile_loaded() {
  void* handle = dlopen("libcufile.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

}  // namespace kesto_test
