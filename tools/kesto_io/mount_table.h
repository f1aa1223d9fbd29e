#pragma once

// The mounts of this process as /proc/self/mountinfo lists them, and what GPUDirect Storage
// makes of a mount's options: check names the file system that holds a directory, and warns
// about options under which cuFile will not read it directly.

#include <optional>
#include <string>
#include <vector>

namespace kesto_tool {

// One line of /proc/self/mountinfo, its escapes (\040 for a space, ...) undone.
struct MountEntry {
  std::string device;       // "major:minor" of the file system
  std::string root;         // the directory of the file system that is mounted here
  std::string mount_point;  // where it is mounted
  std::string mount_options;
  std::string type;  // "ext4", "xfs", "tmpfs", ...: the kernel's own name
  std::string source;
  std::string super_options;  // the file system's own options, "data=journal" among them
};

// One line of mountinfo; nothing for a line that is not one.
std::optional<MountEntry> parse_mountinfo_line(const std::string& line);

// Every mount this process sees, in the kernel's order; empty when the table cannot be read.
std::vector<MountEntry> read_mount_table(const std::string& file = "/proc/self/mountinfo");

// The mount that holds `path` (absolute, without symbolic links): of the mounts of file system
// `device` whose mount point contains the path, the deepest, and of equal ones the last, which
// covers the others. Without a mount of `device` there (a table from another namespace), the
// deepest of any device.
std::optional<MountEntry> mount_holding(const std::vector<MountEntry>& mounts,
                                        const std::string& path, const std::string& device);

// Whether the comma-separated `options` hold `option` ("data=journal", "ro") exactly.
bool has_option(const std::string& options, const std::string& option);

// One sentence per option of `mount` under which GPUDirect Storage does not read the file system
// directly, naming the option; none when there is no such option.
std::vector<std::string> gds_mount_warnings(const MountEntry& mount);

}  // namespace kesto_tool
