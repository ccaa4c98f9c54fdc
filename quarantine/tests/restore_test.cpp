// Restore of file sessions: the common entry and the file branch.
#include "quarantine/restore.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <vector>

#include "quarantine/cursor_probe.hpp"
#include "quarantine/file_store.hpp"
#include "quarantine/manifest.hpp"
#include "quarantine/purge.hpp"
#include "support/fake_home.hpp"
#include "support/store_fixtures.hpp"
#include "support/test_platform.hpp"

namespace kestrove {
namespace {

using test::FakeHome;

// A Claude Code session moved into the store, as the user would find it in the deleted list.
struct Stored {
  SessionRecord record;
  std::string content;
  fs::path store;
  Manifest manifest;
  fs::path entry;
};

Stored quarantined(FakeHome& home, std::string_view id = test::kClaudeId) {
  Stored s;
  s.record = test::add_claude_record(home, id);
  s.content = test::read_file(s.record.source_path);
  s.store = test::store_root_of(home);
  auto m = quarantine_file_session(s.store, s.record);
  if (!m) ADD_FAILURE() << m.error().message();
  s.manifest = *m;
  s.entry = test::entry_dir_of(s.store, s.manifest);
  return s;
}

std::int64_t mtime_millis(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

ManifestState state_on_disk(const Stored& s) {
  auto m = test::listed_entry(s.store, s.manifest.session_id);
  EXPECT_TRUE(m.has_value());
  return m ? m->state : ManifestState::Preparing;
}

TEST(RestoreFileSession, PutsTheSessionBackWithItsOldTimeAndKeepsTheStoredCopy) {
  FakeHome home;
  // A last-write time with a millisecond fraction, so a seconds-only restore would show.
  SessionRecord pre = test::add_claude_record(home);
  home.set_mtime(pre.source_path, pre.last_activity + 1234567);
  Stored s;
  s.record = test::record_for_file(AgentSource::ClaudeCode, home.claude_projects(), pre.source_path, pre.session_id);
  s.content = test::read_file(s.record.source_path);
  s.store = test::store_root_of(home);
  auto q = quarantine_file_session(s.store, s.record);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  // The project folder went away meanwhile: restore makes it again.
  fs::remove_all(s.record.source_path.parent_path());
  home.set_now(home.now() + 3600 * test::kFiletimePerSecond);

  auto r = restore(s.store, *q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  test::expect_intact_at_source(s.record, s.content);
  EXPECT_EQ(mtime_millis(s.record.source_path), static_cast<std::int64_t>(*q->source_modified_millis));
  EXPECT_EQ(r->state, ManifestState::Restored);
  ASSERT_TRUE(r->restored_at.has_value());
  EXPECT_EQ(*r->restored_at, utc_from_filetime(home.now()));
  // Only state and restored_at differ from the input; the input itself is untouched.
  Manifest expected = *q;
  expected.state = ManifestState::Restored;
  expected.restored_at = r->restored_at;
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(q->state, ManifestState::Quarantined);
  auto listed = test::listed_entry(s.store, s.record.session_id);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, *r);
  test::expect_payload_holds(s.store, *r, s.content);
  // No temporary file is left beside the session.
  EXPECT_EQ(test::tree_listing(s.record.source_path.parent_path()),
            (std::vector<std::string>{s.record.source_path.filename().string()}));
}

TEST(RestoreFileSession, ARestoredEntryComesBackUnchangedWithoutTouchingAnything) {
  FakeHome home;
  Stored s = quarantined(home);
  auto r = restore(s.store, s.manifest);
  ASSERT_TRUE(r.has_value());
  fs::remove(s.entry / "payload.jsonl");  // not even hashed
  int before = home.platform().count(PlatformOp::Open) + home.platform().count(PlatformOp::Stat) +
               home.platform().count(PlatformOp::Lstat) + home.platform().count(PlatformOp::Realpath);
  auto again = restore(s.store, *r);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *r);
  int after = home.platform().count(PlatformOp::Open) + home.platform().count(PlatformOp::Stat) +
              home.platform().count(PlatformOp::Lstat) + home.platform().count(PlatformOp::Realpath);
  EXPECT_EQ(after, before);
}

TEST(RestoreFileSession, StatesDecideBeforeAnythingIsRead) {
  FakeHome home;
  Stored s = quarantined(home);
  Manifest purged = s.manifest;
  purged.state = ManifestState::Purged;
  auto r = restore(s.store, purged);  // the payload is still there: purged still wins
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyPurged);
  test::expect_gone_from_source(s.record);

