// The Cursor quarantine on real-shaped profiles: what a success leaves in Cursor's data and in the
// store, every refusal before a write, failures on the way (the entry folder of one that fails
// before its first manifest goes, a failed delete renames the transcripts back), staged folders
// that changed, folders swapped for links, and the entry lock over every manifest write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quarantine/cursor_payload.hpp"
#include "quarantine/cursor_probe.hpp"
#include "quarantine/cursor_store.hpp"
#include "quarantine/file_store.hpp"
#include "support/cursor_store_fixtures.hpp"
#include "support/store_fixtures.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestrove {
namespace {

using test::CursorCase;
using test::JournalMode;
using test::StepHooks;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

fs::path staged_path_of(const CursorCase& c, const Manifest& m) {
  return c.transcript->parent_path() / (std::string(kStagedPrefix) + m.operation_id.str());
}

QResult<Manifest> run_quarantine(CursorCase& c, const SessionRecord& r, bool check_running = false,
                                 std::optional<ComposerIdSet> pins = ComposerIdSet{}) {
  return quarantine_cursor_session(c.store(), r, *r.cursor, check_running, pins);
}

// Nothing of the composer changed and the store holds no entry folder.
void expect_untouched(CursorCase& c, const std::string& dump_before) {
  EXPECT_EQ(c.dump(), dump_before);
  if (c.transcript) {
    EXPECT_EQ(test::tree_files(*c.transcript), c.transcript_files);
  }
  EXPECT_TRUE(test::entry_dirs(c.store()).empty());
}

class CursorQuarantine : public ::testing::TestWithParam<JournalMode> {};

TEST_P(CursorQuarantine, MovesTheComposerIntoAVerifiedEntry) {
  CursorCase c(GetParam());
  const std::string others = c.dump_without_composer();
  SessionRecord r = c.record();
  r.last_activity = test::filetime_of_unix_seconds(1717239600) + 1234567;  // 123.4567 ms past
  auto m = run_quarantine(c, r);
  ASSERT_TRUE(m.has_value()) << m.error().message();

  EXPECT_EQ(m->state, ManifestState::Quarantined);
  EXPECT_EQ(m->schema_version, 2u);
  EXPECT_EQ(m->agent, AgentSource::Cursor);
  EXPECT_EQ(m->source, c.profile.database());
  EXPECT_EQ(m->allowed_root, c.profile.global_storage());
  EXPECT_EQ(m->source_modified_millis, std::nullopt);
  EXPECT_EQ(m->session_modified_millis, std::optional<std::uint64_t>(1717239600123));
  EXPECT_EQ(m->payload, "cursor-session.sqlite");
  ASSERT_TRUE(m->cursor.has_value());
  EXPECT_EQ(m->cursor->transcript_dir, c.transcript);
  EXPECT_EQ(m->cursor->staged_transcript_dir, std::nullopt);

  const fs::path entry = test::entry_dir_of(c.store(), *m);
  const fs::path payload = entry / "cursor-session.sqlite";
  EXPECT_EQ(names_in(entry), (std::vector<std::string>{"cursor-session.sqlite", "manifest.json"}));
  EXPECT_EQ(m->bytes, fs::file_size(payload));
  EXPECT_EQ(m->blake3, *blake3_file_hex(payload));
  auto listed = test::listed_entry(c.store(), c.id);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, *m);

  // Only the composer's rows went; its transcript folder went with nothing left beside it.
  EXPECT_EQ(c.dump(), others);
  EXPECT_FALSE(fs::exists(*c.transcript));
  EXPECT_EQ(names_in(c.transcript->parent_path()), std::vector<std::string>{});
  // The payload holds what went.
  auto db = open_payload_readonly(payload);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(*payload_keys(*db), c.keys);
}

