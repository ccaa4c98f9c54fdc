// Cursor batches on real-shaped profiles with many composers in one database: progress, the probe's
// cadence, pins read once, identities carried from item to item in both journal modes, permanent
// deletes that leave `purged` entries, mixed batches on the coordinator thread, and a batch killed
// at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "quarantine/batch.hpp"
#include "quarantine/cursor_probe.hpp"
#include "quarantine/cursor_store.hpp"
#include "quarantine/purge.hpp"
#include "quarantine/restore.hpp"
#include "support/cursor_store_fixtures.hpp"
#include "support/store_fixtures.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestrove {
namespace {

using test::CursorStoreProfile;
using test::JournalMode;
using test::StepHooks;

constexpr const char* kRunningText = "请先完全退出 Cursor 后再操作";

// n composers in one global database, a transcript folder for every third, the records a scan
// would make of them now (after a read-only look, which leaves an empty log in WAL mode).
struct CursorMany {
  CursorMany(JournalMode journal, int n) : profile(journal) {
    for (int k = 0; k < n; ++k) {
      const std::string id = test::test_uuid(static_cast<std::uint32_t>(100 + k));
      ids.push_back(id);
      profile.db().add_composer({.id = id, .bubbles = 2});
    }
    profile.db().put_item("workbench.panel", "{}");
    profile.close_builder();
    for (int k = 0; k < n; k += 3) transcripts[ids[static_cast<std::size_t>(k)]] = profile.add_transcript(ids[static_cast<std::size_t>(k)]);
    for (const auto& [id, dir] : transcripts) files[id] = test::tree_files(dir);
    original = test::kv_dump(profile.database());
    {
      auto db = open_cursor_db(profile.database(), false);
      EXPECT_TRUE(db.has_value());
      EXPECT_TRUE(check_cursor_schema(*db).has_value());
    }
  }
  std::vector<SessionRecord> records() const {
    std::vector<SessionRecord> out;
    for (const std::string& id : ids) {
      auto t = transcripts.find(id);
      out.push_back(test::scanned_record(profile, id, t == transcripts.end() ? std::nullopt : std::optional(t->second)));
      out.back().title = "chat " + id.substr(0, 8);
    }
    return out;
  }
  fs::path store() { return profile.home().local() / "Kestrove" / "cursor"; }

  CursorStoreProfile profile;
  std::vector<std::string> ids;
  std::map<std::string, fs::path> transcripts;
  std::map<std::string, std::map<std::string, std::string>> files;
  std::string original;
};

using Ran = test::BatchRun;

Ran run(std::vector<SessionRecord> sessions, const fs::path& store, bool keep) {
  return test::run_batch_to_end(std::move(sessions), store, keep, AgentSource::Cursor);
}

// A probe that answers from a script (the last answer repeats) and counts its calls.
struct ScriptedProbe {
  explicit ScriptedProbe(std::vector<CursorRunState> answers)
      : answers_(std::move(answers)), scope_([this] {
          std::size_t k = std::min<std::size_t>(calls++, answers_.size() - 1);
          return answers_[k];
        }) {}
  std::atomic<std::size_t> calls{0};

 private:
  std::vector<CursorRunState> answers_;
  ScopedCursorProbe scope_;
};

std::size_t failures(const OperationResult& r) {
  return static_cast<std::size_t>(std::count_if(r.items.begin(), r.items.end(), [](const ItemOutcome& o) { return o.error.has_value(); }));
}

TEST(CursorBatch, OneSessionWithCopiesKept) {
  ScriptedProbe probe({CursorRunState::NotRunning});
  CursorMany c(JournalMode::Wal, 1);
  auto records = c.records();
  Ran ran = run(records, c.store(), true);
  EXPECT_EQ(ran.progress, (std::vector<ProgressUpdate>{{"", 0, 1, ProgressPhase::CheckingState},
                                                        {records[0].title, 0, 1, ProgressPhase::CreatingRecoveryData},
                                                        {records[0].title, 1, 1, ProgressPhase::UpdatingList}}));
  EXPECT_EQ(ran.result, (OperationResult{{{c.ids[0], std::nullopt}}, true, AgentSource::Cursor}));
  auto listed = test::listed_entry(c.store(), c.ids[0]);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->state, ManifestState::Quarantined);
  EXPECT_EQ(probe.calls.load(), 1u);
}

TEST(CursorBatch, APermanentDeleteLeavesAPurgedEntry) {
  ScriptedProbe probe({CursorRunState::NotRunning});
  CursorMany c(JournalMode::Rollback, 1);
  Ran ran = run(c.records(), c.store(), false);
  EXPECT_EQ(ran.result, (OperationResult{{{c.ids[0], std::nullopt}}, false, AgentSource::Cursor}));
  EXPECT_EQ(ran.progress[1].phase, ProgressPhase::CommittingDeletion);
  auto listed = test::listed_entry(c.store(), c.ids[0]);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->state, ManifestState::Purged);
  EXPECT_EQ(test::tree_listing(test::entry_dir_of(c.store(), *listed)), std::vector<std::string>{"manifest.json"});
  EXPECT_FALSE(fs::exists(c.transcripts.begin()->second));
  // Nothing is left beside the transcripts: the staged folder went with the quarantine.
  EXPECT_TRUE(fs::is_empty(c.transcripts.begin()->second.parent_path()));
}