  for (ManifestState st : {ManifestState::Preparing, ManifestState::Purging}) {
    SCOPED_TRACE(manifest_state_name(st));
    FakeHome h;
    Stored e = quarantined(h);
    Manifest m = e.manifest;
    m.state = st;
    auto ok = restore(e.store, m);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    test::expect_intact_at_source(e.record, e.content);
  }
}

// The caller's copy is the one the deleted view listed; another window may have acted on the entry
// since. The state on disk decides, with the errors of that state.
TEST(RestoreFileSession, AnEntryPurgedOrRestoredMeanwhileIsDecidedByTheDisk) {
  {
    SCOPED_TRACE("purged meanwhile");
    FakeHome home;
    Stored s = quarantined(home);
    ASSERT_TRUE(purge(s.store, s.manifest).has_value());
    fs::remove_all(s.record.source_path.parent_path());
    auto r = restore(s.store, s.manifest);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyPurged);
    test::expect_gone_from_source(s.record);
    EXPECT_FALSE(fs::exists(s.record.source_path.parent_path()));
    EXPECT_EQ(state_on_disk(s), ManifestState::Purged);
  }
  {
    SCOPED_TRACE("restored meanwhile");
    FakeHome home;
    Stored s = quarantined(home);
    auto first = restore(s.store, s.manifest);
    ASSERT_TRUE(first.has_value());
    const std::string text = test::read_file(s.entry / "manifest.json");
    // What is on disk comes back; the session already in place is not taken for a target in the way.
    auto again = restore(s.store, s.manifest);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(test::read_file(s.entry / "manifest.json"), text);
    test::expect_intact_at_source(s.record, s.content);
  }
}

TEST(RestoreFileSession, CursorEntriesRunTheProbeFirstAndFileEntriesNever) {
  FakeHome home;
  Stored s = quarantined(home);
  std::atomic<int> probes{0};
  CursorRunState answer = CursorRunState::Running;
  ScopedCursorProbe probe([&] {
    ++probes;
    return answer;
  });
  ASSERT_TRUE(restore(s.store, s.manifest).has_value());
  EXPECT_EQ(probes.load(), 0);

  Manifest cursor = s.manifest;
  cursor.agent = AgentSource::Cursor;
  cursor.payload = "cursor-session.sqlite";
  cursor.operation_id = *new_operation_id();  // no entry folder of that id
  cursor.cursor = CursorManifestData{home.cursor_global_storage() / "state.vscdb", home.cursor_global_storage(),
                                     home.cursor_projects(), std::nullopt, std::nullopt};
  struct Case {
    CursorRunState probe;
    ManifestState state;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {CursorRunState::Running, ManifestState::Purged, ErrorKind::CursorRunning, "请先完全退出 Cursor 后再操作"},
      {CursorRunState::Running, ManifestState::Restored, ErrorKind::CursorRunning, "请先完全退出 Cursor 后再操作"},
      {CursorRunState::Unknown, ManifestState::Quarantined, ErrorKind::CursorStateUnknown,
       "无法确认 Cursor 是否已退出，已安全停止"},
      {CursorRunState::NotRunning, ManifestState::Purged, ErrorKind::AlreadyPurged, "隔离内容已经永久删除，无法恢复"},
      // The Cursor branch is reached: this entry has no folder in the store.
      {CursorRunState::NotRunning, ManifestState::Quarantined, ErrorKind::Io, QuarantineError::io_errno(ENOENT).message()},
  };
  for (const Case& c : cases) {
    answer = c.probe;
    cursor.state = c.state;
    int before = probes.load();
    auto r = restore(s.store, cursor);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(probes.load(), before + 1);
  }
  answer = CursorRunState::NotRunning;
  cursor.state = ManifestState::Restored;
  auto unchanged = restore(s.store, cursor);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(*unchanged, cursor);
}

// --- refusals that leave everything as it was -------------------------------------------------

TEST(RestoreFileSession, AChangedPayloadIsRefusedBeforeAnyFolderIsMade) {
  FakeHome home;
  Stored s = quarantined(home);
  fs::remove_all(s.record.source_path.parent_path());
  std::string changed = s.content;
  changed[changed.size() / 2] ^= 1;
  test::write_file(s.entry / "payload.jsonl", changed);
  auto r = restore(s.store, s.manifest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::VerifyFailed);
  EXPECT_EQ(r.error().message(), "隔离内容校验失败");
  EXPECT_FALSE(fs::exists(s.record.source_path.parent_path()));
  EXPECT_EQ(state_on_disk(s), ManifestState::Quarantined);
}

