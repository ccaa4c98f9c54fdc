// The views driven by simulated mouse input over a MainApp with fake services.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui_internal.h>

#include <sys/stat.h>

#include "app/folder_picker.hpp"
#include "app/frame.hpp"
#include "app_fixture.hpp"
#include "quarantine/file_store.hpp"
#include "quarantine/restore.hpp"
#include "support/store_fixtures.hpp"
#include "ui/filter.hpp"
#include "ui_driver.hpp"

namespace kestrove {
namespace {

using test::make_manifest;
using test::make_row;
using test::UiDriver;

// Each test gets a MainApp built over fake services and a UiDriver that runs frames and records
// each drawn item under a key such as "row/<id>/check".
struct UiTest : testing::Test {
  test::AppFixture f;
  MainApp* app = nullptr;
  std::unique_ptr<UiDriver> ui;

  void SetUp() override {
    app = &f.build();
    // The start-up scan is answered with nothing; tests set their rows.
    f.fake->spawned.clear();
    app->scanning.clear();
    // Marking Codex as scanned keeps a later view switch from starting a scan of its own.
    app->scanned.insert(AgentSource::Codex);
    app->status.clear();
    ui = std::make_unique<UiDriver>(*app);
  }
  // rows replaces the whole list, and the following frames draw the new one.
  void rows(std::vector<SessionRecord> r) { app->sessions = std::move(r); }
  SessionRecord row(std::string id, AgentSource agent = AgentSource::Codex) {
    // The last activity is two hours back: 7200 s at 10,000,000 ticks per second, so the relative
    // time reads in hours.
    auto r = make_row(agent, std::move(id), f.home.now() - 7200LL * 10000000);
    return r;
  }
  void deleted(std::vector<Manifest> ms) {
    app->deleted.clear();
    // Every entry is stored under the Codex store folder, and the view switches to Deleted so the
    // entries are drawn.
    for (auto& m : ms) app->deleted.push_back(DeletedRecord{std::move(m), f.data_root() / "chatgpt-codex"});
    app->view = ListView::Deleted;
  }
  // Deleted rows are keyed by the operation id, so their probe keys read row/<operation id>/....
  static std::string key_of(const Manifest& m) { return m.operation_id.str(); }
};

// A click on `key` with `MainApp.busy` set only in the frame of the release (a batch that started
// meanwhile): from the next frame on, the progress window it opens would cover the button.
void click_with_busy(UiDriver& ui, std::string_view key, bool busy) {
  // The helper hovers first, then presses in one frame and releases in the next, so the button
  // sees a full click while hovered.
  ui.hover(key);
  ImGui::GetIO().MouseDown[0] = true;
  ui.frame();
  const bool before = ui.app.busy;
  // busy is true only while the release frame runs and is then put back, so the click meets a busy
  // flag that no earlier frame drew.
  ui.app.busy = busy;
  ImGui::GetIO().MouseDown[0] = false;
  ui.frame();
  ui.app.busy = before;
  // Two more frames record the state the click left.
  ui.frames(2);
}

// The outer size of a fixed window whose content area is w x h: the padding on every side and
// the title bar on top.
ImVec2 fixed_window_size(float w, float h) {
  // The width is the content plus left and right padding. The height adds top and bottom padding
  // and a title bar one font size plus two frame paddings tall.
  const ImGuiStyle& s = ImGui::GetStyle();
  return ImVec2(w + 2 * s.WindowPadding.x, h + 2 * s.WindowPadding.y + ImGui::GetFontSize() + 2 * s.FramePadding.y);
}

// Sizes are compared exactly, so any extra padding or spacing shows up as a failure.
void expect_fixed_window(const ui::ProbeItem& win, float w, float h) {
  const ImVec2 want = fixed_window_size(w, h);
  EXPECT_EQ(win.max.x - win.min.x, want.x) << win.key;
  EXPECT_EQ(win.max.y - win.min.y, want.y) << win.key;
}

// ---- current rows: what is enabled and why not ----

// Two listed rows of one session id (the same rollout under sessions and archived_sessions, or
// one Cursor id in two projects): a click on a row's box ticks it, it does not toggle twice.
TEST_F(UiTest, ABoxOfARowWhoseIdIsListedTwiceTicksOnce) {
  // The second row differs from the first only in its title. The selection is a set of ids, so one
  // click must add "same" once.
  SessionRecord second = row("same");
  second.title = "the archived copy";
  rows({row("same"), second, row("other")});
  ui->frames(2);
  ui->click("row/same/check");
  EXPECT_TRUE(app->selected.contains("same"));
  EXPECT_FALSE(app->selected.contains("other"));
  // A second click clears the id again, so each click is one toggle even when two rows share the
  // id.
  ui->click("row/same/check");
  EXPECT_FALSE(app->selected.contains("same"));
}

TEST_F(UiTest, SessionRowControlsAndTheirHoverTexts) {
  // Each case gives one row's flags and the app's flags, then the enabled state and hover text
  // expected on the row's check box and delete button.
  struct Case {
    const char* name;
    bool pinned;
    ProtectionState protection;
    bool exclusive;
    AgentSource agent;
    bool root, safe, busy;
    bool check_enabled;
    const char* check_hover;
    bool delete_enabled;
    const char* delete_hover;
    // keep_copies defaults to true, so only the cases about permanent deletes set it.
    bool keep_copies = true;
    // The badge's hover text is checked only in the cases that give one.
    const char* ready_badge_hover = nullptr;  // checked when set
  };
  const char* ready = "删除后可从“已删除”视图恢复";
  const char* permanent = "永久删除，不保留可恢复副本";
  // The cases follow which refusal wins. Pinned comes before everything, and the root before safe
  // mode. busy disables delete but not the box, and it changes no hover text. A row that is not
  // exclusive cannot be ticked or deleted outside Cursor, yet it keeps the ready text.
  const Case cases[] = {
      {"ready", false, ProtectionState::Ready, true, AgentSource::Codex, true, false, false, true, "选择此会话", true, ready},
      {"pinned first", true, ProtectionState::Ready, true, AgentSource::Codex, false, true, false, false,
       "该会话已在来源中标记为保留，已自动锁定", false, "该会话已在来源中标记为保留，已自动锁定"},
      {"root before safe", false, ProtectionState::Ready, true, AgentSource::Codex, false, true, false, true, "选择此会话",
       false, "请先确认隔离根目录"},
      {"safe mode", false, ProtectionState::Ready, true, AgentSource::Codex, true, true, false, true, "选择此会话", false,
       "安全模式已禁用写操作"},
      {"busy is no reason", false, ProtectionState::Ready, true, AgentSource::Codex, true, false, true, true, "选择此会话",
       false, ready},
      {"not exclusive", false, ProtectionState::Ready, false, AgentSource::ClaudeCode, true, false, false, false, ready,
       false, ready},
      {"active", false, ProtectionState::Active, true, AgentSource::Codex, true, false, false, false,
       "最近仍在活动，已自动保护", false, "最近仍在活动，已自动保护"},
      {"cursor active", false, ProtectionState::Active, false, AgentSource::Cursor, true, false, false, false,
       "请先完全退出 Cursor；运行中的数据库已自动保护", false, "请先完全退出 Cursor；运行中的数据库已自动保护"},
      {"unverified", false, ProtectionState::Unverified, true, AgentSource::Codex, true, false, false, false,
       "格式未通过安全校验，已禁用写操作", false, "格式未通过安全校验，已禁用写操作"},
      {"cursor ready", false, ProtectionState::Ready, false, AgentSource::Cursor, true, false, false, true, "选择此会话", true,
       "删除关联数据库记录和独占 transcript；可从“已删除”恢复", true, "可以删除；删除后可从“已删除”恢复"},
      // Without recovery copies a delete is permanent, and the texts say so.
      {"ready, no copies", false, ProtectionState::Ready, true, AgentSource::Codex, true, false, false, true, "选择此会话",
       true, permanent, false, "可以删除；不保留可恢复副本"},
      {"cursor ready, no copies", false, ProtectionState::Ready, false, AgentSource::Cursor, true, false, false, true,
       "选择此会话", true, "永久删除关联数据库记录和独占 transcript，不保留可恢复副本", false, "可以删除；不保留可恢复副本"},
      {"not exclusive, no copies", false, ProtectionState::Ready, false, AgentSource::ClaudeCode, true, false, false, false,
       permanent, false, permanent, false},
      {"busy, no copies", false, ProtectionState::Ready, true, AgentSource::Codex, true, false, true, true, "选择此会话",
       false, permanent, false},
      {"pinned, no copies", true, ProtectionState::Ready, true, AgentSource::Codex, true, false, false, false,
       "该会话已在来源中标记为保留，已自动锁定", false, "该会话已在来源中标记为保留，已自动锁定", false, "会话数据关联已验证"},
  };
  // The same fixture serves every case, so every field a case could change is set again before
  // drawing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRecord r = row("s1", c.agent);
    r.pinned = c.pinned;
    r.protection = c.protection;
    r.exclusive = c.exclusive;
    // Cursor rows are given a CursorStoreContext, and the other sources carry none.
    if (c.agent == AgentSource::Cursor)
      r.cursor = CursorStoreContext{std::nullopt, "/db", "/gs", "/projects", std::nullopt};
    rows({r});
    app->current_source = c.agent;
    app->scanned.insert(c.agent);
    app->settings.root_confirmed = c.root;
    app->safe_mode = c.safe;
    app->busy = c.busy;
    app->settings.keep_recovery_copies = c.keep_copies;
    // This keeps the first-run root window shut while the rows are hovered, including the cases
    // with the root unconfirmed.
    app->show_root_setup = false;
    ui->frames(2);
    if (c.ready_badge_hover) {
      EXPECT_EQ(ui->hover_text_of("row/s1/badge1"), c.ready_badge_hover);
    }
    EXPECT_EQ(ui->item("row/s1/check").enabled, c.check_enabled);
    EXPECT_EQ(ui->hover_text_of("row/s1/check"), c.check_hover);
    EXPECT_EQ(ui->item("row/s1/delete").enabled, c.delete_enabled);
    EXPECT_EQ(ui->hover_text_of("row/s1/delete"), c.delete_hover);
    // Current rows never allow restore or purge, whatever the flags, and both buttons give a fixed
    // reason.
    EXPECT_FALSE(ui->item("row/s1/restore").enabled);
    EXPECT_EQ(ui->hover_text_of("row/s1/restore"), "会话仍存在，无需恢复");
    EXPECT_FALSE(ui->item("row/s1/purge").enabled);
    EXPECT_EQ(ui->hover_text_of("row/s1/purge"), "请先删除到可恢复存储后再彻底删除");
  }
}

// Each badge slot has its own key: badge0 for pinned, badge1 for the verified or ready state,
// badge2 for active and badge3 for unverified.
TEST_F(UiTest, SessionBadgesFollowPinAndProtection) {
  SessionRecord pinned = row("p");
  pinned.pinned = true;
  SessionRecord active = row("a");
  active.protection = ProtectionState::Active;
  SessionRecord unverified = row("u");
  unverified.protection = ProtectionState::Unverified;
  rows({pinned, active, unverified, row("r")});
  ui->frames(2);
  EXPECT_EQ(ui->hover_text_of("row/p/badge0"), "已在 ChatGPT / Codex 中置顶或命名保留，默认锁定，不会被选择或删除");
  // A pinned row still gets badge1, but with a different hover text from the ready row.
  EXPECT_EQ(ui->hover_text_of("row/p/badge1"), "会话数据关联已验证");
  EXPECT_EQ(ui->hover_text_of("row/r/badge1"), "可以删除；删除后可从“已删除”恢复");
  // A row that is not pinned draws no badge0 at all.
  EXPECT_FALSE(ui->has("row/r/badge0"));
  EXPECT_EQ(ui->hover_text_of("row/a/badge2"), "会话最近仍在使用，暂不可删除");
  EXPECT_EQ(ui->hover_text_of("row/u/badge3"), "数据格式或关联关系未验证，已禁止删除");
}

// ---- deleted rows ----

TEST_F(UiTest, DeletedRowButtonsByStateAndFlags) {
  // In deleted rows, restore and purge follow the entry's state and the app's flags. The check box
  // is always enabled and delete is always disabled.
  struct Case {
    const char* name;
    ManifestState state;
    bool root, safe, busy;
    bool restore_enabled;
    const char* restore_hover;
    bool purge_enabled;
    const char* purge_hover;
  };
  // busy gets the safe-mode text on both buttons. A preparing entry cannot be restored but can be
  // purged. With no root, the root text wins over safe mode.
  const Case cases[] = {
      {"writable", ManifestState::Quarantined, true, false, false, true, "恢复到原位置；已存在同名文件时会安全停止", true,
       "只永久删除这一个会话的隔离副本，无法恢复"},
      {"preparing", ManifestState::Preparing, true, false, false, false, "上次操作未完成，请先尝试恢复", true,
       "只永久删除这一个会话的隔离副本，无法恢复"},
      {"busy reads as safe mode", ManifestState::Quarantined, true, false, true, false, "安全模式已禁用", false,
       "安全模式已禁用"},
      {"safe", ManifestState::Purging, true, true, false, false, "安全模式已禁用", false, "安全模式已禁用"},
      {"no root", ManifestState::Quarantined, false, true, false, false, "请先确认隔离根目录", false, "请先确认隔离根目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = make_manifest(AgentSource::Codex, "s1", 1);
    m.state = c.state;
    deleted({m});
    app->settings.root_confirmed = c.root;
    app->safe_mode = c.safe;
    app->busy = c.busy;
    app->show_root_setup = false;
    ui->frames(2);
    const std::string k = "row/" + key_of(m);
    EXPECT_TRUE(ui->item(k + "/check").enabled);
    EXPECT_EQ(ui->hover_text_of(k + "/check"), "选择此已删除会话");
    EXPECT_EQ(ui->item(k + "/restore").enabled, c.restore_enabled);
    EXPECT_EQ(ui->hover_text_of(k + "/restore"), c.restore_hover);
    EXPECT_EQ(ui->item(k + "/purge").enabled, c.purge_enabled);
    EXPECT_EQ(ui->hover_text_of(k + "/purge"), c.purge_hover);
    EXPECT_FALSE(ui->item(k + "/delete").enabled);
    EXPECT_EQ(ui->hover_text_of(k + "/delete"), "该会话已经删除");
  }
}

// There are four entries: an untitled pinned one, a preparing one, a purged one and one of another
// source. Only the first two are listed.
TEST_F(UiTest, DeletedRowTextsAndBadges) {
  Manifest untitled = make_manifest(AgentSource::Codex, "019c9612-a22c-77d3-a924-4d85d3c1daf8", 1);
  untitled.title.clear();
  untitled.project_label.clear();
  untitled.pinned = true;
  untitled.created_at = UtcTime{1767311999, 0};  // 2026-01-01T23:59:59Z
  Manifest preparing = make_manifest(AgentSource::Codex, "p", 2);
  preparing.state = ManifestState::Preparing;
  Manifest gone = make_manifest(AgentSource::Codex, "gone", 3);
  gone.state = ManifestState::Purged;
  Manifest other = make_manifest(AgentSource::ClaudeCode, "other", 4);
  deleted({untitled, preparing, gone, other});
  ui->frames(2);
  const std::string u = "row/" + key_of(untitled);
  // With no title, the text falls back to the first eight characters of the id. With no project
  // label, a fixed placeholder is shown.
  EXPECT_EQ(ui->item(u + "/title").text, "未命名会话 019c9612");
  EXPECT_EQ(ui->item(u + "/project").text, "未知项目");
  // created_at is printed as UTC minutes.
  EXPECT_EQ(ui->item(u + "/time").text, "2026-01-01 23:59");
  EXPECT_EQ(ui->hover_text_of(u + "/badge0"), "该会话删除前处于置顶状态");
  // badge5 is the intact-copy badge of a quarantined entry, and badge2 on the preparing entry
  // explains the unfinished operation.
  EXPECT_EQ(ui->hover_text_of(u + "/badge5"), "隔离副本完整，可以恢复到原位置");
  EXPECT_EQ(ui->hover_text_of("row/" + key_of(preparing) + "/badge2"),
            "上次操作未完成；恢复会重新验证来源，遇到冲突会安全停止");
  EXPECT_FALSE(ui->has("row/" + key_of(gone) + "/check"));   // purged: not listed
  EXPECT_FALSE(ui->has("row/" + key_of(other) + "/check"));  // another source
  // The tab counts 2, because the purged entry and the other source's entry are left out.
  EXPECT_EQ(ui->item("tb/tab/deleted").text, "已删除  2");
}

// ---- the view strip ----

TEST_F(UiTest, BulkButtonTextCountAndHover) {
  // With nothing selected the bulk button shows 0 and is disabled without a hover text, and the
  // clear button is not drawn.
  rows({row("a"), row("b"), row("c")});
  ui->frames(2);
  EXPECT_EQ(ui->item("tb/bulk").text, "删除所选 (0)");
  EXPECT_FALSE(ui->item("tb/bulk").enabled);
  EXPECT_EQ(ui->hover_text_of("tb/bulk"), "");  // no hover text while disabled
  EXPECT_FALSE(ui->has("tb/clear"));

  // "not-listed" names no row, so it is not counted: the count is 2, not 3.
  app->selected = {"a", "b", "not-listed"};
  ui->frames(2);
  EXPECT_EQ(ui->item("tb/bulk").text, "删除所选 (2)");
  EXPECT_EQ(ui->hover_text_of("tb/bulk"), "将所选会话移入可恢复存储");
  EXPECT_TRUE(ui->has("tb/clear"));

  // Without recovery copies, the button's text and hover say that the delete is permanent.
  app->settings.keep_recovery_copies = false;
  ui->frames(2);
  EXPECT_EQ(ui->item("tb/bulk").text, "永久删除 (2)");
  EXPECT_EQ(ui->hover_text_of("tb/bulk"), "永久删除所选会话，不保留恢复副本");

  // A selected row that the search hides is not counted.
  app->search = "TITLE A";
  // The search hides b, so the count drops to 1 and the summary sizes only the listed row.
  ui->frames(2);
  EXPECT_EQ(ui->item("tb/bulk").text, "永久删除 (1)");
  EXPECT_EQ(ui->item("tb/summary").text, "1 项   100 B");

  // Safe mode and busy each disable the button on their own, and each flag is set back before the
  // next one.
  for (auto flag : {&app->safe_mode, &app->busy}) {
    *flag = true;
    ui->frames(2);
    EXPECT_FALSE(ui->item("tb/bulk").enabled);
    *flag = false;
  }
  // An unconfirmed root disables it too. The root window is kept shut so the clear button stays
  // clickable.
  app->settings.root_confirmed = false;
  app->show_root_setup = false;
  ui->frames(2);
  EXPECT_FALSE(ui->item("tb/bulk").enabled);

  ui->click("tb/clear");
  EXPECT_TRUE(app->selected.empty());
}

TEST_F(UiTest, SelectAllInvertAndHeaderTouchOnlyTheListedActionableIds) {
  // "elsewhere" names no listed row, so every bulk action below must leave it untouched, and the
  // pinned row is never added.
  SessionRecord locked = row("locked");
  locked.pinned = true;
  rows({row("a"), row("b"), locked});
  app->selected = {"elsewhere"};
  ui->frames(2);
  ui->click("tb/select_all");
  EXPECT_EQ(app->selected, (std::set<std::string, std::less<>>{"a", "b", "elsewhere"}));
  ui->click("row/a/check");
  EXPECT_EQ(app->selected.count("a"), 0u);
  // Invert flips only a and b: a, cleared just before, is added back and b is removed.
  ui->click("tb/invert");
  EXPECT_EQ(app->selected, (std::set<std::string, std::less<>>{"a", "elsewhere"}));
  // The header box selects all listed actionable ids when they are not all selected, and clears
  // them when they are.
  ui->click("tbl/header_check");  // not all: selects all
  EXPECT_EQ(app->selected, (std::set<std::string, std::less<>>{"a", "b", "elsewhere"}));
  ui->click("tbl/header_check");
  EXPECT_EQ(app->selected, (std::set<std::string, std::less<>>{"elsewhere"}));
  EXPECT_EQ(ui->hover_text_of("tbl/header_check"), "选择或取消选择当前筛选结果中的全部可操作会话");
}

TEST_F(UiTest, TabSwitchClearsTheSelectionAndLoadsTheOtherView) {
  rows({row("a")});
  app->selected = {"a"};
  ui->frames(2);
  // list_calls counts store listings, and the switch to Deleted must load them again.
  const auto lists_before = f.fake->list_calls.size();
  ui->click("tb/tab/deleted");
  EXPECT_EQ(app->view, ListView::Deleted);
  EXPECT_TRUE(app->selected.empty());
  EXPECT_GT(f.fake->list_calls.size(), lists_before);
  // The bulk button now restores, and its count starts from the cleared selection.
  EXPECT_EQ(ui->item("tb/bulk").text, "恢复所选 (0)");

  // With no source marked scanned, going back to the current view starts a scan of the current
  // source.
  app->scanned.clear();
  ui->click("tb/tab/current");
  EXPECT_EQ(app->view, ListView::Current);
  EXPECT_TRUE(app->scanning.count(AgentSource::Codex));  // never scanned: a scan starts
}

// The empty and loading views have their own texts and font sizes. The loading phase follows the
// time since scan_started_at.
TEST_F(UiTest, EmptyAndLoadingStates) {
  rows({});
  ui->frames(2);
  EXPECT_EQ(ui->item("empty/title").text, "没有匹配的现有会话");
  EXPECT_EQ(ui->item("empty/title").font_size, 16);
  app->scanning.insert(AgentSource::Codex);
  // The stamp comes from the fake clock, so advance moves the elapsed time without waiting.
  app->scan_started_at = f.fake->now;
  ui->frames(2);
  EXPECT_EQ(ui->item("loading/title").text, "正在扫描 ChatGPT / Codex");
  EXPECT_EQ(ui->item("loading/title").font_size, 18);
  EXPECT_EQ(ui->item("loading/phase").text, "正在发现本机 Agent 数据目录…");
  // At 2 s the second phase shows, and at 5 s (2 + 3) the third.
  f.fake->advance(std::chrono::milliseconds(2000));
  ui->frames(1);
  EXPECT_EQ(ui->item("loading/phase").text, "正在读取会话标题、大小和最后活动时间…");
  f.fake->advance(std::chrono::milliseconds(3000));
  ui->frames(1);
  EXPECT_EQ(ui->item("loading/phase").text, "会话较多，正在整理扫描结果…");
  app->scan_started_at = f.fake->now + std::chrono::hours(1);  // a stamp ahead counts as 0
  ui->frames(1);
  EXPECT_EQ(ui->item("loading/phase").text, "正在发现本机 Agent 数据目录…");

  app->view = ListView::Deleted;
  app->deleted.clear();
  ui->frames(2);
  // The empty deleted view has a text of its own.
  EXPECT_EQ(ui->item("empty/title").text, "没有可恢复的会话");
}

// The toolbar's count, the header checkbox and the confirmation's title are kept between frames;
// after every kind of change they must equal what a recount over fresh lists gives, and a frame
// in which nothing changed must count nothing again.
TEST_F(UiTest, KeptSelectionCountsEqualARecountAfterEveryChange) {
  // The pinned row is never in view_ids, and the Claude Code row is not listed while Codex is the
  // current source.
  SessionRecord pinned = row("pinned");
  pinned.pinned = true;
  SessionRecord claude = row("claude", AgentSource::ClaudeCode);
  // The same id twice: each stands in view_ids, so each counts.
  rows({row("a"), row("b"), row("dup"), row("dup"), pinned, row("c"), claude});
  // A stored copy whose source exists again after the restore, so the restore lists a row.
  Manifest stored = make_manifest(AgentSource::Codex, "back", 1);
  stored.source = f.home.write(f.home.root() / "back.jsonl", "{}\n");
  app->deleted.push_back(DeletedRecord{stored, app->settings.codex});
  // The fake store lists this manifest under the Codex folder, so reloading the deleted view finds
  // it again.
  f.fake->listings[app->settings.codex.native()] = {stored};
  // The confirmation stays open through every step, so its title can be checked after each one.
  app->show_delete_confirm = true;
  ui->frames(3);
  // rescan delivers a scan result through scan_tx, as a scan would, and the app takes it in during
  // the next frames.
  auto rescan = [&](std::vector<SessionRecord> r) {
    app->scan_tx.send(ScanResult{std::move(r), 0, AgentSource::Codex});
  };
  struct Step {
    const char* name;
    std::function<void()> act;
  };
  // The steps run in order, and each acts on the selection the previous one left.
  const Step steps[] = {
      {"tick a row", [&] { ui->click("row/a/check"); }},
      {"a duplicated id", [&] { app->selected.insert("dup"); }},
      {"select all", [&] { ui->click("tb/select_all"); }},
      {"untick after a bulk change", [&] { ui->click("row/b/check"); }},
      {"invert", [&] { ui->click("tb/invert"); }},
      {"header checkbox", [&] { ui->click("tbl/header_check"); }},
      {"header checkbox again", [&] { ui->click("tbl/header_check"); }},
      {"assigned", [&] { app->selected = {"a", "c", "claude", "elsewhere"}; }},
      {"search filter", [&] { app->search = "title a"; }},
      {"search cleared", [&] { app->search.clear(); }},
      {"scan result that prunes",
       [&] {
         // In the new result c is pinned and "new" appears, so a selected c must drop out of the
         // counts.
         SessionRecord now_pinned = row("c");
         now_pinned.pinned = true;
         rescan({row("a"), row("b"), row("dup"), row("dup"), now_pinned, row("new")});
       }},
      {"many single ticks", [&] {
         // Forty toggles of one id with no frame between them end with the id removed, since i =
         // 39 is odd.
         for (int i = 0; i < 40; ++i) {
           if (i % 2) app->selected.erase("new"); else app->selected.insert("new");
         }
       }},
      {"row delete", [&] { ui->click("row/b/delete"); }},
      {"select all again", [&] { ui->click("tb/select_all"); }},
      {"batch result that removes rows",
       [&] {
         // The result reports a with no message and b with "refused". busy is set first, as while
         // a batch runs.
         app->busy = true;
         app->result_tx.send(OperationResult{{{"a", std::nullopt}, {"b", std::string("refused")}}, false, AgentSource::Codex});
       }},
      {"restore adds a row",
       [&] {
         // restore_entry works on index 0, the stored entry, and must add its row to sessions.
         const std::size_t before = app->sessions.size();
         app->restore_entry(0);
         ASSERT_EQ(app->sessions.size(), before + 1);
       }},
      {"source switch keeps the lists apart", [&] { app->current_source = AgentSource::ClaudeCode; app->selected = {"claude"}; }},
      {"source back", [&] { app->current_source = AgentSource::Codex; app->selected = {"dup", "b"}; }},
      {"tab switch", [&] { ui->click("tb/tab/deleted"); }},
      {"tick a deleted entry", [&] { ui->click("row/" + key_of(app->deleted[0].manifest) + "/check"); }},
      {"tab back", [&] { ui->click("tb/tab/current"); }},
      {"clear", [&] { ui->click("tb/select_all"); ui->click("tb/clear"); }},
  };
  // After each step, two frames settle the view. The toolbar count, the header box and the
  // confirmation title are then compared with counts from freshly built lists.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    ui->frames(2);
    ui::ViewLists fresh;
    fresh.build(*app);
    const std::size_t k = ui::count_selected(fresh.view_ids, app->selected);
    const std::string view = app->view == ListView::Current ? "删除所选" : "恢复所选";
    EXPECT_EQ(ui->item("tb/bulk").text, fmt::format("{} ({})", view, k));
    EXPECT_EQ(ui->item("tbl/header_check").text, ui::all_selected(fresh.view_ids, app->selected) ? "checked" : "unchecked");
    EXPECT_EQ(ui->item("win/delete_confirm/title").text,
              fmt::format("删除 {} 个会话？", collect_actionable_selected(*app).size()));
    // builds and recounts are counters kept by the view's lists. Three frames with no change must
    // leave both as they were.
    const auto builds = ui::view_lists().builds();
    const auto recounts = ui::view_lists().recounts();
    ui->frames(3);
    EXPECT_EQ(ui::view_lists().builds(), builds);
    EXPECT_EQ(ui::view_lists().recounts(), recounts);
  }
}

// ---- row requests ----

TEST_F(UiTest, ARowDeleteReplacesTheWholeSelectionAndOpensTheConfirmation) {
  // The row's delete drops a, c and the unlisted x.
  rows({row("a"), row("b"), row("c")});
  app->selected = {"a", "c", "x"};
  ui->frames(2);
  ui->click("row/b/delete");
  EXPECT_EQ(app->selected, (std::set<std::string, std::less<>>{"b"}));
  EXPECT_TRUE(app->show_delete_confirm);
}

TEST_F(UiTest, DeleteConfirmationTextsCountAndBatch) {
  rows({row("a"), row("b"), row("hidden")});
  // The test runs with and without recovery copies. The last run leaves keep_recovery_copies false
  // for the batch below.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    app->settings.keep_recovery_copies = keep;
    // "hidden" is selected but the search hides it. The toolbar counts 1, while the confirmation
    // counts 2 because it counts every actionable selected id.
    app->selected = {"a", "hidden"};
    app->search = "title a";
    app->show_delete_confirm = true;
    ui->frames(3);
    EXPECT_EQ(ui->item("tb/bulk").text, keep ? "删除所选 (1)" : "永久删除 (1)");
    EXPECT_EQ(ui->item("win/delete_confirm/title").text, keep ? "删除 2 个会话？" : "永久删除 2 个会话？");
    EXPECT_EQ(ui->item("win/delete_confirm/sentence").text, keep ? "删除后可在“已删除”中恢复。" : "这些会话不会保留恢复副本。");
    EXPECT_EQ(ui->item("win/delete_confirm/confirm").text, keep ? "删除" : "永久删除");
    const auto& win = ui->item("win/delete_confirm");
    // The window keeps a fixed 420 × 145 content area, and its confirm button ends inside it.
    expect_fixed_window(win, 420, 145);
    EXPECT_LE(ui->item("win/delete_confirm/confirm").max.y, win.max.y);
  }
  // The title's count changes in one window.
  const ImVec2 before = ui->item("win/delete_confirm").min;
  // Only the count in the title changes, and the window's left edge must stay where it was.
  app->selected = {"a"};
  ui->frames(2);
  EXPECT_EQ(ui->item("win/delete_confirm/title").text, "永久删除 1 个会话？");
  EXPECT_EQ(ui->item("win/delete_confirm").min.x, before.x);

