#include "quarantine/restore.hpp"

#include <cerrno>

#include "quarantine/cursor_probe.hpp"
#include "quarantine/cursor_store.hpp"
#include "quarantine/entry_lock.hpp"
#include "quarantine/file_store.hpp"
#include "quarantine/store_time.hpp"

namespace kestrove {

namespace {

// "Exists" for the target checks: metadata readable with links followed.
bool path_exists(const fs::path& path) { return static_cast<bool>(current_platform().stat(path)); }

void remove_ignoring_errors(int dir, std::string_view name) { (void)current_platform().unlink_at(dir, name); }

// A ".krv-restore-<id>.tmp" left by an earlier restore of this entry that died or failed after it
// made the file: the name is this entry's alone and the copy is made with O_EXCL, so a regular file
// there is ours and goes. Anything else of that name (a folder, a link) was put there by someone
// else and is left alone. Unreadable metadata counts as absent: the exclusive create decides then.
QStatus remove_leftover_temp(int dir, std::string_view name) {
  Platform& p = current_platform();
  auto meta = p.lstat_at(dir, name);
  if (!meta) return {};
  if (!meta->is_regular()) return fail(ErrorKind::RestoreTargetExists);
  if (auto ok = p.unlink_at(dir, name); !ok && ok.error().code != ENOENT) return fail_errno(ok.error().code);
  return {};
}

// The old last-write time as POSIX seconds and nanoseconds, when it fits a FILETIME.
struct PosixTime {
  std::int64_t seconds;
  std::int64_t nanoseconds;
};
std::optional<PosixTime> restorable_mtime(std::uint64_t millis) {
  // millis * 10,000 + the 1601 offset must fit a signed 64-bit FILETIME; else nothing is set.
  constexpr std::uint64_t kMaxMillis =
      (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(kFiletimeUnixEpoch)) / 10000;
  if (millis > kMaxMillis) return std::nullopt;
  return PosixTime{static_cast<std::int64_t>(millis / 1000), static_cast<std::int64_t>(millis % 1000) * 1000000};
}

// Gives the temporary copy (before it is renamed into place) the session file's permission bits
// and its old last-write time, each when there is one, and flushes it.
QStatus set_copy_attributes(int dir, std::string_view tmp, const std::optional<std::uint32_t>& permissions,
                            const std::optional<PosixTime>& t) {
  if (!permissions && !t) return {};
  Platform& p = current_platform();
  auto fd = p.open_at(dir, tmp, OpenMode::ReadWrite);
  if (!fd) return fail_errno(fd.error().code);
  FileHandle file(*fd);
  if (permissions) {
    if (auto ok = p.set_mode(file.fd(), *permissions & kRecordedPermissionBits); !ok) {
      return fail_errno(ok.error().code);
    }
    p.crash_point("restore.after_tmp_mode");
  }
  if (t) {
    if (auto ok = p.set_mtime(file.fd(), t->seconds, t->nanoseconds); !ok) return fail_errno(ok.error().code);
  }
  if (auto ok = p.fsync(file.fd()); !ok) return fail_errno(ok.error().code);
  if (auto ok = file.close(); !ok) return fail_errno(ok.error().code);
  return {};
}

// Whether the file at `name` in the held folder is exactly the stored copy: a regular file (a link,
// a folder or a FIFO is not, and is never opened), read by handle without following a link, of the
// payload's size and with the entry's digest. Any doubt, an error reading it included, is no.
bool holds_stored_copy(int dir, std::string_view name, std::uint64_t payload_size, const std::string& digest) {
  Platform& p = current_platform();
  auto meta = p.lstat_at(dir, name);
  if (!meta || !meta->is_regular() || meta->size != payload_size) return false;
  auto fd = p.open_at(dir, name, OpenMode::ReadNoFollow);
  if (!fd) return false;
  FileHandle file(*fd);
  // The very file the name showed, not one swapped in between.
  auto opened = p.fstat(file.fd());
  if (!opened || opened->device != meta->device || opened->inode != meta->inode || opened->size != payload_size) {
    return false;
  }
  auto read = blake3_fd_hex(file.fd());
  return read && *read == digest;
}

// The restore's own leftover temporary copy beside a session already in place: a regular file of
// that name only, anything else is left alone. Its removal is not needed for the restore, so a
// failure is ignored (a purge can no longer take it once the entry is `restored`).
void remove_leftover_temp_if_ours(int dir, std::string_view name) {
  Platform& p = current_platform();
  auto meta = p.lstat_at(dir, name);
  if (meta && meta->is_regular()) (void)p.unlink_at(dir, name);
}

// A target as this program records it: absolute, without "." or ".." steps that could lead the
// folder creation somewhere the containment check did not look.
bool is_plain_absolute(const fs::path& path) {
  if (!path.is_absolute()) return false;
  for (const auto& part : path.relative_path()) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

// The end of a restore whose target already exists: when it holds exactly the stored copy (the
// payload was verified before), nothing is written to it and the entry becomes `restored`; any
// other target, or one that cannot be proved to be the copy, is RestoreTargetExists as before.
QResult<Manifest> finish_in_place(const EntryLock& lock, const Manifest& manifest, const fs::path& parent,
                                  std::uint64_t payload_size) {
  Platform& p = current_platform();
  const fs::path& target = manifest.source;
  if (parent.empty() || parent == target) return fail(ErrorKind::RestoreTargetExists);
  if (!validate_target_within_root(target, manifest.allowed_root)) return fail(ErrorKind::RestoreTargetExists);
  auto folder = open_checked_folder(parent, manifest.allowed_root);
  if (!folder) return fail(ErrorKind::RestoreTargetExists);
  const int dir = folder->fd();
  if (!holds_stored_copy(dir, target.filename().native(), payload_size, manifest.blake3)) {
    return fail(ErrorKind::RestoreTargetExists);
  }
  remove_leftover_temp_if_ours(dir, restore_temp_path(target, manifest.operation_id.str()).filename().native());
  // The name must be durable before the entry says the session is back.
  if (auto ok = p.fsync_dir_fd(dir); !ok) return fail_errno(ok.error().code);
  Manifest restored = manifest;
  restored.state = ManifestState::Restored;
  restored.restored_at = utc_now();
  if (auto ok = write_manifest(lock, restored); !ok) return fail(ok.error());
  p.crash_point("restore.after_restored_manifest");
  return restored;
}

QResult<Manifest> restore_file_entry(const fs::path& store_root, const Manifest& listed) {
  Platform& p = current_platform();
  auto started = begin_locked_restore(store_root, listed);
  if (!started) return fail(started.error());
  if (started->done) return *started->done;
  const Manifest& manifest = started->manifest;
  const EntryLock& lock = started->lock;
  const fs::path& entry = started->entry;
  const std::string id_text = manifest.operation_id.str();
  const fs::path payload = entry / manifest.payload;
  const fs::path& target = manifest.source;
  if (!is_plain_absolute(target)) return fail(ErrorKind::OutsideAllowedRoot);
  const fs::path tmp = restore_temp_path(target, id_text);

  // Our payloads are plain files; a link or special file here was put there by someone else.
  auto payload_meta = p.lstat(payload);
  if (!payload_meta) return fail_errno(payload_meta.error().code);
  if (!payload_meta->is_regular()) return fail(ErrorKind::ReparseOrLink);
  auto digest = blake3_file_hex(payload, OpenMode::ReadNoFollow);
  if (!digest) return fail(digest.error());
  if (*digest != manifest.blake3) return fail(ErrorKind::VerifyFailed);

  fs::path parent = target.parent_path();
  if (path_exists(target)) {
    // A quarantine that stopped before it removed the session, or a restore that stopped after its
    // rename, leaves the stored copy itself in place: the entry only has to say so. Anything else
    // there is never touched.
    auto in_place = finish_in_place(lock, manifest, parent, payload_meta->size);
    if (!in_place) return fail(in_place.error());
    return std::move(*in_place);
  }
  if (auto ok = validate_target_within_root(target, manifest.allowed_root); !ok) return fail(ok.error());
  if (parent.empty() || parent == target) return fail(ErrorKind::OutsideAllowedRoot);
  if (auto ok = create_directories_synced(parent); !ok) return fail(ok.error());
  p.crash_point("restore.after_parent_dirs");
  if (auto ok = validate_target_within_root(target, manifest.allowed_root); !ok) return fail(ok.error());

  // From here on every write lands in the folder just checked, held open: a folder swapped for a
  // link afterwards is never entered.
  auto folder = open_checked_folder(parent, manifest.allowed_root);
  if (!folder) return fail(folder.error());
  const int dir = folder->fd();
  const std::string target_name = target.filename().native();
  const std::string tmp_name = tmp.filename().native();

  if (auto ok = remove_leftover_temp(dir, tmp_name); !ok) return fail(ok.error());
  if (auto ok = copy_file_synced_at(payload, OpenMode::ReadNoFollow, dir, tmp_name); !ok) return fail(ok.error());
  p.crash_point("restore.after_tmp_copy");
  auto tmp_digest = blake3_file_hex_at(dir, tmp_name);
  if (!tmp_digest) return fail(tmp_digest.error());
  if (*tmp_digest != manifest.blake3) {
    remove_ignoring_errors(dir, tmp_name);
    return fail(ErrorKind::VerifyFailed);
  }

  // The permission bits and the old time go on the copy before it is in place, so a failure leaves
  // nothing half restored. Without recorded bits the copy keeps the store's own 0600.
  std::optional<PosixTime> mtime;
  if (manifest.source_modified_millis) mtime = restorable_mtime(*manifest.source_modified_millis);
  if (auto ok = set_copy_attributes(dir, tmp_name, manifest.source_permissions, mtime); !ok) {
    remove_ignoring_errors(dir, tmp_name);
    return fail(ok.error());
  }
  p.crash_point("restore.after_tmp_mtime");

  if (p.lstat_at(dir, target_name)) {
    remove_ignoring_errors(dir, tmp_name);
    return fail(ErrorKind::RestoreTargetExists);
  }
  // The rename itself refuses a target that appeared after the check above.
  if (auto ok = p.rename_noreplace_at(dir, tmp_name, dir, target_name); !ok) {
    if (ok.error().code == EEXIST) {
      remove_ignoring_errors(dir, tmp_name);
      return fail(ErrorKind::RestoreTargetExists);
    }
    return fail_errno(ok.error().code);
  }
  p.crash_point("restore.after_rename");
  // The file must be durably in place before the entry says so.
  if (auto ok = p.fsync_dir_fd(dir); !ok) return fail_errno(ok.error().code);
  p.crash_point("restore.after_target_dir_fsync");

  Manifest restored = manifest;
  restored.state = ManifestState::Restored;
  restored.restored_at = utc_now();
  if (auto ok = write_manifest(lock, restored); !ok) return fail(ok.error());
  p.crash_point("restore.after_restored_manifest");
  return restored;
}

}  // namespace

fs::path restore_temp_path(const fs::path& target, std::string_view operation_id_text) {
  std::string name(kRestorePrefix);
  name += operation_id_text;
  name += ".tmp";
  return target.parent_path() / name;
}

QStatus remove_file_restore_leftover(const fs::path& store_root, const Manifest& manifest) {
  if (manifest.cursor || !validate_manifest_paths(manifest, store_root)) return {};
  const fs::path& target = manifest.source;
  if (!is_plain_absolute(target) || !validate_target_within_root(target, manifest.allowed_root)) return {};
  const fs::path parent = target.parent_path();
  if (parent.empty() || parent == target) return {};
  auto folder = open_checked_folder(parent, manifest.allowed_root);
  if (!folder) return {};  // gone, or no longer the checked folder: nothing of ours to find there
  Platform& p = current_platform();
  const std::string name = restore_temp_path(target, manifest.operation_id.str()).filename().native();
  auto meta = p.lstat_at(folder->fd(), name);
  if (!meta || !meta->is_regular()) return {};
  if (auto ok = p.unlink_at(folder->fd(), name); !ok && ok.error().code != ENOENT) return fail_errno(ok.error().code);
  if (auto ok = p.fsync_dir_fd(folder->fd()); !ok) return fail_errno(ok.error().code);
  return {};
}

QResult<Manifest> restore(const fs::path& store_root, const Manifest& manifest) {
  if (manifest.cursor) {
    // Before the state: a Cursor entry is refused the same way whatever its state.
    switch (detect_cursor_running()) {
      case CursorRunState::Running: return fail(ErrorKind::CursorRunning);
      case CursorRunState::Unknown: return fail(ErrorKind::CursorStateUnknown);
      case CursorRunState::NotRunning: break;
    }
  }
  switch (manifest.state) {
    case ManifestState::Purged: return fail(ErrorKind::AlreadyPurged);
    case ManifestState::Restored: return manifest;
    case ManifestState::Preparing:
    case ManifestState::Quarantined:
    case ManifestState::Purging: break;
  }
  if (manifest.cursor) return restore_cursor_entry(store_root, manifest);
  return restore_file_entry(store_root, manifest);
}

}  // namespace kestrove
