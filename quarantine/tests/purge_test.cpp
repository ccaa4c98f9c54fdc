// Purge: the payload goes only when it still is the verified copy, the entry and its manifest stay
// as the record, and an interrupted or failed purge leaves an entry the next purge finishes.
#include "quarantine/purge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "quarantine/file_store.hpp"
#include "quarantine/restore.hpp"
#include "support/fake_home.hpp"
#include "support/store_fixtures.hpp"
#include "support/test_platform.hpp"

namespace kestrove {
namespace {

using test::FakeHome;
using test::read_file;
using test::write_file;

const std::string kContent =
    "{\"type\":\"user\",\"sessionId\":\"5b1f1b2e-3c4d-4e5f-8a9b-0c1d2e3f4a5b\",\"message\":{\"role\":\"user\","
    "\"content\":\"purge me\"}}\n";

class PurgeTest : public ::testing::Test {
 protected:
  fs::path store() { return test::store_root_of(home_); }
  fs::path entry(const Manifest& m) { return test::entry_dir_of(store(), m); }

  // A Claude Code session quarantined the normal way.
  Manifest quarantined_file_entry() {
    test::ClaudeSessionOptions options;
    options.extra_lines = {kContent};
    record_ = test::add_claude_record(home_, test::kClaudeId, "-home-ana-src-app", options);
    content_ = read_file(record_.source_path);
    auto m = quarantine_file_session(store(), record_);
    EXPECT_TRUE(m) << m.error().message();
    return *m;
  }

  std::string manifest_text(const Manifest& m) { return read_file(entry(m) / "manifest.json"); }
  ManifestState state_on_disk(const Manifest& m) {
    auto parsed = parse_manifest(manifest_text(m));
    EXPECT_TRUE(parsed);
    return parsed ? parsed->state : ManifestState::Preparing;
  }
  std::vector<std::string> only_manifest() { return {"manifest.json"}; }

  FakeHome home_;
  SessionRecord record_;
  std::string content_;
};

TEST_F(PurgeTest, RemovesThePayloadDurablyAndKeepsThePurgedManifest) {
  const Manifest m = quarantined_file_entry();
  home_.platform().record = true;
  auto purged = purge(store(), m);
  ASSERT_TRUE(purged) << purged.error().message();

  EXPECT_EQ(purged->state, ManifestState::Purged);
  Manifest expected = m;
  expected.state = ManifestState::Purged;
  EXPECT_EQ(*purged, expected);
  EXPECT_EQ(test::tree_listing(entry(m)), only_manifest());
  auto listed = test::listed_entry(store(), m.session_id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, expected);

  // purging is durable before the payload goes; the removal is durable before purged is written.
  const fs::path payload = fs::canonical(entry(m)) / "payload.jsonl";
  std::vector<std::string> order;
  for (const auto& op : home_.platform().recorded()) {
    if (op.op == PlatformOp::Rename && op.second.filename() == "manifest.json") order.push_back("rename manifest");
    if (op.op == PlatformOp::FsyncDir && op.first == fs::canonical(entry(m))) order.push_back("fsync entry");
    if (op.op == PlatformOp::Unlink && op.first == payload) order.push_back("unlink payload");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"rename manifest", "fsync entry", "unlink payload", "fsync entry",
                                             "rename manifest", "fsync entry"}));
  // The caller's copy is what purge works on; it is never changed.
  EXPECT_EQ(m.state, ManifestState::Quarantined);
}

TEST_F(PurgeTest, PurgedAndRestoredEntriesAreRefusedUnchanged) {
  const Manifest m = quarantined_file_entry();
  const auto before = test::tree_listing(entry(m));
  const std::string text = manifest_text(m);
  for (ManifestState state : {ManifestState::Purged, ManifestState::Restored}) {
    SCOPED_TRACE(std::string(manifest_state_name(state)));
    Manifest copy = m;
    copy.state = state;
    auto r = purge(store(), copy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotExclusive);
    EXPECT_EQ(test::tree_listing(entry(m)), before);
    EXPECT_EQ(manifest_text(m), text);
  }
  Manifest purging = m;
  purging.state = ManifestState::Purging;
  EXPECT_TRUE(purge(store(), purging));
}

