#pragma once
// The store's one restore operation: puts a stored session back where it came from and marks its
// entry `restored`. The entry folder, its payload and its manifest stay in the store.
//
// Thread use: the caller's thread (the window thread). The file branch holds the entry's lock
// (entry_lock.hpp) from before its first read of the entry to its end, so a restore or purge of the
// same entry in another window waits for it and then finds the state this one left.
//
// Named steps (current_platform().crash_point) of the file branch, in order:
//   restore.after_parent_dirs, restore.after_tmp_copy, restore.after_tmp_mode (only when the entry
//   records permission bits), restore.after_tmp_mtime, restore.after_rename,
//   restore.after_target_dir_fsync, restore.after_restored_manifest
#include "platform/platform.hpp"
#include "quarantine/errors.hpp"
#include "quarantine/manifest.hpp"

namespace kestrove {

// Common entry: a Cursor entry runs the Cursor-running probe first (CursorRunning,
// CursorStateUnknown); `purged` is AlreadyPurged; `restored` comes back unchanged without touching
// anything. `preparing`, `quarantined` and `purging` go on: a file entry to the file branch, a
// Cursor entry to the Cursor branch (restore_cursor_entry, cursor_store.hpp).
//
// File branch: takes the entry's lock and reads manifest.json again; the state on disk decides: an
// entry purged meanwhile is AlreadyPurged, one restored meanwhile comes back as it is on disk, with
// nothing touched. Then nothing taken from the manifest steers a write until it is checked
// (payload name, entry folder inside the store folder and the one locked, allowed root one of the
// source's own roots, a ".jsonl" source); the payload must still match its digest; the target is never overwritten, not even
// when it appears between the last check and the rename (the rename itself refuses an existing
// target). After the containment checks the target's folder is opened once and proved to be the
// checked folder (open_checked_folder); the copy, its attributes, the rename, the flush and every
// removal then act relative to that descriptor. The copy is written there as
// ".krv-restore-<id>.tmp", verified, given the session file's recorded permission bits (without
// them it keeps the store's 0600) and its old last-write time, and only then renamed into place;
// the folder is made durable before `restored` is written. A regular file of the temporary name is
// what an earlier restore of this entry left behind and is removed first; a folder or a link of
// that name is RestoreTargetExists.
//
// A target that already exists is never written. When it is exactly the stored copy (a quarantine
// that stopped before it removed the session, a restore that stopped after its rename) the entry
// ends `restored` all the same: the target must lie in the checked folder, held open, be a regular
// file there (a link, a folder or a FIFO is not, and is not opened), and read by handle it must
// have the payload's size and the entry's digest, the payload itself verified first. The entry's
// own leftover temporary file beside it goes, and the folder is flushed before `restored` is
// written. Any other target, or one that cannot be read, is RestoreTargetExists, untouched.
//
// Failure leaves: before the parent folders are made, nothing; then the folders made; a leftover
// temporary file only when its copy, its hashing or the rename failed (the next restore of the
// entry removes it); after the rename, the session in place and the manifest in its old state
// (the next restore then finds the stored copy in place and ends the entry).
// The caller's manifest is never changed; on success the written manifest is returned.
QResult<Manifest> restore(const fs::path& store_root, const Manifest& manifest);


// ".krv-restore-<operation id>.tmp" beside the target.
fs::path restore_temp_path(const fs::path& target, std::string_view operation_id_text);

// A file entry's leftover temporary copy (restore_temp_path of its source) is a copy of the
// payload, so a purge removes it with the payload: only a regular file of that name, by handle in
// the source's folder proved inside the allowed root, and only when the manifest's paths pass the
// restore's checks (validate_manifest_paths); anything else is left as it is, and a folder that is
// gone means nothing to do. Io only when the removal or the flush fails.
QStatus remove_file_restore_leftover(const fs::path& store_root, const Manifest& manifest);

}  // namespace kestrove
