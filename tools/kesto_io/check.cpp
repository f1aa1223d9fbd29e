// kesto-io check: what this machine offers a key store, as the library sees it: the build and
// its device runtime, the cuFile library and driver, the ZOR_GDS_ENABLED switch, and for each
// directory its file system, whether O_DIRECT works there, its device and the transport that
// IoPolicy::auto_ gives a device read there, found by doing one.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <common/io/cufile_errors.h>
#include <common/io/cufile_loader.h>
#include <common/io/io_config.h>
#include <common/io/io_transport.h>
#include <common/io/version.h>

#include "commands.h"
#include "tool_support.h"

namespace kesto_tool {
namespace {

using nlohmann::json;

constexpr size_t kProbeBytes = 4096;  // one aligned block: what O_DIRECT asks for everywhere

// What statfs's f_type means, for the file systems a key store may meet.
std::string filesystem_name(long magic) {
  static const struct {
    unsigned long magic;
    const char* name;
  } kNames[] = {{0xEF53, "ext2/3/4"},   {0x01021994, "tmpfs"}, {0x58465342, "xfs"},
                {0x9123683E, "btrfs"},  {0x6969, "nfs"},       {0x794C7630, "overlayfs"},
                {0x9FA0, "proc"},       {0x62656572, "sysfs"}, {0x65735546, "fuse"},
                {0x2FC12FC1, "zfs"},    {0xF2F52010, "f2fs"},  {0xFF534D42, "cifs"},
                {0xFE534D42, "smb2"},   {0x858458F6, "ramfs"}, {0x73717368, "squashfs"},
                {0x0BD00BD0, "lustre"}, {0x47504653, "gpfs"},  {0x19830326, "beegfs"},
                {0x00C36400, "ceph"},   {0x4D44, "vfat"},      {0x2011BAB0, "exfat"},
                {0x5346544E, "ntfs"},   {0x01021997, "9p"}};
  for (const auto& entry : kNames) {
    if (entry.magic == static_cast<unsigned long>(magic)) return entry.name;
  }
  char text[40];
  std::snprintf(text, sizeof text, "unknown (0x%lX)", static_cast<unsigned long>(magic));
  return text;
}

// A scratch file of one block in a directory, removed with its owner.
class ProbeFile {
 public:
  explicit ProbeFile(const std::string& dir) : path_(dir + "/.kesto-io-check.XXXXXX") {
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) throw ToolError(dir + ": cannot be written: " + system_words(errno));
    const std::vector<char> block(kProbeBytes, 'k');
    const bool written =
        ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    const int error = errno;
    ::close(fd);
    if (!written) {
      ::unlink(path_.c_str());
      throw ToolError(dir + ": cannot be written: " + system_words(error != 0 ? error : EIO));
    }
  }
  ~ProbeFile() { ::unlink(path_.c_str()); }
  ProbeFile(const ProbeFile&) = delete;
  ProbeFile& operator=(const ProbeFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct DirectIo {
  bool works = false;
  std::string error;  // why not: "open: Invalid argument", "read: ..."
};

// Opens the probe file with O_DIRECT and reads its block into aligned memory.
DirectIo try_direct_io(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return {false, "open: " + system_words(errno)};
  void* buffer = nullptr;
  if (::posix_memalign(&buffer, kProbeBytes, kProbeBytes) != 0) {
    ::close(fd);
    return {false, "no aligned memory for the read"};
  }
  const ssize_t got = ::pread(fd, buffer, kProbeBytes, 0);
  const int error = errno;
  std::free(buffer);
  ::close(fd);
  if (got == static_cast<ssize_t>(kProbeBytes)) return {true, {}};
  return {false, got < 0 ? "read: " + system_words(error)
                         : "read: " + std::to_string(got) + " bytes of 4096"};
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
    choice = {"error", with_system_words(e.what())};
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

json directory_report(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    throw ToolError(dir + (errno == ENOENT ? std::string(": does not exist")
                                           : ": cannot be examined: " + system_words(errno)));
  }
  if (!S_ISDIR(st.st_mode)) throw ToolError(dir + ": not a directory");
  struct statfs fs {};
  const bool typed = ::statfs(dir.c_str(), &fs) == 0;
  const ProbeFile probe(dir);
  const DirectIo direct = try_direct_io(probe.path());
  const AutoChoice choice = auto_choice(probe.path());
  json entry = {
      {"path", dir},
      {"filesystem", typed ? filesystem_name(static_cast<long>(fs.f_type)) : "unknown"},
      {"o_direct", direct.works},
      {"device", std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev))},
      {"auto", choice.transport},
      {"reason", auto_reason(choice)}};
  if (!direct.works) entry["o_direct_error"] = direct.error;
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
  for (const auto& dir : doc.at("directories")) {
    print_out(
        "%s: %s, O_DIRECT %s, device %s, auto: %s (%s)\n",
        dir.at("path").get<std::string>().c_str(), dir.at("filesystem").get<std::string>().c_str(),
        dir.at("o_direct").get<bool>()
            ? "works"
            : ("refused (" + dir.at("o_direct_error").get<std::string>() + ")").c_str(),
        dir.at("device").get<std::string>().c_str(), dir.at("auto").get<std::string>().c_str(),
        dir.at("reason").get<std::string>().c_str());
  }
}

}  // namespace

int run_check(const CheckOptions& options) {
  json directories = json::array();
  for (const auto& dir : options.dirs) directories.push_back(directory_report(dir));
  const json doc = {{"version", KESTO_IO_VERSION},
                    {"library_version", rtio::version()},
                    {"device_runtime", rtio::device_runtime()},
                    {"emulated", std::string(rtio::device_runtime()) == "emulated"},
                    {"cufile", cufile_report()},
                    {"driver", driver_report()},
                    {"zor_gds_enabled", switch_report()},
                    {"directories", directories}};
  if (options.json) {
    print_out("%s\n", doc.dump(2, ' ', false, json::error_handler_t::replace).c_str());
  } else {
    print_text(doc);
  }
  return kExitOk;
}

}  // namespace kesto_tool
