// Opens the input as a key file through a host-staged or a memory-mapped transport and reads
// it as its writer would have: the header, the sections the header's caller-defined bytes
// announce, then the CRC check.

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/io/keystore/key_file.h"
#include "common/io/mmap_transport.h"
#include "common/io/staged_transport.h"
#include "fuzz_input_file.h"
#include "key_file_sections.h"

namespace {

// Small, so that device sections cross several staging chunks.
constexpr size_t kStagingBytes = 4096;

uint64_t u64_at(const uint8_t* data, size_t size, size_t offset) {
  uint64_t value = 0;
  if (offset + 8 <= size) std::memcpy(&value, data + offset, 8);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kesto_fuzz::InputFile file("fuzz_key_file");
  const std::string& path = file.hold(data, size);

  // The last byte of the file chooses the transport and which identifiers are expected: none,
  // the file's own, or the file's own off by one, so that both answers of the check are seen.
  const uint8_t choice = size > 0 ? data[size - 1] : 0;
  std::unique_ptr<rtio::IoTransport> transport;
  if (choice & 1) {
    transport = std::make_unique<rtio::MmapTransport>(path, "rb", kStagingBytes);
  } else {
    transport = std::make_unique<rtio::StagedTransport>(path, "rb", kStagingBytes);
  }
  const uint64_t expect_id0 = (choice & 2) ? u64_at(data, size, 12) + ((choice & 8) ? 1 : 0) : 0;
  const uint64_t expect_id1 = (choice & 4) ? u64_at(data, size, 20) : 0;

  kesto::KeyReader reader(*transport);
  const kesto::KeyFileHeader header = reader.read_header(expect_id0, expect_id1);
  if (header.key_type == 0) return 0;

  // No section can be longer than the file; a larger length would only measure malloc.
  const kesto_fuzz::KeySections announced = kesto_fuzz::stored_sections(header);
  const size_t meta_len = static_cast<size_t>(std::min<uint64_t>(announced.meta, size));
  const size_t data_len = static_cast<size_t>(std::min<uint64_t>(announced.data, size));
  std::vector<uint8_t> meta(meta_len);
  if (reader.read_meta(meta.data(), meta.size())) {
    void* device = nullptr;
    if (cudaMalloc(&device, data_len) == cudaSuccess) {
      // Any outcome will do: the target looks for crashes and reports, not for a verdict.
      static_cast<void>(reader.read_gpu_data(device, data_len));
      cudaFree(device);
    }
  }
  static_cast<void>(reader.validate_crc(header.crc32));
  return 0;
}
