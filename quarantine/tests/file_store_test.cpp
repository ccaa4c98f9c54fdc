// Quarantine and permanent delete of session files, the pin check, and the copy and hash routines.
#include "quarantine/file_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "quarantine/manifest.hpp"
#include "quarantine/purge.hpp"
#include "quarantine/restore.hpp"
#include "support/cursor_store_fixtures.hpp"
#include "support/fake_home.hpp"
#include "support/store_fixtures.hpp"
#include "support/test_platform.hpp"

namespace kestrove {
namespace {

using test::FakeHome;

// Masks with 07777 so only the permission bits and the setuid, setgid and sticky bits are
// compared, not the file type. lstat reports a link's own mode rather than its target's. A failed
// lstat records a test failure and then returns 0 from the zeroed struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// --- quarantine: the main road ---------------------------------------------------------------

TEST(QuarantineFileSession, MovesAClaudeSessionIntoAVerifiedPrivateEntry) {
  // Each test builds its own FakeHome, so files, the platform clock and the fault hooks never
  // carry over between tests.
  FakeHome home;
  SessionRecord rec = test::add_claude_record(home);
  // The content is read before the call, because afterwards the source is gone and the payload can
  // only be compared with this copy.
  const std::string content = test::read_file(rec.source_path);
  const fs::path store = test::store_root_of(home);

  // The result holds either the written Manifest or an error. On failure the assertion prints the
  // error's message and ends the test.
  auto m = quarantine_file_session(store, rec);
  ASSERT_TRUE(m.has_value()) << m.error().message();

  // Checks the source's side of the move. Everything after this checks the manifest and the entry.
  test::expect_gone_from_source(rec);
  EXPECT_EQ(m->state, ManifestState::Quarantined);
  EXPECT_EQ(m->schema_version, 1u);
  EXPECT_EQ(m->agent, AgentSource::ClaudeCode);
  EXPECT_EQ(m->session_id, rec.session_id);
  EXPECT_EQ(m->title, rec.title);
  EXPECT_EQ(m->project_label, rec.project_label);
  EXPECT_EQ(m->project_path, rec.project_path);
  EXPECT_FALSE(m->pinned);
  EXPECT_EQ(m->source, rec.source_path);
  EXPECT_EQ(m->allowed_root, rec.allowed_root);
  // The manifest keeps the millisecond of the file identity as an unsigned 64-bit number. The cast
  // makes the comparison use the same type.
  EXPECT_EQ(m->source_modified_millis, static_cast<std::uint64_t>(rec.source_identity.modified_millis));
  // This time has a different origin from source_modified_millis: it is converted from the
  // record's last_activity, not taken from the file's identity.
  EXPECT_EQ(m->session_modified_millis, session_millis_from_filetime(rec.last_activity));
  EXPECT_EQ(m->bytes, rec.bytes);
  EXPECT_EQ(m->payload, "payload.jsonl");
  EXPECT_FALSE(m->cursor.has_value());
  EXPECT_FALSE(m->restored_at.has_value());
  // created_at comes from the platform clock, taken after the copy was verified.
  EXPECT_EQ(m->created_at, utc_from_filetime(home.now()));
  // The payload must hold exactly the bytes the source held before the move.
  test::expect_payload_holds(store, *m, content);

  // What is on disk says the same, and is private.
  const fs::path entry = test::entry_dir_of(store, *m);
  // Reads the entry back through the listing, so the manifest on disk must round-trip to a value
  // equal to the one returned.
  auto listed = test::listed_entry(store, rec.session_id);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, *m);
  // Exactly two names remain, so the manifest.json.tmp used while the manifest is written (see the
  // rename faults below) is not left in the entry.
  EXPECT_EQ(test::tree_listing(entry), (std::vector<std::string>{"manifest.json", "payload.jsonl"}));
  // The entry folder and the quarantine folder are owner-only at 0700, and the payload is owner
  // read-write at 0600.
  EXPECT_EQ(mode_of(entry), 0700u);
  EXPECT_EQ(mode_of(store / "quarantine"), 0700u);
  EXPECT_EQ(mode_of(entry / "payload.jsonl"), 0600u);
}

// A store kept on another disk through a link, as the root or as its quarantine folder: what a
// quarantine wrote there is listed, so the session is never in neither place.
TEST(QuarantineFileSession, AStoreReachedThroughALinkListsWhatItHolds) {
  // Two layouts are run. When false, the whole store root is a link to the other disk. When true,
  // the store is a real folder and only its quarantine subfolder is a link.
  for (bool link_quarantine : {false, true}) {
    FakeHome home;
    SessionRecord rec = test::add_claude_record(home);
    const std::string content = test::read_file(rec.source_path);
    const fs::path store = test::store_root_of(home);
    // This target stands for another disk. It exists before the link is made, so the link is never
    // dangling.
    const fs::path disk = home.root() / "other-disk" / "store";
    fs::create_directories(disk);
    if (link_quarantine) {
      // The store must be a real folder to hold the quarantine link. In the other layout only the
      // parent is made, because the link itself takes the store's name.
      fs::create_directories(store);
      fs::create_directory_symlink(disk, store / "quarantine");
    } else {
      fs::create_directories(store.parent_path());
      fs::create_directory_symlink(disk, store);
    }

    auto m = quarantine_file_session(store, rec);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    test::expect_gone_from_source(rec);
    // The listing walks the linked path. Finding exactly one entry shows that a link does not hide
    // what the quarantine wrote. The message prints which layout failed.
    auto listed = list_quarantine(store);
    ASSERT_EQ(listed.size(), 1u) << link_quarantine;
    EXPECT_EQ(listed[0], *m);

    // Restore goes through the same linked store and must put the original bytes back at the
    // source path.
    auto restored = restore(store, listed[0]);
    ASSERT_TRUE(restored.has_value()) << restored.error().message();
    EXPECT_EQ(test::read_file(rec.source_path), content);
    // After a restore the entry is still listed, with state Restored rather than removed.
    ASSERT_EQ(list_quarantine(store).size(), 1u);
    EXPECT_EQ(list_quarantine(store)[0].state, ManifestState::Restored);
  }
}

TEST(QuarantineFileSession, DigestAgreesWithTheReferenceTool) {
  FakeHome home;
  // The digest is compared for a record made by add_codex_record. The quarantine and its result
  // are checked even when b3sum is absent, because the skip comes after them.
  SessionRecord rec = test::add_codex_record(home);
  auto m = quarantine_file_session(test::store_root_of(home), rec);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  if (::access("/usr/bin/b3sum", X_OK) != 0) GTEST_SKIP() << "b3sum not installed";
  fs::path payload = test::entry_dir_of(test::store_root_of(home), *m) / "payload.jsonl";
  // b3sum with --no-names prints only the hex digest. The path is wrapped in single quotes for the
  // shell.
  std::string cmd = "/usr/bin/b3sum --no-names '" + payload.string() + "'";
  // pclose is the deleter, so the pipe is closed on every way out of the test, including an ASSERT
  // that returns early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, pipe.get()), nullptr);
  // The first 64 characters are the 32-byte digest in hex, without the newline. The manifest's
  // blake3 field must equal them.
  EXPECT_EQ(std::string(buf).substr(0, 64), m->blake3);
}

TEST(QuarantineFileSession, CodexSessionsFromBothRootsAndReadOnlyFilesAreMoved) {
  FakeHome home;
  test::CodexSessionOptions archived;
  archived.archived = true;
  // The live and archived records get different ids, so each gets its own entry and the count at
  // the end can be two.
  SessionRecord live = test::add_codex_record(home, test::kCodexId);
  SessionRecord old = test::add_codex_record(home, "019c9612-0000-7000-8000-000000000001", archived);
  // Making the archived file read-only shows that a 0444 source is still copied and removed.
  // Removing a name depends on the folder's permissions, not the file's mode.
  ASSERT_EQ(::chmod(old.source_path.c_str(), 0444), 0);
  for (const SessionRecord& rec : {live, old}) {
    auto m = quarantine_file_session(test::store_root_of(home), rec);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    test::expect_gone_from_source(rec);
    // Each manifest keeps the allowed_root of its own record, so live and archived sources keep
    // their own roots.
    EXPECT_EQ(m->allowed_root, rec.allowed_root);
  }
  // Both quarantines are listed, so the second did not disturb the first entry.
  EXPECT_EQ(list_quarantine(test::store_root_of(home)).size(), 2u);
}

// --- refusals before anything is written -----------------------------------------------------

TEST(FileSessionGuards, RefuseWhatIsNotActionableAndWriteNothing) {
  // Each case changes one field of an otherwise actionable record. Only the record in memory
  // changes; the file on disk is untouched.
  struct Case {
    const char* name;
    void (*change)(SessionRecord&);
  };
  // All four refusals, including pinned and active, report the same kind, NotExclusive, for both
  // quarantine and permanent delete.
  const Case cases[] = {
      {"pinned", [](SessionRecord& r) { r.pinned = true; }},
      {"active", [](SessionRecord& r) { r.protection = ProtectionState::Active; }},
      {"unverified", [](SessionRecord& r) { r.protection = ProtectionState::Unverified; }},
      {"not exclusive", [](SessionRecord& r) { r.exclusive = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome home;
    SessionRecord rec = test::add_claude_record(home);
    const std::string content = test::read_file(rec.source_path);
    // The change is applied after the content is read, so expect_intact_at_source compares with
    // the untouched file.
    c.change(rec);
    const fs::path store = test::store_root_of(home);
    auto q = quarantine_file_session(store, rec);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().kind(), ErrorKind::NotExclusive);
    auto d = delete_file_session_permanently(rec);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), ErrorKind::NotExclusive);
    // No store folder exists afterwards: the guard refuses before the quarantine makes any folder.
    EXPECT_FALSE(fs::exists(store));
    test::expect_intact_at_source(rec, content);
  }
}

