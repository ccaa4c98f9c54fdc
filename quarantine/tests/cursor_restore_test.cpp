// The Cursor restore after real quarantines: round trips in both journal modes, the transcripts
// from the staged folder or from the payload, conflicts that insert nothing, a failed COMMIT, what
// a failure leaves; and processes killed at every named step of the quarantine and the restore.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quarantine/cursor_payload.hpp"
#include "quarantine/cursor_probe.hpp"
#include "quarantine/cursor_scan.hpp"
#include "quarantine/cursor_store.hpp"
#include "quarantine/file_store.hpp"
#include "quarantine/manifest.hpp"
#include "quarantine/purge.hpp"
#include "quarantine/restore.hpp"
#include "support/cursor_store_fixtures.hpp"
#include "support/store_fixtures.hpp"

namespace kestrove {
namespace {

using test::CursorCase;
using test::JournalMode;
using test::StepHooks;

constexpr const char* kTargetExists = "Cursor 会话恢复目标已经存在";

std::uint64_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Names beginning with ".krv-" beside the transcript folder.
std::vector<std::string> krv_names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".krv-")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The transcript folder a killed quarantine staged, merged into the one Cursor wrote again: every
// file Cursor wrote as it is, each staged file at its own path where that is free and beside the
// file that holds it otherwise.
std::map<std::string, std::string> merged_tree(const std::map<std::string, std::string>& staged,
                                               const std::map<std::string, std::string>& written, const Uuid& op) {
  std::map<std::string, std::string> out = written;
  for (const auto& [relative, contents] : staged) {
    if (!written.contains(relative)) {
      out[relative] = contents;
      continue;
    }
    const fs::path path(relative);
    const fs::path kept = path.parent_path() / kept_transcript_name(path.filename().string(), op, 0);
    out[kept.string()] = contents;
  }
  return out;
}

// Cursor is not running (the fake home has no process table, which reads as "unknown").
struct CursorNotRunning {
  ScopedCursorProbe probe{[] { return CursorRunState::NotRunning; }};
};

// A Cursor case quarantined, with the dump and files from before.
struct Quarantined {
  explicit Quarantined(JournalMode journal = JournalMode::Wal, bool keep_staged = false) : not_running(), c(journal) {
    original = c.dump();
    if (keep_staged) {
      // The first removal below the staged folder fails, so the folder stays whole and recorded.
      c.profile.home().platform().fail_nth(PlatformOp::Unlink, 1, EIO, [](const fs::path& p) {
        return p.string().find(kStagedPrefix) != std::string::npos;
      });
    }
    auto m = quarantine_cursor_session(c.store(), c.record(), *c.record().cursor, false, ComposerIdSet{});
    c.profile.home().platform().fail_nth(PlatformOp::Unlink, 0, 0);
    EXPECT_TRUE(m.has_value()) << m.error().message();
    manifest = *m;
    without = c.dump();
  }
  fs::path staged() const { return c.transcript->parent_path() / (std::string(kStagedPrefix) + manifest.operation_id.str()); }
  fs::path temp() const { return c.transcript->parent_path() / (".krv-restore-" + manifest.operation_id.str()); }
  QResult<Manifest> restore_it() { return restore(c.store(), manifest); }
  void expect_restored(const QResult<Manifest>& r, const std::vector<std::string>& left_beside = {}) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->state, ManifestState::Restored);
    EXPECT_TRUE(r->restored_at.has_value());
    EXPECT_EQ(r->cursor->staged_transcript_dir, std::nullopt);
    EXPECT_EQ(*test::listed_entry(c.store(), c.id), *r);
    EXPECT_EQ(c.dump(), original);
    EXPECT_EQ(test::tree_files(*c.transcript), c.transcript_files);
    EXPECT_EQ(test::tree_mtimes(*c.transcript), c.transcript_times);
    EXPECT_TRUE(fs::exists(test::entry_dir_of(c.store(), manifest) / "cursor-session.sqlite"));
    EXPECT_EQ(krv_names(c.transcript->parent_path()), left_beside);
  }
  // Nothing was inserted or moved into place; the store's entry is as it was.
  void expect_nothing_restored() {
    EXPECT_EQ(c.dump(), without);
    EXPECT_FALSE(fs::exists(*c.transcript));
    EXPECT_EQ(test::listed_entry(c.store(), c.id)->state, manifest.state);
  }

  CursorNotRunning not_running;
  CursorCase c;
  std::string original;
  std::string without;
  Manifest manifest;
};

class CursorRestore : public ::testing::TestWithParam<JournalMode> {};

// Every storage class and edge value, the header and the files (0-byte, nested, "c\d.txt") come
// back exactly; the transcripts are written from the payload (the staged folder went).
TEST_P(CursorRestore, RoundTripGivesBackEveryRowAndFile) {
  Quarantined q(GetParam());
  ASSERT_NE(q.without, q.original);
  ASSERT_FALSE(fs::exists(*q.c.transcript));
  q.expect_restored(q.restore_it());
  // A second restore of the restored entry changes nothing.
  auto again = restore(q.c.store(), *test::listed_entry(q.c.store(), q.c.id));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(q.c.dump(), q.original);
}

TEST_P(CursorRestore, AStagedFolderThatStillHoldsThePayloadsFilesIsMovedBack) {
  Quarantined q(GetParam(), /*keep_staged=*/true);
  ASSERT_EQ(q.manifest.cursor->staged_transcript_dir, q.staged());
  const std::uint64_t staged_inode = inode_of(q.staged());
  ASSERT_NE(staged_inode, 0u);
  q.expect_restored(q.restore_it());
  EXPECT_EQ(inode_of(*q.c.transcript), staged_inode);
  EXPECT_FALSE(fs::exists(q.staged()));
}

TEST_P(CursorRestore, AStagedFolderThatLostAFileGivesWayToThePayloadsFiles) {
  Quarantined q(GetParam(), /*keep_staged=*/true);
  fs::remove(q.staged() / "a" / "b.txt");
  // What is left of it is only copies of the payload's files: it goes once they are back.
  q.expect_restored(q.restore_it());
}

TEST_P(CursorRestore, ATranscriptFolderWithoutFilesComesBackEmpty) {
  CursorNotRunning not_running;
  CursorCase c(GetParam(), /*transcript=*/false);
  const std::string original = c.dump();
  // A transcript folder that holds nothing: the payload has no transcript rows.
  const fs::path dir = c.profile.projects() / "projB" / "agent-transcripts" / c.id;
  fs::create_directories(dir);
  auto r = c.record();
  r.cursor->transcript_dir = fs::canonical(dir);
  auto m = quarantine_cursor_session(c.store(), r, *r.cursor, false, ComposerIdSet{});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_FALSE(fs::exists(dir));
  auto back = restore(c.store(), *m);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(c.dump(), original);
}

INSTANTIATE_TEST_SUITE_P(Journal, CursorRestore, ::testing::Values(JournalMode::Wal, JournalMode::Rollback));

// A stored key or the header exists live again: nothing is inserted (Cursor's tables would replace
// the newer row), and the prepared folder is undone by where it came from.
TEST(CursorRestoreConflict, NothingIsInsertedAndThePreparedFolderIsUndone) {
  struct Case {
    const char* name;
    bool keep_staged;
    bool header_only;
  };
  const Case cases[] = {
      {"a key, transcripts from the payload", false, false},
      {"a key, transcripts from the staged folder", true, false},
      {"the header alone", false, true},
      {"the header alone, staged folder", true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Quarantined q(JournalMode::Wal, k.keep_staged);
    const std::string key = test::value_key(q.c.id, "text-json");
    if (k.header_only) {
      test::exec_bound(q.c.profile.database(),
                       "INSERT INTO composerHeaders(composerId, value) VALUES (?1, '{\"new\":true}')", {q.c.id});
    } else {
      test::exec_bound(q.c.profile.database(), "INSERT INTO cursorDiskKV(key, value) VALUES (?1, 'newer')", {key});
    }
    const std::string live = q.c.dump();
    auto r = q.restore_it();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kTargetExists);
    EXPECT_EQ(q.c.dump(), live);  // the newer row kept, no stored row added
    EXPECT_FALSE(fs::exists(*q.c.transcript));
    if (k.keep_staged) {
      // The only copy outside the payload goes back to its recorded name.
      EXPECT_EQ(krv_names(q.c.transcript->parent_path()),
                std::vector<std::string>{q.staged().filename().string()});
      EXPECT_EQ(test::tree_files(q.staged()), q.c.transcript_files);
    } else {
      EXPECT_EQ(krv_names(q.c.transcript->parent_path()), std::vector<std::string>{});
    }
    EXPECT_EQ(test::listed_entry(q.c.store(), q.c.id)->state, ManifestState::Quarantined);
  }
}

