#pragma once
// The file identity, the containment rule and the path checks that every write of the store relies
// on. The checks only read; the writes that follow them go through held_folder.hpp.
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "quarantine/errors.hpp"
#include "quarantine/session.hpp"

namespace kestrove {

// FileIdentity from metadata read without following a final link.
FileIdentity identity_from_meta(const FileMeta& meta);
// The metadata of the path itself; a folder, link, FIFO, socket or device is ReparseOrLink.
QResult<FileIdentity> file_identity(const fs::path& path);

// The link test on metadata read without following a final link.
enum class ExpectKind : std::uint8_t { File, Folder };
QStatus check_link_test(const FileMeta& meta, ExpectKind expect);

// Component-wise, byte-exact: `path` lies inside `root` (both already canonical).
bool path_is_inside(const fs::path& canonical_path, const fs::path& canonical_root);
// Canonical form through the platform; none when it cannot be made.
std::optional<fs::path> canonical_or_none(const fs::path& path);

// The checks below only read, hold no state and may run on any thread. Each reports its first
// failing step. The kinds are a contract: a root that is gone (or cannot be made canonical) is
// OutsideAllowedRoot, a checked path that is gone is Io, a changed size or time is SourceChanged.

// A file session's source is still what the scan saw: the canonical allowed root exists; the
// source is a regular file (ReparseOrLink), lies inside the root (OutsideAllowedRoot) and is its
// own canonical form, so no link lies on its way (ReparseOrLink); size and last-write millisecond
// are unchanged (SourceChanged).
QStatus verify_source_unchanged(const SessionRecord& record);
// Cursor's global database is unchanged: the folder exists, the database is a regular file inside
// it with the expected size and time, and its write-ahead log is as it was at the scan (absent
// then and now, or present with the same identity; an empty log counts as absent both times).
QStatus verify_cursor_db_unchanged(const FileIdentity& expected_database, const CursorStoreContext& context);
// The identity of "state.vscdb-wal" in the folder now: none when it does not exist (ENOENT or
// ENOTDIR only) or is an empty regular file (a read-only open of a WAL database leaves one behind
// and it holds no frames). Other failures are Io; a folder, link, FIFO or device is ReparseOrLink.
QResult<std::optional<FileIdentity>> cursor_wal_identity_now(const fs::path& global_storage_root);
// The relative path as text with "/" separators (names made lossy), or OutsideAllowedRoot for an
// empty path, a root, or a ".." component, also one that only appears once "\" became "/".
QResult<std::string> relative_path_string(const fs::path& relative);
// A staged transcript folder: a real folder (ReparseOrLink) inside the projects root whose name
// begins with ".krv-quarantine-" (OutsideAllowedRoot).
QStatus validate_staged_dir(const fs::path& staged, const fs::path& projects_root);
// The nearest existing ancestor of the target (the target itself is not examined) lies inside the
// root; no existing ancestor, or no root, is OutsideAllowedRoot.
QStatus validate_target_within_root(const fs::path& target, const fs::path& root);
// A transcript folder: a real folder inside the projects root, named exactly like the session id,
// whose parent is named "agent-transcripts".
QStatus validate_transcript_dir(const fs::path& folder, const fs::path& projects_root, std::string_view session_id);

inline constexpr std::string_view kStagedPrefix = ".krv-quarantine-";

}  // namespace kestrove
