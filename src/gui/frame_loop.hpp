#pragma once
// The window loop's work around each frame, apart from the window system and the renderer (so
// tests run it headless): the queued input handed on one transition per frame, the atlas grown
// before a frame shows the characters it needs, and after the frame how long to wait, from what
// it drew.
#include <cstdint>
#include <functional>
#include <memory>

#include <imgui.h>

#include "app/frame_io.hpp"
#include "app/frame_pacer.hpp"
#include "gui/font_growth.hpp"
#include "gui/input_queue.hpp"

namespace kestrove {

class MainApp;

// A digest of what a frame drew: its vertices, indices, draw commands and the display size.
// Two frames with the same digest look the same.
std::uint64_t draw_digest(const ImDrawData* data);

// Whether the toolkit holds a window back for layout (a new auto-sized window is hidden in its
// first frame): the next frame draws something this one did not, whatever their digests.
bool toolkit_settling();

class FrameLoop {
 public:
  // The atlas's growth, when the fonts grow (none: a fixed atlas).
  struct Growth {
    FontGrowth* fonts = nullptr;
    std::shared_ptr<GlyphRequests> requests;
    int max_texture_px = 0;
    std::function<void()> upload;
  };

  FrameLoop() = default;
  explicit FrameLoop(Growth growth) : growth_(std::move(growth)) {}

  InputQueue& input() { return input_; }

  // Between frames: grows the atlas with what texts asked for (after the first frame: that one
  // is not held back for texts it does not show).
  void between_frames(bool first);

  // One frame: `start` begins it (the backends' NewFrame, the display size in points), then this
  // frame's input from the queue, ImGui::NewFrame, the application's frame and ImGui::Render.
  // When that frame drew characters asked for while it was built, the atlas grows and the frame
  // is drawn once more (with no new input) before anything is shown. The draw data to show is
  // ImGui::GetDrawData().
  FrameOutput draw(MainApp& app, const FrameInput& in, const std::function<void()>& start);

  // After the frame was shown: `pending` is the loop's own work.
  LoopWait after_frame(const FrameOutput& output, bool pending);
  // After a wait: whether it ended early (input or a thread's wake-up).
  void woke(bool early) { pacer_.woke(early || !input_.empty()); }

  // Frames drawn again for their glyphs, over the loop's life.
  int redrawn() const { return redrawn_; }

 private:
  FrameOutput draw_once(MainApp& app, const FrameInput& in, const std::function<void()>& start, bool take_input);

  Growth growth_;
  InputQueue input_;
  FramePacer pacer_;
  std::uint64_t last_digest_ = 0;
  int redrawn_ = 0;
};

}  // namespace kestrove