// The caller's copy is the one the deleted view listed; another window may have acted on the entry
// since. The state on disk decides.
TEST_F(PurgeTest, AnEntryRestoredOrPurgedMeanwhileIsRefused) {
  {
    SCOPED_TRACE("restored meanwhile");
    const Manifest listed = quarantined_file_entry();
    ASSERT_TRUE(restore(store(), listed));
    const std::string text = manifest_text(listed);
    auto r = purge(store(), listed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotExclusive);
    EXPECT_EQ(manifest_text(listed), text);
    test::expect_payload_holds(store(), listed, content_);
    test::expect_intact_at_source(record_, content_);
    fs::remove_all(store());
    fs::remove(record_.source_path);
  }
  {
    SCOPED_TRACE("purged meanwhile");
    const Manifest listed = quarantined_file_entry();
    ASSERT_TRUE(purge(store(), listed));
    const std::string text = manifest_text(listed);
    auto r = purge(store(), listed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotExclusive);
    EXPECT_EQ(manifest_text(listed), text);
  }
}

// A listing whose entry is not the one on disk any more (its manifest rewritten with another
// payload digest, or another source) is refused by restore and purge alike, and nothing changes.
TEST_F(PurgeTest, AListingThatIsNotTheEntryOnDiskIsRefused) {
  const Manifest on_disk = quarantined_file_entry();
  const std::string text = manifest_text(on_disk);
  Manifest other_digest = on_disk;
  other_digest.blake3 = std::string(64, '0');
  Manifest other_source = on_disk;
  other_source.source = record_.source_path.parent_path() / "other.jsonl";
  for (const Manifest* listed : {&other_digest, &other_source}) {
    auto purged = purge(store(), *listed);
    ASSERT_FALSE(purged);
    EXPECT_EQ(purged.error().kind(), ErrorKind::NotExclusive);
    auto restored = restore(store(), *listed);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().kind(), ErrorKind::NotExclusive);
    EXPECT_EQ(manifest_text(on_disk), text);
    test::expect_payload_holds(store(), on_disk, content_);
    test::expect_gone_from_source(record_);
  }
}

// A quarantine that stopped after its copy was made (here: the source could not be removed) leaves
// a `preparing` entry; its payload is purged under the same digest check as any other.
TEST_F(PurgeTest, PreparingEntriesArePurgedUnderTheSameDigestCheck) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged payload" : "verified payload");
    test::ClaudeSessionOptions options;
    options.extra_lines = {kContent};
    record_ = test::add_claude_record(home_, test::kClaudeId, "-home-ana-src-app", options);
    content_ = read_file(record_.source_path);
    home_.platform().fail_nth(PlatformOp::Unlink, 1, EPERM,
                              [&](const fs::path& p) { return p == record_.source_path; });
    ASSERT_FALSE(quarantine_file_session(store(), record_));
    home_.platform().fail_nth(PlatformOp::Unlink, 0, 0);
    auto listed = test::listed_entry(store(), record_.session_id);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->state, ManifestState::Preparing);
    const fs::path payload = entry(*listed) / "payload.jsonl";
    if (damaged) write_file(payload, "not the session\n");

    auto r = purge(store(), *listed);
    if (damaged) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::VerifyFailed);
      EXPECT_EQ(state_on_disk(*listed), ManifestState::Purging);
      EXPECT_EQ(read_file(payload), "not the session\n");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->state, ManifestState::Purged);
      EXPECT_EQ(test::tree_listing(entry(*listed)), only_manifest());
    }
    test::expect_intact_at_source(record_, content_);
    fs::remove_all(store());
  }
}

// Purge removes only what is in the store; the session's source and its allowed root play no part.
TEST_F(PurgeTest, AGoneOrChangedAssistantFolderDoesNotBlockAPurge) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> arrange;
  };
  const std::vector<Case> cases = {
      {"~/.claude removed", [&](Manifest&) { fs::remove_all(home_.home() / ".claude"); }},
      {"no home folder", [&](Manifest&) { home_.platform().home.reset(); }},
      {"allowed root / and a source outside it",
       [&](Manifest& m) {
         m.allowed_root = "/";
         m.source = home_.home() / ".bashrc";
         ASSERT_TRUE(write_manifest(entry(m), m));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = quarantined_file_entry();
    write_file(home_.home() / ".bashrc", "keep");
    c.arrange(m);
    const auto outside = test::tree_listing(home_.home());
    auto r = purge(store(), m);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->state, ManifestState::Purged);
    EXPECT_EQ(test::tree_listing(entry(m)), only_manifest());
    EXPECT_EQ(test::tree_listing(home_.home()), outside);
    home_.platform().home = home_.home();
    fs::remove_all(home_.home());
    fs::remove_all(store());
  }
}

