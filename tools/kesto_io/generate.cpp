// kesto-io generate: a synthetic key set of key files over several disk directories, and its
// index.
//
// A set is often the only copy of keys that took long to make, so a generate never puts the set
// that is there at risk. Each run is one generation: its key files get names of their own
// (key_NNNNN.gG.bin, G one more than any generation found), are written under a temporary name,
// synced, closed and only then renamed into place. The index is the single commit point: it is
// written to a temporary file, synced and renamed over index.json once every key file and
// directory entry is durable, and the directory is synced after it. A crash or a failure at any
// moment before that rename leaves the old index over the old files; a failed run removes what
// it wrote. Once the rename is done, nothing the new index or the one it replaced names is ever
// removed, whatever fails after it.
//
// What a run removes is only ever its own:
//   - the files of generation G-2 when G commits: exactly the files that the index G-1 replaced
//     named, in DIR's own disk directories, and that no later index names. The replaced index
//     is kept as DIR/.kesto-io.replaced.gG.json (a hard link, so it is the very file) until
//     the next generation has removed them. Keeping G-1 lets a load or verify that read the old
//     index while a re-generate committed still find every file it names;
//   - what a run that was cut short wrote, as its journal DIR/.kesto-io.journal records it
//     (each key file before it is created, and the prefix of the index's temporary files), and
//     that no index names.
// Nothing else is removed, whatever its name. Disk directories are opened without following a
// symbolic link, and an index.json that is a link is replaced behind it only when the link
// leads into DIR. An flock on DIR/.kesto-io.lock and on DIR keeps two runs apart.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <system_error>
#include <utility>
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

namespace fs = std::filesystem;

constexpr size_t kChunk = size_t{8} << 20;
// Encryption parameters recorded in the index of a synthetic set.
constexpr uint64_t kPolyModulusDegree = 16384;
constexpr uint64_t kCoeffModulusSize = 3;

constexpr const char* kIndexName = "index.json";
constexpr const char* kJournalName = ".kesto-io.journal";
constexpr const char* kRetainedPrefix = ".kesto-io.replaced.g";
constexpr const char* kRetainedSuffix = ".json";
constexpr const char* kPartialSuffix = ".partial";

using RelinKeyEntry = kesto::GaloisKeyIndex::RelinKeyEntry;

// ---- Generation numbers ----------------------------------------------------------------
//
// Decimal digits kept as text: a generation number of any width orders and counts on, and
// none ever wraps around to one already used.

