// The process dies at each named step of a quarantine, a permanent delete or a restore: a child
// runs the operation and ends itself at the step, and the parent checks that the session is intact
// at its place or in a listed entry, and that restore and purge then behave as they must. The
// durable order of the writes is checked from the operations the platform saw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "quarantine/file_store.hpp"
#include "quarantine/manifest.hpp"
#include "quarantine/purge.hpp"
#include "quarantine/restore.hpp"
#include "support/fake_home.hpp"
#include "support/store_fixtures.hpp"
#include "support/test_platform.hpp"

namespace kestrove {
namespace {

using test::FakeHome;

constexpr int kCrashed = 77;

// Ends the process at the n-th time a named step is reached (write_manifest's steps come twice in
// one quarantine).
class CrashAtNth : public ForwardingPlatform {
 public:
  CrashAtNth(Platform& base, std::string name, int nth) : ForwardingPlatform(base), name_(std::move(name)), nth_(nth) {}
  void crash_point(std::string_view name) override {
    if (name == name_ && ++seen_ == nth_) ::_exit(kCrashed);
    ForwardingPlatform::crash_point(name);
  }

 private:
  std::string name_;
  int nth_;
  int seen_ = 0;
};

// What the parent expects after the child died.
enum class After { NotListed, PreparingSourceIntact, PreparingSourceGone, Quarantined };

struct QuarantineStep {
  const char* name;
  int nth;
  After after;
};

const QuarantineStep kQuarantineSteps[] = {
    {"quarantine.after_entry_dir", 1, After::NotListed},
    {"quarantine.after_source_hash", 1, After::NotListed},
    {"quarantine.after_payload_fsync", 1, After::NotListed},
    {"quarantine.after_payload_hash", 1, After::NotListed},
    // The first manifest: complete in manifest.json.tmp, read by the listing's fallback.
    {"manifest.after_temp_text", 1, After::PreparingSourceIntact},
    {"manifest.after_temp_fsync", 1, After::PreparingSourceIntact},
    {"manifest.after_rename", 1, After::PreparingSourceIntact},
    {"quarantine.after_preparing_manifest", 1, After::PreparingSourceIntact},
    {"quarantine.after_recheck", 1, After::PreparingSourceIntact},
    {"quarantine.after_source_unlink", 1, After::PreparingSourceGone},
    {"quarantine.after_source_dir_fsync", 1, After::PreparingSourceGone},
    // The second manifest: manifest.json still says preparing beside a complete temporary file.
    {"manifest.after_temp_text", 2, After::PreparingSourceGone},
    {"manifest.after_temp_fsync", 2, After::PreparingSourceGone},
    {"manifest.after_rename", 2, After::Quarantined},
    {"quarantine.after_quarantined_manifest", 1, After::Quarantined},
};

TEST(StoreCrash, QuarantineKilledAtEveryStepLosesNothing) {
  for (const QuarantineStep& step : kQuarantineSteps) {
    // An entry left beside the session still in place is ended either way: by a restore or a purge.
    for (bool by_purge : {false, true}) {
      if (by_purge && step.after != After::PreparingSourceIntact) continue;
      SCOPED_TRACE(std::string(step.name) + " #" + std::to_string(step.nth) + (by_purge ? ", purged" : ""));
      FakeHome home;
      SessionRecord rec = test::add_claude_record(home);
      const std::string content = test::read_file(rec.source_path);
      const fs::path store = test::store_root_of(home);

      int code = test::run_in_child([&] {
        CrashAtNth crash(home.platform(), step.name, step.nth);
        ScopedPlatform scope(crash);
        auto m = quarantine_file_session(store, rec);
        ::_exit(m.has_value() ? 0 : 1);
      });
      ASSERT_EQ(code, kCrashed) << "the step was never reached";

      test::expect_not_lost(store, rec, content);
      auto listed = test::listed_entry(store, rec.session_id);
      switch (step.after) {
        case After::NotListed:
          EXPECT_FALSE(listed.has_value());
          test::expect_intact_at_source(rec, content);
          break;
        case After::PreparingSourceIntact: {
          ASSERT_TRUE(listed.has_value());
          EXPECT_EQ(listed->state, ManifestState::Preparing);
          test::expect_intact_at_source(rec, content);
          // Neither restore nor purge may touch the session that is still in place. The restore
          // finds the stored copy there and only ends the entry; the purge takes only the stored
          // copy. Either way the entry does not stay in the store for ever.
          if (!by_purge) {
            auto r = restore(store, *listed);
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(test::listed_entry(store, rec.session_id)->state, ManifestState::Restored);
            test::expect_payload_holds(store, *listed, content);
            test::expect_intact_at_source(rec, content);
            break;
          }
          auto p = purge(store, *listed);
          ASSERT_TRUE(p.has_value()) << p.error().message();
          EXPECT_EQ(test::listed_entry(store, rec.session_id)->state, ManifestState::Purged);
          EXPECT_EQ(test::tree_listing(test::entry_dir_of(store, *listed)), std::vector<std::string>{"manifest.json"});
          test::expect_intact_at_source(rec, content);
          break;
        }
        case After::PreparingSourceGone:
        case After::Quarantined: {
          ASSERT_TRUE(listed.has_value());
          EXPECT_EQ(listed->state,
                    step.after == After::Quarantined ? ManifestState::Quarantined : ManifestState::Preparing);
          test::expect_gone_from_source(rec);
          auto r = restore(store, *listed);
          ASSERT_TRUE(r.has_value()) << r.error().message();
          test::expect_intact_at_source(rec, content);
          break;
        }
      }
    }
  }
}

TEST(StoreCrash, PermanentDeleteKilledAtEitherStep) {
  for (const char* step : {"delete.after_recheck", "delete.after_unlink"}) {
    SCOPED_TRACE(step);
    FakeHome home;
    SessionRecord rec = test::add_codex_record(home);
    const std::string content = test::read_file(rec.source_path);
    int code = test::run_in_child([&] {
      home.platform().crash_at = step;
      ::_exit(delete_file_session_permanently(rec).has_value() ? 0 : 1);
    });
    ASSERT_EQ(code, 77);
    if (std::string_view(step) == "delete.after_recheck") {
      test::expect_intact_at_source(rec, content);
    } else {
      test::expect_gone_from_source(rec);
    }
    EXPECT_FALSE(fs::exists(test::store_root_of(home)));
  }
}

struct RestoreStep {
  const char* name;
  // Where the session is after the crash and what a second restore says.
  bool in_place;
  std::optional<ErrorKind> second_restore;  // none: it succeeds
  ManifestState state;
};

const RestoreStep kRestoreSteps[] = {
    {"restore.after_parent_dirs", false, std::nullopt, ManifestState::Quarantined},
    // The temporary copy the killed restore left is removed by the next one, which succeeds.
    {"restore.after_tmp_copy", false, std::nullopt, ManifestState::Quarantined},
    {"restore.after_tmp_mode", false, std::nullopt, ManifestState::Quarantined},
    {"restore.after_tmp_mtime", false, std::nullopt, ManifestState::Quarantined},
    // The session is back before the entry says so: the next restore finds the stored copy in
    // place and only ends the entry.
    {"restore.after_rename", true, std::nullopt, ManifestState::Quarantined},
    {"restore.after_target_dir_fsync", true, std::nullopt, ManifestState::Quarantined},
    {"manifest.after_temp_text", true, std::nullopt, ManifestState::Quarantined},
    {"manifest.after_temp_fsync", true, std::nullopt, ManifestState::Quarantined},
    {"manifest.after_rename", true, std::nullopt, ManifestState::Restored},
    {"restore.after_restored_manifest", true, std::nullopt, ManifestState::Restored},
};

TEST(StoreCrash, RestoreKilledAtEveryStepLosesNothing) {
  for (const RestoreStep& step : kRestoreSteps) {
    SCOPED_TRACE(step.name);
    FakeHome home;
    SessionRecord rec = test::add_claude_record(home);
    const std::string content = test::read_file(rec.source_path);
    const fs::path store = test::store_root_of(home);
    auto m = quarantine_file_session(store, rec);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    fs::remove_all(rec.source_path.parent_path());  // so that the parent folder is made again

    int code = test::run_in_child([&] {
      home.platform().crash_at = step.name;
      ::_exit(restore(store, *m).has_value() ? 0 : 1);
    });
    ASSERT_EQ(code, 77);

    // The stored copy is always there, whatever happened to the target.
    test::expect_payload_holds(store, *m, content);
    auto listed = test::listed_entry(store, rec.session_id);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->state, step.state);
    const fs::path tmp = restore_temp_path(rec.source_path, m->operation_id.str());
    const bool tmp_left = fs::exists(tmp);
    if (step.in_place) {
      test::expect_intact_at_source(rec, content);
    } else {
      test::expect_gone_from_source(rec);
    }
    auto again = restore(store, *listed);
    if (step.second_restore) {
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().kind(), *step.second_restore);
    } else {
      ASSERT_TRUE(again.has_value()) << again.error().message();
      test::expect_intact_at_source(rec, content);
      EXPECT_FALSE(fs::exists(tmp));
    }
    if (std::string_view(step.name) == "restore.after_tmp_copy") {
      EXPECT_TRUE(tmp_left) << "the kill left no copy";
    }
  }
}

