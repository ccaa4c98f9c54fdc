// Faults under the store's writes: every file operation failing in turn (walking forward until the
// operation succeeds), a full disk, and a folder that refuses removals. After each failure nothing
// may be lost, and what is left must be what a later restore can work with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "quarantine/cursor_probe.hpp"
#include "quarantine/cursor_store.hpp"
#include "quarantine/file_store.hpp"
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

// Far more than any operation makes; reaching it means the walk never ended.
constexpr int kWalkLimit = 400;

struct WalkCase {
  PlatformOp op;
  int error;
};

// --- walking the n-th operation forward --------------------------------------------------------

// The walks run hundreds of operations; durability is not what they test, so flushes are counted
// and failed like every other operation but not sent to the disk.
class NoFlush : public ForwardingPlatform {
 public:
  // The cast picks the forwarding constructor; a TestPlatform argument would pick the copy one.
  explicit NoFlush(test::TestPlatform& base) : ForwardingPlatform(static_cast<Platform&>(base)), faults_(base) {}
  SysStatus fsync(int) override {
    if (int e = faults_.intercept(PlatformOp::Fsync, {}, {})) return sys_error(e);
    return {};
  }
  SysStatus fsync_dir(const fs::path& p) override {
    if (int e = faults_.intercept(PlatformOp::FsyncDir, p, {})) return sys_error(e);
    return {};
  }
  SysStatus fsync_dir_fd(int fd) override {
    if (int e = faults_.intercept(PlatformOp::FsyncDir, descriptor_path(fd), {})) return sys_error(e);
    return {};
  }

 private:
  test::TestPlatform& faults_;
};

TEST(StoreFaultWalk, QuarantineLosesNothingWhicheverOperationFails) {
  const WalkCase cases[] = {
      {PlatformOp::Random, EIO},   {PlatformOp::Lstat, EIO},    {PlatformOp::Stat, EACCES},
      {PlatformOp::Realpath, EIO}, {PlatformOp::ListDir, EIO},  {PlatformOp::Open, EMFILE},
      {PlatformOp::Read, EIO},     {PlatformOp::Write, ENOSPC}, {PlatformOp::Fsync, EIO},
      {PlatformOp::FsyncDir, EIO}, {PlatformOp::Close, EIO},    {PlatformOp::Mkdir, ENOSPC},
      {PlatformOp::Unlink, EPERM}, {PlatformOp::Rename, EIO},   {PlatformOp::Fstat, EIO},
      {PlatformOp::OpenDir, EMFILE},
  };
  for (const WalkCase& c : cases) {
    bool succeeded = false;
    for (int n = 1; n <= kWalkLimit && !succeeded; ++n) {
      SCOPED_TRACE(std::string(platform_op_name(c.op)) + " #" + std::to_string(n));
      FakeHome home;
      // A Codex session with both pin sources present, so the pin check's reads are walked too.
      SessionRecord rec = test::add_codex_record(home);
      test::write_global_state_pins(home, {"someone-else"});
      test::write_state_db(home, 5, {{"someone-else", "1"}});
      const std::string content = test::read_file(rec.source_path);
      const fs::path store = test::store_root_of(home);
      NoFlush fast(home.platform());
      ScopedPlatform scope(fast);

      home.platform().fail_nth(c.op, n, c.error);
      auto m = quarantine_file_session(store, rec);
      home.platform().fail_nth(c.op, 0, 0);

      if (m.has_value()) {
        succeeded = true;
        test::expect_gone_from_source(rec);
        test::expect_payload_holds(store, *m, content);
        EXPECT_EQ(test::listed_entry(store, rec.session_id)->state, ManifestState::Quarantined);
        break;
      }
      EXPECT_FALSE(m.error().message().empty());
      test::expect_not_lost(store, rec, content);
      // Before its first manifest the entry is in no listing: it must not stay behind either.
      const auto steps = home.platform().crash_points_seen();
      if (std::find(steps.begin(), steps.end(), "quarantine.after_preparing_manifest") == steps.end()) {
        EXPECT_TRUE(test::entry_dirs(store).empty()) << "an unlisted entry folder was left";
        test::expect_intact_at_source(rec, content);
      }
      // A session that already left its place comes back from the entry.
      if (!fs::exists(rec.source_path)) {
        auto listed = test::listed_entry(store, rec.session_id);
        ASSERT_TRUE(listed.has_value());
        auto r = restore(store, *listed);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        test::expect_intact_at_source(rec, content);
      }
    }
    EXPECT_TRUE(succeeded) << platform_op_name(c.op) << ": the operation never succeeded";
  }
}