// A record bound to Cursor's database is actionable by the shared rule, but its source is the one
// database every Cursor session lives in: the file operations must never copy or remove it.
TEST(FileSessionGuards, RefuseARecordBoundToTheCursorDatabase) {
  // When bound is true, the record points at the database through a cursor context and is not
  // exclusive. When false, it is only tagged AgentSource::Cursor and keeps the fixture's exclusive
  // flag. Both must be refused.
  for (bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "bound to the database" : "agent Cursor, marked exclusive");
    FakeHome home;
    const fs::path storage = home.cursor_global_storage();
    // 8192 bytes of 'd' stand in for the database. The same bytes are compared at the end to show
    // nothing copied or truncated it.
    const fs::path db = home.write(storage / "state.vscdb", std::string(8192, 'd'));
    SessionRecord rec = test::record_for_file(AgentSource::Cursor, storage, db, test::kClaudeId);
    if (bound) {
      rec.exclusive = false;
      // The context names state.vscdb under the global storage, the storage folder and the
      // projects folder.
      rec.cursor = CursorStoreContext{std::nullopt, storage / "state.vscdb", storage, home.cursor_projects(), std::nullopt};
    }
    // is_actionable passes, so the NotExclusive errors below come from the file operations' own
    // check, not from the shared rule.
    ASSERT_TRUE(is_actionable(rec));
    const fs::path store = test::store_root_of(home);
    auto q = quarantine_file_session(store, rec);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().kind(), ErrorKind::NotExclusive);
    auto d = delete_file_session_permanently(rec);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), ErrorKind::NotExclusive);
    // The database keeps every byte, and no store folder was made.
    EXPECT_EQ(test::read_file(db), std::string(8192, 'd'));
    EXPECT_FALSE(fs::exists(store));
  }
}

