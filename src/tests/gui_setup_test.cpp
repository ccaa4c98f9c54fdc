// The font and theme on a headless ImGui context (no window, no GL).
#include "gui/gui_setup.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cfloat>
#include <fstream>
#include <iterator>
#include <set>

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

// Every code point beyond ASCII between double quotes in the C++ sources of `dir` (comments and
// character literals left out).
std::set<unsigned> literal_characters(const fs::path& dir) {
  std::set<unsigned> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".cpp" && entry.path().extension() != ".hpp") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    enum { Code, Line, Block, String, Char } state = Code;
    std::string literal;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      const char next = i + 1 < text.size() ? text[i + 1] : '\0';
      switch (state) {
        case Code:
          if (c == '/' && next == '/') state = Line;
          else if (c == '/' && next == '*') state = Block;
          else if (c == '"') state = String, literal.clear();
          else if (c == '\'') state = Char;
          break;
        case Line:
          if (c == '\n') state = Code;
          break;
        case Block:
          if (c == '*' && next == '/') state = Code, ++i;
          break;
        case String:
          if (c == '\\') {
            ++i;
          } else if (c == '"') {
            for (unsigned cp : code_points(literal))
              if (cp >= 0x80) out.insert(cp);
            state = Code;
          } else {
            literal += c;
          }
          break;
        case Char:
          if (c == '\\') ++i;
          else if (c == '\'') state = Code;
          break;
      }
    }
  }
  return out;
}

TEST(CjkFont, TheWindowsFirstAtlasHoldsEveryCharacterOfTheProgramsTextsAtTheDataSizes) {
  auto real = installed_font();
  if (!real) GTEST_SKIP() << "no CJK font installed (scripts/setup installs fonts-wqy-microhei)";
  std::set<unsigned> chars;
  for (const char* part : {"ui", "app", "gui"}) chars.merge(literal_characters(fs::path(KESTROVE_SOURCE_DIR) / part));
  ASSERT_GT(chars.size(), 200u);  // the sources were read
  int first = 0;
  {
    AtlasOptions start;
    start.start_up_set = true;
    Context ctx;
    ASSERT_TRUE(install_font_atlas(build_font_atlas({*real}, {}, fallback_font_candidates(), start)));
    // The sizes for fixed texts hold those drawn at them (UiFonts checks them).
    for (float px : {kBodyFontPx, kSmallFontPx}) {
      std::string missing;
      for (unsigned c : chars)
        if (!holds(ui_font(px), c)) missing += fmt::format(" U+{:04X}", c);
      EXPECT_EQ(missing, "") << px << " pt lacks characters of the program's texts";
    }
    // Everyday Chinese beyond those comes with the texts that bring it.
    EXPECT_FALSE(holds(ui_font(kBodyFontPx), 0x9F98));  // 龘
    first = ui_font(kBodyFontPx)->Glyphs.Size;
  }
  // The first atlas is a fraction of the complete one.
  Context full;
  ASSERT_TRUE(install_cjk_font({*real}));
  EXPECT_LT(first * 5, ui_font(kBodyFontPx)->Glyphs.Size);
}

// At a content scale of 2 every size is rasterised at twice its pixels (not a stretched atlas),
// and the toolkit still measures and draws it in points.
TEST(CjkFont, EverySizeIsRasterisedForTheContentScaleAndMeasuredInPoints) {
  auto real = installed_font();
  if (!real) GTEST_SKIP() << "no CJK font installed (scripts/setup installs fonts-wqy-microhei)";
  struct Seen {
    float font_size, glyph_px, texture_px, text_width;
  };
  std::vector<Seen> seen;
  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale);
    AtlasOptions at;
    at.scale = scale;
    at.start_up_set = true;
    Context ctx;
    ASSERT_TRUE(install_font_atlas(build_font_atlas({*real}, {}, fallback_font_candidates(), at)));
    EXPECT_EQ(font_raster_scale(), scale);
    for (float px : {kBodyFontPx, kSmallFontPx, kHeadingFontPx, kDisplayFontPx[2]}) {
      ImFont* f = ui_font(px);
      EXPECT_EQ(f->FontSize, px * scale);
      EXPECT_FLOAT_EQ(point_size(f), px);
    }
    ImFont* body = ui_font(kBodyFontPx);
    EXPECT_EQ(body, ImGui::GetIO().Fonts->Fonts[0]);
    const ImFontGlyph* g = body->FindGlyphNoFallback(0x626B);  // 扫
    ASSERT_NE(g, nullptr);
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    seen.push_back({body->FontSize, g->Y1 - g->Y0, (g->V1 - g->V0) * atlas->TexHeight,
                    body->CalcTextSizeA(kBodyFontPx, FLT_MAX, 0, "扫描 Kestrove 0.7.9").x});
  }
  // The glyph is twice as high in pixels and in the texture; the text as wide in points.
  EXPECT_EQ(seen[1].font_size, 2 * seen[0].font_size);
  EXPECT_NEAR(seen[1].glyph_px, 2 * seen[0].glyph_px, 2);
  EXPECT_NEAR(seen[1].texture_px, seen[1].glyph_px, 1);
  EXPECT_NEAR(seen[0].texture_px, seen[0].glyph_px, 1);
  EXPECT_NEAR(seen[1].text_width, seen[0].text_width, 1.5);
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
