#pragma once
// One writer per store entry. Restore, purge and the manifest writer hold an exclusive advisory
// lock (flock) on the entry folder, so two windows of the program never interleave the writes of
// one entry. An operation takes the lock once and makes all its manifest writes under it: a second
// lock on another descriptor of the same folder would wait for the first, even in this process.
// The lock is advisory: it orders this program's writers, nothing else.
#include "platform/platform.hpp"
#include "quarantine/errors.hpp"
#include "quarantine/manifest.hpp"
#include "quarantine/path_checks.hpp"

namespace kestrove {

class EntryLock {
 public:
  // Opens the entry folder (a final link is refused) and waits until its lock is had. Io.
  static QResult<EntryLock> acquire(const fs::path& entry_dir);
  // The entry folder of `id` in a store root, made canonical, then locked: the store folder and the
  // entry folder must resolve (Io) and the entry must lie inside the store folder
  // (OutsideAllowedRoot).
  static QResult<EntryLock> acquire_in_store(const fs::path& store_root, const Uuid& id);

  // The folder as it was opened (canonical when it came from acquire_in_store).
  const fs::path& path() const { return path_; }

  // The entry's manifest as it is on disk now, by the listing's rule: manifest.json, or
  // manifest.json.tmp only when manifest.json cannot be opened. A file over 1 MiB is not a
  // manifest. Io when neither opens, Json when the text is not a valid manifest.
  QResult<Manifest> read_manifest() const;

 private:
  EntryLock(fs::path path, FileHandle dir) : path_(std::move(path)), dir_(std::move(dir)) {}

  fs::path path_;
  FileHandle dir_;  // the lock ends when this closes
};

// Whether a manifest read under the entry's lock is still the entry a listing showed: the same
// operation, session, source, payload and digest. Only the state and the recorded staged folder
// change while an entry lives, and those are taken from the disk.
bool same_stored_entry(const Manifest& listed, const Manifest& on_disk);

// The start every restore shares. The entry's lock is taken (this process is then the entry's one
// writer) and its manifest read again: another window may have purged or restored it meanwhile,
// and the state on disk decides (purged: AlreadyPurged; restored: `done` holds the manifest on
// disk and nothing is to be done). A manifest on disk that is not the listed entry any more gives
// NotExclusive. Then its paths are checked and its entry folder must be the locked one
// (OutsideAllowedRoot). The restore goes on from `manifest`, the one on disk: a listing made while
// a quarantine was still writing does not know where it staged the transcripts.
struct LockedRestore {
  EntryLock lock;
  fs::path entry;                // the canonical entry folder inside the store folder
  std::optional<Manifest> done;  // set when the entry is already restored
  Manifest manifest;             // as read under the lock
};
QResult<LockedRestore> begin_locked_restore(const fs::path& store_root, const Manifest& listed);

}  // namespace kestrove
