#pragma once
// How the window loop waits after a frame. The window is idle while nothing happens: it blocks
// until input or a thread's wake-up, unless the frame asked for a repaint. An immediate-mode frame
// shows a change only in the parts drawn after it (a row's box ticked after the toolbar drew its
// count) and a new auto-sized window appears a frame late, so after input or a wake-up the loop
// draws at once until a frame draws nothing the previous one did not, and while input waits to be
// handed on one transition per frame.
#include <chrono>
#include <optional>

#include "app/frame_io.hpp"

namespace kestrove {

struct LoopWait {
  enum class Kind { Poll, Timeout, Events };
  Kind kind = Kind::Events;
  std::chrono::milliseconds timeout{0};  // for Timeout
};

class FramePacer {
 public:
  // Frames drawn at once after a wake-up when it is not known what they changed.
  static constexpr int kSettleFrames = 2;
  // At most this many frames at once after a wake-up while each one changes what was drawn (a
  // spinner changes every frame: the limit keeps a running scan from drawing without a pause).
  static constexpr int kMaxSettleFrames = 8;

  // After a frame: `pending` is the loop's own work (a close, a capture or an image to hand on).
  LoopWait after_frame(const FrameOutput& output, bool pending) { return after_frame(output, pending, false, std::nullopt); }
  // `input_waiting`: events not yet handed to the toolkit; `changed`: whether the frame drew
  // anything the previous one did not (unknown: the fixed settle frames).
  LoopWait after_frame(const FrameOutput& output, bool pending, bool input_waiting, std::optional<bool> changed);
  // After a Timeout or Events wait: input or a thread's wake-up restarts the settle frames, the
  // timer does not.
  void woke(bool by_input);

 private:
  int settle_frames_ = kSettleFrames;
  int budget_ = kMaxSettleFrames;
};

}  // namespace kestrove