TEST(RestoreFileSession, NeverOverwritesAnExistingTarget) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& target, const fs::path& scratch);
  };
  const Case cases[] = {
      {"a file", [](const fs::path& t, const fs::path&) { test::write_file(t, "new session\n"); }},
      {"a folder", [](const fs::path& t, const fs::path&) { fs::create_directories(t / "inner"); }},
      {"a dangling link", [](const fs::path& t, const fs::path& scratch) { fs::create_symlink(scratch / "nowhere", t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome home;
    Stored s = quarantined(home);
    const fs::path target = s.record.source_path;
    c.make(target, home.root());
    auto before = test::tree_listing(target.parent_path());
    auto r = restore(s.store, s.manifest);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::RestoreTargetExists);
    EXPECT_EQ(r.error().message(), "恢复目标已经存在，未覆盖任何文件");
    EXPECT_EQ(test::tree_listing(target.parent_path()), before);
    EXPECT_FALSE(fs::exists(home.root() / "nowhere"));
    EXPECT_EQ(state_on_disk(s), ManifestState::Quarantined);
  }
}

// The temporary name belongs to this entry alone: a plain file there is what an earlier restore
// left and goes (only its name: a hard link's other name stays); anything else of that name is
// someone else's and stops the restore untouched.
TEST(RestoreFileSession, ALeftoverTemporaryFileIsRemovedButNothingElseOfItsName) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& tmp, const fs::path& scratch);
    bool restores;
  };
  const Case cases[] = {
      {"a partial copy", [](const fs::path& t, const fs::path&) { test::write_file(t, "partial"); }, true},
      {"a hard link to a file elsewhere",
       [](const fs::path& t, const fs::path& scratch) {
         test::write_file(scratch / "kept", "kept\n");
         fs::create_hard_link(scratch / "kept", t);
       },
       true},
      {"a folder", [](const fs::path& t, const fs::path&) { fs::create_directories(t / "inner"); }, false},
      {"a link to a file",
       [](const fs::path& t, const fs::path& scratch) {
         test::write_file(scratch / "kept", "kept\n");
         fs::create_symlink(scratch / "kept", t);
       },
       false},
      {"a dangling link", [](const fs::path& t, const fs::path& scratch) { fs::create_symlink(scratch / "nowhere", t); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome home;
    Stored s = quarantined(home);
    const fs::path tmp = restore_temp_path(s.record.source_path, s.manifest.operation_id.str());
    const fs::path scratch = home.root() / "scratch";
    fs::create_directories(scratch);
    c.make(tmp, scratch);
    auto before = test::tree_listing(s.record.source_path.parent_path());
    auto r = restore(s.store, s.manifest);
    if (c.restores) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      test::expect_intact_at_source(s.record, s.content);
      EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
      EXPECT_EQ(state_on_disk(s), ManifestState::Restored);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::RestoreTargetExists);
      EXPECT_EQ(test::tree_listing(s.record.source_path.parent_path()), before);
      EXPECT_TRUE(fs::is_symlink(tmp) || fs::is_directory(tmp));
      test::expect_gone_from_source(s.record);
      EXPECT_EQ(state_on_disk(s), ManifestState::Quarantined);
    }
    if (fs::exists(scratch / "kept")) {
      EXPECT_EQ(test::read_file(scratch / "kept"), "kept\n");
    }
    EXPECT_FALSE(fs::exists(scratch / "nowhere"));
  }
}

TEST(RestoreFileSession, ATargetThatAppearsDuringTheRestoreIsNeverOverwritten) {
  // Appearing while the copy is verified (seen by the second check), and appearing in the last
  // moment before the rename (refused by the rename itself).
  for (PlatformOp when : {PlatformOp::Fsync, PlatformOp::RenameNoReplace}) {
    SCOPED_TRACE(platform_op_name(when));
    FakeHome home;
    Stored s = quarantined(home);
    const fs::path target = s.record.source_path;
    bool done = false;
    home.platform().fault = [&](PlatformOp op, const fs::path&, const fs::path&) {
      if (op == when && !done) {
        done = true;
        test::write_file(target, "written by the assistant\n");
      }
      return 0;
    };
    auto r = restore(s.store, s.manifest);
    home.platform().fault = nullptr;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::RestoreTargetExists);
    EXPECT_EQ(test::read_file(target), "written by the assistant\n");
    EXPECT_FALSE(fs::exists(restore_temp_path(target, s.manifest.operation_id.str())));
    EXPECT_EQ(state_on_disk(s), ManifestState::Quarantined);
  }
}

// The copy beside the target is damaged on its way to the disk: it is deleted, never renamed.
TEST(RestoreFileSession, ACopyThatDoesNotMatchIsDeletedAndNothingIsRestored) {
  FakeHome home;
  Stored s = quarantined(home);
  const fs::path tmp = restore_temp_path(s.record.source_path, s.manifest.operation_id.str());
  int tmp_opens = 0;
  home.platform().fault = [&](PlatformOp op, const fs::path& p, const fs::path&) {
    // The second open of the temporary file is the one that reads it back for its digest.
    if (op == PlatformOp::Open && p == tmp && ++tmp_opens == 2) test::write_file(p, "damaged\n");
    return 0;
  };
  auto r = restore(s.store, s.manifest);
  home.platform().fault = nullptr;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::VerifyFailed);
  EXPECT_EQ(tmp_opens, 2);
  test::expect_gone_from_source(s.record);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(state_on_disk(s), ManifestState::Quarantined);
  ASSERT_TRUE(restore(s.store, s.manifest).has_value());  // the stored copy is still good
  test::expect_intact_at_source(s.record, s.content);
}