TEST(StoreFaultWalk, RestoreLosesNothingWhicheverOperationFails) {
  const WalkCase cases[] = {
      {PlatformOp::Lstat, EIO},    {PlatformOp::Stat, EIO},     {PlatformOp::Realpath, EIO},
      {PlatformOp::Open, EMFILE},  {PlatformOp::Read, EIO},     {PlatformOp::Write, ENOSPC},
      {PlatformOp::Fsync, EIO},    {PlatformOp::FsyncDir, EIO}, {PlatformOp::SetMtime, EPERM},
      {PlatformOp::Close, EIO},    {PlatformOp::Mkdir, ENOSPC}, {PlatformOp::RenameNoReplace, EXDEV},
      {PlatformOp::Rename, EIO},   {PlatformOp::SetMode, EPERM},
  };
  for (const WalkCase& c : cases) {
    bool succeeded = false;
    for (int n = 1; n <= kWalkLimit && !succeeded; ++n) {
      SCOPED_TRACE(std::string(platform_op_name(c.op)) + " #" + std::to_string(n));
      FakeHome home;
      NoFlush fast(home.platform());
      ScopedPlatform scope(fast);
      SessionRecord rec = test::add_claude_record(home);
      const std::string content = test::read_file(rec.source_path);
      const fs::path store = test::store_root_of(home);
      auto stored = quarantine_file_session(store, rec);
      ASSERT_TRUE(stored.has_value());
      fs::remove_all(rec.source_path.parent_path());
      const fs::path tmp = restore_temp_path(rec.source_path, stored->operation_id.str());

      home.platform().fail_nth(c.op, n, c.error);
      auto r = restore(store, *stored);
      home.platform().fail_nth(c.op, 0, 0);

      // The stored copy survives every failure.
      test::expect_payload_holds(store, *stored, content);
      if (r.has_value()) {
        succeeded = true;
        test::expect_intact_at_source(rec, content);
        EXPECT_EQ(test::listed_entry(store, rec.session_id)->state, ManifestState::Restored);
        break;
      }
      auto listed = test::listed_entry(store, rec.session_id);
      ASSERT_TRUE(listed.has_value());
      if (fs::exists(rec.source_path)) {
        // Back in place, and recorded or not (a failed flush after the manifest's rename still
        // leaves it renamed): intact either way.
        test::expect_intact_at_source(rec, content);
        EXPECT_TRUE(listed->state == ManifestState::Quarantined || listed->state == ManifestState::Restored);
        continue;
      }
      EXPECT_EQ(listed->state, ManifestState::Quarantined);
      // The next restore works, removing a temporary copy the failed one left.
      auto again = restore(store, *listed);
      ASSERT_TRUE(again.has_value()) << again.error().message();
      test::expect_intact_at_source(rec, content);
      EXPECT_FALSE(fs::exists(tmp));
    }
    EXPECT_TRUE(succeeded) << platform_op_name(c.op) << ": the operation never succeeded";
  }
}

