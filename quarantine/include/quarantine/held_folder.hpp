#pragma once
// Work below a folder that was proved to be the checked one and is held open. Everything below it
// is opened, created, renamed and removed relative to a descriptor, one name at a time, and no link
// is ever followed: a folder swapped for a link after the checks is removed as a link or refused,
// never entered. The file restore, the Cursor restore, the Cursor quarantine and purge all use
// these.
//
// Thread use: any thread; nothing is shared.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "quarantine/errors.hpp"
#include "quarantine/path_checks.hpp"

namespace kestrove {

// Opens a folder the checks just found inside `root` (O_DIRECTORY|O_NOFOLLOW) and proves that the
// descriptor is that folder: with the descriptor held, the folder's canonical form lies inside the
// canonical root and has the descriptor's device and inode. Writes that must land in the checked
// folder then go relative to it, so a folder swapped for a link later is never entered.
// A link (or no folder) at the name, or a folder other than the one opened, is ReparseOrLink; a
// root that cannot be made canonical, or a folder outside it, OutsideAllowedRoot; other failures Io.
QResult<FileHandle> open_checked_folder(const fs::path& folder, const fs::path& root);

// The folder `name` in the held folder, opened without following a link at the name: a link or
// anything else that is not a folder is ReparseOrLink; other failures Io.
QResult<FileHandle> open_folder_at(int dir_fd, std::string_view name);
// A new folder `name` (0700) in the held folder, opened as above. An existing name is Io (EEXIST).
QResult<FileHandle> make_folder_at(int dir_fd, std::string_view name);

// Whether the entry `name` of the held folder is still the folder that `held_fd` holds (not a link,
// the same device and inode).
bool folder_is_at(int dir_fd, std::string_view name, int held_fd);

// Whether the path (links followed, as a root may be reached) still names the folder `held_fd` holds:
// a checked folder that was moved away since it was opened no longer does.
bool folder_is_named(const fs::path& folder, int held_fd);

// POSIX seconds and nanoseconds of a last-write time.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// Creates `name` in the held folder as a new file (O_CREAT|O_EXCL|O_NOFOLLOW, 0600), writes all of
// `contents`, sets its last-write time when one is given and its permission bits when they are
// given (else it stays 0600), flushes it and closes it. Io on failure; a partial file stays.
QStatus write_new_file_at(int dir_fd, std::string_view name, std::string_view contents,
                          const std::optional<FileTime>& modified,
                          const std::optional<std::uint32_t>& permissions = std::nullopt);

// One entry met by `walk_folder_at`: the open folder holding it, its name there, its path below the
// walked folder with "/" separators, and its metadata (a link is reported as a link).
struct HeldEntry {
  int dir_fd;
  std::string_view name;
  const std::string& relative;
  const FileMeta& meta;
};

// Visits every entry below the held folder depth first, in listing order, each folder before what
// it holds. Folders are entered by opening them at their name without following a link, and only
// when the opened folder is the one the listing's metadata showed (else ReparseOrLink). A folder
// that cannot be listed or an entry whose metadata cannot be read is Io; a failing visitor ends the
// walk with its error. Nesting deeper than 256 folders is Io (ELOOP).
QStatus walk_folder_at(int folder_fd, const std::function<QStatus(const HeldEntry&)>& visit);

// Removes `name` of the held folder with everything below it: files and links are unlinked (a link
// as a link, its target untouched), folders are opened at their name without following a link,
// emptied through that descriptor and then removed. A name that turns into something else while it
// is removed (a folder swapped for a link) is looked at again, a few times, and then Io. A name that
// is already gone is success.
QStatus remove_tree_at(int dir_fd, std::string_view name);

}  // namespace kestrove
