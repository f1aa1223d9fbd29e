#include "common/io/cufile_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/io/detail/parallel_read.h"

namespace rtio {

namespace {

constexpr const char* kLibraryNames[] = {"libcufile.so.1", "libcufile.so.0", "libcufile.so"};
constexpr size_t kDefaultChunkBytes = 8388608;

// Opens the first cuFile library name that the dynamic loader finds; the later names are not
// tried once one opened, whatever its symbols turn out to be.
void* open_first_library(const char** opened_name) {
  for (const char* name : kLibraryNames) {
    dlerror();
    if (void* handle = dlopen(name, RTLD_LAZY)) {
      *opened_name = name;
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
    spdlog::info("[cufile] cuFile not available (tried libcufile.so.1,0,). Using host-staged I/O fallback.");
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
  spdlog::info("[cufile] cuFile library loaded successfully (dlopen: {})", name);
  return api;
}

// One chunk read whole on one handle: the first request asks for all of it, continuations for
// what is still missing. `stop`, when given, is polled before each continuation and set on
// failure, so that the other workers of the same call give up too.
bool read_chunk(const CuFileApi& api, CUfileHandle_t handle, uint8_t* dev, size_t file_offset,
                size_t length, std::atomic<bool>* stop) {
  const auto fail = [stop] {
    if (stop != nullptr) stop->store(true, std::memory_order_relaxed);
    return false;
  };
  const ssize_t first = api.read(handle, dev, length, static_cast<off_t>(file_offset), 0);
  if (first < 0) return fail();
  size_t done = static_cast<size_t>(first);
  while (done < length) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    const ssize_t got = api.read(handle, dev + done, length - done,
                                 static_cast<off_t>(file_offset + done), 0);
    if (got <= 0) return fail();
    done += static_cast<size_t>(got);
  }
  return true;
}

// The chunk plan of one parallel read, shared read-only by its workers but for the counter and
// the failure flag.
struct ChunkPlan {
  const CuFileApi& api;
  uint8_t* dev;
  size_t file_offset;
  size_t size;
  size_t chunk;
  uint64_t chunks;
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};

  size_t length_of(uint64_t k) const { return std::min(chunk, size - k * chunk); }

  void work(CUfileHandle_t handle) {
    for (;;) {
      const uint64_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= chunks || failed.load(std::memory_order_relaxed)) return;
      if (!read_chunk(api, handle, dev + k * chunk, file_offset + k * chunk, length_of(k), &failed)) {
        return;
      }
    }
  }
};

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
  const CUfileError_t status = api.driver_open();
  if (status.err != 0) {
    spdlog::warn("[cufile] cuFileDriverOpen failed (err={}). Using host-staged I/O fallback.",
                 static_cast<int32_t>(status.err));
    return;
  }
  available = true;
  spdlog::info("[cufile] cuFile driver initialized successfully");
}

GdsDriver::~GdsDriver() {
  if (!available || api.driver_close == nullptr) return;
  const CUfileError_t status = api.driver_close();
  if (status.err != 0) {
    spdlog::warn("[cufile] cuFileDriverClose failed (err={})", static_cast<int32_t>(status.err));
  }
}

GdsDriver& GdsDriver::instance() {
  static GdsDriver driver;
  return driver;
}

int gds_env_enabled() {
  const char* value = std::getenv("ZOR_GDS_ENABLED");
  if (value == nullptr) return -1;
  const auto number = static_cast<int>(std::strtol(value, nullptr, 10));
  return number != 0 ? 1 : 0;
}

bool gds_driver_available() { return GdsDriver::instance().available; }

namespace detail {

bool gds_parallel_read_with(const CuFileApi& api, CUfileHandle_t* handles, int n_handles,
                            void* dev_ptr, size_t file_offset, size_t size, size_t chunk_size,
                            const ThreadStarter& start_thread) {
  if (size == 0) return true;
  if (n_handles <= 0) return false;
  const size_t chunk = chunk_size != 0 ? chunk_size : kDefaultChunkBytes;
  ChunkPlan plan{api, static_cast<uint8_t*>(dev_ptr), file_offset, size, chunk,
                 (size + chunk - 1) / chunk};

  if (n_handles == 1) {
    for (uint64_t k = 0; k < plan.chunks; ++k) {
      if (!read_chunk(api, handles[0], plan.dev + k * chunk, file_offset + k * chunk,
                      plan.length_of(k), nullptr)) {
        return false;
      }
    }
    return true;
  }

  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n_handles - 1));
  bool started_all = true;
  for (int i = 1; i < n_handles; ++i) {
    CUfileHandle_t handle = handles[i];
    try {
      threads.push_back(start_thread([&plan, handle] { plan.work(handle); }));
    } catch (const std::system_error&) {
      // The threads already running see the flag before their next chunk and stop.
      plan.failed.store(true, std::memory_order_relaxed);
      started_all = false;
      break;
    }
  }
  if (started_all) plan.work(handles[0]);
  for (auto& thread : threads) thread.join();
  return !plan.failed.load(std::memory_order_relaxed);
}

}  // namespace detail

bool gds_parallel_read(const CuFileApi& api, CUfileHandle_t* handles, int n_handles, void* dev_ptr,
                       size_t file_offset, size_t size, size_t chunk_size) {
  return detail::gds_parallel_read_with(api, handles, n_handles, dev_ptr, file_offset, size,
                                        chunk_size, detail::start_std_thread);
}

}  // namespace rtio
