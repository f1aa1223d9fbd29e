// kesto-io generate: a synthetic key set of key files over several disk directories, and its
// index.
//
// A set is often the only copy of keys that took long to make, so a generate never puts the set
// that is there at risk. Each run is one generation: its key files get names of their own
// (key_NNNNN.gG.bin), are written under a temporary name, synced, closed and only then renamed
// into place. The index is the single commit point: it is written to a temporary file, synced
// and renamed over index.json once every key file and directory entry is durable, and the
// directory is synced after it. Only then are the previous set's files removed. A crash or a
// failure at any moment leaves the old index over the old files or the new index over the new
// ones; a failed run removes what it wrote. An flock on DIR/.kesto-io.lock keeps two runs apart.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <system_error>
#include <vector>

#include <common/io/crc32.h>
#include <common/io/io_transport.h>
#include <common/io/keystore/galois_key_index.h>
#include <common/io/keystore/key_file.h>

#include "commands.h"
#include "durable_files.h"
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

// A key file of this tool found in DIR/disk*/: of an earlier generation, of a set from before
// generations (no number, generation 0), or the partial file of a run that was cut short.
struct ExistingKeyFile {
  std::string path;
  uint64_t generation = 0;
};

constexpr const char* kPartialSuffix = ".partial";

// DIR/disk{k % disks}/key_{k:05}.g{generation}.bin
std::string generation_key_path(const std::string& dir, size_t disks, size_t key,
                                uint64_t generation) {
  char name[64];
  std::snprintf(name, sizeof name, "key_%05zu.g%llu.bin", key,
                static_cast<unsigned long long>(generation));
  return (std::filesystem::path(disk_dir(dir, key % disks)) / name).string();
}

std::vector<std::string> disk_dirs_in(const std::string& dir) {
  static const std::regex disk_name("disk[0-9]+");
  std::vector<std::string> dirs;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.is_directory(error) &&
        std::regex_match(entry.path().filename().string(), disk_name)) {
      dirs.push_back(entry.path().string());
    }
  }
  if (error) throw ToolError(dir + ": cannot list the directory: " + error.message());
  return dirs;
}

// Every key file the tool may have written under DIR's disk directories, whatever the number of
// disks of the run that wrote it. Only names of the tool's own form count: anything else a user
// keeps there is never touched.
std::vector<ExistingKeyFile> existing_key_files(const std::string& dir) {
  static const std::regex key_name("key_[0-9]{5,}(\\.g([0-9]{1,18}))?\\.bin(\\.partial)?");
  std::vector<ExistingKeyFile> found;
  for (const auto& disk : disk_dirs_in(dir)) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(disk, error)) {
      const std::string name = entry.path().filename().string();
      std::smatch match;
      if (!std::regex_match(name, match, key_name)) continue;
      found.push_back({entry.path().string(), match[2].matched ? std::stoull(match[2].str()) : 0});
    }
    if (error) throw ToolError(disk + ": cannot list the directory: " + error.message());
  }
  return found;
}

