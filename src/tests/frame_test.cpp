#include "app/frame.hpp"
#include "app/frame_pacer.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "support/test_platform.hpp"

namespace kestrove {
namespace {

using namespace std::chrono_literals;
using test::AppFixture;
using test::make_row;

struct FrameTest : testing::Test {
  AppFixture f;
  MainApp* app = nullptr;
  void SetUp() override { app = &f.build(); }
  FrameOutput frame(const FrameInput& in = {}) {
    FrameOutput out;
    frame_pre_draw(*app, in, out);
    return out;
  }
};

TEST_F(FrameTest, CloseGuardOnlyWhileBusy) {
  FrameInput close;
  close.close_requested = true;
  app->status = "idle";
  auto out = frame(close);
  EXPECT_FALSE(out.cancel_close);
  EXPECT_EQ(app->status, "idle");

  app->busy = true;
  out = frame(close);
  EXPECT_TRUE(out.cancel_close);
  EXPECT_EQ(app->status, "安全事务完成前暂不能退出");
  EXPECT_EQ(out.repaint_after, 100ms);
  out = frame();
  EXPECT_FALSE(out.cancel_close);
}

TEST_F(FrameTest, TwoScanResultsInOneFrameTenProgressMessagesTwoResultsOverTwoFrames) {
  app->scan_tx.send(ScanResult{{make_row(AgentSource::Codex, "a", 1)}, 1, AgentSource::Codex});
  app->scan_tx.send(ScanResult{{make_row(AgentSource::ClaudeCode, "b", 2)}, 2, AgentSource::ClaudeCode});
  for (unsigned i = 1; i <= 10; ++i) app->progress_tx.send(ProgressUpdate{"p", i, 10, ProgressPhase::CreatingRecoveryData});
  OperationResult r1;
  r1.items = {ItemOutcome{"a", std::nullopt}};
  OperationResult r2;
  r2.items = {ItemOutcome{"b", std::nullopt}};
  r2.source = AgentSource::ClaudeCode;
  app->result_tx.send(r1);
  app->result_tx.send(r2);
  app->busy = true;

  auto out = frame();
  EXPECT_EQ(app->sessions.size(), 1u);  // both scans applied, then r1 removed "a"
  EXPECT_EQ(app->sessions[0].session_id, "b");
  EXPECT_TRUE(app->scanned.count(AgentSource::Codex) && app->scanned.count(AgentSource::ClaudeCode));
  EXPECT_FALSE(app->progress);  // the tenth message, then the result cleared it
  EXPECT_FALSE(app->busy);
  EXPECT_EQ(app->status, "已永久删除 1 个会话，列表已更新");
  // Repaint is read after the result: nothing scans and nothing is busy.
  EXPECT_FALSE(out.repaint_after);

  out = frame();
  EXPECT_TRUE(app->sessions.empty());
}

TEST_F(FrameTest, ProgressKeepsTheNewest) {
  app->busy = true;
  for (unsigned i = 1; i <= 10; ++i) app->progress_tx.send(ProgressUpdate{"p" + std::to_string(i), i, 10, ProgressPhase::CheckingState});
  frame();
  ASSERT_TRUE(app->progress);
  EXPECT_EQ(app->progress->label, "p10");
  EXPECT_EQ(app->progress->done, 10u);
}

TEST_F(FrameTest, RepaintWhileScanning) {
  EXPECT_EQ(frame().repaint_after, 100ms);  // the Codex scan of construction
  app->scan_tx.send(ScanResult{{}, 0, AgentSource::Codex});
  EXPECT_FALSE(frame().repaint_after);
}

// The loop's wait after each frame of a whole run: start-up, a scan, a batch, input. Between
// them the window blocks for input (no frame is drawn without one).
TEST_F(FrameTest, TheWindowIsIdleWhenNothingRuns) {
  using Kind = LoopWait::Kind;
  FramePacer pacer;
  auto step = [&](const FrameInput& in = {}, bool pending = false) {
    FrameOutput out = frame(in);
    request_preview_screenshot(*app, out);
    return pacer.after_frame(out, pending);
  };
  // Start-up: two settle frames at once, then the 100 ms repaint of the running scan.
  EXPECT_EQ(step().kind, Kind::Poll);
  EXPECT_EQ(step().kind, Kind::Poll);
  LoopWait w = step();
  EXPECT_EQ(w.kind, Kind::Timeout);
  EXPECT_EQ(w.timeout, 100ms);
  pacer.woke(false);  // the timer ran out
  EXPECT_EQ(step().kind, Kind::Timeout);

  // The scan ends: its wake-up counts like input, the window settles and then waits for input.
  app->scan_tx.send(ScanResult{{make_row(AgentSource::Codex, "a", 1)}, 1, AgentSource::Codex});
  pacer.woke(true);
  EXPECT_EQ(step().kind, Kind::Poll);
  EXPECT_EQ(step().kind, Kind::Poll);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(step().kind, Kind::Events);  // blocks; each return is input
    pacer.woke(true);
    EXPECT_EQ(step().kind, Kind::Poll);
    EXPECT_EQ(step().kind, Kind::Poll);
  }
  EXPECT_EQ(step().kind, Kind::Events);

