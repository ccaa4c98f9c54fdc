#pragma once
// Purge: removes a stored session for good (its payload and, for a Cursor entry, its staged
// transcript folder) after proving the payload is still the verified copy. The entry folder and
// its manifest stay, in state `purged`.
//
// Runs on the window thread or the Cursor batch coordinator. Holds the entry's lock
// (entry_lock.hpp) from before its first read of the entry to its end, so a purge or restore of the
// same entry in another window waits for it and then finds the state this one left.
// Named steps (current_platform().crash_point), in order:
//   purge.after_purging_manifest, purge.after_staged_removed, purge.after_payload_unlink,
//   purge.after_entry_dir_fsync
#include <optional>

#include "quarantine/errors.hpp"
#include "quarantine/manifest.hpp"

namespace kestrove {

// Works on the caller's copy of the manifest. Accepts the states `preparing`, `quarantined` and
// `purging` (else NotExclusive). Checks only what it removes, before anything is written: the
// payload name for the entry's kind, a recorded staged folder named ".krv-quarantine-" + the
// operation id, and the entry folder inside the store folder (OutsideAllowedRoot; Io when a folder
// does not resolve); the source and `allowed_root` play no part, so a purge works when the
// assistant's folder or the home folder is gone. Then takes the entry's lock and reads
// manifest.json again: a state on disk that is not one of the three (restored or purged by another
// window meanwhile), or a manifest that is not the listed entry any more (same_stored_entry), is
// NotExclusive, with nothing written; from here on the manifest on disk is the one used (a listing
// made while a quarantine was writing does not know its staged folder). Writes `purging`; removes
// a staged folder that exists (only when the manifest's projects folder is the one derived from
// the home folder now, else OutsideAllowedRoot); then reads the payload without following links:
// absent means already gone, a link, folder or special file is ReparseOrLink, and a regular file is
// removed only when its BLAKE3 digest equals the manifest's (VerifyFailed: the payload stays);
// removes a restore's leftover copy beside the transcript folder (remove_restore_leftover) or the
// session file (remove_file_restore_leftover); flushes the entry folder and writes `purged`. Returns the manifest as last written.
// Left behind on failure: before the first write, nothing changed; after it, state `purging` with
// whatever was not yet removed. The entry folder and its manifest are never removed.
QResult<Manifest> purge(const fs::path& store_root, const Manifest& manifest);

// The recorded staged folder when it is set and exists (metadata read following links); none when
// it is unset or names nothing ("no such file or folder" only). Any other failure to read the
// metadata is Io: an unreadable folder is not a removed one.
QResult<std::optional<fs::path>> existing_staged_dir(const std::optional<fs::path>& staged);

}  // namespace kestrove