TEST_F(PurgeTest, ManifestValuesThatPointElsewhereChangeNothing) {
  const Manifest m = quarantined_file_entry();
  write_file(home_.root() / "outside" / "payload.jsonl", content_);
  write_file(home_.home() / ".bashrc", "keep");
  const auto before = test::tree_listing(home_.root());
  const std::vector<std::tuple<const char*, std::function<void(Manifest&)>, ErrorKind>> cases = {
      {"payload ../x", [](Manifest& x) { x.payload = "../x"; }, ErrorKind::OutsideAllowedRoot},
      {"payload absolute", [&](Manifest& x) { x.payload = (home_.home() / ".bashrc").string(); },
       ErrorKind::OutsideAllowedRoot},
      // Either name passes the first check; a file entry's payload is only ever payload.jsonl.
      {"Cursor payload name for a file entry", [](Manifest& x) { x.payload = "cursor-session.sqlite"; },
       ErrorKind::OutsideAllowedRoot},
      {"agent Cursor", [](Manifest& x) { x.agent = AgentSource::Cursor; }, ErrorKind::OutsideAllowedRoot},
      {"entry of another id", [](Manifest& x) { x.operation_id = *Uuid::parse("00000000-0000-4000-8000-000000000000"); },
       ErrorKind::Io},
  };
  for (const auto& [name, mutate, kind] : cases) {
    SCOPED_TRACE(name);
    Manifest hostile = m;
    mutate(hostile);
    auto r = purge(store(), hostile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(test::tree_listing(home_.root()), before);
  }

  // An entry folder that is a link to a folder outside the store folder.
  const fs::path real_entry = entry(m);
  fs::rename(real_entry, home_.root() / "outside" / "moved");
  fs::create_directory_symlink(home_.root() / "outside" / "moved", real_entry);
  auto linked = purge(store(), m);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), ErrorKind::OutsideAllowedRoot);
  EXPECT_EQ(read_file(home_.root() / "outside" / "moved" / "payload.jsonl"), content_);

  // No entry folder at all.
  fs::remove(real_entry);
  auto missing = purge(store(), m);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(fs::exists(real_entry));
}

TEST_F(PurgeTest, PayloadThatIsNotTheVerifiedCopyIsKept) {
  const std::vector<std::tuple<const char*, std::function<void(const fs::path&)>, ErrorKind>> cases = {
      {"content changed", [](const fs::path& p) { write_file(p, "changed\n"); }, ErrorKind::VerifyFailed},
      {"one byte appended", [&](const fs::path& p) { write_file(p, content_ + " "); }, ErrorKind::VerifyFailed},
      {"replaced by a folder",
       [](const fs::path& p) { fs::remove(p); fs::create_directories(p / "inner"); }, ErrorKind::ReparseOrLink},
      {"replaced by a FIFO", [](const fs::path& p) { fs::remove(p); ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       ErrorKind::ReparseOrLink},
      // Not a payload that is already gone: it is neither marked purged nor is the link left behind
      // unnoticed.
      {"replaced by a dangling link",
       [](const fs::path& p) { fs::remove(p); fs::create_symlink(p.parent_path() / "nowhere", p); },
       ErrorKind::ReparseOrLink},
      {"replaced by a link to an equal copy",
       [&](const fs::path& p) {
         write_file(p.parent_path() / "copy", content_);
         fs::remove(p);
         fs::create_symlink(p.parent_path() / "copy", p);
       },
       ErrorKind::ReparseOrLink},
  };
  for (const auto& [name, change, kind] : cases) {
    SCOPED_TRACE(name);
    const Manifest m = quarantined_file_entry();
    const fs::path payload = entry(m) / "payload.jsonl";
    change(payload);
    const auto before = test::tree_listing(entry(m));
    auto r = purge(store(), m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(state_on_disk(m), ManifestState::Purging);
    EXPECT_EQ(test::tree_listing(entry(m)), before);
    // Restore also accepts the `purging` entry; purge stays refused while the payload differs.
    auto again = purge(store(), *test::listed_entry(store(), m.session_id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), kind);
    fs::remove_all(store());
  }
}

TEST_F(PurgeTest, PayloadAlreadyGoneIsMarkedPurged) {
  const Manifest m = quarantined_file_entry();
  fs::remove(entry(m) / "payload.jsonl");
  auto r = purge(store(), m);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state, ManifestState::Purged);
  EXPECT_EQ(test::tree_listing(entry(m)), only_manifest());
}

TEST_F(PurgeTest, PayloadThatCannotBeExaminedIsNotGone) {
  const Manifest m = quarantined_file_entry();
  const fs::path payload = fs::canonical(entry(m)) / "payload.jsonl";
  home_.platform().fault = [&](PlatformOp op, const fs::path& p, const fs::path&) {
    return op == PlatformOp::Lstat && p == payload ? EACCES : 0;
  };
  auto r = purge(store(), m);
  home_.platform().fault = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().message(), os_error_text(EACCES));
  EXPECT_EQ(state_on_disk(m), ManifestState::Purging);
  EXPECT_EQ(read_file(payload), content_);
}

