/*
 * Adds extra sizes of the default CJK font to the atlas, each built from the same font data as the
 * atlas's first entry. A fixed table lists each size with the texts drawn at that size. Each glyph
 * set is made of a fixed range list plus the characters of those texts. The small size also takes
 * every fixed UI text, because the status line may show any of them. Sizes the atlas already has
 * are skipped.
 */
#include "ui/ui_fonts.hpp"

#include <imgui.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/gui_setup.hpp"
#include "ui/widgets.hpp"

namespace kestrove::ui {

namespace {

struct SizeTexts {
  float px;
  std::vector<const char*> texts;
};

const std::vector<SizeTexts>& size_texts() {
  static const std::vector<SizeTexts> sizes = {
      {11, {"●", "?", "扫描为只读操作；不会在后台自动删除或移动会话。", "已完成", "请勿在操作完成前启动对应 Agent 或关闭本程序。",
            "删除的会话会进入“已删除”，之后可以恢复。", "关闭后，新删除的会话将永久删除，不进入“已删除”。",
            "此设置同时适用于 ChatGPT / Codex、Claude Code 和 Cursor。", "© 2026 Kestrove 开发者。保留所有权利。"}},
      {12, {"任务标题", "项目", "最后活动", "删除时间", "预估大小", "状态", "操作"}},
      {14, {"删除后可在“已删除”中恢复。", "这些会话不会保留恢复副本。"}},
      {16, {"没有匹配的现有会话", "没有可恢复的会话"}},
      {18, {"正在扫描", "选择可恢复数据的存储位置", "可恢复数据存储"}},
      {20, {"Kestrove"}},
      {21, {"KS"}},
      {34, {"▣"}},
  };
  return sizes;
}

}  // namespace

void add_ui_font_sizes() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  // Does nothing when the atlas has no entry, or when its first entry holds no font data.
  if (atlas->ConfigData.empty() || !atlas->ConfigData[0].FontData) return;
  // Copied by value, because each AddFontFromMemoryTTF appends to ConfigData, and that can move
  // its elements.
  const ImFontConfig base = atlas->ConfigData[0];
  // The ranges must live as long as the atlas.
  static std::vector<ImVector<ImWchar>> ranges(size_texts().size());
  for (std::size_t i = 0; i < size_texts().size(); ++i) {
    const auto& s = size_texts()[i];
    // For example, the 11 and 18 sizes are skipped when the atlas already has them.
    if (font_of_size(s.px)) continue;
    // Each range set is built once and kept in a static, so a later call reuses it.
    if (ranges[i].empty()) {
      ImFontGlyphRangesBuilder builder;
      static const ImWchar ascii[] = {0x20, 0x7E, 0x2026, 0x2026, 0};
      builder.AddRanges(ascii);
      for (const char* t : s.texts) builder.AddText(t);
      // Every fixed text may reach the small status line.
      if (s.px == kSmall)
        for (const auto& t : ui_literal_texts()) builder.AddText(t.c_str(), t.c_str() + t.size());
      builder.BuildRanges(&ranges[i]);
    }
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;  // the default font's entry owns the bytes
    cfg.FontNo = base.FontNo;
    cfg.OversampleH = 1;
    // The name carries the size without decimals, for example "system-cjk 11".
    std::snprintf(cfg.Name, sizeof cfg.Name, "system-cjk %.0f", static_cast<double>(s.px));
    atlas->AddFontFromMemoryTTF(base.FontData, base.FontDataSize, s.px, &cfg, ranges[i].Data);
  }
}

}  // namespace kestrove::ui