TEST(CursorRestoreRefusal, BeforeTheTransaction) {
  struct Case {
    const char* name;
    void (*setup)(Quarantined&);
    ErrorKind kind;
  };
  const Case cases[] = {
      {"the transcript folder exists", [](Quarantined& q) { test::write_file(*q.c.transcript / "new.jsonl", "{}\n"); },
       ErrorKind::CursorRestoreTargetExists},
      {"a link at the temporary name",
       [](Quarantined& q) { ASSERT_EQ(::symlink("/tmp", q.temp().c_str()), 0); }, ErrorKind::CursorRestoreTargetExists},
      {"a FIFO below the temporary name",
       [](Quarantined& q) {
         fs::create_directories(q.temp() / "a");
         ASSERT_EQ(::mkfifo((q.temp() / "a" / "pipe").c_str(), 0600), 0);
       },
       ErrorKind::CursorRestoreTargetExists},
      {"the payload no longer matches its digest",
       [](Quarantined& q) {
         test::exec_bound(test::entry_dir_of(q.c.store(), q.manifest) / "cursor-session.sqlite",
                          "UPDATE kv_rows SET value = x'00' WHERE key = ?1", {test::value_key(q.c.id, "int-one")});
       },
       ErrorKind::VerifyFailed},
      {"Cursor runs", [](Quarantined&) {}, ErrorKind::CursorRunning},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Quarantined q(JournalMode::Rollback);
    k.setup(q);
    const std::vector<std::string> beside = krv_names(q.c.transcript->parent_path());
    const bool running = k.kind == ErrorKind::CursorRunning;
    ScopedCursorProbe probe([running] { return running ? CursorRunState::Running : CursorRunState::NotRunning; });
    auto r = q.restore_it();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), k.kind) << r.error().message();
    EXPECT_EQ(q.c.dump(), q.without);
    EXPECT_EQ(krv_names(q.c.transcript->parent_path()), beside);
    EXPECT_EQ(test::listed_entry(q.c.store(), q.c.id)->state, ManifestState::Quarantined);
  }
}

// A payload edited by hand, with its digest updated in the manifest, holds more than its own
// session: the restore stops before it prepares or writes anything.
TEST(CursorRestoreRefusal, APayloadHoldingAnotherSessionsRowsWritesNothing) {
  struct Case {
    const char* name;
    const char* sql;  // ?1 the entry's session id, ?2 another composer's (not in the database)
  };
  const Case cases[] = {
      {"a row of another composer",
       "INSERT INTO kv_rows(key, value_type, value) VALUES ('bubbleId:' || ?2 || ':b1', 3, CAST('{}' AS BLOB))"},
      {"a key of no session", "INSERT INTO kv_rows(key, value_type, value) VALUES ('evil/setting', 3, CAST('1' AS BLOB))"},
      {"an exact key of a longer id",
       "INSERT INTO kv_rows(key, value_type, value) VALUES ('composerData:' || ?1 || '0', 3, CAST('{}' AS BLOB))"},
      {"the header row of another composer", "UPDATE header_rows SET composerId = ?2"},
      {"payload_meta naming another session", "UPDATE payload_meta SET session_id = ?2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Quarantined q(JournalMode::Rollback);
    const fs::path entry = test::entry_dir_of(q.c.store(), q.manifest);
    const fs::path payload = entry / "cursor-session.sqlite";
    test::exec_bound(payload, k.sql, {q.c.id, test::test_uuid(3)});
    auto digest = blake3_file_hex(payload);
    ASSERT_TRUE(digest.has_value());
    q.manifest.blake3 = *digest;
    q.manifest.bytes = fs::file_size(payload);
    ASSERT_TRUE(write_manifest(entry, q.manifest));

    auto r = q.restore_it();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::VerifyFailed);
    EXPECT_EQ(r.error().message(), "隔离内容校验失败");
    q.expect_nothing_restored();
    EXPECT_EQ(krv_names(q.c.transcript->parent_path()), std::vector<std::string>{});
  }
}