// A restore killed while its temporary copy existed left it beside the source; a purge of the
// entry takes that copy with the payload. Anything else of that name was not made here and stays.
TEST(StoreCrash, APurgeAfterAKilledRestoreTakesItsTemporaryCopy) {
  for (const char* step : {"restore.after_tmp_copy", "restore.after_tmp_mode", "restore.after_tmp_mtime"}) {
    for (bool folder_of_that_name : {false, true}) {
      SCOPED_TRACE(std::string(step) + (folder_of_that_name ? ", a folder of that name" : ""));
      FakeHome home;
      SessionRecord rec = test::add_claude_record(home);
      const fs::path store = test::store_root_of(home);
      auto m = quarantine_file_session(store, rec);
      ASSERT_TRUE(m.has_value()) << m.error().message();
      const fs::path tmp = restore_temp_path(rec.source_path, m->operation_id.str());
      if (folder_of_that_name) {
        test::write_file(tmp / "keep.txt", "keep");
      } else {
        int code = test::run_in_child([&] {
          home.platform().crash_at = step;
          ::_exit(restore(store, *m).has_value() ? 0 : 1);
        });
        ASSERT_EQ(code, 77);
        ASSERT_TRUE(fs::is_regular_file(tmp));
      }
      auto listed = test::listed_entry(store, rec.session_id);
      ASSERT_TRUE(listed.has_value());
      auto gone = purge(store, *listed);
      ASSERT_TRUE(gone.has_value()) << gone.error().message();
      EXPECT_EQ(gone->state, ManifestState::Purged);
      if (folder_of_that_name) {
        EXPECT_EQ(test::read_file(tmp / "keep.txt"), "keep");
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
      }
      test::expect_gone_from_source(rec);
    }
  }
}

