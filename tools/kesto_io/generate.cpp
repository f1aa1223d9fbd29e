// kesto-io generate: a synthetic key set of key files over several disk directories, and its
// index.
//
// A set is often the only copy of keys that took long to make, so a generate never puts the set
// that is there at risk. Each run is one generation: its key files get names of their own
// (key_NNNNN.gG.bin, G one more than any generation found), are written under a temporary name,
// synced, closed, read back and only then renamed into place. The index is the single commit
// point: it is written to a temporary file, synced and renamed over index.json once every key
// file and directory entry is durable, and the directory is synced after it. A crash or a
// failure at any moment before that rename leaves the old index over the old files; a failed or
// interrupted run (SIGINT, SIGTERM) removes what it wrote. Once the rename is done, nothing the
// new index or the one it replaced names is ever removed, whatever fails after it.
//
// Disk directories lie anywhere: DIR/disk0.. by default, or where --disk puts them. One inside
// DIR is the set's own: made and opened from DIR's descriptor, never through a symbolic link,
// and recorded relative to the index, so that the set moves with DIR. One outside DIR is opened
// as the user named it and recorded by its absolute path; moving DIR leaves it where it is. Each
// disk directory is locked for the run, so two runs never write into one at once, whichever sets
// they belong to. Before anything is written, each file system is asked whether the set fits.
//
// What a run removes is only ever its own:
//   - the files of generation G-2 when G commits: exactly the files that the index G-1 replaced
//     named, of the tool's names, in a disk directory that index lists, and that no later index
//     names. The replaced index is kept as DIR/.kesto-io.replaced.gG.json (a hard link, so it is
//     the very file) until the next generation has removed them. Keeping G-1 lets a load or
//     verify that read the old index while a re-generate committed still find every file it
//     names;
//   - what a run that was cut short wrote, as its journal DIR/.kesto-io.journal records it
//     (each key file before it is created, and the prefix of the index's temporary files), and
//     that no index names;
//   - the directories it made for the set, as the lock file's record lists them, once they are
//     empty and the set's index no longer uses them.
// Nothing else is removed, whatever its name. An index.json that is a link is replaced behind it
// only when the link leads into DIR. An flock on DIR/.kesto-io.lock and on DIR keeps two runs of
// one set apart.
//
// The keys are written by two threads per disk directory (at most kDefaultWriters unless told),
// each key in pieces of kPieceBytes: memory stays the same whatever the size of a key.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <common/io/crc32.h>
#include <common/io/io_transport.h>
#include <common/io/keystore/galois_key_index.h>
#include <common/io/keystore/key_file.h>

#include "commands.h"
#include "durable_files.h"
#include "json_report.h"
#include "key_set.h"
#include "tool_support.h"