TEST(StoreFaultWalk, PermanentDeleteEitherKeepsOrRemovesTheFile) {
  for (PlatformOp op : {PlatformOp::Lstat, PlatformOp::Realpath, PlatformOp::ListDir, PlatformOp::Open,
                        PlatformOp::Read, PlatformOp::Unlink, PlatformOp::OpenDir, PlatformOp::FsyncDir}) {
    bool succeeded = false;
    for (int n = 1; n <= kWalkLimit && !succeeded; ++n) {
      SCOPED_TRACE(std::string(platform_op_name(op)) + " #" + std::to_string(n));
      FakeHome home;
      SessionRecord rec = test::add_codex_record(home);
      test::write_global_state_pins(home, {"someone-else"});
      const std::string content = test::read_file(rec.source_path);
      NoFlush fast(home.platform());
      ScopedPlatform scope(fast);
      home.platform().fail_nth(op, n, EIO);
      auto r = delete_file_session_permanently(rec);
      home.platform().fail_nth(op, 0, 0);
      if (r.has_value() || op == PlatformOp::FsyncDir) {
        // The folder is flushed only after the removal: a failed flush reports a removed file.
        succeeded = r.has_value();
        test::expect_gone_from_source(rec);
      } else {
        test::expect_intact_at_source(rec, content);
      }
      EXPECT_FALSE(fs::exists(home.local() / "Kestrove"));
    }
    EXPECT_TRUE(succeeded);
  }
}

// --- a folder swapped for a link while the store writes -----------------------------------------