// The folder just made for the target is swapped for a link out of the root before the copy: the
// second containment check stops the restore, and nothing is written where the link leads.
TEST(RestoreFileSession, AFolderSwappedForALinkAfterItWasMadeIsRefused) {
  FakeHome home;
  Stored s = quarantined(home);
  const fs::path project = s.record.source_path.parent_path();
  fs::remove_all(project);
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  bool swapped = false;
  home.platform().fault = [&](PlatformOp op, const fs::path& p, const fs::path&) {
    // Flushing the projects folder makes the new project folder's name durable: it exists now.
    if (op == PlatformOp::FsyncDir && p == project.parent_path() && !swapped && fs::is_directory(project)) {
      swapped = true;
      fs::remove(project);
      fs::create_directory_symlink(outside, project);
    }
    return 0;
  };
  auto r = restore(s.store, s.manifest);
  home.platform().fault = nullptr;
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::OutsideAllowedRoot);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(state_on_disk(s), ManifestState::Quarantined);
}

TEST(RestoreFileSession, ATargetReachedThroughALinkOutOfTheRootIsRefused) {
  FakeHome home;
  Stored s = quarantined(home);
  fs::path project = s.record.source_path.parent_path();
  fs::remove_all(project);
  fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, project);
  auto r = restore(s.store, s.manifest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::OutsideAllowedRoot);
  EXPECT_TRUE(fs::is_empty(outside));
}

// Remembers every time asked of set_mtime and lets the call go on.
class MtimeRecorder : public ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  SysStatus set_mtime(int fd, std::int64_t seconds, std::int64_t nanoseconds) override {
    asked.emplace_back(seconds, nanoseconds);
    return ForwardingPlatform::set_mtime(fd, seconds, nanoseconds);
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;
};

TEST(RestoreFileSession, LastWriteTimeRules) {
  using Time = std::pair<std::int64_t, std::int64_t>;  // seconds, nanoseconds
  struct Case {
    const char* name;
    std::optional<std::uint64_t> millis;
    std::optional<Time> asked;  // none: no time is set
    bool read_back;             // every file system holds it, so the file shows it
  };
  const Case cases[] = {
      {"none: the copy keeps its own time", std::nullopt, std::nullopt, false},
      {"an ordinary time", 1767225600123ull, Time{1767225600, 123000000}, true},
      {"too large for a FILETIME: skipped", 910692730085478ull, std::nullopt, false},
      {"the largest manifest value: skipped", UINT64_MAX, std::nullopt, false},
      {"the largest that fits", 910692730085477ull, Time{910692730085, 477000000}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome home;
    Stored s = quarantined(home);
    Manifest m = s.manifest;
    m.source_modified_millis = c.millis;
    ASSERT_TRUE(write_manifest(s.entry, m));
    MtimeRecorder recorder(home.platform());
    ScopedPlatform scope(recorder);
    auto r = restore(s.store, m);
    if (!c.asked) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(recorder.asked.empty());
      test::expect_intact_at_source(s.record, s.content);
      continue;
    }
    EXPECT_EQ(recorder.asked, std::vector<Time>{*c.asked});
    if (c.read_back) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(mtime_millis(s.record.source_path), static_cast<std::int64_t>(*c.millis));
    }
    if (r.has_value()) {
      test::expect_intact_at_source(s.record, s.content);
    } else {
      // A file system may refuse a time this far out; then nothing is half done.
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      test::expect_gone_from_source(s.record);
      EXPECT_EQ(state_on_disk(s), ManifestState::Quarantined);
    }
  }
}

// The time goes on the copy before it is in place: when that fails nothing is half restored.
TEST(RestoreFileSession, AFailureToSetTheTimeLeavesNothingBehind) {
  FakeHome home;
  Stored s = quarantined(home);
  home.platform().fail_nth(PlatformOp::SetMtime, 1, EPERM);
  auto r = restore(s.store, s.manifest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), os_error_text(EPERM));
  test::expect_gone_from_source(s.record);
  EXPECT_FALSE(fs::exists(restore_temp_path(s.record.source_path, s.manifest.operation_id.str())));
  EXPECT_EQ(state_on_disk(s), ManifestState::Quarantined);
  ASSERT_TRUE(restore(s.store, s.manifest).has_value());  // and a second try works
}

TEST(RestoreFileSession, AFailedManifestWriteLeavesTheSessionInPlace) {
  FakeHome home;
  Stored s = quarantined(home);
  home.platform().fail_nth(PlatformOp::Rename, 1, EIO,
                           [](const fs::path& p) { return p.filename() == "manifest.json.tmp"; });
  auto r = restore(s.store, s.manifest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  test::expect_intact_at_source(s.record, s.content);
  auto m = test::listed_entry(s.store, s.record.session_id);  // manifest.json still says quarantined
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->state, ManifestState::Quarantined);
  // The next restore finds the stored copy in place and only ends the entry.
  auto again = restore(s.store, *m);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->state, ManifestState::Restored);
  test::expect_intact_at_source(s.record, s.content);
}

// --- a session that is already in place ------------------------------------------------------