  app->selected = {"a", "hidden"};
  std::vector<BatchRequest> batches;
  // run_batch records the request instead of running it.
  app->services.run_batch = [&](BatchRequest r) { batches.push_back(std::move(r)); };
  ui->frames(1);
  // The click sets busy, closes the window, writes the status and starts progress at 0 of 2 before
  // any work runs. The work itself waits in spawned.
  ui->click("win/delete_confirm/confirm");
  EXPECT_TRUE(app->busy);
  EXPECT_FALSE(app->show_delete_confirm);
  EXPECT_EQ(app->status, "正在处理 2 个会话…");
  ASSERT_TRUE(app->progress);
  EXPECT_EQ(*app->progress, (ProgressUpdate{"", 0, 2, ProgressPhase::CheckingState}));
  ASSERT_EQ(f.fake->spawned.size(), 1u);
  // run_spawned runs the queued task, which hands the request to run_batch.
  f.fake->run_spawned();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].sessions.size(), 2u);
  // The sessions come in selection order, hidden included, and keep_copies false follows the
  // setting.
  EXPECT_EQ(batches[0].sessions[0].session_id, "a");
  EXPECT_EQ(batches[0].sessions[1].session_id, "hidden");
  EXPECT_EQ(batches[0].store_root, app->settings.codex);
  EXPECT_FALSE(batches[0].keep_copies);
  EXPECT_EQ(app->selected.size(), 2u);  // the confirmation leaves the selection alone
}