// --- the durable order -----------------------------------------------------------------------

// Index of the first recorded operation at or after `from` that matches, or -1.
int find_op(const std::vector<test::RecordedOp>& ops, int from, PlatformOp op,
            const std::function<bool(const test::RecordedOp&)>& match = {}) {
  if (from < 0) return -1;
  for (int i = from; i < static_cast<int>(ops.size()); ++i) {
    if (ops[i].op == op && (!match || match(ops[i]))) return i;
  }
  return -1;
}

TEST(StoreDurableOrder, TheSourceGoesOnlyAfterPayloadEntryAndManifestAreOnDisk) {
  FakeHome home;
  SessionRecord rec = test::add_claude_record(home);
  const fs::path store = test::store_root_of(home);
  home.platform().record = true;
  auto m = quarantine_file_session(store, rec);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const auto ops = home.platform().recorded();
  const fs::path entry = test::entry_dir_of(store, *m);
  auto is = [](const fs::path& p) { return [p](const test::RecordedOp& o) { return o.first == p; }; };
  auto renames_manifest = [&](const test::RecordedOp& o) { return o.first == entry / "manifest.json.tmp"; };

  int mkdir_entry = find_op(ops, 0, PlatformOp::Mkdir, is(entry));
  int entry_named = find_op(ops, mkdir_entry, PlatformOp::FsyncDir, is(entry.parent_path()));
  int payload_open = find_op(ops, entry_named, PlatformOp::Open, is(entry / "payload.jsonl"));
  int payload_fsync = find_op(ops, payload_open, PlatformOp::Fsync);
  int tmp_open = find_op(ops, payload_fsync, PlatformOp::Open, is(entry / "manifest.json.tmp"));
  int tmp_fsync = find_op(ops, tmp_open, PlatformOp::Fsync);
  int preparing = find_op(ops, tmp_fsync, PlatformOp::Rename, renames_manifest);
  int preparing_durable = find_op(ops, preparing, PlatformOp::FsyncDir, is(entry));
  int unlink = find_op(ops, 0, PlatformOp::Unlink, is(rec.source_path));
  int unlink_durable = find_op(ops, unlink, PlatformOp::FsyncDir, is(rec.source_path.parent_path()));
  int quarantined = find_op(ops, unlink_durable, PlatformOp::Rename, renames_manifest);
  int quarantined_durable = find_op(ops, quarantined, PlatformOp::FsyncDir, is(entry));

  for (int at : {mkdir_entry, entry_named, payload_open, payload_fsync, tmp_open, tmp_fsync, preparing,
                 preparing_durable, unlink, unlink_durable, quarantined, quarantined_durable}) {
    EXPECT_GE(at, 0) << "an expected durable step is missing";
  }
  EXPECT_LT(preparing_durable, unlink) << "the source was removed before the entry was durable";
  // Exactly one unlink, of the source, and only two manifest renames.
  EXPECT_EQ(home.platform().count(PlatformOp::Unlink), 1);
  EXPECT_EQ(home.platform().count(PlatformOp::Rename), 2);
}