uint64_t next_generation(const std::vector<ExistingKeyFile>& previous) {
  uint64_t latest = 0;
  for (const auto& file : previous) latest = std::max(latest, file.generation);
  return latest + 1;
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

// ": REASON" for the last failure of `transport`, when it knows one.
std::string failure_reason(const rtio::IoTransport& transport) {
  const int error = transport.last_error();
  return error != 0 ? ": " + system_words(error) : std::string();
}

// Writes the key file, makes it durable and closes it; returns its length and the CRC its
// header records. A failing sync or close is a failed write.
std::pair<uint64_t, uint32_t> write_key_file(const std::string& path,
                                             const kesto::KeyFileHeader& header,
                                             const GeneratedKeyMeta& meta,
                                             const DeviceMemory& material) {
  const auto transport = rtio::open_writer(path, rtio::IoLoc::device, rtio::IoPolicy::auto_);
  kesto::KeyWriter writer(*transport);
  writer.header = header;
  if (!writer.write_header() || !writer.write_meta(&meta, sizeof meta) ||
      !writer.write_gpu_data(material.get(), material.size())) {
    throw ToolError(path + ": writing the key file failed" + failure_reason(*transport));
  }
  const uint64_t length = writer.finish();
  if (length == 0)
    throw ToolError(path + ": writing the key file header failed" + failure_reason(*transport));
  if (!transport->sync())
    throw ToolError(path + ": syncing the key file failed" + failure_reason(*transport));
  if (!transport->close())
    throw ToolError(path + ": closing the key file failed" + failure_reason(*transport));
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

// The files one run writes, removed again unless the run commits: a failed or interrupted
// generate leaves nothing of its own beside the set that was there.
class NewFiles {
 public:
  NewFiles() = default;
  ~NewFiles() {
    if (committed_) return;
    for (const auto& path : paths_) remove_file(path);
  }
  NewFiles(const NewFiles&) = delete;
  NewFiles& operator=(const NewFiles&) = delete;

  // Called before the file is created, so that a failure half-way through it is cleaned up too.
  void add(const std::string& path) { paths_.push_back(path); }
  void commit() { committed_ = true; }

 private:
  std::vector<std::string> paths_;
  bool committed_ = false;
};

// How the index records a path of the set: relative to the set's directory, where the index lies,
// so that the set keeps working when its directory is moved or copied whole.
std::string recorded_path(const GenerateOptions& options, const std::string& path) {
  return std::filesystem::path(path).lexically_relative(options.dir).string();
}

RelinKeyEntry generate_key(const GenerateOptions& options, uint64_t generation, size_t key,
                           const DeviceMemory& material, std::vector<unsigned char>& chunk,
                           NewFiles& written) {
  const std::string path = generation_key_path(options.dir, options.disks, key, generation);
  const std::string partial = path + kPartialSuffix;
  written.add(partial);
  written.add(path);
  return naming_file(path, [&] {
    upload_key_material(options, key, material, chunk, path);
    const GeneratedKeyMeta meta{key, options.keys, options.seed, options.key_size};
    const uint32_t crc = key_crc(meta, material);
    const auto [length, recorded_crc] =
        write_key_file(partial, key_header(options, key), meta, material);
    check_written(partial, crc, recorded_crc, length);
    // The final name only for a complete, durable file: nothing cut short can pass for a key.
    rename_file(partial, path);

    RelinKeyEntry entry;
    entry.file = recorded_path(options, path);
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
    fill_key_material(options.seed, ~uint64_t{0}, 8 * i, reinterpret_cast<unsigned char*>(&word),
                      8);
    index.parms_id[i] = word;
  }
  index.key_component_bytes = options.key_size;
  for (size_t disk = 0; disk < options.disks; ++disk) {
    index.disk_paths.push_back(recorded_path(options, disk_dir(options.dir, disk)));
  }
  return index;
}

}  // namespace

namespace {

void create_directory(const std::string& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) throw ToolError(dir + ": cannot create directory: " + error.message());
}

// Makes the new key files' names durable, and the disk directories' own names in DIR and DIR's
// in its parent, before an index may name them.
void sync_set_directories(const GenerateOptions& options) {
  for (size_t disk = 0; disk < options.disks; ++disk) sync_directory(disk_dir(options.dir, disk));
  sync_directory(options.dir);
  sync_directory(std::filesystem::path(options.dir).parent_path().string());
}

// Writes the index over index.json; the library syncs the file and then the folder, so from
// here on the new set is the set, power cut or not.
std::string commit_index(const GenerateOptions& options, const kesto::GaloisKeyIndex& index) {
  const std::string index_path = (std::filesystem::path(options.dir) / "index.json").string();
  if (!kesto::write_galois_key_index(index_path, index)) {
    throw ToolError(index_path + ": cannot write the key index");
  }
  return index_path;
}

// Removes the files of earlier generations. The new set is committed by now, so a file that
// stays is only wasted space: it is named on stderr, and the run still succeeds. The removals
// are synced too, so that a power cut soon after does not bring the old files back; should that
// fail, the next run removes them.
void remove_previous_files(const std::vector<ExistingKeyFile>& previous) {
  std::set<std::string> dirs;
  for (const auto& file : previous) {
    if (!remove_file(file.path)) {
      std::fprintf(stderr, "kesto-io: %s: cannot remove this file of the previous key set: %s\n",
                   file.path.c_str(), system_words(errno).c_str());
    }
    dirs.insert(std::filesystem::path(file.path).parent_path().string());
  }
  for (const auto& dir : dirs) {
    try {
      sync_directory(dir);
    } catch (const ToolError& error) {
      std::fprintf(stderr, "kesto-io: %s\n", error.what());
    }
  }
}

// The index's temporary files that a writer killed before its rename left in DIR
// ("index.json.tmp.PID.N"). Only those of processes that are gone are taken: a live one may
// still be writing.
void remove_stale_index_temporaries(const std::string& dir) {
  static const std::regex temporary("index\\.json\\.tmp\\.([0-9]{1,9})\\.[0-9]+");
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    std::smatch match;
    if (!std::regex_match(name, match, temporary)) continue;
    const auto pid = static_cast<pid_t>(std::stol(match[1].str()));
    if (::kill(pid, 0) != 0 && errno == ESRCH) remove_file(entry.path().string());
  }
}

}  // namespace

int run_generate(const GenerateOptions& requested) {
  GenerateOptions options = requested;
  options.dir = std::filesystem::absolute(requested.dir).lexically_normal().string();
  create_directory(options.dir);
  const DirectoryLock lock(options.dir);
  create_disk_dirs(options);
  const std::vector<ExistingKeyFile> previous = existing_key_files(options.dir);
  const uint64_t generation = next_generation(previous);

  kesto::GaloisKeyIndex index = index_without_keys(options);
  const DeviceMemory material(static_cast<size_t>(options.key_size), options.dir);
  std::vector<unsigned char> chunk(
      static_cast<size_t>(std::min<uint64_t>(kChunk, options.key_size)));
  NewFiles written;
  uint64_t total = 0;
  {
    Progress progress("generate: keys", options.keys);
    for (size_t key = 0; key < options.keys; ++key) {
      index.relin_keys.push_back(generate_key(options, generation, key, material, chunk, written));
      total += index.relin_keys.back().size;
      progress.step();
    }
  }
  sync_set_directories(options);
  const std::string index_path = commit_index(options, index);
  written.commit();
  remove_previous_files(previous);
  remove_stale_index_temporaries(options.dir);

  std::printf("generated %zu keys, %llu bytes, over %zu disk directories in %s\n", options.keys,
              static_cast<unsigned long long>(total), options.disks, options.dir.c_str());
  std::printf("index: %s\n", index_path.c_str());
  return kExitOk;
}

}  // namespace kesto_tool
