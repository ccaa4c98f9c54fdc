/*
 * Records what gets drawn and wraps the ImGui calls that the views use. While a Probe is attached
 * through attach_probe, each probed item adds its rectangle, enabled state and text under a
 * slash-joined key, and hover_text adds each tooltip; the key's prefix comes from the KeyScope
 * objects alive at that moment. With no probe attached, the helpers only draw. The rest covers
 * buttons, checkboxes, labels, text cut with an ellipsis, spacing, font sizes and Frame, which
 * draws a fill behind its contents after they have been laid out.
 */
#include "ui/widgets.hpp"

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "gui/gui_setup.hpp"
#include "platform/platform.hpp"

namespace kestrove::ui {

namespace {

// Null means no recording: probe_rect, probe_last and KeyScope then do nothing, and hover_text
// keeps no record.
Probe* g_probe = nullptr;
// Changed only by KeyScope, and only while a probe is attached; each scope cuts it back to its old
// length.
std::string g_prefix;

// Joins the scope prefix and the key with a slash only when both are non-empty: prefix "tb" and
// key "bulk" give "tb/bulk", and an empty key gives "tb".
std::string full_key(std::string_view key) {
  std::string k = g_prefix;
  if (!k.empty() && !key.empty()) k += '/';
  k += key;
  return k;
}

}  // namespace

// Searches from the end, so when a key was recorded more than once the latest entry wins.
const ProbeItem* Probe::find(std::string_view key) const {
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

const ProbeTooltip* Probe::tooltip(std::string_view key) const {
  for (auto it = tooltips.rbegin(); it != tooltips.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

// A plain string prefix test, not one by segment: "tb/b" matches "tb/bulk" as well as "tb/b/x".
std::size_t Probe::count_prefix(std::string_view prefix) const {
  return static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [&](const ProbeItem& i) { return i.key.starts_with(prefix); }));
}

void attach_probe(Probe* p) { g_probe = p; }
Probe* probe() { return g_probe; }

// active_ is fixed at construction, so a probe attached or detached while the scope is alive does
// not unbalance the prefix. Scopes must end in reverse order, which block-scoped objects always
// do.
KeyScope::KeyScope(std::string_view part) : active_(g_probe != nullptr) {
  if (!active_) return;
  old_size_ = g_prefix.size();
  if (!g_prefix.empty()) g_prefix += '/';
  g_prefix += part;
}

KeyScope::~KeyScope() {
  if (active_) g_prefix.resize(old_size_);
}

void probe_rect(std::string_view key, ImVec2 min, ImVec2 max, bool enabled, std::string_view text) {
  if (!g_probe) return;
  g_probe->items.push_back(ProbeItem{full_key(key), min, max, enabled, std::string(text), ImGui::GetFontSize()});
}

void probe_last(std::string_view key, bool enabled, std::string_view text) {
  if (!g_probe) return;
  probe_rect(key, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), enabled, text);
}

// Turns a 0xRRGGBB value into a fully opaque packed colour.
ImU32 rgb(std::uint32_t hex) { return IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, 0xFF); }
ImVec4 rgbv(std::uint32_t hex) { return ImGui::ColorConvertU32ToFloat4(rgb(hex)); }

// Matches the first atlas font whose point size is within 0.01 of px.
ImFont* font_of_size(float px) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  for (ImFont* f : atlas->Fonts)
    if (std::abs(point_size(f) - px) < 0.01f) return f;
  return nullptr;
}

// When a face of that size exists, font_ is cleared so the destructor only pops. Otherwise the
// default font, or the atlas's first font, is scaled: an 11-point request on a 16-point face sets
// Scale to 0.6875, and the destructor restores the old value.
FontScope::FontScope(float px) {
  font_ = font_of_size(px);
  if (font_) {
    ImGui::PushFont(font_);
    font_ = nullptr;  // nothing to restore
    return;
  }
  // No face of that size: the default one drawn scaled.
  font_ = ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault : ImGui::GetIO().Fonts->Fonts[0];
  old_scale_ = font_->Scale;
  font_->Scale = px / point_size(font_);
  ImGui::PushFont(font_);
}

FontScope::~FontScope() {
  if (font_) font_->Scale = old_scale_;
  ImGui::PopFont();
}