TEST_P(CursorQuarantine, AComposerWithoutTranscriptStagesNothing) {
  CursorCase c(GetParam(), /*transcript=*/false);
  auto m = run_quarantine(c, c.record());
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->state, ManifestState::Quarantined);
  EXPECT_EQ(m->cursor->transcript_dir, std::nullopt);
  EXPECT_EQ(m->cursor->staged_transcript_dir, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Journal, CursorQuarantine, ::testing::Values(JournalMode::Wal, JournalMode::Rollback));

// Each refusal comes before anything is written: no entry folder, Cursor's data as it was.
TEST(CursorQuarantineRefusal, BeforeAnyWrite) {
  struct Case {
    const char* name;
    std::function<void(CursorCase&, SessionRecord&, std::optional<ComposerIdSet>&)> setup;
    bool check_running;
    std::optional<CursorRunState> probe;
    ErrorKind expected;
  };
  const Case cases[] = {
      {"pinned record", [](auto&, auto& r, auto&) { r.pinned = true; }, false, {}, ErrorKind::NotExclusive},
      {"not ready", [](auto&, auto& r, auto&) { r.protection = ProtectionState::Unverified; }, false, {},
       ErrorKind::NotExclusive},
      {"not bound", [](auto&, auto& r, auto&) { r.cursor.reset(); }, false, {}, ErrorKind::NotExclusive},
      {"id with ':'", [](auto&, auto& r, auto&) { r.session_id += ":x"; }, false, {}, ErrorKind::NotExclusive},
      {"in the pin set", [](auto& c, auto&, auto& pins) { pins = ComposerIdSet{c.id}; }, false, {},
       ErrorKind::CursorPinned},
      {"pinned in one workspace only",
       [](auto& c, auto&, auto& pins) {
         pins.reset();  // read here
         test::CursorDbBuilder ws(c.profile.global_storage().parent_path() / "workspaceStorage" / "w1" / "state.vscdb",
                                  {.kv_table = false, .headers_table = false});
         ws.set_pins_text("[\"" + c.id + "\"]");
       },
       false, {}, ErrorKind::CursorPinned},
      {"workspace database unreadable",
       [](auto& c, auto&, auto& pins) {
         pins.reset();
         test::write_file(c.profile.global_storage().parent_path() / "workspaceStorage" / "w1" / "state.vscdb",
                          "not a database, just text that is long enough to be read as a header");
       },
       false, {}, ErrorKind::Sqlite},
      {"Cursor running", [](auto&, auto&, auto&) {}, true, CursorRunState::Running, ErrorKind::CursorRunning},
      {"Cursor state unknown", [](auto&, auto&, auto&) {}, true, CursorRunState::Unknown,
       ErrorKind::CursorStateUnknown},
      {"database changed since the scan", [](auto&, auto& r, auto&) { r.source_identity.size += 1; }, false, {},
       ErrorKind::SourceChanged},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CursorCase c(JournalMode::Rollback);
    SessionRecord r = c.record();
    std::optional<ComposerIdSet> pins = ComposerIdSet{};
    k.setup(c, r, pins);
    const std::string before = c.dump();
    int probes = 0;
    ScopedCursorProbe probe([&] {
      ++probes;
      return k.probe.value_or(CursorRunState::NotRunning);
    });
    const CursorStoreContext context = r.cursor ? *r.cursor : *c.record().cursor;
    auto m = quarantine_cursor_session(c.store(), r, context, k.check_running, pins);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), k.expected) << m.error().message();
    EXPECT_EQ(probes, k.check_running ? 1 : 0);
    expect_untouched(c, before);
  }
}

