#pragma once

// The table through which the library calls cuFile, filled at run time by the loader
// (common/io/cufile_loader.h). Each entry's type is taken from the declaration of the entry
// point it holds, so that the table, the declarations and the emulated cuFile that defines them
// cannot drift apart.

#include "common/io/cufile_decls.h"

namespace rtio {

// The cuFile entry points the library calls. A default-constructed table is not loaded and
// holds only null pointers; nothing is ever called through a table that is not loaded.
struct CuFileApi {
  using DriverOpenFn = decltype(&cuFileDriverOpen);
  using DriverCloseFn = decltype(&cuFileDriverClose);
  using HandleRegisterFn = decltype(&cuFileHandleRegister);
  using HandleDeregisterFn = decltype(&cuFileHandleDeregister);
  using BufRegisterFn = decltype(&cuFileBufRegister);
  using BufDeregisterFn = decltype(&cuFileBufDeregister);
  using ReadFn = decltype(&cuFileRead);
  using WriteFn = decltype(&cuFileWrite);

  // True only when a cuFile library was opened and all eight entry points resolved.
  bool loaded = false;
  DriverOpenFn driver_open = nullptr;
  DriverCloseFn driver_close = nullptr;
  HandleRegisterFn handle_register = nullptr;
  HandleDeregisterFn handle_deregister = nullptr;
  BufRegisterFn buf_register = nullptr;
  BufDeregisterFn buf_deregister = nullptr;
  ReadFn read = nullptr;
  WriteFn write = nullptr;
};

}  // namespace rtio