// A Claude Code session left in place by a quarantine that stopped after its `preparing` manifest
// (the removal refused), as a killed batch leaves it.
Stored preparing_in_place(FakeHome& home, std::string_view id = test::kClaudeId) {
  Stored s;
  s.record = test::add_claude_record(home, id);
  s.content = test::read_file(s.record.source_path);
  s.store = test::store_root_of(home);
  const fs::path source = s.record.source_path;
  home.platform().fail_nth(PlatformOp::Unlink, 1, EPERM, [source](const fs::path& p) { return p == source; });
  auto m = quarantine_file_session(s.store, s.record);
  home.platform().fail_nth(PlatformOp::Unlink, 0, 0);
  EXPECT_FALSE(m.has_value());
  auto listed = test::listed_entry(s.store, s.record.session_id);
  if (!listed) {
    ADD_FAILURE() << "no entry was listed";
    return s;
  }
  EXPECT_EQ(listed->state, ManifestState::Preparing);
  s.manifest = *listed;
  s.entry = test::entry_dir_of(s.store, s.manifest);
  return s;
}

// A stored session put back by a restore that stopped before it wrote `restored`.
Stored quarantined_back_in_place(FakeHome& home) {
  Stored s = quarantined(home);
  home.platform().fail_nth(PlatformOp::Rename, 1, EIO, [](const fs::path& p) { return p.filename() == "manifest.json.tmp"; });
  auto r = restore(s.store, s.manifest);
  home.platform().fail_nth(PlatformOp::Rename, 0, 0);
  EXPECT_FALSE(r.has_value());
  auto listed = test::listed_entry(s.store, s.record.session_id);
  EXPECT_TRUE(listed.has_value());
  if (listed) s.manifest = *listed;
  EXPECT_EQ(s.manifest.state, ManifestState::Quarantined);
  return s;
}

// Everything of a file that any write, time or mode change would move.
struct Untouched {
  struct stat st {};
  explicit Untouched(const fs::path& p) { EXPECT_EQ(::lstat(p.c_str(), &st), 0); }
  void expect_same(const fs::path& p) const {
    struct stat now {};
    ASSERT_EQ(::lstat(p.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, st.st_ino);
    EXPECT_EQ(now.st_mode, st.st_mode);
    EXPECT_EQ(now.st_size, st.st_size);
    EXPECT_EQ(now.st_mtim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    EXPECT_EQ(now.st_ctim.tv_sec, st.st_ctim.tv_sec);
    EXPECT_EQ(now.st_ctim.tv_nsec, st.st_ctim.tv_nsec);
  }
};

TEST(RestoreFileSession, ASessionAlreadyInPlaceAsTheStoredCopyEndsTheEntryWithoutBeingWritten) {
  struct Case {
    const char* name;
    Stored (*make)(FakeHome&);
    ManifestState state;  // of the entry before the restore
  };
  const Case cases[] = {
      {"preparing: the quarantine stopped before the removal", [](FakeHome& h) { return preparing_in_place(h); },
       ManifestState::Preparing},
      {"quarantined: the restore stopped after its rename", quarantined_back_in_place, ManifestState::Quarantined},
      {"purging: a purge of a preparing entry stopped after its first write",
       [](FakeHome& h) {
         Stored s = preparing_in_place(h);
         s.manifest.state = ManifestState::Purging;
         EXPECT_TRUE(write_manifest(s.entry, s.manifest));
         return s;
       },
       ManifestState::Purging},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome home;
    Stored s = c.make(home);
    ASSERT_EQ(s.manifest.state, c.state);
    const fs::path target = s.record.source_path;
    const fs::path tmp = restore_temp_path(target, s.manifest.operation_id.str());
    Untouched before(target);
    home.set_now(home.now() + 60 * test::kFiletimePerSecond);
    home.platform().record = true;
    auto r = restore(s.store, s.manifest);
    home.platform().record = false;
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->state, ManifestState::Restored);
    EXPECT_EQ(r->restored_at, utc_from_filetime(home.now()));
    EXPECT_EQ(state_on_disk(s), ManifestState::Restored);
    // The session is the very file that was there: same inode, bytes, times and mode.
    test::expect_intact_at_source(s.record, s.content);
    before.expect_same(target);
    for (const auto& op : home.platform().recorded()) {
      EXPECT_NE(op.op, PlatformOp::RenameNoReplace);
      EXPECT_NE(op.op, PlatformOp::SetMtime);
      EXPECT_NE(op.op, PlatformOp::SetMode);
      // The temporary name is only looked at (an own leftover there would go).
      if (op.first == tmp) {
        EXPECT_EQ(op.op, PlatformOp::Lstat) << platform_op_name(op.op);
      }
    }
    EXPECT_EQ(test::tree_listing(target.parent_path()), (std::vector<std::string>{target.filename().string()}));
    test::expect_payload_holds(s.store, *r, s.content);
    // And it stays ended: another restore returns it as it is.
    auto again = restore(s.store, s.manifest);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *r);
  }
}

