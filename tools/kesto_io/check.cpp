// kesto-io check: what this machine offers a key store, as the library sees it: the build and
// its device runtime, the cuFile library and driver, the ZOR_GDS_ENABLED switch, and for each
// directory what GPUDirect Storage cares about there: the file system by name and its mount
// options, the alignment direct I/O needs, the device, and the transport that IoPolicy::auto_
// gives a device read there, found by doing one.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <common/io/cufile_errors.h>
#include <common/io/cufile_loader.h>
#include <common/io/io_config.h>
#include <common/io/io_transport.h>
#include <common/io/version.h>

#include "commands.h"
#include "json_report.h"
#include "mount_table.h"
#include "tool_support.h"

namespace kesto_tool {
namespace {

using nlohmann::json;

constexpr size_t kProbeBytes = 4096;  // one aligned block: what O_DIRECT asks for everywhere
constexpr size_t kSmallBlock = 512;   // the sector that 512-byte devices read directly

// What statfs's f_type means, for the file systems a key store may meet: the name check gives
// when the mount table does not tell (ext2, ext3 and ext4 share one magic number).
std::string filesystem_name(long magic) {
  static const struct {
    unsigned long magic;
    const char* name;
  } kNames[] = {{0xEF53, "ext2/3/4"},    {0x01021994, "tmpfs"},     {0x58465342, "xfs"},
                {0x9123683E, "btrfs"},   {0x6969, "nfs"},           {0x794C7630, "overlayfs"},
                {0x9FA0, "proc"},        {0x62656572, "sysfs"},     {0x65735546, "fuse"},
                {0x2FC12FC1, "zfs"},     {0xF2F52010, "f2fs"},      {0xFF534D42, "cifs"},
                {0xFE534D42, "smb2"},    {0x858458F6, "ramfs"},     {0x73717368, "squashfs"},
                {0x0BD00BD0, "lustre"},  {0x47504653, "gpfs"},      {0x19830326, "beegfs"},
                {0x00C36400, "ceph"},    {0x4D44, "vfat"},          {0x2011BAB0, "exfat"},
                {0x5346544E, "ntfs"},    {0x01021997, "9p"},        {0x27E0EB, "cgroup"},
                {0x63677270, "cgroup2"}, {0x1CD1, "devpts"},        {0x64626720, "debugfs"},
                {0x74726163, "tracefs"}, {0x73636673, "securityfs"}};
  for (const auto& entry : kNames) {
    if (entry.magic == static_cast<unsigned long>(magic)) return entry.name;
  }
  char text[40];
  std::snprintf(text, sizeof text, "unknown (0x%lX)", static_cast<unsigned long>(magic));
  return text;
}

// File systems that show the kernel's own state rather than store files: no key store can live
// on one, whatever its permissions say.
bool is_kernel_filesystem(const std::string& type) {
  static const char* const kKernel[] = {
      "proc",   "sysfs", "cgroup",   "cgroup2", "devpts", "debugfs",     "tracefs",  "securityfs",
      "pstore", "bpf",   "configfs", "fusectl", "mqueue", "binfmt_misc", "efivarfs", "autofs"};
  for (const char* kernel : kKernel) {
    if (type == kernel) return true;
  }
  return false;
}

// Where a directory lives: its file system by name and the mount it is reached through.
struct Location {
  std::string filesystem;
  std::optional<MountEntry> mount;
};

Location locate(const std::string& dir, const struct stat& st) {
  Location where;
  char resolved[PATH_MAX];
  const std::string canonical = ::realpath(dir.c_str(), resolved) != nullptr ? resolved : dir;
  const std::string device =
      std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  where.mount = mount_holding(read_mount_table(), canonical, device);
  if (where.mount && !where.mount->type.empty()) {
    where.filesystem = where.mount->type;
    return where;
  }
  struct statfs fs {};
  where.filesystem =
      ::statfs(dir.c_str(), &fs) == 0 ? filesystem_name(static_cast<long>(fs.f_type)) : "unknown";
  return where;
}

// Why no scratch file could be made in a directory `where` tells of, as the reason that says
// it cannot be tested.
std::string cannot_test(const Location& where, int error) {
  std::string why;
  if (is_kernel_filesystem(where.filesystem)) {
    why = "it is on " + where.filesystem +
          ", a file system of the kernel's own state, not storage: no file can be made there";
  } else if (error == EROFS) {
    why = "its file system is mounted read-only, so no scratch file can be made there";
  } else {
    why = "no scratch file can be made there";
  }
  return "cannot be tested: " + why + " (" + system_words(error) + ")";
}

// A scratch file of one block in a directory, removed with its owner.
class ProbeFile {
 public:
  ProbeFile(const std::string& dir, const Location& where)
      : path_(dir + "/.kesto-io-check.XXXXXX") {
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) throw ToolError(dir, cannot_test(where, errno));
    const std::vector<char> block(kProbeBytes, 'k');
    errno = 0;
    const bool written =
        ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    const int error = errno;
    ::close(fd);
    if (!written) {
      ::unlink(path_.c_str());
      throw ToolError(dir, cannot_test(where, error != 0 ? error : EIO));
    }
  }
  ~ProbeFile() { ::unlink(path_.c_str()); }
  ProbeFile(const ProbeFile&) = delete;
  ProbeFile& operator=(const ProbeFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One O_DIRECT read of `length` bytes at `offset`, into memory aligned to `length` and no more:
// a device whose logical block is larger than `length` refuses it.
struct DirectRead {
  bool works = false;
  std::string error;  // why not: "open: Invalid argument", "read: ..."
};

DirectRead direct_read(const std::string& path, size_t offset, size_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return {false, "open: " + system_words(errno)};
  void* block = nullptr;
  if (::posix_memalign(&block, 2 * kProbeBytes, 2 * kProbeBytes) != 0) {
    ::close(fd);
    return {false, "no aligned memory for the read"};
  }
  // Memory aligned to `length` exactly, not to anything larger.
  auto* buffer = static_cast<char*>(block) + (length < kProbeBytes ? length : 0);
  const ssize_t got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
  const int error = errno;
  std::free(block);
  ::close(fd);
  if (got == static_cast<ssize_t>(length)) return {true, {}};
  return {false, got < 0 ? "read: " + system_words(error)
                         : "read: " + std::to_string(got) + " bytes of " + std::to_string(length)};
}

// The alignment direct I/O needs: the kernel's own figures where statx gives them
// (STATX_DIOALIGN, Linux 6.1 on), and in any case what a 512-byte and a 4 KiB O_DIRECT read do.
struct DirectIo {
  DirectRead small;  // 512 bytes at offset 512, memory aligned to 512
  DirectRead block;  // 4096 bytes at offset 0, memory aligned to 4096
  bool from_statx = false;
  uint32_t offset_alignment = 0;  // of file offsets and lengths; 0: no direct I/O
  uint32_t memory_alignment = 0;
};

DirectIo direct_io(const std::string& path) {
  DirectIo io;
  io.small = direct_read(path, kSmallBlock, kSmallBlock);
  io.block = direct_read(path, 0, kProbeBytes);
#ifdef STATX_DIOALIGN
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_DIOALIGN, &sx) == 0 &&
      (sx.stx_mask & STATX_DIOALIGN) != 0 && sx.stx_dio_offset_align != 0) {
    io.from_statx = true;
    io.offset_alignment = sx.stx_dio_offset_align;
    io.memory_alignment = sx.stx_dio_mem_align;
    return io;
  }
#endif
  const uint32_t found = io.small.works ? kSmallBlock : io.block.works ? kProbeBytes : 0;
  io.offset_alignment = found;
  io.memory_alignment = found;
  return io;
}

json direct_io_json(const DirectIo& io) {
  json out = {{"offset_alignment", io.offset_alignment},
              {"memory_alignment", io.memory_alignment},
              {"alignment_from", io.from_statx ? "statx" : "reads"},
              {"read_512", io.small.works},
              {"read_4096", io.block.works}};
  if (!io.small.works) out["read_512_error"] = io.small.error;
  if (!io.block.works) out["read_4096_error"] = io.block.error;
  return out;
}

struct AutoChoice {
  std::string transport;  // transport_name() after one device read, or "error"
  std::string reason;
};

// What one device read of the probe file through `transport` showed. Without device memory
// (a toolkit build on a machine without a driver) the factory's choice is told untried; a GDS
// transport calls itself "gds(fallback)" until a transfer went through cuFile, so it is "gds".
AutoChoice device_read_through(rtio::IoTransport& transport, const std::string& path) {
  std::unique_ptr<DeviceMemory> memory;
  try {
    memory = std::make_unique<DeviceMemory>(kProbeBytes, path);
  } catch (const ToolError& e) {
    const std::string name = transport.transport_name();
    return {name == "gds(fallback)" ? "gds" : name,
            std::string("chosen, but no device read could be tried: ") + e.what()};
  }
  const bool read = transport.read_gpu(memory->get(), 0, kProbeBytes);
  AutoChoice choice{transport.transport_name(), transport.fallback_reason()};
  if (!read)
    choice.reason = "a device read failed" + (choice.reason.empty() ? "" : ": " + choice.reason);
  return choice;
}

// The library's own answer: a device read of the probe file through open_reader with
// IoPolicy::auto_. The library's fallback warning for the scratch file is not shown: the
// reason is the report.
AutoChoice auto_choice(const std::string& path) {
  const auto logger = spdlog::default_logger();
  const auto level = logger->level();
  logger->set_level(spdlog::level::err);
  AutoChoice choice;
  try {
    auto transport = rtio::open_reader(path, rtio::IoLoc::device, rtio::IoPolicy::auto_);
    choice = device_read_through(*transport, path);
  } catch (const std::exception& e) {
    choice = {"error", in_tool_words(e.what())};
  }
  logger->set_level(level);
  return choice;
}

// Why the factory's choice is what it is, when the transport itself has no reason to give.
std::string auto_reason(const AutoChoice& choice) {
  if (!choice.reason.empty()) return choice.reason;
  if (choice.transport == "gds" || choice.transport == "gds+mt") {
    return "the cuFile driver is open and O_DIRECT works here";
  }
  if (rtio::gds_env_enabled() == 0) return "ZOR_GDS_ENABLED turns GPUDirect Storage off";
  return rtio::gds_driver_available()
             ? "GPUDirect Storage could not serve this file"
             : "no cuFile driver is open, so host-staged I/O serves device reads";
}

json mount_json(const std::optional<MountEntry>& mount) {
  if (!mount) return nullptr;
  return {{"point", mount->mount_point},
          {"source", mount->source},
          {"root", mount->root},
          {"options", mount->mount_options},
          {"super_options", mount->super_options}};
}

json directory_report(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    throw ToolError(dir, errno == ENOENT ? std::string("does not exist")
                                         : "cannot be examined: " + system_words(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw ToolError(dir, "not a directory");
  const Location where = locate(dir, st);
  const ProbeFile probe(dir, where);
  const DirectIo direct = direct_io(probe.path());
  const AutoChoice choice = auto_choice(probe.path());
  json warnings = json::array();
  if (where.mount) {
    for (const auto& warning : gds_mount_warnings(*where.mount)) warnings.push_back(warning);
  }
  json entry = {
      {"path", dir},
      {"filesystem", where.filesystem},
      {"o_direct", direct.block.works},
      {"device", std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev))},
      {"auto", choice.transport},
      {"reason", auto_reason(choice)},
      {"mount", mount_json(where.mount)},
      {"direct_io", direct_io_json(direct)},
      {"warnings", warnings}};
  if (!direct.block.works) entry["o_direct_error"] = direct.block.error;
  return entry;
}

json cufile_report() {
  const rtio::CuFileProbeReport& probe = rtio::cufile_probe_report();
  json attempts = json::array();
  for (const auto& attempt : probe.attempts) {
    json tried = {{"name", attempt.name}, {"opened", attempt.opened}};
    if (!attempt.opened) tried["error"] = attempt.error;
    attempts.push_back(tried);
  }
  return {{"found", !probe.library_path.empty()},
          {"path", probe.library_path},
          {"loaded", probe.loaded},
          {"attempts", attempts},
          {"missing_symbols", probe.missing_symbols}};
}

json driver_report() {
  const bool open = rtio::gds_driver_available();
  const int status = rtio::gds_driver_open_status();
  json driver = {{"open", open}, {"status", status}};
  if (status >= 0) {
    driver["result"] = rtio::cufile_error_text(status);
  } else {
    driver["result"] = "not tried: no complete cuFile library was loaded";
  }
  return driver;
}

json switch_report() {
  const char* value = std::getenv("ZOR_GDS_ENABLED");
  const int setting = rtio::gds_env_enabled();
  const char* effect =
      setting < 0 ? "device transfers use GPUDirect Storage where the cuFile driver opens, else "
                    "host staging"
      : setting == 0
          ? "GPUDirect Storage is off: every device transfer is host-staged, whatever the policy"
          : "GPUDirect Storage is demanded: device transfers fail where the cuFile driver is not "
            "open";
  return {{"value", value != nullptr ? json(value) : json(nullptr)},
          {"switch", setting},
          {"effect", effect}};
}

// "4096 bytes" or "none".
std::string alignment_words(const json& bytes) {
  const auto n = bytes.get<uint32_t>();
  return n == 0 ? std::string("none") : std::to_string(n) + " bytes";
}

std::string read_words(const json& io, const char* which) {
  const std::string key = std::string("read_") + which;
  return io.at(key).get<bool>() ? "works"
                                : "refused (" + io.at(key + "_error").get<std::string>() + ")";
}

// The lines of one directory: where it is mounted, what direct I/O needs there, any warning,
// and last its summary line.
void print_directory(const json& dir) {
  const std::string path = dir.at("path").get<std::string>();
  const std::string filesystem = dir.at("filesystem").get<std::string>();
  const json& mount = dir.at("mount");
  if (!mount.is_null()) {
    std::string super = mount.at("super_options").get<std::string>();
    print_out("%s: %s on %s, mounted at %s with %s%s\n", path.c_str(), filesystem.c_str(),
              mount.at("source").get<std::string>().c_str(),
              mount.at("point").get<std::string>().c_str(),
              mount.at("options").get<std::string>().c_str(),
              super.empty() ? "" : ("; file system options " + super).c_str());
  }
  const json& io = dir.at("direct_io");
  const bool statx = io.at("alignment_from") == "statx";
  print_out(
      "%s: direct I/O alignment: %s of file offset and length, %s of memory (%s); "
      "512-byte O_DIRECT read %s, 4 KiB read %s\n",
      path.c_str(), alignment_words(io.at("offset_alignment")).c_str(),
      alignment_words(io.at("memory_alignment")).c_str(), statx ? "statx" : "found by reading",
      read_words(io, "512").c_str(), read_words(io, "4096").c_str());
  for (const auto& warning : dir.at("warnings")) {
    print_out("%s: warning: %s\n", path.c_str(), warning.get<std::string>().c_str());
  }
  const bool direct = dir.at("o_direct").get<bool>();
  const std::string o_direct =
      direct ? "works (" + std::to_string(io.at("offset_alignment").get<uint32_t>()) +
                   "-byte alignment)"
             : "refused (" + dir.at("o_direct_error").get<std::string>() + ")";
  print_out("%s: %s, O_DIRECT %s, device %s, auto: %s (%s)\n", path.c_str(), filesystem.c_str(),
            o_direct.c_str(), dir.at("device").get<std::string>().c_str(),
            dir.at("auto").get<std::string>().c_str(), dir.at("reason").get<std::string>().c_str());
}

void print_text(const json& doc) {
  print_out("kesto-io %s, libKesto_io %s\n", KESTO_IO_VERSION,
            doc.at("library_version").get<std::string>().c_str());
  print_out("device runtime: %s\n",
            device_runtime_words(doc.at("device_runtime").get<std::string>()).c_str());
  const json& cufile = doc.at("cufile");
  if (cufile.at("found").get<bool>()) {
    print_out("cuFile: %s%s\n", cufile.at("path").get<std::string>().c_str(),
              cufile.at("loaded").get<bool>() ? "" : " (incomplete: entry points missing)");
  } else {
    for (const auto& attempt : cufile.at("attempts")) {
      print_out("cuFile: %s not opened: %s\n", attempt.at("name").get<std::string>().c_str(),
                attempt.value("error", std::string()).c_str());
    }
  }
  for (const auto& missing : cufile.at("missing_symbols")) {
    print_out("cuFile: missing %s\n", missing.get<std::string>().c_str());
  }
  const json& driver = doc.at("driver");
  print_out("cuFile driver: %s, %s\n", driver.at("open").get<bool>() ? "open" : "not open",
            driver.at("result").get<std::string>().c_str());
  const json& setting = doc.at("zor_gds_enabled");
  const std::string value = setting.at("value").is_null()
                                ? "unset"
                                : "\"" + setting.at("value").get<std::string>() + "\"";
  print_out("ZOR_GDS_ENABLED: %s; %s\n", value.c_str(),
            setting.at("effect").get<std::string>().c_str());
  for (const auto& dir : doc.at("directories")) print_directory(dir);
}

}  // namespace

int run_check(const CheckOptions& options) {
  // A directory that cannot be examined is one line; the others are still reported.
  json directories = json::array();
  bool all_examined = true;
  for (const auto& dir : options.dirs) {
    try {
      directories.push_back(directory_report(dir));
    } catch (const ToolError& error) {
      report_failure(failure_of(error));
      all_examined = false;
    }
  }
  json doc = {{"version", KESTO_IO_VERSION},
              {"library_version", rtio::version()},
              {"device_runtime", rtio::device_runtime()},
              {"emulated", std::string(rtio::device_runtime()) == "emulated"},
              {"cufile", cufile_report()},
              {"driver", driver_report()},
              {"zor_gds_enabled", switch_report()},
              {"directories", directories}};
  if (options.json) {
    print_document(std::move(doc), all_examined);
  } else {
    print_text(doc);
  }
  return all_examined ? kExitOk : kExitFailure;
}

}  // namespace kesto_tool
