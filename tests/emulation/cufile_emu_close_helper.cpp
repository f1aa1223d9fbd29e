// Opens and closes the emulated cuFile's driver in a process of its own, then exits, so that a test can check what
// the closes left in the record file. The second close finds the driver closed.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

namespace {

struct CUfileError_t {
  int32_t err;
  int32_t cu_err;
};
using DriverCall = CUfileError_t (*)();

}  // namespace

int main() {
  void* library = ::dlopen("libcufile.so.1", RTLD_NOW);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  const auto open = reinterpret_cast<DriverCall>(::dlsym(library, "cuFileDriverOpen"));
  const auto close = reinterpret_cast<DriverCall>(::dlsym(library, "cuFileDriverClose"));
  const auto close_v2 = reinterpret_cast<DriverCall>(::dlsym(library, "cuFileDriverClose_v2"));
  if (open == nullptr || close == nullptr || close_v2 == nullptr || open().err != 0) return 3;
  close();
  close_v2();
  return 0;
}