// A restore that died while writing ".krv-restore-<id>" (or stopped on a full disk) left it with
// whatever it had written: the name and the files are this entry's own, so the next restore removes
// it and goes on.
TEST(CursorRestoreLeftover, ATemporaryFolderOfPlainFilesAndFoldersIsRemoved) {
  struct Case {
    const char* name;
    void (*leave)(Quarantined&);
  };
  const Case cases[] = {
      {"empty", [](Quarantined& q) { fs::create_directories(q.temp()); }},
      {"a partial file",
       [](Quarantined& q) {
         const std::string& whole = q.c.transcript_files.at("a/b.txt");
         test::write_file(q.temp() / "a" / "b.txt", whole.substr(0, whole.size() / 2));
       }},
      {"every file", [](Quarantined& q) {
         for (const auto& [relative, contents] : q.c.transcript_files) test::write_file(q.temp() / relative, contents);
       }},
      {"files that are not the payload's", [](Quarantined& q) { test::write_file(q.temp() / "x" / "y", "y"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Quarantined q(JournalMode::Wal);
    k.leave(q);
    q.expect_restored(q.restore_it());
  }
}

// The transcripts' folder is swapped for a link while the temporary folder is made: nothing is
// written where the link leads, and nothing is inserted.
TEST(CursorRestoreFailure, AFolderSwappedForALinkIsNeverWrittenThrough) {
  Quarantined q(JournalMode::Wal);
  const fs::path transcripts = q.c.transcript->parent_path();
  const fs::path elsewhere = q.c.profile.home().root() / "elsewhere";
  test::write_file(elsewhere / "keep.txt", "not ours");
  test::TestPlatform& platform = q.c.profile.home().platform();
  platform.fault = [&](PlatformOp op, const fs::path& first, const fs::path&) {
    if (op == PlatformOp::Mkdir && first.filename().string().starts_with(".krv-restore-") && !fs::is_symlink(transcripts)) {
      fs::rename(transcripts, transcripts.parent_path() / "moved");
      fs::create_directory_symlink(elsewhere, transcripts);
    }
    return 0;
  };
  auto r = q.restore_it();
  platform.fault = nullptr;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(test::tree_files(elsewhere), (std::map<std::string, std::string>{{"keep.txt", "not ours"}}));
  EXPECT_EQ(q.c.dump(), q.without);
}

// In rollback-journal mode a reader holding its lock makes COMMIT wait and fail: the rows are
// rolled back, the folder renamed into place goes back and is removed, and no lock stays.
TEST(CursorRestoreFailure, AFailedCommitUndoesTheTranscriptFolderToo) {
  for (bool keep_staged : {false, true}) {
    SCOPED_TRACE(keep_staged ? "staged folder" : "from the payload");
    Quarantined q(JournalMode::Rollback, keep_staged);
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(q.c.profile.database().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT key FROM cursorDiskKV", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);  // holds SHARED until finalized
    auto r = q.restore_it();
    sqlite3_finalize(st);
    sqlite3_close(reader);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Sqlite);
    EXPECT_NE(r.error().message().find("locked"), std::string::npos) << r.error().message();
    q.expect_nothing_restored();
    if (keep_staged) {
      EXPECT_EQ(test::tree_files(q.staged()), q.c.transcript_files);
    } else {
      EXPECT_EQ(krv_names(q.c.transcript->parent_path()), std::vector<std::string>{});
    }
    // No lock left: a writer gets in at once, and a second restore now succeeds.
    test::exec_bound(q.c.profile.database(), "INSERT INTO ItemTable(key, value) VALUES ('probe', '1')");
    test::exec_bound(q.c.profile.database(), "DELETE FROM ItemTable WHERE key = 'probe'");
    q.expect_restored(q.restore_it());
  }
}

// --- killed processes ------------------------------------------------------------------------

constexpr int kKilled = 77;

// Ends the process the n-th time a named step is reached.
void die_at(StepHooks& hooks, const std::string& step, int nth, int& seen) {
  hooks.at[step] = [&seen, nth] {
    if (++seen == nth) ::_exit(kKilled);
  };
}

// The case's composer quarantined in a child killed the n-th time a step is reached; then Cursor's next start rolls back
// what the child left in the journal or the log.
void quarantine_killed_at(CursorCase& c, const char* step, int nth = 1, bool then_cursor_starts = true) {
  const SessionRecord r = c.record();
  int code = test::run_in_child([&] {
    StepHooks hooks(c.profile.home().platform());
    int seen = 0;
    die_at(hooks, step, nth, seen);
    ScopedPlatform scope(hooks);
    auto m = quarantine_cursor_session(c.store(), r, *r.cursor, false, ComposerIdSet{});
    ::_exit(m.has_value() ? 0 : 1);
  });
  ASSERT_EQ(code, kKilled) << "the step was never reached";
  if (then_cursor_starts) test::exec_bound(c.profile.database(), "SELECT count(*) FROM cursorDiskKV");
}

// A composer (the case's own by default) as a scan lists it now; none when it is not listed.
std::optional<SessionRecord> scanned(const CursorCase& c, std::string_view id = {}) {
  if (id.empty()) id = c.id;
  for (SessionRecord& r : scan_cursor().sessions) {
    if (r.session_id == id) return std::move(r);
  }
  return std::nullopt;
}

// The composer is whole in Cursor: every row as it was, the transcripts with their bytes and
// times, and a scan lists it with its transcripts and its old last activity.
void expect_whole(const CursorCase& c, const std::string& original, const SessionRecord& before) {
  EXPECT_EQ(c.dump(), original);
  ASSERT_TRUE(fs::is_directory(*c.transcript)) << "the transcripts are not in place";
  EXPECT_EQ(test::tree_files(*c.transcript), c.transcript_files);
  EXPECT_EQ(test::tree_mtimes(*c.transcript), c.transcript_times);
  auto listed = scanned(c);
  ASSERT_TRUE(listed.has_value()) << "the session is not listed";
  ASSERT_TRUE(listed->cursor.has_value());
  EXPECT_EQ(listed->cursor->transcript_dir, c.transcript);
  EXPECT_EQ(listed->last_activity, before.last_activity);
}

struct Step {
  const char* name;
  int nth;
};

// Killed at each step of the quarantine, then restored and purged, or purged at once while the rows
// are still live (a purge after the rows went removes the only copy, as it is asked to): the
// session always ends whole. Between staging the transcripts and the COMMIT the entry is an
// unfinished quarantine, and both finish it backwards first.
TEST(CursorCrash, AQuarantineKilledAtEveryStepEndsWithTheSessionWhole) {
  const Step steps[] = {
      {"cursor_quarantine.after_entry_dir", 1},   {"cursor_quarantine.after_payload", 1},
      {"manifest.after_temp_text", 1},            {"manifest.after_rename", 1},
      {"cursor_quarantine.after_preparing_manifest", 1}, {"manifest.after_temp_text", 2},
      {"manifest.after_rename", 2},               {"cursor_quarantine.after_staged_manifest", 1},
      {"cursor_quarantine.after_stage_rename", 1}, {"cursor_delete.after_begin", 1},
      {"cursor_delete.before_commit", 1},         {"cursor_delete.after_commit", 1},
      {"cursor_quarantine.after_staged_removed", 1}, {"manifest.after_temp_text", 3},
      {"manifest.after_rename", 3},               {"cursor_quarantine.after_quarantined_manifest", 1},
  };
  constexpr std::size_t kFirstAfterCommit = 11;  // cursor_delete.after_commit
  CursorNotRunning not_running;
  for (JournalMode journal : {JournalMode::Wal, JournalMode::Rollback}) {
    for (const Step& step : steps) {
      for (bool purge_first : {false, true}) {
        // From the COMMIT on a purge removes the only copy, as asked: nothing to check there.
        if (purge_first && static_cast<std::size_t>(&step - steps) >= kFirstAfterCommit) continue;
        SCOPED_TRACE(std::string(step.name) + " #" + std::to_string(step.nth) +
                     (journal == JournalMode::Wal ? " wal" : " rollback") +
                     (purge_first ? ", purged" : ", restored and purged"));
        CursorCase c(journal);
        const std::string original = c.dump();
        const std::string without = c.dump_without_composer();
        const auto before = scanned(c);
        ASSERT_TRUE(before.has_value());
        quarantine_killed_at(c, step.name, step.nth);
        if (HasFatalFailure()) return;
        const bool rows_live = c.dump() == original;
        ASSERT_TRUE(rows_live || c.dump() == without) << "a partial delete";
        auto listed = test::listed_entry(c.store(), c.id);
        if (!rows_live) {
          ASSERT_TRUE(listed.has_value()) << "rows gone without a listed entry";
        }
        if (purge_first) {
          if (!rows_live) continue;
          if (listed) {
            auto gone = purge(c.store(), *listed);
            ASSERT_TRUE(gone.has_value()) << gone.error().message();
            EXPECT_EQ(gone->state, ManifestState::Purged);
          }
        } else if (listed) {
          auto back = restore(c.store(), *listed);
          if (!back) {
            // Refused only while the session is whole in Cursor, transcripts in place.
            EXPECT_TRUE(rows_live);
            EXPECT_EQ(back.error().kind(), ErrorKind::CursorRestoreTargetExists) << back.error().message();
          }
          auto now = test::listed_entry(c.store(), c.id);
          ASSERT_TRUE(now.has_value());
          auto gone = purge(c.store(), *now);
          if (now->state == ManifestState::Restored) {
            ASSERT_FALSE(gone.has_value());
            EXPECT_EQ(gone.error().kind(), ErrorKind::NotExclusive);
          } else {
            ASSERT_TRUE(gone.has_value()) << gone.error().message();
          }
        }
        expect_whole(c, original, *before);
        if (listed) {
          const auto end = test::listed_entry(c.store(), c.id);
          ASSERT_TRUE(end.has_value());
          EXPECT_TRUE(end->state == ManifestState::Restored || end->state == ManifestState::Purged);
        }
      }
    }
  }
}

// A window listed the entry at its first `preparing` write, before the quarantine named its staged
// folder: that listing is the manifest on disk now without the staged folder.
Manifest listed_before_staging(const Manifest& on_disk) {
  Manifest early = on_disk;
  early.state = ManifestState::Preparing;
  early.cursor->staged_transcript_dir.reset();
  return early;
}

// A restore or purge asked from a listing older than the manifest on disk goes by the disk: the
// staged folder the listing does not know of is the session's own and is never left behind.
TEST(CursorStaleListing, ARestoreOrPurgeGoesByTheManifestOnDisk) {
  for (bool purge_it : {false, true}) {
    SCOPED_TRACE(purge_it ? "purged" : "restored");
    {
      SCOPED_TRACE("killed after staging, the rows live");
      CursorNotRunning not_running;
      CursorCase c(JournalMode::Wal);
      const std::string original = c.dump();
      const auto before = scanned(c);
      ASSERT_TRUE(before.has_value());
      quarantine_killed_at(c, "cursor_quarantine.after_stage_rename");
      if (HasFatalFailure()) return;
      const auto on_disk = test::listed_entry(c.store(), c.id);
      ASSERT_TRUE(on_disk.has_value());
      ASSERT_TRUE(on_disk->cursor->staged_transcript_dir.has_value());
      const Manifest early = listed_before_staging(*on_disk);
      auto done = purge_it ? purge(c.store(), early) : restore(c.store(), early);
      ASSERT_TRUE(done.has_value()) << done.error().message();
      EXPECT_EQ(done->state, purge_it ? ManifestState::Purged : ManifestState::Restored);
      expect_whole(c, original, *before);
      EXPECT_EQ(krv_names(c.transcript->parent_path()), std::vector<std::string>{});
    }
    {
      SCOPED_TRACE("quarantined with its staged folder kept");
      Quarantined q(JournalMode::Wal, true);
      ASSERT_TRUE(fs::exists(q.staged()));
      const Manifest early = listed_before_staging(q.manifest);
      if (purge_it) {
        auto gone = purge(q.c.store(), early);
        ASSERT_TRUE(gone.has_value()) << gone.error().message();
        EXPECT_EQ(gone->state, ManifestState::Purged);
        EXPECT_EQ(krv_names(q.c.transcript->parent_path()), std::vector<std::string>{});
      } else {
        q.expect_restored(restore(q.c.store(), early));
      }
    }
  }
  {
    SCOPED_TRACE("a listing of another payload");
    Quarantined q(JournalMode::Wal, true);
    Manifest other = q.manifest;
    other.blake3 = std::string(64, '0');
    for (bool purge_it : {false, true}) {
      auto r = purge_it ? purge(q.c.store(), other) : restore(q.c.store(), other);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::NotExclusive);
      q.expect_nothing_restored();
      EXPECT_TRUE(fs::exists(q.staged()));
    }
  }
}

// A restore that died after preparing the transcripts beside their place left a copy of the
// payload's files there; a purge of the entry takes that copy with the payload.
TEST(CursorPurgeLeftover, APurgeTakesARestoresLeftoverCopyWithThePayload) {
  for (bool keep_staged : {false, true}) {
    SCOPED_TRACE(keep_staged ? "made from the staged folder" : "written from the payload");
    Quarantined q(JournalMode::Wal, keep_staged);
    int code = test::run_in_child([&] {
      StepHooks hooks(q.c.profile.home().platform());
      int seen = 0;
      die_at(hooks, "cursor_restore.after_temp", 1, seen);
      ScopedPlatform scope(hooks);
      auto m = q.restore_it();
      ::_exit(m.has_value() ? 0 : 1);
    });
    ASSERT_EQ(code, kKilled);
    ASSERT_EQ(test::tree_files(q.temp()), q.c.transcript_files);
    auto listed = test::listed_entry(q.c.store(), q.c.id);
    ASSERT_TRUE(listed.has_value());
    auto gone = purge(q.c.store(), *listed);
    ASSERT_TRUE(gone.has_value()) << gone.error().message();
    EXPECT_EQ(gone->state, ManifestState::Purged);
    EXPECT_EQ(krv_names(q.c.transcript->parent_path()), std::vector<std::string>{});
    EXPECT_EQ(q.c.dump(), q.without);
  }
  {
    SCOPED_TRACE("a link of that name was not made here");
    Quarantined q(JournalMode::Wal);
    const fs::path outside = q.c.profile.home().root() / "outside";
    test::write_file(outside / "keep.txt", "keep");
    fs::create_directories(q.temp().parent_path());
    fs::create_directory_symlink(outside, q.temp());
    auto gone = purge(q.c.store(), q.manifest);
    ASSERT_TRUE(gone.has_value()) << gone.error().message();
    EXPECT_TRUE(fs::is_symlink(q.temp()));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");
  }
  // A transcript folder's parent that is no longer a real folder holds no leftover of ours, and
  // the purge goes through.
  for (bool as_link : {true, false}) {
    SCOPED_TRACE(as_link ? "the parent is a link now" : "the parent is a file now");
    Quarantined q(JournalMode::Wal);
    const fs::path parent = q.c.transcript->parent_path();
    if (as_link) {
      const fs::path moved = parent.parent_path() / "moved";
      fs::rename(parent, moved);
      fs::create_directory_symlink(moved, parent);
    } else {
      fs::remove_all(parent);
      test::write_file(parent, "not a folder");
    }
    auto gone = purge(q.c.store(), q.manifest);
    ASSERT_TRUE(gone.has_value()) << gone.error().message();
    EXPECT_EQ(gone->state, ManifestState::Purged);
  }
}

TEST(CursorCrash, RestoreKilledAtEveryStepLosesNothing) {
  const Step steps[] = {
      {"cursor_restore.after_temp", 1},  {"cursor_restore.after_inserts", 1}, {"cursor_restore.after_rename", 1},
      {"cursor_restore.after_commit", 1}, {"manifest.after_temp_text", 1},    {"manifest.after_rename", 1},
      {"cursor_restore.after_restored_manifest", 1},
  };
  for (bool keep_staged : {false, true}) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.name) + (keep_staged ? " staged" : " payload"));
      Quarantined q(JournalMode::Wal, keep_staged);
      int code = test::run_in_child([&] {
        StepHooks hooks(q.c.profile.home().platform());
        int seen = 0;
        die_at(hooks, step.name, step.nth, seen);
        ScopedPlatform scope(hooks);
        auto m = q.restore_it();
        ::_exit(m.has_value() ? 0 : 1);
      });
      ASSERT_EQ(code, kKilled) << "the step was never reached";
      const std::string now = q.c.dump();
      if (now == q.without && !fs::exists(*q.c.transcript)) {
        // Died before the commit: the next restore goes through (a leftover folder of its own
        // included).
        q.expect_restored(q.restore_it());
      } else if (now == q.without) {
        // Died after moving the folder into place but before the commit: the rows are still in
        // the store, the transcripts back under their name; the next restore puts the rows back
        // and leaves the folder as it is.
        EXPECT_EQ(test::tree_files(*q.c.transcript), q.c.transcript_files);
        q.expect_restored(q.restore_it());
      } else {
        EXPECT_EQ(now, q.original);
        EXPECT_EQ(test::tree_files(*q.c.transcript), q.c.transcript_files);
      }
    }
  }
}

