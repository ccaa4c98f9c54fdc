#include <cerrno>

#include "platform/walk.hpp"
#include "cursor_payload_internal.hpp"
#include "quarantine/cursor_payload.hpp"
#include "quarantine/cursor_probe.hpp"
#include "quarantine/cursor_store.hpp"
#include "quarantine/entry_lock.hpp"
#include "quarantine/file_store.hpp"
#include "quarantine/held_folder.hpp"
#include "quarantine/purge.hpp"

namespace kestrove {

namespace {

QStatus probe_cursor() {
  switch (detect_cursor_running()) {
    case CursorRunState::Running: return fail(ErrorKind::CursorRunning);
    case CursorRunState::Unknown: return fail(ErrorKind::CursorStateUnknown);
    case CursorRunState::NotRunning: break;
  }
  return {};
}

QStatus cursor_guard(const SessionRecord& record) {
  if (!is_actionable(record) || !record.cursor) return fail(ErrorKind::NotExclusive);
  // Its key ranges could reach another composer's rows.
  if (!cursor_composer_id_is_safe(record.session_id)) return fail(ErrorKind::NotExclusive);
  return {};
}

// Until its first manifest is written an entry folder is in no listing and nothing refers to it;
// Cursor's data is untouched then, so what it holds is never the only copy. Errors are ignored
// (the quarantine's own error is reported).
class UnlistedCursorEntry {
 public:
  explicit UnlistedCursorEntry(fs::path entry) : entry_(std::move(entry)) {}
  ~UnlistedCursorEntry() {
    // The folder is new (mkdir of a fresh id), so everything in it is this quarantine's own:
    // the payload and a journal SQLite may have left beside it.
    if (made && !listed) (void)remove_tree(entry_);
  }
  UnlistedCursorEntry(const UnlistedCursorEntry&) = delete;
  UnlistedCursorEntry& operator=(const UnlistedCursorEntry&) = delete;

  bool made = false;
  bool listed = false;

