// The atlas grows with what results bring: a real scan over a fake home, the real CJK font and
// its fallbacks, a headless context (no GL: the upload is counted).
#include "gui/font_growth.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>

#include "app/frame.hpp"
#include "app_fixture.hpp"
#include "gui/gui_setup.hpp"
#include "quarantine/codex_scan.hpp"

namespace kestrove {
namespace {

std::vector<unsigned> code_points(std::string_view s) {
  std::vector<unsigned> out;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    unsigned c = 0;
    p += ImTextCharFromUtf8(&c, p, end);
    if (c >= 0x80) out.push_back(c);
  }
  return out;
}

bool holds(const ImFont* font, unsigned c) { return font->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr; }

bool has_fallback(const char* file_name) {
  auto list = fallback_font_candidates();
  return std::any_of(list.begin(), list.end(), [&](const FontCandidate& c) { return c.path.filename() == file_name; });
}

// Titles in scripts outside the start-up ranges (ChineseFull holds none of them).
const std::vector<std::string> kTitles = {
    "한국어 세션 제목 정리",           // Korean
    "Исправить загрузку настроек",     // Russian
    "Διόρθωση σφάλματος σύνδεσης",     // Greek
    "Zażółć gęślą jaźń — łóżko",       // Polish
    "Sửa lỗi đăng nhập ở trang chủ",   // Vietnamese
};
// BMP symbols and emoji that only Symbola holds here.
const std::string kSymbols = "☕ ⚽ ✅ ⛄";
// U+2FE0 is unassigned: no font holds it. U+1F600 lies above what a 16-bit ImWchar can name.
const std::string kNoFont = "\xE2\xBF\xA0";
const std::string kAstral = "\xF0\x9F\x98\x80";

struct GrowthFixture : ::testing::Test {
  void SetUp() override {
    ctx = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    if (!install_cjk_font(cjk_font_candidates())) GTEST_SKIP() << "no CJK font installed (scripts/setup installs fonts-wqy-microhei)";
    growth.emplace();
  }
  void TearDown() override {
    growth.reset();
    ImGui::DestroyContext(ctx);
  }
  bool grow(int max_texture_px = 16384) {
    return growth->grow(*requests, max_texture_px, [this] { ++uploads; });
  }
  ImFont* body() const { return ui_font(kBodyFontPx); }
  ImFont* small() const { return ui_font(kSmallFontPx); }

