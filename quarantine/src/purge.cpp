#include "quarantine/purge.hpp"

#include <cerrno>

#include "platform/platform.hpp"
#include "quarantine/cursor_db.hpp"
#include "quarantine/cursor_payload.hpp"
#include "quarantine/cursor_probe.hpp"
#include "quarantine/cursor_store.hpp"
#include "quarantine/entry_lock.hpp"
#include "quarantine/file_store.hpp"
#include "quarantine/held_folder.hpp"
#include "quarantine/restore.hpp"

namespace kestrove {
namespace {

bool is_not_found(int code) { return code == ENOENT || code == ENOTDIR; }

QStatus probe_cursor_before_write() {
  switch (detect_cursor_running()) {
    case CursorRunState::Running: return fail(ErrorKind::CursorRunning);
    case CursorRunState::Unknown: return fail(ErrorKind::CursorStateUnknown);
    case CursorRunState::NotRunning: break;
  }
  return {};
}

// `preparing` too: a quarantine that stopped before its end leaves a verified payload that must
// not stay in the store for ever.
bool purge_accepts(ManifestState state) {
  return state == ManifestState::Preparing || state == ManifestState::Quarantined || state == ManifestState::Purging;
}

// Purge removes only the payload and the staged folder, so only their names are checked here; the
// source and its allowed root play no part, and a session whose assistant folder is gone can still
// be purged.
QStatus check_removed_names(const Manifest& m) {
  const bool cursor_entry = m.agent == AgentSource::Cursor;
  if (cursor_entry != m.cursor.has_value()) return fail(ErrorKind::OutsideAllowedRoot);
  if (m.payload != (cursor_entry ? kCursorPayloadName : kFilePayloadName)) return fail(ErrorKind::OutsideAllowedRoot);
  if (m.cursor && m.cursor->staged_transcript_dir) {
    // The system reads a path only up to a NUL byte: the name checked must be the one removed.
    const std::string& staged = m.cursor->staged_transcript_dir->native();
    if (staged.find('\0') != std::string::npos || m.cursor->projects_root.native().find('\0') != std::string::npos) {
      return fail(ErrorKind::OutsideAllowedRoot);
    }
    if (m.cursor->staged_transcript_dir->filename().native() != std::string(kStagedPrefix) + m.operation_id.str()) {
      return fail(ErrorKind::OutsideAllowedRoot);
    }
  }
  return {};
}

// The manifest's projects folder when it is the one derived from the home folder now; a staged
// folder is only ever checked against that one (a widened root would let any folder of the
// staged name pass).
std::optional<fs::path> derived_projects_root(const CursorManifestData& c) {
  auto home = current_platform().home_dir();
  if (!home) return std::nullopt;
  const auto roots = cursor_roots(*home);
  if (roots.empty() || roots.front() != c.projects_root) return std::nullopt;
  return c.projects_root;
}

// The manifest's Cursor database when it is the one derived from the known folders now.
std::optional<fs::path> derived_cursor_database(const CursorManifestData& c) {
  auto roaming = current_platform().roaming_app_data();
  if (!roaming) return std::nullopt;
  const fs::path database = *roaming / "Cursor" / "User" / "globalStorage" / "state.vscdb";
  if (c.database != database) return std::nullopt;
  return database;
}

// A Cursor entry whose quarantine died before its rows were deleted still has them live: its staged
// folder is the session's own transcripts and goes back before anything of the entry is removed.
// Whether the rows are live is read from Cursor's database by the session id, so a payload that
// fails its check (it is then kept, below) leaves no transcripts hidden. Returns whether it moved.
QResult<bool> finish_cursor_quarantine_first(const Manifest& manifest) {
  if (manifest.state != ManifestState::Preparing && manifest.state != ManifestState::Purging) return false;
  auto staged = existing_staged_dir(manifest.cursor->staged_transcript_dir);
  if (!staged) return fail(staged.error());
  if (!*staged) return false;
  auto database = derived_cursor_database(*manifest.cursor);
  if (!database) return fail(ErrorKind::OutsideAllowedRoot);
  // Reading may mean playing back a journal left by a writer killed inside its transaction, a
  // change to Cursor's database: only once Cursor is known not to run.
  auto journal = cursor_journal_present(*database);
  if (!journal) return fail(journal.error());
  if (*journal) {
    if (auto ok = probe_cursor_before_write(); !ok) return fail(ok.error());
  }
  auto live = open_cursor_db(*database, false);
  if (!live) return fail(live.error());
  return finish_unfinished_quarantine(manifest, *live);
}

}  // namespace

QResult<std::optional<fs::path>> existing_staged_dir(const std::optional<fs::path>& staged) {
  if (!staged) return std::optional<fs::path>();
  auto meta = current_platform().stat(*staged);
  if (!meta) {
    if (is_not_found(meta.error().code)) return std::optional<fs::path>();
    return fail_errno(meta.error().code);
  }
  return staged;
}

QResult<Manifest> purge(const fs::path& store_root, const Manifest& listed) {
  Platform& platform = current_platform();

  // 1-2: only a stored entry, and nothing from the manifest may steer what is removed.
  if (!purge_accepts(listed.state)) return fail(ErrorKind::NotExclusive);
  if (auto names = check_removed_names(listed); !names) return fail(names.error());

  // 3-5, and from here on this process is the entry's one writer.
  auto lock = EntryLock::acquire_in_store(store_root, listed.operation_id);
  if (!lock) return fail(lock.error());
  const fs::path& entry = lock->path();

  // Another window may have restored or purged the entry while this one waited: the state on disk
  // decides. The purge goes on from the manifest on disk: a listing made while a quarantine was
  // still writing does not know where it staged the transcripts.
  auto current = lock->read_manifest();
  if (!current) return fail(current.error());
  if (!purge_accepts(current->state)) return fail(ErrorKind::NotExclusive);
  if (!same_stored_entry(listed, *current)) return fail(ErrorKind::NotExclusive);
  const Manifest& manifest = *current;
  if (auto names = check_removed_names(manifest); !names) return fail(names.error());
  const fs::path payload = entry / manifest.payload;

  std::optional<fs::path> projects_root;
  if (manifest.cursor) {
    projects_root = derived_projects_root(*manifest.cursor);
    if (!projects_root) {
      // Nothing may be removed without a trusted root; a staged folder that is gone needs none.
      auto staged = existing_staged_dir(manifest.cursor->staged_transcript_dir);
      if (!staged) return fail(staged.error());
      if (*staged) return fail(ErrorKind::OutsideAllowedRoot);
    }
  }

  Manifest copy = manifest;
  if (manifest.cursor && projects_root) {
    auto moved = finish_cursor_quarantine_first(manifest);
    if (!moved) return fail(moved.error());
    if (*moved) copy.cursor->staged_transcript_dir.reset();
  }

  // 6: record the intent first, so an interrupted purge is accepted again.
  copy.state = ManifestState::Purging;
  if (auto w = write_manifest(*lock, copy); !w) return fail(w.error());
  platform.crash_point("purge.after_purging_manifest");

  // 7: the staged transcript folder of a Cursor entry.
  if (copy.cursor) {
    auto staged = existing_staged_dir(copy.cursor->staged_transcript_dir);
    if (!staged) return fail(staged.error());
    if (*staged) {
      if (!projects_root) return fail(ErrorKind::OutsideAllowedRoot);
      if (auto v = validate_staged_dir(**staged, *projects_root); !v) return fail(v.error());
      // By handle below the checked folder: a sub-folder swapped for a link goes as a link.
      auto parent = open_checked_folder((*staged)->parent_path(), *projects_root);
      if (!parent) return fail(parent.error());
      if (auto r = remove_tree_at(parent->fd(), (*staged)->filename().native()); !r) return fail(r.error());
      if (auto s = platform.fsync_dir_fd(parent->fd()); !s) return fail_errno(s.error().code);
      copy.cursor->staged_transcript_dir.reset();
      platform.crash_point("purge.after_staged_removed");
    }
  }

  // 8: read without following a link; only "no such file" means the payload is already gone (a
  // dangling link is not a payload that went).
  auto meta = platform.lstat(payload);
  if (!meta && !is_not_found(meta.error().code)) return fail_errno(meta.error().code);
  if (meta) {
    // 9: a payload that no longer matches its digest is never deleted.
    if (auto k = check_link_test(*meta, ExpectKind::File); !k) return fail(k.error());
    auto digest = blake3_file_hex(payload, OpenMode::ReadNoFollow);
    if (!digest) return fail(digest.error());
    if (*digest != manifest.blake3) return fail(ErrorKind::VerifyFailed);
    if (auto r = remove_file_forced(payload); !r) return fail(r.error());
    platform.crash_point("purge.after_payload_unlink");
  }
  // A restore's leftover copy goes with the payload it was copied from, once that payload has
  // proved to be the entry's own (or is gone already).
  if (copy.cursor) {
    if (projects_root) {
      if (auto r = remove_restore_leftover(copy, *projects_root); !r) return fail(r.error());
    }
  } else if (auto r = remove_file_restore_leftover(store_root, copy); !r) {
    return fail(r.error());
  }
  // The removal must be durable before `purged` is; also after a purge that died just after it.
  if (auto s = platform.fsync_dir(entry); !s) return fail_errno(s.error().code);
  platform.crash_point("purge.after_entry_dir_fsync");

  // 10
  copy.state = ManifestState::Purged;
  if (auto w = write_manifest(*lock, copy); !w) return fail(w.error());
  return copy;
}

}  // namespace kestrove