// --- deleted again after a killed quarantine ----------------------------------------------------

constexpr const char* kSourceChanged = "源文件已经变化，请重新扫描";


// The text of manifest.json of every entry of a store, by entry folder.
std::map<fs::path, std::string> manifest_texts(const fs::path& store) {
  std::map<fs::path, std::string> out;
  for (const fs::path& entry : test::entry_dirs(store)) out[entry] = test::read_file(entry / "manifest.json");
  return out;
}

// The composer's entry other than `first` (entries made in the same second list in any order).
std::optional<Manifest> entry_besides(const fs::path& store, std::string_view session_id, const Manifest& first) {
  for (Manifest& m : list_quarantine(store)) {
    if (m.session_id == session_id && m.operation_id != first.operation_id) return std::move(m);
  }
  return std::nullopt;
}

enum class DeleteVia : std::uint8_t { Direct, Batch, PermanentBatch };

// A delete as the window starts one, or a direct quarantine; the error text, none on success.
std::optional<std::string> delete_session(CursorCase& c, const SessionRecord& r, DeleteVia via) {
  if (via == DeleteVia::Direct) {
    auto m = quarantine_cursor_session(c.store(), r, *r.cursor, false, ComposerIdSet{});
    if (m) return std::nullopt;
    return m.error().message();
  }
  auto ran = test::run_batch_to_end({r}, c.store(), via == DeleteVia::Batch, AgentSource::Cursor);
  EXPECT_EQ(ran.result.items.size(), 1u);
  return ran.result.items.empty() ? std::optional<std::string>("no outcome") : ran.result.items[0].error;
}

