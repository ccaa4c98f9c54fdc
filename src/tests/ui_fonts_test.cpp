// The atlas's extra font sizes hold every character of the views' texts drawn at each size.
#include <gtest/gtest.h>

#include <imgui.h>

#include <fmt/format.h>

#include <optional>

#include "app_fixture.hpp"
#include "gui/font_growth.hpp"
#include "gui/frame_loop.hpp"
#include "gui/gui_setup.hpp"
#include "support/test_platform.hpp"
#include "ui_driver.hpp"
#include "ui/widgets.hpp"

namespace kestrove {
namespace {

// UTF-8 to code points (the texts here are valid).
std::vector<unsigned> code_points(std::string_view s) {
  std::vector<unsigned> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    unsigned cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

TEST(UiFonts, EachSizeHoldsTheCharactersOfItsTexts) {
  ImGui::CreateContext();
  if (!install_cjk_font(cjk_font_candidates())) {
    ImGui::DestroyContext();
    GTEST_SKIP() << "no CJK font installed (scripts/setup installs fonts-wqy-microhei)";
  }
  const std::pair<float, std::vector<std::string>> cases[] = {
      {11, {"●", "扫描为只读操作；不会在后台自动删除或移动会话。", "已完成 173 / 618  (28%)", "安全事务完成前暂不能退出",
            "此设置同时适用于 ChatGPT / Codex、Claude Code 和 Cursor。"}},
      {12, {"任务标题项目最后活动删除时间预估大小状态操作"}},
      {14, {"删除后可在“已删除”中恢复。", "这些会话不会保留恢复副本。"}},
      {16, {"没有匹配的现有会话", "没有可恢复的会话"}},
      {18, {"正在扫描 ChatGPT / Codex", "选择可恢复数据的存储位置", "可恢复数据存储"}},
      {20, {"Kestrove"}},
      {21, {"KS"}},
      {34, {"▣"}},
  };
  for (const auto& [px, texts] : cases) {
    const ImFont* f = ui::font_of_size(px);
    ASSERT_NE(f, nullptr) << px;
    for (const auto& t : texts)
      for (unsigned cp : code_points(t))
        EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(cp)), nullptr) << px << " U+" << std::hex << cp;
  }
  ImGui::DestroyContext();
}

// The window's fonts as it starts (only what the first frames draw), driven through its frame
// loop: every frame that shows characters a font holds draws them, whether they came with a scan
// result, the deleted list loaded at start, the status line, typing or a chosen folder.
struct StartUpFonts : testing::Test {
  void SetUp() override {
    AtlasOptions start;
    start.start_up_set = true;
    BuiltAtlas built = build_font_atlas(cjk_font_candidates(), {}, fallback_font_candidates(), start);
    if (!built.atlas) GTEST_SKIP() << "no CJK font installed (scripts/setup installs fonts-wqy-microhei)";
    atlas = built.atlas.release();
    AppServices services = f.fake->make();
    ask_for_result_texts(services, requests);
    Manifest stored = test::make_manifest(AgentSource::Codex, "019c9612-a22c-77d3-a924-000000000001", 1);
    stored.title = "Ελληνικά και 蘋果派食譜";  // Greek, and Chinese beyond the program's texts
    f.fake->listings[(f.data_root() / "chatgpt-codex").native()] = {stored};
    app.emplace(std::move(services), nullptr, f.data_root(), false, std::nullopt, false, std::vector<std::string>{"kestrove"});
    ui.emplace(*app, atlas);
    ImGui::GetIO().FontGlobalScale = 1.0f / built.scale;
    growth.emplace();
    ui->loop = FrameLoop(FrameLoop::Growth{&*growth, requests, 16384, [this] { ++uploads; }});
  }
  void TearDown() override {
    ui.reset();
    growth.reset();
    if (atlas) IM_DELETE(atlas);
  }

  // Frames until the loop rests; every one of them is checked.
  void run(const char* step) {
    ui->run_loop(64, [&](int n) {
      const std::string shown = fallback_drawn();
      EXPECT_EQ(shown, "") << step << ", frame " << n;
    });
  }
  // The data sizes' fallback glyph drawn anywhere in the last frame ("" when not).
  std::string fallback_drawn() const {
    std::string out;
    for (float px : {kBodyFontPx, kSmallFontPx}) {
      const ImFontGlyph* g = ui_font(px)->FallbackGlyph;
      if (!g) continue;
      const ImDrawData* data = ImGui::GetDrawData();
      for (int l = 0; l < data->CmdListsCount; ++l)
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
          if (v.uv.x >= g->U0 && v.uv.x <= g->U1 && v.uv.y >= g->V0 && v.uv.y <= g->V1) {
            out = fmt::format("the {} pt fallback glyph", px);
            break;
          }
    }
    return out;
  }

  test::AppFixture f;
  std::shared_ptr<GlyphRequests> requests = std::make_shared<GlyphRequests>();
  ImFontAtlas* atlas = nullptr;
  std::optional<MainApp> app;
  std::optional<test::UiDriver> ui;
  std::optional<FontGrowth> growth;
  int uploads = 0;
};

TEST_F(StartUpFonts, NoFrameDrawsTheFallbackForACharacterAFontHolds) {
  // The first scan brings titles in scripts the first atlas lacks.
  SessionRecord a = test::make_row(AgentSource::Codex, "a", f.home.now() - 7200LL * 10000000);
  a.title = "整理蘋果派食譜的導入腳本";
  SessionRecord b = test::make_row(AgentSource::Codex, "b", f.home.now() - 7300LL * 10000000);
  b.title = "한국어 세션 제목 정리 — Исправить загрузку";
  b.project_label = "проект";
  f.fake->scans[AgentSource::Codex].sessions = {a, b};
  f.fake->run_spawned();
  run("the first scan result");
  ASSERT_EQ(app->sessions.size(), 2u);
  EXPECT_GE(uploads, 1);

  // The deleted list loaded at start, shown when its tab is chosen.
  ui->queue_click(ui->centre("tb/tab/deleted"));
  run("the deleted view");
  ASSERT_EQ(app->view, ListView::Deleted);

  // A status line with a path, written outside the frame (as a result's text is).
  app->status = "恢复已停止：无法读取 /home/ana/Документы/Ωmega/蘋果";
  run("a status line");

  // Typing into the search field (an input method commits whole words).
  ui->queue_click(ui->centre("tb/search"));
  for (unsigned c : code_points("한국 蘋")) ui->queue(InputEvent::character(c));
  run("typing");
  EXPECT_EQ(app->search, "한국 蘋");

  // The settings window with a folder the folder dialog chose.
  app->settings_draft.codex = "/home/ana/Документы/存儲/chatgpt-codex";
  app->show_settings = true;
  run("a chosen folder");
}

}  // namespace
}  // namespace kestrove