// Every item of one database succeeds: each is checked against the identity the previous one left
// (WAL mode: an empty log counts as none, so a read-only look does not count as a change).
TEST(CursorBatch, ManySessionsOfOneDatabaseSucceedItemAfterItem) {
  for (JournalMode journal : {JournalMode::Wal, JournalMode::Rollback}) {
    for (int n : {2, 40}) {
      SCOPED_TRACE(std::to_string(n) + (journal == JournalMode::Wal ? " wal" : " rollback"));
      ScriptedProbe probe({CursorRunState::NotRunning});
      CursorMany c(journal, n);
      auto records = c.records();
      Ran ran = run(records, c.store(), true);
      EXPECT_EQ(failures(ran.result), 0u) << (failures(ran.result) ? *std::find_if(ran.result.items.begin(), ran.result.items.end(), [](const ItemOutcome& o) { return o.error.has_value(); })->error : "");
      ASSERT_EQ(ran.progress.size(), 1u + 2u * static_cast<std::size_t>(n));
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        EXPECT_EQ(ran.progress[1 + 2 * i], (ProgressUpdate{records[i].title, i, static_cast<std::uint64_t>(n), ProgressPhase::CreatingRecoveryData}));
        EXPECT_EQ(ran.progress[2 + 2 * i].done, i + 1);
      }
      EXPECT_EQ(ran.progress.back().phase, ProgressPhase::UpdatingList);
      // Before the first item, and again before item 33 only.
      EXPECT_EQ(probe.calls.load(), n > 32 ? 2u : 1u);
      EXPECT_EQ(list_quarantine(c.store()).size(), static_cast<std::size_t>(n));
      // Every composer comes back.
      for (const Manifest& m : list_quarantine(c.store())) {
        auto back = restore(c.store(), m);
        ASSERT_TRUE(back.has_value()) << back.error().message();
      }
      EXPECT_EQ(test::kv_dump(c.profile.database()), c.original);
      for (const auto& [id, dir] : c.transcripts) EXPECT_EQ(test::tree_files(dir), c.files[id]);
    }
  }
}

// Cursor starts between item 32 and 33: the probe before item 33 refuses the rest.
TEST(CursorBatch, TheProbeBeforeItem33RefusesTheRest) {
  ScriptedProbe probe({CursorRunState::NotRunning, CursorRunState::Running, CursorRunState::NotRunning});
  CursorMany c(JournalMode::Wal, 40);
  Ran ran = run(c.records(), c.store(), true);
  EXPECT_EQ(probe.calls.load(), 2u);
  for (std::size_t i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ran.result.items[i].error, i < 32 ? std::nullopt : std::optional<std::string>(kRunningText));
  }
  EXPECT_EQ(ran.progress.size(), 81u);
}

