/*
 * Tests the result handlers from app/results against a MainApp built by AppFixture, along with the
 * short_id and join_failure_texts helpers. apply_scan_result swaps in one source's rows, records
 * its byte total and scan state, prunes the selection and may open a pending delete preview.
 * apply_operation_result removes rows whose items succeeded, keeps failed ones selected, adjusts
 * byte totals, writes a status line and may reload the deleted list. The fixture's fake clock,
 * fake home directory and fake listings stand in for time and files.
 */
#include "app/results.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace kestrove {
namespace {

using namespace std::chrono_literals;
using test::AppFixture;
using test::make_manifest;
using test::make_row;

// short_id keeps at most the first eight bytes. In the cases here, a cut is never made inside a
// UTF-8 sequence.
TEST(ShortId, ByBytesNeverInsideACharacter) {
  EXPECT_EQ(short_id("0123456789abcdef"), "01234567");
  EXPECT_EQ(short_id("01234567"), "01234567");
  EXPECT_EQ(short_id("0123456"), "0123456");
  EXPECT_EQ(short_id(""), "");
  // When byte eight falls inside a character, the expected value is the whole input, not a shorter
  // prefix.
  EXPECT_EQ(short_id("0123456\xE4\xBD\xA0xyz"), "0123456\xE4\xBD\xA0xyz");  // bytes 8-10 are one character
  EXPECT_EQ(short_id("会话x"), "会话x");          // 7 bytes
  // 会话 takes six bytes and "ab" makes eight, so the cut lands cleanly before the third character.
  EXPECT_EQ(short_id("会话ab会"), "会话ab");      // the ninth byte starts a character
}

// Items are joined with the full-width semicolon, and nothing is added around a single item.
TEST(JoinFailureTexts, Separator) {
  std::vector<std::string> none, one{"a"}, three{"a", "b", "c"};
  EXPECT_EQ(join_failure_texts(none), "");
  EXPECT_EQ(join_failure_texts(one), "a");
  EXPECT_EQ(join_failure_texts(three), "a；b；c");
}

// app points at the MainApp owned by f, so it is valid only while this fixture lives.
struct ResultsTest : testing::Test {
  AppFixture f;
  MainApp* app = nullptr;
  void SetUp() override { app = &f.build(); }
};

// Only Codex rows are replaced; rows of other sources keep their place in the merge.
TEST_F(ResultsTest, ScanResultReplacesOnlyItsSourceAndSortsStably) {
  app->sessions = {make_row(AgentSource::ClaudeCode, "k1", 50), make_row(AgentSource::Codex, "old", 40),
                   make_row(AgentSource::ClaudeCode, "k2", 30)};
  apply_scan_result(*app, ScanResult{{make_row(AgentSource::Codex, "n1", 50), make_row(AgentSource::Codex, "n2", 10)}, 77,
                                     AgentSource::Codex});
  std::vector<std::string> order;
  for (const auto& r : app->sessions) order.push_back(r.session_id);
  // k1 and n1 both have the value 50, and k1 stays ahead, which shows the sort is stable.
  EXPECT_EQ(order, (std::vector<std::string>{"k1", "n1", "k2", "n2"}));
  EXPECT_EQ(app->source_bytes[AgentSource::Codex], 77u);
  EXPECT_FALSE(app->scanning.count(AgentSource::Codex));
  EXPECT_TRUE(app->scanned.count(AgentSource::Codex));
  // The status line names the source and counts the rows of this scan.
  EXPECT_EQ(app->status, "ChatGPT / Codex 扫描完成：识别到 2 个会话；活动或未知格式会话已自动保护");

  // An empty result removes the source's rows; n is the message's count.
  apply_scan_result(*app, ScanResult{{}, 3, AgentSource::ClaudeCode});
  // Only the two Codex rows remain, because both Claude rows went with the empty result.
  EXPECT_EQ(app->sessions.size(), 2u);
  EXPECT_EQ(app->status, "Claude Code 扫描完成：识别到 0 个会话；活动或未知格式会话已自动保护");
  apply_scan_result(*app, ScanResult{{make_row(AgentSource::Cursor, "c", 1)}, 3, AgentSource::Cursor});
  // Cursor uses its own wording for the count and for the protection note.
  EXPECT_EQ(app->status, "Cursor 扫描完成：识别到 1 个逻辑会话；运行中或关系未验证的记录已自动保护");
}

// After the scan, an id stays selected only if some remaining row of any source with that id is
// actionable.
TEST_F(ResultsTest, ScanResultPrunesTheSelectionAcrossSourcesAndViews) {
  auto pinned = make_row(AgentSource::Codex, "pinned", 5);
  pinned.pinned = true;
  auto active = make_row(AgentSource::Codex, "active", 5);
  active.protection = ProtectionState::Active;
  auto shared_id = make_row(AgentSource::Codex, "claude-ok", 5);
  // claude-ok still survives, through the ClaudeCode row.
  shared_id.exclusive = false;  // same id, not actionable here
  app->sessions = {make_row(AgentSource::ClaudeCode, "claude-ok", 9)};
  // "gone" and the UUID-like id match no row and are dropped.
  app->selected = {"claude-ok", "pinned", "active", "gone", "00000000-0000-4000-8000-000000000001", "keep"};
  apply_scan_result(*app, ScanResult{{pinned, active, shared_id, make_row(AgentSource::Codex, "keep", 1)}, 0,
                                     AgentSource::Codex});
  EXPECT_EQ(app->selected, (std::set<std::string, std::less<>>{"claude-ok", "keep"}));
}

TEST_F(ResultsTest, DeletePreviewReactsToTheCurrentSourceOnly) {
  app->delete_preview_pending = true;
  app->current_source = AgentSource::Codex;
  // This scan is for a source other than current_source, so the pending flag stays set.
  apply_scan_result(*app, ScanResult{{make_row(AgentSource::ClaudeCode, "k", 1)}, 0, AgentSource::ClaudeCode});
  EXPECT_TRUE(app->delete_preview_pending);
  EXPECT_TRUE(app->selected.empty());

  auto pinned = make_row(AgentSource::Codex, "p", 9);
  pinned.pinned = true;
  app->selected = {"k"};
  // The clock is advanced so that the check on scan_started_at proves it was reset to the fake's
  // current time.
  f.fake->advance(3s);
  apply_scan_result(*app, ScanResult{{pinned, make_row(AgentSource::Codex, "first", 5), make_row(AgentSource::Codex, "second", 4)},
                                     0, AgentSource::Codex});
  EXPECT_FALSE(app->delete_preview_pending);
  EXPECT_TRUE(app->show_delete_confirm);
  // The pinned row is skipped, so only "first" is added. "k" stays because its ClaudeCode row
  // still exists.
  EXPECT_EQ(app->selected, (std::set<std::string, std::less<>>{"first", "k"}));
  EXPECT_EQ(app->scan_started_at, f.fake->now);

  AppFixture g;  // no actionable row: the flag just clears
  MainApp& other = g.build();
  other.delete_preview_pending = true;
  // With only a pinned row there is nothing to select, so no confirm dialog opens.
  apply_scan_result(other, ScanResult{{pinned}, 0, AgentSource::Codex});
  EXPECT_FALSE(other.delete_preview_pending);
  EXPECT_FALSE(other.show_delete_confirm);
}

// An empty optional marks an item that succeeded; a string is its failure reason.
OperationResult batch(AgentSource s, bool recoverable, std::vector<std::pair<std::string, std::optional<std::string>>> items) {
  OperationResult r;
  r.source = s;
  r.recoverable = recoverable;
  for (auto& [id, err] : items) r.items.push_back(ItemOutcome{id, err});
  return r;
}

TEST_F(ResultsTest, OperationResultStatusTable) {
  struct Case {
    OperationResult result;
    std::string status;
  };
  // Failed ids pass through short_id, so "0123456789" shows as "01234567". Only three reasons are
  // listed, and the rest become a count.
  const std::vector<Case> cases = {
      {batch(AgentSource::Cursor, true, {{"a", {}}, {"b", {}}}),
       "已删除 2 个会话，列表已更新；Cursor 占用统计可在需要时点击“扫描”校准"},
      {batch(AgentSource::Cursor, false, {{"a", {}}}), "已永久删除 1 个会话；Cursor 占用统计可在需要时点击“扫描”校准"},
      {batch(AgentSource::Cursor, true, {{"0123456789", "busy"}}), "已删除 0 个；1 个被安全阻止：01234567: busy"},
      {batch(AgentSource::Codex, true, {{"a", {}}}), "已删除 1 个会话，列表已更新；可从“已删除”视图恢复"},
      {batch(AgentSource::ClaudeCode, false, {{"a", {}}, {"b", {}}, {"c", {}}}), "已永久删除 3 个会话，列表已更新"},
      {batch(AgentSource::Codex, false, {{"a", {}}, {"b", "会话正在使用"}}), "已永久删除 1 个；1 个被安全阻止：b: 会话正在使用"},
      {batch(AgentSource::Codex, true, {{"e1", "x1"}, {"ok", {}}, {"e2", "x2"}, {"e3", "x3"}, {"e4", "x4 {} %s"}}),
       "已删除 1 个；4 个被安全阻止：e1: x1；e2: x2；e3: x3；另有 1 项，请修正原因后重新扫描"},
  };
  // Every result, whether it succeeded or failed, clears busy and progress.
  for (const auto& c : cases) {
    app->busy = true;
    app->progress = ProgressUpdate{"x", 1, 2, ProgressPhase::CommittingDeletion};
    apply_operation_result(*app, c.result);
    EXPECT_EQ(app->status, c.status);
    EXPECT_FALSE(app->busy);
    EXPECT_FALSE(app->progress);
  }
}

// The fourth make_row argument is the row's byte size, and only successful Codex rows are
// subtracted.
TEST_F(ResultsTest, OperationResultRowsSelectionAndBytes) {
  app->sessions = {make_row(AgentSource::Codex, "a", 9, 10), make_row(AgentSource::Codex, "b", 8, 20),
                   make_row(AgentSource::ClaudeCode, "a", 7, 40), make_row(AgentSource::Codex, "c", 6, 80)};
  app->selected = {"a", "b", "c"};
  app->source_bytes[AgentSource::Codex] = 25;
  apply_operation_result(*app, batch(AgentSource::Codex, false, {{"a", {}}, {"b", {}}, {"c", "blocked"}}));
  std::vector<std::string> order;
  for (const auto& r : app->sessions) order.push_back(r.session_id);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  // Claude "a" shares its id with a deleted Codex row but is untouched, because removal matches on
  // source as well as id.
  EXPECT_EQ(app->sessions[0].agent, AgentSource::ClaudeCode);
  EXPECT_EQ(app->selected, (std::set<std::string, std::less<>>{"c"}));  // failed items stay selected
  EXPECT_EQ(app->source_bytes[AgentSource::Codex], 0u);      // 25 - 30 floors at 0
  EXPECT_FALSE(app->source_bytes.count(AgentSource::ClaudeCode));

  // A batch of a source without a total creates none.
  apply_operation_result(*app, batch(AgentSource::ClaudeCode, false, {{"a", {}}}));
  EXPECT_FALSE(app->source_bytes.count(AgentSource::ClaudeCode));
  // Only Codex "c" is left, since this batch removed the ClaudeCode "a" row.
  EXPECT_TRUE(app->sessions.size() == 1u);
}

// Non-exclusive Cursor rows share one state database file, so deleting one row must not reduce the
// source total.
TEST_F(ResultsTest, CursorBatchKeepsTotalsAndRefreshesIdentities) {
  auto gs = f.home.cursor_global_storage();
  auto db = f.home.write(gs / "state.vscdb", "1234");
  auto bound = [&](std::string id) {
    auto r = make_row(AgentSource::Cursor, id, 1, 500);
    r.exclusive = false;
    r.cursor = CursorStoreContext{FileIdentity{1, 1}, db, gs, f.home.cursor_projects(), std::nullopt};
    return r;
  };
  app->sessions = {bound("x"), bound("y")};
  app->source_bytes[AgentSource::Cursor] = 1000;
  apply_operation_result(*app, batch(AgentSource::Cursor, false, {{"x", {}}}));
  ASSERT_EQ(app->sessions.size(), 1u);
  EXPECT_EQ(app->source_bytes[AgentSource::Cursor], 1000u);
  // The surviving row's identity is re-read from the database file, whose four-byte content gives
  // size 4.
  EXPECT_EQ(app->sessions[0].source_identity.size, 4u);

  // No success: no refresh.
  app->sessions[0].source_identity = FileIdentity{1, 1};
  apply_operation_result(*app, batch(AgentSource::Cursor, false, {{"y", "no"}}));
  EXPECT_EQ(app->sessions[0].source_identity, (FileIdentity{1, 1}));
}

TEST_F(ResultsTest, DeletedListReloadsOnlyForRecoverableBatches) {
  // The fake listing gives the Codex deleted folder one manifest, which the reload will pick up.
  f.fake->listings[(f.data_root() / "chatgpt-codex").native()] = {make_manifest(AgentSource::Codex, "s", 1)};
  app->deleted.clear();
  apply_operation_result(*app, batch(AgentSource::Codex, false, {{"s", {}}}));
  // A permanent batch does not reload the deleted list.
  EXPECT_TRUE(app->deleted.empty());
  apply_operation_result(*app, batch(AgentSource::Codex, true, {{"s", "failed"}}));  // even when all failed
  EXPECT_EQ(app->deleted.size(), 1u);
}

}  // namespace
}  // namespace kestrove
