// The body of a consumer program whose first lines are the README's #include block (the test
// puts them in front of this file): it writes a file through the factory, reads it back into
// device memory and checks its CRC-32. Exit 0 and "intact through 'TRANSPORT'" when all went
// well; 3 and the device runtime's own words when the runtime cannot give device memory, as a
// toolkit build answers on a machine without a driver.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string text = "123456789";
  {
    auto out = rtio::open_writer(argv[1], rtio::IoLoc::host, rtio::IoPolicy::staged);
    if (!out->write(text.data(), 0, text.size()) || !out->close()) return 1;
  }
  void* device = nullptr;
  const cudaError_t status = cudaMalloc(&device, text.size());
  if (status != cudaSuccess) {
    std::printf("device runtime: %s\n", cudaGetErrorString(status));
    return 3;
  }
  auto in = rtio::open_reader(argv[1], rtio::IoLoc::device, rtio::IoPolicy::auto_);
  const bool intact =
      in->read_gpu(device, 0, text.size()) && rtio::Crc32::compute_gpu(device, text.size(), 0) == 0xCBF43926u;
  cudaFree(device);
  std::printf("%s through '%s'\n", intact ? "intact" : "DAMAGED", in->transport_name());
  return intact ? 0 : 1;
}
