// The commands that write (delete, restore, purge): when each one refuses, what a refusal shows,
// and that a refused command writes nothing and starts nothing. No window: the commands are the
// application's own.
#include <gtest/gtest.h>

#include "app/main_app.hpp"
#include "app_fixture.hpp"
#include "quarantine/errors.hpp"

namespace kestrove {
namespace {

using test::AppFixture;
using test::make_manifest;
using test::make_row;

// A confirmed root, one selected actionable ChatGPT / Codex session with the delete confirmation
// open, and one stored entry waiting for the purge confirmation.
struct WriteFixture : AppFixture {
  // Set from build() in the constructor; every test reaches the application's state through this
  // pointer, which stays usable only as long as the fixture does.
  MainApp* app = nullptr;
  WriteFixture() {
    app = &build();
    // Clearing here means any later count of spawned threads sees only the threads the tested
    // command itself starts.
    fake->spawned.clear();  // the first scan's thread: not run, not counted
    app->sessions = {make_row(AgentSource::Codex, "a", 5)};
    app->selected = {"a"};
    app->show_delete_confirm = true;
    // The stored entry's folder is the default chatgpt-codex sub-folder below data_root(), and the
    // allowed purge checks that this exact path reaches the fake.
    app->deleted = {DeletedRecord{make_manifest(AgentSource::Codex, "stored", 1), data_root() / "chatgpt-codex"}};
    // The pending purge pairs index 0 with the entry's own operation id, so a refused purge can be
    // seen to leave the request in place.
    app->pending_purge = PendingPurge{0, app->deleted[0].manifest.operation_id};
    // "before" is a marker: a refusal that sets no text leaves it unchanged, as the Busy case and
    // the out-of-range purge check.
    app->status = "before";
  }