TEST_F(UiTest, DeleteConfirmationRefusalsInOrder) {
  // The root is unconfirmed and safe mode is on together, so the root is reported first.
  rows({row("a")});
  app->selected = {"a"};
  app->show_delete_confirm = true;
  app->settings.root_confirmed = false;
  app->safe_mode = true;
  ui->frames(3);
  // Busy is told last: the root and safe mode are reported while a batch runs too.
  click_with_busy(*ui, "win/delete_confirm/confirm", true);
  // The root refusal also opens the root window and leaves the confirmation open.
  EXPECT_EQ(app->status, "请先确认隔离根目录");
  EXPECT_TRUE(app->show_root_setup);
  EXPECT_TRUE(app->show_delete_confirm);

  app->settings.root_confirmed = true;
  app->show_root_setup = false;
  ui->frames(2);
  click_with_busy(*ui, "win/delete_confirm/confirm", true);
  EXPECT_EQ(app->status, "安全模式禁止删除操作");

  app->safe_mode = false;
  app->status.clear();
  ui->frames(2);
  // With the root and safe mode fine, a click during busy does nothing: there is no status and no
  // task, and the window stays open.
  click_with_busy(*ui, "win/delete_confirm/confirm", true);
  EXPECT_EQ(app->status, "");
  EXPECT_TRUE(app->show_delete_confirm);
  EXPECT_TRUE(f.fake->spawned.empty());

  // A failing spawn undoes busy and progress and reports the error text after a fixed prefix.
  f.fake->spawn_error = "Resource temporarily unavailable (os error 11)";
  ui->frames(2);
  ui->click("win/delete_confirm/confirm");
  EXPECT_FALSE(app->busy);
  EXPECT_FALSE(app->progress);
  EXPECT_EQ(app->status, "删除未开始：Resource temporarily unavailable (os error 11)");

  // With no actionable id, the confirm click just closes the window.
  app->selected = {"not-actionable"};
  app->show_delete_confirm = true;
  ui->frames(2);
  ui->click("win/delete_confirm/confirm");
  EXPECT_FALSE(app->show_delete_confirm);
  ui->click("tb/select_all");
  app->show_delete_confirm = true;
  ui->frames(3);
  // The cancel button closes the window with nothing started.
  ui->click("win/delete_confirm/cancel");
  EXPECT_FALSE(app->show_delete_confirm);
}

TEST_F(UiTest, RowRestoreRunsOnceAfterTheTable) {
  // There are three deleted entries, and the restore is asked for the middle one.
  Manifest m1 = make_manifest(AgentSource::Codex, "one", 1);
  Manifest m2 = make_manifest(AgentSource::Codex, "two", 2);
  Manifest m3 = make_manifest(AgentSource::Codex, "three", 3);
  deleted({m1, m2, m3});
  // When the restore runs, the table's last row has been drawn in full.
  std::vector<bool> table_done;
  // The fake restore records whether the last row's purge button, its last item, was already drawn
  // when the restore ran.
  f.fake->restore = [&](const fs::path&, const Manifest& m) -> QResult<Manifest> {
    table_done.push_back(ui->has("row/" + key_of(m3) + "/purge"));
    Manifest out = m;
    out.state = ManifestState::Restored;
    return out;
  };
  ui->frames(2);
  ui->click("row/" + key_of(m2) + "/restore");
  // The restore ran exactly once, and only after the whole table was drawn.
  EXPECT_EQ(table_done, (std::vector<bool>{true}));
  ASSERT_EQ(f.fake->restore_calls.size(), 1u);
  EXPECT_EQ(f.fake->restore_calls[0].second.session_id, "two");
  // The returned manifest replaces the entry's own.
  EXPECT_EQ(app->deleted[1].manifest.state, ManifestState::Restored);
}

