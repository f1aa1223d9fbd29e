// Writes the seed corpus of one fuzz target into a directory: valid files made by the
// library's own writers, covering the shapes the readers know.
//
//   write_fuzz_seeds fuzz_data_file|fuzz_galois_key_index|fuzz_key_file DIR

#include <cuda_runtime_api.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/io/keystore/data_file.h"
#include "common/io/keystore/galois_key_index.h"
#include "common/io/keystore/key_file.h"
#include "common/io/staged_transport.h"
#include "key_file_sections.h"

namespace {

struct DataSeed {
  const char* name;
  uint8_t type;
  uint8_t align_log2;
  std::vector<uint32_t> entry_sizes;
};

bool write_data_seeds(const std::string& dir) {
  const DataSeed seeds[] = {
      {"empty", 2, 12, {}},
      {"type0_packed", 0, 0, {7, 13, 0, 1}},
      {"aligned16", 2, 4, {5, 40, 16}},
      {"aligned4096", 2, 12, {300, 20}},
  };
  for (const DataSeed& seed : seeds) {
    kesto::DataFileWriter writer;
    if (!writer.open(dir + "/" + seed.name + ".dat", "seed", seed.name,
                     fhe::core::DATA_ENTRY_TYPE{seed.type}, seed.align_log2)) {
      return false;
    }
    for (size_t i = 0; i < seed.entry_sizes.size(); ++i) {
      const std::vector<uint8_t> bytes(seed.entry_sizes[i], static_cast<uint8_t>('a' + i));
      writer.append_entry(("entry" + std::to_string(i)).c_str(), bytes.data(), seed.entry_sizes[i],
                          static_cast<int>(i), 7);
    }
    if (!writer.close()) return false;
  }
  return true;
}

bool write_index_seeds(const std::string& dir) {
  kesto::GaloisKeyIndex index;
  index.poly_modulus_degree = 8192;
  index.coeff_modulus_size = 3;
  index.parms_id = {1, 2, 3, 0xFFFFFFFFFFFFFFFFull};
  index.galois_elts = {3, 5, 7};
  index.key_component_bytes = 4096;
  index.disk_paths = {"/mnt/nvme0", "/mnt/nvme1"};
  index.relin_keys = {{"/mnt/nvme0/k0.kehf", 0, 0, 0, 100, 2, 0},
                      {"/mnt/nvme1/k1.kehf", 1, 3, 4096, 200, 3, 0x1A2B3C4D}};
  if (!kesto::write_galois_key_index(dir + "/index.json", index)) return false;
  index.version = 2;
  index.relin_keys.push_back({"k2", -1, -1, 1, 2, 2, 0xFFFFFFFF});
  if (!kesto::write_galois_key_index(dir + "/index_v2.json", index)) return false;

  // The member forms a writer never produces but a reader takes.
  const char* const texts[] = {
      R"({"poly_modulus_degree": 8, "coeff_modulus_size": 2, "parms_id": [1, 2],)"
      R"( "relin_keys": [{"crc32": 305419896}, {"crc32": "1a2b3c4d"}, {"crc32": ""}]})",
  };
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
    std::FILE* out = std::fopen((dir + "/forms" + std::to_string(i) + ".json").c_str(), "w");
    if (out == nullptr) return false;
    const bool written = std::fputs(texts[i], out) >= 0;
    if (std::fclose(out) != 0 || !written) return false;
  }
  return true;
}

struct KeySeed {
  const char* name;
  uint16_t key_type;
  kesto_fuzz::KeySections sections;
};

// Device bytes for one seed: uploaded, written, freed.
bool write_device_section(kesto::KeyWriter& writer, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return true;
  void* device = nullptr;
  if (cudaMalloc(&device, bytes.size()) != cudaSuccess) return false;
  const bool ok =
      cudaMemcpy(device, bytes.data(), bytes.size(), cudaMemcpyHostToDevice) == cudaSuccess &&
      writer.write_gpu_data(device, bytes.size());
  cudaFree(device);
  return ok;
}

bool write_key_seeds(const std::string& dir) {
  const KeySeed seeds[] = {
      {"no_sections", 1, {0, 0}},
      {"meta_only", 2, {40, 0}},
      {"meta_and_data", 3, {24, 300}},
      {"data_across_staging_chunks", 4, {7, 9000}},
  };
  for (const KeySeed& seed : seeds) {
    rtio::StagedTransport transport(dir + "/" + seed.name + ".kehf", "wb", 1 << 16);
    kesto::KeyWriter writer(transport);
    writer.header.key_type = seed.key_type;
    writer.header.id0 = 1000 + seed.key_type;
    writer.header.id1 = 2000 + seed.key_type;
    kesto_fuzz::store_sections(writer.header, seed.sections);
    std::vector<uint8_t> meta(seed.sections.meta), data(seed.sections.data);
    for (size_t i = 0; i < meta.size(); ++i) meta[i] = static_cast<uint8_t>('m' + i);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + seed.key_type);
    if (!writer.write_header() || !writer.write_meta(meta.data(), meta.size()) ||
        !write_device_section(writer, data) || writer.finish() == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s fuzz_data_file|fuzz_galois_key_index|fuzz_key_file DIR\n",
                 argv[0]);
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);
  const std::string target = argv[1];
  const bool ok = target == "fuzz_data_file"          ? write_data_seeds(argv[2])
                  : target == "fuzz_galois_key_index" ? write_index_seeds(argv[2])
                  : target == "fuzz_key_file"         ? write_key_seeds(argv[2])
                                                      : false;
  if (!ok)
    std::fprintf(stderr, "write_fuzz_seeds: cannot write the seeds of %s into %s\n", argv[1],
                 argv[2]);
  return ok ? 0 : 1;
}
