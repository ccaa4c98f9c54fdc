/*
 * Serializes work on one store entry by taking an exclusive lock on its directory descriptor, and
 * rereads the entry's manifest under that lock. acquire_in_store resolves the real paths of the
 * store and the entry and requires the entry to lie inside the store before it locks.
 * begin_locked_restore locks first, then rereads the manifest and matches its identity against the
 * listed copy. A Restored entry goes back to the caller with a copy of its manifest; any other
 * entry has its paths validated first.
 */
#include "quarantine/entry_lock.hpp"

#include <string>

#include "quarantine/strict_json.hpp"

namespace kestrove {

QResult<EntryLock> EntryLock::acquire(const fs::path& entry_dir) {
  auto dir = FileHandle::open_dir(entry_dir);
  if (!dir) return fail_errno(dir.error().code);
  // The locked descriptor is moved into the EntryLock, so the lock travels with the returned
  // object.
  if (auto locked = current_platform().lock_exclusive(dir->fd()); !locked) return fail_errno(locked.error().code);
  return EntryLock(entry_dir, std::move(*dir));
}

QResult<EntryLock> EntryLock::acquire_in_store(const fs::path& store_root, const Uuid& id) {
  Platform& platform = current_platform();
  auto store = platform.realpath(store_folder(store_root));
  if (!store) return fail_errno(store.error().code);
  // realpath resolves links, so an entry that is a link to somewhere outside the store fails the
  // containment check below.
  auto entry = platform.realpath(*store / id.str());
  if (!entry) return fail_errno(entry.error().code);
  if (!path_is_inside(*entry, *store)) return fail(ErrorKind::OutsideAllowedRoot);
  return acquire(*entry);
}

QResult<Manifest> EntryLock::read_manifest() const {
  // The listing's rules: metadata before any open, the same size limit. The temporary file is
  // read when manifest.json cannot be opened or is over the limit.
  auto text = read_small_file(path_ / kManifestFileName, kManifestSizeLimit, "manifest");
  // A Read-stage failure means the file was opened but reading failed, and it gets no fallback;
  // open or size failures try the temporary file.
  if (!text && text.error().stage != SmallFileFailure::Stage::Read) {
    text = read_small_file(path_ / kManifestTempName, kManifestSizeLimit, "manifest");
  }
  if (!text) return fail(text.error().error);
  return parse_manifest(*text);
}

bool same_stored_entry(const Manifest& listed, const Manifest& on_disk) {
  // Cursor fields are compared only when both manifests have them; having them on only one side is
  // a mismatch.
  if (listed.cursor.has_value() != on_disk.cursor.has_value()) return false;
  if (listed.cursor && (listed.cursor->database != on_disk.cursor->database ||
                        listed.cursor->projects_root != on_disk.cursor->projects_root ||
                        listed.cursor->transcript_dir != on_disk.cursor->transcript_dir)) {
    return false;
  }
  // State, timestamps and title are not compared, so an entry whose state moved on since the
  // listing still counts as the same.
  return listed.operation_id == on_disk.operation_id && listed.agent == on_disk.agent &&
         listed.session_id == on_disk.session_id && listed.source == on_disk.source &&
         listed.allowed_root == on_disk.allowed_root && listed.payload == on_disk.payload &&
         listed.blake3 == on_disk.blake3;
}

QResult<LockedRestore> begin_locked_restore(const fs::path& store_root, const Manifest& listed) {
  auto lock = EntryLock::acquire_in_store(store_root, listed.operation_id);
  if (!lock) return fail(lock.error());
  auto current = lock->read_manifest();
  if (!current) return fail(current.error());
  // A purged entry is refused before the identity check.
  if (current->state == ManifestState::Purged) return fail(ErrorKind::AlreadyPurged);
  if (!same_stored_entry(listed, *current)) return fail(ErrorKind::NotExclusive);
  auto entry = lock->path();
  // An already restored entry is returned with a copy of its manifest as the done value, and its
  // paths are not validated.
  if (current->state == ManifestState::Restored) {
    Manifest done = *current;
    return LockedRestore{std::move(*lock), std::move(entry), std::move(done), std::move(*current)};
  }

  // Nothing from the manifest is used before it is checked.
  auto checked = validate_manifest_paths(*current, store_root);
  if (!checked) return fail(checked.error());
  // The path the manifest validates to must be the very folder that is locked.
  if (*checked != entry) return fail(ErrorKind::OutsideAllowedRoot);
  return LockedRestore{std::move(*lock), std::move(entry), std::nullopt, std::move(*current)};
}

}  // namespace kestrove