TEST_F(UiTest, BulkRestoreRestoresListedSelectedEntriesInListOrderThenClearsAll) {
  Manifest a = make_manifest(AgentSource::Codex, "alpha", 1);
  Manifest b = make_manifest(AgentSource::Codex, "beta", 2);
  Manifest hidden = make_manifest(AgentSource::Codex, "zzz", 3);
  // Titles equal the session ids, so the search "A" matches alpha and beta but not zzz.
  for (Manifest* m : {&a, &b, &hidden}) {
    m->title = m->session_id;
    m->project_label = "x";
  }
  deleted({a, b, hidden});
  // The set orders keys by their text, not by the list, and "other-view-key" names no entry.
  app->selected = {key_of(b), key_of(a), key_of(hidden), "other-view-key"};
  app->search = "A";  // lists alpha and beta
  ui->frames(2);
  EXPECT_EQ(ui->item("tb/bulk").text, "恢复所选 (2)");
  EXPECT_EQ(ui->hover_text_of("tb/bulk"), "将所选会话恢复到原位置");
  ui->click("tb/bulk");
  // There are two restores in list order, alpha before beta. Afterwards the whole selection is
  // cleared, hidden and unknown keys included, and the hidden entry is untouched.
  ASSERT_EQ(f.fake->restore_calls.size(), 2u);
  EXPECT_EQ(f.fake->restore_calls[0].second.session_id, "alpha");
  EXPECT_EQ(f.fake->restore_calls[1].second.session_id, "beta");
  EXPECT_TRUE(app->selected.empty());
  EXPECT_EQ(app->deleted[2].manifest.state, ManifestState::Quarantined);
}

TEST_F(UiTest, PurgeConfirmation) {
  // The entry is untitled, so the caption uses the first eight characters of its id.
  Manifest m = make_manifest(AgentSource::Codex, "019c9612-a22c-77d3-a924-4d85d3c1daf8", 1);
  m.title.clear();
  deleted({m});
  std::vector<Manifest> purged;
  app->services.purge = [&](const fs::path&, const Manifest& in) -> QResult<Manifest> {
    purged.push_back(in);
    Manifest out = in;
    out.state = ManifestState::Purged;
    return out;
  };
  ui->frames(2);
  ui->click("row/" + key_of(m) + "/purge");
  ASSERT_TRUE(app->pending_purge);
  EXPECT_TRUE(purged.empty());  // the row only asks
  ui->frames(2);
  EXPECT_EQ(ui->item("win/purge_confirm/caption").text, "会话 019c9612");
  EXPECT_EQ(ui->item("win/purge_confirm/warning").text, "此操作无法恢复。");

  // The whole window is seen: its fixed content area, the buttons inside it.
  const auto& win = ui->item("win/purge_confirm");
  // The window keeps a fixed 420 × 175 content area, with the confirm button inside it.
  expect_fixed_window(win, 420, 175);
  EXPECT_LE(ui->item("win/purge_confirm/confirm").max.y, win.max.y);

  // Busy first (nothing at all), then the root, then safe mode; the window stays open.
  struct Refusal {
    // Each refusal gives the flags for one click and the status and root window expected after it.
    const char* name;
    bool busy, root, safe;
    const char* status;
    bool root_window;
  };
  // busy wins over everything and changes nothing, so the status stays "before". Then the root
  // refuses, opening its window, and then safe mode.
  const Refusal refusals[] = {
      {"busy", true, false, true, "before", false},
      {"no root", false, false, true, "请先确认隔离根目录", true},
      {"safe mode", false, true, true, "安全模式禁止永久删除", false},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    app->settings.root_confirmed = r.root;
    app->safe_mode = r.safe;
    app->status = "before";
    app->show_root_setup = false;
    ui->frames(2);
    // busy is set only for the release frame, so the earlier frames draw the window as usable.
    click_with_busy(*ui, "win/purge_confirm/confirm", r.busy);
    EXPECT_EQ(app->status, r.status);
    EXPECT_EQ(app->show_root_setup, r.root_window);
    EXPECT_TRUE(purged.empty());
    EXPECT_TRUE(app->pending_purge);
  }
  app->busy = false;
  app->settings.root_confirmed = true;
  app->safe_mode = false;
  app->show_root_setup = false;
  ui->frames(2);
  // With every flag clear the purge runs once, the entry becomes Purged and the window closes.
  ui->click("win/purge_confirm/confirm");
  ASSERT_EQ(purged.size(), 1u);
  EXPECT_EQ(app->deleted[0].manifest.state, ManifestState::Purged);
  EXPECT_EQ(app->status, "会话 019c9612 的隔离内容已永久删除");
  EXPECT_FALSE(app->pending_purge);

  // A reload that puts another entry at the index closes the window without acting.
  Manifest fresh = make_manifest(AgentSource::Codex, "fresh", 2);
  deleted({m});
  // pending_purge keeps both the index and the operation id.
  app->pending_purge = PendingPurge{0, m.operation_id};
  ui->frames(2);
  EXPECT_TRUE(ui->has("win/purge_confirm"));
  // Inserting fresh at the front puts it at index 0. Its operation id differs from the pending
  // one, so the window closes and no purge runs.
  app->deleted.insert(app->deleted.begin(), DeletedRecord{fresh, f.data_root()});
  ui->frames(2);
  EXPECT_FALSE(ui->has("win/purge_confirm"));
  EXPECT_FALSE(app->pending_purge);
  EXPECT_EQ(purged.size(), 1u);
}

// ---- menus, source toolbar ----

TEST_F(UiTest, QuitWhileBusyIsRefusedByTheNextFramesGuard) {
  // The test presses and releases the quit entry in separate frames while busy is set.
  app->busy = true;
  ui->frames(2);
  ui->click("menu/文件");
  ui->hover("menu/文件/退出");
  ImGui::GetIO().MouseDown[0] = true;
  ui->frame();
  ImGui::GetIO().MouseDown[0] = false;
  FrameOutput out = ui->frame();
  // The menu entry only asks to close. The guard runs in the next frame, when close_requested is
  // passed back in.
  EXPECT_TRUE(out.close);
  FrameInput close;
  close.close_requested = true;
  out = ui->frame(close);
  EXPECT_TRUE(out.cancel_close);
  EXPECT_EQ(app->status, "安全事务完成前暂不能退出");
}

TEST_F(UiTest, MenuEntriesOpenTheirWindowsAndQuitCloses) {
  // This draft is never saved, and opening the settings from the menu replaces it with the saved
  // settings.
  app->settings_draft.claude = "/unsaved";
  ui->frames(2);
  ui->click("menu/选项");
  ui->click("menu/选项/删除与存储设置…");
  EXPECT_TRUE(app->show_settings);
  EXPECT_EQ(app->settings_draft, app->settings);
  ui->click("menu/帮助");
  ui->click("menu/帮助/关于 Kestrove");
  EXPECT_TRUE(app->show_about);
  ui->click("menu/文件");
  ui->hover("menu/文件/退出");
  ImGui::GetIO().MouseDown[0] = true;
  ui->frame();
  ImGui::GetIO().MouseDown[0] = false;
  EXPECT_TRUE(ui->frame().close);
  FrameInput close;
  close.close_requested = true;
  EXPECT_FALSE(ui->frame(close).cancel_close);  // not busy: the close goes through
}

TEST_F(UiTest, RescanMenuAndScanButtonFollowOnlyTheCurrentSourcesScan) {
  ui->frames(2);
  ui->click("menu/文件");
  // The entry is enabled while no scan runs, and choosing it starts a Codex scan.
  EXPECT_TRUE(ui->item("menu/文件/重新扫描当前来源").enabled);
  ui->click("menu/文件/重新扫描当前来源");
  EXPECT_TRUE(app->scanning.count(AgentSource::Codex));
  ui->frames(1);
  EXPECT_EQ(ui->item("source/scan").text, "扫描中…");
  EXPECT_FALSE(ui->item("source/scan").enabled);
  const auto& scan = ui->item("source/scan");
  // While it shows the scanning text, the button keeps a width of at least 68 px and a height of
  // exactly 28 px.
  EXPECT_GE(scan.max.x - scan.min.x, 68);
  EXPECT_EQ(scan.max.y - scan.min.y, 28);
  ui->click("menu/文件");
  // While the current source scans, the menu entry is disabled too.
  EXPECT_FALSE(ui->item("menu/文件/重新扫描当前来源").enabled);
  ImGui::GetIO().MousePos = ImVec2(640, 700);
  ui->frames(2);

  // Another source's scan does not disable the button; F5 is bound to nothing.
  app->scanning = {AgentSource::ClaudeCode};
  f.fake->spawned.clear();
  ui->frames(2);
  EXPECT_EQ(ui->item("source/scan").text, "扫描");
  EXPECT_TRUE(ui->item("source/scan").enabled);
  ImGui::GetIO().KeysDown[294 /* GLFW_KEY_F5 */] = true;
  ui->frames(2);
  ImGui::GetIO().KeysDown[294] = false;
  // No task was spawned while the key was held.
  EXPECT_TRUE(f.fake->spawned.empty());
}

TEST_F(UiTest, SourceComboEntriesAndSwitch) {
  // Codex has two rows, Claude Code is scanning and Cursor was never scanned, and each entry's
  // text shows that state.
  rows({row("a"), row("b")});
  app->scanning = {AgentSource::ClaudeCode};
  app->selected = {"a"};
  ui->frames(2);
  // The combo is exactly 170 px wide.
  EXPECT_EQ(ui->item("source/combo").max.x - ui->item("source/combo").min.x, 170);
  ui->click("source/combo");
  EXPECT_EQ(ui->item("source/combo/ChatGPT / Codex").text, "ChatGPT / Codex  (2)");
  EXPECT_EQ(ui->item("source/combo/Claude Code").text, "Claude Code  (扫描中)");
  EXPECT_EQ(ui->item("source/combo/Cursor").text, "Cursor  (未扫描)");
  // The clock moves on first, so the check below sees the time of the switch, not an earlier
  // stamp.
  f.fake->advance(std::chrono::milliseconds(500));
  ui->click("source/combo/Cursor");
  EXPECT_EQ(app->current_source, AgentSource::Cursor);
  EXPECT_TRUE(app->selected.empty());
  // Switching clears the selection, stamps scan_started_at and starts a scan of the new source.
  EXPECT_EQ(app->scan_started_at, f.fake->now);
  EXPECT_TRUE(app->scanning.count(AgentSource::Cursor));
}

TEST_F(UiTest, SettingsButtonsResetTheDraft) {
  // This draft is never saved, and the settings button copies the saved settings over it.
  app->settings_draft.codex = "/elsewhere";
  ui->frames(2);
  EXPECT_EQ(ui->hover_text_of("source/settings"), "设置恢复副本及每个 Agent 的存储目录");
  ui->click("source/settings");
  EXPECT_TRUE(app->show_settings);
  EXPECT_EQ(app->settings_draft, app->settings);
}

// ---- settings windows ----

struct Pick {
  // Records one folder-dialog request: its title and its starting folder.
  std::string title;
  std::optional<fs::path> start;
};

TEST_F(UiTest, StorageSettingsRefusesRelativeOrEqualFoldersAndSaves) {
  std::vector<Pick> picks;
  FolderPick answer;
  // answering turns the lambda into the dialog service. answer starts default-constructed, which
  // the first pick takes as a cancel.
  app->services.open_folder_dialog = test::answering([&](std::string_view t, const std::optional<fs::path>& s) {
    picks.push_back({std::string(t), s});
    return answer;
  });
  app->show_settings = true;
  app->settings_draft = app->settings;
  ui->frames(3);
  const auto& win = ui->item("win/settings");
  // The window is 720 px wide, and each row's change button ends inside it.
  EXPECT_EQ(win.max.x - win.min.x, 720);
  for (const char* row : {"ChatGPT / Codex", "Claude Code", "Cursor"}) {
    const auto& b = ui->item(fmt::format("win/settings/{}/change", row));
    EXPECT_LE(b.max.y, win.max.y);
  }

  // Cancel at the picker changes nothing; a pick on the Cursor row changes only Cursor's folder.
  ui->click("win/settings/Cursor/change");
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].title, "选择 Cursor 隔离目录");
  // The picker starts in Cursor's saved folder, and the cancel leaves the draft as the settings.
  EXPECT_EQ(picks[0].start, app->settings.cursor);
  EXPECT_EQ(app->settings_draft, app->settings);
  answer = FolderPick::chosen(f.home.root() / "picked");
  ui->click("win/settings/Cursor/change");
  EXPECT_EQ(app->settings_draft.cursor, f.home.root() / "picked");
  EXPECT_EQ(app->settings_draft.codex, app->settings.codex);

  const fs::path a = f.home.root() / "a";
  // There are three refusals: a relative folder, two folders equal once a trailing slash is
  // dropped, and two equal once "./" is resolved.
  const std::vector<std::tuple<fs::path, fs::path, fs::path>> refused = {
      {"relative", a / "x", a / "y"},
      {a / "x", a / "x/", a / "y"},
      {a / "x", a / "y", a / "./x"},
  };
  // Each time the same status is written and the window stays open.
  for (const auto& [codex, claude, cursor] : refused) {
    app->settings_draft.codex = codex;
    app->settings_draft.claude = claude;
    app->settings_draft.cursor = cursor;
    app->status.clear();
    ui->click("win/settings/save");
    EXPECT_EQ(app->status, "设置未保存：三个目录必须是不同的绝对路径") << codex << " " << claude << " " << cursor;
    EXPECT_TRUE(app->show_settings);
  }

  // for_root derives the three folders under a. Saving also confirms the root and stores the
  // copies choice.
  app->settings_draft = AppSettings::for_root(a);
  app->settings_draft.keep_recovery_copies = false;
  ui->click("win/settings/save");
  EXPECT_EQ(app->status, "隔离存储位置已保存");
  EXPECT_FALSE(app->show_settings);
  EXPECT_EQ(app->settings.codex, a / "chatgpt-codex");
  EXPECT_TRUE(app->settings.root_confirmed);
  EXPECT_FALSE(app->settings.keep_recovery_copies);
}

