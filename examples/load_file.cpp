// Loads one file into device memory through the transport the factory chooses, and says which
// transport carried it and the CRC-32 of the bytes that arrived.
//
//   example_load_file FILE

#include <cuda_runtime_api.h>

#include <cstdio>
#include <exception>
#include <memory>

#include <common/io/crc32.h>
#include <common/io/io_transport.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: example_load_file FILE\n");
    return 2;
  }
  try {
    // IoPolicy::auto_: GPUDirect Storage when cuFile is there, else a read staged through host
    // memory. A file that cannot be opened throws.
    std::unique_ptr<rtio::IoTransport> file =
        rtio::open_reader(argv[1], rtio::IoLoc::device, rtio::IoPolicy::auto_);
    const size_t size = file->file_size();

    void* allocated = nullptr;
    if (cudaMalloc(&allocated, size) != cudaSuccess) {
      std::fprintf(stderr, "example_load_file: no device memory for %zu bytes\n", size);
      return 1;
    }
    const std::unique_ptr<void, decltype(&cudaFree)> device(allocated, cudaFree);

    if (!file->read_gpu(device.get(), 0, size)) {
      std::fprintf(stderr, "example_load_file: reading %s failed\n", argv[1]);
      return 1;
    }
    std::printf("%zu bytes of %s in device memory through '%s', CRC-32 0x%08X\n", size, argv[1],
                file->transport_name(), rtio::Crc32::compute_gpu(device.get(), size, 0));
    return 0;
  } catch (const std::exception& error) {  // the file did not open, or a CUDA call failed
    std::fprintf(stderr, "example_load_file: %s\n", error.what());
    return 1;
  }
}