// Cursor started, or wrote to its database, while the payload was written: the second probe or
// the second identity check stops before anything of Cursor's changes, and the entry stays
// `preparing` with the transcripts in place.
TEST(CursorQuarantineRefusal, TheSecondChecksStopBeforeTheStaging) {
  struct Case {
    const char* name;
    bool cursor_starts;
    bool database_written;
    ErrorKind expected;
  };
  const Case cases[] = {
      {"Cursor started", true, false, ErrorKind::CursorRunning},
      // Not the composer's rows, so the row-by-row comparison of the delete would pass.
      {"Cursor wrote to its database", false, true, ErrorKind::SourceChanged},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CursorCase c(JournalMode::Wal);
    SessionRecord r = c.record();
    std::string expected = c.dump();
    int probes = 0;
    ScopedCursorProbe probe([&] {
      return ++probes == 1 || !k.cursor_starts ? CursorRunState::NotRunning : CursorRunState::Running;
    });
    StepHooks hooks(c.profile.home().platform());
    if (k.database_written) {
      hooks.at["cursor_quarantine.after_payload"] = [&] {
        test::exec_bound(c.profile.database(), "INSERT INTO ItemTable(key, value) VALUES ('workbench.state', zeroblob(200000))");
        expected = c.dump();
      };
    }
    QResult<Manifest> m = [&] {
      ScopedPlatform scope(hooks);
      return run_quarantine(c, r, /*check_running=*/true);
    }();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), k.expected) << m.error().message();
    EXPECT_EQ(probes, 2);
    EXPECT_TRUE(c.dump() == expected);  // the dumps are long
    EXPECT_EQ(test::tree_files(*c.transcript), c.transcript_files);
    auto listed = test::listed_entry(c.store(), c.id);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->state, ManifestState::Preparing);
    EXPECT_EQ(listed->cursor->staged_transcript_dir, std::nullopt);
  }
}

