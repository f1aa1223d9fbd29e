#include "common/io/keystore/durable_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include "common/io/detail/unique_fd.h"

namespace kesto {
namespace {

// What the file that replaces another takes over from the file there: its permissions, owner
// and group. A new file gets the permissions creating a file gives (0666 less the umask, which
// open() applies itself) and the process's owner and group.
struct Inherited {
  bool existing = false;
  mode_t mode = 0666;
  uid_t owner = 0;
  gid_t group = 0;
};

// The folder that holds `path`.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The links followed from a path to the file it names at most, as many as the kernel follows.
constexpr int kMaxLinkHops = 40;

// The file a replacement of `path` replaces: `path` itself, or, when that is a symbolic link, the
// file its chain of links ends at (which need not exist yet), so that the link stays a link and the
// file behind it is what changes. Empty when the chain does not end (a loop) or a link cannot
// be read.
std::string replaced_file(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) == sizeof target) return {};
    std::string link(target, static_cast<size_t>(n));
    // A relative link is relative to the folder of the link itself.
    if (link.front() == '/') {
      current = std::move(link);
    } else {
      current.erase(current.rfind('/') + 1);  // npos + 1 is 0: a link in the working folder
      current += link;
    }
  }
  return {};
}

// Whether `file` may be replaced: a regular file, whose permissions, owner and group go to
// `inherited`, or nothing yet. A directory, a FIFO or a device is no file to replace.
// Returns 0, or why not: the errno of the look, EISDIR for a directory, EINVAL for anything else
// that is not a regular file.
int replaceable(const std::string& file, Inherited& inherited) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISREG(status.st_mode)) return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  inherited = {true, static_cast<mode_t>(status.st_mode & 07777), status.st_uid, status.st_gid};
  return 0;
}

// Whether a change of ownership failed only because the process may not make it.
bool not_permitted(int error) { return error == EPERM || error == EINVAL; }

// A new file beside `target`, renamed over it by commit() and removed if it never is. The
// target stays as it was until the rename, which replaces it in one step.
class ReplacementFile {
 public:
  ReplacementFile(const std::string& target, const Inherited& inherited)
      : target_(target), folder_(folder_of(target)) {
    create(inherited.mode);
    if (fd_.valid() && inherited.existing && !take_over(inherited)) {
      error_ = errno;
      discard();
    }
  }
  ~ReplacementFile() {
    if (!committed_) discard();
  }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  bool is_open() const { return fd_.valid(); }
  // Why the file could not be made, when it is not open.
  int error() const { return error_; }
  // Whether the rename has put the new file in the target's place.
  bool committed() const { return committed_; }

  // Writes all of `text`, syncs and closes the file, then renames it over the target.
  // Returns 0, or the errno of the step that failed.
  int commit(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0 ? EIO : errno;
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd_.get()) != 0 || fd_.close() != 0) return errno;
    if (::rename(path_.c_str(), target_.c_str()) != 0) return errno;
    committed_ = true;
    // The rename is a change of the folder: only its sync makes the new name last.
    return sync_folder(folder_);
  }

 private:
  void create(mode_t mode) {
    static std::atomic<unsigned> counter{0};
    // O_EXCL: a name some other writer holds is never taken over, only skipped.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate =
          fmt::format("{}.tmp.{}.{}", target_, ::getpid(), counter.fetch_add(1));
      fd_ = rtio::detail::UniqueFd(
          ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      if (fd_.valid()) {
        path_ = std::move(candidate);
        return;
      }
      if (errno != EEXIST) {
        error_ = errno;
        return;
      }
    }
    error_ = EEXIST;
  }

  // Gives the new file the owner, group and permissions of the file it replaces. Owner and
  // group as far as the process may set them: failing both, the group alone (which an owner
  // may give to a group of its own), failing that, neither. Ownership first, since a change of
  // owner clears the set-user-ID and set-group-ID bits.
  bool take_over(const Inherited& inherited) {
    if (::fchown(fd_.get(), inherited.owner, inherited.group) != 0) {
      if (!not_permitted(errno)) return false;
      const uid_t keep_owner = static_cast<uid_t>(-1);
      if (::fchown(fd_.get(), keep_owner, inherited.group) != 0 && !not_permitted(errno))
        return false;
    }
    return ::fchmod(fd_.get(), inherited.mode) == 0;
  }

  void discard() {
    if (path_.empty()) return;
    fd_.reset();
    ::unlink(path_.c_str());
    path_.clear();
  }

  std::string target_;
  std::string folder_;
  std::string path_;
  rtio::detail::UniqueFd fd_;
  bool committed_ = false;
  int error_ = 0;
};

}  // namespace

int sync_folder(int folder_fd) noexcept { return ::fsync(folder_fd) == 0 ? 0 : errno; }

int sync_folder(const std::string& folder) noexcept {
  const auto fd = rtio::detail::UniqueFd::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd.valid()) return errno;
  return sync_folder(fd.get());
}

FileReplacement replace_file(const std::string& path, const std::string& text) {
  FileReplacement replacement;
  const std::string target = replaced_file(path);
  Inherited inherited;
  if (target.empty()) {
    replacement.error = ELOOP;
    return replacement;
  }
  if (const int refused = replaceable(target, inherited); refused != 0) {
    replacement.error = refused;
    return replacement;
  }
  std::optional<ReplacementFile> file;
  file.emplace(target, inherited);
  if (!file->is_open()) {
    replacement.error = file->error();
    return replacement;
  }
  const int error = file->commit(text);
  replacement.error = error;
  replacement.stage = error == 0          ? FileReplacement::Stage::durable
                      : file->committed() ? FileReplacement::Stage::replaced
                                          : FileReplacement::Stage::not_replaced;
  return replacement;
}

}  // namespace kesto
