#pragma once
// Taking the installation's archives apart with libarchive, always as one stream from the
// file: the uv tool out of its release archive, and a model archive (tar compressed with
// bzip2) into the models folder. Neither ever writes outside its destination.

#include <filesystem>

#include "common/result.hpp"

namespace mirelo::engine {

// Copies the entry named exactly like the platform's uv entry (the whole entry name, so a "uv"
// elsewhere in the archive is not taken) out of the uv archive (tar.gz or zip) into `dest`,
// mode 0755. The content goes to a new file of a unique name beside dest (dest + ".XXXXXX"),
// is flushed to the disk and renamed into place only once complete, so that an interrupted
// extraction or a power cut never leaves a partial executable that a later run would take as
// present; a failure removes the temporary file and leaves dest as it was.
// Errors: the system's text (opening the archive, creating the folder or the file),
// "uv 压缩包坏了：{}" (not an archive the reader knows, or broken before the entry),
// "uv 压缩包里没有 uv.exe：file not found in archive: {entry}" (the text is the same on every
// platform), "解 uv 失败：{}" (the reader's or the system's text while copying or renaming).
// Blocking.
Result<> extract_uv(const std::filesystem::path& archive, const std::filesystem::path& dest);

// Unpacks every entry of a tar.bz2 below `models` (created if missing): folders are created,
// files overwritten, modification times kept (of folders that were already there too).
// Skipped: an entry whose path is absolute or has a ".." component; a hard link whose target
// is, or whose target is not a regular file already below `models` (a symbolic link moved to
// another folder would point elsewhere); a symbolic link whose target is absolute or climbs
// out of `models` read against the link's folder, or has a ".." after a name (that name could
// itself be a link); and every entry that is not a file, folder or link (device nodes, FIFOs,
// sockets). Errors: the system's text when the archive cannot be opened, else
// "解模型失败（磁盘满了？）：{}" with the reader's, the writer's or the system's text; what was
// unpacked so far stays. A write the disk refuses or cuts short (a full disk) fails the unpack
// like any other error, and the file it was writing is removed rather than left padded out to
// its size, so the caller writes no marker and a later run unpacks again. The entries the
// disk writer itself refuses (a path through a symbolic link, "Cannot extract through
// symlink", for one) fail too: they end the whole unpack instead of being skipped, which is
// acceptable because a model archive is checked against its digest before it gets here, so
// only a broken or hostile catalogue reaches that.
// Blocking.
Result<> unpack_model_archive(const std::filesystem::path& archive, const std::filesystem::path& models);

}  // namespace mirelo::engine