void hover_text(std::string_view key, std::string_view text, bool when_disabled) {
  if (text.empty()) return;
  // when_disabled lets a greyed-out item still explain why it is unusable.
  if (!ImGui::IsItemHovered(when_disabled ? ImGuiHoveredFlags_AllowWhenDisabled : 0)) return;
  std::string t(text);
  // Wrapped at the window's width less a margin on each side, so a long title is read whole.
  constexpr float kMargin = 8;
  const ImGuiStyle& style = ImGui::GetStyle();
  // For a viewport 1000 wide with a window padding of 8, the wrap is 1000 − 2 × (8 + 8) = 968; it
  // never goes below 1.
  const float wrap = std::max(1.0f, ImGui::GetMainViewport()->Size.x - 2 * (kMargin + style.WindowPadding.x));
  // The override flag replaces any tooltip already begun this frame, so only the last hovered text
  // shows.
  ImGui::BeginTooltipEx(ImGuiTooltipFlags_OverridePreviousTooltip, ImGuiWindowFlags_None);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
  if (g_probe) g_probe->tooltips.push_back(ProbeTooltip{full_key(key), t, ImGui::GetStyle().Alpha});
}

bool button(std::string_view key, const char* label, bool enabled, std::string_view hover, const ButtonLook& look,
            bool hover_only_enabled) {
  int colors = 0;
  int vars = 0;
  // Each push is counted so that the pops match whatever mix of style, fill and text colour the
  // look sets.
  if (look.style == ButtonStyle::Small) {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    colors++;
    vars++;
  }
  if (look.fill) {
    ImGui::PushStyleColor(ImGuiCol_Button, rgbv(*look.fill));
    ImVec4 hov = rgbv(*look.fill);
    // Hover and pressed colours are the fill with each channel at 90 %.
    hov.x *= 0.9f, hov.y *= 0.9f, hov.z *= 0.9f;
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, hov);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, hov);
    colors += 3;
  }
  if (look.text_color) {
    ImGui::PushStyleColor(ImGuiCol_Text, rgbv(*look.text_color));
    colors++;
  }
  ImGui::BeginDisabled(!enabled);
  bool clicked = look.style == ButtonStyle::Small ? ImGui::SmallButton(label) : ImGui::Button(label, look.size);
  // Hover is read before EndDisabled so that the flags apply to the disabled item; with
  // hover_only_enabled, a disabled button gives no hover.
  bool hovered = ImGui::IsItemHovered(hover_only_enabled ? 0 : ImGuiHoveredFlags_AllowWhenDisabled);
  ImGui::EndDisabled();
  ImGui::PopStyleVar(vars);
  ImGui::PopStyleColor(colors);
  // The outline is drawn only on enabled regular buttons, never on small ones.
  if (enabled && look.style != ButtonStyle::Small && ImGui::IsItemHovered())
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), rgb(0x5C8BBE),
                                        ImGui::GetStyle().FrameRounding);
  probe_last(key, enabled, label);
  if (hovered && !hover.empty()) hover_text(key, hover, !hover_only_enabled);
  // A click counts only when the button is enabled.
  return clicked && enabled;
}

bool checkbox(std::string_view key, const char* label, bool* value, bool enabled, std::string_view hover) {
  ImGui::BeginDisabled(!enabled);
  bool changed = ImGui::Checkbox(label, value);
  ImGui::EndDisabled();
  // The recorded text is the check state, not the label.
  probe_last(key, enabled, *value ? "checked" : "unchecked");
  hover_text(key, hover);
  return changed && enabled;
}

void label(std::string_view key, std::string_view text, std::optional<std::uint32_t> color, float px) {
  std::optional<FontScope> font;
  // The font scope is declared first, so it outlives the colour push and is popped last, when the
  // function returns.
  if (px > 0) font.emplace(px);
  if (color) ImGui::PushStyleColor(ImGuiCol_Text, rgbv(*color));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (color) ImGui::PopStyleColor();
  if (!key.empty()) probe_last(key, true, text);
}