// Every file operation of a purge fails in turn; after each failure nothing is lost or half
// claimed, and a plain second purge of the listed entry finishes the job.
TEST_F(PurgeTest, FailingEachOperationInTurnLeavesAnEntryTheNextPurgeFinishes) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failing operation #" + std::to_string(n));
    const Manifest m = quarantined_file_entry();
    const fs::path payload = entry(m) / "payload.jsonl";
    int seen = 0;
    home_.platform().fault = [&](PlatformOp op, const fs::path&, const fs::path&) {
      if (op == PlatformOp::Close) return 0;  // a close cannot fail in a way that matters here
      return ++seen == n ? EIO : 0;
    };
    auto r = purge(store(), m);
    home_.platform().fault = nullptr;
    if (r) {
      EXPECT_EQ(test::tree_listing(entry(m)), only_manifest());
      EXPECT_GT(n, 5);
      break;
    }
    auto listed = test::listed_entry(store(), m.session_id);
    ASSERT_TRUE(listed);
    if (listed->state == ManifestState::Purged) {
      // Only the last folder flush can fail after purged is in place; the payload went before.
      EXPECT_FALSE(fs::exists(payload));
    } else {
      ASSERT_TRUE(listed->state == ManifestState::Quarantined || listed->state == ManifestState::Purging)
          << manifest_state_name(listed->state);
      if (fs::exists(payload)) {
        EXPECT_EQ(read_file(payload), content_);
      }
      auto again = purge(store(), *listed);
      ASSERT_TRUE(again) << again.error().message();
    }
    EXPECT_FALSE(fs::exists(payload));
    EXPECT_EQ(test::listed_entry(store(), m.session_id)->state, ManifestState::Purged);
    fs::remove_all(store());
    ASSERT_LT(n, 200) << "purge never succeeded";
  }
}