// Killed between renaming the transcripts to their staged name and the COMMIT, a quarantine leaves
// the rows live and the transcripts staged, and a scan lists the session without them. Deleted
// again from that listing, the earlier entry is finished backwards first (it ends `restored`, as a
// restore of it would) and the delete stops with nothing of its own written. Purging the earlier
// entry and restoring whatever is restorable then leaves the session whole in Cursor; after a
// rescan it is listed with its transcripts and a delete takes it whole.
TEST(CursorRedelete, AfterAKilledQuarantineTheSessionIsDeletedWithItsTranscripts) {
  const char* steps[] = {"cursor_quarantine.after_stage_rename", "cursor_delete.after_begin",
                         "cursor_delete.before_commit"};
  CursorNotRunning not_running;
  for (JournalMode journal : {JournalMode::Wal, JournalMode::Rollback}) {
    for (const char* step : steps) {
      for (DeleteVia via : {DeleteVia::Direct, DeleteVia::Batch, DeleteVia::PermanentBatch}) {
        SCOPED_TRACE(std::string(step) + (journal == JournalMode::Wal ? " wal" : " rollback") +
                     (via == DeleteVia::Direct ? ", direct" : via == DeleteVia::Batch ? ", batch" : ", permanent batch"));
        CursorCase c(journal);
        const std::string original = c.dump();
        const auto before = scanned(c);
        ASSERT_TRUE(before.has_value());
        quarantine_killed_at(c, step);
        ASSERT_EQ(c.dump(), original);
        const auto first = test::listed_entry(c.store(), c.id);
        ASSERT_TRUE(first.has_value());
        ASSERT_EQ(first->state, ManifestState::Preparing);
        ASSERT_TRUE(first->cursor->staged_transcript_dir.has_value());
        const auto without = scanned(c);
        ASSERT_TRUE(without.has_value());
        ASSERT_EQ(without->cursor->transcript_dir, std::nullopt) << "listed with its transcripts";
        ASSERT_TRUE(is_actionable(*without));

        EXPECT_EQ(delete_session(c, *without, via), std::optional<std::string>(kSourceChanged));
        EXPECT_EQ(test::entry_dirs(c.store()), std::vector<fs::path>{test::entry_dir_of(c.store(), *first)});
        const auto finished = test::listed_entry(c.store(), c.id);
        ASSERT_TRUE(finished.has_value());
        EXPECT_EQ(finished->state, ManifestState::Restored);
        EXPECT_EQ(finished->cursor->staged_transcript_dir, std::nullopt);

        // The deleted list as it was: the earlier entry purged, then whatever is restorable restored.
        auto gone = purge(c.store(), *first);
        if (!gone) {
          EXPECT_EQ(gone.error().kind(), ErrorKind::NotExclusive) << gone.error().message();
        }
        for (const Manifest& m : list_quarantine(c.store())) {
          if (m.state == ManifestState::Restored || m.state == ManifestState::Purged) continue;
          auto back = restore(c.store(), m);
          EXPECT_TRUE(back.has_value()) << back.error().message();
        }
        expect_whole(c, original, *before);

        // Listed with its transcripts now, the session deletes whole.
        const auto again = scanned(c);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(delete_session(c, *again, via), std::nullopt);
        EXPECT_EQ(c.dump(), c.dump_without_composer());
        EXPECT_FALSE(fs::exists(*c.transcript));
        const auto second = entry_besides(c.store(), c.id, *first);
        ASSERT_TRUE(second.has_value());
        if (via == DeleteVia::PermanentBatch) {
          EXPECT_EQ(second->state, ManifestState::Purged);
          continue;
        }
        auto back = restore(c.store(), *second);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        expect_whole(c, original, *before);
      }
    }
  }
}

// Only an unfinished quarantine of the composer being deleted stops the delete: one of another
// composer, or one whose staged folder was never made, is left as it is and the delete goes on.
// When the composer's transcript folder was made again meanwhile, the staged files join it.
TEST(CursorRedelete, OnlyAnUnfinishedQuarantineOfTheSameComposerStopsTheDelete) {
  struct Case {
    const char* name;
    const char* killed_at;
    bool other_composer;  // the delete is of composer J, not of the killed quarantine's I
    bool remade;          // I's transcript folder made again after the kill
    const char* error;    // none: the delete goes on
  };
  const Case cases[] = {
      {"the same composer, staged", "cursor_quarantine.after_stage_rename", false, false, kSourceChanged},
      {"another composer", "cursor_quarantine.after_stage_rename", true, false, nullptr},
      {"the staged folder never made", "cursor_quarantine.after_staged_manifest", false, false, nullptr},
      {"the transcript folder made again", "cursor_quarantine.after_stage_rename", false, true, kSourceChanged},
  };
  CursorNotRunning not_running;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CursorCase c(JournalMode::Wal);
    const std::string original = c.dump();
    quarantine_killed_at(c, k.killed_at);
    const std::map<std::string, std::string> remade{{"new.jsonl", "{}\n"}};
    if (k.remade) test::write_file(*c.transcript / "new.jsonl", remade.begin()->second);
    const auto unfinished = manifest_texts(c.store());
    ASSERT_EQ(unfinished.size(), 1u);
    const auto first = test::listed_entry(c.store(), c.id);
    ASSERT_TRUE(first.has_value());
    const fs::path staged = *first->cursor->staged_transcript_dir;
    const bool was_staged = fs::exists(staged);

    const std::string other = test::test_uuid(2);
    const auto r = scanned(c, k.other_composer ? std::string_view(other) : std::string_view(c.id));
    ASSERT_TRUE(r.has_value());
    const auto outcome = delete_session(c, *r, DeleteVia::Direct);
    EXPECT_EQ(outcome, k.error ? std::optional<std::string>(k.error) : std::nullopt);
    if (k.error && std::string_view(k.error) == kSourceChanged) {
      // Finished backwards, as a restore of it would: the session whole, nothing new in the store
      // (the staged files beside those of a folder Cursor made again).
      EXPECT_EQ(manifest_texts(c.store()).size(), 1u);
      EXPECT_EQ(c.dump(), original);
      EXPECT_EQ(test::tree_files(*c.transcript),
                k.remade ? merged_tree(c.transcript_files, remade, first->operation_id) : c.transcript_files);
      EXPECT_FALSE(fs::exists(staged));
      EXPECT_EQ(test::listed_entry(c.store(), c.id)->state, ManifestState::Restored);
      continue;
    }
    // The unfinished entry is untouched, and so is what it staged.
    const auto after = manifest_texts(c.store());
    ASSERT_EQ(after.size(), k.error ? 1u : 2u);
    EXPECT_EQ(after.at(unfinished.begin()->first), unfinished.begin()->second);
    EXPECT_EQ(fs::exists(staged), was_staged);
    if (was_staged) {
      EXPECT_EQ(test::tree_files(staged), c.transcript_files);
    }
    if (k.error) {
      EXPECT_EQ(c.dump(), original);
      EXPECT_EQ(test::tree_files(*c.transcript), remade);
      continue;
    }
    const auto deleted = entry_besides(c.store(), r->session_id, *first);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(deleted->state, ManifestState::Quarantined);
  }
}

// --- the transcripts' times ------------------------------------------------------------------

// A restored transcript keeps its last-write time, so the session keeps its last activity (and is
// not taken for active); a payload from before the files kept their times still restores.
TEST(CursorRestoreTimes, TheTranscriptsComeBackWithTheirLastWriteTimes) {
  for (bool without_times : {false, true}) {
    SCOPED_TRACE(without_times ? "a payload without the time column" : "times kept");
    CursorNotRunning not_running;
    CursorCase c(JournalMode::Wal);
    const std::string original = c.dump();
    const auto before = scanned(c);
    ASSERT_TRUE(before.has_value());
    auto m = quarantine_cursor_session(c.store(), c.record(), *c.record().cursor, false, ComposerIdSet{});
    ASSERT_TRUE(m.has_value()) << m.error().message();
    if (without_times) {
      const fs::path entry = test::entry_dir_of(c.store(), *m);
      const fs::path payload = entry / "cursor-session.sqlite";
      test::exec_bound(payload, "ALTER TABLE transcript_files DROP COLUMN modified_unix_ns");
      auto digest = blake3_file_hex(payload);
      ASSERT_TRUE(digest.has_value());
      m->blake3 = *digest;
      m->bytes = fs::file_size(payload);
      ASSERT_TRUE(write_manifest(entry, *m).has_value());
    }
    auto back = restore(c.store(), *m);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(c.dump(), original);
    EXPECT_EQ(test::tree_files(*c.transcript), c.transcript_files);
    if (!without_times) {
      EXPECT_EQ(test::tree_mtimes(*c.transcript), c.transcript_times);
      auto after = scanned(c);
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->last_activity, before->last_activity);
    }
  }
}