// No operation id, no entry: a failing random source stops the quarantine before any folder.
// Another window lists the entry while it is `preparing` and purges it at once: the purge waits
// until the quarantine has written its last state, so the manifest never says `quarantined` over
// a payload that another process removed.
TEST(QuarantineFileSession, APurgeFromAnotherWindowWaitsUntilTheQuarantineEnds) {
  FakeHome home;
  SessionRecord rec = test::add_claude_record(home);
  const fs::path store = test::store_root_of(home);
  // StepHooks lets the test run code at named steps inside quarantine_file_session once it is
  // installed with ScopedPlatform below.
  test::StepHooks hooks(home.platform());
  std::vector<std::string> free_at;
  // The hook is the same at each of the eight steps. Exactly one entry folder must already exist,
  // and any step where its folder lock is free is recorded. The test expects that list to stay
  // empty, so the lock is held from the making of the entry folder until the source folder is
  // synced.
  for (const char* step : {"quarantine.after_entry_dir", "quarantine.after_source_hash", "quarantine.after_payload_fsync",
                           "quarantine.after_payload_hash", "quarantine.after_preparing_manifest",
                           "quarantine.after_recheck", "quarantine.after_source_unlink",
                           "quarantine.after_source_dir_fsync"}) {
    // The step name is captured by value because the loop variable changes. The rest is captured
    // by reference so free_at is filled.
    hooks.at[step] = [&, step] {
      auto dirs = test::entry_dirs(store);
      ASSERT_EQ(dirs.size(), 1u);
      if (test::folder_lock_is_free(dirs.front())) free_at.push_back(step);
    };
  }
  pid_t purger = -1;
  bool purged_meanwhile = false;
  // The generic hook for this step is kept and called first, so the lock check still runs before
  // the fork.
  auto first = hooks.at["quarantine.after_preparing_manifest"];
  hooks.at["quarantine.after_preparing_manifest"] = [&] {
    first();
    // At this step the listing already shows the preparing manifest, which is what another window
    // would find and hand to purge.
    auto listed = test::listed_entry(store, rec.session_id);
    ASSERT_TRUE(listed.has_value());
    // In the child, purge runs against the listed manifest and its success becomes the exit code.
    // _exit skips the parent's atexit handlers and the test framework's teardown.
    purger = ::fork();
    if (purger == 0) {
      // Another window shares no descriptor with this one (an inherited one would hold the lock
      // for ever), and never stalls the test.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::alarm(30);
      ::_exit(purge(store, *listed).has_value() ? 0 : 1);
    }
    // A purge that does not wait is done well within this time.
    for (int i = 0; i < 100 && !purged_meanwhile; ++i) {
      ::usleep(10000);
      // This polls up to 100 times at 10 ms, about one second. With WNOHANG, waitpid returns the
      // pid only if the child has already exited. A purge that waits on the lock is still running,
      // so the loop runs its full second.
      int status = 0;
      if (::waitpid(purger, &status, WNOHANG) == purger) {
        purged_meanwhile = true;
        // Resetting purger to -1 keeps the blocking waitpid below from waiting again on a child
        // that has already been reaped.
        purger = -1;
      }
    }
  };
  // The hooks are installed only for the lifetime of this lambda, so the checks after it run on
  // the plain platform.
  QResult<Manifest> m = [&] {
    ScopedPlatform scope(hooks);
    return quarantine_file_session(store, rec);
  }();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  int status = -1;
  // If the child is still running, this blocks until its purge finishes after the quarantine let
  // go of the lock. Otherwise status keeps its -1 start value.
  if (purger > 0) {
    ASSERT_EQ(::waitpid(purger, &status, 0), purger);
  }
  // An empty list means the folder lock was held at every one of the eight steps.
  EXPECT_EQ(free_at, std::vector<std::string>{});
  EXPECT_FALSE(purged_meanwhile) << "the purge did not wait for the quarantine";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the purge after the quarantine failed";
  // The purge went after the quarantine: the entry says so, and its payload is gone with it.
  auto listed = test::listed_entry(store, rec.session_id);
  ASSERT_TRUE(listed.has_value());
  // The purge ran on the finished entry: its state is Purged and the payload file is gone. The
  // source is still gone too, so the session was moved before it was purged.
  EXPECT_EQ(listed->state, ManifestState::Purged);
  EXPECT_FALSE(fs::exists(test::entry_dir_of(store, *m) / kFilePayloadName));
  test::expect_gone_from_source(rec);
}

TEST(QuarantineFileSession, AFailingRandomSourceMakesNoFolder) {
  FakeHome home;
  SessionRecord rec = test::add_claude_record(home);
  const std::string content = test::read_file(rec.source_path);
  // fail_nth makes the first Random call fail with EIO. The operation id comes from it, so the
  // quarantine fails with Io before making the store or the entry.
  home.platform().fail_nth(PlatformOp::Random, 1, EIO);
  const fs::path store = test::store_root_of(home);
  auto q = quarantine_file_session(store, rec);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(fs::exists(store));
  test::expect_intact_at_source(rec, content);
}