std::string without_leading_zeros(const std::string& digits) {
  const size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

bool number_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string plus_one(std::string number) {
  for (size_t i = number.size(); i-- > 0;) {
    if (number[i] != '9') {
      ++number[i];
      return number;
    }
    number[i] = '0';
  }
  return "1" + number;
}

// ---- Names -------------------------------------------------------------------------------

const std::regex& disk_name_form() {
  static const std::regex form("disk[0-9]+");
  return form;
}

// A key file of this tool's form, with its generation number when it has one (none: a set
// from before generations, generation 0), and the partial file of one being written.
const std::regex& key_name_form() {
  static const std::regex form("key_[0-9]{5,}(?:\\.g([0-9]+))?\\.bin(\\.partial)?");
  return form;
}

// The generation in a name of the tool's form; nothing for any other name.
std::optional<std::string> generation_in(const std::string& name) {
  std::smatch match;
  if (!std::regex_match(name, match, key_name_form())) return std::nullopt;
  return match[1].matched ? without_leading_zeros(match[1].str()) : std::string("0");
}

std::string disk_name(size_t disk) { return "disk" + std::to_string(disk); }

// key_{k:05}.g{generation}.bin
std::string key_file_name(size_t key, const std::string& generation) {
  char number[32];
  std::snprintf(number, sizeof number, "key_%05zu", key);
  return std::string(number) + ".g" + generation + ".bin";
}

// "diskN/NAME" as a disk directory's name and a file's.
std::pair<std::string, std::string> split_own(const std::string& own) {
  const size_t slash = own.find('/');
  return {own.substr(0, slash), own.substr(slash + 1)};
}

// The file an index records as "diskN/NAME", when it is a key file of the tool's form directly
// in a disk directory of the set in `dir` (recorded relative to `dir`, or absolute inside it);
// nothing for any other path, which is no file of the set's to remove.
std::optional<std::string> own_file(const std::string& dir, const std::string& recorded) {
  if (recorded.empty() || recorded.find('\0') != std::string::npos) return std::nullopt;
  fs::path path = fs::path(recorded).lexically_normal();
  if (path.is_absolute()) path = path.lexically_relative(dir);
  std::vector<std::string> parts;
  for (const auto& part : path) parts.push_back(part.string());
  if (parts.size() != 2 || !std::regex_match(parts[0], disk_name_form())) return std::nullopt;
  std::smatch match;
  if (!std::regex_match(parts[1], match, key_name_form()) || match[2].matched) return std::nullopt;
  return parts[0] + "/" + parts[1];
}

std::set<std::string> own_files_named(const kesto::GaloisKeyIndex& index, const std::string& dir) {
  std::set<std::string> files;
  for (const auto& key : index.relin_keys) {
    if (auto own = own_file(dir, key.file)) files.insert(std::move(*own));
  }
  return files;
}

// The index at `path` as recorded, when there is one that reads; nothing otherwise, since
// nothing of an index that cannot be read is known to be the set's.
std::optional<kesto::GaloisKeyIndex> index_at(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  kesto::GaloisKeyIndex index;
  kesto::IndexReadError error = kesto::IndexReadError::none;
  if (kesto::read_galois_key_index(path, index, error)) return index;
  if (error == kesto::IndexReadError::out_of_memory) throw std::bad_alloc();
  return std::nullopt;
}

// ---- The set's directory -------------------------------------------------------------------

// The names in the directory `fd`, each with whether it is a directory (not a link to one).
std::vector<std::pair<std::string, bool>> entries_of(int fd, const std::string& path) {
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (listing == nullptr) {
    const int error = errno;
    if (copy >= 0) ::close(copy);
    throw ToolError(path + ": cannot list the directory: " + system_words(error));
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> owner(listing, &::closedir);
  std::vector<std::pair<std::string, bool>> found;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      directory = ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(status.st_mode);
    }
    found.emplace_back(name, directory);
    errno = 0;
  }
  if (errno != 0) throw ToolError(path + ": cannot list the directory: " + system_words(errno));
  return found;
}

// DIR, held open, and its disk directories as they are opened: every step of a run happens in
// these directories, never where a symbolic link put in their place would lead.
class SetDirectory {
 public:
  explicit SetDirectory(const std::string& dir) : dir_(dir), fd_(open_directory(dir)) {}

  const std::string& path() const { return dir_; }
  int fd() const { return fd_.get(); }
  std::string path_of(const std::string& relative) const {
    return (fs::path(dir_) / relative).string();
  }