namespace kesto_tool {
namespace {

namespace fs = std::filesystem;

// Key material is filled, put into device memory and written this much at a time.
constexpr size_t kPieceBytes = size_t{4} << 20;
// Writer threads when --threads does not say: kLanesPerDisk per disk directory, up to
// kDefaultWriters. Two files in flight per directory keep its device busier than one while a sync
// waits, as several lanes of reads do.
constexpr unsigned kDefaultWriters = 16;
constexpr unsigned kLanesPerDisk = 2;
// A writer journals this many of its files with one write before it creates them, writes them,
// then syncs them; fewer when they hold more than kBatchBytes between them.
constexpr size_t kBatchKeys = 256;
constexpr uint64_t kBatchBytes = uint64_t{256} << 20;
// Encryption parameters recorded in the index of a synthetic set.
constexpr uint64_t kPolyModulusDegree = 16384;
constexpr uint64_t kCoeffModulusSize = 3;

constexpr const char* kIndexName = "index.json";
constexpr const char* kJournalName = ".kesto-io.journal";
constexpr const char* kRetainedPrefix = ".kesto-io.replaced.g";
constexpr const char* kRetainedSuffix = ".json";
constexpr const char* kPartialSuffix = ".partial";

using RelinKeyEntry = kesto::GaloisKeyIndex::RelinKeyEntry;

// ---- Stopping ----------------------------------------------------------------------------
//
// SIGINT and SIGTERM ask the run to stop: the handler only notes the signal, and the writers
// look at the note between pieces, so that everything the run wrote is removed on the ordinary
// way out. A second signal finds the default action again and ends the process at once; the
// journal then tells the next run what to remove.

std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");

extern "C" void note_stop_signal(int signal) { g_stop_signal.store(signal); }

// A signal asked the run to stop; thrown where a writer looks.
struct Interrupted {
  int signal;
};

// Another writer failed: this one stops where it is, leaving the failure to be reported.
struct Halted {};

// Catches SIGINT and SIGTERM while alive; puts back what was there before.
class StopSignals {
 public:
  StopSignals() {
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESTART | SA_RESETHAND);
    for (size_t i = 0; i < 2; ++i) installed_[i] = ::sigaction(kSignals[i], &action, &old_[i]) == 0;
  }
  ~StopSignals() {
    for (size_t i = 0; i < 2; ++i) {
      if (installed_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
    }
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static constexpr int kSignals[2] = {SIGINT, SIGTERM};
  struct sigaction old_[2]{};
  bool installed_[2] = {false, false};
};

void poll_stop() {
  if (const int signal = g_stop_signal.load(); signal != 0) throw Interrupted{signal};
}

const char* signal_name(int signal) { return signal == SIGTERM ? "SIGTERM" : "SIGINT"; }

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

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// ---- Paths -------------------------------------------------------------------------------

// `path` made absolute (from the working directory) and lexically normal, without a trailing
// '/' but for the root.
std::string normal_path(const std::string& path) {
  std::string normal = fs::absolute(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// `path`, absolute and normal, relative to `dir` when it lies inside it ("" for `dir` itself);
// nothing when it lies outside.
std::optional<std::string> inside_of(const std::string& dir, const std::string& path) {
  if (path == dir) return std::string();
  const std::string prefix = dir == "/" ? dir : dir + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return path.substr(prefix.size());
}

// The folder of "FOLDER/NAME", and the name: FOLDER relative to DIR ("" for DIR itself) or
// absolute.
std::pair<std::string, std::string> split_file(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return {std::string(), file};
  return {slash == 0 ? std::string("/") : file.substr(0, slash), file.substr(slash + 1)};
}

// The folder that holds `folder` (relative to DIR or absolute): "" for a folder directly in
// DIR, nothing for DIR itself or the root.
std::optional<std::string> parent_folder(const std::string& folder) {
  if (folder.empty() || folder == "/") return std::nullopt;
  const size_t slash = folder.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : folder.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// ---- Names -------------------------------------------------------------------------------

const std::regex& disk_name_form() {
  static const std::regex form("disk[0-9]+");
  return form;
}

// A name of this tool's form: key_NNNNN.bin (a set from before generations, generation 0) or
// key_NNNNN.gG.bin, the key's number of at least five digits, and either with ".partial" behind
// it, for a file being written.
struct KeyName {
  std::string generation;  // without leading zeros
  bool partial = false;
};

// Read by hand rather than by a regular expression: a run of a million keys reads a few
// million names.
std::optional<KeyName> key_name(const std::string& name) {
  const auto digits_from = [&name](size_t at) {
    size_t end = at;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    return end;
  };
  if (name.compare(0, 4, "key_") != 0) return std::nullopt;
  size_t at = digits_from(4);
  if (at - 4 < 5) return std::nullopt;
  KeyName found;
  found.generation = "0";
  if (name.compare(at, 2, ".g") == 0) {
    const size_t end = digits_from(at + 2);
    if (end == at + 2) return std::nullopt;
    found.generation = without_leading_zeros(name.substr(at + 2, end - at - 2));
    at = end;
  }
  if (name.compare(at, 4, ".bin") != 0) return std::nullopt;
  at += 4;
  if (at == name.size()) return found;
  if (name.compare(at, std::string::npos, kPartialSuffix) != 0) return std::nullopt;
  found.partial = true;
  return found;
}

// The generation in a name of the tool's form; nothing for any other name.
std::optional<std::string> generation_in(const std::string& name) {
  auto found = key_name(name);
  if (!found) return std::nullopt;
  return std::move(found->generation);
}

std::string disk_name(size_t disk) { return "disk" + std::to_string(disk); }

// key_{k:05}.g{generation}.bin
std::string key_file_name(size_t key, const std::string& generation) {
  char number[32];
  std::snprintf(number, sizeof number, "key_%05zu", key);
  return std::string(number) + ".g" + generation + ".bin";
}

// A directory an index records (a disk path, or the folder of a key file) as the set names it:
// relative to `dir` when it lies inside it, absolute otherwise; lexically normal either way.
// Nothing for DIR itself, for a relative path that leaves DIR, and for an empty one.
std::optional<std::string> own_folder(const std::string& dir, const std::string& recorded) {
  if (recorded.empty() || recorded.find('\0') != std::string::npos) return std::nullopt;
  std::string normal = fs::path(recorded).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  if (normal.front() == '/') {
    const auto inside = inside_of(dir, normal);
    if (!inside) return normal;
    normal = *inside;
  }
  if (normal.empty() || normal == ".") return std::nullopt;
  for (const auto& part : fs::path(normal)) {
    if (part == "..") return std::nullopt;
  }
  return normal;
}

// The folders of the disk directories an index lists, as own_folder() names them.
std::set<std::string> own_folders(const kesto::GaloisKeyIndex& index, const std::string& dir) {
  std::set<std::string> folders;
  for (const auto& disk : index.disk_paths) {
    if (auto folder = own_folder(dir, disk)) folders.insert(std::move(*folder));
  }
  return folders;
}

// The file an index or a journal records, as "FOLDER/NAME", when it is a key file of the tool's
// form (not a partial one); with `folders`, only when its folder is one of them. Nothing for any
// other path, which is no file of the set's to remove.
std::optional<std::string> own_file(const std::string& dir, const std::string& recorded,
                                    const std::set<std::string>* folders = nullptr) {
  if (recorded.empty() || recorded.find('\0') != std::string::npos) return std::nullopt;
  const fs::path path = fs::path(recorded).lexically_normal();
  const std::string name = path.filename().string();
  const auto form = key_name(name);
  if (!form || form->partial) return std::nullopt;
  const auto folder = own_folder(dir, path.parent_path().string());
  if (!folder || (folders != nullptr && folders->count(*folder) == 0)) return std::nullopt;
  return joined(*folder, name);
}

// Files as "FOLDER/NAME", sorted and each once: a sorted vector, which holds a million names in
// half the memory of a set.
using FileList = std::vector<std::string>;

bool lists(const FileList& files, const std::string& file) {
  return std::binary_search(files.begin(), files.end(), file);
}

FileList own_files_named(const kesto::GaloisKeyIndex& index, const std::string& dir) {
  const std::set<std::string> folders = own_folders(index, dir);
  FileList files;
  files.reserve(index.relin_keys.size());
  for (const auto& key : index.relin_keys) {
    if (auto own = own_file(dir, key.file, &folders)) files.push_back(std::move(*own));
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  files.shrink_to_fit();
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

// ---- Where the disks are -------------------------------------------------------------------

struct DiskPlace {
  std::string path;      // absolute and lexically normal
  std::string recorded;  // as the index records it: relative to DIR inside it, else `path`
  bool inside = false;   // within DIR: made and opened from DIR's descriptor, never through a link
};

// The disk directories of the run, in the order keys are spread over them. Refuses DIR itself
// and a directory named twice.
std::vector<DiskPlace> disk_places(const GenerateOptions& options) {
  std::vector<DiskPlace> places;
  if (options.disk_paths.empty()) {
    if (options.disks == 0) throw ToolError("generate needs --disks N or --disk PATH");
    for (size_t disk = 0; disk < options.disks; ++disk) {
      places.push_back({(fs::path(options.dir) / disk_name(disk)).string(), disk_name(disk), true});
    }
    return places;
  }
  std::set<std::string> seen;
  for (const auto& given : options.disk_paths) {
    if (given.empty() || given.find('\0') != std::string::npos)
      throw ToolError("--disk \"" + given + "\": not a directory's path");
    DiskPlace place;
    place.path = normal_path(given);
    const auto inside = inside_of(options.dir, place.path);
    if (inside && inside->empty()) {
      throw ToolError(given,
                      "the key set's directory itself; each disk needs a directory of its own");
    }
    place.inside = inside.has_value();
    place.recorded = place.inside ? *inside : place.path;
    if (!seen.insert(place.path).second) throw ToolError(given, "given twice as a disk directory");
    places.push_back(std::move(place));
  }
  return places;
}

// How many of `keys` keys, spread round-robin over `disks` disks, land on disk `disk`.
uint64_t keys_on_disk(uint64_t keys, uint64_t disks, uint64_t disk) {
  return keys / disks + (disk < keys % disks ? 1 : 0);
}

// ---- Free space ------------------------------------------------------------------------------

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// `bytes` rounded up to whole blocks of `block`.
uint64_t in_blocks(uint64_t bytes, uint64_t block) {
  if (block <= 1) return bytes;
  const uint64_t blocks = bytes / block + (bytes % block != 0 ? 1 : 0);
  return saturating_mul(blocks, block);
}

// The nearest directory of `path` that exists, `path` itself included: where a directory still
// to be made will get its space from.
std::string existing_ancestor(std::string path) {
  for (;;) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 || path == "/") return path;
    path = fs::path(path).parent_path().string();
    if (path.empty()) return "/";
  }
}

// What one file system must hold of the set.
struct SpaceNeeded {
  std::vector<std::string> disks;  // the disk directories on it
  uint64_t bytes = 0;
  uint64_t files = 0;
  struct statvfs status {};
};

std::string names_text(const std::vector<std::string>& names) {
  std::string text;
  const size_t shown = std::min<size_t>(names.size(), 3);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
}

// Refuses, before anything is written, a set that does not fit: on each file system that holds
// disk directories (or DIR, which receives the index and the journal), the blocks of every key
// file it gets and one inode each must be free. Disks that share a file system are counted
// together. A file system whose size cannot be asked is not refused here.
void check_free_space(const GenerateOptions& options, const std::vector<DiskPlace>& disks) {
  std::map<dev_t, SpaceNeeded> needs;
  std::vector<dev_t> order;
  // The file system that will hold `path`, once asked; nothing when it cannot be.
  const auto need_at = [&](const std::string& path) -> SpaceNeeded* {
    const std::string existing = existing_ancestor(path);
    struct stat status {};
    struct statvfs space {};
    if (::stat(existing.c_str(), &status) != 0 || ::statvfs(existing.c_str(), &space) != 0 ||
        space.f_blocks == 0) {
      return nullptr;
    }
    const auto [at, added] = needs.try_emplace(status.st_dev);
    if (added) {
      at->second.status = space;
      order.push_back(status.st_dev);
    }
    return &at->second;
  };
  const uint64_t file_bytes = saturating_add(options.key_size, kGeneratedKeyPrefixSize);
  uint64_t recorded_bytes = 0;  // the index and the journal name every file
  for (size_t d = 0; d < disks.size(); ++d) {
    const uint64_t keys = keys_on_disk(options.keys, disks.size(), d);
    // Each file's path once in the journal and once in the index, with a generation of up to
    // 20 digits, and the index's record around it.
    recorded_bytes = saturating_add(
        recorded_bytes, saturating_mul(keys, 2 * (disks[d].recorded.size() + 40) + 140));
    SpaceNeeded* need = need_at(disks[d].path);
    if (need == nullptr) continue;
    need->disks.push_back(disks[d].path);
    const uint64_t block =
        need->status.f_frsize != 0 ? need->status.f_frsize : need->status.f_bsize;
    need->bytes = saturating_add(need->bytes, saturating_mul(keys, in_blocks(file_bytes, block)));
    need->files = saturating_add(need->files, keys);
  }
  if (SpaceNeeded* need = need_at(options.dir)) {
    need->bytes = saturating_add(need->bytes, recorded_bytes);
    need->files = saturating_add(need->files, 3);
  }
  for (const dev_t device : order) {
    const SpaceNeeded& need = needs.at(device);
    const std::string where = need.disks.empty() ? options.dir : need.disks.front();
    std::string shared;
    if (need.disks.size() > 1) {
      shared = ", which it shares with " +
               names_text(std::vector<std::string>(need.disks.begin() + 1, need.disks.end()));
    }
    const struct statvfs& space = need.status;
    const uint64_t free_bytes = saturating_mul(space.f_bavail, space.f_frsize);
    if (need.bytes > free_bytes) {
      throw ToolError(where, "not enough free space for the key set: it needs " +
                                 bytes_text(need.bytes) + " on this file system" + shared + ", " +
                                 bytes_text(free_bytes) + " free");
    }
    if (space.f_files != 0 && need.files > space.f_favail) {
      throw ToolError(where, "not enough free inodes for the key set: it needs " +
                                 counted(need.files, "file") + " on this file system" + shared +
                                 ", " + std::to_string(space.f_favail) + " free");
    }
  }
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

// DIR, held open, and the folders of the set as they are opened: every step of a run inside DIR
// happens in these directories, never where a symbolic link put in their place would lead. A
// folder is named as own_folder() names it: relative to DIR, or absolute.
class SetDirectory {
 public:
  explicit SetDirectory(const std::string& dir) : dir_(dir), fd_(open_directory(dir)) {}

  const std::string& path() const { return dir_; }
  int fd() const { return fd_.get(); }
  // A folder or file of the set as a path: taken from DIR when relative.
  std::string path_of(const std::string& name) const {
    return name.empty() ? dir_ : (fs::path(dir_) / name).string();
  }

  // The folder, held open: one relative to DIR is opened a step at a time from DIR without
  // following a symbolic link, one outside as named. -1, with errno set, when it is missing or
  // not a directory of DIR's own.
  int folder(const std::string& folder) {
    if (folder.empty()) return fd();
    const auto found = folders_.find(folder);
    if (found != folders_.end()) return found->second.get();
    if (folder.front() == '/') {
      Fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!opened.valid()) return -1;
      return keep(folder, std::move(opened));
    }
    const auto parent = parent_folder(folder);
    const int parent_fd = this->folder(parent.value_or(""));
    if (parent_fd < 0) return -1;
    Fd opened = open_own_directory(parent_fd, split_file(folder).second);
    if (!opened.valid()) return -1;
    return keep(folder, std::move(opened));
  }

  // Keeps `opened` as the folder's descriptor; returns it.
  int keep(const std::string& folder, Fd opened) {
    return (folders_[folder] = std::move(opened)).get();
  }

  // Forgets the folder and every folder within it, after it was removed.
  void forget(const std::string& folder) {
    for (auto it = folders_.begin(); it != folders_.end();) {
      const bool within =
          it->first == folder || it->first.compare(0, folder.size() + 1, folder + "/") == 0;
      it = within ? folders_.erase(it) : std::next(it);
    }
  }

  // The names of DIR's own directories of the default layout: DIR/disk* that are directories,
  // not links.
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
  std::map<std::string, Fd> folders_;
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

// ---- The set's record ----------------------------------------------------------------------
//
// Kept in the lock file (DirectoryLock::record()):
//   kesto-io set record 1
//   generation G              the last generation committed
//   made DEV INO FOLDER       a directory generate made for the set, as own_folder() names it

struct MadeDirectory {
  std::string folder;
  uint64_t device = 0;
  uint64_t inode = 0;
};

struct SetRecord {
  std::string generation;
  std::vector<MadeDirectory> made;
};

constexpr const char* kRecordTitle = "kesto-io set record 1";

// The record in `text`; lines it does not know, or cut short, are passed over.
SetRecord parse_record(const std::string& text) {
  SetRecord record;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kRecordTitle) return record;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "generation") {
      std::string number;
      if (words >> number && all_digits(number)) record.generation = without_leading_zeros(number);
    } else if (kind == "made") {
      MadeDirectory made;
      if (!(words >> made.device >> made.inode)) continue;
      std::string rest;
      std::getline(words, rest);
      if (rest.size() < 2 || rest[0] != ' ') continue;
      made.folder = rest.substr(1);
      record.made.push_back(std::move(made));
    }
  }
  return record;
}

std::string record_text(const SetRecord& record) {
  std::string text = std::string(kRecordTitle) + "\n";
  if (!record.generation.empty()) text += "generation " + record.generation + "\n";
  for (const auto& made : record.made) {
    text += "made " + std::to_string(made.device) + " " + std::to_string(made.inode) + " " +
            made.folder + "\n";
  }
  return text;
}

// Removes the directory generate made, when it is still that very directory and empty. Returns
// whether it is gone from the record's point of view: removed now, gone already, or replaced by
// another directory, which is not the set's.
bool remove_made_directory(SetDirectory& set, const MadeDirectory& made) {
  const auto parent = parent_folder(made.folder);
  if (!parent) return true;
  const int parent_fd = set.folder(*parent);
  if (parent_fd < 0) return true;
  const std::string name = split_file(made.folder).second;
  struct stat status {};
  if (::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(status.st_mode) || status.st_dev != made.device || status.st_ino != made.inode)
    return true;
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return false;
  set.forget(made.folder);
  return true;
}

// Removes the directories of `record.made` that `keep_folder` does not claim, deepest first,
// those that are empty; keeps the rest in the record. Returns whether the record changed.
template <typename Keep>
bool remove_made_directories(SetDirectory& set, SetRecord& record, Keep&& keep_folder) {
  std::vector<MadeDirectory> made = record.made;
  std::stable_sort(made.begin(), made.end(), [](const MadeDirectory& a, const MadeDirectory& b) {
    return std::count(a.folder.begin(), a.folder.end(), '/') >
           std::count(b.folder.begin(), b.folder.end(), '/');
  });
  std::set<std::string> gone;
  for (const auto& directory : made) {
    if (!keep_folder(directory.folder) && remove_made_directory(set, directory))
      gone.insert(directory.folder);
  }
  if (gone.empty()) return false;
  record.made.erase(std::remove_if(record.made.begin(), record.made.end(),
                                   [&gone](const MadeDirectory& directory) {
                                     return gone.count(directory.folder) != 0;
                                   }),
                    record.made.end());
  return true;
}

// The directories this run makes, in the set's record at once; removed again, when empty,
// unless the run commits.
class MadeDirectories {
 public:
  MadeDirectories(SetDirectory& set, const DirectoryLock& lock, SetRecord& record)
      : set_(set), lock_(lock), record_(record) {}
  ~MadeDirectories() {
    if (committed_ || mine_.empty()) return;
    const bool changed = remove_made_directories(
        set_, record_, [this](const std::string& folder) { return mine_.count(folder) == 0; });
    if (changed) static_cast<void>(lock_.write_record(record_text(record_)));
  }
  MadeDirectories(const MadeDirectories&) = delete;
  MadeDirectories& operator=(const MadeDirectories&) = delete;

  // `folder` was made now and is open as `fd`.
  void add(const std::string& folder, int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return;  // unknown: left alone, as a directory of someone else's
    // A name that cannot stand on a line of the record is not recorded: it stays.
    if (folder.find('\n') != std::string::npos) return;
    record_.made.push_back({folder, status.st_dev, status.st_ino});
    mine_.insert(folder);
    saved_ = false;
  }

  // Writes the record, so that the directories are known should the run be cut short.
  void save() {
    if (saved_) return;
    if (const int error = lock_.write_record(record_text(record_)); error != 0) {
      throw ToolError(set_.path_of(DirectoryLock::file_name()),
                      "cannot record the directories made: " + system_words(error));
    }
    saved_ = true;
  }

  std::vector<std::string> made_folders() const {
    return std::vector<std::string>(mine_.begin(), mine_.end());
  }

  void commit() { committed_ = true; }

 private:
  SetDirectory& set_;
  const DirectoryLock& lock_;
  SetRecord& record_;
  std::set<std::string> mine_;
  bool saved_ = true;
  bool committed_ = false;
};

// ---- The disk directories ------------------------------------------------------------------

struct DiskSlot {
  DiskPlace place;
  int fd = -1;  // held open (and locked) by the SetDirectory
};

// The directory of the set's own that the components of `folder` lead to, made where missing.
// Refuses a component that is a symbolic link (into another set, perhaps) or not a directory.
int make_own_folder(SetDirectory& set, const std::string& folder, MadeDirectories& made) {
  int at = set.fd();
  std::string walked;
  for (const auto& part : fs::path(folder)) {
    const std::string name = part.string();
    walked = joined(walked, name);
    if (const int known = set.folder(walked); known >= 0) {
      at = known;
      continue;
    }
    const std::string path = set.path_of(walked);
    const bool created = ::mkdirat(at, name.c_str(), 0755) == 0;
    if (!created && errno != EEXIST)
      throw ToolError(path + ": cannot create directory: " + system_words(errno));
    Fd opened = open_own_directory(at, name);
    if (!opened.valid()) {
      int error = errno;
      struct stat status {};
      // O_DIRECTORY with O_NOFOLLOW reports a link as ENOTDIR.
      if (::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
        error = ELOOP;
      if (error == ELOOP) {
        throw ToolError(path +
                        ": a symbolic link; the disk directories of a key set must be its own");
      }
      if (error == ENOTDIR) throw ToolError(path + ": not a directory");
      throw ToolError(path + ": cannot open the directory: " + system_words(error));
    }
    at = set.keep(walked, std::move(opened));
    if (created) made.add(walked, at);
  }
  return at;
}

// The directory outside DIR, made where missing, as the user named it.
int make_outside_folder(SetDirectory& set, const std::string& path, MadeDirectories& made) {
  std::string walked;
  for (const auto& part : fs::path(path)) {
    walked = part == "/" ? std::string("/") : joined(walked, part.string());
    if (walked == "/") continue;
    if (::mkdir(walked.c_str(), 0755) == 0) {
      const int fd = set.folder(walked);
      if (fd >= 0) made.add(walked, fd);
    } else if (errno != EEXIST) {
      throw ToolError(walked + ": cannot create directory: " + system_words(errno));
    }
  }
  const int fd = set.folder(path);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOTDIR) throw ToolError(path + ": not a directory");
    throw ToolError(path + ": cannot open the directory: " + system_words(error));
  }
  return fd;
}

// Opens every disk directory, making those that are missing, and locks each: one that another
// run writes into is refused, and so is one that is DIR itself or another disk of the run under
// a second name (a link, a bind mount).
std::vector<DiskSlot> open_disks(SetDirectory& set, const std::vector<DiskPlace>& places,
                                 MadeDirectories& made) {
  std::vector<DiskSlot> disks;
  for (const auto& place : places) {
    const int fd = place.inside ? make_own_folder(set, place.recorded, made)
                                : make_outside_folder(set, place.path, made);
    disks.push_back({place, fd});
  }
  struct stat home {};
  if (::fstat(set.fd(), &home) != 0)
    throw ToolError(set.path() + ": cannot examine the directory: " + system_words(errno));
  std::map<std::pair<dev_t, ino_t>, const DiskSlot*> seen;
  for (const auto& disk : disks) {
    struct stat status {};
    if (::fstat(disk.fd, &status) != 0)
      throw ToolError(disk.place.path + ": cannot examine the directory: " + system_words(errno));
    if (status.st_dev == home.st_dev && status.st_ino == home.st_ino) {
      throw ToolError(disk.place.path,
                      "the key set's directory itself; each disk needs a directory of its own");
    }
    const auto [at, added] = seen.emplace(std::make_pair(status.st_dev, status.st_ino), &disk);
    if (!added) {
      throw ToolError(disk.place.path, "the same directory as " + at->second->place.path +
                                           "; each disk needs a directory of its own");
    }
  }
  for (const auto& disk : disks) lock_disk_directory(disk.fd, disk.place.path);
  made.save();
  return disks;
}

// ---- What earlier runs left ------------------------------------------------------------------

// What the sets before this run left: the index in place, the replaced indexes kept, and the
// journal of a run that was cut short.
struct EarlierRuns {
  std::optional<kesto::GaloisKeyIndex> current;
  FileList current_files;                                 // own files the index names
  std::vector<std::pair<std::string, std::string>> kept;  // (generation, name), oldest first
  std::vector<std::string> journal_files;                 // "FOLDER/NAME"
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
// Only the names are kept of its keys: a copy of the index, where one is needed, is read again.
void read_current(const SetDirectory& set, EarlierRuns& runs) {
  runs.current = index_at(set.path_of(kIndexName));
  runs.current_files.clear();
  if (!runs.current) return;
  runs.current_files = own_files_named(*runs.current, set.path());
  runs.current->relin_keys = {};
}

// Files that some index still names, the one in place or one kept.
std::set<std::string> named_by_any_index(const SetDirectory& set, EarlierRuns runs) {
  read_current(set, runs);
  std::set<std::string> named(runs.current_files.begin(), runs.current_files.end());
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
void remove_temporaries(SetDirectory& set, const std::string& prefix) {
  const fs::path relative = fs::path(prefix).lexically_normal();
  if (relative.is_absolute() || prefix.find('\0') != std::string::npos) return;
  for (const auto& part : relative) {
    if (part == "..") return;
  }
  const std::string folder = relative.parent_path().string();
  const std::string start = relative.filename().string();
  const int fd = set.folder(folder);
  if (fd < 0) return;
  for (const auto& [name, directory] : entries_of(fd, set.path_of(folder))) {
    if (directory || name.compare(0, start.size(), start) != 0 || name.size() == start.size())
      continue;
    if (name.find_first_not_of("0123456789", start.size()) != std::string::npos) continue;
    if (!remove_file_at(fd, name))
      throw ToolError(set.path_of(joined(folder, name)) +
                      ": cannot remove: " + system_words(errno));
  }
}

// Removes what a run that was cut short wrote and no index names, as its journal records it.
void finish_interrupted_run(SetDirectory& set, const EarlierRuns& runs) {
  if (runs.journal_files.empty() && runs.journal_temporaries.empty()) return;
  const std::set<std::string> named = named_by_any_index(set, runs);
  for (const auto& file : runs.journal_files) {
    if (named.count(file) != 0) continue;
    const auto [folder, name] = split_file(file);
    const int fd = set.folder(folder);
    if (fd < 0) continue;
    for (const std::string& left : {name + kPartialSuffix, name}) {
      if (!remove_file_at(fd, left)) {
        throw ToolError(
            set.path_of(joined(folder, left)) +
            ": cannot remove this file of an interrupted generate: " + system_words(errno));
      }
    }
  }
  for (const auto& prefix : runs.journal_temporaries) remove_temporaries(set, prefix);
}

// One more than any generation in a name the run's disk directories (and DIR's own of the
// default layout) hold, or that the set's records mention.
std::string next_generation(SetDirectory& set, const std::vector<DiskSlot>& disks,
                            const EarlierRuns& runs, const SetRecord& record) {
  std::string latest = record.generation.empty() ? "0" : record.generation;
  const auto consider = [&latest](const std::optional<std::string>& generation) {
    if (generation && number_less(latest, *generation)) latest = *generation;
  };
  std::vector<std::pair<int, std::string>> scanned;
  for (const auto& disk : disks) scanned.emplace_back(disk.fd, disk.place.path);
  for (const auto& name : set.disk_names()) {
    const int fd = set.folder(name);
    if (fd >= 0) scanned.emplace_back(fd, set.path_of(name));
  }
  for (const auto& [fd, path] : scanned) {
    for (const auto& [name, directory] : entries_of(fd, path)) {
      if (!directory) consider(generation_in(name));
    }
  }
  for (const auto& file : runs.journal_files) consider(generation_in(split_file(file).second));
  for (const auto& kept : runs.kept) consider(kept.first);
  return plus_one(latest);
}

// ---- This run's files ----------------------------------------------------------------------

// The files one run writes, removed again unless the run commits: a failed or interrupted
// generate leaves nothing of its own beside the set that was there. Only files this run
// created are listed, so a failure never takes away a file that someone else put there. Any
// thread may add.
class NewFiles {
 public:
  explicit NewFiles(size_t keys) { keys_.reserve(2 * keys); }
  ~NewFiles() {
    if (committed_) return;
    bool all_removed = true;
    const auto remove = [&](int dir_fd, const std::string& name) {
      if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
        ++removed_;
      } else if (errno != ENOENT) {
        all_removed = false;
        ++left_;
      }
    };
    for (auto file = keys_.rbegin(); file != keys_.rend(); ++file) {
      const std::string name = key_file_name(file->key, generation_);
      remove(file->dir_fd, file->renamed ? name : name + kPartialSuffix);
    }
    for (auto file = files_.rbegin(); file != files_.rend(); ++file)
      remove(file->first, file->second);
    // The journal goes last, and only when nothing it names is left.
    if (journal_fd_ >= 0 && all_removed) remove_file_at(journal_fd_, kJournalName);
    if (report_ != nullptr) *report_ = {removed_, left_};
  }
  NewFiles(const NewFiles&) = delete;
  NewFiles& operator=(const NewFiles&) = delete;

  // How many files the removal took away and how many it could not, once it has run.
  struct Removal {
    size_t removed = 0;
    size_t left = 0;
  };
  void report_to(Removal* report) { report_ = report; }

  void set_generation(const std::string& generation) { generation_ = generation; }
  void add(int dir_fd, const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    files_.emplace_back(dir_fd, name);
  }
  // Key `key`'s partial file, created in `dir_fd`, or, `renamed`, its file under its final name.
  // Room for two records per key is kept from the start: a key that took its final name is
  // always recorded.
  void add_key(int dir_fd, size_t key, bool renamed) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    keys_.push_back({dir_fd, static_cast<uint32_t>(key), renamed});
  }
  void add_journal(int dir_fd) { journal_fd_ = dir_fd; }
  void commit() { committed_ = true; }

 private:
  struct KeyFile {  // 12 bytes: a run of a million keys keeps two million
    int dir_fd;
    uint32_t key;  // --keys is at most 1000000
    bool renamed;
  };
  std::mutex mutex_;
  std::string generation_;
  std::vector<KeyFile> keys_;
  std::vector<std::pair<int, std::string>> files_;
  int journal_fd_ = -1;
  bool committed_ = false;
  size_t removed_ = 0;
  size_t left_ = 0;
  Removal* report_ = nullptr;
};

// The record of this run's files, each written before the file is created, so that the next
// run can remove them should this one be cut short. Not synced: after a power cut, what it
// lost is a file left over, never one removed that was not this run's. Any thread may add.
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

  // Records the files, as "FOLDER/NAME" each.
  void add(const std::vector<std::string>& files) {
    std::string lines;
    for (const auto& file : files) lines += "file " + file + "\n";
    const std::lock_guard<std::mutex> lock(mutex_);
    append(lines);
  }

  void close() {
    if (const int error = fd_.close(); error != 0)
      throw ToolError(path_ + ": closing failed: " + system_words(error));
  }

 private:
  void append(const std::string& lines) {
    for (size_t done = 0; done < lines.size();) {
      const ssize_t n = ::write(fd_.get(), lines.data() + done, lines.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw ToolError(path_ + ": writing failed: " + system_words(n == 0 ? EIO : errno));
      done += static_cast<size_t>(n);
    }
  }

  std::string path_;
  Fd fd_;
  std::mutex mutex_;
};

// Creates key `key`'s partial file `name` in `dir_fd`, empty, failing when anything of that
// name is there already: the file then is someone else's, and this run must neither write nor
// later remove it. Returns the file held open, the descriptor its sync and its reading back go
// through once the transport has written it.
Fd reserve(int dir_fd, const std::string& name, const std::string& path, size_t key,
           NewFiles& written) {
  Fd fd(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    const int error = errno;
    if (error == EEXIST)
      throw ToolError(path + ": exists already; another key set may share this disk directory");
    throw ToolError(path + ": cannot create: " + system_words(error));
  }
  written.add_key(dir_fd, key, false);
  return fd;
}

// ": REASON" for the last failure of `transport`, when it knows one.
std::string failure_reason(const rtio::IoTransport& transport) {
  const int error = transport.last_error();
  return error != 0 ? ": " + system_words(error) : std::string();
}

// A writer's pieces of key material: in host memory, where they are made, and in device memory,
// where the key file is written from. The host piece also receives what is read back: a small
// key file whole, one byte past its end included.
struct Pieces {
  Pieces(uint64_t key_size, const std::string& what)
      : size(static_cast<size_t>(std::min<uint64_t>(kPieceBytes, key_size))),
        host(static_cast<size_t>(
            std::min<uint64_t>(kPieceBytes, key_size + kGeneratedKeyPrefixSize + 1))),
        device(size, what, DeviceMemory::Contents::uninitialised) {}
  size_t size;
  std::vector<unsigned char> host;
  DeviceMemory device;
};

// What one key file got on disk: its length, the header it wrote last and the CRC of the
// bytes behind the header, taken from the metadata and the key material as they were made; and
// the file, held open since it was reserved.
struct WrittenKey {
  uint64_t length = 0;
  kesto::KeyFileHeader header;
  uint32_t crc = 0;
  Fd file;
};

// Writes the key file, one piece of key material at a time, and closes it; a failing close is a
// failed write. Looks for a stop between pieces. The sync comes later, with those of the files
// written after it (confirm_key_file()).
WrittenKey write_key_file(const std::string& path, Fd file, const kesto::KeyFileHeader& header,
                          const GeneratedKeyMeta& meta, const GenerateOptions& options,
                          Pieces& pieces, const std::atomic<bool>& halt) {
  const auto transport = rtio::open_writer(path, rtio::IoLoc::device, rtio::IoPolicy::auto_);
  kesto::KeyWriter writer(*transport);
  writer.header = header;
  rtio::Crc32 crc;
  crc.reset();
  crc.update(&meta, sizeof meta);
  if (!writer.write_header() || !writer.write_meta(&meta, sizeof meta))
    throw ToolError(path + ": writing the key file failed" + failure_reason(*transport));
  for (uint64_t at = 0; at < options.key_size;) {
    poll_stop();
    if (halt.load(std::memory_order_relaxed)) throw Halted{};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(pieces.size, options.key_size - at));
    fill_key_material(options.seed, meta.key_number, at, pieces.host.data(), n);
    crc.update(pieces.host.data(), n);
    copy_to_device(pieces.device.get(), pieces.host.data(), n, path);
    if (!writer.write_gpu_data(pieces.device.get(), n))
      throw ToolError(path + ": writing the key file failed" + failure_reason(*transport));
    at += n;
  }
  WrittenKey written;
  written.length = writer.finish();
  if (written.length == 0)
    throw ToolError(path + ": writing the key file header failed" + failure_reason(*transport));
  if (!transport->close())
    throw ToolError(path + ": closing the key file failed" + failure_reason(*transport));
  // Starts writing the file out now, so that its sync, after the files written behind it, finds
  // less to wait for; only a hint, whose failure the sync would meet again.
  static_cast<void>(::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE));
  written.header = writer.header;
  written.crc = crc.finalize();
  written.file = std::move(file);
  return written;
}

kesto::KeyFileHeader key_header(const GenerateOptions& options, size_t key) {
  kesto::KeyFileHeader header;
  header.key_type = kGeneratedKeyType;
  header.id0 = key;
  header.id1 = options.seed;
  store_section_lengths(header, {sizeof(GeneratedKeyMeta), options.key_size});
  return header;
}

// Makes the key file durable, then refuses it when it is not what the tool meant to write:
// read back once it is durable, its length, its header and the CRC of everything behind the
// header must be what was written. A transport's true says the bytes were handed on, not that
// they arrived: a GPUDirect Storage write leaves no CRC in the header to find a lost or misplaced
// one later. The sync goes through the descriptor the reservation opened, on the very file the
// transport wrote: fsync reports a write-back error of the file that nobody has seen, whichever
// descriptor asks. `buffer` receives what is read back. Closes the file.
void confirm_key_file(const std::string& path, WrittenKey& written,
                      std::vector<unsigned char>& buffer) {
  // 0 is what a header records when GPUDirect Storage wrote the data.
  if (written.header.crc32 != 0 && written.header.crc32 != written.crc) {
    throw ToolError(path + ": the header records CRC " + crc_text(written.header.crc32) +
                    ", the key material has " + crc_text(written.crc));
  }
  const Fd& file = written.file;
  if (::fsync(file.get()) != 0)
    throw ToolError(path + ": syncing the key file failed: " + system_words(errno));
  // Bytes from `at` into `out`, up to `n` of them, until the file ends: how many were there; -1,
  // with errno set, when the file cannot be read.
  const auto read_at = [&file](unsigned char* out, uint64_t at, size_t n) -> int64_t {
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(file.get(), out + done, n - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -1;
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
  };
  // The file in pieces of the buffer, one byte past its written length included, so that a file
  // that is longer or shorter than written shows in the reading itself.
  rtio::Crc32 crc;
  crc.reset();
  const uint64_t wanted = written.length + 1;
  uint64_t found_length = 0;
  for (uint64_t at = 0; at < wanted;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), wanted - at));
    const int64_t got = read_at(buffer.data(), at, n);
    if (got < 0) throw ToolError(path + ": cannot read the key file back: " + system_words(errno));
    const auto size = static_cast<size_t>(got);
    size_t body = 0;  // where the bytes behind the header begin in this piece
    if (at < kesto::kKeyFileHeaderSize) {
      if (at + size < kesto::kKeyFileHeaderSize) {
        found_length = at + size;
        break;
      }
      body = static_cast<size_t>(kesto::kKeyFileHeaderSize - at);
      if (std::memcmp(buffer.data(), reinterpret_cast<const unsigned char*>(&written.header) + at,
                      body) != 0) {
        throw ToolError(path + ": the header on disk is not the header written");
      }
    }
    const uint64_t end = std::min<uint64_t>(at + size, written.length);
    if (end > at + body) crc.update(buffer.data() + body, static_cast<size_t>(end - at - body));
    found_length = at + size;
    if (size < n) break;
    at += size;
  }
  if (found_length != written.length) {
    throw ToolError(path + ": " + (found_length > written.length ? "more than " : "") +
                    std::to_string(std::min(found_length, written.length)) + " bytes on disk, " +
                    std::to_string(written.length) + " written");
  }
  if (const uint32_t found = crc.finalize(); found != written.crc) {
    throw ToolError(path + ": the file holds CRC " + crc_text(found) + " of bytes 64 to the end, " +
                    crc_text(written.crc) + " was written");
  }
  if (const int error = written.file.close(); error != 0)
    throw ToolError(path + ": closing the key file failed: " + system_words(error));
}