// Swaps a folder with a link beside it (renameat2 RENAME_EXCHANGE) as fast as it can, until paused
// or stopped: the folder's name leads alternately to the real folder and to wherever the link
// points.
class FolderSwapper {
 public:
  FolderSwapper(fs::path folder, fs::path link) : folder_(std::move(folder)), link_(std::move(link)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard lock(mu_);
          (void)::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
        }
        std::this_thread::yield();
      }
    });
  }
  ~FolderSwapper() {
    stop_ = true;
    thread_.join();
    paused([] {});
  }
  // Runs `body` with the swapper paused and the real folder back at its name.
  void paused(const std::function<void()>& body) {
    std::lock_guard lock(mu_);
    if (fs::is_symlink(folder_)) (void)::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
    body();
  }

 private:
  fs::path folder_;
  fs::path link_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(StoreFaultSwap, ARestoreNeverWritesThroughAFolderSwappedForALink) {
  FakeHome home;
  NoFlush fast(home.platform());
  ScopedPlatform scope(fast);
  SessionRecord rec = test::add_claude_record(home);
  const std::string content = test::read_file(rec.source_path);
  const fs::path store = test::store_root_of(home);
  auto stored = quarantine_file_session(store, rec);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  const fs::path entry = test::entry_dir_of(store, *stored);
  const fs::path project = rec.source_path.parent_path();
  const fs::path tmp = restore_temp_path(rec.source_path, stored->operation_id.str());
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, project.parent_path() / ".swapped");

  int restored = 0;
  {
    FolderSwapper swapper(project, project.parent_path() / ".swapped");
    for (int round = 0; round < 1000; ++round) {
      auto r = restore(store, *stored);
      swapper.paused([&] {
        ASSERT_TRUE(fs::is_empty(outside)) << "round " << round << " wrote outside the root";
        if (r.has_value()) {
          ++restored;
          test::expect_intact_at_source(rec, content);
          fs::remove(rec.source_path);
          ASSERT_TRUE(write_manifest(entry, *stored).has_value());
        }
        fs::remove(tmp);
      });
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // The session was never lost: the stored copy still restores.
  test::expect_payload_holds(store, *stored, content);
  auto last = restore(store, *stored);
  ASSERT_TRUE(last.has_value()) << last.error().message();
  test::expect_intact_at_source(rec, content);
  RecordProperty("restored_while_swapping", restored);
}

// The session's folder is swapped for a link to a folder outside the root, holding a file of the
// same name, right before the removal: the removal still lands in the checked folder.
TEST(StoreFaultSwap, TheSourceIsRemovedOnlyInTheCheckedFolder) {
  for (bool permanent : {false, true}) {
    SCOPED_TRACE(permanent ? "permanent delete" : "quarantine");
    FakeHome home;
    SessionRecord rec = test::add_claude_record(home);
    const std::string content = test::read_file(rec.source_path);
    const fs::path project = rec.source_path.parent_path();
    const fs::path moved = project.parent_path() / "moved";
    const fs::path outside = home.root() / "outside";
    test::write_file(outside / rec.source_path.filename(), "not a session of this root\n");
    bool swapped = false;
    home.platform().fault = [&](PlatformOp op, const fs::path& p, const fs::path&) {
      if (op == PlatformOp::Unlink && p == rec.source_path && !swapped) {
        swapped = true;
        fs::rename(project, moved);
        fs::create_directory_symlink(outside, project);
      }
      return 0;
    };
    const fs::path store = test::store_root_of(home);
    if (permanent) {
      (void)delete_file_session_permanently(rec);
    } else {
      (void)quarantine_file_session(store, rec);
    }
    home.platform().fault = nullptr;
    ASSERT_TRUE(swapped);
    EXPECT_EQ(test::read_file(outside / rec.source_path.filename()), "not a session of this root\n");
    // The checked file is what went.
    EXPECT_FALSE(fs::exists(moved / rec.source_path.filename()));
    if (!permanent) {
      auto listed = test::listed_entry(store, rec.session_id);
      ASSERT_TRUE(listed.has_value());
      test::expect_payload_holds(store, *listed, content);
    }
  }
}

// --- Cursor transcript folders under the same swap -------------------------------------------

struct CursorNotRunning {
  ScopedCursorProbe probe{[] { return CursorRunState::NotRunning; }};
};

// The swap partner holds the link to `outside` again (a real folder the swap left there goes).
void relink(const fs::path& partner, const fs::path& outside) {
  if (fs::is_symlink(partner)) return;
  fs::remove_all(partner);
  fs::create_directory_symlink(outside, partner);
}

// A sub-folder of the staged transcript folder is swapped for a link to a folder outside, holding
// files of the same names, while purges remove the staged folder: nothing outside is touched.
TEST(StoreFaultSwap, ACursorPurgeNeverRemovesThroughASubFolderSwappedForALink) {
  CursorNotRunning not_running;
  test::CursorCase c(test::JournalMode::Rollback);
  test::TestPlatform& platform = c.profile.home().platform();
  // The first removal below the staged folder fails, so the quarantine leaves it whole.
  platform.fail_nth(PlatformOp::Unlink, 1, EIO,
                    [](const fs::path& p) { return p.string().find(kStagedPrefix) != std::string::npos; });
  auto m = quarantine_cursor_session(c.store(), c.record(), *c.record().cursor, false, ComposerIdSet{});
  platform.fail_nth(PlatformOp::Unlink, 0, 0);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_TRUE(m->cursor->staged_transcript_dir.has_value());
  const fs::path staged = *m->cursor->staged_transcript_dir;
  ASSERT_TRUE(fs::is_directory(staged / "a"));
  const fs::path entry = test::entry_dir_of(c.store(), *m);
  const std::string payload = test::read_file(entry / "cursor-session.sqlite");
  const fs::path outside = c.profile.home().root() / "outside";
  test::write_file(outside / "b.txt", "not ours\n");
  test::write_file(outside / "deeper" / "c.txt", "not ours either\n");
  const auto outside_before = test::tree_files(outside);
  const fs::path partner = c.profile.home().root() / ".swapped";
  fs::create_directory_symlink(outside, partner);

  NoFlush fast(platform);
  ScopedPlatform scope(fast);
  int purged = 0;
  {
    FolderSwapper swapper(staged / "a", partner);
    for (int round = 0; round < 1000; ++round) {
      auto r = purge(c.store(), *m);
      swapper.paused([&] {
        ASSERT_EQ(test::tree_files(outside), outside_before) << "round " << round << " removed outside the root";
        if (r.has_value()) ++purged;
        // The entry as it was: quarantined, its payload and its staged folder in place.
        relink(partner, outside);
        fs::remove_all(staged);
        for (const auto& [relative, contents] : c.transcript_files) test::write_file(staged / relative, contents);
        test::write_file(entry / "cursor-session.sqlite", payload);
        ASSERT_TRUE(write_manifest(entry, *m).has_value());
      });
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_EQ(test::tree_files(outside), outside_before);
  EXPECT_GT(purged, 0);
  RecordProperty("purged_while_swapping", purged);
}

// The transcripts' folder (the target's parent), or a sub-folder of the temporary folder, is swapped
// for a link to an outside folder while restores write the transcripts: nothing is ever written
// there, and a restore that succeeds has every file at its place.
TEST(StoreFaultSwap, ACursorRestoreNeverWritesThroughAFolderSwappedForALink) {
  for (bool sub_folder : {false, true}) {
    SCOPED_TRACE(sub_folder ? "a sub-folder of the temporary folder" : "the target's parent");
    CursorNotRunning not_running;
    test::CursorCase c(test::JournalMode::Rollback);
    const std::string original = c.dump();
    auto m = quarantine_cursor_session(c.store(), c.record(), *c.record().cursor, false, ComposerIdSet{});
    ASSERT_TRUE(m.has_value()) << m.error().message();
    const fs::path database = c.profile.database();
    const std::string without = test::read_file(database);  // one file: rollback journal, no connection
    const fs::path entry = test::entry_dir_of(c.store(), *m);
    const fs::path transcripts = c.transcript->parent_path();
    const fs::path temp = transcripts / (".krv-restore-" + m->operation_id.str());
    const fs::path outside = c.profile.home().root() / "outside";
    fs::create_directories(outside);
    const fs::path partner = c.profile.home().root() / ".swapped";
    fs::create_directory_symlink(outside, partner);

    NoFlush fast(c.profile.home().platform());
    ScopedPlatform scope(fast);
    int restored = 0;
    {
      FolderSwapper swapper(sub_folder ? temp / "a" : transcripts, partner);
      for (int round = 0; round < 120; ++round) {
        auto r = restore(c.store(), *m);
        swapper.paused([&] {
          ASSERT_TRUE(fs::is_empty(outside)) << "round " << round << " wrote outside the root";
          if (r.has_value()) {
            ++restored;
            EXPECT_EQ(c.dump(), original);
            // A swap whose path lookup began before the folder was renamed into place can still
            // land after the restore's last check: then the sub-folder sits at the swap partner
            // with its file, and a link stands in the restored folder. Anything else is a fault.
            const bool swapped_late = sub_folder && fs::is_symlink(*c.transcript / "a") &&
                                      test::tree_files(partner) ==
                                          std::map<std::string, std::string>{{"b.txt", c.transcript_files.at("a/b.txt")}};
            if (!swapped_late) {
              EXPECT_EQ(test::tree_files(*c.transcript), c.transcript_files) << "round " << round;
            }
          }
          relink(partner, outside);
          fs::remove_all(*c.transcript);
          fs::remove_all(temp);
          test::write_file(database, without);
          ASSERT_TRUE(write_manifest(entry, *m).has_value());
        });
        if (HasFatalFailure()) return;
      }
    }
    EXPECT_TRUE(fs::is_empty(outside));
    // The session was never lost: the stored copy still restores.
    auto last = restore(c.store(), *m);
    ASSERT_TRUE(last.has_value()) << last.error().message();
    EXPECT_EQ(test::tree_files(*c.transcript), c.transcript_files);
    EXPECT_EQ(c.dump(), original);
    RecordProperty(sub_folder ? "restored_sub_folder_swap" : "restored_parent_swap", restored);
  }
}

// --- a folder that refuses removals (the immutable flag) ---------------------------------------

// Sets the immutable flag on a folder for the lifetime of the object; always undone.
class Immutable {
 public:
  explicit Immutable(const fs::path& dir) : dir_(dir) { ok_ = set(true); }
  ~Immutable() {
    if (ok_) set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  fs::path dir_;
  bool ok_ = false;
};

TEST(StoreFaultImmutable, AFolderThatRefusesTheRemovalKeepsTheSession) {
  FakeHome home;
  SessionRecord rec = test::add_claude_record(home);
  const std::string content = test::read_file(rec.source_path);
  const fs::path store = test::store_root_of(home);
  std::optional<Manifest> left;
  {
    Immutable lock(rec.source_path.parent_path());
    if (!lock.ok()) GTEST_SKIP() << "the file system has no immutable flag here";
    auto q = quarantine_file_session(store, rec);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message(), os_error_text(EPERM));
    auto d = delete_file_session_permanently(rec);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), os_error_text(EPERM));
    test::expect_intact_at_source(rec, content);
    left = test::listed_entry(store, rec.session_id);
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->state, ManifestState::Preparing);
    test::expect_payload_holds(store, *left, content);
  }
  // Once the folder allows it again, a new quarantine goes through.
  auto q = quarantine_file_session(store, rec);
  ASSERT_TRUE(q.has_value()) << q.error().message();
}

