// Bulk-loads a key set into device memory: reads its index.json, gives every key file a device
// buffer of its own, reads them all with one worker thread per disk, and checks each key's
// CRC-32 against the index.
//
//   example_bulk_load INDEX
//
// (A key set to load: kesto-io generate keys --disks 4 --keys 8 --key-size 1MiB.)

#include <cuda_runtime_api.h>

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <common/io/bulk_reader.h>
#include <common/io/crc32.h>
#include <common/io/keystore/galois_key_index.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: example_bulk_load INDEX\n");
    return 2;
  }
  kesto::GaloisKeyIndex index;
  if (!kesto::read_galois_key_index(argv[1], index)) {  // logs why, "[kms] ..."
    std::fprintf(stderr, "example_bulk_load: %s is not a readable key index\n", argv[1]);
    return 1;
  }
  // A set's paths may be relative to the index's folder, so that the set can be moved whole:
  // path_of() gives each as it opens from here.
  std::vector<std::string> disks;
  for (const auto& disk : index.disk_paths) disks.push_back(index.path_of(disk));

  std::vector<rtio::BulkReadFile> files;
  std::vector<void*> buffers;
  int status = 0;
  try {
    for (const auto& key : index.relin_keys) {
      void* buffer = nullptr;
      if (cudaMalloc(&buffer, key.size) != cudaSuccess) throw std::bad_alloc();
      buffers.push_back(buffer);
      files.push_back({index.path_of(key.file), key.size});
    }
    // Each file goes to the disk whose path is the longest prefix of its own.
    const rtio::IoBulkReader reader(rtio::IoPolicy::auto_, disks, 1);
    const rtio::BulkReadResult result = reader.read(files, buffers);

    // The index holds the CRC-32 of each key file's bytes 64 to the end (behind its header).
    size_t intact = 0;
    for (size_t i = 0; result.ok && i < files.size(); ++i) {
      if (files[i].size < 64) continue;  // not even a header
      const auto* behind_header = static_cast<const char*>(buffers[i]) + 64;
      if (rtio::Crc32::compute_gpu(behind_header, files[i].size - 64, 0) ==
          index.relin_keys[i].crc32)
        ++intact;
    }
    std::printf("%s %zu files, %llu bytes, in %.3f s through '%s'; %zu of %zu match the index\n",
                result.ok ? "loaded" : "FAILED to load", files.size(),
                static_cast<unsigned long long>(result.bytes), result.seconds,
                result.transport.c_str(), intact, files.size());
    status = result.ok && intact == files.size() ? 0 : 1;
  } catch (const std::exception& error) {  // no device memory, or a CUDA call failed
    std::fprintf(stderr, "example_bulk_load: %s\n", error.what());
    status = 1;
  }
  for (void* buffer : buffers) cudaFree(buffer);
  return status;
}
