// The font and theme on a headless ImGui context (no window, no GL).
#include "gui/gui_setup.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include "quarantine/errors.hpp"
#include "support/test_platform.hpp"

namespace kestrove {
namespace {

struct Context {
  Context() {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
  }
  ~Context() { ImGui::DestroyContext(); }
};

// Every code point of a UTF-8 text.
std::vector<unsigned> code_points(const std::string& s) {
  std::vector<unsigned> out;
  const char* p = s.c_str();
  const char* end = p + s.size();
  while (p < end) {
    unsigned c = 0;
    p += ImTextCharFromUtf8(&c, p, end);
    out.push_back(c);
  }
  return out;
}

std::optional<FontCandidate> installed_font() {
  auto candidates = cjk_font_candidates();
  auto real = std::find_if(candidates.begin(), candidates.end(), [](const FontCandidate& c) { return fs::exists(c.path); });
  if (real == candidates.end()) return std::nullopt;
  return *real;
}

bool holds(ImFont* font, unsigned c) { return font->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr; }

TEST(CjkFont, TheFirstReadableCandidateIsUsedAndEverySizeHoldsEveryUiCharacter) {
  auto real = installed_font();
  if (!real) GTEST_SKIP() << "no CJK font installed (scripts/setup installs fonts-wqy-microhei)";
  test::TempDir dir;
  std::vector<FontCandidate> list{{dir / "missing.ttc", 0}, {dir / "empty.ttc", 0}, *real};
  test::write_file(dir / "empty.ttc", "");
  Context ctx;
  auto used = install_cjk_font(list);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->path, real->path);
  ImGuiIO& io = ImGui::GetIO();
  ASSERT_TRUE(io.Fonts->IsBuilt());
  ImFont* body = io.Fonts->Fonts[0];  // the default font
  EXPECT_STREQ(body->ConfigData->Name, "system-cjk");
  EXPECT_EQ(body->FontSize, 13.0f);
  EXPECT_EQ(ui_font(kBodyFontPx), body);
  std::vector<float> sizes{kBodyFontPx, kSmallFontPx};
  sizes.insert(sizes.end(), std::begin(kLiteralFontPx), std::end(kLiteralFontPx));
  std::vector<std::string> texts = ui_literal_texts();
  texts.push_back("逻辑 ● ▣ “扫描” …；：Kestrove KS 0.7.9 ©");
  texts.push_back(std::string(error_kind_text(ErrorKind::CursorRunning)));
  for (float px : sizes) {
    ImFont* font = ui_font(px);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->FontSize, px);
    EXPECT_STREQ(font->ConfigData->Name, "system-cjk");
    for (const auto& t : texts)
      for (unsigned c : code_points(t)) EXPECT_TRUE(holds(font, c)) << px << " px: " << t << " U+" << std::hex << c;
  }
  for (float px : kDisplayFontPx) {
    ImFont* font = ui_font(px);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->FontSize, px);
    for (unsigned c : code_points("Kestrove KS 0.7.9 ● ▣")) EXPECT_TRUE(holds(font, c)) << px << " px: U+" << std::hex << c;
  }
  // Session titles are drawn at the body size and may hold any Chinese character; the sizes for
  // fixed texts stay small.
  const unsigned rare = 0x9F98;  // 龘
  EXPECT_TRUE(holds(body, rare));
  EXPECT_FALSE(holds(ui_font(kHeadingFontPx), rare));
  EXPECT_TRUE(holds(ui_font(kSmallFontPx), 0x7684));  // 的, a common character outside the texts
}

TEST(CjkFont, TheAtlasIsBuiltWithoutAContextAndThenInstalled) {
  auto real = installed_font();
  if (!real) GTEST_SKIP() << "no CJK font installed (scripts/setup installs fonts-wqy-microhei)";
  ASSERT_EQ(ImGui::GetCurrentContext(), nullptr);
  std::vector<std::string> phases;
  BuiltAtlas built = build_font_atlas({*real}, [&](const char* p) { phases.emplace_back(p); });
  ASSERT_TRUE(built.atlas);
  EXPECT_TRUE(built.atlas->IsBuilt());
  EXPECT_EQ(phases, (std::vector<std::string>{"font_read", "atlas_build"}));
  ImFontAtlas* raw = built.atlas.get();
  Context ctx;
  EXPECT_EQ(install_font_atlas(std::move(built))->path, real->path);
  EXPECT_EQ(ImGui::GetIO().Fonts, raw);
  EXPECT_EQ(ui_font(kHeadingFontPx)->FontSize, kHeadingFontPx);
}

