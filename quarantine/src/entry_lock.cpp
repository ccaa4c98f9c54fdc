#include "quarantine/entry_lock.hpp"

#include <string>

#include "quarantine/strict_json.hpp"

namespace kestrove {

QResult<EntryLock> EntryLock::acquire(const fs::path& entry_dir) {
  auto dir = FileHandle::open_dir(entry_dir);
  if (!dir) return fail_errno(dir.error().code);
  if (auto locked = current_platform().lock_exclusive(dir->fd()); !locked) return fail_errno(locked.error().code);
  return EntryLock(entry_dir, std::move(*dir));
}

QResult<EntryLock> EntryLock::acquire_in_store(const fs::path& store_root, const Uuid& id) {
  Platform& platform = current_platform();
  auto store = platform.realpath(store_folder(store_root));
  if (!store) return fail_errno(store.error().code);
  auto entry = platform.realpath(*store / id.str());
  if (!entry) return fail_errno(entry.error().code);
  if (!path_is_inside(*entry, *store)) return fail(ErrorKind::OutsideAllowedRoot);
  return acquire(*entry);
}

QResult<Manifest> EntryLock::read_manifest() const {
  // The listing's rules: metadata before any open, the same size limit. The temporary file is
  // read when manifest.json cannot be opened or is over the limit.
  auto text = read_small_file(path_ / kManifestFileName, kManifestSizeLimit, "manifest");
  if (!text && text.error().stage != SmallFileFailure::Stage::Read) {
    text = read_small_file(path_ / kManifestTempName, kManifestSizeLimit, "manifest");
  }
  if (!text) return fail(text.error().error);
  return parse_manifest(*text);
}

QResult<LockedRestore> begin_locked_restore(const fs::path& store_root, const Manifest& manifest) {
  auto lock = EntryLock::acquire_in_store(store_root, manifest.operation_id);
  if (!lock) return fail(lock.error());
  auto current = lock->read_manifest();
  if (!current) return fail(current.error());
  if (current->state == ManifestState::Purged) return fail(ErrorKind::AlreadyPurged);
  auto entry = lock->path();
  if (current->state == ManifestState::Restored) return LockedRestore{std::move(*lock), std::move(entry), std::move(*current)};

  // Nothing from the manifest is used before it is checked.
  auto checked = validate_manifest_paths(manifest, store_root);
  if (!checked) return fail(checked.error());
  if (*checked != entry) return fail(ErrorKind::OutsideAllowedRoot);
  return LockedRestore{std::move(*lock), std::move(entry), std::nullopt};
}

}  // namespace kestrove