// A source changed, moved, linked or replaced since the scan: the error of the identity check, no
// folder made, the file as it is now left alone.
TEST(FileSessionGuards, RefuseASourceThatChangedSinceTheScan) {
  // Each case gives the change made after the scan and the error kind the identity check must
  // report for it.
  struct Case {
    const char* name;
    ErrorKind kind;
    void (*change)(FakeHome&, const SessionRecord&);
  };
  const Case cases[] = {
      {"touched, same size", ErrorKind::SourceChanged,
       [](FakeHome& h, const SessionRecord& r) {
         // last_activity counts 100 ns units, so adding 10000 moves the time by 10000 × 100 ns = 1
         // ms while the size stays the same.
         h.set_mtime(r.source_path, r.last_activity + 10000);  // one millisecond later
       }},
      {"grown", ErrorKind::SourceChanged,
       [](FakeHome& h, const SessionRecord& r) {
         // Appends a line and puts the old time back, so only the size differs from the scanned
         // identity.
         std::string c = test::read_file(r.source_path) + "{}\n";
         h.write(r.source_path, c, r.last_activity);
       }},
      {"deleted", ErrorKind::Io, [](FakeHome&, const SessionRecord& r) { fs::remove(r.source_path); }},
      {"root deleted", ErrorKind::OutsideAllowedRoot,
       [](FakeHome&, const SessionRecord& r) { fs::remove_all(r.allowed_root); }},
      {"replaced by a link", ErrorKind::ReparseOrLink,
       [](FakeHome&, const SessionRecord& r) {
         // The original file is kept under another name and a link takes its place. The content
         // behind the path is unchanged; only the link makes the case fail.
         fs::path other = r.source_path.parent_path() / "other.jsonl";
         fs::rename(r.source_path, other);
         fs::create_symlink(other, r.source_path);
       }},
      {"replaced by a FIFO", ErrorKind::ReparseOrLink,
       [](FakeHome&, const SessionRecord& r) {
         fs::remove(r.source_path);
         ASSERT_EQ(::mkfifo(r.source_path.c_str(), 0600), 0);
       }},
      {"parent folder now a link inside the root", ErrorKind::ReparseOrLink,
       [](FakeHome&, const SessionRecord& r) {
         fs::path dir = r.source_path.parent_path();
         // The folder is moved to a sibling and a link takes its old name. The path still reaches
         // the file inside the root, but through a link.
         fs::path moved = dir.parent_path() / "moved-project";
         fs::rename(dir, moved);
         fs::create_directory_symlink(moved, dir);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every change is tried against both quarantine and permanent delete, each on a fresh home.
    for (bool permanent : {false, true}) {
      FakeHome home;
      SessionRecord rec = test::add_claude_record(home);
      c.change(home, rec);
      // The snapshot is taken after the change, so an equal listing afterwards shows that the
      // refused operation wrote and removed nothing.
      auto before = test::tree_listing(home.root());
      const fs::path store = test::store_root_of(home);
      // The lambda turns the quarantine's Manifest result into a QStatus, forwarding its error
      // unchanged, so both operations share the same checks.
      QStatus r = permanent ? delete_file_session_permanently(rec)
                            : [&]() -> QStatus {
                                auto q = quarantine_file_session(store, rec);
                                if (!q) return fail(q.error());
                                return {};
                              }();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
      EXPECT_EQ(test::tree_listing(home.root()), before) << "something was written or removed";
    }
  }
}

// --- the second check, right before the removal -----------------------------------------------

TEST(QuarantineFileSession, ASourceChangedDuringTheCopyIsKeptAndTheEntryStaysPreparing) {
  FakeHome home;
  SessionRecord rec = test::add_claude_record(home);
  const std::string old_content = test::read_file(rec.source_path);
  const std::string new_content = old_content + "{\"type\":\"user\",\"message\":{\"content\":\"late\"}}\n";
  // The assistant appends a line while the first manifest is being written.
  bool appended = false;
  // The fault hook sees every platform call. Returning 0 lets the call go ahead. The rename of
  // manifest.json.tmp publishes the preparing manifest, which comes after the copy and before the
  // second identity check. The flag makes the append happen only once.
  home.platform().fault = [&](PlatformOp op, const fs::path& from, const fs::path&) {
    if (op == PlatformOp::Rename && !appended && from.filename() == "manifest.json.tmp") {
      appended = true;
      // The file grows by one line, so the second check sees a changed size and time.
      test::write_file(rec.source_path, new_content);
    }
    return 0;
  };
  const fs::path store = test::store_root_of(home);
  auto m = quarantine_file_session(store, rec);
  // The hook captures locals by reference, so it is cleared before the assertions and cannot act
  // on later calls.
  home.platform().fault = nullptr;
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), ErrorKind::SourceChanged);
  // The newer content stays at the source, and the entry keeps the older copy in Preparing state,
  // so neither version is lost.
  test::expect_intact_at_source(rec, new_content);
  auto listed = test::listed_entry(store, rec.session_id);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->state, ManifestState::Preparing);
  test::expect_payload_holds(store, *listed, old_content);
}

// Tools that keep times rewrite a file with other bytes of the same length and put the old
// last-write time back, which the scan's identity (size and millisecond) cannot see. In place, the
// change time moves (it ticks coarsely, so the rewrite is repeated until it has); replaced, the
// inode differs.
void rewrite_keeping_size_and_time(const fs::path& path, const std::string& content, bool in_place) {
  // The stat before the rewrite gives the inode, the change time and the modification time that
  // must be restored.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // The caller must give content of exactly the current length, or the scan's size would already
  // show the change.
  ASSERT_EQ(content.size(), static_cast<std::size_t>(before.st_size));
  for (;;) {
    if (in_place) {
      test::write_file(path, content);
    } else {
      // Writing a sibling and renaming it over the path gives the path a new inode.
      test::write_file(path.string() + ".new", content);
      fs::rename(path.string() + ".new", path);
    }
    // UTIME_OMIT leaves the access time alone, and the modification time is set back to the value
    // from before.
    struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The loop stops once the inode differs or the change time has moved. An in-place rewrite
    // keeps the inode, so it loops until the coarse clock ticks.
    if (after.st_ino != before.st_ino || after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
      return;
    }
  }
}

TEST(QuarantineFileSession, ARewriteThatKeepsSizeAndTimeIsSeenBeforeTheRemoval) {
  for (bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "rewritten in place" : "replaced by another file");
    FakeHome home;
    SessionRecord rec = test::add_claude_record(home);
    const std::string old_content = test::read_file(rec.source_path);
    std::string new_content = old_content;
    // Flips the middle byte to 'x', or to 'y' if it is already 'x', so the content always differs
    // at the same length.
    new_content[new_content.size() / 2] = new_content[new_content.size() / 2] == 'x' ? 'y' : 'x';
    // Between the copy and the removal: while the first manifest is written.
    bool rewritten = false;
    home.platform().fault = [&](PlatformOp op, const fs::path& from, const fs::path&) {
      if (op == PlatformOp::Rename && !rewritten && from.filename() == "manifest.json.tmp") {
        rewritten = true;
        // The rewrite happens during the preparing manifest's rename, which is after the copy was
        // hashed and before the source is removed.
        rewrite_keeping_size_and_time(rec.source_path, new_content, in_place);
      }
      return 0;
    };
    const fs::path store = test::store_root_of(home);
    auto m = quarantine_file_session(store, rec);
    home.platform().fault = nullptr;
    // Asserting the flag shows that the hook point was reached, so the failure below comes from
    // the rewrite and not from something else.
    ASSERT_TRUE(rewritten);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), ErrorKind::SourceChanged);
    test::expect_intact_at_source(rec, new_content);
    auto listed = test::listed_entry(store, rec.session_id);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->state, ManifestState::Preparing);
    // Even this invisible rewrite leaves the entry Preparing with the old bytes and the new bytes
    // at the source.
    test::expect_payload_holds(store, *listed, old_content);
  }
}