// A child runs one purge and is stopped at a named step; the parent then finds an entry that a
// purge (or, before the payload went, a restore) still handles.
TEST_F(PurgeTest, StoppedAtEachStepTheEntryCanStillBePurgedOrRestored) {
  struct Step {
    const char* name;
    bool payload_left;
  };
  const std::vector<Step> steps = {
      {"manifest.after_temp_text", true},       {"manifest.after_temp_fsync", true},
      {"manifest.after_rename", true},          {"purge.after_purging_manifest", true},
      {"purge.after_payload_unlink", false},    {"purge.after_entry_dir_fsync", false},
  };
  for (const Step& step : steps) {
    for (bool then_restore : {false, true}) {
      if (then_restore && !step.payload_left) continue;
      SCOPED_TRACE(std::string(step.name) + (then_restore ? " then restore" : " then purge"));
      const Manifest m = quarantined_file_entry();
      const int code = test::run_in_child([&] {
        home_.platform().crash_at = step.name;
        (void)purge(store(), m);
      });
      ASSERT_EQ(code, home_.platform().crash_exit_code) << "the step was not reached";

      const fs::path payload = entry(m) / "payload.jsonl";
      EXPECT_EQ(fs::exists(payload), step.payload_left);
      auto listed = test::listed_entry(store(), m.session_id);
      ASSERT_TRUE(listed);
      ASSERT_TRUE(listed->state == ManifestState::Quarantined || listed->state == ManifestState::Purging)
          << manifest_state_name(listed->state);
      if (step.payload_left) test::expect_payload_holds(store(), *listed, content_);

      if (then_restore) {
        auto back = restore(store(), *listed);
        ASSERT_TRUE(back) << back.error().message();
        test::expect_intact_at_source(record_, content_);
      } else {
        auto again = purge(store(), *listed);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(test::tree_listing(entry(m)), only_manifest());
      }
      fs::remove_all(store());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Two windows of the program acting on one entry at once: each operation holds the entry's lock
// and reads the state on disk once it has it, so one of them acts and the other reports the state
// the first one left.

// A child's outcome as its exit code: 0 for success, 10 + the error kind otherwise.
int outcome_code(const QResult<Manifest>& r) { return r ? 0 : 10 + static_cast<int>(r.error().kind()); }
int error_code(ErrorKind kind) { return 10 + static_cast<int>(kind); }

// Each child waits a little, by the round, so that either one may come first.
void stagger(int round, int which) { ::usleep(static_cast<useconds_t>(((round >> (2 * which)) % 4) * 300)); }

TEST_F(PurgeTest, ARestoreAndAPurgeInTwoProcessesAgreeWithTheDisk) {
  int restores_won = 0;
  int purges_won = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Manifest m = quarantined_file_entry();
    int restore_pid = 0;
    int purge_pid = 0;
    {
      test::StartGate gate;
      restore_pid = gate.start_child([&] {
        stagger(round, 0);
        ::_exit(outcome_code(restore(store(), m)));
      });
      purge_pid = gate.start_child([&] {
        stagger(round, 1);
        ::_exit(outcome_code(purge(store(), m)));
      });
      gate.open();
    }
    const int restored = test::wait_child(restore_pid);
    const int purged = test::wait_child(purge_pid);

    auto listed = test::listed_entry(store(), m.session_id);
    ASSERT_TRUE(listed) << "the manifest no longer parses";
    EXPECT_FALSE(fs::exists(entry(m) / "manifest.json.tmp"));
    if (listed->state == ManifestState::Restored) {
      ++restores_won;
      EXPECT_EQ(restored, 0);
      EXPECT_EQ(purged, error_code(ErrorKind::NotExclusive));
      test::expect_intact_at_source(record_, content_);
      test::expect_payload_holds(store(), m, content_);
    } else {
      ++purges_won;
      EXPECT_EQ(listed->state, ManifestState::Purged);
      EXPECT_EQ(purged, 0);
      EXPECT_EQ(restored, error_code(ErrorKind::AlreadyPurged));
      test::expect_gone_from_source(record_);
      EXPECT_EQ(test::tree_listing(entry(m)), only_manifest());
    }
    fs::remove_all(store());
    fs::remove(record_.source_path);
  }
  // Recorded, not asserted: the stagger makes both orders come up, and the checks hold for either.
  RecordProperty("restores_won", restores_won);
  RecordProperty("purges_won", purges_won);
}

TEST_F(PurgeTest, TwoPurgesInTwoProcessesPurgeOnce) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Manifest m = quarantined_file_entry();
    std::vector<int> pids;
    {
      test::StartGate gate;
      for (int which = 0; which < 2; ++which) {
        pids.push_back(gate.start_child([&, which] {
          stagger(round, which);
          ::_exit(outcome_code(purge(store(), m)));
        }));
      }
      gate.open();
    }
    std::vector<int> codes;
    for (int pid : pids) codes.push_back(test::wait_child(pid));
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, error_code(ErrorKind::NotExclusive)}));
    auto listed = test::listed_entry(store(), m.session_id);
    ASSERT_TRUE(listed) << "the manifest no longer parses";
    EXPECT_EQ(listed->state, ManifestState::Purged);
    EXPECT_EQ(test::tree_listing(entry(m)), only_manifest());
    fs::remove_all(store());
  }
}