// Refusals of every bound item: Cursor running or its state unknown (the pins are then never read),
// or pins that cannot be read. A session file in the same batch is still processed.
TEST(CursorBatch, ABlockedBatchStillRunsSessionFilesAndSendsEveryProgress) {
  struct Case {
    const char* name;
    CursorRunState probe;
    const char* text;  // none: the pin read's own error
  };
  const Case cases[] = {
      {"running", CursorRunState::Running, kRunningText},
      {"unknown", CursorRunState::Unknown, "无法确认 Cursor 是否已退出，已安全停止"},
      {"pins unreadable", CursorRunState::NotRunning, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedProbe probe({k.probe});
    CursorMany c(JournalMode::Wal, 2);
    // A workspace database that is no database: reading the pins fails.
    test::write_file(c.profile.global_storage().parent_path() / "workspaceStorage" / "w1" / "state.vscdb",
                     "plain text where a database should be, long enough for a header");
    auto records = c.records();
    SessionRecord file = test::add_claude_record(c.profile.home());
    const std::string content = test::read_file(file.source_path);
    records.insert(records.begin() + 1, file);
    Ran ran = run(records, c.store(), true);
    ASSERT_EQ(ran.result.items.size(), 3u);
    EXPECT_EQ(ran.result.items[1], (ItemOutcome{file.session_id, std::nullopt}));
    for (std::size_t i : {0u, 2u}) {
      ASSERT_TRUE(ran.result.items[i].error.has_value());
      if (k.text) {
        EXPECT_EQ(*ran.result.items[i].error, k.text);
      } else {
        EXPECT_NE(ran.result.items[i].error->find("not a database"), std::string::npos) << *ran.result.items[i].error;
      }
    }
    EXPECT_EQ(ran.progress.size(), 7u);
    EXPECT_EQ(test::kv_dump(c.profile.database()), c.original);
    EXPECT_EQ(probe.calls.load(), 1u);
    test::expect_gone_from_source(file);
  }
}

TEST(CursorBatch, APinnedSessionIsRefusedAndTheOthersGo) {
  ScriptedProbe probe({CursorRunState::NotRunning});
  CursorMany c(JournalMode::Rollback, 3);
  test::exec_bound(c.profile.database(), "INSERT INTO ItemTable(key, value) VALUES ('cursor/pinnedComposers', ?1)",
                   {"[\"" + c.ids[1] + "\"]"});
  auto records = c.records();  // the scan after the pin
  // Once for the whole batch: every read opens the global and every workspace database.
  int pin_reads = 0;
  c.profile.home().platform().fault = [&](PlatformOp op, const fs::path& path, const fs::path&) {
    if (op == PlatformOp::Realpath && path.filename() == "workspaceStorage") ++pin_reads;
    return 0;
  };
  Ran ran = run(records, c.store(), false);
  c.profile.home().platform().fault = nullptr;
  EXPECT_EQ(pin_reads, 1);
  EXPECT_EQ(ran.result.items[0].error, std::nullopt);
  EXPECT_EQ(ran.result.items[1].error, std::optional<std::string>("Cursor 会话已经置顶，已自动锁定"));
  EXPECT_EQ(ran.result.items[2].error, std::nullopt);
}

// Everything runs on the coordinator thread, in batch order, no worker started.
TEST(CursorBatch, AMixedBatchRunsInOrderOnTheCoordinatorThread) {
  ScriptedProbe probe({CursorRunState::NotRunning});
  CursorMany c(JournalMode::Wal, 1);
  auto records = c.records();
  SessionRecord file = test::add_claude_record(c.profile.home());
  records.push_back(file);
  StepHooks hooks(c.profile.home().platform());
  std::vector<std::pair<std::string, std::thread::id>> seen;
  hooks.at["cursor_quarantine.after_entry_dir"] = [&] { seen.emplace_back("cursor", std::this_thread::get_id()); };
  hooks.at["quarantine.after_entry_dir"] = [&] { seen.emplace_back("file", std::this_thread::get_id()); };
  Ran ran = [&] {
    ScopedPlatform scope(hooks);
    return run(records, c.store(), true);
  }();
  EXPECT_EQ(failures(ran.result), 0u);
  const auto me = std::this_thread::get_id();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::thread::id>>{{"cursor", me}, {"file", me}}));
}

// SIGKILL at random moments of a batch, repeated: every composer is live, or in a listed entry
// that restores it (or, with its rows live, its transcripts in the staged folder an entry names);
// a permanent delete may also have ended, or stopped in its purge, which then finishes.
TEST(CursorBatch, KilledAtRandomMomentsLosesNothing) {
  std::mt19937 random(20261216);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    CursorMany c(round % 2 ? JournalMode::Rollback : JournalMode::Wal, 12);
    auto records = c.records();
    const fs::path store = c.store();
    const bool keep = round % 3 != 2;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ScopedCursorProbe probe([] { return CursorRunState::NotRunning; });
      (void)run(records, store, keep);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 250000)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    ScopedCursorProbe probe([] { return CursorRunState::NotRunning; });
    // A read-write open finishes (rolls back) what the killed process left in the journal or log.
    test::exec_bound(c.profile.database(), "SELECT count(*) FROM cursorDiskKV");
    auto live = open_cursor_db(c.profile.database(), false);
    ASSERT_TRUE(live.has_value());
    for (const std::string& id : c.ids) {
      SCOPED_TRACE(id);
      auto keys = collect_composer_keys(*live, id);
      ASSERT_TRUE(keys.has_value()) << keys.error().message();
      auto listed = test::listed_entry(store, id);
      const auto t = c.transcripts.find(id);
      if (!keys->empty()) {
        // Live: its transcripts are in place or staged under a name an entry records.
        if (t != c.transcripts.end() && !fs::exists(t->second)) {
          ASSERT_TRUE(listed && listed->cursor->staged_transcript_dir);
          EXPECT_EQ(test::tree_files(*listed->cursor->staged_transcript_dir), c.files[id]);
        }
        continue;
      }
      ASSERT_TRUE(listed.has_value()) << "rows gone without a listed entry";
      if (listed->state == ManifestState::Purged) continue;  // deleted for good, as asked
      if (listed->state == ManifestState::Purging) {
        // A permanent delete killed in its purge: the purge is finished again, as asked.
        EXPECT_FALSE(keep);
        auto p = purge(store, *listed);
        EXPECT_TRUE(p.has_value()) << p.error().message();
        continue;
      }
      live->close();
      auto r = restore(store, *listed);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      if (t != c.transcripts.end()) {
        EXPECT_EQ(test::tree_files(t->second), c.files[id]);
      }
      live = open_cursor_db(c.profile.database(), false);
      ASSERT_TRUE(live.has_value());
    }
  }
}

}  // namespace
}  // namespace kestrove