// A failure before the first manifest removes the entry folder it made; the session stays put.
TEST(CursorQuarantineFailure, BeforeTheFirstManifestLeavesNoEntryFolder) {
  struct Case {
    const char* name;
    std::function<void(CursorCase&, test::TestPlatform&)> setup;
  };
  const Case cases[] = {
      {"a link in the transcript folder",
       [](CursorCase& c, test::TestPlatform&) {
         ASSERT_EQ(::symlink("/etc/hostname", (*c.transcript / "link").c_str()), 0);
       }},
      {"the payload cannot be created",
       [](CursorCase&, test::TestPlatform& p) {
         p.fail_nth(PlatformOp::Open, 1, EIO, [](const fs::path& f) { return f.filename() == "cursor-session.sqlite"; });
       }},
      {"the payload cannot be hashed",
       [](CursorCase&, test::TestPlatform& p) {
         // The creation, the flush after the build, then the digest's open.
         p.fail_nth(PlatformOp::Open, 3, EIO, [](const fs::path& f) { return f.filename() == "cursor-session.sqlite"; });
       }},
      {"the first manifest cannot be written",
       [](CursorCase&, test::TestPlatform& p) {
         p.fail_nth(PlatformOp::Open, 1, ENOSPC, [](const fs::path& f) { return f.filename() == "manifest.json.tmp"; });
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CursorCase c(JournalMode::Wal);
    SessionRecord r = c.record();
    const std::string before = c.dump();
    k.setup(c, c.profile.home().platform());
    auto m = run_quarantine(c, r);
    ASSERT_FALSE(m.has_value());
    c.profile.home().platform().fail_nth(PlatformOp::Open, 0, 0);
    if (fs::is_symlink(*c.transcript / "link")) {
      EXPECT_EQ(m.error().kind(), ErrorKind::ReparseOrLink);
      fs::remove(*c.transcript / "link");
    }
    expect_untouched(c, before);
  }
}

// Something changes after the database's last identity check: the delete refuses, the transcript
// folder is renamed back, and the entry stays `preparing`, naming the staged path.
TEST(CursorQuarantineFailure, AChangeBeforeTheDeleteRenamesTheTranscriptsBack) {
  struct Case {
    const char* name;
    const char* sql;
    std::vector<std::string> (*params)(const CursorCase&);
  };
  const Case cases[] = {
      {"a value changed", "UPDATE cursorDiskKV SET value = 'edited' WHERE key = ?1",
       [](const CursorCase& c) { return std::vector<std::string>{test::value_key(c.id, "text-json")}; }},
      {"integer 1 became text 1", "UPDATE cursorDiskKV SET value = '1' WHERE key = ?1",
       [](const CursorCase& c) { return std::vector<std::string>{test::value_key(c.id, "int-one")}; }},
      {"a bubble added", "INSERT INTO cursorDiskKV(key, value) VALUES (?1, 'new')",
       [](const CursorCase& c) { return std::vector<std::string>{"bubbleId:" + c.id + ":zz-new"}; }},
      {"a key removed", "DELETE FROM cursorDiskKV WHERE key = ?1",
       [](const CursorCase& c) { return std::vector<std::string>{test::value_key(c.id, "null")}; }},
      {"a header column changed", "UPDATE composerHeaders SET recency = 5 WHERE composerId = ?1",
       [](const CursorCase& c) { return std::vector<std::string>{c.id}; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CursorCase c(JournalMode::Wal);
    SessionRecord r = c.record();
    StepHooks hooks(c.profile.home().platform());
    // As a Cursor window would: commit to state.vscdb once the checks have passed.
    hooks.at["cursor_quarantine.after_stage_rename"] = [&] { test::exec_bound(c.profile.database(), k.sql, k.params(c)); };
    std::string after_change;
    hooks.at["cursor_delete.after_begin"] = [&] { after_change = "seen"; };
    QResult<Manifest> m = [&] {
      ScopedPlatform scope(hooks);
      return run_quarantine(c, r);
    }();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "Cursor 会话关联记录不完整或已变化");
    EXPECT_EQ(after_change, "seen");

    EXPECT_EQ(test::tree_files(*c.transcript), c.transcript_files);
    auto listed = test::listed_entry(c.store(), c.id);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->state, ManifestState::Preparing);
    EXPECT_EQ(listed->cursor->staged_transcript_dir, staged_path_of(c, *listed));
    EXPECT_FALSE(fs::exists(staged_path_of(c, *listed)));
    // Every composer row that was there is still there (the test's own change aside).
    auto live = open_cursor_db(c.profile.database(), false);
    ASSERT_TRUE(live.has_value());
    EXPECT_TRUE(*live_key_exists(*live, "composerData:" + c.id));
    EXPECT_TRUE(live_composer_header(*live, c.id)->has_value());
  }
}

TEST(CursorQuarantineFailure, AStagedNameThatExistsIsRefusedBeforeAnyRowGoes) {
  CursorCase c(JournalMode::Rollback);
  SessionRecord r = c.record();
  const std::string before = c.dump();
  StepHooks hooks(c.profile.home().platform());
  fs::path squatter;
  hooks.at["cursor_quarantine.after_preparing_manifest"] = [&] {
    auto listed = test::listed_entry(c.store(), c.id);
    ASSERT_TRUE(listed.has_value());
    squatter = staged_path_of(c, *listed);
    ASSERT_EQ(::symlink("/nonexistent", squatter.c_str()), 0);  // a dangling link counts too
  };
  QResult<Manifest> m = [&] {
    ScopedPlatform scope(hooks);
    return run_quarantine(c, r);
  }();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), ErrorKind::RestoreTargetExists);
  EXPECT_EQ(c.dump(), before);
  EXPECT_EQ(test::tree_files(*c.transcript), c.transcript_files);
  EXPECT_TRUE(fs::is_symlink(squatter));
  EXPECT_EQ(test::listed_entry(c.store(), c.id)->cursor->staged_transcript_dir, std::nullopt);
}