// ---------------------------------------------------------------------------------------------
// Cursor entries: the staged transcript folder goes with the payload.

class PurgeCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.cursor_global_storage());
    fs::create_directories(home_.cursor_projects());
  }
  fs::path store() { return home_.local() / "Kestrove" / "cursor"; }
  fs::path staged_path() {
    return home_.cursor_projects() / "home-ana-app" / "agent-transcripts" / (".krv-quarantine-" + id_.str());
  }

  // An entry as the Cursor quarantine leaves it, with a staged folder when asked.
  Manifest add_entry(bool with_staged_folder) {
    const fs::path dir = entry_folder(store(), id_);
    write_file(dir / "cursor-session.sqlite", "SQLite format 3\0 payload bytes");
    auto digest = blake3_file_hex(dir / "cursor-session.sqlite");
    EXPECT_TRUE(digest);
    Manifest m;
    m.schema_version = 2;
    m.operation_id = id_;
    m.created_at = utc_now();
    m.state = ManifestState::Quarantined;
    m.agent = AgentSource::Cursor;
    m.session_id = "c0ffee00-0000-4000-8000-000000000001";
    m.project_label = "home-ana-app";
    m.source = home_.cursor_global_storage() / "state.vscdb";
    m.allowed_root = home_.cursor_global_storage();
    m.bytes = fs::file_size(dir / "cursor-session.sqlite");
    m.blake3 = *digest;
    m.payload = "cursor-session.sqlite";
    m.cursor = CursorManifestData{home_.cursor_global_storage() / "state.vscdb", home_.cursor_global_storage(),
                                  home_.cursor_projects(), std::nullopt, staged_path()};
    if (with_staged_folder) {
      write_file(staged_path() / (m.session_id + ".jsonl"), "{\"role\":\"user\"}\n");
      write_file(staged_path() / "nested" / "x.txt", "x");
    }
    EXPECT_TRUE(write_manifest(dir, m));
    return m;
  }
  ManifestState state_on_disk() {
    return parse_manifest(read_file(entry_folder(store(), id_) / "manifest.json"))->state;
  }

  FakeHome home_;
  Uuid id_ = *Uuid::parse("c0c0c0c0-1111-4222-8333-444444444444");
};

TEST_F(PurgeCursorTest, StagedFolderIsRemovedAndForgotten) {
  const Manifest m = add_entry(true);
  auto r = purge(store(), m);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(staged_path()));
  EXPECT_TRUE(fs::exists(staged_path().parent_path()));
  ASSERT_TRUE(r->cursor);
  EXPECT_EQ(r->cursor->staged_transcript_dir, std::nullopt);
  EXPECT_EQ(test::tree_listing(entry_folder(store(), id_)), std::vector<std::string>{"manifest.json"});
  EXPECT_EQ(list_quarantine(store()).at(0), *r);
}

TEST_F(PurgeCursorTest, StagedFolderAlreadyGoneKeepsItsRecord) {
  const Manifest m = add_entry(false);
  auto r = purge(store(), m);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->cursor->staged_transcript_dir, staged_path());
  EXPECT_EQ(r->state, ManifestState::Purged);
}

