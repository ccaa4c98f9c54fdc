#pragma once
// The few widget wrappers the views draw with. Each one reports what it drew (a stable key, its
// rectangle, whether it was enabled, its text, its font size) and every hover text it showed to
// a probe, when one is attached, so tests can find controls and read their state without pixels.
#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::ui {

struct ProbeItem {
  std::string key;
  ImVec2 min, max;
  bool enabled = true;
  std::string text;
  float font_size = 0;
};

struct ProbeTooltip {
  std::string key;
  std::string text;
  float style_alpha = 1;
};

struct Probe {
  std::vector<ProbeItem> items;
  std::vector<ProbeTooltip> tooltips;
  int frame_items_dropped = 0;

  void clear() {
    items.clear();
    tooltips.clear();
  }
  const ProbeItem* find(std::string_view key) const;
  const ProbeTooltip* tooltip(std::string_view key) const;
  std::size_t count_prefix(std::string_view prefix) const;
};

// The probe the wrappers report to; none in the program.
void attach_probe(Probe* probe);
Probe* probe();

// Keys of the wrappers inside a scope are "<prefix>/<key>"; the prefix is only built while a
// probe is attached.
class KeyScope {
 public:
  explicit KeyScope(std::string_view part);
  ~KeyScope();
  KeyScope(const KeyScope&) = delete;
  KeyScope& operator=(const KeyScope&) = delete;

 private:
  std::size_t old_size_ = 0;
  bool active_ = false;
};

// Reports the last item under `key`.
void probe_last(std::string_view key, bool enabled, std::string_view text);
void probe_rect(std::string_view key, ImVec2 min, ImVec2 max, bool enabled, std::string_view text);

ImU32 rgb(std::uint32_t hex);
ImVec4 rgbv(std::uint32_t hex);

// A font of that pixel size when the atlas has one, else the default font scaled to it; pushed
// for the scope's life.
class FontScope {
 public:
  explicit FontScope(float px);
  ~FontScope();
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

 private:
  ImFont* font_ = nullptr;
  float old_scale_ = 1;
};
ImFont* font_of_size(float px);

inline constexpr float kSmall = 11;
inline constexpr float kHeading = 18;

// The hover text of the last item; shown for disabled items too (after EndDisabled, so it is
// not dimmed). Text is never a format.
void hover_text(std::string_view key, std::string_view text, bool when_disabled = true);

enum class ButtonStyle { Plain, Small, Colored };

struct ButtonLook {
  ButtonStyle style = ButtonStyle::Plain;
  std::optional<std::uint32_t> text_color;
  std::optional<std::uint32_t> fill;
  ImVec2 size{0, 0};
};

// A button that is drawn disabled unless `enabled`; its hover text shows in both states unless
// `hover_only_enabled`. True when clicked while enabled.
bool button(std::string_view key, const char* label, bool enabled, std::string_view hover = {},
            const ButtonLook& look = {}, bool hover_only_enabled = false);
bool checkbox(std::string_view key, const char* label, bool* value, bool enabled, std::string_view hover = {});

// Text in the current font (or `px`), colour optional.
void label(std::string_view key, std::string_view text, std::optional<std::uint32_t> color = std::nullopt, float px = 0);
// One line cut with "…" to `width`; the full text is the hover text when cut. Control characters
// are shown as spaces. Returns whether it was cut.
bool cut_text(std::string_view key, std::string_view text, float width, std::optional<std::uint32_t> color = std::nullopt,
              bool hover_when_cut = true);

// A thin vertical line `h` high as an item.
void vertical_separator(float h);
// Horizontal and vertical space.
void vspace(float h);
void hspace(float w);
// Puts the next item exactly `gap` points under the last one, whatever the item spacing.
void gap_below_last_item(float gap);
// Makes the current group at least `w` wide from the cursor without an item: a zero-height item
// would cost one item spacing of height.
void reserve_width(float w);
// Ends the current group's content at `bottom` (or the last item's, if lower): an item centred
// beside a taller one on its line is given the line's height below its own top, which would
// push the group's bottom down.
void limit_group_bottom(float bottom);

// A group drawn on a rounded fill with an optional stroke, its size from the content; reported
// under `key` when one is given.
class Frame {
 public:
  Frame(ImVec2 margin, std::uint32_t fill, std::optional<std::uint32_t> stroke, float rounding, float min_width = 0,
        std::string_view key = {});
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

 private:
  ImDrawListSplitter splitter_;
  ImVec2 margin_;
  ImU32 fill_;
  std::optional<ImU32> stroke_;
  float rounding_;
  float min_width_;
  std::string_view key_;
  ImVec2 start_;
};

// Plain text of a path: invalid UTF-8 replaced by U+FFFD.
std::string display_text(std::string_view bytes);

}  // namespace kestrove::ui
