#pragma once
// What the window runner hands to a frame and what the frame asks of the window in return.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrove {

// A screenshot of the window: RGBA pixels, top row first.
struct Image {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct FrameInput {
  // The title bar's close button, Alt+F4, or a close command of an earlier frame.
  bool close_requested = false;
  // Screenshot events, oldest first.
  std::vector<Image> screenshots;
};

struct FrameOutput {
  bool cancel_close = false;
  bool close = false;       // close the window (seen as a close request by the next frame)
  bool screenshot = false;  // take a screenshot; it arrives in a later frame's input
  bool repaint_asap = false;
  std::optional<std::chrono::milliseconds> repaint_after;  // the earliest asked for

  void repaint_in(std::chrono::milliseconds delay) {
    repaint_after = repaint_after ? std::min(*repaint_after, delay) : delay;
  }
};

}  // namespace kestrove