TEST(CjkFont, FilesThatHoldNoUsableFaceAreSkipped) {
  auto real = installed_font();
  if (!real) GTEST_SKIP() << "no CJK font installed (scripts/setup installs fonts-wqy-microhei)";
  test::TempDir dir;
  using namespace std::string_literals;
  // Each of these stops the atlas builder on an assertion when it is handed over.
  const std::string header = "ttcf"s + "\0\1\0\0"s + "\0\0\0\1"s;  // a collection of one face
  test::write_file(dir / "text.ttf", "a text file, maybe a bitmap font's");
  test::write_file(dir / "one.ttc", header + "\0\0\0\x10"s + std::string(16, '\0'));
  test::write_file(dir / "far.ttc", header + "\x7f\0\0\0"s + std::string(16, '\0'));
  std::vector<FontCandidate> list{{dir / "text.ttf", 0}, {dir / "one.ttc", 1}, {dir / "far.ttc", 0}, *real};
  BuiltAtlas built = build_font_atlas(list, {}, {{dir / "text.ttf", 0}, {dir / "far.ttc", 0}});
  ASSERT_TRUE(built.atlas);
  EXPECT_EQ(built.used->path, real->path);
  // Only the CJK font is left in the body size.
  int body_configs = 0;
  for (const ImFontConfig& c : built.atlas->ConfigData) body_configs += c.SizePixels == kBodyFontPx;
  EXPECT_EQ(body_configs, 1);
}

TEST(CjkFont, NoReadableCandidateLeavesTheFontsAlone) {
  test::TempDir dir;
  Context ctx;
  ImFontAtlas* before = ImGui::GetIO().Fonts;
  EXPECT_FALSE(install_cjk_font(std::vector<FontCandidate>{{dir / "a.ttc", 0}, {dir.path(), 0}}));
  EXPECT_EQ(ImGui::GetIO().Fonts, before);
  EXPECT_EQ(ImGui::GetIO().Fonts->ConfigData.Size, 0);
  // Every size asked for falls back to the toolkit's default font.
  ImGui::GetIO().Fonts->AddFontDefault();
  ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
  EXPECT_EQ(ui_font(kHeadingFontPx), ImGui::GetIO().Fonts->Fonts[0]);
}

TEST(Theme, ColoursAndSpacing) {
  Context ctx;
  install_theme_and_style();
  const ImGuiStyle& s = ImGui::GetStyle();
  auto hex = [](const ImVec4& c) {
    return (unsigned(c.x * 255 + 0.5f) << 16) | (unsigned(c.y * 255 + 0.5f) << 8) | unsigned(c.z * 255 + 0.5f);
  };
  EXPECT_EQ(hex(s.Colors[ImGuiCol_Text]), 0x23272Du);
  EXPECT_EQ(hex(s.Colors[ImGuiCol_WindowBg]), 0xFFFFFFu);
  EXPECT_EQ(hex(s.Colors[ImGuiCol_TableRowBg]), 0xF7F8FAu);
  EXPECT_EQ(hex(s.Colors[ImGuiCol_Button]), 0xF5F7F9u);
  EXPECT_EQ(hex(s.Colors[ImGuiCol_ButtonHovered]), 0xE8EFF8u);
  EXPECT_EQ(hex(s.Colors[ImGuiCol_Header]), 0x2D72BEu);
  EXPECT_EQ(hex(s.Colors[ImGuiCol_Border]), 0xCCD1D8u);
  EXPECT_EQ(s.ItemSpacing.x, 7.0f);
  EXPECT_EQ(s.ItemSpacing.y, 5.0f);
  EXPECT_EQ(s.FramePadding.x, 9.0f);
  EXPECT_EQ(s.FramePadding.y, 4.0f);
  EXPECT_EQ(s.FrameBorderSize, 1.0f);
}

}  // namespace
}  // namespace kestrove