TEST(StoreFaultImmutable, ARestoreIntoAFolderThatRefusesWritesChangesNothing) {
  FakeHome home;
  SessionRecord rec = test::add_claude_record(home);
  const std::string content = test::read_file(rec.source_path);
  const fs::path store = test::store_root_of(home);
  auto m = quarantine_file_session(store, rec);
  ASSERT_TRUE(m.has_value());
  {
    Immutable lock(rec.source_path.parent_path());
    if (!lock.ok()) GTEST_SKIP() << "the file system has no immutable flag here";
    auto r = restore(store, *m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), os_error_text(EPERM));
    EXPECT_TRUE(fs::is_empty(rec.source_path.parent_path()));
  }
  EXPECT_EQ(test::listed_entry(store, rec.session_id)->state, ManifestState::Quarantined);
  ASSERT_TRUE(restore(store, *m).has_value());
  test::expect_intact_at_source(rec, content);
}

// --- a full disk: small tmpfs mounts in a private mount namespace ------------------------------

constexpr int kSkipped = 3;

// Runs `body` in a child with its own mount namespace (so every mount dies with it). `body` writes
// its failed checks to the report; an empty report means every check held.
struct FullDiskRun {
  int code = 0;
  std::string report;
};

FullDiskRun in_private_mounts(FakeHome& home, const std::function<void(std::vector<std::string>&)>& body) {
  fs::path report = home.root() / "report.txt";
  int code = test::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(kSkipped);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kSkipped);
    std::vector<std::string> failures;
    body(failures);
    std::ofstream out(report);
    for (const auto& f : failures) out << f << "\n";
    out.close();
    ::_exit(0);
  });
  return {code, test::read_file(report)};
}