TEST(QuarantineFileSession, APinSetDuringTheCopyStopsTheRemoval) {
  FakeHome home;
  SessionRecord rec = test::add_codex_record(home);
  const std::string content = test::read_file(rec.source_path);
  bool pinned = false;
  // The pin is written to the global state during the preparing manifest's rename. The pin check
  // run again before the removal must see it.
  home.platform().fault = [&](PlatformOp op, const fs::path& from, const fs::path&) {
    if (op == PlatformOp::Rename && !pinned && from.filename() == "manifest.json.tmp") {
      pinned = true;
      test::write_global_state_pins(home, {rec.session_id});
    }
    return 0;
  };
  const fs::path store = test::store_root_of(home);
  auto m = quarantine_file_session(store, rec);
  home.platform().fault = nullptr;
  ASSERT_FALSE(m.has_value());
  // A pin found at the second check gives CodexPinned, keeps the source, and leaves the entry
  // Preparing.
  EXPECT_EQ(m.error().kind(), ErrorKind::CodexPinned);
  test::expect_intact_at_source(rec, content);
  auto listed = test::listed_entry(store, rec.session_id);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->state, ManifestState::Preparing);
}

TEST(QuarantineFileSession, ACopyThatDoesNotMatchTheSourceIsNeverTrusted) {
  FakeHome home;
  SessionRecord rec = test::add_claude_record(home);
  const std::string content = test::read_file(rec.source_path);
  // The copy is damaged on its way to the disk: seen when it is read back for its digest.
  int payload_opens = 0;
  // The first open of payload.jsonl writes the copy. The second reads it back for its digest, so
  // the damage is made between the two.
  home.platform().fault = [&](PlatformOp op, const fs::path& p, const fs::path&) {
    if (op == PlatformOp::Open && p.filename() == "payload.jsonl" && ++payload_opens == 2) {
      test::write_file(p, "damaged");
    }
    return 0;
  };
  const fs::path store = test::store_root_of(home);
  auto m = quarantine_file_session(store, rec);
  home.platform().fault = nullptr;
  ASSERT_FALSE(m.has_value());
  // The digest of the copy no longer matches the source's, so VerifyFailed is returned and the
  // source is kept.
  EXPECT_EQ(m.error().kind(), ErrorKind::VerifyFailed);
  test::expect_intact_at_source(rec, content);
  // The preparing manifest comes after the payload hash in the step order, so a failed verify
  // leaves nothing to list. The entry folder itself is removed as well.
  EXPECT_TRUE(list_quarantine(store).empty());
  // The unverified copy goes with the entry folder nothing lists.
  EXPECT_TRUE(test::entry_dirs(store).empty());
}

TEST(FileSessionRemoval, AFileThatComesBackAtOnceIsReported) {
  for (bool permanent : {false, true}) {
    SCOPED_TRACE(permanent ? "permanent" : "quarantine");
    FakeHome home;
    SessionRecord rec = test::add_claude_record(home);
    bool unlinked = false;
    // Something recreates the file right after it was removed.
    home.platform().fault = [&](PlatformOp op, const fs::path& p, const fs::path&) {
      // The hook records when the source is unlinked. The next Stat of that path after the removal
      // finds it gone and writes it again.
      if (op == PlatformOp::Unlink && p == rec.source_path) unlinked = true;
      // The fs::exists guard writes the file only once. The rewrite goes through std::filesystem,
      // not the platform, so it does not call the hook again.
      if (op == PlatformOp::Stat && unlinked && p == rec.source_path && !fs::exists(p)) test::write_file(p, "again");
      return 0;
    };
    const fs::path store = test::store_root_of(home);
    // Both operations are run. Each must check that the path is really gone after the removal and
    // report an Io error if it is back.
    QStatus r = permanent ? delete_file_session_permanently(rec) : [&]() -> QStatus {
      auto q = quarantine_file_session(store, rec);
      if (!q) return fail(q.error());
      return {};
    }();
    home.platform().fault = nullptr;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    // The message names which operation found the source still present.
    EXPECT_EQ(r.error().message(), permanent ? "source still exists after permanent deletion"
                                             : "source still exists after quarantine");
    if (!permanent) {
      // The quarantine stops before marking the entry quarantined, so the entry stays Preparing
      // next to a source that exists again.
      EXPECT_EQ(test::listed_entry(store, rec.session_id)->state, ManifestState::Preparing);
    }
  }
}

TEST(FileSessionRemoval, AFailedRemovalIsAnIoErrorAndKeepsTheFile) {
  FakeHome home;
  SessionRecord rec = test::add_claude_record(home);
  const std::string content = test::read_file(rec.source_path);
  // The predicate limits the EBUSY failure to the unlink of the source, so any other unlink still
  // succeeds.
  home.platform().fail_nth(PlatformOp::Unlink, 1, EBUSY, [&](const fs::path& p) { return p == rec.source_path; });
  const fs::path store = test::store_root_of(home);
  auto q = quarantine_file_session(store, rec);
  ASSERT_FALSE(q.has_value());
  // The message is the operating system's text for EBUSY, passed through unchanged.
  EXPECT_EQ(q.error().message(), os_error_text(EBUSY));
  test::expect_intact_at_source(rec, content);
  // The failed removal leaves the source in place and the entry Preparing.
  EXPECT_EQ(test::listed_entry(store, rec.session_id)->state, ManifestState::Preparing);
}