TEST_F(UiTest, StorageSettingsRootPickKeepsTheCopiesChoiceAndRecommendedResetsIt) {
  std::vector<Pick> picks;
  app->services.open_folder_dialog = test::answering([&](std::string_view t, const std::optional<fs::path>& s) {
    picks.push_back({std::string(t), s});
    return FolderPick::chosen(f.home.root() / "root");
  });
  app->show_settings = true;
  app->settings_draft = app->settings;
  ui->frames(3);
  // Turning recovery copies off shows a note.
  ui->click("win/settings/keep");
  EXPECT_FALSE(app->settings_draft.keep_recovery_copies);
  EXPECT_EQ(ui->item("win/settings/keep_note").text, "关闭后，新删除的会话将永久删除，不进入“已删除”。");
  ui->click("win/settings/choose_root");
  // The root picker starts with no folder, and a pick rewrites all three folders under the chosen
  // root.
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].title, "选择隔离根目录");
  EXPECT_FALSE(picks[0].start);
  EXPECT_EQ(app->settings_draft.claude, f.home.root() / "root" / "claude-code");
  // The copies choice survives the root pick; only "recommended" sets it back to true.
  EXPECT_FALSE(app->settings_draft.keep_recovery_copies);
  ui->click("win/settings/recommended");
  EXPECT_TRUE(app->settings_draft.keep_recovery_copies);
  EXPECT_TRUE(app->show_settings);
  // Cancel throws the draft away.
  ui->click("win/settings/cancel");
  EXPECT_FALSE(app->show_settings);
  EXPECT_EQ(app->settings_draft, app->settings);
}

TEST_F(UiTest, FirstRunRootWindow) {
  std::vector<Pick> picks;
  app->services.open_folder_dialog = test::answering([&](std::string_view t, const std::optional<fs::path>& s) {
    picks.push_back({std::string(t), s});
    return FolderPick::cancelled();
  });
  // The stored keep_recovery_copies is false, and continuing must turn it back on.
  app->settings.root_confirmed = false;
  app->settings.keep_recovery_copies = false;
  app->show_root_setup = true;
  app->root_choice_made = false;
  app->root_text = "\xE3\x80\x80" + (f.home.root() / "chosen").native() + "\xC2\xA0";  // U+3000 ... U+00A0
  ui->frames(3);
  // The window is 620 px wide, and continue stays disabled until a choice is made.
  EXPECT_EQ(ui->item("win/root_setup").max.x - ui->item("win/root_setup").min.x, 620);
  EXPECT_FALSE(ui->item("win/root_setup/continue").enabled);
  EXPECT_EQ(ui->item("win/root_setup/choice_caption").text, "推荐位置");
  ui->click("win/root_setup/choose");
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].title, "选择 Kestrove 隔离根目录");
  // The picker starts in the typed root, trimmed of the U+3000 and U+00A0 around it.
  EXPECT_EQ(picks[0].start, f.home.root() / "chosen");
  EXPECT_FALSE(app->root_choice_made);  // cancelled

  app->root_choice_made = true;
  ui->frames(2);
  EXPECT_EQ(ui->item("win/root_setup/choice_caption").text, "已选择");
  ASSERT_TRUE(ui->item("win/root_setup/continue").enabled);
  // continue derives the folders from the trimmed text, confirms the root, turns copies on and
  // copies the settings into the draft. No folder is created.
  ui->click("win/root_setup/continue");
  EXPECT_FALSE(app->show_root_setup);
  EXPECT_EQ(app->status, "隔离根目录已设置；目录将在首次删除时创建");
  EXPECT_EQ(app->settings.codex, f.home.root() / "chosen" / "chatgpt-codex");
  EXPECT_TRUE(app->settings.root_confirmed);
  EXPECT_TRUE(app->settings.keep_recovery_copies);
  EXPECT_EQ(app->settings_draft, app->settings);
  EXPECT_FALSE(fs::exists(f.home.root() / "chosen"));  // nothing is created yet
}

TEST_F(UiTest, FirstRunRootSaveFailureKeepsTheWindow) {
  app->settings.root_confirmed = false;
  app->show_root_setup = true;
  ui->frames(3);
  // recommended marks a choice as made.
  ui->click("win/root_setup/recommended");
  EXPECT_TRUE(app->root_choice_made);
  // A folder where settings.json belongs makes the rename fail.
  auto path = settings_path();
  ASSERT_TRUE(path);
  // A folder with a child at the settings path makes the save fail.
  fs::create_directories(*path / "x");
  ui->click("win/root_setup/continue");
  // The window stays, and the status starts with the save-failure prefix.
  EXPECT_TRUE(app->show_root_setup);
  EXPECT_TRUE(app->status.starts_with("根目录设置保存失败：")) << app->status;
}

