#pragma once
// The CJK font, the light theme and the style, installed into the current ImGui context before
// the first frame.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrove {

namespace fs = std::filesystem;

struct FontCandidate {
  fs::path path;
  int face = 0;  // index inside a collection
};

// The Linux candidates in order (Noto Sans CJK SC is face 2 of its collection; face 0 is the
// Japanese one), then fontconfig's match for simplified Chinese.
std::vector<FontCandidate> cjk_font_candidates();

// Reads the first readable candidate whole and makes it the default font ("system-cjk") with
// the Chinese ranges, U+25A0-25FF and every character of the program's own texts. Returns the
// candidate used; none readable: the fonts are left alone.
std::optional<FontCandidate> install_cjk_font(const std::vector<FontCandidate>& candidates);

// Theme colours and style values.
void install_theme_and_style();

// The program's fixed texts whose characters the font must hold.
const std::vector<std::string>& ui_literal_texts();

}  // namespace kestrove
