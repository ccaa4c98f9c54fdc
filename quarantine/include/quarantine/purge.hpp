#pragma once
// Purge: removes a stored session for good (its payload and, for a Cursor entry, its staged
// transcript folder) after proving the payload is still the verified copy. The entry folder and
// its manifest stay, in state `purged`.
//
// Runs on the window thread or the Cursor batch coordinator, never two at once; takes no lock.
// Named steps (current_platform().crash_point), in order:
//   purge.after_purging_manifest, purge.after_staged_removed, purge.after_payload_unlink,
//   purge.after_entry_dir_fsync
#include <optional>

#include "quarantine/errors.hpp"
#include "quarantine/manifest.hpp"

namespace kestrove {

// Works on the caller's copy of the manifest and never re-reads manifest.json. Accepts the states
// `quarantined` and `purging` (else NotExclusive); checks the manifest's paths before anything is
// written (validate_manifest_paths); writes `purging`; removes a staged folder that exists; then,
// unless the payload is already gone, checks that it is a regular file (ReparseOrLink) whose
// BLAKE3 digest equals the manifest's (VerifyFailed: nothing deleted) and removes it; flushes the
// entry folder and writes `purged`. Returns the manifest as last written.
// Left behind on failure: before the first write, nothing changed; after it, state `purging` with
// whatever was not yet removed. The entry folder and its manifest are never removed.
QResult<Manifest> purge(const fs::path& store_root, const Manifest& manifest);

// The recorded staged folder when it is set and exists (metadata read following links); none when
// it is unset or names nothing ("no such file or folder" only). Any other failure to read the
// metadata is Io: an unreadable folder is not a removed one.
QResult<std::optional<fs::path>> existing_staged_dir(const std::optional<fs::path>& staged);

}  // namespace kestrove