TEST_F(UiTest, AFolderPickWithoutADialogProgramSaysSoAndChangesNothing) {
  struct Case {
    const char* button;
    bool first_run;
  };
  // The same NoDialog answer is tried from the first-run window, the root pick and a folder row.
  const Case cases[] = {{"win/root_setup/choose", true},
                        {"win/settings/choose_root", false},
                        {"win/settings/Claude Code/change", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    FolderPick answer = FolderPick::no_dialog();
    app->services.open_folder_dialog = test::answering([&](std::string_view, const std::optional<fs::path>&) { return answer; });
    // Each case opens only its own window: the first-run one with the root unconfirmed, the others
    // with the settings open.
    app->settings.root_confirmed = !c.first_run;
    app->show_root_setup = c.first_run;
    app->root_choice_made = false;
    app->show_settings = !c.first_run;
    app->settings_draft = app->settings;
    app->status.clear();
    ui->frames(3);
    ui->click(c.button);
    EXPECT_EQ(app->status, "无法打开文件夹选择窗口：需要 zenity 或 kdialog");
    EXPECT_FALSE(app->root_choice_made);
    EXPECT_EQ(app->settings_draft, app->settings);
    // The window that asked stays open.
    EXPECT_EQ(c.first_run ? app->show_root_setup : app->show_settings, true);
    // A cancel stays silent.
    answer = FolderPick::cancelled();
    app->status.clear();
    ui->click(c.button);
    EXPECT_EQ(app->status, "");
    // Both windows are closed before the next case.
    app->show_root_setup = app->show_settings = false;
    ui->frames(2);
  }
}

// A stand-in zenity first on PATH that waits until the test lets it answer (10 s at most), then
// prints a folder.
struct SlowZenity {
  // dir holds the script and goes first on PATH. go is the file the script waits for, and old_path
  // is put back on destruction.
  fs::path dir;
  fs::path go;
  std::string old_path;
  SlowZenity(const fs::path& root, const fs::path& answer) : dir(root / "bin"), go(root / "go") {
    fs::create_directories(dir);
    std::ofstream s(dir / "zenity");
    // The script checks for go every 0.02 s, at most 500 times (10 s), and then prints the folder.
    s << "#!/bin/sh\ni=0\nwhile [ ! -e '" << go.native() << "' ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i + 1)); done\n"
      << "printf '%s\\n' '" << answer.native() << "'\n";
    s.close();
    fs::permissions(dir / "zenity", fs::perms::owner_all);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The bin folder is put in front of the old PATH, so this zenity is found before any other.
    setenv("PATH", (dir.native() + ":" + old_path).c_str(), 1);
  }
  ~SlowZenity() {
    std::ofstream(go.native()).put('\n');  // a dialog a failed test left open ends too
    setenv("PATH", old_path.c_str(), 1);
  }
  // Creating go lets the script print its answer.
  void answer() { std::ofstream(go.native()).put('\n'); }
};

TEST_F(UiTest, TheWindowIsDrawnWhileTheFolderDialogRunsAndTakesNoInputUntilItCloses) {
  const fs::path picked = f.home.root() / "picked";
  fs::create_directories(picked);
  SlowZenity zenity(f.home.root(), picked);
  // The app uses the real dialog launcher, so the script runs as a child process.
  app->services.open_folder_dialog = open_folder_dialog;  // the real dialog process
  rows({row("s1")});
  app->show_settings = true;
  app->settings_draft = app->settings;
  ui->frames(3);
  const AppSettings draft = app->settings_draft;

  // The click comes back while the dialog is open; the frames go on, each asking for the next.
  ui->click("win/settings/Cursor/change");
  // The click returns at once, with folder_dialog holding the running dialog and the draft
  // unchanged.
  ASSERT_TRUE(app->folder_dialog);
  EXPECT_EQ(app->settings_draft, draft);
  // While the dialog runs, each frame asks to be drawn again after 100 ms, so the answer keeps
  // being polled.
  EXPECT_EQ(ui->frame().repaint_after, std::chrono::milliseconds(100));

  // Nothing under the dialog takes input: the window's buttons, a row's box, the search field.
  for (const char* key : {"win/settings/save", "win/settings/keep", "win/settings/cancel", "row/s1/check",
                          "source/settings", "tb/tab/deleted"}) {
    SCOPED_TRACE(key);
    ui->click(key);
  }
  ui->type("tb/search", "s1");
  EXPECT_TRUE(app->folder_dialog);
  EXPECT_TRUE(app->show_settings);
  EXPECT_EQ(app->settings_draft, draft);
  EXPECT_EQ(app->status, "");
  EXPECT_TRUE(app->selected.empty());
  EXPECT_EQ(app->view, ListView::Current);
  EXPECT_EQ(app->search, "");
  // A second pick while one is open opens nothing.
  app->open_folder_dialog(FolderTarget::DraftRoot, AgentSource::Codex, "x", std::nullopt);
  // The running dialog's target is still the Cursor folder's, so the root pick just requested was
  // not opened.
  EXPECT_EQ(app->folder_dialog->target, FolderTarget::DraftFolder);

  zenity.answer();
  // Frames run every 5 ms, up to 2000 times, until the answer ends the dialog.
  for (int i = 0; i < 2000 && app->folder_dialog; ++i) {
    ui->frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(app->folder_dialog);
  // The answer changed only Cursor's folder, and no further repaint is asked for.
  EXPECT_EQ(app->settings_draft.cursor, picked);
  EXPECT_EQ(app->settings_draft.codex, draft.codex);
  EXPECT_FALSE(ui->frame().repaint_after);

  // Input acts again once it has closed.
  ui->frames(2);
  ui->click("row/s1/check");
  EXPECT_TRUE(app->selected.contains("s1"));
  ui->click("win/settings/cancel");
  EXPECT_FALSE(app->show_settings);
}

// ---- progress and About ----

TEST_F(UiTest, ProgressWindowTexts) {
  app->busy = true;
  // The label is 60 characters long and the phase is CommittingDeletion.
  app->progress = ProgressUpdate{std::string(60, 'x'), 2, 3, ProgressPhase::CommittingDeletion};
  ui->frames(3);
  EXPECT_EQ(ui->item("win/progress/phase").text, "正在提交删除事务…");
  EXPECT_EQ(ui->item("win/progress/count").text, "已完成 2 / 3  (67%)");
  // The label is cut to 48 characters, 47 plus the ellipsis, with the full text on hover.
  EXPECT_EQ(ui->item("win/progress/label").text, std::string(47, 'x') + "…");
  EXPECT_EQ(ui->hover_text_of("win/progress/label"), std::string(60, 'x'));
  // The bar is 380 px wide in a 440 × 180 content area, and the warning ends inside it.
  EXPECT_EQ(ui->item("win/progress/bar").max.x - ui->item("win/progress/bar").min.x, 380);
  expect_fixed_window(ui->item("win/progress"), 440, 180);
  EXPECT_LE(ui->item("win/progress/warning").max.y, ui->item("win/progress").max.y);
  // A count past its total reads 167% (5/3), unclamped, while the bar's recorded text is 1. An
  // empty label draws no label item.
  app->progress = ProgressUpdate{"", 5, 3, ProgressPhase::UpdatingList};
  ui->frames(1);
  EXPECT_EQ(ui->item("win/progress/count").text, "已完成 5 / 3  (167%)");
  EXPECT_EQ(ui->item("win/progress/bar").text, "1");
  EXPECT_FALSE(ui->has("win/progress/label"));
  // With no progress at all, the window shows 0 of 1 and the first phase.
  app->progress.reset();
  ui->frames(1);
  EXPECT_EQ(ui->item("win/progress/count").text, "已完成 0 / 1  (0%)");
  EXPECT_EQ(ui->item("win/progress/phase").text, "正在检查运行状态和锁定会话…");
}

TEST_F(UiTest, AboutWindowClosesByItsButton) {
  app->show_about = true;
  ui->frames(3);
  const auto& win = ui->item("win/about");
  expect_fixed_window(win, 480, 245);
  EXPECT_LE(ui->item("win/about/close").max.y, win.max.y);
  EXPECT_EQ(ui->item("win/about/版本").text, "0.7.9");
  ui->click("win/about/close");
  EXPECT_FALSE(app->show_about);
}

// ---- colours: what the frame draws ----

// A colour drawn for an item (its text, stroke or badge), or the fill under the item's centre.
struct Look {
  // key names the item, kind chooses drawn colour or fill, and rgb is the colour without alpha.
  std::string key;
  enum Kind { Drawn, Fill } kind;
  std::uint32_t rgb;
};

void expect_looks(UiDriver& ui, const std::vector<Look>& looks) {
  // A Drawn look needs the colour somewhere in the item, while a Fill look reads the colour under
  // the item's centre.
  for (const Look& l : looks) {
    SCOPED_TRACE(l.key);
    if (l.kind == Look::Drawn) {
      EXPECT_TRUE(ui.drawn_in(l.key, l.rgb)) << std::hex << l.rgb;
    } else {
      const auto& i = ui.item(l.key);
      EXPECT_EQ(ui.fill_at(ImVec2((i.min.x + i.max.x) / 2, (i.min.y + i.max.y) / 2)), std::optional(l.rgb)) << std::hex << l.rgb;
    }
  }
}

TEST_F(UiTest, ColoursOfTheRowsAndTheToolbars) {
  SessionRecord pinned = row("p");
  pinned.pinned = true;
  SessionRecord active = row("a");
  active.protection = ProtectionState::Active;
  SessionRecord unverified = row("u");
  unverified.protection = ProtectionState::Unverified;
  rows({row("r"), pinned, active, unverified});
  app->selected = {"r"};
  app->status = "ready";
  // park_pointer leaves nothing hovered, so the colours are the ones at rest.
  ui->park_pointer();
  expect_looks(*ui, {
                        {"row/r/delete", Look::Drawn, 0x2666AE},
                        {"row/r/badge1", Look::Drawn, 0x22915B},
                        {"row/r/badge1", Look::Drawn, 0xFFFFFF},
                        {"row/p/badge0", Look::Drawn, 0x2D66AE},
                        {"row/a/badge2", Look::Drawn, 0xCA8423},
                        {"row/u/badge3", Look::Drawn, 0x848B95},
                        {"row/r/time", Look::Fill, 0xF7F8FA},  // the first row is striped
                        {"row/p/time", Look::Fill, 0xFAFBFC},  // the second shows the panel
                        {"header/1", Look::Drawn, 0x474E58},
                        {"header/1", Look::Fill, 0xEFF2F6},
                        {"tb/bulk", Look::Fill, 0x2468B4},
                        {"tb/bulk", Look::Drawn, 0xFFFFFF},
                        {"tb/tab/current", Look::Fill, 0x2D72BE},
                        {"tb/tab/current", Look::Drawn, 0xFFFFFF},
                        {"status/text", Look::Drawn, 0x23272D},
                        {"menu/version", Look::Fill, 0xFAFBFC},
                        {"source/scan", Look::Fill, 0xF5F7F9},  // a widget at rest
                        {"source/scan", Look::Drawn, 0xCCD1D8},
                        {"tb/search", Look::Fill, 0xFFFFFF},
                    });
  // The band under the menu bar, the view strip's white fill inside its border.
  const auto& band = ui->item("band");
  // The fill is sampled 2 px inside the band's left edge.
  EXPECT_EQ(ui->fill_at(ImVec2(band.min.x + 2, (band.min.y + band.max.y) / 2)), std::optional(0xF6F8FBu));
  const auto& tab = ui->item("tb/tab/current");
  // 3 px left of the current tab lies the strip's white fill.
  EXPECT_EQ(ui->fill_at(ImVec2(tab.min.x - 3, (tab.min.y + tab.max.y) / 2)), std::optional(0xFFFFFFu));
  // A border of this colour is drawn between the band and the tab strip, across the window's
  // width.
  EXPECT_TRUE(ui->drawn_in(ImVec2(0, band.max.y), ImVec2(1280, tab.min.y), 0xDADEE4));
  // A hovered button: the hover fill and its outline.
  ui->hover("source/scan");
  // Hovered, the same button changes both its fill and its outline.
  expect_looks(*ui, {{"source/scan", Look::Fill, 0xE8EFF8}, {"source/scan", Look::Drawn, 0x5C8BBE}});

  // A pinned stored entry and a purging entry show the deleted view's badges.
  Manifest stored = make_manifest(AgentSource::Codex, "q", 1);
  stored.pinned = true;
  Manifest purging = make_manifest(AgentSource::Codex, "g", 2);
  purging.state = ManifestState::Purging;
  deleted({stored, purging});
  ui->park_pointer();
  const std::string q = "row/" + key_of(stored);
  expect_looks(*ui, {
                        {q + "/restore", Look::Drawn, 0x2666AE},
                        {q + "/purge", Look::Drawn, 0xB14137},
                        {q + "/badge5", Look::Drawn, 0x2D70B8},
                        {q + "/badge0", Look::Drawn, 0x2D66AE},
                        {"row/" + key_of(purging) + "/badge2", Look::Drawn, 0xCA8423},
                    });

  app->deleted.clear();
  ui->frames(2);
  // These are the empty deleted view's title and hint colours.
  expect_looks(*ui, {{"empty/title", Look::Drawn, 0x414750}, {"empty/hint", Look::Drawn, 0x70767E}});
}

TEST_F(UiTest, ColoursOfTheWindows) {
  // Each window is opened alone with the pointer parked, and closed again before the next.
  rows({row("a")});
  app->selected = {"a"};
  app->show_delete_confirm = true;
  ui->park_pointer();
  expect_looks(*ui, {
                        {"win/delete_confirm/sentence", Look::Drawn, 0x4B525C},
                        {"win/delete_confirm/sentence", Look::Fill, 0xFFFFFF},
                        {"win/delete_confirm/confirm", Look::Fill, 0xBE3F36},
                        {"win/delete_confirm/confirm", Look::Drawn, 0xFFFFFF},
                        {"win/delete_confirm", Look::Drawn, 0xBCC2CA},
                    });
  app->show_delete_confirm = false;

  Manifest m = make_manifest(AgentSource::Codex, "s", 1);
  deleted({m});
  app->pending_purge = PendingPurge{0, m.operation_id};
  ui->park_pointer();
  expect_looks(*ui, {{"win/purge_confirm/warning", Look::Drawn, 0xB14137}, {"win/purge_confirm/confirm", Look::Fill, 0xBE3F36}});
  app->pending_purge.reset();

  app->show_about = true;
  ui->park_pointer();
  expect_looks(*ui, {
                        {"win/about/ks", Look::Fill, 0x2468B4},
                        {"win/about/ks", Look::Drawn, 0xFFFFFF},
                        {"win/about/name", Look::Drawn, 0x2A303A},
                        {"win/about/tagline", Look::Drawn, 0x69707A},
                        {"win/about/rights", Look::Drawn, 0x7D838C},
                    });
  // The left column's captions stand left of their values.
  const auto& version = ui->item("win/about/版本");
  // The area from the window's left edge to the version value holds the caption colour.
  EXPECT_TRUE(ui->drawn_in(ImVec2(ui->item("win/about").min.x, version.min.y), ImVec2(version.min.x, version.max.y), 0x6E757F));
  app->show_about = false;

  app->show_root_setup = true;
  app->root_choice_made = true;
  app->root_text = (f.home.root() / "chosen").native();
  ui->park_pointer();
  expect_looks(*ui, {
                        {"win/root_setup/glyph", Look::Drawn, 0x2D72BE},
                        {"win/root_setup/choice", Look::Fill, 0xF7F9FC},
                        {"win/root_setup/local_only", Look::Drawn, 0x2A7050},
                        {"win/root_setup/continue", Look::Fill, 0x2468B4},
                        {"win/root_setup/continue", Look::Drawn, 0xFFFFFF},
                    });
  const auto& caption = ui->item("win/root_setup/choice_caption");
  // A 16 × 13 area above and left of the caption holds the choice frame's border colour.
  EXPECT_TRUE(ui->drawn_in(ImVec2(caption.min.x - 16, caption.min.y - 13), caption.min, 0xD3D9E0));
  app->show_root_setup = false;

  app->show_settings = true;
  app->settings_draft = app->settings;
  ui->park_pointer();
  expect_looks(*ui, {
                        {"win/settings/keep_note", Look::Fill, 0xF7F8FA},
                        {"win/settings/Claude Code/folder", Look::Drawn, 0x555B64},
                    });
  const auto& keep = ui->item("win/settings/keep");
  // Likewise, a 14 × 12 area above and left of the keep box holds its frame's border.
  EXPECT_TRUE(ui->drawn_in(ImVec2(keep.min.x - 14, keep.min.y - 12), keep.min, 0xDCE0E5));
  app->show_settings = false;

  app->busy = true;
  app->progress = ProgressUpdate{"", 1, 1, ProgressPhase::UpdatingList};
  ui->park_pointer();
  // A full bar is filled with the accent colour.
  expect_looks(*ui, {{"win/progress/bar", Look::Fill, 0x2D72BE}});
}

// ---- virtual rows and layout ----

TEST_F(UiTest, OnlyVisibleRowsAreBuilt) {
  // With 10000 rows, only about a screenful is built each frame.
  std::vector<SessionRecord> many;
  for (int i = 0; i < 10000; ++i) many.push_back(row(fmt::format("s{:05}", i)));
  rows(std::move(many));
  ui->frames(2);
  const std::size_t drawn = ui->probe.count_prefix("row/");
  EXPECT_GT(drawn, 0u);
  EXPECT_LT(drawn / 8, 40u);  // about a screenful of rows, eight keys each
  const auto& r0 = ui->item("row/s00000/check");
  const auto& r1 = ui->item("row/s00001/check");
  // Rows are 40 px apart.
  EXPECT_EQ(r1.min.y - r0.min.y, 40);
  EXPECT_FALSE(ui->has("row/s09999/check"));
  // Scrolling by a huge negative amount reaches the end: the last row is built and the first is
  // not.
  ui->scroll("row/s00000/title", -1e6f);
  EXPECT_TRUE(ui->has("row/s09999/check"));
  EXPECT_FALSE(ui->has("row/s00000/check"));
  EXPECT_LT(ui->probe.count_prefix("row/") / 8, 40u);
}

TEST_F(UiTest, LayoutFacts) {
  rows({row("a")});
  ui->frames(2);
  const auto& search = ui->item("tb/search");
  // The search field is 300 × 28 and the band 42 tall; the header uses the 12 px font and the
  // status dot the 11 px font.
  EXPECT_EQ(search.max.x - search.min.x, 300);
  EXPECT_EQ(search.max.y - search.min.y, 28);
  const auto& band = ui->item("band");
  EXPECT_EQ(band.max.y - band.min.y, 42);
  EXPECT_EQ(ui->item("header/1").font_size, 12);
  EXPECT_EQ(ui->item("status/dot").font_size, 11);
  EXPECT_EQ(ui->item("menu/version").text, "Kestrove  0.7.9");
}

// The Parts' distances are gaps between items: no item spacing may be added to them.
TEST_F(UiTest, FrameMarginsAndTheEmptyStatesDistancesAreExact) {
  // There are 70 px from the strip to the empty title and 5 px from the title to the hint, with no
  // item spacing added.
  rows({});
  ui->frames(2);
  const auto& strip = ui->item("tb/strip");
  const auto& title = ui->item("empty/title");
  EXPECT_EQ(title.min.y - strip.max.y, 70);
  EXPECT_EQ(ui->item("empty/hint").min.y - title.max.y, 5);
  // The separator under the menu bar is the toolkit's: its line, then the item spacing.
  const auto& separator = ui->item("separator");
  EXPECT_EQ(separator.min.y, ImGui::GetFrameHeight());
  EXPECT_EQ(ui->item("band").min.y - separator.min.y, ImGui::GetStyle().ItemSpacing.y);

  app->settings.root_confirmed = false;
  app->show_root_setup = true;
  ui->frames(3);
  const auto& choice = ui->item("win/root_setup/choice_frame");
  // The caption sits 11 px below and 14 px right of the frame's top-left corner, and the frame
  // ends 11 px below the choice.
  EXPECT_EQ(ui->item("win/root_setup/choice_caption").min.y - choice.min.y, 11);
  EXPECT_EQ(ui->item("win/root_setup/choice_caption").min.x - choice.min.x, 14);
  EXPECT_EQ(choice.max.y - ui->item("win/root_setup/choice").max.y, 11);

  app->settings.root_confirmed = true;
  app->show_root_setup = false;
  app->show_settings = true;
  ui->frames(3);
  float last_bottom = 0;
  // Each folder row's frame keeps 9 px above its source and below its folder, and consecutive
  // frames are 5 px apart.
  for (const char* row : {"ChatGPT / Codex", "Claude Code", "Cursor"}) {
    SCOPED_TRACE(row);
    const auto& frame = ui->item(fmt::format("win/settings/{}/frame", row));
    EXPECT_EQ(ui->item(fmt::format("win/settings/{}/source", row)).min.y - frame.min.y, 9);
    EXPECT_EQ(frame.max.y - ui->item(fmt::format("win/settings/{}/folder", row)).max.y, 9);
    if (last_bottom > 0) {
      EXPECT_EQ(frame.min.y - last_bottom, 5);
    }
    last_bottom = frame.max.y;
  }
}

// The table with 7 columns drawn in the last frame (only one table is on screen at a time).
ImGuiTable* shown_table() {
  // This scans every table in the toolkit's pool for one with 7 columns that was active in the
  // current frame count.
  ImGuiContext& g = *GImGui;
  for (int n = 0; n < g.Tables.GetMapSize(); n++)
    if (ImGuiTable* t = g.Tables.TryGetMapData(n))
      if (t->ColumnsCount == 7 && t->LastFrameActive == g.FrameCount) return t;
  return nullptr;
}

// Drags the right border of a column of the shown table by dx, in ten steps.
void drag_border(UiDriver& ui, ImGuiTable* t, int column, float dx) {
  // The drag starts on the column's right border, 10 px below the table's top, in the header row.
  const float x = t->Columns[column].MaxX;
  const float y = t->OuterRect.Min.y + 10;
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(x, y);
  // Two frames with the pointer there let the border be hovered before the press.
  ui.frames(2);
  io.MouseDown[0] = true;
  ui.frames(2);
  // The pointer moves in ten steps of dx/10. The release is followed by three frames so the widths
  // settle.
  for (int step = 1; step <= 10; ++step) {
    io.MousePos = ImVec2(x + dx * static_cast<float>(step) / 10, y);
    ui.frame();
  }
  io.MouseDown[0] = false;
  ui.frames(3);
}

TEST_F(UiTest, ColumnWidthsStartAtTheirSizesAndDragsKeepTheMinimums) {
  // The two tables differ in columns 4 and 6 and in the header checkbox's hover text.
  struct Case {
    const char* name;
    bool deleted;
    std::array<const char*, 6> headers;  // columns 2 to 7
    std::array<float, 6> initial;        // columns 1 to 6
    std::array<float, 6> minimum;
    const char* all_hover;
  };
  // Both tables give their header texts, initial and minimum widths, and the header box's hover
  // text.
  const Case cases[] = {
      {"sessions", false, {"任务标题", "项目", "最后活动", "预估大小", "状态", "操作"}, {44, 330, 180, 110, 100, 110},
       {44, 160, 90, 85, 80, 95}, "选择或取消选择当前筛选结果中的全部可操作会话"},
      {"deleted", true, {"任务标题", "项目", "删除时间", "预估大小", "状态", "操作"}, {44, 330, 180, 125, 100, 95},
       {44, 160, 90, 105, 80, 85}, "选择或取消选择当前筛选结果中的全部已删除会话"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.deleted) {
      deleted({make_manifest(AgentSource::Codex, "a", 1), make_manifest(AgentSource::Codex, "b", 2)});
    } else {
      rows({row("a"), row("b")});
      app->view = ListView::Current;
    }
    ui->park_pointer();
    ui->frames(3);
    ImGuiTable* t = shown_table();
    ASSERT_NE(t, nullptr);
    // WidthRequest holds the initial widths of the first six columns, and the actions column gets
    // at least 230 px.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t->Columns[i].WidthRequest, c.initial[static_cast<std::size_t>(i)]) << i;
    EXPECT_GE(t->Columns[6].WidthGiven, 230);
    for (int i = 1; i < 7; ++i)
      EXPECT_EQ(ui->item(fmt::format("header/{}", i)).text, c.headers[static_cast<std::size_t>(i - 1)]) << i;
    // The size header sits at the right edge of its cell, the others at its left.
    EXPECT_GT(ui->item("header/4").min.x, t->Columns[4].MinX + 20);
    // Header 4 starts more than 20 px into its cell, and header 3 starts less than 20 px in.
    EXPECT_LT(ui->item("header/3").min.x, t->Columns[3].MinX + 20);

    // Dragging left by 300 px clamps each of columns 5, 3 and 1 at its minimum.
    for (int col : {5, 3, 1}) {
      drag_border(*ui, t, col, -300);
      EXPECT_EQ(t->Columns[col].WidthGiven, c.minimum[static_cast<std::size_t>(col)]) << col;
    }
    // Dragging the title 900 px to the right widens it past 700 px.
    drag_border(*ui, t, 1, 900);
    EXPECT_GT(t->Columns[1].WidthGiven, 700);
    EXPECT_GE(t->Columns[6].WidthGiven, 230);  // the actions keep their room; the table scrolls
    EXPECT_EQ(ui->hover_text_of("tbl/header_check"), c.all_hover);
  }
}

// Both tables with 30 rows, so they scroll down: the content is never wider than what the table
// shows, and the last row button of a row ends inside it, from 980 x 600 up.
TEST_F(UiTest, TablesThatScrollDownNeverScrollSidewaysAndShowTheRowButtons) {
  // Each table gets 30 rows, so both scroll down at every size tried.
  std::vector<SessionRecord> many;
  std::vector<Manifest> stored;
  for (int i = 0; i < 30; ++i) {
    many.push_back(row(fmt::format("s{:02}", i)));
    stored.push_back(make_manifest(AgentSource::Codex, fmt::format("d{:02}", i), i + 1));
  }
  rows(many);
  deleted(stored);
  const std::string first_deleted = "row/" + key_of(stored[0]) + "/purge";
  struct Case {
    ListView view;
    ImVec2 window;
  };
  // There are five pairs of window size and view. minimum[5] is 85, the lower of the two tables'
  // action-column minimums.
  const Case cases[] = {{ListView::Current, {1280, 760}}, {ListView::Current, {980, 600}},
                        {ListView::Current, {1100, 700}}, {ListView::Deleted, {1280, 760}},
                        {ListView::Deleted, {980, 600}}};
  const float minimum[] = {44, 160, 90, 85, 80, 85};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("view {} at {}", static_cast<int>(c.view), c.window.x));
    app->view = c.view;
    ImGui::GetIO().DisplaySize = c.window;
    ui->frames(3);
    ImGuiTable* t = shown_table();
    ASSERT_NE(t, nullptr);
    ImGuiWindow* inner = t->InnerWindow;
    // There is a vertical scrollbar but no horizontal one, because the content fits the table's
    // width.
    EXPECT_TRUE(inner->ScrollbarY);
    EXPECT_FALSE(inner->ScrollbarX);
    EXPECT_LE(inner->ContentSize.x, inner->InnerRect.GetWidth());
    const auto& purge = ui->item(c.view == ListView::Current ? "row/s00/purge" : first_deleted);
    // The first row's purge button ends inside both the table and the window.
    EXPECT_LE(purge.max.x, inner->InnerRect.Max.x);
    EXPECT_LE(purge.max.x, c.window.x);
    for (int i = 0; i < 6; ++i) EXPECT_GE(t->Columns[i].WidthGiven, minimum[i]) << i;
    EXPECT_GE(t->Columns[6].WidthGiven, 230);
  }
}

