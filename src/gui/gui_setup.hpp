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

// The content scale (pixels per point) the window and the fonts use for what the system reports:
// one it cannot tell counts as 1, and above 4 the atlas of a long list would no longer fit a
// texture.
float usable_scale(float scale);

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

// Font sizes in points; each is rasterised at its size times the window's content scale (pixels
// per point), and the toolkit draws it back at its size in points. Body and small hold the
// Chinese ranges, U+25A0-25FF and every character of the program's texts (the small status line
// shows error texts and paths); the other sizes draw only fixed texts and hold Latin-1 and the
// characters of the program's texts.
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
  float scale = 1;  // pixels per point it was rasterised for
};

struct AtlasOptions {
  // Pixels per point. When `scale_source` is set it is asked instead, once the font files are
  // read (the window system tells the scale while the files are read).
  float scale = 1;
  std::function<float()> scale_source;
  // The window's start: the data sizes hold only the characters the first frames draw (Latin-1,
  // punctuation, the program's texts); the atlas grows with what results bring. Otherwise they
  // hold everyday Chinese as well.
  bool start_up_set = false;
};

// Reads the first readable candidate whole, adds it as "system-cjk" in every size (the body size
// first, so it is the default font), merges the readable fallbacks into the body and small sizes
// and builds the atlas. A fallback the builder refuses is left out. Uses no ImGui context.
// `phase` is told "font_read" and "atlas_build".
BuiltAtlas build_font_atlas(const std::vector<FontCandidate>& candidates,
                            const std::function<void(const char*)>& phase = {},
                            const std::vector<FontCandidate>& fallbacks = fallback_font_candidates(),
                            const AtlasOptions& options = {});
// The fixed candidates, then (only when none of them works) fontconfig's.
BuiltAtlas build_cjk_atlas(const std::function<void(const char*)>& phase = {}, const AtlasOptions& options = {});
// Makes a built atlas the current context's fonts (drawn at their sizes in points: the global
// font scale is the inverse of the atlas's); without one the fonts are left alone.
std::optional<FontCandidate> install_font_atlas(BuiltAtlas built);
// Pixels per point the current context's fonts are rasterised for.
float font_raster_scale();
// Rasterises every size of the current context's atlas anew for `scale` pixels per point and
// builds it. False, with the atlas built as it was, when the result would be wider or higher than
// `max_texture_px`.
bool rescale_font_atlas(float scale, int max_texture_px);
// Both steps in one.
std::optional<FontCandidate> install_cjk_font(const std::vector<FontCandidate>& candidates,
                                               const std::function<void(const char*)>& phase = {});

// The font of that size in points, for ImGui::PushFont; the default font when that size was not
// built (no CJK font was readable).
ImFont* ui_font(float px);
// A font's size in points.
float point_size(const ImFont* font);

// Theme colours and style values.
void install_theme_and_style();

// The program's fixed texts whose characters the font must hold.
const std::vector<std::string>& ui_literal_texts();
// Every character beyond ASCII that the program's own texts use; the data sizes hold them from
// the start (the other sizes hold the characters of the texts drawn at them).
const char* ui_text_characters();

}  // namespace kestrove
