#pragma once
// Unpacking a tar stream below one folder without ever writing outside it: the checks every
// entry passes (its path, a link's target, its type) and the copy of the accepted entries to
// the disk. Shared by the engine's model archives and the update package, which trust their
// archives for the same reason (a verified digest or signature) and to the same degree.

#include <string>
#include <string_view>

#include "common/result.hpp"

struct archive;
struct archive_entry;

namespace mirelo {

// A libarchive reader, freed with its owner.
struct ReadArchive {
    ReadArchive();
    ~ReadArchive();
    ReadArchive(const ReadArchive&) = delete;
    ReadArchive& operator=(const ReadArchive&) = delete;

    archive* a;
};

// libarchive's description of its last error, else the system's text for its errno.
std::string archive_error_text(archive* a);

// An entry path that stays below the destination: relative, with no ".." component anywhere.
bool is_contained_entry_path(std::string_view path);

// A symbolic link's target, read against the folder of the entry `entry_path`, stays below
// the destination: relative, and any ".." only at its start and never climbing above the top.
bool is_contained_link(std::string_view entry_path, std::string_view target);

enum class EntryVerdict { unpack, skip };

// Checks the entry and rewrites its path (and a hard link's target) below `base`, which ends
// in "/" and names a folder reached without links. Skipped: an absolute path or one with a
// ".."; a hard link whose target is not a regular file already unpacked below `base`; a
// symbolic link that is not is_contained_link; anything but a file, folder or link (device
// nodes, FIFOs, sockets). Set-user-ID, set-group-ID and sticky bits are dropped. `scratch` is reused from entry to entry and afterwards holds the
// entry's new path.
EntryVerdict place_tar_entry(archive_entry* entry, const std::string& base, std::string& scratch);

// Reads every entry of the opened reader and writes those place_tar_entry accepts below
// `base` (as above), with their modification times, the folders' ones included (also of
// folders that were already there). `disk_options`: further ARCHIVE_EXTRACT_ flags for the
// disk writer (ARCHIVE_EXTRACT_PERM to keep modes whatever the umask). Every file is flushed
// to the disk before the next entry. Errors: the reader's, the writer's (with the system's
// text for its cause, "Write failed: No space left on device") or the system's text; what was
// written so far stays, except a file whose data could not be written whole, which is
// removed. Any complaint of the disk writer ends the unpack, warnings included (libarchive
// reports a refused write as one), and so do its refusals (a path through a symbolic link)
// rather than skip the entry.
Result<> unpack_tar_entries(archive* reader, const std::string& base, int disk_options = 0);

}  // namespace mirelo