// The staged folder is removed only when it still holds the payload's files; else it stays,
// recorded, and the quarantine still ends `quarantined`.
TEST(CursorQuarantineStaged, AFolderThatDiffersFromThePayloadIsKept) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& staged);
  };
  const Case cases[] = {
      {"a file edited", [](const fs::path& s) { test::write_file(s / "a" / "b.txt", "edited after the copy\n"); }},
      {"a file added", [](const fs::path& s) { test::write_file(s / "new.txt", "new"); }},
      {"a file removed", [](const fs::path& s) { fs::remove(s / "empty.txt"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CursorCase c(JournalMode::Wal);
    SessionRecord r = c.record();
    StepHooks hooks(c.profile.home().platform());
    hooks.at["cursor_quarantine.after_stage_rename"] = [&] {
      auto listed = test::listed_entry(c.store(), c.id);
      k.change(staged_path_of(c, *listed));
    };
    QResult<Manifest> m = [&] {
      ScopedPlatform scope(hooks);
      return run_quarantine(c, r);
    }();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->state, ManifestState::Quarantined);
    ASSERT_EQ(m->cursor->staged_transcript_dir, staged_path_of(c, *m));
    EXPECT_TRUE(fs::is_directory(*m->cursor->staged_transcript_dir));
  }
}

// The transcripts' folder is swapped for a link after the checks: the rename still happens in the
// folder that was checked, and nothing the link leads to is renamed or removed.
TEST(CursorQuarantineStaged, AFolderSwappedForALinkIsNeverEntered) {
  CursorCase c(JournalMode::Wal);
  SessionRecord r = c.record();
  const fs::path transcripts = c.transcript->parent_path();
  const fs::path moved = transcripts.parent_path() / "agent-transcripts.moved";
  const fs::path elsewhere = c.profile.home().root() / "elsewhere";
  test::write_file(elsewhere / c.id / "keep.txt", "not ours");
  StepHooks hooks(c.profile.home().platform());
  hooks.at["cursor_quarantine.after_staged_manifest"] = [&] {
    fs::rename(transcripts, moved);
    fs::create_directory_symlink(elsewhere, transcripts);
  };
  QResult<Manifest> m = [&] {
    ScopedPlatform scope(hooks);
    return run_quarantine(c, r);
  }();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // The staged folder went where the checked folder went, and is removed there, by handle; the
  // link's target is never entered.
  const std::string staged_name = std::string(kStagedPrefix) + m->operation_id.str();
  EXPECT_TRUE(fs::is_directory(moved));
  EXPECT_FALSE(fs::exists(fs::symlink_status(moved / staged_name)));
  EXPECT_EQ(m->cursor->staged_transcript_dir, std::nullopt);
  EXPECT_EQ(test::tree_files(elsewhere), (std::map<std::string, std::string>{{c.id + "/keep.txt", "not ours"}}));
}

TEST(CursorQuarantineLock, EveryManifestWriteHoldsTheEntryLock) {
  CursorCase c(JournalMode::Wal);
  SessionRecord r = c.record();
  StepHooks hooks(c.profile.home().platform());
  std::vector<std::string> free_at;
  auto probe_lock = [&](const char* step) {
    return [&, step] {
      auto dirs = test::entry_dirs(c.store());
      ASSERT_EQ(dirs.size(), 1u);
      if (test::folder_lock_is_free(dirs.front())) free_at.push_back(step);
    };
  };
  for (const char* step : {"cursor_quarantine.after_entry_dir", "cursor_quarantine.after_preparing_manifest",
                           "cursor_quarantine.after_staged_manifest", "cursor_quarantine.after_staged_removed",
                           "cursor_quarantine.after_quarantined_manifest"}) {
    hooks.at[step] = probe_lock(step);
  }
  QResult<Manifest> m = [&] {
    ScopedPlatform scope(hooks);
    return run_quarantine(c, r);
  }();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(free_at, std::vector<std::string>{});
  // And it ends with the call: a purge right after it must not wait.
  EXPECT_TRUE(test::folder_lock_is_free(test::entry_dir_of(c.store(), *m)));
}

}  // namespace
}  // namespace kestrove
