// kesto-io generate: a synthetic key set of key files over several disk directories, and its
// index.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include <common/io/crc32.h>
#include <common/io/io_transport.h>
#include <common/io/keystore/galois_key_index.h>
#include <common/io/keystore/key_file.h>

#include "commands.h"
#include "key_set.h"
#include "tool_support.h"

namespace kesto_tool {
namespace {

constexpr size_t kChunk = size_t{8} << 20;
// Encryption parameters recorded in the index of a synthetic set.
constexpr uint64_t kPolyModulusDegree = 16384;
constexpr uint64_t kCoeffModulusSize = 3;

using RelinKeyEntry = kesto::GaloisKeyIndex::RelinKeyEntry;

void create_disk_dirs(const GenerateOptions& options) {
  for (size_t disk = 0; disk < options.disks; ++disk) {
    const std::string dir = disk_dir(options.dir, disk);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw ToolError(dir + ": cannot create directory: " + error.message());
  }
}

// Puts key `key`'s material into `device`, one host chunk at a time.
void upload_key_material(const GenerateOptions& options, uint64_t key, const DeviceMemory& device,
                         std::vector<unsigned char>& chunk, const std::string& path) {
  auto* dst = static_cast<unsigned char*>(device.get());
  for (uint64_t at = 0; at < options.key_size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), options.key_size - at));
    fill_key_material(options.seed, key, at, chunk.data(), n);
    copy_to_device(dst + at, chunk.data(), n, path);
    at += n;
  }
}

// The CRC of the file's bytes 64 to the end, taken from the metadata and the device data
// itself, whatever transport writes them.
uint32_t key_crc(const GeneratedKeyMeta& meta, const DeviceMemory& material) {
  rtio::Crc32 crc;
  crc.reset();
  crc.update(&meta, sizeof meta);
  crc.update_gpu(material.get(), material.size(), kChunk);
  return crc.finalize();
}

// Writes the key file and returns its length and the CRC its header records.
std::pair<uint64_t, uint32_t> write_key_file(const std::string& path, const kesto::KeyFileHeader& header,
                                             const GeneratedKeyMeta& meta,
                                             const DeviceMemory& material) {
  const auto transport = rtio::open_writer(path, rtio::IoLoc::device, rtio::IoPolicy::auto_);
  kesto::KeyWriter writer(*transport);
  writer.header = header;
  if (!writer.write_header() || !writer.write_meta(&meta, sizeof meta) ||
      !writer.write_gpu_data(material.get(), material.size())) {
    throw ToolError(path + ": writing the key file failed");
  }
  const uint64_t length = writer.finish();
  if (length == 0) throw ToolError(path + ": writing the key file header failed");
  return {length, writer.header.crc32};
}

kesto::KeyFileHeader key_header(const GenerateOptions& options, size_t key) {
  kesto::KeyFileHeader header;
  header.key_type = kGeneratedKeyType;
  header.id0 = key;
  header.id1 = options.seed;
  store_section_lengths(header, {sizeof(GeneratedKeyMeta), options.key_size});
  return header;
}

// Refuses a key file whose header or length disagrees with what the tool meant to write.
void check_written(const std::string& path, uint32_t crc, uint32_t recorded_crc, uint64_t length) {
  // 0 is what a header records when GPUDirect Storage wrote the data.
  if (recorded_crc != 0 && recorded_crc != crc) {
    throw ToolError(path + ": the header records CRC " + crc_text(recorded_crc) +
                    ", the device data has " + crc_text(crc));
  }
  const uint64_t on_disk = file_size_of(path);
  if (on_disk != length) {
    throw ToolError(path + ": " + std::to_string(on_disk) + " bytes on disk, " +
                    std::to_string(length) + " written");
  }
}

RelinKeyEntry generate_key(const GenerateOptions& options, size_t key, const DeviceMemory& material,
                           std::vector<unsigned char>& chunk) {
  const std::string path = key_file_path(options.dir, options.disks, key);
  return naming_file(path, [&] {
    upload_key_material(options, key, material, chunk, path);
    const GeneratedKeyMeta meta{key, options.keys, options.seed, options.key_size};
    const uint32_t crc = key_crc(meta, material);
    const auto [length, recorded_crc] = write_key_file(path, key_header(options, key), meta, material);
    check_written(path, crc, recorded_crc, length);

    RelinKeyEntry entry;
    entry.file = path;
    entry.disk = static_cast<int32_t>(key % options.disks);
    entry.size = length;
    entry.crc32 = crc;
    return entry;
  });
}

kesto::GaloisKeyIndex index_without_keys(const GenerateOptions& options) {
  kesto::GaloisKeyIndex index;
  index.poly_modulus_degree = kPolyModulusDegree;
  index.coeff_modulus_size = kCoeffModulusSize;
  for (size_t i = 0; i < index.parms_id.size(); ++i) {
    uint64_t word = 0;
    fill_key_material(options.seed, ~uint64_t{0}, 8 * i, reinterpret_cast<unsigned char*>(&word), 8);
    index.parms_id[i] = word;
  }
  index.key_component_bytes = options.key_size;
  for (size_t disk = 0; disk < options.disks; ++disk) {
    index.disk_paths.push_back(disk_dir(options.dir, disk));
  }
  return index;
}

}  // namespace

int run_generate(const GenerateOptions& requested) {
  GenerateOptions options = requested;
  options.dir = std::filesystem::absolute(requested.dir).lexically_normal().string();
  create_disk_dirs(options);

  kesto::GaloisKeyIndex index = index_without_keys(options);
  const DeviceMemory material(static_cast<size_t>(options.key_size), options.dir);
  std::vector<unsigned char> chunk(static_cast<size_t>(std::min<uint64_t>(kChunk, options.key_size)));
  uint64_t total = 0;
  {
    Progress progress("generate: keys", options.keys);
    for (size_t key = 0; key < options.keys; ++key) {
      index.relin_keys.push_back(generate_key(options, key, material, chunk));
      total += index.relin_keys.back().size;
      progress.step();
    }
  }

  const std::string index_path = (std::filesystem::path(options.dir) / "index.json").string();
  if (!kesto::write_galois_key_index(index_path, index)) {
    throw ToolError(index_path + ": cannot write the key index");
  }
  std::printf("generated %zu keys, %llu bytes, over %zu disk directories in %s\n", options.keys,
              static_cast<unsigned long long>(total), options.disks, options.dir.c_str());
  std::printf("index: %s\n", index_path.c_str());
  return kExitOk;
}

}  // namespace kesto_tool
