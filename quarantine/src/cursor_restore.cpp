#include <sqlite3.h>

#include <cerrno>

#include "cursor_payload_internal.hpp"
#include "quarantine/cursor_payload.hpp"
#include "quarantine/cursor_store.hpp"
#include "quarantine/entry_lock.hpp"
#include "quarantine/file_store.hpp"
#include "quarantine/held_folder.hpp"
#include "quarantine/purge.hpp"

namespace kestrove {

namespace {

bool is_not_found(int code) { return code == ENOENT || code == ENOTDIR; }

// Only "no such file" is absent (links followed, as the checks of existence are).
QResult<bool> exists_following_links(const fs::path& path) {
  auto meta = current_platform().stat(path);
  if (meta) return true;
  if (is_not_found(meta.error().code)) return false;
  return fail_errno(meta.error().code);
}

// The transcript folder on its way back: ".krv-restore-<id>" in the checked folder of the target,
// made from the staged folder or from the payload.
class RestoreTemp {
 public:
  enum class Origin : std::uint8_t { None, Staged, Payload };

  // Undoes what is not yet committed. A folder that was the staged one is the only copy outside
  // the payload that the store still records: it goes back to its staged name, never away.
  // One written from the payload is removed after a conflict or a failed COMMIT.
  void undo(bool remove_written) {
    Platform& p = current_platform();
    if (origin == Origin::Staged) {
      (void)p.rename_noreplace_at(folder.fd(), temp_name, staged_folder.fd(), staged_name);
    } else if (origin == Origin::Payload && remove_written) {
      remove_restore_temp_at(folder.fd(), temp_name);
    }
  }

