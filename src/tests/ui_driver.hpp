#pragma once
// Headless ImGui frames over a MainApp: no GL, one shared font atlas, simulated mouse input, and
// the views' probe to find controls by key.
#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "app/frame_io.hpp"
#include "app/main_app.hpp"
#include "gui/frame_loop.hpp"
#include "ui/widgets.hpp"

namespace kestrove::test {

class UiDriver {
 public:
  // `atlas`: the fonts to draw with, owned by the caller (none: a shared default atlas).
  explicit UiDriver(MainApp& app, ImFontAtlas* atlas = nullptr);
  ~UiDriver();
  UiDriver(const UiDriver&) = delete;
  UiDriver& operator=(const UiDriver&) = delete;

  // One frame; the probe then holds what it drew.
  FrameOutput frame(const FrameInput& input = {});
  void frames(int n);
  // Moves the pointer onto the item's centre (it must have been drawn in the last frame).
  void hover(std::string_view key);
  // Hover, press, release, settle.
  void click(std::string_view key);
  void scroll(std::string_view key, float wheel);
  void type(std::string_view key, const char* utf8);

  // The window's input path: events queued as they arrive between two frames (`at` a centre of an
  // item of the last frame), then frames drawn as the window loop draws them (the queue handed on
  // one transition per frame, and more frames while each changes what was drawn) until the loop
  // would wait. `after_frame` is called with each frame's number (from 0) once it is drawn; it may
  // queue events that arrived meanwhile. Returns the number of frames drawn.
  void queue(const InputEvent& e) { loop.input().push(e); }
  ImVec2 centre(std::string_view key) const;
  void queue_click(ImVec2 at);
  int run_loop(int max_frames = 64, const std::function<void(int)>& after_frame = {});

  const ui::ProbeItem& item(std::string_view key) const;
  bool has(std::string_view key) const { return probe.find(key) != nullptr; }
  // The hover text shown for `key` after hovering it ("" when none).
  std::string hover_text_of(std::string_view key);
  // Moves the pointer off the window and settles, so nothing is hovered or shows a hover text.
  void park_pointer();

  // What the last frame drew, read from its draw data (RGB as 0xRRGGBB, opaque only): whether a
  // vertex of that colour lies in the rectangle (texts, strokes, fills with a corner inside),
  // and the colour of the topmost solid fill (no glyph) that covers a point.
  bool drawn_in(ImVec2 min, ImVec2 max, std::uint32_t rgb) const;
  bool drawn_in(std::string_view key, std::uint32_t rgb) const;
  std::optional<std::uint32_t> fill_at(ImVec2 p) const;

  ui::Probe probe;
  MainApp& app;
  FrameOutput last_output;
  FrameLoop loop;

 private:
  ImGuiContext* ctx_ = nullptr;
};

}  // namespace kestrove::test
