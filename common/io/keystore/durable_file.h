#pragma once

// Writes that must survive a crash or a power cut: a file replaced whole (its new text written to
// a temporary file beside it, synced, renamed over it, and its folder synced), and the sync of a
// folder, which makes the names created, renamed or removed in it durable. The one home of these
// steps for the index writer and for the kesto-io tool.

#include <string>

#include "common/io/export.h"

namespace kesto {

// fsync of the folder itself; 0, or the errno of the open or the sync that failed. Allocates
// nothing, so that it can follow a step that cannot be undone.
[[nodiscard]] KESTO_IO_API int sync_folder(const std::string& folder) noexcept;
// The same for a folder the caller holds open.
[[nodiscard]] KESTO_IO_API int sync_folder(int folder_fd) noexcept;

// How far a replace_file() got.
struct FileReplacement {
  enum class Stage {
    not_started,   // nothing was written: the file there is no regular file, its links do not
                   // end, or no temporary file could be made beside it (`error` says why)
    not_replaced,  // a temporary file was made and is gone again; the file there is as it was
    replaced,      // the new text is in place, but the folder's sync after the rename failed
    durable,       // in place and synced, folder included
  };
  Stage stage = Stage::not_started;
  int error = 0;  // the errno of the step that failed; 0 when durable
};

// Replaces the file at `path` by one that holds `text`, so that a crash or a power cut at any
// moment leaves the old file or the new one, whole. The text goes to a temporary file beside the
// file it replaces (PATH.tmp.PID.N, created exclusively, so that no other writer's file is taken
// over), which takes that file's permissions, and its owner and group as far as the process may
// set them (another user's file becomes this user's, in the old group when this user belongs to
// it; a new file gets what creating a file gives). The temporary file is written, synced, closed
// and renamed over the old one, and its folder is synced after the rename. When `path` is a
// symbolic link, the file its links lead to is the one replaced (created when it is not there
// yet), beside it and in its folder: the links stay as they are. A file put in place of the
// target between the checks and the rename is replaced all the same. Until the rename, every
// failure removes the temporary file again. Throws std::bad_alloc when memory runs out, and then
// only before the rename; nothing else. May run on many threads at once for different files.
[[nodiscard]] KESTO_IO_API FileReplacement replace_file(const std::string& path,
                                                        const std::string& text);

}  // namespace kesto
