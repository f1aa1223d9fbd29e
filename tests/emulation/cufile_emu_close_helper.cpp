// Opens and closes the emulated cuFile's driver in a process of its own, in the order its argument names, then exits,
// so that a test can check what the closes left in the record file and what the program printed:
//
//   open-close             initialises the CUDA runtime, opens the driver, closes it twice (the second close finds
//                          it closed)
//   open-without-runtime   opens the driver before any CUDA runtime call
//   close-before-teardown  initialises the runtime, opens the driver, and closes it from an exit handler registered
//                          after the runtime's, which therefore runs before the runtime's teardown
//   close-after-teardown   registers the closing exit handler before the runtime's first call, so that it runs after
//                          the runtime's teardown
#include <cuda_runtime_api.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct CUfileError_t {
  int32_t err;
  int32_t cu_err;
};
using DriverCall = CUfileError_t (*)();

DriverCall g_open = nullptr;
DriverCall g_close = nullptr;
DriverCall g_close_v2 = nullptr;

void report(const char* what, CUfileError_t status) {
  std::printf("%s: err=%d cu_err=%d\n", what, status.err, status.cu_err);
  std::fflush(stdout);
}

void close_at_exit() { report("close", g_close()); }

bool load() {
  void* library = ::dlopen("libcufile.so.1", RTLD_NOW);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return false;
  }
  g_open = reinterpret_cast<DriverCall>(::dlsym(library, "cuFileDriverOpen"));
  g_close = reinterpret_cast<DriverCall>(::dlsym(library, "cuFileDriverClose"));
  g_close_v2 = reinterpret_cast<DriverCall>(::dlsym(library, "cuFileDriverClose_v2"));
  return g_open != nullptr && g_close != nullptr && g_close_v2 != nullptr;
}

bool initialise_runtime() { return cudaFree(nullptr) == cudaSuccess; }

// The exit code: 0 when the steps the mode takes went as the mode expects.
int run(const char* mode) {
  if (std::strcmp(mode, "open-close") == 0) {
    if (!initialise_runtime() || g_open().err != 0) return 3;
    g_close();
    g_close_v2();
    return 0;
  }
  if (std::strcmp(mode, "open-without-runtime") == 0) {
    report("open", g_open());
    return 0;
  }
  if (std::strcmp(mode, "close-before-teardown") == 0) {
    if (!initialise_runtime() || g_open().err != 0) return 3;
    return std::atexit(close_at_exit) == 0 ? 0 : 4;
  }
  if (std::strcmp(mode, "close-after-teardown") == 0) {
    if (std::atexit(close_at_exit) != 0) return 4;
    if (!initialise_runtime() || g_open().err != 0) return 3;
    return 0;
  }
  return 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (!load()) return 2;
  return run(argc > 1 ? argv[1] : "open-close");
}