// Scrolled to its end, a table still shows its header row (names, the select-all box) on top.
TEST_F(UiTest, TheHeaderRowStaysInPlaceWhileTheRowsScroll) {
  std::vector<SessionRecord> many;
  std::vector<Manifest> stored;
  for (int i = 0; i < 40; ++i) {
    many.push_back(row(fmt::format("s{:02}", i)));
    stored.push_back(make_manifest(AgentSource::Codex, fmt::format("d{:02}", i), i + 1));
  }
  rows(many);
  deleted(stored);
  for (ListView view : {ListView::Current, ListView::Deleted}) {
    SCOPED_TRACE(static_cast<int>(view));
    app->view = view;
    ui->frames(3);
    ImGuiTable* t = shown_table();
    ASSERT_NE(t, nullptr);
    const float header_top = ui->item("tbl/header_check").min.y;
    const float title_top = ui->item("header/1").min.y;
    ImGui::SetScrollY(t->InnerWindow, 10000);  // to the end, as a drag of the bar would
    ui->frames(3);
    // The rows scrolled, yet the header items stay at the same y.
    ASSERT_GT(t->InnerWindow->Scroll.y, 0);
    EXPECT_EQ(ui->item("tbl/header_check").min.y, header_top);
    EXPECT_EQ(ui->item("header/1").min.y, title_top);
  }
}

TEST_F(UiTest, NarrowWindowsStartTheColumnsNarrowerAndAUsersWidthStays) {
  std::vector<SessionRecord> many;
  for (int i = 0; i < 30; ++i) many.push_back(row(fmt::format("s{:02}", i)));
  rows(many);
  // These are the sessions table's initial and minimum widths.
  const float initial[] = {44, 330, 180, 110, 100, 110};
  const float minimum[] = {44, 160, 90, 85, 80, 95};
  ImGuiIO& io = ImGui::GetIO();
  // At 980 × 600, columns 1 to 5 start below their initial widths but not below their minimums.
  io.DisplaySize = ImVec2(980, 600);
  ui->frames(3);
  ImGuiTable* t = shown_table();
  ASSERT_NE(t, nullptr);
  for (int i = 1; i < 6; ++i) {
    EXPECT_LT(t->Columns[i].WidthGiven, initial[i]) << i;
    EXPECT_GE(t->Columns[i].WidthGiven, minimum[i]) << i;
  }
  // A wider window gives the columns their initial widths back.
  io.DisplaySize = ImVec2(1280, 760);
  ui->frames(3);
  // At 1280 × 760, WidthRequest returns to the initial widths.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t->Columns[i].WidthRequest, initial[i]) << i;

  // The user's title width stays through a narrower window; the others still make room.
  drag_border(*ui, t, 1, 60);
  const float users = t->Columns[1].WidthGiven;
  // The 60 px drag took the title past 380 px.
  EXPECT_GT(users, 380);
  io.DisplaySize = ImVec2(980, 600);
  ui->frames(3);
  // The dragged width stays at 980 wide, and column 2 gives way instead.
  EXPECT_EQ(t->Columns[1].WidthGiven, users);
  EXPECT_LT(t->Columns[2].WidthGiven, initial[2]);
  io.DisplaySize = ImVec2(1600, 900);
  ui->frames(3);
  EXPECT_EQ(t->Columns[1].WidthGiven, users);
  // At 1600 wide, column 2 returns to its initial width while the title keeps the dragged one.
  EXPECT_EQ(t->Columns[2].WidthGiven, initial[2]);
}

