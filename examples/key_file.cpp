// Writes one key file with kesto::KeyWriter (metadata from host memory, key material from
// device memory), makes it durable, then reads it back with kesto::KeyReader and checks it.
//
//   example_key_file PATH

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <common/io/crc32.h>
#include <common/io/io_transport.h>
#include <common/io/keystore/key_file.h>

namespace {

using DeviceBuffer = std::unique_ptr<void, decltype(&cudaFree)>;

DeviceBuffer device_buffer(size_t size) {
  void* p = nullptr;
  if (cudaMalloc(&p, size) != cudaSuccess) throw std::runtime_error("no device memory");
  return DeviceBuffer(p, cudaFree);
}

// Why a transport call returned false, in the system's words when it recorded an errno.
std::string reason(const rtio::IoTransport& file) {
  return file.last_error() != 0 ? std::strerror(file.last_error()) : "see the log";
}

int run(const std::string& path) {
  const uint64_t meta[4] = {1, 2, 3, 4};  // 32 bytes of host metadata
  std::vector<uint8_t> material(3u << 20);
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 131 + 7);
  const DeviceBuffer key = device_buffer(material.size());
  if (cudaMemcpy(key.get(), material.data(), material.size(), cudaMemcpyHostToDevice) !=
      cudaSuccess) {
    throw std::runtime_error("cudaMemcpy to the device failed");
  }

  // The header, then the sections. A reader must know their lengths, so the caller-defined
  // bytes carry them; finish() puts the CRC-32 into the header.
  const uint64_t lengths[2] = {sizeof meta, material.size()};
  auto out = rtio::open_writer(path, rtio::IoLoc::device, rtio::IoPolicy::auto_);
  kesto::KeyWriter writer(*out);
  writer.header.key_type = 1;
  writer.header.id0 = 42;
  std::memcpy(writer.header.caller_defined, lengths, sizeof lengths);
  if (!writer.write_header() || !writer.write_meta(meta, lengths[0]) ||
      !writer.write_gpu_data(key.get(), lengths[1]) || writer.finish() == 0 || !out->sync() ||
      !out->close()) {  // durable only once sync() returned true
    std::fprintf(stderr, "example_key_file: writing %s failed: %s\n", path.c_str(),
                 reason(*out).c_str());
    return 1;
  }
  std::printf(
      "wrote %s, %llu bytes, through '%s'%s\n", path.c_str(),
      static_cast<unsigned long long>(writer.offset), out->transport_name(),
      writer.crc_skipped ? " (no CRC-32: no host copy of what GPUDirect Storage wrote)" : "");

  // The same calls with the same lengths, then the CRC-32 check.
  auto in = rtio::open_reader(path, rtio::IoLoc::device, rtio::IoPolicy::auto_);
  kesto::KeyReader reader(*in);
  const kesto::KeyFileHeader header = reader.read_header(42, 0);  // id0 must be 42, id1 any
  uint64_t found[2];
  std::memcpy(found, header.caller_defined, sizeof found);
  if (header.key_type == 0 || found[0] != lengths[0] || found[1] != lengths[1]) {
    std::fprintf(stderr, "example_key_file: %s holds no key this program wrote\n", path.c_str());
    return 1;
  }
  uint64_t meta_back[4];
  const DeviceBuffer key_back = device_buffer(found[1]);
  const bool intact =
      reader.read_meta(meta_back, found[0]) && reader.read_gpu_data(key_back.get(), found[1]) &&
      reader.validate_crc(header.crc32) && std::memcmp(meta_back, meta, sizeof meta) == 0 &&
      rtio::Crc32::compute_gpu(key_back.get(), found[1], 0) ==
          rtio::Crc32::compute(material.data(), material.size());
  std::printf("read it back through '%s': %s\n", in->transport_name(),
              intact ? "intact" : "DAMAGED");
  return intact ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: example_key_file PATH\n");
    return 2;
  }
  try {
    return run(argv[1]);
  } catch (const std::exception& error) {  // the file did not open, or a CUDA call failed
    std::fprintf(stderr, "example_key_file: %s\n", error.what());
    return 1;
  }
}
