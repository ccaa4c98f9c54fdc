#pragma once
// Quarantine and permanent delete of file sessions (one ChatGPT / Codex or Claude Code JSON-lines
// file each), and the two file routines every store operation copies and hashes with.
//
// Thread use: every function may run on any thread; several calls run at once on the batch
// workers, each on its own session and its own new entry folder. No locks are taken; each call
// opens its own read-only connection to the ChatGPT / Codex state database.
//
// Named steps (current_platform().crash_point) of `quarantine_file_session`, in order:
//   quarantine.after_entry_dir, quarantine.after_source_hash, quarantine.after_payload_fsync,
//   quarantine.after_payload_hash, quarantine.after_preparing_manifest, quarantine.after_recheck,
//   quarantine.after_source_unlink, quarantine.after_source_dir_fsync,
//   quarantine.after_quarantined_manifest
// and of `delete_file_session_permanently`: delete.after_recheck, delete.after_unlink.
#include <string>

#include "platform/platform.hpp"
#include "quarantine/errors.hpp"
#include "quarantine/held_folder.hpp"
#include "quarantine/manifest.hpp"
#include "quarantine/session.hpp"
#include "quarantine/sqlite_db.hpp"

namespace kestrove {

// Moves a session file into a new entry of `store_root`/quarantine:
//   guard (NotExclusive; also for a record bound to Cursor's database, which is no session file
//   of its own) -> pin check -> identity check -> the session's folder opened and proved to be the
//   checked one (open_checked_folder) -> new operation id -> entry folder (0700, new, fsynced with
//   its parents) -> digest of the source -> copy to payload.jsonl (0600, fsynced) -> digest of the
//   copy (VerifyFailed on a mismatch) -> manifest `preparing` (recording the 0777 permission bits
//   the descriptor showed) -> pin and identity checks again ->
//   the last check at the name in the held folder -> the source is removed there and the folder
//   fsynced -> manifest `quarantined`.
// The source is read and removed only through the held folder. The device, inode and change time
// read from the digest's descriptor must be those of the copy's descriptor and of the name right
// before its removal; any difference is SourceChanged and the source stays.
// Returns the manifest as last written (state `quarantined`).
// Left behind on failure: before the entry folder, nothing; before the first manifest is written
// (a failed write of it included), nothing either: the entry folder this call made is removed
// with what it holds (the session file is still in place then); after it, a listed `preparing`
// entry with its verified payload while the session file stays in place; after the source was
// removed, the entry with its payload and a manifest still `preparing`. A process that dies before
// the first manifest leaves an unlisted entry folder.
QResult<Manifest> quarantine_file_session(const fs::path& store_root, const SessionRecord& record);

// Removes a session file without a copy, after the same guard, pin check and identity check; the
// removal is an unlink in the checked folder (held open), which is then fsynced.
// After a failure the file is either untouched or removed; no store entry is ever made.
QStatus delete_file_session_permanently(const SessionRecord& record);

// Refuses a ChatGPT / Codex session the assistant has pinned (CodexPinned), reading the ".codex"
// folder of the home folder: ".codex-global-state.json" ("pinned-thread-ids", 16 MiB at most) and
// then the highest-numbered state_N.sqlite. A malformed global state or an unusable state database
// fails (Json, Io, ReparseOrLink, Sqlite); an absent one pins nothing. Other agents pass at once.
QStatus ensure_codex_not_pinned(const SessionRecord& record);

// Whether one element of the JSON array is a string equal to `text`.
bool json_array_contains_string(std::string_view text, const nlohmann::json& array);

// "SELECT coalesce(is_pinned, 0) FROM threads WHERE id = ?1": true for a non-zero integer, false
// for zero or no row; any other outcome (a value that is not an integer included) is Sqlite.
QResult<bool> codex_thread_is_pinned(const SqliteDb& db, std::string_view session_id);

// Copies a regular file to a new file (0600; fails when the target exists), flushing the target to
// the disk before it returns. A failure (Io) leaves a partial target where it is.
QStatus copy_file_synced(const fs::path& source, const fs::path& target);

// The BLAKE3 digest (32 bytes) of a regular file as 64 lower-case hexadecimal digits, or Io.
QResult<std::string> blake3_file_hex(const fs::path& path);

// The same two routines with the source opened in a chosen mode (ReadNoFollow where a final link
// is refused anyway).
QResult<std::string> blake3_file_hex(const fs::path& path, OpenMode mode);
QStatus copy_file_synced(const fs::path& source, const fs::path& target, OpenMode source_mode);

// The same routines inside an open folder (the target created there with O_EXCL, the file hashed
// there without following a link).
QStatus copy_file_synced_at(const fs::path& source, OpenMode source_mode, int target_dir, std::string_view target_name);
QResult<std::string> blake3_file_hex_at(int dir_fd, std::string_view name);
// The digest of what is read from an open file, from its offset to its end.
QResult<std::string> blake3_fd_hex(int fd);

// Creates a folder and every missing parent (mode 0700); each created folder's parent is flushed
// so the new names survive a power cut. Io on failure; the folders made so far stay. An existing
// folder (or a link to one) is accepted.
QStatus create_directories_synced(const fs::path& path);

// Removes a file by name (its permission bits do not matter). Io on failure. Also used by purge.
QStatus remove_file_forced(const fs::path& path);

}  // namespace kestrove
