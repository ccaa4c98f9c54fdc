// The atlas's extra font sizes hold every character of the views' texts drawn at each size.
#include <gtest/gtest.h>

#include <imgui.h>

#include "gui/gui_setup.hpp"
#include "support/test_platform.hpp"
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

}  // namespace
}  // namespace kestrove