// Renames the partial file `from` to `to` in `dir_fd`, refusing to replace a file there: the
// name was free when the generation was chosen, so a file there now is someone else's.
void rename_into_place(int dir_fd, const std::string& from, const std::string& to,
                       const std::string& from_path, const std::string& to_path) {
  const auto taken = [&to_path] {
    return ToolError(to_path + ": exists already; another key set may share this disk directory");
  };
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (error == EEXIST) throw taken();
  if (error == EINVAL || error == ENOSYS) {  // a file system that cannot refuse to replace
    struct stat status {};
    if (::fstatat(dir_fd, to.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) throw taken();
    if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0) return;
    error = errno;
  }
  throw ToolError(from_path + ": cannot rename to " + to_path + ": " + system_words(error));
}

// What one run writes beside its keys' material, and where.
struct Run {
  const GenerateOptions& options;
  std::string generation;
  NewFiles& written;
  Journal& journal;
};

// The file of key `key` as the index records it: in its disk directory's recorded form.
std::string recorded_key(const DiskSlot& disk, size_t key, const std::string& generation) {
  return joined(disk.place.recorded, key_file_name(key, generation));
}

// Writes key `key`'s partial file in `disk` and closes it; returns what it wrote. The journal
// recorded the file before it exists, so that a run killed at any moment leaves no file the next
// one does not know of. The generation is newer than any name in these directories, so a file of
// this name is this run's: the reservation fails rather than take over one that someone else
// made meanwhile.
WrittenKey write_key(const Run& run, const DiskSlot& disk, size_t key, Pieces& pieces,
                     const std::atomic<bool>& halt) {
  const GenerateOptions& options = run.options;
  const std::string name = key_file_name(key, run.generation);
  const std::string partial = joined(disk.place.path, name) + kPartialSuffix;
  return naming_file(partial, [&] {
    Fd file = reserve(disk.fd, name + kPartialSuffix, partial, key, run.written);
    const GeneratedKeyMeta meta{key, options.keys, options.seed, options.key_size};
    return write_key_file(partial, std::move(file), key_header(options, key), meta, options, pieces,
                          halt);
  });
}