// The permission bits of every file below a folder, as `tree_files` lists them.
std::map<std::string, unsigned> tree_modes(const fs::path& root) {
  std::map<std::string, unsigned> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) out[fs::relative(e.path(), root).string()] = st.st_mode & 07777;
  }
  return out;
}

// A restored transcript keeps its permission bits (not the set-id or sticky bits); the store's own
// copy stays private. A payload stored before the bits were kept (without the column, and without
// the time column either) restores as it always did, every file 0600.
TEST(CursorRestoreModes, TheTranscriptsComeBackWithTheirPermissionBits) {
  enum class Layout : std::uint8_t { Current, WithoutModes, WithoutModesAndTimes };
  for (Layout layout : {Layout::Current, Layout::WithoutModes, Layout::WithoutModesAndTimes}) {
    SCOPED_TRACE(layout == Layout::Current ? "bits kept" : layout == Layout::WithoutModes ? "an older payload" : "the oldest payload");
    CursorNotRunning not_running;
    CursorCase c(JournalMode::Wal);
    const std::string original = c.dump();
    const unsigned modes[] = {0644, 0640, 0444, 04755};
    std::size_t i = 0;
    for (const auto& [relative, contents] : c.transcript_files) {
      ASSERT_EQ(::chmod((*c.transcript / relative).c_str(), modes[i++ % std::size(modes)]), 0);
    }
    std::map<std::string, unsigned> before = tree_modes(*c.transcript);
    auto m = quarantine_cursor_session(c.store(), c.record(), *c.record().cursor, false, ComposerIdSet{});
    ASSERT_TRUE(m.has_value()) << m.error().message();
    const fs::path entry = test::entry_dir_of(c.store(), *m);
    const fs::path payload = entry / "cursor-session.sqlite";
    struct stat st {};
    ASSERT_EQ(::lstat(payload.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (layout != Layout::Current) {
      test::exec_bound(payload, "ALTER TABLE transcript_files DROP COLUMN permission_bits");
      if (layout == Layout::WithoutModesAndTimes) {
        test::exec_bound(payload, "ALTER TABLE transcript_files DROP COLUMN modified_unix_ns");
      }
      auto digest = blake3_file_hex(payload);
      ASSERT_TRUE(digest.has_value());
      m->blake3 = *digest;
      m->bytes = fs::file_size(payload);
      ASSERT_TRUE(write_manifest(entry, *m).has_value());
    }
    auto back = restore(c.store(), *m);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(c.dump(), original);
    EXPECT_EQ(test::tree_files(*c.transcript), c.transcript_files);
    std::map<std::string, unsigned> expected = before;
    for (auto& [relative, mode] : expected) mode = layout == Layout::Current ? mode & 0777 : 0600;
    EXPECT_EQ(tree_modes(*c.transcript), expected);
    if (layout != Layout::WithoutModesAndTimes) {
      EXPECT_EQ(test::tree_mtimes(*c.transcript), c.transcript_times);
    }
  }
}

// --- a hot rollback journal ---------------------------------------------------------------------

// Whether a read-only connection meets a journal that it would have to play back.
bool journal_is_hot(const fs::path& database) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db, 1);
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  return rc == SQLITE_READONLY_ROLLBACK;
}

// SQLite's own files go through its VFS, not the platform: a shim of the default VFS ends the
// process when the rollback journal of Cursor's state.vscdb is about to be deleted, the last step of
// a COMMIT in journal mode DELETE. The database file already holds the transaction's pages then, and
// the journal, synced with its header, is what rolls them back.
sqlite3_vfs* g_base_vfs = nullptr;
int delete_or_die(sqlite3_vfs*, const char* name, int sync_dir) {
  if (name != nullptr && std::string_view(name).ends_with("/state.vscdb-journal")) ::_exit(kKilled);
  return g_base_vfs->xDelete(g_base_vfs, name, sync_dir);
}

// The case's composer quarantined in a child killed inside the COMMIT of its delete; Cursor is not
// started since.
void quarantine_killed_inside_commit(CursorCase& c) {
  const SessionRecord r = c.record();
  int code = test::run_in_child([&] {
    static sqlite3_vfs shim;
    g_base_vfs = sqlite3_vfs_find(nullptr);
    shim = *g_base_vfs;
    shim.zName = "die-before-journal-delete";
    shim.xDelete = delete_or_die;
    if (sqlite3_vfs_register(&shim, 1) != SQLITE_OK) ::_exit(2);
    auto m = quarantine_cursor_session(c.store(), r, *r.cursor, false, ComposerIdSet{});
    ::_exit(m.has_value() ? 0 : 1);
  });
  ASSERT_EQ(code, kKilled) << "the journal was never deleted";
}

enum class EndBy : std::uint8_t { Restore, Purge, Delete, BatchDelete };

// A quarantine killed inside its delete transaction, and Cursor not started since: in rollback-
// journal mode the journal beside state.vscdb is hot, and until a read-write connection plays it
// back every read-only one fails. The scan only reads and leaves it so; restore, purge and a new
// delete (which run after the probe) let SQLite roll it back, and end with the session whole or
// taken whole. In WAL mode the log's uncommitted frames are ignored by every reader.
TEST(CursorHotJournal, RestorePurgeAndANewDeleteRollItBack) {
  CursorNotRunning not_running;
  for (JournalMode journal : {JournalMode::Wal, JournalMode::Rollback}) {
    for (EndBy by : {EndBy::Restore, EndBy::Purge, EndBy::Delete, EndBy::BatchDelete}) {
      SCOPED_TRACE(std::string(journal == JournalMode::Wal ? "wal" : "rollback") + ", ended by " +
                   (by == EndBy::Restore ? "restore" : by == EndBy::Purge ? "purge" : by == EndBy::Delete ? "delete" : "batch"));
      CursorCase c(journal);
      const std::string original = c.dump();
      const auto before = scanned(c);
      ASSERT_TRUE(before.has_value());
      if (journal == JournalMode::Rollback) {
        quarantine_killed_inside_commit(c);
      } else {
        quarantine_killed_at(c, "cursor_delete.before_commit", 1, /*then_cursor_starts=*/false);
      }
      if (HasFatalFailure()) return;
      const fs::path hot = c.profile.database().string() + "-journal";
      if (journal == JournalMode::Rollback) {
        ASSERT_TRUE(fs::exists(hot));
        ASSERT_TRUE(journal_is_hot(c.profile.database())) << "the journal is not hot";
        // A scan never writes: the journal stays as the kill left it.
        (void)scan_cursor();
        ASSERT_TRUE(journal_is_hot(c.profile.database()));
      }
      const auto listed = test::listed_entry(c.store(), c.id);
      ASSERT_TRUE(listed.has_value());
      ASSERT_EQ(listed->state, ManifestState::Preparing);
      switch (by) {
        case EndBy::Restore: {
          auto back = restore(c.store(), *listed);
          ASSERT_TRUE(back.has_value()) << back.error().message();
          EXPECT_EQ(back->state, ManifestState::Restored);
          break;
        }
        case EndBy::Purge: {
          if (journal == JournalMode::Rollback) {
            // Playing the journal back changes Cursor's database: not while Cursor may run.
            ScopedCursorProbe running([] { return CursorRunState::Running; });
            auto refused = purge(c.store(), *listed);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().kind(), ErrorKind::CursorRunning);
            EXPECT_TRUE(journal_is_hot(c.profile.database()));
          }
          auto gone = purge(c.store(), *listed);
          ASSERT_TRUE(gone.has_value()) << gone.error().message();
          EXPECT_EQ(gone->state, ManifestState::Purged);
          break;
        }
        case EndBy::Delete:
        case EndBy::BatchDelete: {
          // Deleted again from the listing made before the kill, and listed again after each stop
          // ("the database changed", then the earlier entry finished backwards): the session goes
          // whole within three deletes.
          const DeleteVia via = by == EndBy::Delete ? DeleteVia::Direct : DeleteVia::Batch;
          SessionRecord r = *before;
          bool deleted = false;
          for (int attempt = 0; attempt < 3 && !deleted; ++attempt) {
            const auto outcome = delete_session(c, r, via);
            deleted = !outcome.has_value();
            if (deleted) break;
            EXPECT_EQ(outcome, std::optional<std::string>(kSourceChanged));
            EXPECT_FALSE(journal_is_hot(c.profile.database()));
            const auto again = scanned(c);
            ASSERT_TRUE(again.has_value()) << "not listed after the delete stopped";
            r = *again;
          }
          ASSERT_TRUE(deleted);
          EXPECT_EQ(c.dump(), c.dump_without_composer());
          EXPECT_FALSE(fs::exists(*c.transcript));
          const auto second = entry_besides(c.store(), c.id, *listed);
          EXPECT_EQ(entry_besides(c.store(), c.id, *second)->state, ManifestState::Restored);
          ASSERT_TRUE(second.has_value());
          auto back = restore(c.store(), *second);
          ASSERT_TRUE(back.has_value()) << back.error().message();
          break;
        }
      }
      EXPECT_FALSE(journal_is_hot(c.profile.database()));
      expect_whole(c, original, *before);
    }
  }
}

