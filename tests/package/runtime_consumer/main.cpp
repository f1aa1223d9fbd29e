// A program outside the project that moves bytes into device memory, built against an installed
// emulated build only: through pkg-config alone (kesto_io and kesto_cuda_emu) or through CMake.
// It checks that the build says what it is, in the header and in the library it runs against.
#include <common/io/crc32.h>
#include <common/io/staged_transport.h>
#include <common/io/version.h>
#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstring>
#include <string>

static_assert(KESTO_IO_DEVICE_RUNTIME_EMULATED == 1, "an emulated build's header says so");

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::string(rtio::version()) != KESTO_IO_VERSION || std::string(rtio::device_runtime()) != "emulated" ||
      std::string(KESTO_IO_DEVICE_RUNTIME) != "emulated") {
    std::fprintf(stderr, "version %s / %s, device runtime %s\n", rtio::version(), KESTO_IO_VERSION,
                 rtio::device_runtime());
    return 1;
  }
  const std::string text = "123456789";
  {
    rtio::StagedTransport writer(argv[1], "wb", 4096);
    if (!writer.write(text.data(), 0, text.size())) return 1;
  }
  void* device = nullptr;
  if (cudaMalloc(&device, text.size()) != cudaSuccess) return 1;
  rtio::StagedTransport reader(argv[1], "rb", 4096);
  const bool ok =
      reader.read_gpu(device, 0, text.size()) && rtio::Crc32::compute_gpu(device, text.size(), 4096) == 0xCBF43926u;
  cudaFree(device);
  std::remove(argv[1]);
  return ok ? 0 : 1;
}
