#pragma once
// The CJK font, the light theme and the style, installed into the current ImGui context before
// the first frame.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace kestrove {

namespace fs = std::filesystem;

struct FontCandidate {
  fs::path path;
  int face = 0;  // index inside a collection
};

// The Linux candidates in order (Noto Sans CJK SC is face 2 of its collection; face 0 is the
// Japanese one), then fontconfig's match for simplified Chinese.
std::vector<FontCandidate> fixed_font_candidates();
std::vector<FontCandidate> fontconfig_font_candidates();
std::vector<FontCandidate> cjk_font_candidates();  // both lists

// Fonts merged into the sizes that draw data, for characters the CJK font lacks: DejaVu Sans
// (Latin, Greek, Cyrillic and more), then Symbola (symbols and the emoji of the BMP; ImWchar is
// 16 bits in this build, so nothing above U+FFFF is drawn). Their fixed paths first; fontconfig
// is asked only for a family whose fixed path cannot be read.
std::vector<FontCandidate> fallback_font_candidates();

// Font sizes in pixels. Body and small hold the Chinese ranges, U+25A0-25FF and every character
// of the program's texts (the small status line shows error texts and paths); the other sizes
// draw only fixed texts and hold Latin-1 and the characters of the program's texts.
inline constexpr float kBodyFontPx = 13.0f;
inline constexpr float kSmallFontPx = 11.0f;
inline constexpr float kHeadingFontPx = 18.0f;
inline constexpr float kLiteralFontPx[] = {12.0f, 14.0f, 16.0f, kHeadingFontPx};
// The large sizes draw the product name, the badge and the "▣" glyph: ASCII, "●" and "▣" only.
inline constexpr float kDisplayFontPx[] = {20.0f, 21.0f, 34.0f};

// A font atlas built apart from any ImGui context, so it can be built while the window opens.
struct BuiltAtlas {
  BuiltAtlas();
  std::unique_ptr<ImFontAtlas, void (*)(ImFontAtlas*)> atlas;  // none: no candidate was readable
  std::optional<FontCandidate> used;
};

// Reads the first readable candidate whole, adds it as "system-cjk" in every size (the body size
// first, so it is the default font), merges the readable fallbacks into the body and small sizes
// and builds the atlas. A fallback the builder refuses is left out. Uses no ImGui context.
// `phase` is told "font_read" and "atlas_build".
BuiltAtlas build_font_atlas(const std::vector<FontCandidate>& candidates,
                            const std::function<void(const char*)>& phase = {},
                            const std::vector<FontCandidate>& fallbacks = fallback_font_candidates());
// The fixed candidates, then (only when none of them works) fontconfig's.
BuiltAtlas build_cjk_atlas(const std::function<void(const char*)>& phase = {});
// Makes a built atlas the current context's fonts; without one the fonts are left alone.
std::optional<FontCandidate> install_font_atlas(BuiltAtlas built);
// Both steps in one.
std::optional<FontCandidate> install_cjk_font(const std::vector<FontCandidate>& candidates,
                                               const std::function<void(const char*)>& phase = {});

// The font of that pixel size, for ImGui::PushFont; the default font when that size was not
// built (no CJK font was readable).
ImFont* ui_font(float px);

// Theme colours and style values.
void install_theme_and_style();

// The program's fixed texts whose characters the font must hold.
const std::vector<std::string>& ui_literal_texts();

}  // namespace kestrove
