#pragma once
// The extra font sizes of the views (headers 12, the confirmation sentence 14, empty titles 16,
// the About name 20 and badge 21, the first-run glyph 34, and small 11 / heading 18 unless the
// atlas has them), from the same font data as the default CJK font and holding only the
// characters of the texts drawn at that size plus printable ASCII.
namespace kestrove::ui {

// Adds the sizes the atlas lacks; nothing when the default font is not one read from data.
void add_ui_font_sizes();

}  // namespace kestrove::ui
