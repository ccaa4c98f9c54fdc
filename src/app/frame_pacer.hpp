#pragma once
// How the window loop waits after a frame. The window is idle while nothing happens: it blocks
// until input or a thread's wake-up, unless the frame asked for a repaint. New and auto-sized
// windows settle a frame or two late, so the frames right after start-up and after input are
// drawn at once.
#include <chrono>

#include "app/frame_io.hpp"

namespace kestrove {

struct LoopWait {
  enum class Kind { Poll, Timeout, Events };
  Kind kind = Kind::Events;
  std::chrono::milliseconds timeout{0};  // for Timeout
};

class FramePacer {
 public:
  static constexpr int kSettleFrames = 2;

  // After a frame: `pending` is the loop's own work (a close, a capture or an image to hand on).
  LoopWait after_frame(const FrameOutput& output, bool pending);
  // After a Timeout or Events wait: input restarts the settle frames, the timer does not.
  void woke(bool by_input);

 private:
  int settle_frames_ = kSettleFrames;
};

}  // namespace kestrove