// A title too long for its cell and for the window: its hover text wraps inside the window.
TEST_F(UiTest, ALongHoverTextWrapsInsideTheWindow) {
  SessionRecord long_title = row("long");
  long_title.title.clear();
  for (int i = 0; i < 60; ++i) long_title.title += fmt::format("word{} ", i);
  long_title.title += std::string(300, 'x');  // one word wider than the window
  // The title is 60 short words followed by one word 300 characters long.
  rows({long_title});
  for (float width : {1280.0f, 980.0f}) {
    SCOPED_TRACE(width);
    ImGui::GetIO().DisplaySize = ImVec2(width, 700);
    ui->frames(2);
    EXPECT_EQ(ui->hover_text_of("row/long/title"), long_title.title);
    ui->frames(1);
    // "##Tooltip_00" is the toolkit's name for the first tooltip window, which must lie within the
    // window's width.
    ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tip, nullptr);
    ASSERT_TRUE(tip->Active);
    EXPECT_GE(tip->Pos.x, 0);
    EXPECT_LE(tip->Pos.x + tip->Size.x, width);
    EXPECT_GT(tip->Size.y, 3 * ImGui::GetTextLineHeight());  // wrapped over several lines
  }
}

}  // namespace
}  // namespace kestrove

namespace kestrove {
namespace {

// As a new user would: the real library over a fake home with real-shaped sessions.
TEST(UiAcceptance, ListDeleteTwoRestoreOnePurgeTheOther) {
  // Real services run over a fake home with two Claude Code sessions and one Codex session.
  test::FakeHome home;
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  for (const auto& [id, text] : {std::pair{a, "整理 CSV 导入脚本"}, std::pair{b, "Fix the flaky test"}}) {
    test::ClaudeSessionOptions o;
    o.user_messages = {text};
    home.add_claude_session("-home-ana-src-app", id, o);
  }
  test::CodexSessionOptions codex;
  codex.user_messages = {"Codex 会话"};
  home.add_codex_session("019c9612-a22c-77d3-a924-4d85d3c1daf8", codex);

  AppServices services = AppServices::real();
  MainApp app(services, nullptr, home.root() / "data", false, std::nullopt, false, {"kestrove"});
  UiDriver ui(app);
  // wait draws frames every 5 ms, up to 1000 times, until done holds, and then draws two more
  // frames.
  auto wait = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      ui.frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ui.frames(2);
    return done();
  };
  // The start-up scan covers Codex, the current source.
  ASSERT_TRUE(wait([&] { return app.scanned.count(AgentSource::Codex) > 0; }));
  EXPECT_EQ(app.status, "ChatGPT / Codex 扫描完成：识别到 1 个会话；活动或未知格式会话已自动保护");

  ui.click("source/combo");
  ui.click("source/combo/Claude Code");
  // Choosing Claude Code starts its scan.
  ASSERT_TRUE(wait([&] { return app.scanned.count(AgentSource::ClaudeCode) > 0; }));
  EXPECT_EQ(app.status, "Claude Code 扫描完成：识别到 2 个会话；活动或未知格式会话已自动保护");
  ui.click("row/" + a + "/check");
  ui.click("row/" + b + "/check");
  EXPECT_EQ(ui.item("tb/bulk").text, "删除所选 (2)");
  // Bulk opens the confirmation, and confirming runs the real batch until busy clears.
  ui.click("tb/bulk");
  ui.frames(2);
  EXPECT_EQ(ui.item("win/delete_confirm/title").text, "删除 2 个会话？");
  ui.click("win/delete_confirm/confirm");
  ASSERT_TRUE(wait([&] { return !app.busy; }));
  EXPECT_EQ(app.status, "已删除 2 个会话，列表已更新；可从“已删除”视图恢复");
  // a's row is gone from the current list.
  EXPECT_FALSE(ui.has("row/" + a + "/check"));

  ui.click("tb/tab/deleted");
  ASSERT_EQ(app.deleted.size(), 2u);
  EXPECT_EQ(ui.item("tb/tab/deleted").text, "已删除  2");
  std::string key_a, key_b;
  // Each entry's operation id is assigned to a or b by its session id.
  for (const auto& d : app.deleted) (d.manifest.session_id == a ? key_a : key_b) = d.manifest.operation_id.str();
  ui.click("row/" + key_a + "/restore");
  // The restore writes a status with the short id and removes the entry's row.
  EXPECT_EQ(app.status, "会话 11111111 已恢复，列表已立即更新");
  ui.frames(1);
  EXPECT_FALSE(ui.has("row/" + key_a + "/check"));
  ui.click("row/" + key_b + "/purge");
  ui.frames(2);
  // The purge runs only after its confirmation.
  ui.click("win/purge_confirm/confirm");
  EXPECT_EQ(app.status, "会话 22222222 的隔离内容已永久删除");
  EXPECT_FALSE(ui.has("row/" + key_b + "/check"));
  ui.click("tb/tab/current");
  // Back in the current view, the test waits until a's row is listed again, while b stays gone.
  ASSERT_TRUE(wait([&] { return ui.has("row/" + a + "/check"); }));
  EXPECT_FALSE(ui.has("row/" + b + "/check"));
}


// A window killed in the middle of a delete and of a restore left two entries whose sessions are
// in place: one `preparing` (the copy made, the session not yet removed), one `quarantined` (the
// session renamed back, the entry not yet told). After a restart "恢复所选" ends both: each session
// is listed once, the status is the ordinary restore text, and the files keep their bits.
TEST(UiAcceptance, EntriesLeftBesideSessionsInPlaceEndThroughRestoreSelected) {
  test::FakeHome home;
  const std::string a = "33333333-3333-4333-8333-333333333333";
  const std::string b = "44444444-4444-4444-8444-444444444444";
  // Deletes and restores here use the Claude Code store under the data root.
  const fs::path store = home.root() / "data" / "claude-code";
  std::map<std::string, std::pair<fs::path, std::uint32_t>> files;
  for (const auto& [id, text, mode] : {std::tuple{a, "整理 CSV 导入脚本", 0644u}, std::tuple{b, "Fix the flaky test", 0640u}}) {
    test::ClaudeSessionOptions o;
    o.user_messages = {text};
    fs::path file = home.add_claude_session("-home-ana-src-app", id, o);
    // Each file gets its own mode, so the check at the end can tell the bits were kept.
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    // The canonical path is kept for the lstat at the end.
    files[id] = {fs::canonical(file), mode};
  }
  const SessionRecord rec_a = test::record_for_file(AgentSource::ClaudeCode, home.claude_projects(), files[a].first, a);
  const SessionRecord rec_b = test::record_for_file(AgentSource::ClaudeCode, home.claude_projects(), files[b].first, b);
  const std::string content_a = test::read_file(rec_a.source_path);
  const std::string content_b = test::read_file(rec_b.source_path);
  // The delete of a dies after its copy, before the session file goes.
  ASSERT_EQ(test::run_in_child([&] {
              // crash_at names a point at which the child ends. The expected exit 77 differs from
              // the 0 or 1 the lambda itself would give, so the child stopped there.
              home.platform().crash_at = "quarantine.after_recheck";
              ::_exit(quarantine_file_session(store, rec_a).has_value() ? 0 : 1);
            }),
            77);
  // b was deleted, and its restore dies right after the session is back in place.
  auto stored_b = quarantine_file_session(store, rec_b);
  // b's quarantine runs in this process and must succeed.
  ASSERT_TRUE(stored_b.has_value()) << stored_b.error().message();
  ASSERT_EQ(test::run_in_child([&] {
              home.platform().crash_at = "restore.after_rename";
              ::_exit(restore(store, *stored_b).has_value() ? 0 : 1);
            }),
            77);
  // Both session files are still in place with their contents before the app starts.
  test::expect_intact_at_source(rec_a, content_a);
  test::expect_intact_at_source(rec_b, content_b);

  AppServices services = AppServices::real();
  MainApp app(services, nullptr, home.root() / "data", false, std::nullopt, false, {"kestrove"});
  UiDriver ui(app);
  auto wait = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      ui.frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ui.frames(2);
    return done();
  };
  // The Codex start-up scan ends first, and then Claude Code is chosen and scanned.
  ASSERT_TRUE(wait([&] { return app.scanned.count(AgentSource::Codex) > 0; }));
  ui.click("source/combo");
  ui.click("source/combo/Claude Code");
  ASSERT_TRUE(wait([&] { return app.scanned.count(AgentSource::ClaudeCode) > 0; }));
  EXPECT_EQ(app.status, "Claude Code 扫描完成：识别到 2 个会话；活动或未知格式会话已自动保护");
  // listed_once counts Claude Code rows with the id. Each session must appear exactly once, even
  // though an entry for it exists too.
  auto listed_once = [&](const std::string& id) {
    return std::count_if(app.sessions.begin(), app.sessions.end(),
                         [&](const SessionRecord& r) { return r.agent == AgentSource::ClaudeCode && r.session_id == id; });
  };
  EXPECT_EQ(listed_once(a), 1);
  EXPECT_EQ(listed_once(b), 1);

  // Both sessions are also in the deleted view: that is the state to end.
  ui.click("tb/tab/deleted");
  // Two frames load and draw the deleted view.
  ui.frames(2);
  ASSERT_EQ(app.deleted.size(), 2u);
  std::map<std::string, std::string> key;
  for (const auto& d : app.deleted) key[d.manifest.session_id] = d.manifest.operation_id.str();
  // One of the two entries is preparing.
  EXPECT_TRUE(app.deleted[0].manifest.state == ManifestState::Preparing ||
              app.deleted[1].manifest.state == ManifestState::Preparing);
  EXPECT_TRUE(ui.has("row/" + key[a] + "/check"));
  EXPECT_TRUE(ui.has("row/" + key[b] + "/check"));
  // Both entries are selected, and bulk restores them in list order.
  ui.click("tb/select_all");
  EXPECT_EQ(ui.item("tb/bulk").text, "恢复所选 (2)");
  ui.click("tb/bulk");
  ui.frames(2);
  const std::string last = app.deleted[1].manifest.session_id;  // the list restores in its order
  EXPECT_EQ(app.status, fmt::format("会话 {} 已恢复，列表已立即更新", short_id(last)));
  // Every entry is Restored and no longer listed.
  for (const auto& d : app.deleted) EXPECT_EQ(d.manifest.state, ManifestState::Restored) << d.manifest.session_id;
  EXPECT_FALSE(ui.has("row/" + key[a] + "/check"));
  EXPECT_FALSE(ui.has("row/" + key[b] + "/check"));

  // The current list holds each session once, and the files are the ones that were in place.
  ui.click("tb/tab/current");
  // Two frames draw the current view again.
  ui.frames(2);
  EXPECT_EQ(listed_once(a), 1);
  EXPECT_EQ(listed_once(b), 1);
  EXPECT_TRUE(ui.has("row/" + a + "/check"));
  EXPECT_TRUE(ui.has("row/" + b + "/check"));
  test::expect_intact_at_source(rec_a, content_a);
  test::expect_intact_at_source(rec_b, content_b);
  // The permission bits 0644 and 0640 survive the interrupted operations and the restore.
  for (const auto& [id, file] : files) {
    struct stat st {};
    ASSERT_EQ(::lstat(file.first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, file.second) << id;
  }
  // A reload of the store shows nothing left to end.
  app.deleted = load_deleted_records(app.settings, app.services);
  // Every reloaded entry is Restored.
  for (const auto& d : app.deleted) EXPECT_EQ(d.manifest.state, ManifestState::Restored);
}

}  // namespace
}  // namespace kestrove