bool mount_small_tmpfs(const fs::path& dir, const char* size) {
  fs::create_directories(dir);
  std::string options = std::string("size=") + size + ",mode=0700";
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

#define CHILD_CHECK(cond, what)                              \
  do {                                                       \
    if (!(cond)) failures.push_back(std::string(what) + " (" #cond ")"); \
  } while (0)

TEST(StoreFaultFullDisk, NothingIsLostWhenTheStoreOrTheTargetFillsUp) {
  FakeHome home;
  const std::string enospc = os_error_text(ENOSPC);
  FullDiskRun run = in_private_mounts(home, [&](std::vector<std::string>& failures) {
    // 1. The payload does not fit into the store.
    {
      fs::path store = home.root() / "full-store-1";
      if (!mount_small_tmpfs(store, "64k")) ::_exit(kSkipped);
      test::ClaudeSessionOptions big;
      big.extra_lines = {std::string(100000, 'x')};
      SessionRecord rec = test::add_claude_record(home, test::kClaudeId, "-p1", big);
      std::string content = test::read_file(rec.source_path);
      auto q = quarantine_file_session(store, rec);
      CHILD_CHECK(!q.has_value() && q.error().message() == enospc, "payload: ENOSPC");
      CHILD_CHECK(test::read_file(rec.source_path) == content, "payload: source intact");
      CHILD_CHECK(list_quarantine(store).empty(), "payload: nothing listed");
    }
    // 2. The payload fits, the manifest does not.
    {
      fs::path store = home.root() / "full-store-2";
      if (!mount_small_tmpfs(store, "64k")) ::_exit(kSkipped);
      SessionRecord probe = test::add_claude_record(home, "5b1f1b2e-0000-4000-8000-000000000002", "-p2");
      std::uintmax_t base = fs::file_size(probe.source_path);
      fs::remove(probe.source_path);
      test::ClaudeSessionOptions exact;
      exact.extra_lines = {std::string(65536 - base - 1, 'y')};  // the file is exactly 64 KiB
      SessionRecord rec = test::add_claude_record(home, "5b1f1b2e-0000-4000-8000-000000000002", "-p2", exact);
      std::string content = test::read_file(rec.source_path);
      CHILD_CHECK(content.size() == 65536, "manifest: a 64 KiB session");
      auto q = quarantine_file_session(store, rec);
      CHILD_CHECK(!q.has_value() && q.error().message() == enospc, "manifest: ENOSPC");
      CHILD_CHECK(test::read_file(rec.source_path) == content, "manifest: source intact");
      for (const Manifest& m : list_quarantine(store)) {
        CHILD_CHECK(m.state == ManifestState::Preparing, "manifest: only a preparing entry");
      }
    }
    // 3. The restore's target file system is full.
    {
      fs::path projects = home.claude_projects() / "-p3";
      if (!mount_small_tmpfs(projects, "64k")) ::_exit(kSkipped);
      test::ClaudeSessionOptions mid;
      mid.extra_lines = {std::string(40000, 'z')};
      SessionRecord rec = test::add_claude_record(home, "5b1f1b2e-0000-4000-8000-000000000003", "-p3", mid);
      std::string content = test::read_file(rec.source_path);
      fs::path store = test::store_root_of(home);
      auto q = quarantine_file_session(store, rec);
      CHILD_CHECK(q.has_value(), "restore: the quarantine itself works");
      if (!q) return;
      test::write_file(projects / "filler", std::string(32768, 'f'));
      auto r = restore(store, *q);
      CHILD_CHECK(!r.has_value() && r.error().message() == enospc, "restore: ENOSPC");
      CHILD_CHECK(!fs::exists(rec.source_path), "restore: nothing at the target");
      auto listed = test::listed_entry(store, rec.session_id);
      CHILD_CHECK(listed && listed->state == ManifestState::Quarantined, "restore: still quarantined");
      CHILD_CHECK(test::read_file(test::entry_dir_of(store, *q) / "payload.jsonl") == content, "restore: payload intact");
      // Room again, and the partial temporary copy removed by hand: the restore goes through.
      fs::remove(projects / "filler");
      fs::remove(restore_temp_path(rec.source_path, q->operation_id.str()));
      auto again = restore(store, *q);
      CHILD_CHECK(again.has_value(), "restore: works once there is room");
      CHILD_CHECK(fs::exists(rec.source_path) && test::read_file(rec.source_path) == content, "restore: content");
    }
    // 4. A purge cannot even record that it starts: nothing is deleted.
    {
      fs::path store = home.root() / "full-store-4";
      if (!mount_small_tmpfs(store, "64k")) ::_exit(kSkipped);
      SessionRecord rec = test::add_claude_record(home, "5b1f1b2e-0000-4000-8000-000000000004", "-p4");
      std::string content = test::read_file(rec.source_path);
      auto q = quarantine_file_session(store, rec);
      CHILD_CHECK(q.has_value(), "purge: the quarantine works");
      if (!q) return;
      // Fill every page that is left.
      std::FILE* f = std::fopen((store / "filler").c_str(), "w");
      std::string block(4096, 'f');
      while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
      }
      if (f) std::fclose(f);
      auto p = purge(store, *q);
      CHILD_CHECK(!p.has_value(), "purge: fails");
      auto listed = test::listed_entry(store, rec.session_id);
      CHILD_CHECK(listed && listed->state == ManifestState::Quarantined, "purge: still quarantined");
      CHILD_CHECK(test::read_file(test::entry_dir_of(store, *q) / "payload.jsonl") == content, "purge: payload kept");
    }
  });
  if (run.code == kSkipped) GTEST_SKIP() << "private mount namespaces or tmpfs mounts are refused here";
  ASSERT_EQ(run.code, 0);
  EXPECT_EQ(run.report, "");
}

}  // namespace
}  // namespace kestrove