// Only the stored copy itself ends the entry; whatever else stands at the target is never opened
// as a session, never written, and the entry stays as it was.
TEST(RestoreFileSession, OnlyTheStoredCopyInPlaceEndsTheEntryAndAnythingElseThereIsRefusedUntouched) {
  struct Target {
    const char* name;
    // Turns the session in place (the stored copy) into something else; `copy` is its content.
    void (*make)(const fs::path& target, const std::string& copy, const fs::path& scratch);
    bool ends = false;  // the stored copy itself (a second name of it too): the entry ends
  };
  const Target targets[] = {
      {"the stored copy itself", [](const fs::path&, const std::string&, const fs::path&) {}, true},
      {"a hard link to the stored copy",
       [](const fs::path& t, const std::string&, const fs::path& scratch) {
         fs::rename(t, scratch / "other-name.jsonl");
         fs::create_hard_link(scratch / "other-name.jsonl", t);
       },
       true},
      {"one byte differs",
       [](const fs::path& t, const std::string& copy, const fs::path&) {
         std::string changed = copy;
         changed[changed.size() / 2] ^= 1;
         test::write_file(t, changed);
       }},
      {"one byte more, as the assistant wrote on",
       [](const fs::path& t, const std::string& copy, const fs::path&) { test::write_file(t, copy + "\n"); }},
      {"a link to an identical copy",
       [](const fs::path& t, const std::string& copy, const fs::path& scratch) {
         test::write_file(scratch / "copy.jsonl", copy);
         fs::remove(t);
         fs::create_symlink(scratch / "copy.jsonl", t);
       }},
      {"a FIFO",
       [](const fs::path& t, const std::string&, const fs::path&) {
         fs::remove(t);
         ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0);
       }},
      {"a folder",
       [](const fs::path& t, const std::string&, const fs::path&) {
         fs::remove(t);
         fs::create_directories(t / "inner");
       }},
  };
  for (bool prepared : {true, false}) {
    for (const Target& target_case : targets) {
      SCOPED_TRACE(std::string(prepared ? "preparing, " : "quarantined, ") + target_case.name);
      FakeHome home;
      Stored s = prepared ? preparing_in_place(home) : quarantined_back_in_place(home);
      const fs::path target = s.record.source_path;
      const fs::path scratch = home.root() / "scratch";
      fs::create_directories(scratch);
      target_case.make(target, s.content, scratch);
      const ManifestState state = s.manifest.state;
      const std::string manifest_text = test::read_file(s.entry / "manifest.json");
      const auto listing = test::tree_listing(target.parent_path());
      struct stat before {};
      ASSERT_EQ(::lstat(target.c_str(), &before), 0);

      // In a child under a time limit: a FIFO that were opened would block for ever.
      auto r = test::run_in_child_within(20, [&] {
        auto result = restore(s.store, s.manifest);
        if (result.has_value()) return result->state == ManifestState::Restored ? 1 : 3;
        return result.error().kind() == ErrorKind::RestoreTargetExists &&
                       result.error().message() == "恢复目标已经存在，未覆盖任何文件"
                   ? 0
                   : 2;
      });
      EXPECT_EQ(r, target_case.ends ? 1 : 0) << "1: restored, 0: refused, 2: another error, negative: it hung";
      struct stat after {};
      ASSERT_EQ(::lstat(target.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
      EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
      EXPECT_EQ(test::tree_listing(target.parent_path()), listing);
      if (target_case.ends) {
        EXPECT_EQ(state_on_disk(s), ManifestState::Restored);
        test::expect_intact_at_source(s.record, s.content);
      } else {
        EXPECT_EQ(test::read_file(s.entry / "manifest.json"), manifest_text);
        EXPECT_EQ(state_on_disk(s), state);
      }
      test::expect_payload_holds(s.store, s.manifest, s.content);
      if (fs::exists(scratch / "copy.jsonl")) {
        EXPECT_EQ(test::read_file(scratch / "copy.jsonl"), s.content);
      }
    }
  }
}

// A restore that was linked into place on a file system without a no-replace rename and died
// before it removed its temporary name leaves both names: the entry ends, and the leftover goes.
TEST(RestoreFileSession, ALeftoverCopyBesideASessionInPlaceGoesWhenTheEntryEnds) {
  FakeHome home;
  Stored s = quarantined_back_in_place(home);
  const fs::path tmp = restore_temp_path(s.record.source_path, s.manifest.operation_id.str());
  fs::create_hard_link(s.record.source_path, tmp);
  auto r = restore(s.store, s.manifest);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  test::expect_intact_at_source(s.record, s.content);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  EXPECT_EQ(state_on_disk(s), ManifestState::Restored);
}

// --- permission bits -----------------------------------------------------------------------------

std::uint32_t mode_bits(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<std::uint32_t>(st.st_mode & 07777);
}

TEST(RestoreFileSession, TheSessionFileComesBackWithItsPermissionBits) {
  struct Case {
    const char* name;
    std::uint32_t mode;      // of the session file when it is deleted
    std::uint32_t recorded;  // what the manifest keeps and the restore gives back
  };
  const Case cases[] = {
      {"0644, as the assistants write them", 0644, 0644},
      {"0600", 0600, 0600},
      {"0640", 0640, 0640},
      {"read-only 0444", 0444, 0444},
      {"0755", 0755, 0755},
      {"setuid, setgid and sticky bits are not kept", 07755, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome home;
    SessionRecord pre = test::add_claude_record(home);
    ASSERT_EQ(::chmod(pre.source_path.c_str(), c.mode), 0);
    Stored s;
    s.record = test::record_for_file(AgentSource::ClaudeCode, home.claude_projects(), pre.source_path, pre.session_id);
    s.content = test::read_file(s.record.source_path);
    s.store = test::store_root_of(home);
    auto q = quarantine_file_session(s.store, s.record);
    ASSERT_TRUE(q.has_value()) << q.error().message();
    EXPECT_EQ(q->source_permissions, c.recorded);
    const fs::path entry = test::entry_dir_of(s.store, *q);
    // The store's own copies stay private whatever the session's bits.
    EXPECT_EQ(mode_bits(entry / "payload.jsonl"), 0600u);
    EXPECT_EQ(mode_bits(entry / "manifest.json"), 0600u);
    // The listing reads the key back, as the deleted view hands it to the restore.
    auto listed = test::listed_entry(s.store, s.record.session_id);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->source_permissions, c.recorded);

    const mode_t old_mask = ::umask(077);  // the bits do not depend on the process's mask
    auto r = restore(s.store, *listed);
    ::umask(old_mask);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    test::expect_intact_at_source(s.record, s.content);
    EXPECT_EQ(mode_bits(s.record.source_path), c.recorded);
    EXPECT_EQ(mtime_millis(s.record.source_path), static_cast<std::int64_t>(*q->source_modified_millis));
    EXPECT_EQ(r->source_permissions, c.recorded);
    EXPECT_EQ(mode_bits(entry / "payload.jsonl"), 0600u);
    EXPECT_EQ(mode_bits(entry / "manifest.json"), 0600u);
  }
}

// An entry stored before the bits were recorded restores as it always did: the store's 0600.
TEST(RestoreFileSession, AnEntryWithoutRecordedBitsRestoresPrivate) {
  FakeHome home;
  Stored s = quarantined(home);
  ASSERT_TRUE(s.manifest.source_permissions.has_value());
  test::corrupt_manifest(s.entry, [](std::string t) {
    auto at = t.find("  \"source_permissions\":");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) t.erase(at, t.find('\n', at) + 1 - at);
    return t;
  });
  auto listed = test::listed_entry(s.store, s.record.session_id);
  ASSERT_TRUE(listed.has_value()) << "a manifest without the key must still be listed";
  EXPECT_FALSE(listed->source_permissions.has_value());
  home.platform().record = true;
  auto r = restore(s.store, *listed);
  home.platform().record = false;
  ASSERT_TRUE(r.has_value()) << r.error().message();
  test::expect_intact_at_source(s.record, s.content);
  EXPECT_EQ(mode_bits(s.record.source_path), 0600u);
  EXPECT_EQ(home.platform().count(PlatformOp::SetMode), 0);
  // Written back as it was read: still without the key.
  EXPECT_EQ(test::read_file(s.entry / "manifest.json").find("source_permissions"), std::string::npos);
}

