/*
 * Turns the kernel's mount list into entries, picks the one that governs a path, and names the
 * options that keep cuFile from reading it directly. read_mount_table() hands each line to
 * parse_mountinfo_line(); the resulting vector is what mount_holding() searches, and one entry is
 * what gds_mount_warnings() judges. The order of the vector matters, because mount_holding()
 * settles ties by it. No results are kept between calls.
 */
#include "mount_table.h"

#include <fstream>
#include <sstream>

namespace kesto_tool {
namespace {

// mountinfo writes a space, tab, newline and backslash in a field as three octal digits.
std::string unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const auto is_octal = [&](size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    // The i + 3 bound keeps is_octal() inside the field, so a backslash too near the end is copied
    // as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(i + 1) && is_octal(i + 2) &&
        is_octal(i + 3)) {
      // \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space. The result is not scanned again, so \134040
      // becomes a backslash and the plain digits 040.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Whether `mount_point` contains `path`: equal to it, or a parent of it at a '/'.
bool contains_path(const std::string& mount_point, const std::string& path) {
  // The root needs its own case: for "/home" the general test below would want a '/' at index 1
  // and find 'h'.
  if (mount_point == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, mount_point.size(), mount_point) != 0) return false;
  // /mnt/a contains /mnt/a/x but not /mnt/ab, whose character at index 6 is 'b'.
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

}  // namespace

std::optional<MountEntry> parse_mountinfo_line(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  // Splitting comes before unescaping, so that a space written as \040 cannot break one field in
  // two.
  for (std::string field; in >> field;) fields.push_back(field);
  // ID, parent ID, major:minor, root, mount point, options, optional fields, "-", type, source,
  // super options.
  size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  // The shortest line accepted has nine fields: "-" at index 6, type at 7, source at 8. Without a
  // "-" the search runs off the end and the line is refused.
  if (fields.size() < 6 || separator + 2 >= fields.size()) return std::nullopt;
  MountEntry entry;
  entry.device = fields[2];
  entry.root = unescaped(fields[3]);
  entry.mount_point = unescaped(fields[4]);
  entry.mount_options = fields[5];
  entry.type = unescaped(fields[separator + 1]);
  entry.source = unescaped(fields[separator + 2]);
  if (separator + 3 < fields.size()) entry.super_options = unescaped(fields[separator + 3]);
  return entry;
}

std::vector<MountEntry> read_mount_table(const std::string& file) {
  std::vector<MountEntry> mounts;
  std::ifstream in(file);
  // A file that did not open fails the first getline(), which leaves the result empty; a line the
  // parser refuses is skipped.
  for (std::string line; std::getline(in, line);) {
    if (auto entry = parse_mountinfo_line(line)) mounts.push_back(*entry);
  }
  return mounts;
}

std::optional<MountEntry> mount_holding(const std::vector<MountEntry>& mounts,
                                        const std::string& path, const std::string& device) {
  const MountEntry* best = nullptr;
  const MountEntry* best_any = nullptr;
  for (const auto& mount : mounts) {
    if (!contains_path(mount.mount_point, path)) continue;
    // Mount points that contain the same path are nested, so the longer is the deeper. With >= a
    // later mount on the same point replaces the earlier one.
    if (best_any == nullptr || mount.mount_point.size() >= best_any->mount_point.size())
      best_any = &mount;
    if (mount.device == device &&
        (best == nullptr || mount.mount_point.size() >= best->mount_point.size()))
      best = &mount;
  }
  if (best == nullptr) best = best_any;
  if (best == nullptr) return std::nullopt;
  return *best;
}

bool has_option(const std::string& options, const std::string& option) {
  std::istringstream in(options);
  // Whole items are compared, so "ro" is not found in "errors=remount-ro".
  for (std::string item; std::getline(in, item, ',');) {
    if (item == option) return true;
  }
  return false;
}

std::vector<std::string> gds_mount_warnings(const MountEntry& mount) {
  // What the cuFile driver refuses to read directly, by file system and option.
  static const struct {
    const char* type;
    const char* option;
    const char* why;
  } kRefused[] = {
      {"ext4", "data=journal",
       "GPUDirect Storage reads ext4 only in ordered or writeback data mode; with journalled data "
       "cuFile carries every read through host memory (its compatibility mode) or fails it, and "
       "the kernel serves O_DIRECT reads there from the page cache"},
      {"ext3", "data=journal",
       "GPUDirect Storage reads ext3 only in ordered or writeback data mode; with journalled data "
       "cuFile carries every read through host memory (its compatibility mode) or fails it, and "
       "the kernel serves O_DIRECT reads there from the page cache"},
  };
  std::vector<std::string> warnings;
  for (const auto& refused : kRefused) {
    if (mount.type != refused.type) continue;
    // Either list may hold the option; found in both, it still gives one warning.
    if (has_option(mount.super_options, refused.option) ||
        has_option(mount.mount_options, refused.option)) {
      warnings.push_back(std::string(refused.option) + ": " + refused.why);
    }
  }
  return warnings;
}

}  // namespace kesto_tool