// --- permanent delete ------------------------------------------------------------------------

TEST(DeleteFileSessionPermanently, RemovesTheFileAndMakesNoEntry) {
  FakeHome home;
  SessionRecord rec = test::add_codex_record(home);
  // A read-only source is removed as well.
  ASSERT_EQ(::chmod(rec.source_path.c_str(), 0444), 0);
  auto r = delete_file_session_permanently(rec);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  test::expect_gone_from_source(rec);
  // Neither a Kestrove folder under local nor the store is made: permanent delete never touches
  // the quarantine store.
  EXPECT_FALSE(fs::exists(home.local() / "Kestrove"));
  EXPECT_FALSE(fs::exists(test::store_root_of(home)));
}

// --- the ChatGPT / Codex pin check -----------------------------------------------------------

struct PinCase {
  // The name appears in SCOPED_TRACE to show which case failed.
  const char* name;
  // setup receives the fresh home and the session id of the record made by add_codex_record.
  std::function<void(FakeHome&, const std::string& id)> setup;
  std::optional<ErrorKind> expect;  // none: passes
  std::string text = {};            // exact message when set
};

// Each case gets a fresh home and record, then ensure_codex_not_pinned is called directly, with no
// quarantine around it.
void run_pin_cases(const std::vector<PinCase>& cases) {
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome home;
    SessionRecord rec = test::add_codex_record(home);
    c.setup(home, rec.session_id);
    auto r = ensure_codex_not_pinned(rec);
    if (!c.expect) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), *c.expect) << r.error().message();
    // An empty text means only the error kind is compared.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

TEST(EnsureCodexNotPinned, GlobalStateFile) {
  // The exact message expected when the global state file is larger than the limit.
  const std::string limit_text = "Codex global state exceeds the safety limit";
  // A valid document of exactly n bytes: an object padded with spaces before its closing brace.
  auto sized = [](std::size_t n, const std::string& id) {
    std::string head = "{\"pinned-thread-ids\":[\"" + id + "\"]";
    std::string doc = head + std::string(n - head.size() - 2, ' ') + "}\n";
    return doc;
  };
  run_pin_cases({
      {"absent", [](FakeHome&, const std::string&) {}, std::nullopt},
      {"id listed", [](FakeHome& h, const std::string& id) { test::write_global_state_pins(h, {"other", id}); },
       ErrorKind::CodexPinned},
      {"other ids only", [](FakeHome& h, const std::string&) { test::write_global_state_pins(h, {"other"}); },
       std::nullopt},
      {"member is a string",
       [](FakeHome& h, const std::string& id) { test::write_global_state(h, "{\"pinned-thread-ids\":\"" + id + "\"}"); },
       std::nullopt},
      {"id held as a number",
       [](FakeHome& h, const std::string&) { test::write_global_state(h, "{\"pinned-thread-ids\":[19]}"); },
       std::nullopt},
      {"id nested one level deeper",
       [](FakeHome& h, const std::string& id) {
         // The id only counts as a direct string element of the top-level object's member. Here it
         // sits inside an inner array and inside a nested object, and both are ignored.
         test::write_global_state(h, "{\"pinned-thread-ids\":[[\"" + id + "\"]],\"x\":{\"pinned-thread-ids\":[\"" + id + "\"]}}");
       },
       std::nullopt},
      {"top level is an array",
       [](FakeHome& h, const std::string& id) { test::write_global_state(h, "[{\"pinned-thread-ids\":[\"" + id + "\"]}]"); },
       std::nullopt},
      {"member given twice, the last one counts",
       [](FakeHome& h, const std::string& id) {
         // The parser keeps the later of two equal keys, so the second array, which holds the id,
         // decides the case.
         test::write_global_state(h, "{\"pinned-thread-ids\":[],\"pinned-thread-ids\":[\"" + id + "\"]}");
       },
       ErrorKind::CodexPinned},
      {"invalid JSON", [](FakeHome& h, const std::string&) { test::write_global_state(h, "{\"pinned-thread-ids\":["); },
       ErrorKind::Json},
      {"text after the value", [](FakeHome& h, const std::string&) { test::write_global_state(h, "{} x"); },
       ErrorKind::Json},
      {"white space after the value", [](FakeHome& h, const std::string&) { test::write_global_state(h, "{}\r\n\t \n"); },
       std::nullopt},
      {"byte-order mark", [](FakeHome& h, const std::string&) { test::write_global_state(h, "\xEF\xBB\xBF{}"); },
       ErrorKind::Json},
      {"nested 100000 deep",
       [](FakeHome& h, const std::string&) { test::write_global_state(h, std::string(100000, '[') + std::string(100000, ']')); },
       ErrorKind::Json},
      {"exactly 16 MiB is read, and its pin counts",
       [&](FakeHome& h, const std::string& id) { test::write_global_state(h, sized(16777216, id).substr(0, 16777216)); },
       ErrorKind::CodexPinned},
      {"one byte more is refused before parsing",
       [&](FakeHome& h, const std::string& id) { test::write_global_state(h, sized(16777217, id).substr(0, 16777217)); },
       ErrorKind::Io, limit_text},
      {"a link", [](FakeHome& h, const std::string& id) {
         // The pins file is moved elsewhere and a link takes its name, so the check must refuse
         // the link rather than read the pin through it.
         test::write_global_state_pins(h, {id});
         fs::rename(h.codex_dir() / ".codex-global-state.json", h.root() / "elsewhere.json");
         fs::create_symlink(h.root() / "elsewhere.json", h.codex_dir() / ".codex-global-state.json");
       },
       ErrorKind::ReparseOrLink},
      {"a FIFO", [](FakeHome& h, const std::string&) {
         // A FIFO at the name is refused without being opened, so the check cannot block waiting
         // for a writer.
         ASSERT_EQ(::mkfifo((h.codex_dir() / ".codex-global-state.json").c_str(), 0600), 0);
       },
       ErrorKind::ReparseOrLink},
      {"a folder", [](FakeHome& h, const std::string&) { fs::create_directories(h.codex_dir() / ".codex-global-state.json"); },
       ErrorKind::ReparseOrLink},
  });
}