// The bits go on the copy before it is in place: when that fails nothing is half restored.
TEST(RestoreFileSession, AFailureToSetThePermissionBitsLeavesNothingBehind) {
  FakeHome home;
  Stored s = quarantined(home);
  home.platform().fail_nth(PlatformOp::SetMode, 1, EPERM);
  auto r = restore(s.store, s.manifest);
  home.platform().fail_nth(PlatformOp::SetMode, 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), os_error_text(EPERM));
  test::expect_gone_from_source(s.record);
  EXPECT_FALSE(fs::exists(restore_temp_path(s.record.source_path, s.manifest.operation_id.str())));
  EXPECT_EQ(state_on_disk(s), ManifestState::Quarantined);
  ASSERT_TRUE(restore(s.store, s.manifest).has_value());
  EXPECT_EQ(mode_bits(s.record.source_path), *s.manifest.source_permissions);
}

// --- payloads and manifests that are not what this program wrote -----------------------------

TEST(RestoreFileSession, APayloadThatIsALinkOrAFifoIsRefused) {
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link");
    FakeHome home;
    Stored s = quarantined(home);
    fs::path payload = s.entry / "payload.jsonl";
    fs::path elsewhere = home.root() / "secret.jsonl";
    fs::rename(payload, elsewhere);  // same bytes, so the digest would match
    if (fifo) {
      ASSERT_EQ(::mkfifo(payload.c_str(), 0600), 0);
    } else {
      fs::create_symlink(elsewhere, payload);
    }
    auto r = restore(s.store, s.manifest);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::ReparseOrLink);
    test::expect_gone_from_source(s.record);
  }
}

