// Writes a buffer of device memory to a file through a StagedTransport, reads it back into
// another device buffer through a MmapTransport, and checks that bytes and CRCs agree.

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <common/io/crc32.h>
#include <common/io/mmap_transport.h>
#include <common/io/staged_transport.h>

namespace {

void check(cudaError_t error, const char* what) {
  if (error != cudaSuccess) {
    throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(error));
  }
}

// Device memory owned for the length of the demo.
class DeviceBuffer {
 public:
  explicit DeviceBuffer(size_t size) { check(cudaMalloc(&ptr_, size), "cudaMalloc"); }
  ~DeviceBuffer() { cudaFree(ptr_); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  void* get() const { return ptr_; }

 private:
  void* ptr_ = nullptr;
};

int run(const std::string& path, size_t size, size_t staging) {
  std::vector<uint8_t> pattern(size);
  std::mt19937_64 random(42);
  for (auto& byte : pattern) byte = static_cast<uint8_t>(random());
  const uint32_t expected_crc = rtio::Crc32::compute(pattern.data(), pattern.size());

  DeviceBuffer source(size);
  DeviceBuffer target(size);
  check(cudaMemcpy(source.get(), pattern.data(), size, cudaMemcpyHostToDevice), "upload");

  {
    rtio::StagedTransport writer(path, "wb", staging);
    if (!writer.write_gpu(source.get(), 0, size)) {
      std::fprintf(stderr, "demo: writing %s failed\n", path.c_str());
      return 1;
    }
    std::printf("wrote   %zu bytes from device memory to %s through '%s' (%zu-byte staging)\n",
                writer.file_size(), path.c_str(), writer.transport_name(), staging);
  }

  rtio::MmapTransport reader(path, "rb", staging);
  reader.reset_crc();
  if (!reader.read_gpu(target.get(), 0, size)) {
    std::fprintf(stderr, "demo: reading %s failed\n", path.c_str());
    return 1;
  }
  std::printf("read    %zu bytes back into device memory through '%s'\n", size,
              reader.transport_name());

  std::vector<uint8_t> round_trip(size);
  check(cudaMemcpy(round_trip.data(), target.get(), size, cudaMemcpyDeviceToHost), "download");
  const bool same_bytes = round_trip == pattern;
  const uint32_t device_crc = rtio::Crc32::compute_gpu(target.get(), size, 0);
  const bool same_crc = reader.crc32() == expected_crc && device_crc == expected_crc;
  std::printf("bytes   %s\n", same_bytes ? "identical" : "DIFFERENT");
  std::printf("crc32   written 0x%08X, read 0x%08X, device 0x%08X: %s\n", expected_crc,
              reader.crc32(), device_crc, same_crc ? "match" : "MISMATCH");
  return same_bytes && same_crc ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "kesto_io_demo.bin";
  const size_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (64u << 20) + 12345;
  const size_t staging = 1u << 20;
  try {
    const int status = run(path, size, staging);
    std::remove(path.c_str());
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "demo: %s\n", error.what());
    std::remove(path.c_str());
    return 1;
  }
}