TEST(EnsureCodexNotPinned, StateDatabase) {
  using test::ThreadRow;
  // write_state_db is given the number in the database's name (5 here, which gives state_5.sqlite)
  // and rows of an id with the SQL text for its is_pinned value.
  run_pin_cases({
      {"pinned", [](FakeHome& h, const std::string& id) { test::write_state_db(h, 5, {{id, "1"}}); }, ErrorKind::CodexPinned},
      {"not pinned", [](FakeHome& h, const std::string& id) { test::write_state_db(h, 5, {{id, "0"}}); }, std::nullopt},
      {"no row", [](FakeHome& h, const std::string&) { test::write_state_db(h, 5, {{"other", "1"}}); }, std::nullopt},
      {"is_pinned null", [](FakeHome& h, const std::string& id) { test::write_state_db(h, 5, {{id, "NULL"}}); },
       std::nullopt},
      {"is_pinned text", [](FakeHome& h, const std::string& id) { test::write_state_db(h, 5, {{id, "'yes'"}}); },
       ErrorKind::Sqlite},
      {"no is_pinned column", [](FakeHome& h, const std::string& id) { test::write_state_db(h, 5, {{id, {}}}, false); },
       std::nullopt},
      {"no threads table",
       [](FakeHome& h, const std::string&) {
         // With no threads table there is nothing to check, so the check passes.
         test::write_file(h.codex_dir() / "state_5.sqlite", "");  // an empty file is an empty database
       },
       std::nullopt},
      {"not a database",
       [](FakeHome& h, const std::string&) { test::write_file(h.codex_dir() / "state_5.sqlite", std::string(4096, 'x')); },
       ErrorKind::Sqlite},
      {"the highest number is consulted",
       [](FakeHome& h, const std::string& id) {
         // As text, "3" sorts after "12". The number 12 winning shows that the numbers are
         // compared as numbers.
         test::write_state_db(h, 3, {{id, "0"}});
         test::write_state_db(h, 12, {{id, "1"}});
       },
       ErrorKind::CodexPinned},
      {"a lower number does not count",
       [](FakeHome& h, const std::string& id) {
         test::write_state_db(h, 3, {{id, "1"}});
         test::write_state_db(h, 12, {{id, "0"}});
       },
       std::nullopt},
      {"the global state answers first",
       [](FakeHome& h, const std::string& id) {
         // The pin in the global state is reported before the unreadable database would raise its
         // Sqlite error.
         test::write_global_state_pins(h, {id});
         test::write_file(h.codex_dir() / "state_5.sqlite", std::string(4096, 'x'));
       },
       ErrorKind::CodexPinned},
  });
}

TEST(EnsureCodexNotPinned, OnlyCodexSessionsAreChecked) {
  FakeHome home;
  // The record is a non-codex session that reuses kCodexId as its id, so both pin stores list it.
  SessionRecord claude = test::add_claude_record(home, test::kCodexId);
  test::write_global_state_pins(home, {claude.session_id});
  test::write_state_db(home, 5, {{claude.session_id, "1"}});
  // Pins apply only to codex records. This one passes the check and is quarantined.
  EXPECT_TRUE(ensure_codex_not_pinned(claude).has_value());
  auto m = quarantine_file_session(test::store_root_of(home), claude);
  EXPECT_TRUE(m.has_value());
}

TEST(EnsureCodexNotPinned, AMalformedGlobalStateStopsEveryCodexDeletion) {
  FakeHome home;
  SessionRecord rec = test::add_codex_record(home);
  const std::string content = test::read_file(rec.source_path);
  // Invalid global state is a Json error that stops both quarantine and permanent delete before
  // the store is made.
  test::write_global_state(home, "{not json");
  const fs::path store = test::store_root_of(home);
  auto q = quarantine_file_session(store, rec);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().kind(), ErrorKind::Json);
  auto d = delete_file_session_permanently(rec);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), ErrorKind::Json);
  test::expect_intact_at_source(rec, content);
  EXPECT_FALSE(fs::exists(store));
}

// The scanner reads home/.codex; when "sessions" is a link the canonical root's parent is
// elsewhere, and a pin set in home/.codex after the scan must still stop the delete.
TEST(EnsureCodexNotPinned, ReadsTheHomeFoldersCodexWhenSessionsIsALink) {
  FakeHome home;
  fs::path data = home.root() / "data-disk" / "codex-sessions";
  fs::create_directories(data);
  fs::create_directories(home.codex_dir());
  // The sessions folder in home/.codex is a link to a folder on another disk.
  fs::create_directory_symlink(data, home.codex_sessions());
  SessionRecord rec = test::add_codex_record(home);
  // The record's allowed_root resolves to the data folder, whose parent is not home/.codex.
  ASSERT_EQ(rec.allowed_root, fs::canonical(data));
  // The pin is written under home/.codex. It is still found, so the pin lookup does not use
  // allowed_root's parent.
  test::write_global_state_pins(home, {rec.session_id});
  auto q = quarantine_file_session(test::store_root_of(home), rec);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().kind(), ErrorKind::CodexPinned);
}

// --- the file routines -----------------------------------------------------------------------