TEST(StoreDurableOrder, APermanentDeleteFlushesTheSessionsFolderAfterTheRemoval) {
  FakeHome home;
  SessionRecord rec = test::add_codex_record(home);
  home.platform().record = true;
  ASSERT_TRUE(delete_file_session_permanently(rec).has_value());
  const auto ops = home.platform().recorded();
  int unlink = find_op(ops, 0, PlatformOp::Unlink, [&](const test::RecordedOp& o) { return o.first == rec.source_path; });
  int durable = find_op(ops, unlink, PlatformOp::FsyncDir,
                        [&](const test::RecordedOp& o) { return o.first == rec.source_path.parent_path(); });
  EXPECT_GE(unlink, 0);
  EXPECT_GE(durable, 0) << "the removal was never flushed";
}

TEST(StoreDurableOrder, RestoredIsWrittenOnlyAfterTheSessionIsDurablyInPlace) {
  FakeHome home;
  SessionRecord rec = test::add_claude_record(home);
  const fs::path store = test::store_root_of(home);
  auto m = quarantine_file_session(store, rec);
  ASSERT_TRUE(m.has_value());
  home.platform().record = true;
  auto r = restore(store, *m);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto ops = home.platform().recorded();
  const fs::path entry = test::entry_dir_of(store, *m);
  const fs::path tmp = restore_temp_path(rec.source_path, m->operation_id.str());
  auto is = [](const fs::path& p) { return [p](const test::RecordedOp& o) { return o.first == p; }; };

  int tmp_create = find_op(ops, 0, PlatformOp::Open, is(tmp));
  int tmp_fsync = find_op(ops, tmp_create, PlatformOp::Fsync);
  int mode_set = find_op(ops, tmp_fsync, PlatformOp::SetMode, is(tmp));
  int time_set = find_op(ops, tmp_fsync, PlatformOp::SetMtime);
  int time_fsync = find_op(ops, time_set, PlatformOp::Fsync);
  int into_place = find_op(ops, time_fsync, PlatformOp::RenameNoReplace,
                           [&](const test::RecordedOp& o) { return o.first == tmp && o.second == rec.source_path; });
  int in_place_durable = find_op(ops, into_place, PlatformOp::FsyncDir, is(rec.source_path.parent_path()));
  int restored = find_op(ops, in_place_durable, PlatformOp::Rename, is(entry / "manifest.json.tmp"));
  int restored_durable = find_op(ops, restored, PlatformOp::FsyncDir, is(entry));
  for (int at : {tmp_create, tmp_fsync, time_set, time_fsync, into_place, in_place_durable, restored, restored_durable}) {
    EXPECT_GE(at, 0) << "an expected durable step is missing";
  }
  // The session's permission bits go on the copy too, before it is flushed and renamed.
  EXPECT_GE(mode_set, 0);
  EXPECT_LT(mode_set, time_fsync);
  // A restore never replaces a file by name: its one plain rename is the manifest's.
  EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const test::RecordedOp& o) { return o.op == PlatformOp::Rename; }),
            1);
}

}  // namespace
}  // namespace kestrove
