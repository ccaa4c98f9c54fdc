#pragma once
// The store's layout and the manifest that describes each stored session.
//
// Inside a store root: "quarantine"/<operation id>/ holds "manifest.json" (plus "manifest.json.tmp"
// during or after a failed write) and one payload, "payload.jsonl" (file sessions) or
// "cursor-session.sqlite" (Cursor sessions). Entry folders and manifests are never removed.
// Each manifest write holds the entry's lock (entry_lock.hpp), so writers of one entry in two
// processes take turns; workers write manifests of different entries at once. Readers take no lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarantine/errors.hpp"
#include "quarantine/session.hpp"
#include "quarantine/store_time.hpp"

namespace kestrove {

class EntryLock;

inline constexpr std::string_view kStoreFolderName = "quarantine";
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kManifestTempName = "manifest.json.tmp";
// A longer manifest is invalid (those written here are a few KiB).
inline constexpr std::size_t kManifestSizeLimit = 1048576;
inline constexpr std::string_view kFilePayloadName = "payload.jsonl";
inline constexpr std::string_view kCursorPayloadName = "cursor-session.sqlite";
inline constexpr std::string_view kRestorePrefix = ".krv-restore-";
inline constexpr std::string_view kStoreRootFolderName = "Kestrove";
// The Json text of a path that cannot be written into a manifest.
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";
// The permission bits a manifest records of a session file: owner, group and others only.
inline constexpr std::uint32_t kRecordedPermissionBits = 0777;

enum class ManifestState : std::uint8_t { Preparing = 0, Quarantined = 1, Purging = 2, Purged = 3, Restored = 4 };
inline constexpr std::size_t kManifestStateCount = 5;
// "preparing", "quarantined", "purging", "purged", "restored".
std::string_view manifest_state_name(ManifestState state);

struct CursorManifestData {
  fs::path database;
  fs::path global_storage_root;
  fs::path projects_root;
  std::optional<fs::path> transcript_dir;
  std::optional<fs::path> staged_transcript_dir;
  friend bool operator==(const CursorManifestData&, const CursorManifestData&) = default;
};

// Fields in declaration order, which is also the key order of manifest.json.
struct Manifest {
  std::uint32_t schema_version = 1;
  Uuid operation_id;
  UtcTime created_at;
  std::optional<UtcTime> restored_at;
  ManifestState state = ManifestState::Preparing;
  AgentSource agent = AgentSource::Codex;
  std::string session_id;
  std::string title;
  std::string project_label;
  std::optional<fs::path> project_path;
  bool pinned = false;
  fs::path source;
  fs::path allowed_root;
  std::optional<std::uint64_t> source_modified_millis;
  // The session file's permission bits (the 0777 bits of its mode) at quarantine; a restore gives
  // them back. None for Cursor entries and for entries stored before they were recorded, which
  // restore with the store's own 0600.
  std::optional<std::uint32_t> source_permissions;
  std::optional<std::uint64_t> session_modified_millis;
  std::uint64_t bytes = 0;
  std::string blake3;
  std::string payload;
  std::optional<CursorManifestData> cursor;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The exact text of manifest.json without its final line feed: two-space indent, all 19 keys,
// nulls written; "source_permissions" follows "source_modified_millis" only when it is recorded (a
// manifest without it reads and writes as before). Json "path contains invalid UTF-8 characters"
// for a path that is not valid UTF-8.
QResult<std::string> manifest_json_text(const Manifest& manifest);

// Reads a manifest by the strict rules: required keys, no key twice (at any level), exact integer
// types, state and agent as a name or {"name": null}, RFC 3339 times, no byte-order mark, only
// white space after the object, no NUL byte. "source_permissions" may be missing or null; given,
// it is an integer from 0 to 511 (0777), as it is written. Linear in the text's size. Errors are
// Json, with line and column where the parser has one.
QResult<Manifest> parse_manifest(std::string_view text);

// Writes "manifest.json.tmp" in the entry folder as a new file (O_CREAT|O_EXCL|O_NOFOLLOW, mode
// 0600), flushes it, renames it over "manifest.json" (an atomic replace) and flushes the entry
// folder. A leftover manifest.json.tmp is never written through (it may be a hard link to a file
// elsewhere): its name is removed first, or, when there is no manifest.json, it is renamed to
// manifest.json, which the listing then reads as it read the leftover.
// The first form takes the entry's lock itself and waits while another process holds it; an
// operation that already holds the lock passes it (taking it again would wait for ever).
// Io or Json. After a failure the old manifest.json is unchanged and a partial or complete
// manifest.json.tmp may remain; nothing is rolled back.
QStatus write_manifest(const fs::path& entry_dir, const Manifest& manifest);
QStatus write_manifest(const EntryLock& lock, const Manifest& manifest);

// The manifests of a store root, newest first by created_at (equal times keep the listing order).
// Never fails: an unlistable store folder gives an empty list, an unreadable or invalid entry is
// left out. An entry without an openable manifest.json is read from manifest.json.tmp.
std::vector<Manifest> list_quarantine(const fs::path& store_root);

// <local application data>/Kestrove, else "Kestrove" in the platform's private temporary folder;
// none when neither can be had. Computes only; creates nothing.
std::optional<fs::path> default_store_root();

// store_root/"quarantine" and store_root/"quarantine"/<id>, not made canonical.
fs::path store_folder(const fs::path& store_root);
fs::path entry_folder(const fs::path& store_root, const Uuid& id);

// The checks that keep a manifest's values from steering a write, made by restore and purge before
// they touch anything. Returns the canonical entry folder:
// - no path of the manifest holds a NUL byte (the system would stop reading it there, so a check
//   would see another path than the one used) (OutsideAllowedRoot);
// - `payload` is "payload.jsonl" for ChatGPT / Codex and Claude Code entries and
//   "cursor-session.sqlite" for Cursor entries, and a Cursor entry is exactly one with a `cursor`
//   part (OutsideAllowedRoot);
// - the store folder and the entry folder can be made canonical (Io), and the entry folder lies
//   inside the store folder (OutsideAllowedRoot);
// - a file entry: its `source` ends in ".jsonl" and canonical(`allowed_root`) equals the canonical
//   form of one of its source's roots derived from the home folder now (OutsideAllowedRoot);
// - a Cursor entry: `database`, `global_storage_root` and `projects_root` equal the paths derived
//   from the known folders, and a recorded `staged_transcript_dir` is named exactly
//   ".krv-quarantine-" + the operation id (OutsideAllowedRoot).
// Only reads.
QResult<fs::path> validate_manifest_paths(const Manifest& manifest, const fs::path& store_root);

}  // namespace kestrove