  // DIR/diskN, created when missing. Refuses one that is a symbolic link (into another set,
  // perhaps) or not a directory.
  int create_disk(size_t disk) {
    const std::string name = disk_name(disk);
    const auto found = disks_.find(name);
    if (found != disks_.end()) return found->second.get();
    const std::string path = path_of(name);
    if (::mkdirat(fd(), name.c_str(), 0755) != 0 && errno != EEXIST)
      throw ToolError(path + ": cannot create directory: " + system_words(errno));
    Fd opened = open_own_directory(fd(), name);
    if (!opened.valid()) {
      int error = errno;
      struct stat status {};
      // O_DIRECTORY with O_NOFOLLOW reports a link as ENOTDIR.
      if (::fstatat(fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(status.st_mode))
        error = ELOOP;
      if (error == ELOOP) {
        throw ToolError(path +
                        ": a symbolic link; the disk directories of a key set must be its own");
      }
      if (error == ENOTDIR) throw ToolError(path + ": not a directory");
      throw ToolError(path + ": cannot open the directory: " + system_words(error));
    }
    return (disks_[name] = std::move(opened)).get();
  }

  // DIR/NAME when it is a directory of DIR's own; -1 when it is missing, a symbolic link or
  // something other than a directory.
  int existing_disk(const std::string& name) {
    const auto found = disks_.find(name);
    if (found != disks_.end()) return found->second.get();
    Fd opened = open_own_directory(fd(), name);
    if (!opened.valid()) return -1;
    return (disks_[name] = std::move(opened)).get();
  }

  // The names of DIR's own disk directories: DIR/disk* that are directories, not links.
  std::vector<std::string> disk_names() const {
    std::vector<std::string> names;
    for (const auto& [name, directory] : entries_of(fd(), dir_)) {
      if (directory && std::regex_match(name, disk_name_form())) names.push_back(name);
    }
    return names;
  }

 private:
  std::string dir_;
  Fd fd_;
  std::map<std::string, Fd> disks_;
};

// Where a new index goes: DIR/index.json, or, when that is a symbolic link, the file the links
// lead to, as the library replaces it; refused when that lies outside DIR, where it would be
// another set's index (or anything at all).
std::string index_target(const std::string& dir) {
  const std::string index = (fs::path(dir) / kIndexName).string();
  struct stat status {};
  if (::lstat(index.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return index;
  std::error_code error;
  const fs::path home = fs::canonical(dir, error);
  const fs::path target = error ? fs::path() : fs::weakly_canonical(index, error);
  if (error) throw ToolError(index + ": cannot follow the symbolic link: " + error.message());
  const std::string inside = home.string() + "/";
  if (target.string().compare(0, inside.size(), inside) != 0) {
    throw ToolError(index + ": a symbolic link to " + target.string() + ", outside " + dir +
                    "; generate replaces only an index inside the key set's directory");
  }
  return target.string();
}

// What the sets before this run left: the index in place, the replaced indexes kept, and the
// journal of a run that was cut short.
struct EarlierRuns {
  std::optional<kesto::GaloisKeyIndex> current;
  std::set<std::string> current_files;                    // own files the index names
  std::vector<std::pair<std::string, std::string>> kept;  // (generation, name), oldest first
  std::vector<std::string> journal_files;                 // "diskN/NAME"
  std::vector<std::string> journal_temporaries;           // prefixes, relative to DIR
};

void read_journal(const SetDirectory& set, EarlierRuns& runs) {
  struct stat status {};
  if (::fstatat(set.fd(), kJournalName, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode)) {
    return;
  }
  std::ifstream in(set.path_of(kJournalName));
  for (std::string line; std::getline(in, line);) {
    static const std::string kFile = "file ";
    static const std::string kTemporaries = "temporaries ";
    if (line.compare(0, kFile.size(), kFile) == 0) {
      if (auto own = own_file(set.path(), line.substr(kFile.size())))
        runs.journal_files.push_back(*own);
    } else if (line.compare(0, kTemporaries.size(), kTemporaries) == 0) {
      runs.journal_temporaries.push_back(line.substr(kTemporaries.size()));
    }
  }
}

// The names of what earlier runs left; the index in place is read later, by read_current().
EarlierRuns earlier_runs(const SetDirectory& set) {
  EarlierRuns runs;
  static const std::regex kept_name("\\.kesto-io\\.replaced\\.g([0-9]+)\\.json");
  for (const auto& [name, directory] : entries_of(set.fd(), set.path())) {
    std::smatch match;
    if (!directory && std::regex_match(name, match, kept_name))
      runs.kept.emplace_back(without_leading_zeros(match[1].str()), name);
  }
  std::sort(runs.kept.begin(), runs.kept.end(),
            [](const auto& a, const auto& b) { return number_less(a.first, b.first); });
  read_journal(set, runs);
  return runs;
}

// The index in place and the files of the set's own that it names. Read only once this run's
// keys are written: until then nothing this run does reads a file of the set, so the first
// descriptor it closes is one it wrote through, whose failed close is a failed write.
void read_current(const SetDirectory& set, EarlierRuns& runs) {
  runs.current = index_at(set.path_of(kIndexName));
  runs.current_files.clear();
  if (runs.current) runs.current_files = own_files_named(*runs.current, set.path());
}

// Files that some index still names, the one in place or one kept.
std::set<std::string> named_by_any_index(const SetDirectory& set, EarlierRuns runs) {
  read_current(set, runs);
  std::set<std::string> named = runs.current_files;
  for (const auto& kept : runs.kept) {
    if (const auto index = index_at(set.path_of(kept.second))) {
      const auto files = own_files_named(*index, set.path());
      named.insert(files.begin(), files.end());
    }
  }
  return named;
}

// The index's temporary files that the journal's `prefix` ("FOLDER/index.json.tmp.PID.")
// covers: a writer cut short before its rename left them.
void remove_temporaries(const SetDirectory& set, const std::string& prefix) {
  const fs::path relative = fs::path(prefix).lexically_normal();
  if (relative.is_absolute() || prefix.find('\0') != std::string::npos) return;
  for (const auto& part : relative) {
    if (part == "..") return;
  }
  const std::string folder = relative.parent_path().string();
  const std::string start = relative.filename().string();
  Fd opened;
  if (!folder.empty()) {
    opened = open_own_directory(set.fd(), folder);
    if (!opened.valid()) return;
  }
  const int fd = folder.empty() ? set.fd() : opened.get();
  for (const auto& [name, directory] : entries_of(fd, set.path_of(folder))) {
    if (directory || name.compare(0, start.size(), start) != 0 || name.size() == start.size())
      continue;
    if (name.find_first_not_of("0123456789", start.size()) != std::string::npos) continue;
    if (!remove_file_at(fd, name))
      throw ToolError(set.path_of(folder.empty() ? name : folder + "/" + name) +
                      ": cannot remove: " + system_words(errno));
  }
}

// Removes what a run that was cut short wrote and no index names, as its journal records it.
void finish_interrupted_run(SetDirectory& set, const EarlierRuns& runs) {
  if (runs.journal_files.empty() && runs.journal_temporaries.empty()) return;
  const std::set<std::string> named = named_by_any_index(set, runs);
  for (const auto& file : runs.journal_files) {
    if (named.count(file) != 0) continue;
    const auto [disk, name] = split_own(file);
    const int fd = set.existing_disk(disk);
    if (fd < 0) continue;
    for (const std::string& left : {name + kPartialSuffix, name}) {
      if (!remove_file_at(fd, left)) {
        throw ToolError(
            set.path_of(disk + "/" + left) +
            ": cannot remove this file of an interrupted generate: " + system_words(errno));
      }
    }
  }
  for (const auto& prefix : runs.journal_temporaries) remove_temporaries(set, prefix);
}

// One more than any generation in a name the set's directories hold or its records mention.
std::string next_generation(SetDirectory& set, const EarlierRuns& runs) {
  std::string latest = "0";
  const auto consider = [&latest](const std::optional<std::string>& generation) {
    if (generation && number_less(latest, *generation)) latest = *generation;
  };
  for (const auto& disk : set.disk_names()) {
    const int fd = set.existing_disk(disk);
    if (fd < 0) continue;
    for (const auto& [name, directory] : entries_of(fd, set.path_of(disk))) {
      if (!directory) consider(generation_in(name));
    }
  }
  for (const auto& file : runs.journal_files) consider(generation_in(split_own(file).second));
  for (const auto& kept : runs.kept) consider(kept.first);
  return plus_one(latest);
}

// ---- This run's files ----------------------------------------------------------------------

// The files one run writes, removed again unless the run commits: a failed or interrupted
// generate leaves nothing of its own beside the set that was there. Only files this run
// created are listed, so a failure never takes away a file that someone else put there.
class NewFiles {
 public:
  NewFiles() = default;
  ~NewFiles() {
    if (committed_) return;
    bool all_removed = true;
    for (auto file = files_.rbegin(); file != files_.rend(); ++file) {
      all_removed = remove_file_at(file->first, file->second) && all_removed;
    }
    // The journal goes last, and only when nothing it names is left.
    if (journal_fd_ >= 0 && all_removed) remove_file_at(journal_fd_, kJournalName);
  }
  NewFiles(const NewFiles&) = delete;
  NewFiles& operator=(const NewFiles&) = delete;

  void add(int dir_fd, const std::string& name) { files_.emplace_back(dir_fd, name); }
  void add_journal(int dir_fd) { journal_fd_ = dir_fd; }
  void commit() { committed_ = true; }

 private:
  std::vector<std::pair<int, std::string>> files_;
  int journal_fd_ = -1;
  bool committed_ = false;
};

// The record of this run's files, each written before the file is created, so that the next
// run can remove them should this one be cut short. Not synced: after a power cut, what it
// lost is a file left over, never one removed that was not this run's.
class Journal {
 public:
  Journal(const SetDirectory& set, const std::string& index_target, NewFiles& written)
      : path_(set.path_of(kJournalName)) {
    fd_ = Fd(::openat(set.fd(), kJournalName,
                      O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd_.valid()) throw ToolError(path_ + ": cannot create: " + system_words(errno));
    written.add_journal(set.fd());
    // The library names its temporary file after the index it replaces and this process.
    std::string relative = kIndexName;
    if (index_target != set.path_of(kIndexName)) {
      std::error_code error;
      const fs::path home = fs::canonical(set.path(), error);
      if (!error) relative = fs::path(index_target).lexically_relative(home).string();
    }
    append("temporaries " + relative + ".tmp." + std::to_string(::getpid()) + ".\n");
  }

  void add(const std::string& own) { append("file " + own + "\n"); }

  void close() {
    if (const int error = fd_.close(); error != 0)
      throw ToolError(path_ + ": closing failed: " + system_words(error));
  }

 private:
  void append(const std::string& line) {
    for (size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw ToolError(path_ + ": writing failed: " + system_words(n == 0 ? EIO : errno));
      done += static_cast<size_t>(n);
    }
  }

  std::string path_;
  Fd fd_;
};

// Creates `name` in `dir_fd`, empty, failing when anything of that name is there already: the
// file then is someone else's, and this run must neither write nor later remove it.
void reserve(int dir_fd, const std::string& name, const std::string& path, NewFiles& written) {
  Fd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    const int error = errno;
    if (error == EEXIST)
      throw ToolError(path + ": exists already; another key set may share this disk directory");
    throw ToolError(path + ": cannot create: " + system_words(error));
  }
  written.add(dir_fd, name);
  if (const int error = fd.close(); error != 0)
    throw ToolError(path + ": cannot create: " + system_words(error));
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

// Writes the key file, makes it durable and closes it; returns its length and the header it
// wrote last. A failing sync or close is a failed write.
std::pair<uint64_t, kesto::KeyFileHeader> write_key_file(const std::string& path,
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
  return {length, writer.header};
}

kesto::KeyFileHeader key_header(const GenerateOptions& options, size_t key) {
  kesto::KeyFileHeader header;
  header.key_type = kGeneratedKeyType;
  header.id0 = key;
  header.id1 = options.seed;
  store_section_lengths(header, {sizeof(GeneratedKeyMeta), options.key_size});
  return header;
}

// Refuses a key file that is not what the tool meant to write: read back from the file once it
// is durable, its length, its header and the CRC of everything behind the header must be what
// was written. A transport's true says the bytes were handed on, not that they arrived: a
// GPUDirect Storage write leaves no CRC in the header to find a lost or misplaced one later.
void check_written(const std::string& path, const kesto::KeyFileHeader& header, uint32_t crc,
                   uint64_t length) {
  // 0 is what a header records when GPUDirect Storage wrote the data.
  if (header.crc32 != 0 && header.crc32 != crc) {
    throw ToolError(path + ": the header records CRC " + crc_text(header.crc32) +
                    ", the device data has " + crc_text(crc));
  }
  const OpenedFile file(path);
  if (file.size() != length) {
    throw ToolError(path + ": " + std::to_string(file.size()) + " bytes on disk, " +
                    std::to_string(length) + " written");
  }
  kesto::KeyFileHeader on_disk;
  if (!file.read(&on_disk, 0, sizeof on_disk))
    throw ToolError(path + ": cannot read the header back: " + system_words(errno));
  if (std::memcmp(&on_disk, &header, sizeof header) != 0)
    throw ToolError(path + ": the header on disk is not the header written");
  const uint32_t found = region_crc(file, kesto::kKeyFileHeaderSize, length);
  if (found != crc) {
    throw ToolError(path + ": the file holds CRC " + crc_text(found) + " of bytes 64 to the end, " +
                    crc_text(crc) + " was written");
  }
}

// What one run writes beside its keys' material, and where.
struct Run {
  const GenerateOptions& options;
  SetDirectory& set;
  std::string generation;
  NewFiles& written;
  Journal& journal;
};

RelinKeyEntry generate_key(const Run& run, size_t key, const DeviceMemory& material,
                           std::vector<unsigned char>& chunk) {
  const GenerateOptions& options = run.options;
  const size_t disk = key % options.disks;
  const int disk_fd = run.set.create_disk(disk);
  const std::string name = key_file_name(key, run.generation);
  // How the index records it: relative to the set's directory, where the index lies, so that
  // the set keeps working when its directory is moved or copied whole.
  const std::string recorded = disk_name(disk) + "/" + name;
  const std::string path = run.set.path_of(recorded);
  const std::string partial = path + kPartialSuffix;
  return naming_file(path, [&] {
    // Recorded before it exists, so that a run killed at any moment leaves no file the next
    // one does not know of. The generation is newer than any name in these directories, so a
    // file of this name is this run's: the reservation fails rather than take over one that
    // a run of another set sharing the directory made meanwhile.
    run.journal.add(recorded);
    reserve(disk_fd, name + kPartialSuffix, partial, run.written);
    upload_key_material(options, key, material, chunk, path);
    const GeneratedKeyMeta meta{key, options.keys, options.seed, options.key_size};
    const uint32_t crc = key_crc(meta, material);
    const auto [length, written] =
        write_key_file(partial, key_header(options, key), meta, material);
    check_written(partial, written, crc, length);
    // The final name only for a complete, durable file: nothing cut short can pass for a key.
    // The name was free when the generation was chosen; a file there now is someone else's.
    struct stat status {};
    if (::fstatat(disk_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
      throw ToolError(path + ": exists already; another key set may share this disk directory");
    run.written.add(disk_fd, name);
    rename_file(partial, path);

    RelinKeyEntry entry;
    entry.file = recorded;
    entry.disk = static_cast<int32_t>(disk);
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
  for (size_t disk = 0; disk < options.disks; ++disk) index.disk_paths.push_back(disk_name(disk));
  return index;
}

void create_directory(const std::string& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) throw ToolError(dir + ": cannot create directory: " + error.message());
}

// Keeps the index about to be replaced as DIR/.kesto-io.replaced.gG.json, so that the files it
// names outlive this commit and the next run knows which they are. A hard link where the file
// system has them: the very file, in one step; a copy otherwise.
void keep_replaced_index(const Run& run, const EarlierRuns& runs) {
  if (!runs.current) return;
  const std::string name = kRetainedPrefix + run.generation + kRetainedSuffix;
  const std::string path = run.set.path_of(name);
  if (::linkat(run.set.fd(), kIndexName, run.set.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    run.written.add(run.set.fd(), name);
    return;
  }
  const int error = errno;
  if (error == ENOENT) return;  // gone since it was read: there is nothing to keep
  if (error != EXDEV && error != EPERM && error != EMLINK && error != ENOTSUP)
    throw ToolError(path + ": cannot keep the replaced index: " + system_words(error));
  run.written.add(run.set.fd(), name);
  if (kesto::commit_galois_key_index(path, *runs.current).stage !=
      kesto::IndexCommit::Stage::durable) {
    throw ToolError(path + ": cannot keep the replaced index");
  }
}

// Makes the new key files' names durable, and the disk directories' own names in DIR and DIR's
// in its parent, before an index may name them.
void sync_set_directories(SetDirectory& set, const GenerateOptions& options) {
  for (size_t disk = 0; disk < options.disks; ++disk) {
    sync_directory(set.create_disk(disk), set.path_of(disk_name(disk)));
  }
  sync_directory(set.fd(), set.path());
  sync_directory(fs::path(set.path()).parent_path().string());
}

// Removes the files of the generations before the one just replaced: those the indexes kept
// before this run name, and neither the new index nor the one it replaced does. Runs once the
// new index is in place, so a failure here only leaves files over: each is named on stderr, and
// the first failure is returned for the run to report; the next run tries again. A kept index
// goes only once the removals of its files are durable.
std::string remove_older_generations(SetDirectory& set, const EarlierRuns& runs,
                                     const std::set<std::string>& new_files) {
  std::set<std::string> keep = new_files;
  keep.insert(runs.current_files.begin(), runs.current_files.end());
  std::string failure;
  const auto note = [&failure](const std::string& what) {
    if (failure.empty()) failure = what;
  };
  std::set<std::string> touched;
  std::vector<std::string> done;
  for (const auto& kept : runs.kept) {
    bool all_removed = true;
    if (const auto index = index_at(set.path_of(kept.second))) {
      for (const auto& file : own_files_named(*index, set.path())) {
        if (keep.count(file) != 0) continue;
        const auto [disk, name] = split_own(file);
        const int fd = set.existing_disk(disk);
        if (fd < 0) continue;  // gone, or no directory of the set's own: nothing to remove
        if (remove_file_at(fd, name)) {
          touched.insert(disk);
          continue;
        }
        const std::string words = system_words(errno);
        std::fprintf(stderr, "kesto-io: %s: cannot remove this file of the previous key set: %s\n",
                     set.path_of(file).c_str(), words.c_str());
        note(set.path_of(file) + ": cannot remove: " + words);
        all_removed = false;
      }
    }
    if (all_removed) done.push_back(kept.second);
  }
  for (const auto& disk : touched) {
    try {
      sync_directory(set.existing_disk(disk), set.path_of(disk));
    } catch (const ToolError& error) {
      note(error.what());
      done.clear();  // their removals may not last: the next run goes over them again
    }
  }
  for (const auto& name : done) {
    if (!remove_file_at(set.fd(), name))
      note(set.path_of(name) + ": cannot remove: " + system_words(errno));
  }
  if (!remove_file_at(set.fd(), kJournalName))
    note(set.path_of(kJournalName) + ": cannot remove: " + system_words(errno));
  try {
    sync_directory(set.fd(), set.path());
  } catch (const ToolError& error) {
    note(error.what());
  }
  return failure;
}

}  // namespace

int run_generate(const GenerateOptions& requested) {
  GenerateOptions options = requested;
  options.dir = std::filesystem::absolute(requested.dir).lexically_normal().string();
  while (options.dir.size() > 1 && options.dir.back() == '/') options.dir.pop_back();
  create_directory(options.dir);
  SetDirectory set(options.dir);
  const DirectoryLock lock(set.fd(), options.dir);
  const std::string target = index_target(options.dir);
  EarlierRuns runs = earlier_runs(set);
  finish_interrupted_run(set, runs);
  for (size_t disk = 0; disk < options.disks; ++disk) set.create_disk(disk);

  NewFiles written;
  Journal journal(set, target, written);
  const Run run{options, set, next_generation(set, runs), written, journal};
  kesto::GaloisKeyIndex index = index_without_keys(options);
  const DeviceMemory material(static_cast<size_t>(options.key_size), options.dir);
  std::vector<unsigned char> chunk(
      static_cast<size_t>(std::min<uint64_t>(kChunk, options.key_size)));
  uint64_t total = 0;
  {
    Progress progress("generate: keys", options.keys);
    for (size_t key = 0; key < options.keys; ++key) {
      index.relin_keys.push_back(generate_key(run, key, material, chunk));
      total += index.relin_keys.back().size;
      progress.step();
    }
  }
  read_current(set, runs);
  keep_replaced_index(run, runs);
  journal.close();
  sync_set_directories(set, options);
  index_target(options.dir);  // still inside DIR, right before the rename
  const std::string index_path = set.path_of(kIndexName);
  const kesto::IndexCommit commit = kesto::commit_galois_key_index(index_path, index);
  if (commit.stage == kesto::IndexCommit::Stage::not_replaced)
    throw ToolError(index_path + ": cannot write the key index");
  // From here on the new set is the set: nothing it or the set it replaced names is removed,
  // whatever fails.
  written.commit();
  std::string failure = commit.reason;
  if (commit.stage == kesto::IndexCommit::Stage::durable)
    failure = remove_older_generations(set, runs, own_files_named(index, options.dir));
  if (!failure.empty()) {
    throw ToolError(
        options.dir +
        ": the new key set is in place, but its durability could not be confirmed: " + failure);
  }

  print_out("generated %zu keys, %llu bytes, over %zu disk directories in %s\n", options.keys,
            static_cast<unsigned long long>(total), options.disks, options.dir.c_str());
  print_out("index: %s\n", index_path.c_str());
  // Sent while the lock is held, so that what a script reads is the set as this run left it,
  // before another run may change it.
  flush_out();
  return kExitOk;
}

}  // namespace kesto_tool
