#include "common/io/cufile_loader.h"

#include <unistd.h>

#include <cuda_runtime_api.h>
#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "common/io/cufile_errors.h"

namespace rtio {

namespace {

constexpr const char* kLibraryNames[] = {"libcufile.so.1", "libcufile.so.0", "libcufile.so"};

// Written by the probe only, under its once-flag; read after it.
CuFileProbeReport& report() {
  static CuFileProbeReport probe_report;
  return probe_report;
}

// cuFileDriverOpen's err, or -1 before it was called.
std::atomic<int>& driver_open_status() {
  static std::atomic<int> status{-1};
  return status;
}

// The file a dlopen handle stands for, as the dynamic loader found it.
std::string library_file(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr)
    return {};
  return map->l_name;
}

// Opens the first cuFile library name that the dynamic loader finds; the later names are not
// tried once one opened, whatever its symbols turn out to be. Why each name before it did not
// open goes into the report and a debug line.
void* open_first_library(const char** opened_name) {
  for (const char* name : kLibraryNames) {
    dlerror();
    void* handle = dlopen(name, RTLD_LAZY);
    CuFileProbeReport::Attempt attempt{name, handle != nullptr, {}};
    if (handle == nullptr) {
      const char* error = dlerror();
      attempt.error = error != nullptr ? error : "dlopen failed without saying why";
      spdlog::debug("[cufile] dlopen({}) failed: {}", name, attempt.error);
    }
    report().attempts.push_back(std::move(attempt));
    if (handle != nullptr) {
      *opened_name = name;
      report().library_path = library_file(handle);
      return handle;
    }
  }
  return nullptr;
}

// Resolves one entry point into `slot`; false (after a warning) when it is missing.
template <typename Fn>
bool resolve(void* library, const char* symbol, Fn& slot) {
  dlerror();
  void* address = dlsym(library, symbol);
  if (const char* error = dlerror()) {
    spdlog::warn("[cufile] dlsym({}) failed: {}", symbol, error);
    report().missing_symbols.push_back(std::string(symbol) + ": " + error);
    slot = nullptr;
    return false;
  }
  slot = reinterpret_cast<Fn>(address);
  return true;
}

CuFileApi run_probe() {
  CuFileApi api;
  const char* name = nullptr;
  void* library = open_first_library(&name);
  if (library == nullptr) {
    spdlog::info(
        "[cufile] cuFile not available (tried libcufile.so.1,0,). Using host-staged I/O fallback.");
    return api;
  }
  // Every symbol is attempted, so that each missing one is named.
  bool complete = true;
  complete &= resolve(library, "cuFileDriverOpen", api.driver_open);
  complete &= resolve(library, "cuFileDriverClose", api.driver_close);
  complete &= resolve(library, "cuFileHandleRegister", api.handle_register);
  complete &= resolve(library, "cuFileHandleDeregister", api.handle_deregister);
  complete &= resolve(library, "cuFileBufRegister", api.buf_register);
  complete &= resolve(library, "cuFileBufDeregister", api.buf_deregister);
  complete &= resolve(library, "cuFileRead", api.read);
  complete &= resolve(library, "cuFileWrite", api.write);
  if (!complete) {
    spdlog::warn("[cufile] Failed to resolve some cuFile symbols. Using host-staged I/O fallback.");
    dlclose(library);
    return CuFileApi{};
  }
  api.loaded = true;
  report().loaded = true;
  spdlog::info("[cufile] cuFile library loaded successfully (dlopen: {})", name);
  return api;
}

// cuFile's driver opens only in a process whose CUDA runtime is initialised, and its close must
// come before the runtime's exit teardown. A runtime call made here, before the open, does both:
// it initialises the runtime (cudaFree(nullptr) frees nothing), and the runtime's exit handler,
// registered at the latest by that initialisation, is then older than the driver object, whose
// destructor is registered when its construction ends; exit runs them newest first. The
// result does not matter: a runtime that cannot start makes the driver open fail, which is
// reported.
void initialise_cuda_runtime() { static_cast<void>(cudaFree(nullptr)); }

}  // namespace

const CuFileApi& probe_cufile() {
  static std::once_flag once;
  static CuFileApi api;
  std::call_once(once, [] { api = run_probe(); });
  return api;
}

GdsDriver::GdsDriver() {
  api = probe_cufile();
  if (!api.loaded) return;
  initialise_cuda_runtime();
  const CUfileError_t status = api.driver_open();
  driver_open_status().store(status.err);
  if (status.err != 0) {
    spdlog::warn("[cufile] cuFileDriverOpen failed (err={}). Using host-staged I/O fallback.",
                 static_cast<int32_t>(status.err));
    spdlog::debug("[cufile] cuFileDriverOpen: err {} is {}", static_cast<int32_t>(status.err),
                  cufile_error_text(status.err));
    return;
  }
  available = true;
  opener_pid_ = static_cast<long>(getpid());
  spdlog::info("[cufile] cuFile driver initialized successfully");
}

bool GdsDriver::in_forked_child() const {
  return available && opener_pid_ != static_cast<long>(getpid());
}

bool GdsDriver::usable() const { return available && !in_forked_child(); }

GdsDriver::~GdsDriver() {
  // A forked child's exit must leave the parent's driver alone.
  if (!usable() || api.driver_close == nullptr) return;
  const CUfileError_t status = api.driver_close();
  if (status.err != 0) {
    spdlog::warn("[cufile] cuFileDriverClose failed (err={})", static_cast<int32_t>(status.err));
    spdlog::debug("[cufile] cuFileDriverClose: err {} is {}", static_cast<int32_t>(status.err),
                  cufile_error_text(status.err));
  }
}

GdsDriver& GdsDriver::instance() {
  static GdsDriver driver;
  return driver;
}

bool gds_driver_available() { return GdsDriver::instance().usable(); }

const CuFileProbeReport& cufile_probe_report() {
  probe_cufile();
  return report();
}

int gds_driver_open_status() { return driver_open_status().load(); }

}  // namespace rtio
