#include "quarantine/entry_lock.hpp"

#include <string>

namespace kestrove {
namespace {

constexpr std::size_t kLockedReadBuffer = 8 * 1024;

QResult<std::string> read_bounded(FileHandle& file) {
  std::string text;
  char buffer[kLockedReadBuffer];
  for (;;) {
    auto n = current_platform().read(file.fd(), buffer, sizeof buffer);
    if (!n) return fail_errno(n.error().code);
    if (*n == 0) return text;
    if (text.size() + *n > kManifestSizeLimit) return fail(QuarantineError::json("manifest is larger than 1 MiB"));
    text.append(buffer, *n);
  }
}

// Opens a manifest file only when its metadata shows a regular file within the size limit, so no
// FIFO or device is opened and no oversized file is read.
QResult<FileHandle> open_manifest_checked(const fs::path& path) {
  auto meta = current_platform().stat(path);
  if (!meta) return fail_errno(meta.error().code);
  if (!meta->is_regular()) return fail(ErrorKind::ReparseOrLink);
  if (meta->size > kManifestSizeLimit) return fail(QuarantineError::json("manifest is larger than 1 MiB"));
  auto file = FileHandle::open(path, OpenMode::Read);
  if (!file) return fail_errno(file.error().code);
  return std::move(*file);
}

}  // namespace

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
  auto file = open_manifest_checked(path_ / kManifestFileName);
  if (!file) file = open_manifest_checked(path_ / kManifestTempName);
  if (!file) return fail(file.error());
  auto text = read_bounded(*file);
  if (!text) return fail(text.error());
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
