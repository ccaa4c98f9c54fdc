#include "gui/gui_setup.hpp"

#include <fontconfig/fontconfig.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "platform/platform.hpp"
#include "quarantine/errors.hpp"

namespace kestrove {

float usable_scale(float scale) {
  if (!(scale >= 0.5f)) return 1.0f;
  return std::min(scale, 4.0f);
}

std::vector<FontCandidate> fixed_font_candidates() {
  return {
      {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2},
      {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0},
      {"/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", 0},
      {"/usr/share/fonts/truetype/arphic/uming.ttc", 0},
  };
}

namespace {

// fontconfig's best match for a pattern; `family`, when given, must be the match's family (a
// match is always found, often another font).
std::optional<FontCandidate> fontconfig_match(const char* pattern_text, const char* family) {
  if (!FcInit()) return std::nullopt;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
  if (!pattern) return std::nullopt;
  std::optional<FontCandidate> out;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  if (match) {
    FcChar8* file = nullptr;
    FcChar8* found_family = nullptr;
    int index = 0;
    const bool family_ok =
        !family || (FcPatternGetString(match, FC_FAMILY, 0, &found_family) == FcResultMatch && found_family &&
                    std::strcmp(reinterpret_cast<const char*>(found_family), family) == 0);
    if (family_ok && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
      FcPatternGetInteger(match, FC_INDEX, 0, &index);
      out = FontCandidate{fs::path(reinterpret_cast<const char*>(file)), index};
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return out;
}

}  // namespace

std::vector<FontCandidate> fontconfig_font_candidates() {
  std::vector<FontCandidate> out;
  if (auto c = fontconfig_match(":lang=zh-cn", nullptr)) out.push_back(std::move(*c));
  return out;
}

std::vector<FontCandidate> fallback_font_candidates() {
  struct Known {
    const char* family;
    const char* path;
  };
  static constexpr Known known[] = {
      {"DejaVu Sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
      {"Symbola", "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"},
  };
  std::vector<FontCandidate> out;
  for (const auto& k : known) {
    auto meta = current_platform().stat(k.path);
    if (meta && meta->is_regular()) {
      out.push_back({k.path, 0});
    } else if (auto c = fontconfig_match(k.family, k.family)) {
      out.push_back(std::move(*c));
    }
  }
  return out;
}

std::vector<FontCandidate> cjk_font_candidates() {
  auto out = fixed_font_candidates();
  for (auto& c : fontconfig_font_candidates()) out.push_back(std::move(c));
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
      // Texts drawn in the sizes beside the body size.
      "正在扫描 ", "选择可恢复数据的存储位置", "可恢复数据存储", "任务标题", "项目", "最后活动", "删除时间", "预估大小",
      "状态", "操作", "没有匹配的现有会话", "没有可恢复的会话", "删除后可在“已删除”中恢复。", "这些会话不会保留恢复副本。",
      "扫描为只读操作；不会在后台自动删除或移动会话。", "AI 会话管理工具",
  };
  return texts;
}

const char* ui_text_characters() {
  // Sorted; a test reads the program's sources and finds any character missing here.
  return
      "©·“”…▣●、。一三上不与个中为久之事于些交享仅仍从他以件任份会估位作使保修停"
      "储元先入全共关其具内再写冲准出击分切列创删利别到制前副务动助勿匹占即原及反发取口"
      "另只可台同名后启命和因图在块处备复多大天失夹始存安完定容对将小尝属工已帮平并序库"
      "应底建开式归当录彻径必态总恢成或所打执扫护择指按换据接推描提搜操改数整文新无时是"
      "显暂更最有未本机权条来构果查标校根格检模次止正此每永没法活消清源点版状独现理用留"
      "的目直知确示禁离移程突窗立筛算管系索经结绝统继续置者联能自荐行表被要视计认记设证"
      "识试话该请读败路较辑过运近这进退适选通逻遇部配里重钟锁闭间阻附除隔需顶项须预题首"
      "验默（），：；？";
}

namespace {

// The whole file through the platform layer (a regular file only).
std::optional<std::vector<char>> read_whole(const fs::path& path) {
  auto fd = FileHandle::open(path, OpenMode::Read);
  if (!fd) return std::nullopt;
  std::vector<char> bytes;
  // Read straight into place, sized by the file (it may still grow or shrink meanwhile).
  auto meta = current_platform().fstat(fd->fd());
  bytes.resize(meta && meta->size > 0 && meta->size < (std::uint64_t{1} << 30) ? meta->size + 1 : 1 << 16);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);
    auto n = current_platform().read(fd->fd(), bytes.data() + got, bytes.size() - got);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  bytes.resize(got);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

std::uint32_t be32(const std::vector<char>& b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// What the atlas builder asserts on before it parses anything: a TrueType or OpenType file (face
// 0), or a collection holding the face. Anything else (a bitmap or Type 1 font fontconfig found, a
// damaged file) would end the program.
bool holds_face(const std::vector<char>& b, int face) {
  if (b.size() < 12 || face < 0) return false;
  const std::uint32_t tag = be32(b, 0);
  if (tag == 0x00010000u || tag == 0x31000000u || tag == 0x74727565u /* true */ || tag == 0x74797031u /* typ1 */ ||
      tag == 0x4F54544Fu /* OTTO */)
    return face == 0;
  if (tag != 0x74746366u /* ttcf */) return false;
  const std::uint32_t version = be32(b, 4);
  if (version != 0x00010000u && version != 0x00020000u) return false;
  const std::uint32_t faces = be32(b, 8);
  const std::size_t entry = 12 + 4 * static_cast<std::size_t>(face);
  return static_cast<std::uint32_t>(face) < faces && entry + 4 <= b.size() &&
         static_cast<std::size_t>(be32(b, entry)) + 12 <= b.size();
}

}  // namespace

namespace {

ImVector<ImWchar> make_ranges(const ImWchar* base, bool cjk) {
  ImVector<ImWchar> ranges;
  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(base);
  if (cjk) {
    static const ImWchar shapes[] = {0x25A0, 0x25FF, 0};
    builder.AddRanges(shapes);
  }
  for (const auto& t : ui_literal_texts())
    if (!t.empty()) builder.AddText(t.c_str(), t.c_str() + t.size());
  if (cjk) builder.AddText(ui_text_characters());
  for (std::size_t k = 0; k < kErrorKindCount; ++k) {
    auto t = error_kind_text(static_cast<ErrorKind>(k));
    if (t.empty()) continue;  // a null end pointer would mean "up to a NUL byte"
    builder.AddText(t.data(), t.data() + t.size());
  }
  builder.BuildRanges(&ranges);
  return ranges;
}

// Ranges must live as long as the atlas. Full: everyday Chinese (titles come from users).
const ImWchar* full_ranges() {
  static const ImVector<ImWchar> ranges = make_ranges(ImFontAtlas().GetGlyphRangesChineseFull(), true);
  return ranges.Data;
}

// What the first frames of the window draw at the data sizes besides the program's texts:
// Latin-1 and punctuation (general, CJK, the full-width forms of ASCII). Everything else comes
// with the texts that bring it, through the atlas's growth.
const ImWchar* start_up_ranges() {
  static const ImWchar base[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0x3000, 0x303F, 0xFF01, 0xFF5E, 0xFFFD, 0xFFFD, 0};
  static const ImVector<ImWchar> ranges = make_ranges(base, true);
  return ranges.Data;
}

// The small size draws the status line: the fixed texts, numbers, error texts and paths. The
// common characters keep its atlas share small.
const ImWchar* small_ranges() {
  static const ImVector<ImWchar> ranges = make_ranges(ImFontAtlas().GetGlyphRangesChineseSimplifiedCommon(), true);
  return ranges.Data;
}

// The other sizes draw only fixed texts: Latin-1 and the characters of the program's texts.
const ImWchar* literal_ranges() {
  static const ImWchar latin[] = {0x0020, 0x00FF, 0};
  static const ImVector<ImWchar> ranges = make_ranges(latin, false);
  return ranges.Data;
}

const ImWchar* display_ranges() {
  static const ImWchar ranges[] = {0x0020, 0x007E, 0x25CF, 0x25CF, 0x25A3, 0x25A3, 0};
  return ranges;
}

void delete_atlas(ImFontAtlas* atlas) { IM_DELETE(atlas); }

}  // namespace

BuiltAtlas::BuiltAtlas() : atlas(nullptr, delete_atlas) {}

namespace {

// A font file's bytes in ImGui's allocator, one copy for every size that uses it. The atlas frees
// a config's data with IM_FREE when the config owns it, and AddFont copies the whole file for a
// config that does not (nine copies of a CJK font at start), so every config is added as owning
// the shared copy and all but the first are then marked as not owning it.
struct FontBytes {
  const std::vector<char>* bytes = nullptr;
  int face = 0;
  void* data = nullptr;
  bool given = false;  // handed to the atlas, which frees it

  FontBytes() = default;
  FontBytes(const FontBytes&) = delete;
  FontBytes& operator=(const FontBytes&) = delete;
  void* take() {
    if (!data) {
      data = IM_ALLOC(bytes->size());
      std::memcpy(data, bytes->data(), bytes->size());
    }
    return data;
  }
  ~FontBytes() {
    if (data && !given) IM_FREE(data);
  }
};

using AtlasPtr = std::unique_ptr<ImFontAtlas, void (*)(ImFontAtlas*)>;

// Every size of one candidate, with the fallbacks merged into the sizes that draw data.
struct FallbackFont {
  std::vector<char> bytes;
  int face = 0;
};

AtlasPtr build_sizes(const std::vector<char>& primary, int face, const std::vector<FallbackFont>& fallbacks, float scale,
                     bool start_up_set) {
  AtlasPtr atlas(IM_NEW(ImFontAtlas)(), delete_atlas);
  FontBytes main;
  main.bytes = &primary;
  main.face = face;
  std::vector<FontBytes> extra(fallbacks.size());
  for (std::size_t i = 0; i < fallbacks.size(); ++i) {
    extra[i].bytes = &fallbacks[i].bytes;
    extra[i].face = fallbacks[i].face;
  }
  auto add = [&](FontBytes& font, float px, const ImWchar* ranges, bool merge, const char* name) {
    ImFontConfig cfg;
    cfg.FontNo = font.face;
    cfg.OversampleH = 1;
    cfg.MergeMode = merge;
    cfg.FontDataOwnedByAtlas = true;  // added without a copy
    std::snprintf(cfg.Name, sizeof cfg.Name, "%s", name);
    if (atlas->AddFontFromMemoryTTF(font.take(), static_cast<int>(font.bytes->size()), px * scale, &cfg, ranges)) {
      if (font.given) atlas->ConfigData.back().FontDataOwnedByAtlas = false;  // the first config frees it
      font.given = true;
    }
  };
  auto add_data_size = [&](float px, const ImWchar* ranges) {
    add(main, px, ranges, false, "system-cjk");
    for (auto& f : extra) add(f, px, ranges, true, "system-fallback");
  };
  add_data_size(kBodyFontPx, start_up_set ? start_up_ranges() : full_ranges());  // the default font: added first
  add_data_size(kSmallFontPx, start_up_set ? start_up_ranges() : small_ranges());
  for (float px : kLiteralFontPx) add(main, px, literal_ranges(), false, "system-cjk");
  for (float px : kDisplayFontPx) add(main, px, display_ranges(), false, "system-cjk");
  if (!atlas->Build()) return AtlasPtr(nullptr, delete_atlas);
  return atlas;
}

}  // namespace

BuiltAtlas build_font_atlas(const std::vector<FontCandidate>& candidates, const std::function<void(const char*)>& phase,
                            const std::vector<FontCandidate>& fallbacks, const AtlasOptions& options) {
  BuiltAtlas out;
  std::optional<float> scale;
  std::vector<FallbackFont> fallback_bytes;
  bool fallbacks_read = false;
  for (const auto& c : candidates) {
    auto bytes = read_whole(c.path);
    if (!bytes || !holds_face(*bytes, c.face)) continue;
    if (!fallbacks_read) {
      for (const auto& f : fallbacks)
        if (auto b = read_whole(f.path); b && holds_face(*b, f.face)) fallback_bytes.push_back({std::move(*b), f.face});
      fallbacks_read = true;
    }
    if (phase) phase("font_read");
    if (!scale) scale = usable_scale(options.scale_source ? options.scale_source() : options.scale);
    AtlasPtr atlas = build_sizes(*bytes, c.face, fallback_bytes, *scale, options.start_up_set);
    // The builder refuses the whole atlas for one bad file; the CJK font alone is still worth it.
    if (!atlas && !fallback_bytes.empty()) atlas = build_sizes(*bytes, c.face, {}, *scale, options.start_up_set);
    if (!atlas) continue;
    if (phase) phase("atlas_build");
    out.atlas = std::move(atlas);
    out.used = c;
    out.scale = *scale;
    return out;
  }
  return out;
}

BuiltAtlas build_cjk_atlas(const std::function<void(const char*)>& phase, const AtlasOptions& options) {
  BuiltAtlas built = build_font_atlas(fixed_font_candidates(), phase, fallback_font_candidates(), options);
  if (built.atlas) return built;
  // fontconfig's set-up costs time at every start; it is asked only when no fixed path works.
  return build_font_atlas(fontconfig_font_candidates(), phase, fallback_font_candidates(), options);
}

std::optional<FontCandidate> install_font_atlas(BuiltAtlas built) {
  if (!built.atlas) return std::nullopt;
  ImGuiIO& io = ImGui::GetIO();
  // The context owns its atlas and deletes it with IM_DELETE; ours takes its place.
  IM_DELETE(io.Fonts);
  io.Fonts = built.atlas.release();
  io.FontGlobalScale = 1.0f / built.scale;
  return built.used;
}

float font_raster_scale() {
  const float global = ImGui::GetIO().FontGlobalScale;
  return global > 0 ? 1.0f / global : 1.0f;
}

bool rescale_font_atlas(float scale, int max_texture_px) {
  scale = usable_scale(scale);
  const float old = font_raster_scale();
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  if (scale == old || atlas->ConfigData.empty()) return true;
  auto set_sizes = [&](float from, float to) {
    for (ImFontConfig& c : atlas->ConfigData) c.SizePixels = c.SizePixels / from * to;
  };
  set_sizes(old, scale);
  if (atlas->Build() && atlas->TexWidth <= max_texture_px && atlas->TexHeight <= max_texture_px) {
    ImGui::GetIO().FontGlobalScale = 1.0f / scale;
    return true;
  }
  set_sizes(scale, old);
  atlas->Build();
  return false;
}

std::optional<FontCandidate> install_cjk_font(const std::vector<FontCandidate>& candidates,
                                               const std::function<void(const char*)>& phase) {
  return install_font_atlas(build_font_atlas(candidates, phase));
}

float point_size(const ImFont* font) { return font->FontSize / font_raster_scale(); }

ImFont* ui_font(float px) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  for (ImFont* f : atlas->Fonts)
    if (std::abs(point_size(f) - px) < 0.01f) return f;
  return atlas->Fonts.empty() ? nullptr : atlas->Fonts[0];
}

namespace {

ImVec4 rgb(unsigned v) {
  return ImVec4(((v >> 16) & 0xFF) / 255.0f, ((v >> 8) & 0xFF) / 255.0f, (v & 0xFF) / 255.0f, 1.0f);
}

}  // namespace

void install_theme_and_style() {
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
  c[ImGuiCol_TextSelectedBg] = ImVec4(0x2D / 255.0f, 0x72 / 255.0f, 0xBE / 255.0f, 0.35f);
  style.WindowBorderSize = 1.0f;
  style.PopupBorderSize = 1.0f;
  style.FrameBorderSize = 1.0f;
  style.ItemSpacing = ImVec2(7, 5);
  style.FramePadding = ImVec2(9, 4);
  ImGui::GetStyle() = style;
}

}  // namespace kestrove