 private:
  fs::path entry_;
};

QStatus create_cursor_entry_folder(const fs::path& entry, bool& made) {
  if (auto ok = create_directories_synced(entry.parent_path()); !ok) return ok;
  Platform& p = current_platform();
  if (auto ok = p.mkdir(entry); !ok) return fail_errno(ok.error().code);
  made = true;
  if (auto ok = p.fsync_dir(entry.parent_path()); !ok) return fail_errno(ok.error().code);
  return {};
}

// The staged folder's name back to the transcript folder's, in the held parent; never replaces.
void rename_back(const StagedTranscript& staged) {
  (void)current_platform().rename_noreplace_at(staged.parent.fd(), staged.staged.filename().native(),
                                               staged.parent.fd(), staged.transcript_dir.filename().native());
}

// The staged folder and everything in it, by handle below the held parent: a sub-folder swapped for
// a link is removed as a link, its target untouched.
QStatus remove_staged(const StagedTranscript& staged) {
  if (auto ok = remove_tree_at(staged.parent.fd(), staged.staged.filename().native()); !ok) return ok;
  (void)current_platform().fsync_dir_fd(staged.parent.fd());
  return {};
}

// Whether the staged folder still holds exactly the payload's transcript files.
bool staged_matches_payload(const fs::path& payload_path, const StagedTranscript& staged) {
  auto payload = open_payload_readonly(payload_path);
  if (!payload) return false;
  auto held = open_folder_at(staged.parent.fd(), staged.staged.filename().native());
  if (!held) return false;
  auto same = transcripts_match_payload_at(*payload, held->fd());
  return same && *same;
}

bool may_be_unfinished(const Manifest& m) {
  return m.agent == AgentSource::Cursor && m.cursor && m.cursor->transcript_dir && m.cursor->staged_transcript_dir &&
         (m.state == ManifestState::Preparing || m.state == ManifestState::Purging);
}

// One listed entry of the composer, finished backwards under its lock when it still is an
// unfinished quarantine on disk (another window may have restored or purged it meanwhile).
// Returns whether its staged folder went back.
QResult<bool> finish_listed_entry(const fs::path& store_root, const Manifest& listed) {
  auto lock = EntryLock::acquire_in_store(store_root, listed.operation_id);
  if (!lock) return fail(lock.error());
  auto current = lock->read_manifest();
  if (!current) return fail(current.error());
  if (!may_be_unfinished(*current) || current->session_id != listed.session_id) return false;
  // Nothing from the manifest is used before it is checked.
  auto checked = validate_manifest_paths(*current, store_root);
  if (!checked) return fail(checked.error());
  if (*checked != lock->path()) return fail(ErrorKind::OutsideAllowedRoot);
  // A payload that fails its check is never used, but whether the rows are live does not depend
  // on it.
  auto payload = open_entry_payload(lock->path(), *current);
  if (!payload && !payload_fails_its_check(payload.error())) return fail(payload.error());
  // Read-only: closing a read-write connection could checkpoint the log, and the delete that goes
  // on when there was nothing to finish would then find the database changed.
  auto live = open_entry_database(*current, false);
  if (!live) return fail(live.error());
  auto finished = restore_unfinished_quarantine(*lock, *current, payload ? &*payload : nullptr, *live);
  if (!finished) return fail(finished.error());
  if (!payload && !finished->restored) return fail(payload.error());
  return finished->moved || finished->restored.has_value();
}

// Before a composer is quarantined again: an earlier quarantine of it that died between staging its
// transcripts and deleting its rows. Left alone, the new entry would take the rows without the
// transcripts, and the earlier entry, its rows no longer live, would purge the staged folder, their
// only copy.
QResult<bool> finish_unfinished_quarantines_of(const fs::path& store_root, const SessionRecord& record,
                                               const CursorStoreContext& context,
                                               const std::vector<Manifest>& unfinished) {
  bool any = false;
  for (const Manifest& m : unfinished) {
    // Another database's entry cannot hold this composer's rows.
    if (!may_be_unfinished(m) || m.session_id != record.session_id || m.cursor->database != context.database) continue;
    auto staged = existing_staged_dir(m.cursor->staged_transcript_dir);
    if (!staged) return fail(staged.error());
    if (!*staged) continue;
    auto moved = finish_listed_entry(store_root, m);
    if (!moved) return fail(moved.error());
    any = any || *moved;
  }
  return any;
}

}  // namespace

std::vector<Manifest> possibly_unfinished_quarantines(std::vector<Manifest> entries) {
  std::erase_if(entries, [](const Manifest& m) { return !may_be_unfinished(m); });
  return entries;
}

QResult<StoredRowsLive> stored_rows_live(const SqliteDb& live, const SqliteDb& payload, std::string_view session_id) {
  StoredRowsLive out;
  auto keys = payload_keys(payload);
  if (!keys) return fail(keys.error());
  out.stored_keys = keys->size();
  for (const std::string& key : *keys) {
    auto present = live_key_exists(live, key);
    if (!present) return fail(present.error());
    if (*present) ++out.live_keys;
  }
  auto header = payload_header(payload);
  if (!header) return fail(header.error());
  out.header_stored = header->has_value();
  auto live_header = live_composer_header(live, session_id);
  if (!live_header) return fail(live_header.error());
  out.header_live = live_header->has_value();
  return out;
}

QResult<bool> session_rows_live(const SqliteDb& live, std::string_view session_id) {
  if (!cursor_composer_id_is_safe(session_id)) return false;
  auto keys = collect_composer_keys(live, session_id);
  if (!keys) return fail(keys.error());
  if (!keys->empty()) return true;
  auto header = live_composer_header(live, session_id);
  if (!header) return fail(header.error());
  return header->has_value();
}

std::string kept_transcript_name(std::string_view name, const Uuid& operation_id, int attempt) {
  const fs::path path{std::string(name)};
  std::string out = path.stem().native();
  out.append(".krv-").append(operation_id.str());
  if (attempt > 0) out.append("-").append(std::to_string(attempt + 1));
  out.append(path.extension().native());
  return out;
}

QResult<bool> finish_unfinished_quarantine(const Manifest& m, const SqliteDb& live) {
  if (!m.cursor || !m.cursor->transcript_dir) return false;
  if (m.state != ManifestState::Preparing && m.state != ManifestState::Purging) return false;
  const CursorManifestData& c = *m.cursor;
  auto staged = existing_staged_dir(c.staged_transcript_dir);
  if (!staged) return fail(staged.error());
  if (!*staged) return false;
  // Whether the rows are live is a fact of Cursor's database: the delete takes all of them in one
  // transaction, so a composer with any row left was never deleted.
  auto rows = session_rows_live(live, m.session_id);
  if (!rows) return fail(rows.error());
  if (!*rows) return false;

  // Back to its recorded place, which is beside it: the quarantine renamed it within one folder.
  const fs::path& target = *c.transcript_dir;
  const fs::path parent = (*staged)->parent_path();
  if (target.parent_path() != parent || target.filename().native() != m.session_id) {
    return fail(ErrorKind::OutsideAllowedRoot);
  }
  if (auto ok = validate_staged_dir(**staged, c.projects_root); !ok) return fail(ok.error());
  auto folder = open_checked_folder(parent, c.projects_root);
  if (!folder) return fail(folder.error());
  Platform& p = current_platform();
  const std::string staged_name = (*staged)->filename().native();
  const std::string target_name = target.filename().native();
  auto meta = p.lstat_at(folder->fd(), staged_name);
  if (!meta) return fail_errno(meta.error().code);
  if (!meta->is_directory()) return fail(ErrorKind::ReparseOrLink);
  if (auto ok = p.rename_noreplace_at(folder->fd(), staged_name, folder->fd(), target_name); !ok) {
    if (ok.error().code != EEXIST) return fail_errno(ok.error().code);
    // Cursor made the transcript folder again meanwhile (the session went on): the staged files
    // join it, and the folder that is left empty goes.
    if (auto merged = merge_staged_transcripts(folder->fd(), staged_name, target_name, m.operation_id); !merged) {
      return fail(merged.error());
    }
  }
  if (auto ok = p.fsync_dir_fd(folder->fd()); !ok) return fail_errno(ok.error().code);
  return true;
}

namespace {

constexpr int kMaxMergeDepth = 256;
// Names tried beside a path Cursor used again before the merge gives up.
constexpr int kKeptNameTries = 16;

bool not_found(int code) { return code == ENOENT || code == ENOTDIR; }

// `name` of one held folder into another under a name that no entry there has, never replacing.
QStatus move_beside(int from_fd, const std::string& name, int into_fd, const Uuid& operation_id) {
  Platform& p = current_platform();
  for (int attempt = 0; attempt < kKeptNameTries; ++attempt) {
    const std::string kept = kept_transcript_name(name, operation_id, attempt);
    auto moved = p.rename_noreplace_at(from_fd, name, into_fd, kept);
    if (moved) {
      p.crash_point("cursor_finish.after_move");
      return {};
    }
    if (moved.error().code != EEXIST) return fail_errno(moved.error().code);
  }
  return fail(ErrorKind::CursorRestoreTargetExists);
}

// Everything of the held staged folder into the held live one, entry by entry: a name the live
// folder lacks moves as it is, a folder both have is merged below, anything else goes beside what
// holds its name. Nothing is followed, replaced or removed but the staged folders left empty.
QStatus merge_level(int from_fd, int into_fd, const Uuid& operation_id, int depth) {
  if (depth > kMaxMergeDepth) return fail_errno(ELOOP);
  Platform& p = current_platform();
  auto entries = p.list_dir_fd(from_fd);
  if (!entries) return fail_errno(entries.error().code);
  for (const DirEntry& e : *entries) {
    auto from = p.lstat_at(from_fd, e.name);
    if (!from) return fail_errno(from.error().code);
    auto into = p.lstat_at(into_fd, e.name);
    if (!into && !not_found(into.error().code)) return fail_errno(into.error().code);
    if (!into) {
      auto moved = p.rename_noreplace_at(from_fd, e.name, into_fd, e.name);
      if (moved) {
        p.crash_point("cursor_finish.after_move");
        continue;
      }
      if (moved.error().code != EEXIST) return fail_errno(moved.error().code);
      // Taken meanwhile: it goes beside.
    } else if (from->is_directory() && into->is_directory()) {
      auto from_sub = open_folder_at(from_fd, e.name);
      if (!from_sub) return fail(from_sub.error());
      auto into_sub = open_folder_at(into_fd, e.name);
      if (!into_sub) return fail(into_sub.error());
      if (auto ok = merge_level(from_sub->fd(), into_sub->fd(), operation_id, depth + 1); !ok) return ok;
      if (auto s = p.fsync_dir_fd(into_sub->fd()); !s) return fail_errno(s.error().code);
      if (auto r = p.rmdir_at(from_fd, e.name); !r) return fail_errno(r.error().code);
      continue;
    }
    if (auto ok = move_beside(from_fd, e.name, into_fd, operation_id); !ok) return ok;
  }
  if (auto s = p.fsync_dir_fd(into_fd); !s) return fail_errno(s.error().code);
  return {};
}

}  // namespace

QStatus merge_staged_transcripts(int parent_fd, const std::string& staged_name, const std::string& target_name,
                                 const Uuid& operation_id) {
  // A link, a file or anything else at the transcript folder's name was not made by Cursor's next
  // session: nothing is moved into it.
  auto live = open_folder_at(parent_fd, target_name);
  if (!live) {
    if (live.error().kind() == ErrorKind::ReparseOrLink) return fail(ErrorKind::CursorRestoreTargetExists);
    return fail(live.error());
  }
  auto staged = open_folder_at(parent_fd, staged_name);
  if (!staged) return fail(staged.error());
  if (auto ok = merge_level(staged->fd(), live->fd(), operation_id, 1); !ok) return ok;
  if (auto r = current_platform().rmdir_at(parent_fd, staged_name); !r) return fail_errno(r.error().code);
  return {};
}

QResult<std::optional<StagedTranscript>> stage_transcript_dir(
    std::string_view session_id, const CursorStoreContext& context, const Uuid& operation_id,
    const std::function<QStatus(const fs::path&)>& record_intent) {
  using Staged = std::optional<StagedTranscript>;
  if (!context.transcript_dir) return Staged();
  const fs::path& dir = *context.transcript_dir;
  if (auto ok = validate_transcript_dir(dir, context.projects_root, session_id); !ok) return fail(ok.error());
  const fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir || !dir.has_filename()) return fail(ErrorKind::OutsideAllowedRoot);
  const std::string staged_name = std::string(kStagedPrefix) + operation_id.str();
  const fs::path staged = parent / staged_name;