// --- Cursor wrote the transcript folder again ------------------------------------------------------

// What Cursor writes when the session goes on after the kill.
std::map<std::string, std::string> cursor_writes_again(const CursorCase& c, bool deeper) {
  std::map<std::string, std::string> written{{c.id + ".jsonl", "{\"role\":\"user\",\"message\":{\"content\":\"again\"}}\n"}};
  // The staged folder's sub-folder made again with a file of its own and one of the same path.
  if (deeper) {
    written["a/b.txt"] = "rewritten";
    written["a/new.txt"] = "new";
  }
  for (const auto& [relative, contents] : written) test::write_file(*c.transcript / relative, contents);
  return written;
}

// A quarantine killed after staging the transcripts, before the COMMIT; then the session goes on in
// Cursor, which makes the transcript folder again. Restore, purge and a new delete (directly or in a
// batch) all end the entry: the session stays live, the files Cursor wrote are untouched, every
// staged file comes back into the folder (beside a file that took its path), nothing stays hidden,
// and the next delete takes every file of the folder.
TEST(CursorRemadeTranscripts, EveryStagedFileGoesBackBesideWhatCursorWrote) {
  CursorNotRunning not_running;
  for (JournalMode journal : {JournalMode::Wal, JournalMode::Rollback}) {
    for (bool deeper : {false, true}) {
      for (EndBy by : {EndBy::Restore, EndBy::Purge, EndBy::Delete, EndBy::BatchDelete}) {
        SCOPED_TRACE(std::string(journal == JournalMode::Wal ? "wal" : "rollback") + (deeper ? ", a/ too" : "") +
                     ", ended by " +
                     (by == EndBy::Restore ? "restore" : by == EndBy::Purge ? "purge" : by == EndBy::Delete ? "delete" : "batch"));
        CursorCase c(journal);
        const std::string original = c.dump();
        quarantine_killed_at(c, "cursor_quarantine.after_stage_rename");
        if (HasFatalFailure()) return;
        const auto listed = test::listed_entry(c.store(), c.id);
        ASSERT_TRUE(listed.has_value());
        const auto written = cursor_writes_again(c, deeper);
        const auto expected = merged_tree(c.transcript_files, written, listed->operation_id);
        const auto record = scanned(c);
        ASSERT_TRUE(record.has_value());
        ASSERT_EQ(record->cursor->transcript_dir, c.transcript);

        switch (by) {
          case EndBy::Restore: {
            auto back = restore(c.store(), *listed);
            ASSERT_TRUE(back.has_value()) << back.error().message();
            EXPECT_EQ(back->state, ManifestState::Restored);
            break;
          }
          case EndBy::Purge: {
            auto gone = purge(c.store(), *listed);
            ASSERT_TRUE(gone.has_value()) << gone.error().message();
            EXPECT_EQ(gone->state, ManifestState::Purged);
            break;
          }
          case EndBy::Delete:
          case EndBy::BatchDelete:
            EXPECT_EQ(delete_session(c, *record, by == EndBy::Delete ? DeleteVia::Direct : DeleteVia::Batch),
                      std::optional<std::string>(kSourceChanged));
            EXPECT_EQ(test::listed_entry(c.store(), c.id)->state, ManifestState::Restored);
            break;
        }
        EXPECT_EQ(c.dump(), original);
        EXPECT_EQ(test::tree_files(*c.transcript), expected);
        EXPECT_EQ(krv_names(c.transcript->parent_path()), std::vector<std::string>{});
        const auto end = test::listed_entry(c.store(), c.id);
        EXPECT_EQ(end->cursor->staged_transcript_dir, std::nullopt);

        // Listed with every file, and taken whole by the next delete.
        const auto again = scanned(c);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(delete_session(c, *again, DeleteVia::Direct), std::nullopt);
        EXPECT_EQ(c.dump(), c.dump_without_composer());
        EXPECT_FALSE(fs::exists(*c.transcript));
        const auto second = entry_besides(c.store(), c.id, *listed);
        ASSERT_TRUE(second.has_value());
        auto back = restore(c.store(), *second);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(c.dump(), original);
        EXPECT_EQ(test::tree_files(*c.transcript), expected);
      }
    }
  }
}

// Killed while the staged files join the folder Cursor made again, then killed again in the next
// attempt: every file is in one of the two folders each time, and a third attempt ends the entry
// with the same folder.
TEST(CursorRemadeTranscripts, AMergeKilledHalfwayIsFinishedByTheNextOne) {
  CursorNotRunning not_running;
  CursorCase c(JournalMode::Wal);
  const std::string original = c.dump();
  quarantine_killed_at(c, "cursor_quarantine.after_stage_rename");
  if (HasFatalFailure()) return;
  const auto listed = test::listed_entry(c.store(), c.id);
  ASSERT_TRUE(listed.has_value());
  const fs::path staged = *listed->cursor->staged_transcript_dir;
  const auto written = cursor_writes_again(c, true);
  const auto expected = merged_tree(c.transcript_files, written, listed->operation_id);
  for (int round = 0; round < 2; ++round) {
    int code = test::run_in_child([&] {
      StepHooks hooks(c.profile.home().platform());
      int seen = 0;
      die_at(hooks, "cursor_finish.after_move", 1, seen);
      ScopedPlatform scope(hooks);
      auto m = restore(c.store(), *listed);
      ::_exit(m.has_value() ? 0 : 1);
    });
    ASSERT_EQ(code, kKilled) << "no file was moved";
    ASSERT_TRUE(fs::exists(staged));
    std::map<std::string, std::string> both = test::tree_files(*c.transcript);
    for (const auto& [relative, contents] : test::tree_files(staged)) both[relative + " (staged)"] = contents;
    EXPECT_EQ(both.size(), expected.size());
  }
  auto back = restore(c.store(), *listed);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->state, ManifestState::Restored);
  EXPECT_EQ(c.dump(), original);
  EXPECT_EQ(test::tree_files(*c.transcript), expected);
  EXPECT_FALSE(fs::exists(staged));
}

// --- a payload that fails its check -------------------------------------------------------------