  ImGuiContext* ctx = nullptr;
  std::shared_ptr<GlyphRequests> requests = std::make_shared<GlyphRequests>();
  std::optional<FontGrowth> growth;
  int uploads = 0;
};

TEST_F(GrowthFixture, TitlesOfAScanResultAndTheDeletedListAreDrawnAfterOneRebuild) {
  test::AppFixture f;
  const std::vector<std::string> titles = [] {
    auto t = kTitles;
    t.push_back(kSymbols + " " + kNoFont + " " + kAstral);
    return t;
  }();
  for (std::size_t i = 0; i < titles.size(); ++i) {
    test::ClaudeSessionOptions o;
    o.cwd = "/home/ana/проекты/app";
    o.custom_titles = {titles[i]};
    f.home.add_claude_session(test::FakeHome::claude_project_name(o.cwd),
                              "0b1c2d3e-0000-4000-8000-00000000000" + std::to_string(i), o);
  }
  Manifest stored = test::make_manifest(AgentSource::Codex, "019c9612-a22c-77d3-a924-000000000001", 1);
  stored.title = "Ελληνικά και ქართული";  // Greek, Georgian (DejaVu Sans)
  f.fake->listings[(f.data_root() / "chatgpt-codex").native()] = {stored};
  AppServices services = f.fake->make();
  services.scan_source = [](AgentSource s) { return scan_source(s); };  // the real scan of the fake home
  ask_for_result_texts(services, requests);
  MainApp app(std::move(services), nullptr, f.data_root(), false, std::nullopt, false, {"kestrove"});
  ASSERT_EQ(app.deleted.size(), 1u);

  for (unsigned c : code_points(kTitles[0] + kTitles[1])) ASSERT_FALSE(holds(body(), c)) << "U+" << std::hex << c;
  app.start_scan(AgentSource::ClaudeCode, false);
  f.fake->run_spawned();
  FrameInput in;
  FrameOutput out;
  frame_pre_draw(app, in, out);  // applies the scan results
  ASSERT_EQ(app.sessions.size(), titles.size());

  EXPECT_TRUE(grow());
  EXPECT_EQ(uploads, 1);  // the stored list and both scans asked before this one rebuild
  const bool symbola = has_fallback("Symbola_hint.ttf");
  const bool dejavu = has_fallback("DejaVuSans.ttf");
  const auto symbols = code_points(kSymbols);
  for (const auto& r : app.sessions) {
    for (unsigned c : code_points(r.title)) {
      if (c == 0x2FE0 || c > 0xFFFF) continue;  // checked below
      if (!symbola && std::count(symbols.begin(), symbols.end(), c)) continue;
      EXPECT_TRUE(holds(body(), c)) << r.title << " U+" << std::hex << c;
    }
    for (unsigned c : code_points(r.project_label)) EXPECT_TRUE(holds(body(), c)) << r.project_label;
  }
  for (unsigned c : code_points(stored.title)) EXPECT_TRUE(holds(body(), c)) << "U+" << std::hex << c;
  // scripts/setup installs both; without them those characters were not checked.
  EXPECT_TRUE(symbola) << "Symbola not found (fonts-symbola)";
  EXPECT_TRUE(dejavu) << "DejaVu Sans not found (fonts-dejavu-core)";

  // No font holds U+2FE0, and U+1F600 cannot be named: both still draw the fallback glyph.
  const ImFontGlyph* fallback = body()->FindGlyph(0xFFFD);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->Codepoint, 0xFFFDu);
  EXPECT_FALSE(holds(body(), 0x2FE0));
  EXPECT_EQ(body()->FindGlyph(0x2FE0), body()->FallbackGlyph);
  EXPECT_EQ(body()->FallbackChar, 0xFFFD);

  // The sizes for fixed texts did not grow; the same titles again ask for nothing new.
  EXPECT_FALSE(holds(ui_font(kHeadingFontPx), 0xD55C));  // 한
  app.start_scan(AgentSource::ClaudeCode, true);
  f.fake->run_spawned();
  frame_pre_draw(app, in, out);
  EXPECT_FALSE(grow());
  EXPECT_EQ(uploads, 1);
  EXPECT_FALSE(requests->pending());
}

TEST_F(GrowthFixture, TheStatusLineGrowsTheSmallSizeAndTheStoreFoldersTheBody) {
  test::AppFixture f;
  MainApp& app = f.build(f.home.root() / "données" / "Хранилище");
  const std::string status = "恢复已停止：无法读取 /home/ana/Документы/Ωmega";
  EXPECT_FALSE(holds(small(), 0x0414));  // Д
  EXPECT_FALSE(holds(body(), 0x0425));   // Х
  app.status = status;
  growth->watch(app, *requests);
  EXPECT_TRUE(grow());
  EXPECT_EQ(uploads, 1);
  for (unsigned c : code_points(status)) EXPECT_TRUE(holds(small(), c)) << "U+" << std::hex << c;
  for (unsigned c : code_points(app.settings.codex.native())) EXPECT_TRUE(holds(body(), c)) << "U+" << std::hex << c;
  EXPECT_FALSE(holds(body(), 0x0414));  // the status line is drawn small only
  // Nothing changed: nothing asked. A changed status of known characters: no rebuild.
  growth->watch(app, *requests);
  EXPECT_FALSE(requests->pending());
  app.status = "恢复已停止：Д";
  growth->watch(app, *requests);
  EXPECT_FALSE(grow());
  EXPECT_EQ(uploads, 1);
}