TEST(Blake3FileHex, MatchesKnownDigestsAcrossChunkBoundaries) {
  test::TempDir dir;
  // The empty input's digest is the published one; the rest are checked against b3sum.
  test::write_file(dir / "empty", "");
  // An empty file gives a digest with no read loop involved.
  auto empty = blake3_file_hex(dir / "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  if (::access("/usr/bin/b3sum", X_OK) != 0) GTEST_SKIP() << "b3sum not installed";
  // The sizes sit around the 1024-byte BLAKE3 chunk, around 65536 and 262144, and include one odd
  // size of about 3 MB.
  for (std::size_t size : {1u, 1023u, 1024u, 1025u, 65536u, 65537u, 262144u, 262145u, 3000001u}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    // A fixed pattern. For example, at i = 251 it is (7781 + 1) & 0xFF = 102. The i/251 term
    // breaks the period of 256 that i*31 alone would have.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
    fs::path f = dir / "f";
    f += std::to_string(size);  // not "f" + std::string: GCC 12 -O3 sees a false -Wrestrict there
    test::write_file(f, data);
    // --no-mmap makes b3sum read the file as a stream instead of mapping it into memory.
    std::string cmd = "/usr/bin/b3sum --no-names --no-mmap '" + f.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    char buf[128] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, pipe.get()), nullptr);
    auto hex = blake3_file_hex(f);
    ASSERT_TRUE(hex.has_value());
    // Both digests are compared as 64-character hex.
    EXPECT_EQ(*hex, std::string(buf).substr(0, 64));
  }
}

TEST(FileRoutines, RefuseWhatIsNotARegularFileWithoutBlocking) {
  test::TempDir dir;
  // Opening a FIFO for reading with no writer would block, so reaching the end of this test shows
  // neither routine opens it that way.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  for (const char* name : {"fifo", "folder", "missing"}) {
    SCOPED_TRACE(name);
    auto h = blake3_file_hex(dir / name);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().kind(), ErrorKind::Io);
    // Each bad source also makes copy_file_synced fail with Io, whatever the target's name.
    auto c = copy_file_synced(dir / name, dir / (std::string(name) + ".copy"));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), ErrorKind::Io);
  }
}

TEST(CopyFileSynced, NeverWritesOverAnExistingTargetAndFlushesTheCopy) {
  FakeHome home;
  fs::path src = home.write(home.root() / "src", std::string(700000, 'a'));
  fs::path existing = home.write(home.root() / "existing", "keep me");
  // The target exists, so the copy fails with EEXIST and the existing content is left as it was.
  auto c = copy_file_synced(src, existing);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), os_error_text(EEXIST));
  EXPECT_EQ(test::read_file(existing), "keep me");

  // A link at the target is not followed either.
  fs::create_symlink(home.root() / "link-target", home.root() / "link");
  // The link points at a name that does not exist. The copy fails, and nothing is created through
  // the link.
  EXPECT_FALSE(copy_file_synced(src, home.root() / "link").has_value());
  EXPECT_FALSE(fs::exists(home.root() / "link-target"));

  // With recording on, each platform call made by the next copy is kept in order.
  home.platform().record = true;
  ASSERT_TRUE(copy_file_synced(src, home.root() / "copy").has_value());
  EXPECT_EQ(test::read_file(home.root() / "copy"), test::read_file(src));
  // 700000 bytes are copied byte for byte into a new file with mode 0600.
  EXPECT_EQ(mode_of(home.root() / "copy"), 0600u);
  // Exactly one fsync is made for the whole copy.
  EXPECT_EQ(home.platform().count(PlatformOp::Fsync), 1);
  // The copy is flushed before it is closed.
  auto ops = home.platform().recorded();
  // Keeps the index of the last Fsync and of the last Close. The flush must come before the final
  // close.
  int fsync_at = -1, last_close = -1;
  for (int i = 0; i < static_cast<int>(ops.size()); ++i) {
    if (ops[i].op == PlatformOp::Fsync) fsync_at = i;
    if (ops[i].op == PlatformOp::Close) last_close = i;
  }
  EXPECT_GE(fsync_at, 0);
  EXPECT_LT(fsync_at, last_close);
}

TEST(CopyFileSynced, AFailedFlushIsAnErrorAndLeavesThePartialCopy) {
  FakeHome home;
  fs::path src = home.write(home.root() / "src", "content\n");
  // The first fsync fails, and the copy reports the operating system's text for EIO.
  home.platform().fail_nth(PlatformOp::Fsync, 1, EIO);
  auto c = copy_file_synced(src, home.root() / "copy");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), os_error_text(EIO));
  // The partly written copy stays on disk; this routine does not remove it.
  EXPECT_TRUE(fs::exists(home.root() / "copy"));
}

TEST(CreateDirectoriesSynced, MakesPrivateFoldersAndRefusesAFileOnTheWay) {
  FakeHome home;
  fs::path deep = home.root() / "a" / "b" / "c";
  home.platform().record = true;
  // a, b and c are made with mode 0700 under home.root().
  ASSERT_TRUE(create_directories_synced(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mode_of(home.root() / "a"), 0700u);
  // Each new name is made durable in its parent.
  std::vector<fs::path> synced;
  for (const auto& op : home.platform().recorded()) {
    if (op.op == PlatformOp::FsyncDir) synced.push_back(op.first);
  }
  EXPECT_EQ(synced, (std::vector<fs::path>{home.root(), home.root() / "a", home.root() / "a" / "b"}));
  // Running again over folders that already exist succeeds.
  ASSERT_TRUE(create_directories_synced(deep).has_value());  // existing: fine

  test::write_file(home.root() / "file", "x");
  // A regular file in the path stops the creation with an Io error.
  auto r = create_directories_synced(home.root() / "file" / "sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(JsonArrayContainsString, OnlyStringElementsMatch) {
  // Only string elements match. The number 1 is skipped, and "a" is found in the third place.
  EXPECT_TRUE(json_array_contains_string("a", nlohmann::json::parse(R"([1, "b", "a"])")));
  // The strings nested inside an array or an object are not searched, so "1" is not found.
  EXPECT_FALSE(json_array_contains_string("1", nlohmann::json::parse(R"([1, ["1"], {"1": "1"}])")));
  // A value that is not an array never matches, even a string equal to the one searched for.
  EXPECT_FALSE(json_array_contains_string("a", nlohmann::json::parse(R"("a")")));
}

}  // namespace
}  // namespace kestrove