  // A batch repaints every 100 ms; the frame that takes its result asks for nothing more.
  app->busy = true;
  EXPECT_EQ(step().kind, Kind::Timeout);
  pacer.woke(false);
  OperationResult done;
  done.items = {ItemOutcome{"a", std::nullopt}};
  app->result_tx.send(done);
  EXPECT_EQ(step().kind, Kind::Events);

  // The loop's own work (a close or a capture waiting) is done at once.
  EXPECT_EQ(step({}, true).kind, Kind::Poll);
  EXPECT_EQ(step().kind, Kind::Events);
}

// With what each frame drew known: after a wake-up the loop draws while frames change, and at
// once while input waits to be handed on; a frame that changes every time (a spinner) is given
// a few frames, then the timer.
TEST(FramePacerTest, FramesFollowWhatTheyDrew) {
  using Kind = LoopWait::Kind;
  struct Step {
    bool input_waiting;
    bool changed;
    Kind want;
  };
  struct Case {
    const char* what;
    bool scanning;  // the frame asks for the 100 ms repaint
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a click: the toolbar catches up a frame after the row",
       false,
       {{true, true, Kind::Poll}, {true, true, Kind::Poll}, {false, true, Kind::Poll}, {false, true, Kind::Poll},
        {false, false, Kind::Events}}},
      {"a wake-up that changed nothing waits at once", false, {{false, false, Kind::Events}}},
      {"input waits whatever the frames drew", false, {{true, false, Kind::Poll}, {true, false, Kind::Poll}, {false, false, Kind::Events}}},
      {"a spinner during a scan", true,
       std::vector<Step>(FramePacer::kMaxSettleFrames, Step{false, true, Kind::Poll})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FramePacer pacer;
    pacer.woke(true);
    FrameOutput out;
    if (c.scanning) out.repaint_in(kBusyRepaint);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(pacer.after_frame(out, false, s.input_waiting, s.changed).kind, s.want) << "frame " << i;
    }
    if (c.scanning) {
      const LoopWait w = pacer.after_frame(out, false, false, true);
      EXPECT_EQ(w.kind, Kind::Timeout);
      EXPECT_EQ(w.timeout, kBusyRepaint);
      pacer.woke(false);  // the timer: one frame, whatever it drew
      EXPECT_EQ(pacer.after_frame(out, false, false, true).kind, Kind::Timeout);
    }
  }
}

TEST_F(FrameTest, ScreenshotArrivalWritesAndClosesWhateverTheOutcome) {
  Image img{1, 1, {1, 2, 3, 4}};
  FrameInput in;
  in.screenshots.push_back(img);
  auto out = frame(in);  // no path: dropped
  EXPECT_FALSE(out.close);

  app->screenshot_path = f.home.root() / "shot.bmp";
  out = frame(in);
  EXPECT_TRUE(out.close);
  EXPECT_EQ(fs::file_size(*app->screenshot_path), 58u);

  app->screenshot_path = f.home.root() / "missing" / "shot.bmp";
  EXPECT_TRUE(frame(in).close);
  app->screenshot_path = fs::path("");
  EXPECT_TRUE(frame(in).close);
}