  // Restore and purge always act on stored entry 0, while delete takes its sessions from the
  // current selection.
  void run(WriteCommand command) {
    switch (command) {
      case WriteCommand::Delete:
        app->start_delete();
        break;
      case WriteCommand::Restore:
        app->restore_entry(0);
        break;
      case WriteCommand::Purge:
        app->purge_entry(0);
        break;
    }
  }
};

// Used only to label the scoped trace; the "?" after the switch covers a value outside the three
// named commands.
const char* name_of(WriteCommand c) {
  switch (c) {
    case WriteCommand::Delete:
      return "delete";
    case WriteCommand::Restore:
      return "restore";
    case WriteCommand::Purge:
      return "purge";
  }
  return "?";
}

// Eight combinations of the three flags times three commands give 24 runs, each on a fresh fixture
// so no run sees another's writes.
TEST(WriteGates, EachCommandRefusesInItsOrderAndARefusalWritesNothing) {
  using R = std::optional<WriteRefusal>;
  constexpr R none = std::nullopt;
  constexpr R busy = WriteRefusal::Busy, root = WriteRefusal::NoRoot, safe = WriteRefusal::SafeMode;
  // The two refusal columns differ because delete checks the root first while restore and purge
  // check busy first: busy with no root gives NoRoot for delete but Busy for the others.
  struct Case {
    bool busy, root_confirmed, safe_mode;
    R delete_refusal;   // root, safe mode, busy
    R restore_refusal;  // busy, root, safe mode (purge alike)
  };
  const Case cases[] = {
      {false, true, false, none, none},  //
      {true, true, false, busy, busy},   //
      {false, false, false, root, root}, //
      {false, true, true, safe, safe},   //
      {true, false, false, root, busy},  //
      {true, true, true, safe, busy},    //
      {false, false, true, root, root},  //
      {true, false, true, root, busy},   //
  };
  // Indexed by the command's enum value, so the order here must match the order of the
  // WriteCommand values.
  const char* safe_texts[] = {"安全模式禁止删除操作", "安全模式禁止恢复操作", "安全模式禁止永久删除"};

  for (const Case& c : cases) {
    for (WriteCommand command : {WriteCommand::Delete, WriteCommand::Restore, WriteCommand::Purge}) {
      SCOPED_TRACE(testing::Message() << name_of(command) << " busy=" << c.busy << " root=" << c.root_confirmed
                                      << " safe=" << c.safe_mode);
      WriteFixture f;
      MainApp& app = *f.app;
      app.busy = c.busy;
      app.settings.root_confirmed = c.root_confirmed;
      app.safe_mode = c.safe_mode;
      // Restore and purge share one column because they check in the same order.
      const R expected = command == WriteCommand::Delete ? c.delete_refusal : c.restore_refusal;
      // The refusal is asked for before the command runs, and the checks after the run show that
      // the command behaves as that answer says.
      EXPECT_EQ(app.write_refusal(command), expected);
      // A copy taken now, so the comparison after a refused run catches any change to the stored
      // manifest.
      const Manifest stored = app.deleted[0].manifest;

      f.run(command);

      if (!expected) continue;  // the commands' own outcomes are below
      // Nothing written, nothing started, every request still waiting.
      EXPECT_TRUE(f.fake->restore_calls.empty());
      EXPECT_TRUE(f.fake->purge_calls.empty());
      EXPECT_TRUE(f.fake->spawned.empty());
      // A refusal neither sets nor clears busy, so an app that was already busy stays busy.
      EXPECT_EQ(app.busy, c.busy);
      EXPECT_FALSE(app.progress);
      EXPECT_TRUE(app.show_delete_confirm);
      EXPECT_TRUE(app.pending_purge);
      EXPECT_EQ(app.deleted[0].manifest, stored);
      EXPECT_EQ(app.selected, Selection::Set{"a"});
      // Each refusal shows differently: Busy changes no status, NoRoot sets a fixed text and opens
      // root setup, SafeMode sets one text per command.
      switch (*expected) {
        case WriteRefusal::Busy:
          EXPECT_EQ(app.status, "before");
          EXPECT_FALSE(app.show_root_setup);
          break;
        case WriteRefusal::NoRoot:
          EXPECT_EQ(app.status, "请先确认隔离根目录");
          EXPECT_TRUE(app.show_root_setup);
          break;
        case WriteRefusal::SafeMode:
          EXPECT_EQ(app.status, safe_texts[static_cast<std::size_t>(command)]);
          EXPECT_FALSE(app.show_root_setup);
          break;
      }
    }
  }
}

TEST(WriteGates, AllowedCommandsRun) {
  {
    WriteFixture f;
    f.app->start_delete();
    EXPECT_TRUE(f.app->busy);
    // The progress starts at 0 of 1, the 1 being the single actionable selected session, in the
    // CheckingState phase with an empty name.
    EXPECT_EQ(f.app->progress, (ProgressUpdate{"", 0, 1, ProgressPhase::CheckingState}));
    EXPECT_FALSE(f.app->show_delete_confirm);
    EXPECT_EQ(f.app->status, "正在处理 1 个会话…");
    ASSERT_EQ(f.fake->spawned.size(), 1u);
    EXPECT_TRUE(f.fake->batches.empty());  // on the thread, not before
    // run_spawned runs the captured thread body, and only then is the batch handed to the fake.
    f.fake->run_spawned();
    ASSERT_EQ(f.fake->batches.size(), 1u);
    EXPECT_EQ(f.fake->batches[0].sessions.size(), 1u);
  }
  {
    WriteFixture f;
    f.app->restore_entry(0);
    ASSERT_EQ(f.fake->restore_calls.size(), 1u);
    // Restore finishes inside the call: the fake's call and the Restored state are visible without
    // running any spawned thread.
    EXPECT_EQ(f.app->deleted[0].manifest.state, ManifestState::Restored);
  }
  {
    WriteFixture f;
    // This purge succeeds by returning the given manifest with its state set to Purged.
    f.fake->purge = [](const fs::path&, const Manifest& m) -> QResult<Manifest> {
      Manifest out = m;
      out.state = ManifestState::Purged;
      return out;
    };
    // Taken before the purge so the test can see that a successful purge raises the revision.
    const auto revision = f.app->lists_revision;
    f.app->purge_entry(0);
    ASSERT_EQ(f.fake->purge_calls.size(), 1u);
    EXPECT_EQ(f.fake->purge_calls[0].first, f.data_root() / "chatgpt-codex");
    EXPECT_EQ(f.app->deleted[0].manifest.state, ManifestState::Purged);
    EXPECT_GT(f.app->lists_revision, revision);
    EXPECT_EQ(f.app->status, "会话 stored 的隔离内容已永久删除");
    EXPECT_FALSE(f.app->pending_purge);
  }
  {
    WriteFixture f;
    f.fake->purge = [](const fs::path&, const Manifest&) -> QResult<Manifest> { return fail(ErrorKind::NotExclusive); };
    const Manifest stored = f.app->deleted[0].manifest;
    f.app->purge_entry(0);
    // The status joins a fixed prefix to the error's own message.
    EXPECT_EQ(f.app->status, "永久删除已停止：" + QuarantineError(ErrorKind::NotExclusive).message());
    // A failed purge leaves the stored manifest untouched but still clears the pending request.
    EXPECT_EQ(f.app->deleted[0].manifest, stored);
    EXPECT_FALSE(f.app->pending_purge);
  }
  {
    WriteFixture f;  // an index past the end: nothing, the request stays
    // Only one entry is stored, so index 1 is out of range and nothing, not even the status, may
    // change.
    f.app->purge_entry(1);
    EXPECT_TRUE(f.fake->purge_calls.empty());
    EXPECT_EQ(f.app->status, "before");
    EXPECT_TRUE(f.app->pending_purge);
  }
}

TEST(WriteGates, TheDeleteTakesTheCurrentTabsSessionsAndItsOwnStorageFolder) {
  struct Case {
    AgentSource source;
    // A pointer to member picks the settings folder that belongs to this case's source.
    fs::path AppSettings::*folder;
    const char* sub_folder;
  };
  const Case cases[] = {{AgentSource::Codex, &AppSettings::codex, "chatgpt-codex"},
                        {AgentSource::ClaudeCode, &AppSettings::claude, "claude-code"},
                        {AgentSource::Cursor, &AppSettings::cursor, "cursor"}};
  for (const Case& c : cases) {
    for (bool keep : {true, false}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(c.source) << " keep=" << keep);
      WriteFixture f;
      MainApp& app = *f.app;
      // Three different folders, none of them the default one.
      app.settings.codex = "/stores/one";
      app.settings.claude = "/stores/two";
      app.settings.cursor = "/stores/three";
      app.settings.keep_recovery_copies = keep;
      app.sessions = {make_row(AgentSource::Codex, "x", 9), make_row(AgentSource::ClaudeCode, "y", 8),
                      make_row(AgentSource::Cursor, "z", 7), make_row(c.source, "mine", 6)};
      // Rows of the other tabs are selected too and must be left out of the batch.
      app.selected = {"x", "y", "z", "mine"};
      app.current_source = c.source;
      app.start_delete();
      // The setting of the moment goes with the batch, not the one when its thread runs.
      app.settings.keep_recovery_copies = !keep;
      f.fake->run_spawned();
      ASSERT_EQ(f.fake->batches.size(), 1u);
      const BatchRequest& b = f.fake->batches[0];
      // The batch carries the folder from the settings, here one of the three custom paths, not
      // the default layout.
      EXPECT_EQ(b.store_root, app.settings.*c.folder);
      EXPECT_EQ(b.source, c.source);
      EXPECT_EQ(b.keep_copies, keep);
      std::vector<std::string> ids;
      for (const auto& r : b.sessions) {
        EXPECT_EQ(r.agent, c.source);
        ids.push_back(r.session_id);
      }
      // The two are the fixed row of the tested source and "mine", which comes last because it is
      // last in sessions.
      EXPECT_EQ(ids.size(), 2u);
      EXPECT_EQ(ids.back(), "mine");
      // The default layout puts the same source below its own sub-folder.
      EXPECT_EQ(AppSettings::for_root(fs::path("/r")).*c.folder, fs::path("/r") / c.sub_folder);
    }
  }
}

// A pinned row, a row of another tab and an id with no row leave nothing actionable, so the
// confirmation only closes.
TEST(WriteGates, NothingToDeleteClosesTheConfirmationAndStartsNothing) {
  WriteFixture f;
  SessionRecord pinned = make_row(AgentSource::Codex, "p", 4);
  pinned.pinned = true;
  f.app->sessions = {pinned, make_row(AgentSource::ClaudeCode, "other", 3)};
  f.app->selected = {"p", "other", "gone"};
  f.app->start_delete();
  EXPECT_FALSE(f.app->show_delete_confirm);
  EXPECT_FALSE(f.app->busy);
  EXPECT_FALSE(f.app->progress);
  EXPECT_EQ(f.app->status, "before");
  EXPECT_TRUE(f.fake->spawned.empty());
}

TEST(WriteGates, AThreadThatCannotStartUndoesWhatWasSetForIt) {
  // The message is passed unchanged into the status text, so any text works here.
  const std::string error = "Resource temporarily unavailable (os error 11)";
  {
    WriteFixture f;
    f.fake->spawn_error = error;
    f.app->start_delete();
    EXPECT_FALSE(f.app->busy);
    EXPECT_FALSE(f.app->progress);
    EXPECT_EQ(f.app->status, "删除未开始：" + error);
    EXPECT_TRUE(f.fake->batches.empty());
    EXPECT_EQ(f.app->selected, Selection::Set{"a"});  // kept for another try
    // Once busy is cleared, no refusal stands in the way, so the retry below can start.
    EXPECT_EQ(f.app->write_refusal(WriteCommand::Delete), std::nullopt);
    f.fake->spawn_error.reset();
    f.app->show_delete_confirm = true;
    // With spawning allowed again, the same selection starts exactly one thread and sets busy.
    f.app->start_delete();
    EXPECT_TRUE(f.app->busy);
    EXPECT_EQ(f.fake->spawned.size(), 1u);
  }
  {
    WriteFixture f;
    f.fake->spawn_error = error;
    f.app->start_scan(AgentSource::Cursor, true);
    // A scan whose thread fails to start is not recorded as running for that source, so a later
    // start_scan is free to try again.
    EXPECT_FALSE(f.app->scanning.count(AgentSource::Cursor));
    EXPECT_EQ(f.app->status, "扫描未能启动：" + error);
    f.fake->spawn_error.reset();
    f.app->start_scan(AgentSource::Cursor, false);
    EXPECT_TRUE(f.app->scanning.count(AgentSource::Cursor));
  }
}

}  // namespace
}  // namespace kestrove