// Makes key `key`'s partial file durable, checks it and gives it its final name: nothing cut
// short can pass for a key. Returns its record in the index.
RelinKeyEntry finish_key(const Run& run, const DiskSlot& disk, size_t disk_number, size_t key,
                         WrittenKey& written, Pieces& pieces) {
  const std::string name = key_file_name(key, run.generation);
  const std::string path = joined(disk.place.path, name);
  const std::string partial = path + kPartialSuffix;
  return naming_file(partial, [&] {
    confirm_key_file(partial, written, pieces.host);
    rename_into_place(disk.fd, name + kPartialSuffix, name, partial, path);
    run.written.add_key(disk.fd, key, true);
    RelinKeyEntry entry;
    // Relative to the set's directory when the disk lies in it, so that the set keeps working
    // when its directory is moved or copied whole; absolute otherwise.
    entry.file = recorded_key(disk, key, run.generation);
    entry.disk = static_cast<int32_t>(disk_number);
    entry.size = written.length;
    entry.crc32 = written.crc;
    return entry;
  });
}

// How many descriptors the process may hold, once its soft limit is raised as far as the hard
// one allows (up to a bound that no batch needs more of).
size_t open_files_allowed() {
  constexpr rlim_t kEnough = 65536;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  const rlim_t wanted = std::min(limit.rlim_max, kEnough);
  if (limit.rlim_cur < wanted) {
    struct rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<size_t>(std::min(limit.rlim_cur, kEnough));
}

// The keys of a set written by a few threads, each taking a lane of a disk directory's keys
// (whole directories when there are fewer threads than directories): its files a batch at a time,
// written and closed, then each synced, read back and renamed into place, and at last the
// directory's sync, which makes their names durable. Syncing a batch after writing it lets the file
// system flush many files together instead of one commit per file.
class KeyWriters {
 public:
  KeyWriters(const Run& run, const std::vector<DiskSlot>& disks, std::vector<RelinKeyEntry>& keys)
      : run_(run), disks_(disks), keys_(keys) {
    const GenerateOptions& options = run.options;
    const size_t n = disks.size();
    size_t threads = options.threads != 0 ? options.threads
                                          : std::min<size_t>(kDefaultWriters, kLanesPerDisk * n);
    threads = std::max<size_t>(std::min<size_t>(threads, options.keys), 1);
    // Lanes of one disk directory write its keys in turn; a thread takes one lane at a time.
    lanes_ = std::max<size_t>(threads / n, 1);
    threads_ = std::min(threads, n * lanes_);
    lanes_left_ = std::vector<std::atomic<size_t>>(n);
    for (auto& left : lanes_left_) left.store(lanes_);
    // Each file of a batch stays open until its sync: the batches of all writers together keep
    // well within the descriptors the process may hold.
    const size_t spare = open_files_allowed();
    batch_keys_ = std::clamp<size_t>(spare > 256 ? (spare - 256) / threads_ : 1, 1, kBatchKeys);
  }

  // Writes every key and syncs every disk directory; throws the first failure, once every
  // thread has stopped.
  void write_all() {
    std::vector<std::thread> threads;
    threads.reserve(threads_);
    struct Joiner {
      std::vector<std::thread>& threads;
      std::atomic<bool>& halt;
      ~Joiner() {
        if (std::uncaught_exceptions() > 0) halt.store(true);
        for (auto& thread : threads) {
          if (thread.joinable()) thread.join();
        }
      }
    } joiner{threads, halt_};
    try {
      for (size_t writer = 0; writer < threads_; ++writer)
        threads.emplace_back(&KeyWriters::work, this, writer);
    } catch (const std::system_error& e) {
      throw ToolError(run_.options.dir, std::string("cannot start a writer thread: ") + e.what());
    }
    {
      Progress progress("generate: keys", run_.options.keys);
      size_t shown = 0;
      const auto show = [&] {
        for (const size_t done = done_.load(); shown < done; ++shown) progress.step();
      };
      std::unique_lock<std::mutex> lock(mutex_);
      while (finished_ < threads.size()) {
        changed_.wait_for(lock, std::chrono::milliseconds(100));
        show();
      }
      show();
    }
    for (auto& thread : threads) thread.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void work(size_t writer) {
    try {
      Pieces pieces(run_.options.key_size, run_.options.dir);
      for (size_t lane = writer; lane < disks_.size() * lanes_; lane += threads_)
        write_lane(lane % disks_.size(), lane / disks_.size(), pieces);
    } catch (const Halted&) {
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      halt_.store(true);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
    changed_.notify_all();
  }

  // Lane `lane` of disk `d`: key d + N * lane, then every N * lanes keys after it.
  void write_lane(size_t d, size_t lane, Pieces& pieces) {
    const DiskSlot& disk = disks_[d];
    const size_t keys = run_.options.keys;
    const size_t step = disks_.size() * lanes_;
    const uint64_t file_bytes = run_.options.key_size + kGeneratedKeyPrefixSize;
    std::vector<size_t> batch;
    std::vector<std::string> recorded;
    std::vector<WrittenKey> written;
    for (size_t next = d + disks_.size() * lane; next < keys;) {
      batch.clear();
      recorded.clear();
      uint64_t batch_bytes = 0;
      for (; next < keys && batch.size() < batch_keys_ && batch_bytes < kBatchBytes; next += step) {
        batch.push_back(next);
        recorded.push_back(recorded_key(disk, next, run_.generation));
        batch_bytes += file_bytes;
      }
      check_going_on();
      run_.journal.add(recorded);
      written.clear();
      for (const size_t key : batch) written.push_back(write_key(run_, disk, key, pieces, halt_));
      for (size_t i = 0; i < batch.size(); ++i) {
        check_going_on();
        keys_[batch[i]] = finish_key(run_, disk, d, batch[i], written[i], pieces);
        done_.fetch_add(1);
      }
    }
    // Once every lane is done, every file of the directory has its final name: the names become
    // durable before the index may name them.
    if (lanes_left_[d].fetch_sub(1) == 1) sync_directory(disk.fd, disk.place.path);
  }

  // Throws Interrupted when a signal asked the run to stop, Halted when another writer failed.
  void check_going_on() const {
    poll_stop();
    if (halt_.load(std::memory_order_relaxed)) throw Halted{};
  }

  const Run& run_;
  const std::vector<DiskSlot>& disks_;
  std::vector<RelinKeyEntry>& keys_;
  size_t threads_ = 1;
  size_t lanes_ = 1;
  std::vector<std::atomic<size_t>> lanes_left_;  // per disk directory, the lanes still writing
  size_t batch_keys_ = 1;
  std::atomic<bool> halt_{false};
  std::atomic<size_t> done_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t finished_ = 0;
  std::exception_ptr failure_;
};

kesto::GaloisKeyIndex index_without_keys(const GenerateOptions& options,
                                         const std::vector<DiskSlot>& disks) {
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
  for (const auto& disk : disks) index.disk_paths.push_back(disk.place.recorded);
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
void keep_replaced_index(SetDirectory& set, const Run& run, const EarlierRuns& runs) {
  if (!runs.current) return;
  const std::string name = kRetainedPrefix + run.generation + kRetainedSuffix;
  const std::string path = set.path_of(name);
  if (::linkat(set.fd(), kIndexName, set.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    run.written.add(set.fd(), name);
    return;
  }
  const int error = errno;
  if (error == ENOENT) return;  // gone since it was read: there is nothing to keep
  if (error != EXDEV && error != EPERM && error != EMLINK && error != ENOTSUP)
    throw ToolError(path + ": cannot keep the replaced index: " + system_words(error));
  run.written.add(set.fd(), name);
  const auto replaced = index_at(set.path_of(kIndexName));
  if (!replaced) return;  // gone since it was read, or no index any more: there is nothing to keep
  if (kesto::commit_galois_key_index(path, *replaced).stage != kesto::IndexCommit::Stage::durable)
    throw ToolError(path + ": cannot keep the replaced index");
}

// Makes the names of the disk directories and of the directories made for them durable (the
// writers synced each disk directory itself after its files), and DIR's in its parent, before an
// index may name them.
void sync_set_directories(SetDirectory& set, const std::vector<DiskSlot>& disks,
                          const MadeDirectories& made) {
  std::set<std::string> parents;
  for (const auto& disk : disks) {
    const std::string folder = disk.place.inside ? disk.place.recorded : disk.place.path;
    if (const auto parent = parent_folder(folder)) parents.insert(*parent);
  }
  for (const auto& folder : made.made_folders()) {
    if (const auto parent = parent_folder(folder)) parents.insert(*parent);
  }
  parents.erase(std::string());  // DIR, synced below
  for (const auto& folder : parents) {
    const int fd = set.folder(folder);
    if (fd < 0) {
      throw ToolError(set.path_of(folder) +
                      ": cannot open the directory to sync it: " + system_words(errno));
    }
    sync_directory(fd, set.path_of(folder));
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
                                     const FileList& new_files) {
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
        if (lists(new_files, file) || lists(runs.current_files, file)) continue;
        const auto [folder, name] = split_file(file);
        const int fd = set.folder(folder);
        if (fd < 0) continue;  // gone, or no directory of the set's own: nothing to remove
        if (remove_file_at(fd, name)) {
          touched.insert(folder);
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
  for (const auto& folder : touched) {
    try {
      sync_directory(set.folder(folder), set.path_of(folder));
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

// Whether `folder` is one the index uses: one of its disk directories or a folder on the way to
// one.
bool used_by(const std::set<std::string>& index_folders, const std::string& folder) {
  for (const auto& used : index_folders) {
    if (used == folder) return true;
    const std::string within = folder == "/" ? folder : folder + "/";
    if (used.compare(0, within.size(), within) == 0) return true;
  }
  return false;
}

// What the run wrote, as the summary and the JSON document tell it.
struct Generated {
  std::string index_path;
  uint64_t bytes = 0;
  std::vector<uint64_t> disk_keys;
  std::vector<uint64_t> disk_bytes;
  double seconds = 0;
};

void print_generated(const GenerateOptions& options, const std::vector<DiskSlot>& disks,
                     const std::string& generation, const Generated& generated) {
  if (!options.json) {
    print_out("generated %s, %s, over %s in %s\n", counted(options.keys, "key").c_str(),
              counted(generated.bytes, "byte").c_str(),
              counted(disks.size(), "disk directory", "disk directories").c_str(),
              options.dir.c_str());
    print_out("index: %s\n", generated.index_path.c_str());
    return;
  }
  nlohmann::json doc;
  doc["dir"] = options.dir;
  doc["index"] = generated.index_path;
  doc["keys"] = options.keys;
  doc["bytes"] = generated.bytes;
  doc["key_size"] = options.key_size;
  doc["generation"] = generation;
  doc["seconds"] = generated.seconds;
  doc["disks"] = nlohmann::json::array();
  for (size_t d = 0; d < disks.size(); ++d) {
    doc["disks"].push_back({{"path", disks[d].place.path},
                            {"recorded", disks[d].place.recorded},
                            {"keys", generated.disk_keys[d]},
                            {"bytes", generated.disk_bytes[d]}});
  }
  print_document(std::move(doc), true);
}

// The run from the lock on: writes the keys, commits the index, removes what the set no longer
// needs and prints what it made.
int generate_set(const GenerateOptions& options, const std::vector<DiskPlace>& places,
                 NewFiles::Removal& removal) {
  const auto started = std::chrono::steady_clock::now();
  create_directory(options.dir);
  SetDirectory set(options.dir);
  const DirectoryLock lock(set.fd(), options.dir);
  const std::string target = index_target(options.dir);
  SetRecord record = parse_record(lock.record());
  EarlierRuns runs = earlier_runs(set);
  finish_interrupted_run(set, runs);
  poll_stop();

  MadeDirectories made(set, lock, record);
  const std::vector<DiskSlot> disks = open_disks(set, places, made);
  NewFiles written(options.keys);
  written.report_to(&removal);
  Journal journal(set, target, written);
  const Run run{options, next_generation(set, disks, runs, record), written, journal};
  written.set_generation(run.generation);
  kesto::GaloisKeyIndex index = index_without_keys(options, disks);
  index.relin_keys.resize(options.keys);
  KeyWriters(run, disks, index.relin_keys).write_all();

  read_current(set, runs);
  keep_replaced_index(set, run, runs);
  journal.close();
  sync_set_directories(set, disks, made);
  index_target(options.dir);  // still inside DIR, right before the rename
  poll_stop();
  const std::string index_path = set.path_of(kIndexName);
  const kesto::IndexCommit commit = kesto::commit_galois_key_index(index_path, index);
  if (commit.stage == kesto::IndexCommit::Stage::not_replaced)
    throw ToolError(index_path, "cannot write the key index" +
                                    (commit.reason.empty() ? std::string() : ": " + commit.reason));
  // From here on the new set is the set: nothing it or the set it replaced names is removed,
  // whatever fails, and a stop signal no longer undoes the run.
  written.commit();
  made.commit();
  std::string failure = commit.reason;
  if (commit.stage == kesto::IndexCommit::Stage::durable) {
    failure = remove_older_generations(set, runs, own_files_named(index, options.dir));
    // The directories made for the set that nothing uses any more, once their files are gone.
    const std::set<std::string> folders = own_folders(index, options.dir);
    remove_made_directories(
        set, record, [&folders](const std::string& folder) { return used_by(folders, folder); });
  }
  // The record is bookkeeping: a run that cannot write it leaves at most a directory behind.
  record.generation = run.generation;
  static_cast<void>(lock.write_record(record_text(record)));
  if (!failure.empty()) {
    throw ToolError(
        options.dir +
        ": the new key set is in place, but its durability could not be confirmed: " + failure);
  }

  Generated generated;
  generated.index_path = index_path;
  generated.disk_keys.assign(disks.size(), 0);
  generated.disk_bytes.assign(disks.size(), 0);
  for (const auto& key : index.relin_keys) {
    generated.bytes += key.size;
    generated.disk_keys[static_cast<size_t>(key.disk)] += 1;
    generated.disk_bytes[static_cast<size_t>(key.disk)] += key.size;
  }
  generated.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  print_generated(options, disks, run.generation, generated);
  // Sent while the lock is held, so that what a script reads is the set as this run left it,
  // before another run may change it.
  flush_out();
  return kExitOk;
}

// The line of a run that a signal stopped, once it has removed what it wrote.
void report_interrupted(const GenerateOptions& options, int signal,
                        const NewFiles::Removal& removal) {
  std::string reason = std::string("interrupted by ") + signal_name(signal) + "; ";
  if (removal.removed == 0 && removal.left == 0) {
    reason += "it had written no file yet, the key set there is as it was";
  } else {
    reason += "removed the " + counted(removal.removed, "file") + " it had written";
    if (removal.left != 0) {
      reason += ", " + counted(removal.left, "file") + " could not be (the next run removes " +
                (removal.left == 1 ? "it" : "them") + ")";
    } else {
      reason += ", the key set there is as it was";
    }
  }
  report_failure(options.dir, reason);
  if (options.json) {
    print_document({{"dir", options.dir},
                    {"interrupted", signal_name(signal)},
                    {"removed_files", removal.removed}},
                   false);
  }
}

}  // namespace

int run_generate(const GenerateOptions& requested) {
  GenerateOptions options = requested;
  options.dir = normal_path(requested.dir);
  const std::vector<DiskPlace> places = disk_places(options);
  check_free_space(options, places);
  const StopSignals signals;
  NewFiles::Removal removal;
  try {
    return generate_set(options, places, removal);
  } catch (const Interrupted& stop) {
    report_interrupted(options, stop.signal, removal);
    return 128 + stop.signal;
  }
}

}  // namespace kesto_tool