struct PreviewTest : FrameTest {
  FrameOutput request() {
    FrameOutput out;
    request_preview_screenshot(*app, out);
    return out;
  }
};

TEST_F(PreviewTest, WithoutAPathNothingIsAsked) {
  app->scanning.clear();
  auto out = request();
  EXPECT_FALSE(out.screenshot);
  EXPECT_FALSE(app->screenshot_requested);
}

TEST_F(PreviewTest, WaitsForTheCurrentSourceOnlyThenSendsOnce) {
  app->screenshot_path = "x.bmp";
  app->scanning = {AgentSource::Codex, AgentSource::Cursor};
  EXPECT_FALSE(request().screenshot);
  app->scanning = {AgentSource::Cursor};
  auto out = request();
  EXPECT_TRUE(out.screenshot);
  EXPECT_TRUE(out.repaint_asap);
  EXPECT_TRUE(app->screenshot_requested);
  EXPECT_FALSE(request().screenshot);
}

TEST_F(PreviewTest, RootSetupWaitsTwoWholeSecondsAndAsksForThatFrame) {
  app->screenshot_path = "x.bmp";
  app->show_root_setup = true;
  app->scanning.clear();
  app->scan_started_at = f.fake->now;
  auto out = request();
  EXPECT_FALSE(out.screenshot);
  EXPECT_EQ(out.repaint_after, 2000ms);
  f.fake->advance(1900ms);
  out = request();
  EXPECT_FALSE(out.screenshot);
  EXPECT_EQ(out.repaint_after, 100ms);
  f.fake->advance(100ms);
  EXPECT_TRUE(request().screenshot);

  app->screenshot_requested = false;
  app->scan_started_at = f.fake->now + 1s;  // a stamp ahead counts as 0 s
  out = request();
  EXPECT_FALSE(out.screenshot);
  EXPECT_EQ(out.repaint_after, 3000ms);
}

TEST_F(PreviewTest, DeleteConfirmationWaits500ms) {
  app->screenshot_path = "x.bmp";
  app->scanning.clear();
  app->show_delete_confirm = true;
  app->scan_started_at = f.fake->now;
  f.fake->advance(499ms);
  auto out = request();
  EXPECT_FALSE(out.screenshot);
  EXPECT_EQ(out.repaint_after, 500ms);
  f.fake->advance(1ms);
  EXPECT_TRUE(request().screenshot);

  app->screenshot_requested = false;
  app->scan_started_at = f.fake->now + 1s;
  out = request();
  EXPECT_FALSE(out.screenshot);
  EXPECT_EQ(out.repaint_after, 500ms);
}

}  // namespace
}  // namespace kestrove

namespace kestrove {
namespace {

TEST_F(FrameTest, APurgeRequestFollowsItsEntry) {
  using test::make_manifest;
  app->deleted = {DeletedRecord{make_manifest(AgentSource::Codex, "a", 1), "/s"},
                  DeletedRecord{make_manifest(AgentSource::Codex, "b", 2), "/s"}};
  app->pending_purge = PendingPurge{1, app->deleted[1].manifest.operation_id};
  EXPECT_EQ(live_pending_purge(*app), 1u);
  // A reload puts a new entry in front: index 1 now names another entry.
  app->deleted.insert(app->deleted.begin(), DeletedRecord{make_manifest(AgentSource::Codex, "new", 3), "/s"});
  EXPECT_FALSE(live_pending_purge(*app));
  EXPECT_FALSE(app->pending_purge);
  app->pending_purge = PendingPurge{9, app->deleted[0].manifest.operation_id};
  EXPECT_FALSE(live_pending_purge(*app));
  EXPECT_FALSE(app->pending_purge);
}

}  // namespace
}  // namespace kestrove