  Origin origin = Origin::None;
  FileHandle folder;  // the target's parent, checked
  std::string temp_name;
  FileHandle temp;           // the temporary folder itself (Origin::Payload)
  FileHandle staged_folder;  // the staged folder's parent, checked (Origin::Staged)
  std::string staged_name;
};

// A leftover ".krv-restore-<id>" can only have come from a restore of this entry, and its files
// only from this entry's payload: a real folder holding regular files and folders alone goes.
// Anything else of that name (a link, a FIFO below it) was put there by someone else and stays.
QStatus remove_leftover_temp(int dir, std::string_view name) {
  Platform& p = current_platform();
  auto meta = p.lstat_at(dir, name);
  if (!meta) {
    if (is_not_found(meta.error().code)) return {};
    return fail_errno(meta.error().code);
  }
  if (!meta->is_directory()) return fail(ErrorKind::CursorRestoreTargetExists);
  auto held = open_folder_at(dir, name);
  if (!held) {
    if (held.error().kind() == ErrorKind::ReparseOrLink) return fail(ErrorKind::CursorRestoreTargetExists);
    return fail(held.error());
  }
  auto plain = walk_folder_at(held->fd(), [](const HeldEntry& e) -> QStatus {
    if (e.meta.is_directory() || e.meta.is_regular()) return {};
    return fail(ErrorKind::CursorRestoreTargetExists);
  });
  if (!plain) {
    if (plain.error().kind() == ErrorKind::ReparseOrLink) return fail(ErrorKind::CursorRestoreTargetExists);
    return plain;
  }
  return remove_tree_at(dir, name);
}

// Step 5: the transcript folder prepared beside its target.
QStatus prepare_transcripts(const Manifest& m, const SqliteDb& payload, RestoreTemp& t) {
  Platform& p = current_platform();
  const CursorManifestData& c = *m.cursor;
  const fs::path& target = *c.transcript_dir;
  const fs::path parent = target.parent_path();
  if (parent.empty() || parent == target || !target.has_filename()) return fail(ErrorKind::OutsideAllowedRoot);
  const std::string target_name = target.filename().native();
  auto target_exists = exists_following_links(target);
  if (!target_exists) return fail(target_exists.error());
  if (*target_exists) {
    // A restore of this entry that died after moving the folder into place, before its commit,
    // left exactly the payload's files there while the rows stayed in the store. Such a folder is
    // already what the restore would put there: it stays, and only the rows go back. Anything
    // else at that name (a link, other files) stops the restore.
    if (auto ok = validate_target_within_root(target, c.projects_root); !ok) return ok;
    auto folder = open_checked_folder(parent, c.projects_root);
    if (!folder) return fail(folder.error());
    auto held = open_folder_at(folder->fd(), target_name);
    if (!held) return fail(ErrorKind::CursorRestoreTargetExists);
    auto same = transcripts_match_payload_at(payload, held->fd());
    if (!same) return fail(same.error());
    if (!*same) return fail(ErrorKind::CursorRestoreTargetExists);
    return {};  // nothing to prepare or move: the origin stays None
  }
  if (auto ok = validate_target_within_root(target, c.projects_root); !ok) return ok;
  if (auto ok = create_directories_synced(parent); !ok) return ok;
  if (auto ok = validate_target_within_root(target, c.projects_root); !ok) return ok;

  // From here on everything happens below this held folder, by handle.
  auto folder = open_checked_folder(parent, c.projects_root);
  if (!folder) return fail(folder.error());
  t.folder = std::move(*folder);
  t.temp_name = std::string(kRestorePrefix) + m.operation_id.str();
  if (auto ok = remove_leftover_temp(t.folder.fd(), t.temp_name); !ok) return ok;

  auto staged = existing_staged_dir(c.staged_transcript_dir);
  if (!staged) return fail(staged.error());
  if (*staged) {
    if (auto ok = validate_staged_dir(**staged, c.projects_root); !ok) return ok;
    auto staged_folder = open_checked_folder((*staged)->parent_path(), c.projects_root);
    if (!staged_folder) return fail(staged_folder.error());
    const std::string staged_name = (*staged)->filename().native();
    auto held = open_folder_at(staged_folder->fd(), staged_name);
    if (!held) return fail(held.error());
    // A staged folder that is not the payload's (partly removed, or changed) is left where it is.
    auto same = transcripts_match_payload_at(payload, held->fd());
    if (!same) return fail(same.error());
    if (*same) {
      t.staged_folder = std::move(*staged_folder);
      t.staged_name = staged_name;
      if (auto ok = p.rename_noreplace_at(t.staged_folder.fd(), t.staged_name, t.folder.fd(), t.temp_name); !ok) {
        if (ok.error().code == EEXIST) return fail(ErrorKind::CursorRestoreTargetExists);
        return fail_errno(ok.error().code);
      }
      t.origin = RestoreTemp::Origin::Staged;
      return {};
    }
  }
  auto temp = make_folder_at(t.folder.fd(), t.temp_name);
  if (!temp) {
    if (temp.error().os_code() == EEXIST) return fail(ErrorKind::CursorRestoreTargetExists);
    return fail(temp.error());
  }
  t.temp = std::move(*temp);
  t.origin = RestoreTemp::Origin::Payload;
  auto written = write_transcripts_at(payload, t.temp.fd());
  if (!written && written.error().kind() == ErrorKind::VerifyFailed) t.undo(true);
  return written;
}

// After the rename into place: the target's path still leads to the checked folder (it was not
// moved away meanwhile), and a folder written from the payload is the one at the target's name and
// holds exactly the payload's files (no sub-folder of it was swapped for a link on the way).
bool folder_in_place(const SqliteDb& payload, const RestoreTemp& t, const fs::path& target) {
  if (!folder_is_named(target.parent_path(), t.folder.fd())) return false;
  if (t.origin != RestoreTemp::Origin::Payload) return true;
  const std::string target_name = target.filename().native();
  if (!folder_is_at(t.folder.fd(), target_name, t.temp.fd())) return false;
  auto same = transcripts_match_payload_at(payload, t.temp.fd());
  return same && *same;
}

// Steps 7 to 11, inside the transaction. Sets `conflict` when a stored row exists live.
QStatus insert_stored_rows(const SqliteDb& live, const SqliteDb& payload, const Manifest& m, bool& conflict) {
  auto keys = payload_keys(payload);
  if (!keys) return fail(keys.error());
  for (const std::string& key : *keys) {
    auto present = live_key_exists(live, key);
    if (!present) return fail(present.error());
    if (*present) {
      conflict = true;
      return fail(ErrorKind::CursorRestoreTargetExists);
    }
  }
  auto header = payload_header(payload);
  if (!header) return fail(header.error());
  if (*header) {
    auto live_header = live_composer_header(live, m.session_id);
    if (!live_header) return fail(live_header.error());
    if (*live_header) {
      conflict = true;
      return fail(ErrorKind::CursorRestoreTargetExists);
    }
  }

  auto stored = prepare_stmt(payload, kPayloadValueSql);
  if (!stored) return fail(stored.error());
  auto insert = prepare_stmt(live, kCursorInsertKeySql);
  if (!insert) return fail(insert.error());
  for (const std::string& key : *keys) {
    auto value = payload_value_view(payload, *stored, key);
    if (!value) return fail(value.error());
    insert->reset();
    bind_text_value(*insert, 1, key);
    switch (value->type) {
      case SQLITE_INTEGER: insert->bind_int64(2, value->integer); break;
      case SQLITE_FLOAT: sqlite3_bind_double(insert->handle(), 2, value->real); break;
      case SQLITE_TEXT: bind_text_value(*insert, 2, value->bytes); break;
      case SQLITE_BLOB: bind_blob_value(*insert, 2, value->bytes); break;
      default: sqlite3_bind_null(insert->handle(), 2); break;
    }
    int rc = insert->step();
    stored->reset();  // the value's bytes end here
    if (rc != SQLITE_DONE) return fail(QuarantineError::sqlite(live.last_error()));
  }
  if (*header) {
    if (auto ok = insert_live_header(live, **header); !ok) return ok;
  }
  return {};
}

// The entry as a restore leaves it: `restored` now, and no staged folder recorded any more unless
// one stays behind.
QResult<Manifest> write_restored(const EntryLock& lock, const Manifest& manifest, bool staged_stays = false) {
  Manifest restored = manifest;
  if (!staged_stays) restored.cursor->staged_transcript_dir.reset();
  restored.state = ManifestState::Restored;
  restored.restored_at = utc_now();
  if (auto ok = write_manifest(lock, restored); !ok) return fail(ok.error());
  return restored;
}

// After the rows and the transcripts are back from the payload: a staged folder that was not moved
// back (a removal killed halfway left only part of it) is removed when it holds nothing but copies of
// the payload's files, byte for byte, by handle below its checked folder. Anything else in it may be
// newer than the payload and stays; so does a folder that cannot be checked. Returns whether a
// staged folder stays (then still recorded). The restore is done by then: nothing here fails it.
bool staged_folder_stays(const Manifest& m, const SqliteDb& payload) {
  const CursorManifestData& c = *m.cursor;
  auto staged = existing_staged_dir(c.staged_transcript_dir);
  if (!staged) return true;
  if (!*staged) return false;
  if (!validate_staged_dir(**staged, c.projects_root)) return true;
  auto folder = open_checked_folder((*staged)->parent_path(), c.projects_root);
  if (!folder) return true;
  const std::string name = (*staged)->filename().native();
  {
    auto held = open_folder_at(folder->fd(), name);
    if (!held) return true;
    auto copies = folder_holds_only_payload_copies_at(payload, held->fd());
    if (!copies || !*copies) return true;
  }
  Platform& p = current_platform();
  if (!remove_tree_at(folder->fd(), name)) return true;
  p.crash_point("cursor_restore.after_staged_removed");
  if (!p.fsync_dir_fd(folder->fd())) return true;
  return false;
}

}  // namespace

QStatus insert_live_header(const SqliteDb& live, const ComposerHeaderRow& h) {
  return insert_header_row(live, kComposerHeaderInsertSql, h);
}

QResult<SqliteDb> open_entry_payload(const fs::path& entry, const Manifest& manifest) {
  Platform& p = current_platform();
  const fs::path payload_path = entry / manifest.payload;
  // The payload is our own plain file and still the verified copy.
  auto payload_meta = p.lstat(payload_path);
  if (!payload_meta) return fail_errno(payload_meta.error().code);
  if (!payload_meta->is_regular()) return fail(ErrorKind::ReparseOrLink);
  auto digest = blake3_file_hex(payload_path, OpenMode::ReadNoFollow);
  if (!digest) return fail(digest.error());
  if (*digest != manifest.blake3) return fail(ErrorKind::VerifyFailed);
  auto payload = open_payload_readonly(payload_path);
  if (!payload) return fail(payload.error());
  // An entry speaks for its own session only.
  if (auto ok = check_payload_session(*payload, manifest.session_id); !ok) return fail(ok.error());
  return std::move(*payload);
}

bool payload_fails_its_check(const QuarantineError& e) {
  switch (e.kind()) {
    case ErrorKind::VerifyFailed:
    case ErrorKind::ReparseOrLink: return true;
    case ErrorKind::Io: return is_not_found(e.os_code());
    default: return false;
  }
}

QResult<SqliteDb> open_entry_database(const Manifest& manifest, bool write) {
  auto live = open_cursor_db(manifest.cursor->database, write);
  if (!live) return fail(live.error());
  if (write) sqlite3_busy_timeout(live->handle(), kCursorWriteBusyTimeoutMs);
  if (auto ok = check_cursor_schema(*live); !ok) return fail(ok.error());
  return std::move(*live);
}

QResult<OpenedCursorEntry> open_cursor_entry(const fs::path& entry, const Manifest& manifest, bool write) {
  auto payload = open_entry_payload(entry, manifest);
  if (!payload) return fail(payload.error());
  auto live = open_entry_database(manifest, write);
  if (!live) return fail(live.error());
  return OpenedCursorEntry{std::move(*payload), std::move(*live)};
}

QResult<FinishedBackwards> restore_unfinished_quarantine(const EntryLock& lock, const Manifest& manifest,
                                                         const SqliteDb* payload, const SqliteDb& live) {
  FinishedBackwards out;
  if (manifest.state != ManifestState::Preparing && manifest.state != ManifestState::Purging) return out;
  auto moved = finish_unfinished_quarantine(manifest, live);
  if (!moved) return fail(moved.error());
  out.moved = *moved;
  if (payload != nullptr) {
    if (!out.moved) return out;
    // The rows never went, so there is nothing left to insert.
    auto rows = stored_rows_live(live, *payload, manifest.session_id);
    if (!rows) return fail(rows.error());
    if (!rows->all_live()) return out;
  } else {
    // Without a payload that passes its check only Cursor's database can tell: a composer with
    // rows left was never deleted (the delete is one transaction), and nothing is written to it.
    auto rows = session_rows_live(live, manifest.session_id);
    if (!rows) return fail(rows.error());
    if (!*rows) return out;
  }
  auto restored = write_restored(lock, manifest);
  if (!restored) return fail(restored.error());
  out.restored = std::move(*restored);
  return out;
}

QStatus remove_restore_leftover(const Manifest& manifest, const fs::path& projects_root) {
  if (!manifest.cursor || !manifest.cursor->transcript_dir) return {};
  const fs::path& target = *manifest.cursor->transcript_dir;
  const fs::path parent = target.parent_path();
  if (parent.empty() || parent == target || !target.has_filename()) return {};
  if (!validate_target_within_root(target, projects_root)) return {};
  // Gone, a link or a file now, or no longer the checked folder: no leftover of ours is there.
  auto folder = open_checked_folder(parent, projects_root);
  if (!folder) return {};
  const std::string name = std::string(kRestorePrefix) + manifest.operation_id.str();
  auto removed = remove_leftover_temp(folder->fd(), name);
  if (!removed) {
    if (removed.error().kind() == ErrorKind::CursorRestoreTargetExists) return {};
    return removed;
  }
  if (auto s = current_platform().fsync_dir_fd(folder->fd()); !s) return fail_errno(s.error().code);
  return {};
}

QResult<Manifest> restore_cursor_entry(const fs::path& store_root, const Manifest& listed) {
  Platform& p = current_platform();
  auto started = begin_locked_restore(store_root, listed);
  if (!started) return fail(started.error());
  if (started->done) return *started->done;
  const Manifest& manifest = started->manifest;
  const EntryLock& lock = started->lock;
  const CursorManifestData& c = *manifest.cursor;

  // 1-4, nothing written yet.
  auto opened = open_cursor_entry(started->entry, manifest, true);
  if (!opened) {
    // A payload that fails its check never writes a row. An unfinished quarantine still ends: its
    // rows, live in Cursor's database, say so (read-only, nothing is written there).
    const bool unfinished_state = manifest.state == ManifestState::Preparing || manifest.state == ManifestState::Purging;
    if (!unfinished_state || !payload_fails_its_check(opened.error())) return fail(opened.error());
    auto live = open_entry_database(manifest, false);
    if (!live) return fail(live.error());
    auto finished = restore_unfinished_quarantine(lock, manifest, nullptr, *live);
    if (!finished) return fail(finished.error());
    if (finished->restored) return std::move(*finished->restored);
    return fail(opened.error());
  }
  SqliteDb& live = opened->live;
  const SqliteDb& payload = opened->payload;

  // A quarantine that died between staging its transcripts and deleting the rows left them live:
  // the staged folder goes back first.
  auto unfinished = restore_unfinished_quarantine(lock, manifest, &payload, live);
  if (!unfinished) return fail(unfinished.error());
  if (unfinished->restored) return std::move(*unfinished->restored);
  if (unfinished->moved) return fail(ErrorKind::CursorRestoreTargetExists);

  // 5
  RestoreTemp temp;
  if (c.transcript_dir) {
    if (auto ok = prepare_transcripts(manifest, payload, temp); !ok) return fail(ok.error());
    p.crash_point("cursor_restore.after_temp");
  }

  // 6-11
  if (auto ok = live.exec("BEGIN IMMEDIATE"); !ok) {
    temp.undo(false);
    return fail(QuarantineError::sqlite(ok.error()));
  }
  TransactionGuard guard(live);  // also after a failed COMMIT
  bool conflict = false;
  if (auto ok = insert_stored_rows(live, payload, manifest, conflict); !ok) {
    temp.undo(conflict);
    return fail(ok.error());
  }
  p.crash_point("cursor_restore.after_inserts");

  // 12: into place while the write lock is held, just before the commit.
  const std::string target_name = c.transcript_dir ? c.transcript_dir->filename().native() : std::string();
  if (temp.origin != RestoreTemp::Origin::None) {
    if (auto ok = p.rename_noreplace_at(temp.folder.fd(), temp.temp_name, temp.folder.fd(), target_name); !ok) {
      temp.undo(false);
      if (ok.error().code == EEXIST) return fail(ErrorKind::CursorRestoreTargetExists);
      return fail_errno(ok.error().code);
    }
    p.crash_point("cursor_restore.after_rename");
    if (!folder_in_place(payload, temp, *c.transcript_dir)) {
      (void)p.rename_noreplace_at(temp.folder.fd(), target_name, temp.folder.fd(), temp.temp_name);
      temp.undo(true);
      return fail(ErrorKind::ReparseOrLink);
    }
  }

  // 13
  if (auto ok = live.exec("COMMIT"); !ok) {
    if (temp.origin != RestoreTemp::Origin::None) {
      (void)p.rename_noreplace_at(temp.folder.fd(), target_name, temp.folder.fd(), temp.temp_name);
      temp.undo(true);
    }
    return fail(QuarantineError::sqlite(ok.error()));
  }
  p.crash_point("cursor_restore.after_commit");
  // The folder must be durably in place before the entry says so.
  if (temp.origin != RestoreTemp::Origin::None) {
    if (auto ok = p.fsync_dir_fd(temp.folder.fd()); !ok) return fail_errno(ok.error().code);
  }

  // What is left of a staged folder that did not come back goes when it is only copies.
  const bool staged_stays = temp.origin != RestoreTemp::Origin::Staged && staged_folder_stays(manifest, payload);

  // 14
  auto restored = write_restored(lock, manifest, staged_stays);
  if (!restored) return fail(restored.error());
  p.crash_point("cursor_restore.after_restored_manifest");
  return restored;
}

}  // namespace kestrove