TEST_F(PurgeCursorTest, StagedFolderThatFailsItsCheckIsKept) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> arrange;
    ErrorKind kind;
    ManifestState left;
  };
  const std::vector<Case> cases = {
      {"outside the projects folder",
       [&](Manifest& m) {
         const fs::path elsewhere = home_.home() / "elsewhere" / (".krv-quarantine-" + id_.str());
         write_file(elsewhere / "a.jsonl", "a");
         m.cursor->staged_transcript_dir = elsewhere;
       },
       ErrorKind::OutsideAllowedRoot, ManifestState::Purging},
      {"a file of the staged name",
       [&](Manifest&) { write_file(staged_path(), "not a folder"); }, ErrorKind::ReparseOrLink,
       ManifestState::Purging},
      {"a link to a folder of the staged name",
       [&](Manifest&) {
         write_file(home_.cursor_projects() / "real" / "a.jsonl", "a");
         fs::create_directories(staged_path().parent_path());
         fs::create_directory_symlink(home_.cursor_projects() / "real", staged_path());
       },
       ErrorKind::ReparseOrLink, ManifestState::Purging},
      // Nothing from a manifest steers a removal: these are refused before anything is written.
      {"a name without the entry's id",
       [&](Manifest& m) {
         const fs::path other = home_.cursor_projects() / ".krv-quarantine-other";
         write_file(other / "a.jsonl", "a");
         m.cursor->staged_transcript_dir = other;
       },
       ErrorKind::OutsideAllowedRoot, ManifestState::Quarantined},
      {"projects root widened to /",
       [&](Manifest& m) {
         write_file(staged_path() / "a.jsonl", "a");
         m.cursor->projects_root = "/";
       },
       ErrorKind::OutsideAllowedRoot, ManifestState::Quarantined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = add_entry(false);
    c.arrange(m);
    ASSERT_TRUE(write_manifest(entry_folder(store(), id_), m));  // the store holds what was arranged
    const auto before = test::tree_listing(home_.root());
    auto r = purge(store(), m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(state_on_disk(), c.left);
    // The payload and every staged file are still there.
    auto after = test::tree_listing(home_.root());
    after.erase(std::remove_if(after.begin(), after.end(), [](const std::string& s) { return s.ends_with(".tmp"); }),
                after.end());
    EXPECT_EQ(after, before);
    fs::remove_all(home_.home());
    fs::remove_all(store());
    SetUp();
  }
}

// Stopped once the staged folder is gone but before the payload is: the entry is `purging` with its
// verified payload, and the next purge finishes without the staged folder.
TEST_F(PurgeCursorTest, StoppedAfterTheStagedFolderWentTheNextPurgeFinishes) {
  const Manifest m = add_entry(true);
  const int code = test::run_in_child([&] {
    home_.platform().crash_at = "purge.after_staged_removed";
    (void)purge(store(), m);
  });
  ASSERT_EQ(code, home_.platform().crash_exit_code) << "the step was not reached";
  EXPECT_FALSE(fs::exists(staged_path()));
  auto digest = blake3_file_hex(entry_folder(store(), id_) / "cursor-session.sqlite");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, m.blake3);
  auto listed = list_quarantine(store());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, ManifestState::Purging);

  auto r = purge(store(), listed[0]);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state, ManifestState::Purged);
  EXPECT_EQ(test::tree_listing(entry_folder(store(), id_)), std::vector<std::string>{"manifest.json"});
}

// A path with a NUL byte names, to the system, only the part before it; the name check must not see
// a different folder than the removal would.
TEST_F(PurgeCursorTest, PathWithANulByteDoesNotReachAnotherFolder) {
  Manifest m = add_entry(false);
  const fs::path other = home_.cursor_projects() / "home-ana-app" / ".krv-quarantine-other";
  write_file(other / "a.jsonl", "another entry's transcripts");
  std::string hostile = other.native();
  hostile += '\0';
  hostile += "/.krv-quarantine-" + id_.str();
  m.cursor->staged_transcript_dir = fs::path(hostile);
  ASSERT_EQ(m.cursor->staged_transcript_dir->filename().native(), ".krv-quarantine-" + id_.str());
  auto r = purge(store(), m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::OutsideAllowedRoot);
  EXPECT_EQ(read_file(other / "a.jsonl"), "another entry's transcripts");
  EXPECT_EQ(state_on_disk(), ManifestState::Quarantined);
}

TEST_F(PurgeCursorTest, UnreadableStagedFolderIsNotTakenForGone) {
  const Manifest m = add_entry(true);
  home_.platform().fault = [&](PlatformOp op, const fs::path& p, const fs::path&) {
    return op == PlatformOp::Stat && p == staged_path() ? EACCES : 0;
  };
  auto r = purge(store(), m);
  home_.platform().fault = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::exists(staged_path() / "nested" / "x.txt"));
  EXPECT_TRUE(fs::exists(entry_folder(store(), id_) / "cursor-session.sqlite"));
  EXPECT_EQ(state_on_disk(), ManifestState::Purging);
}

}  // namespace
}  // namespace kestrove