namespace {

// Control characters would break the line or draw as boxes.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

bool cut_text(std::string_view key, std::string_view text_in, float width, std::optional<std::uint32_t> color,
              bool hover_when_cut) {
  std::string cleaned;
  std::string_view text = text_in;
  // A copy is made only when control characters are present; each one becomes a space, so the byte
  // length stays the same.
  if (has_control(text)) {
    cleaned.assign(text);
    for (char& c : cleaned)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    text = cleaned;
  }
  const char* b = text.data();
  const char* e = text.data() + text.size();
  ImVec2 size = ImGui::CalcTextSize(b, e);
  bool cut = size.x > width;
  if (color) ImGui::PushStyleColor(ImGuiCol_Text, rgbv(*color));
  if (!cut) {
    ImGui::TextUnformatted(b, e);
  } else {
    // The cut path reserves an item exactly `width` wide and lets ImGui draw the text clipped to
    // it with an ellipsis at its right edge.
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    ImVec2 pos = w->DC.CursorPos;
    ImRect bb(pos, ImVec2(pos.x + width, pos.y + size.y));
    ImGui::ItemSize(bb.GetSize());
    if (ImGui::ItemAdd(bb, 0))
      ImGui::RenderTextEllipsis(w->DrawList, bb.Min, bb.Max, bb.Max.x, bb.Max.x, b, e, &size);
  }
  if (color) ImGui::PopStyleColor();
  if (!key.empty()) probe_last(key, true, text);
  // The hover shows text_in as it was passed in, in full, and only when the text was cut and the
  // caller asked for it.
  if (cut && hover_when_cut) hover_text(key, text_in);
  return cut;
}

// The line is drawn at the cursor, and a 1-point dummy then takes its place in the layout.
void vertical_separator(float h) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y), ImVec2(p.x, p.y + h), ImGui::GetColorU32(ImGuiCol_Separator));
  ImGui::Dummy(ImVec2(1, h));
}

void vspace(float h) {
  if (h > 0) ImGui::Dummy(ImVec2(0, h));
}

// Moves along the same line by w with no item spacing added after it.
void hspace(float w) {
  ImGui::Dummy(ImVec2(w, 0));
  ImGui::SameLine(0, 0);
}

// Keeps x and puts the next item `gap` below the bottom of the last item.
void gap_below_last_item(float gap) {
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, ImGui::GetItemRectMax().y + gap));
}

// Sets the bottom that the enclosing group or window reports to `bottom`, but never above the last
// item's bottom.
void limit_group_bottom(float bottom) {
  ImGui::GetCurrentWindow()->DC.CursorMaxPos.y = std::max(bottom, ImGui::GetItemRectMax().y);
}

void reserve_width(float w) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Makes the current group or window count at least w as used width from the cursor, without
  // drawing anything.
  window->DC.CursorMaxPos.x = std::max(window->DC.CursorMaxPos.x, window->DC.CursorPos.x + w);
}

// Contents go to channel 1 and the fill is drawn into channel 0 in the destructor, so after the
// merge the fill lies beneath them. A Frame must therefore end in the window where it began. The
// top margin is margin.y less the item spacing that ImGui adds anyway: 10 − 4 gives 6.
Frame::Frame(ImVec2 margin, std::uint32_t fill, std::optional<std::uint32_t> stroke, float rounding, float min_width,
             std::string_view key)
    : margin_(margin), fill_(rgb(fill)), rounding_(rounding), min_width_(min_width), key_(key) {
  if (stroke) stroke_ = rgb(*stroke);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  splitter_.Split(dl, 2);
  splitter_.SetCurrentChannel(dl, 1);
  start_ = ImGui::GetCursorScreenPos();
  const float gap = ImGui::GetStyle().ItemSpacing.y;
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(0, std::max(0.0f, margin_.y - gap)));
  ImGui::Indent(margin_.x);
  ImGui::BeginGroup();
  if (min_width_ > 0) reserve_width(min_width_);
}

Frame::~Frame() {
  const float gap = ImGui::GetStyle().ItemSpacing.y;
  ImGui::EndGroup();
  // The right margin belongs to the frame's line, so an item placed beside it clears it.
  ImGui::SameLine(0, 0);
  ImGui::Dummy(ImVec2(margin_.x, 0));
  ImGui::Unindent(margin_.x);
  ImGui::Dummy(ImVec2(0, std::max(0.0f, margin_.y - gap)));
  ImGui::EndGroup();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  splitter_.SetCurrentChannel(dl, 0);
  // The fill spans from the start position to the outer group's corner, margins included.
  dl->AddRectFilled(start_, max, fill_, rounding_);
  if (stroke_) dl->AddRect(start_, max, *stroke_, rounding_, 0, 1.0f);
  splitter_.Merge(dl);
  if (!key_.empty()) probe_rect(key_, start_, max, true, "");
}

// Converts OS string bytes to text that can be displayed, replacing what cannot be converted.
std::string display_text(std::string_view bytes) { return os_str_to_owned_lossy(bytes); }

}  // namespace kestrove::ui