TEST_F(GrowthFixture, AnAtlasTooLargeToUploadIsNotKept) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  const int width = atlas->TexWidth, height = atlas->TexHeight;
  GlyphWish wish;
  wish.add(kTitles[0]);
  requests->add(wish);
  // Below the atlas's own size, every rebuilt atlas exceeds the limit: the old ranges come back,
  // uploaded again.
  EXPECT_TRUE(grow(std::max(width, height) - 1));
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(atlas->TexWidth, width);
  EXPECT_EQ(atlas->TexHeight, height);
  EXPECT_TRUE(atlas->IsBuilt());
  EXPECT_FALSE(holds(body(), 0xD55C));
  EXPECT_TRUE(holds(body(), 0x4E2D));  // 中: the start-up ranges are intact
  // Those characters are not asked for again (no rebuild each frame).
  requests->add(wish);
  EXPECT_FALSE(grow());
}

// Moved to a monitor of another scale: every size rasterised anew at its size in points times
// the new scale, with the characters grown so far; too large for the texture, it stays as it was.
TEST_F(GrowthFixture, ARescaleKeepsTheGrownCharactersAndTheSizesInPoints) {
  GlyphWish wish;
  wish.add(kTitles[0]);
  requests->add(wish);
  ASSERT_TRUE(grow());
  const float width = body()->CalcTextSizeA(kBodyFontPx, FLT_MAX, 0, kTitles[0].c_str()).x;
  const int height = ImGui::GetIO().Fonts->TexHeight;
  EXPECT_TRUE(growth->rescale(2, 16384, [this] { ++uploads; }));
  EXPECT_EQ(uploads, 2);
  EXPECT_EQ(font_raster_scale(), 2.0f);
  EXPECT_EQ(ImGui::GetIO().FontGlobalScale, 0.5f);
  for (float px : {kBodyFontPx, kSmallFontPx, kHeadingFontPx}) EXPECT_EQ(ui_font(px)->FontSize, 2 * px);
  for (unsigned c : code_points(kTitles[0])) EXPECT_TRUE(holds(body(), c)) << "U+" << std::hex << c;
  EXPECT_NEAR(body()->CalcTextSizeA(kBodyFontPx, FLT_MAX, 0, kTitles[0].c_str()).x, width, 1.5);
  EXPECT_GT(ImGui::GetIO().Fonts->TexHeight, height);
  // Later growth builds at the new scale.
  GlyphWish more;
  more.add(kTitles[1]);
  requests->add(more);
  EXPECT_TRUE(grow());
  for (unsigned c : code_points(kTitles[1])) EXPECT_TRUE(holds(body(), c)) << "U+" << std::hex << c;
  EXPECT_EQ(body()->FontSize, 2 * kBodyFontPx);

  const int w = ImGui::GetIO().Fonts->TexWidth, h = ImGui::GetIO().Fonts->TexHeight;
  EXPECT_FALSE(growth->rescale(3, std::max(w, h), [this] { ++uploads; }));
  EXPECT_EQ(font_raster_scale(), 2.0f);
  EXPECT_EQ(body()->FontSize, 2 * kBodyFontPx);
  EXPECT_EQ(ImGui::GetIO().Fonts->TexHeight, h);
  EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
}

TEST(GlyphWish, TakesTheCharactersImGuiWouldDraw) {
  struct Case {
    std::string text;
    std::vector<unsigned> body;
  };
  const Case cases[] = {
      {"plain ascii", {}},
      {"é한", {0xE9, 0xD55C}},
      {"a\xF0\x9F\x98\x80z", {0xFFFD}},  // above U+FFFF: ImGui draws the fallback for it
      {"\xE2\x82", {0xFFFD}},      // cut short
      {"\xFF", {0xFFFD}},
  };
  for (const auto& c : cases) {
    GlyphWish w;
    w.add(c.text);
    std::vector<unsigned> got;
    for (unsigned i = 0; i < 0x10000; ++i)
      if (w.body.test(i)) got.push_back(i);
    EXPECT_EQ(got, c.body) << c.text;
    EXPECT_TRUE(w.small.none());
  }
}

}  // namespace
}  // namespace kestrove