  Platform& p = current_platform();
  auto folder = open_checked_folder(parent, context.projects_root);
  if (!folder) return fail(folder.error());
  auto existing = p.lstat_at(folder->fd(), staged_name);
  if (existing) return fail(ErrorKind::RestoreTargetExists);
  if (existing.error().code != ENOENT) return fail_errno(existing.error().code);

  if (auto ok = record_intent(staged); !ok) return fail(ok.error());
  p.crash_point("cursor_quarantine.after_staged_manifest");

  if (auto ok = p.rename_noreplace_at(folder->fd(), dir.filename().native(), folder->fd(), staged_name); !ok) {
    if (ok.error().code == EEXIST) return fail(ErrorKind::RestoreTargetExists);
    return fail_errno(ok.error().code);
  }
  return Staged(StagedTranscript{dir, staged, std::move(*folder)});
}

QResult<Manifest> quarantine_cursor_session(const fs::path& store_root, const SessionRecord& record,
                                            const CursorStoreContext& context, bool check_running,
                                            const std::optional<ComposerIdSet>& pins,
                                            const std::vector<Manifest>* unfinished) {
  Platform& p = current_platform();
  if (check_running) {
    if (auto ok = probe_cursor(); !ok) return fail(ok.error());
  }
  if (auto ok = cursor_guard(record); !ok) return fail(ok.error());
  if (pins) {
    if (pins->contains(record.session_id)) return fail(ErrorKind::CursorPinned);
  } else {
    auto read = cursor_pinned_ids(context);
    if (!read) return fail(read.error());
    if (read->contains(record.session_id)) return fail(ErrorKind::CursorPinned);
  }
  // A writer killed inside its transaction may have left a hot journal, which only a read-write
  // connection plays back; the scan could not read the database then. The database changed with
  // that, and the check below says so.
  if (auto ok = roll_back_cursor_journal(context.database); !ok) return fail(ok.error());
  if (auto ok = verify_cursor_db_unchanged(record.source_identity, context); !ok) return fail(ok.error());

  {
    std::vector<Manifest> listed;
    if (!unfinished) {
      listed = possibly_unfinished_quarantines(list_quarantine(store_root));
      unfinished = &listed;
    }
    auto finished = finish_unfinished_quarantines_of(store_root, record, context, *unfinished);
    if (!finished) return fail(finished.error());
    // The record was made while its transcripts were staged: a rescan lists them again.
    if (*finished) return fail(ErrorKind::SourceChanged);
  }

  auto id = new_operation_id();
  if (!id) return fail(id.error());
  const fs::path entry = entry_folder(store_root, *id);
  const fs::path payload = entry / kCursorPayloadName;

  UnlistedCursorEntry unlisted(entry);
  if (auto ok = create_cursor_entry_folder(entry, unlisted.made); !ok) return fail(ok.error());
  // Every manifest write of this entry is made under this one lock (a second one would wait for it).
  auto lock = EntryLock::acquire(entry);
  if (!lock) return fail(lock.error());
  p.crash_point("cursor_quarantine.after_entry_dir");

  if (auto ok = build_cursor_payload(record, context, payload); !ok) return fail(ok.error());
  auto digest = blake3_file_hex(payload, OpenMode::ReadNoFollow);
  if (!digest) return fail(digest.error());
  auto payload_meta = p.lstat(payload);
  if (!payload_meta) return fail_errno(payload_meta.error().code);
  p.crash_point("cursor_quarantine.after_payload");

  Manifest m;
  m.schema_version = 2;
  m.operation_id = *id;
  m.created_at = utc_now();
  m.restored_at = std::nullopt;
  m.state = ManifestState::Preparing;
  m.agent = AgentSource::Cursor;
  m.session_id = record.session_id;
  m.title = record.title;
  m.project_label = record.project_label;
  m.project_path = record.project_path;
  m.pinned = false;
  m.source = context.database;
  m.allowed_root = context.global_storage_root;
  m.source_modified_millis = std::nullopt;
  m.session_modified_millis = session_millis_from_filetime(record.last_activity);
  m.bytes = payload_meta->size;
  m.blake3 = std::move(*digest);
  m.payload = std::string(kCursorPayloadName);
  m.cursor = CursorManifestData{context.database, context.global_storage_root, context.projects_root,
                                context.transcript_dir, std::nullopt};
  if (auto ok = write_manifest(*lock, m); !ok) return fail(ok.error());
  unlisted.listed = true;
  p.crash_point("cursor_quarantine.after_preparing_manifest");

  if (check_running) {
    if (auto ok = probe_cursor(); !ok) return fail(ok.error());
  }
  if (auto ok = verify_cursor_db_unchanged(record.source_identity, context); !ok) return fail(ok.error());

  // The manifest names the staged folder before the transcript folder is renamed to it.
  auto staged = stage_transcript_dir(record.session_id, context, *id, [&](const fs::path& path) -> QStatus {
    m.cursor->staged_transcript_dir = path;
    return write_manifest(*lock, m);
  });
  if (!staged) return fail(staged.error());
  p.crash_point("cursor_quarantine.after_stage_rename");

  if (auto ok = remove_cursor_session_verified(record, context.database, payload); !ok) {
    if (*staged) rename_back(**staged);
    return fail(ok.error());
  }

  if (*staged) {
    // A staged folder that no longer holds the payload's files (edited after the copy, or not all
    // there) is kept and stays recorded, as if its removal had failed.
    const StagedTranscript& s = **staged;
    if (staged_matches_payload(payload, s) && remove_staged(s)) {
      m.cursor->staged_transcript_dir.reset();
      p.crash_point("cursor_quarantine.after_staged_removed");
    }
  }

  m.state = ManifestState::Quarantined;
  if (auto ok = write_manifest(*lock, m); !ok) return fail(ok.error());
  p.crash_point("cursor_quarantine.after_quarantined_manifest");
  return m;
}

}  // namespace kestrove