// One byte of the payload changed: its digest no longer matches the manifest.
void damage_payload(const fs::path& store, const Manifest& m) {
  const fs::path payload = test::entry_dir_of(store, m) / "cursor-session.sqlite";
  std::string bytes = test::read_file(payload);
  ASSERT_GT(bytes.size(), 4096u);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  test::write_file(payload, bytes);
}

// The unfinished quarantine's state with a payload that fails its check: whether the rows are live
// is read from Cursor's database, so the staged folder still goes back (into a folder Cursor made
// again, too) and the entry ends; the payload is never used to write a row. A purge keeps the
// payload (it is not the verified copy) and says so; the restore then ends the entry.
TEST(CursorDamagedPayload, AnUnfinishedQuarantineStillEndsFromCursorsDatabase) {
  CursorNotRunning not_running;
  for (JournalMode journal : {JournalMode::Wal, JournalMode::Rollback}) {
    for (bool remade : {false, true}) {
      for (EndBy by : {EndBy::Restore, EndBy::Purge, EndBy::Delete, EndBy::BatchDelete}) {
        SCOPED_TRACE(std::string(journal == JournalMode::Wal ? "wal" : "rollback") + (remade ? ", folder made again" : "") +
                     ", ended by " +
                     (by == EndBy::Restore ? "restore" : by == EndBy::Purge ? "purge" : by == EndBy::Delete ? "delete" : "batch"));
        CursorCase c(journal);
        const std::string original = c.dump();
        const auto before = scanned(c);
        ASSERT_TRUE(before.has_value());
        quarantine_killed_at(c, "cursor_quarantine.after_stage_rename");
        if (HasFatalFailure()) return;
        const auto listed = test::listed_entry(c.store(), c.id);
        ASSERT_TRUE(listed.has_value());
        damage_payload(c.store(), *listed);
        if (HasFatalFailure()) return;
        std::map<std::string, std::string> expected = c.transcript_files;
        if (remade) expected = merged_tree(c.transcript_files, cursor_writes_again(c, false), listed->operation_id);

        switch (by) {
          case EndBy::Restore: {
            auto back = restore(c.store(), *listed);
            ASSERT_TRUE(back.has_value()) << back.error().message();
            EXPECT_EQ(back->state, ManifestState::Restored);
            break;
          }
          case EndBy::Purge: {
            auto kept = purge(c.store(), *listed);
            ASSERT_FALSE(kept.has_value());
            EXPECT_EQ(kept.error().message(), "隔离内容校验失败");
            EXPECT_EQ(test::tree_files(*c.transcript), expected) << "the transcripts stayed hidden";
            EXPECT_TRUE(fs::exists(test::entry_dir_of(c.store(), *listed) / "cursor-session.sqlite"));
            const auto now = test::listed_entry(c.store(), c.id);
            auto back = restore(c.store(), *now);
            ASSERT_TRUE(back.has_value()) << back.error().message();
            EXPECT_EQ(back->state, ManifestState::Restored);
            break;
          }
          case EndBy::Delete:
          case EndBy::BatchDelete: {
            const auto record = scanned(c);
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(delete_session(c, *record, by == EndBy::Delete ? DeleteVia::Direct : DeleteVia::Batch),
                      std::optional<std::string>(kSourceChanged));
            EXPECT_EQ(test::listed_entry(c.store(), c.id)->state, ManifestState::Restored);
            break;
          }
        }
        EXPECT_EQ(c.dump(), original);
        EXPECT_EQ(test::tree_files(*c.transcript), expected);
        EXPECT_EQ(krv_names(c.transcript->parent_path()), std::vector<std::string>{});
        const auto again = scanned(c);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(delete_session(c, *again, DeleteVia::Direct), std::nullopt);
        EXPECT_EQ(c.dump(), c.dump_without_composer());
        EXPECT_FALSE(fs::exists(*c.transcript));
      }
    }
  }
  {
    // The rows went (killed after the COMMIT): the payload is the only copy of them, and one that
    // fails its check writes nothing and moves nothing.
    SCOPED_TRACE("the rows went");
    CursorCase c(JournalMode::Rollback);
    quarantine_killed_at(c, "cursor_delete.after_commit");
    if (HasFatalFailure()) return;
    const auto listed = test::listed_entry(c.store(), c.id);
    ASSERT_TRUE(listed.has_value());
    damage_payload(c.store(), *listed);
    const fs::path staged = *listed->cursor->staged_transcript_dir;
    auto r = restore(c.store(), *listed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "隔离内容校验失败");
    EXPECT_EQ(c.dump(), c.dump_without_composer());
    EXPECT_FALSE(fs::exists(*c.transcript));
    EXPECT_EQ(test::tree_files(staged), c.transcript_files);
    EXPECT_EQ(test::listed_entry(c.store(), c.id)->state, ManifestState::Preparing);
  }
}

// --- a staged folder removed only in part -----------------------------------------------------------

// A quarantine killed while it removed its staged folder, after the COMMIT: the rows are gone, the
// entry still `preparing`, and the staged folder holds part of the transcripts. The restore writes
// them from the payload, and then removes what is left of the staged folder when it is only copies of
// the payload's files; a folder with anything else in it stays, and the restored entry still names it.
TEST(CursorPartlyRemovedStaged, ItGoesWhenItHoldsOnlyCopiesOfThePayloadsFiles) {
  struct Case {
    const char* name;
    int killed_at_unlink;  // the n-th removal below the staged folder
    void (*then)(const fs::path& staged);
    bool stays;
  };
  const Case cases[] = {
      {"killed before its first removal", 1, nullptr, false},
      {"killed after one file went", 2, nullptr, false},
      {"killed after two files went", 3, nullptr, false},
      {"a file left there changed since",
       2, [](const fs::path& staged) { test::write_file(staged / "a" / "b.txt", "edited after the kill"); }, true},
      {"a file added there", 2, [](const fs::path& staged) { test::write_file(staged / "notes.txt", "mine"); }, true},
  };
  CursorNotRunning not_running;
  for (JournalMode journal : {JournalMode::Wal, JournalMode::Rollback}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (journal == JournalMode::Wal ? ", wal" : ", rollback"));
      CursorCase c(journal);
      const std::string original = c.dump();
      const auto before = scanned(c);
      ASSERT_TRUE(before.has_value());
      const SessionRecord r = c.record();
      int code = test::run_in_child([&] {
        int seen = 0;
        c.profile.home().platform().fault = [&](PlatformOp op, const fs::path& first, const fs::path&) {
          if (op == PlatformOp::Unlink && first.string().find(kStagedPrefix) != std::string::npos &&
              ++seen == k.killed_at_unlink) {
            ::_exit(kKilled);
          }
          return 0;
        };
        auto m = quarantine_cursor_session(c.store(), r, *r.cursor, false, ComposerIdSet{});
        ::_exit(m.has_value() ? 0 : 1);
      });
      ASSERT_EQ(code, kKilled) << "the staged folder was never removed";
      const auto listed = test::listed_entry(c.store(), c.id);
      ASSERT_TRUE(listed.has_value());
      ASSERT_EQ(listed->state, ManifestState::Preparing);
      ASSERT_EQ(c.dump(), c.dump_without_composer());
      const fs::path staged = *listed->cursor->staged_transcript_dir;
      ASSERT_TRUE(fs::exists(staged));
      ASSERT_EQ(test::tree_files(staged).size(), c.transcript_files.size() + 1 - static_cast<std::size_t>(k.killed_at_unlink));
      if (k.then) k.then(staged);
      const auto left = test::tree_files(staged);

      auto back = restore(c.store(), *listed);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(back->state, ManifestState::Restored);
      expect_whole(c, original, *before);
      EXPECT_EQ(*test::listed_entry(c.store(), c.id), *back);
      if (k.stays) {
        EXPECT_EQ(test::tree_files(staged), left);
        EXPECT_EQ(back->cursor->staged_transcript_dir, staged);
      } else {
        EXPECT_FALSE(fs::exists(staged));
        EXPECT_EQ(back->cursor->staged_transcript_dir, std::nullopt);
      }
    }
  }
}

}  // namespace
}  // namespace kestrove