TEST(RestoreFileSession, AnEntryFolderThatLeadsOutOfTheStoreIsRefused) {
  FakeHome home;
  Stored s = quarantined(home);
  fs::path outside = home.root() / "elsewhere";
  fs::rename(s.entry, outside);
  fs::create_directory_symlink(outside, s.entry);
  auto r = restore(s.store, s.manifest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::OutsideAllowedRoot);
  test::expect_gone_from_source(s.record);
}

// Manifests edited on disk, then listed and restored the way the deleted view does it.
TEST(RestoreFileSession, HostileManifestsAreRefusedAndWriteNothing) {
  struct Case {
    const char* name;
    std::function<std::string(const Stored&, FakeHome&, std::string)> edit;
  };
  auto json_path = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  const std::vector<Case> cases = {
      {"payload climbing out", [](const Stored&, FakeHome&, std::string t) {
         return test::replace_once(t, "\"payload.jsonl\"", "\"../../../x\"");
       }},
      {"payload an absolute path", [](const Stored&, FakeHome&, std::string t) {
         return test::replace_once(t, "\"payload.jsonl\"", "\"/etc/passwd\"");
       }},
      {"payload through the real name", [](const Stored&, FakeHome&, std::string t) {
         return test::replace_once(t, "\"payload.jsonl\"", "\"payload.jsonl/../../y\"");
       }},
      {"allowed root / and a dot file as source",
       [&](const Stored& s, FakeHome& h, std::string t) {
         t = test::replace_once(t, json_path(s.record.allowed_root), "\"/\"");
         return test::replace_once(t, json_path(s.record.source_path), json_path(h.home() / ".bash_profile"));
       }},
      {"allowed root / and a .jsonl source anywhere",
       [&](const Stored& s, FakeHome& h, std::string t) {
         t = test::replace_once(t, "\"allowed_root\": " + json_path(s.record.allowed_root), "\"allowed_root\": \"/\"");
         return test::replace_once(t, json_path(s.record.source_path), json_path(h.home() / "autostart" / "x.jsonl"));
       }},
      {"a Codex root for a Claude Code entry",
       [&](const Stored& s, FakeHome& h, std::string t) {
         fs::create_directories(h.codex_sessions());
         t = test::replace_once(t, "\"allowed_root\": " + json_path(s.record.allowed_root),
                                "\"allowed_root\": " + json_path(h.codex_sessions()));
         return test::replace_once(t, json_path(s.record.source_path), json_path(h.codex_sessions() / "x.jsonl"));
       }},
      {"a source that is not a session file",
       [&](const Stored& s, FakeHome&, std::string t) {
         return test::replace_once(t, json_path(s.record.source_path),
                                   json_path(s.record.allowed_root / "proj" / "notes.txt"));
       }},
      {"a source with .. steps inside the root",
       [&](const Stored& s, FakeHome& h, std::string t) {
         return test::replace_once(t, json_path(s.record.source_path),
                                   json_path(s.record.allowed_root.string() + "/new/../../../" +
                                             h.home().filename().string() + ".jsonl"));
       }},
      {"agent Cursor with a file payload", [](const Stored&, FakeHome&, std::string t) {
         return test::replace_once(t, "\"agent\": \"ClaudeCode\"", "\"agent\": \"Cursor\"");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome home;
    Stored s = quarantined(home);
    test::corrupt_manifest(s.entry, [&](std::string t) { return c.edit(s, home, std::move(t)); });
    auto listed = test::listed_entry(s.store, s.record.session_id);
    ASSERT_TRUE(listed.has_value()) << "the edited manifest should still parse";
    auto before = test::tree_listing(home.root());
    auto r = restore(s.store, *listed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::OutsideAllowedRoot) << r.error().message();
    EXPECT_EQ(r.error().message(), "源文件超出允许的数据目录");
    EXPECT_EQ(test::tree_listing(home.root()), before);
  }
}

TEST(RestoreFileSession, CorruptedManifestsAreNotListedSoNothingRestoresThem) {
  const std::vector<std::pair<const char*, std::function<std::string(std::string)>>> cases = {
      {"duplicate key", [](std::string t) { return test::replace_once(t, "\"title\":", "\"title\": \"x\",\n  \"title\":"); }},
      {"bytes beyond 64 bits",
       [](std::string t) {
         auto at = t.find("\"bytes\": ");
         auto end = t.find(',', at);
         return t.replace(at, end - at, "\"bytes\": 18446744073709551616");
       }},
      {"truncated", [](std::string t) { return t.substr(0, t.size() / 2); }},
      {"state in another letter case",
       [](std::string t) { return test::replace_once(t, "\"quarantined\"", "\"Quarantined\""); }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    FakeHome home;
    Stored s = quarantined(home);
    test::corrupt_manifest(s.entry, edit);
    EXPECT_FALSE(test::listed_entry(s.store, s.record.session_id).has_value());
  }
}

}  // namespace
}  // namespace kestrove
