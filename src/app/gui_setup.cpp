/*
 * Gathers candidate CJK font files, loads the first usable one as the only ImGui font, and
 * replaces the current ImGui style with a light theme. The candidates are four fixed Linux paths
 * followed by fontconfig's match for simplified Chinese. Each file is read whole through the
 * platform layer, and a heap copy goes to the font atlas. The glyph ranges hold the full Chinese
 * set, the U+25A0-25FF block and every character of ui_literal_texts. They are built once into a
 * static vector that the atlas keeps pointing at. A current ImGui context must exist before either
 * installer runs.
 */
#include "app/gui_setup.hpp"

#include <fontconfig/fontconfig.h>
#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/platform.hpp"

namespace kestrove {

std::vector<FontCandidate> cjk_font_candidates() {
  std::vector<FontCandidate> out = {
      {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2},
      {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0},
      {"/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", 0},
      {"/usr/share/fonts/truetype/arphic/uming.ttc", 0},
  };
  // The fontconfig match is appended after the fixed paths, so those are tried first; when FcInit
  // fails, only the four fixed paths are returned.
  if (FcInit()) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(":lang=zh-cn"));
    if (pattern) {
      FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
      FcDefaultSubstitute(pattern);
      FcResult result = FcResultNoMatch;
      FcPattern* match = FcFontMatch(nullptr, pattern, &result);
      if (match) {
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
          // The return value is ignored, so a match without FC_INDEX keeps face 0.
          FcPatternGetInteger(match, FC_INDEX, 0, &index);
          out.push_back({fs::path(reinterpret_cast<const char*>(file)), index});
        }
        FcPatternDestroy(match);
      }
      FcPatternDestroy(pattern);
    }
  }
  return out;
}

const std::vector<std::string>& ui_literal_texts() {
  static const std::vector<std::string> texts = {
      "正在只读扫描 ChatGPT / Codex 会话…", "请先确认隔离根目录", "安全模式禁止恢复操作", "恢复已停止：",
      "会话 已恢复；正在校验列表", "已恢复，列表已更新；Cursor 占用统计可在需要时点击“扫描”校准", "已恢复，列表已立即更新",
      "安全事务完成前暂不能退出", "扫描完成：识别到 个会话；活动或未知格式会话已自动保护",
      "Cursor 扫描完成：识别到 个逻辑会话；运行中或关系未验证的记录已自动保护",
      "已删除 个会话，列表已更新；可从“已删除”视图恢复", "已永久删除 个会话，列表已更新", "个被安全阻止：",
      "另有 项，请修正原因后重新扫描", "扫描未能启动：", "删除未开始：", "设置隔离根目录", "删除与存储设置", "关于 Kestrove",
      "删除 个会话？", "永久删除 个会话？", "彻底删除此会话？", "正在删除会话", "正在检查运行状态和锁定会话…", "正在创建恢复数据…",
      "正在提交删除事务…", "正在更新列表…", "现有会话", "已删除", "●", "▣",
  };
  return texts;
}

namespace {

// The whole file through the platform layer (a regular file only).
std::optional<std::vector<char>> read_whole(const fs::path& path) {
  auto fd = FileHandle::open(path, OpenMode::Read);
  if (!fd) return std::nullopt;
  std::vector<char> bytes;
  char buffer[1 << 16];
  for (;;) {
    // A failed read drops the whole candidate instead of keeping a partial buffer.
    auto n = current_platform().read(fd->fd(), buffer, sizeof buffer);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + *n);
  }
  // An empty file counts as unreadable, so the next candidate is tried.
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<FontCandidate> install_cjk_font(const std::vector<FontCandidate>& candidates) {
  for (const auto& c : candidates) {
    auto bytes = read_whole(c.path);
    if (!bytes) continue;
    ImGuiIO& io = ImGui::GetIO();
    // The ranges must live as long as the atlas.
    static ImVector<ImWchar> ranges;
    // The ranges are built by the first candidate that reads; every later candidate and call
    // reuses them.
    if (ranges.empty()) {
      ImFontGlyphRangesBuilder builder;
      builder.AddRanges(io.Fonts->GetGlyphRangesChineseFull());
      static const ImWchar shapes[] = {0x25A0, 0x25FF, 0};
      builder.AddRanges(shapes);
      for (const auto& t : ui_literal_texts()) builder.AddText(t.c_str(), t.c_str() + t.size());
      builder.BuildRanges(&ranges);
    }
    // The atlas frees the data with IM_FREE, so it gets its own IM_ALLOC copy.
    void* data = IM_ALLOC(bytes->size());
    std::memcpy(data, bytes->data(), bytes->size());
    ImFontConfig cfg;
    cfg.FontNo = c.face;
    cfg.OversampleH = 1;
    std::snprintf(cfg.Name, sizeof cfg.Name, "%s", "system-cjk");
    // Clearing first makes the new font the atlas's only one and its default; on failure the
    // built-in default font is put back before the next candidate is tried.
    io.Fonts->Clear();
    if (!io.Fonts->AddFontFromMemoryTTF(data, static_cast<int>(bytes->size()), 13.0f, &cfg, ranges.Data)) {
      io.Fonts->Clear();
      io.Fonts->AddFontDefault();
      continue;
    }
    return c;
  }
  return std::nullopt;
}

namespace {

ImVec4 rgb(unsigned v) {
  // Each byte becomes a channel in 0..1 with full alpha; for example, 0x2D72BE gives (45/255,
  // 114/255, 190/255, 1).
  return ImVec4(((v >> 16) & 0xFF) / 255.0f, ((v >> 8) & 0xFF) / 255.0f, (v & 0xFF) / 255.0f, 1.0f);
}

}  // namespace

void install_theme_and_style() {
  // The style starts from a fresh light preset and replaces the current style whole at the end, so
  // any earlier change to the current style is lost.
  ImGuiStyle style;
  ImGui::StyleColorsLight(&style);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = rgb(0x23272D);
  c[ImGuiCol_WindowBg] = rgb(0xFFFFFF);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = rgb(0xFFFFFF);
  c[ImGuiCol_MenuBarBg] = rgb(0xFAFBFC);
  c[ImGuiCol_Border] = rgb(0xCCD1D8);
  c[ImGuiCol_TableRowBg] = rgb(0xF7F8FA);
  c[ImGuiCol_TableRowBgAlt] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = rgb(0xF5F7F9);
  c[ImGuiCol_Button] = rgb(0xF5F7F9);
  c[ImGuiCol_FrameBgHovered] = rgb(0xE8EFF8);
  c[ImGuiCol_ButtonHovered] = rgb(0xE8EFF8);
  c[ImGuiCol_HeaderHovered] = rgb(0xE8EFF8);
  c[ImGuiCol_Header] = rgb(0x2D72BE);
  // This uses the same hue as Header at 0.35 alpha, so selected text stays readable.
  c[ImGuiCol_TextSelectedBg] = ImVec4(0x2D / 255.0f, 0x72 / 255.0f, 0xBE / 255.0f, 0.35f);
  style.WindowBorderSize = 1.0f;
  style.PopupBorderSize = 1.0f;
  style.FrameBorderSize = 1.0f;
  style.ItemSpacing = ImVec2(7, 5);
  style.FramePadding = ImVec2(9, 4);
  ImGui::GetStyle() = style;
}

}  // namespace kestrove
