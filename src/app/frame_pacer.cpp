#include "app/frame_pacer.hpp"

namespace kestrove {

LoopWait FramePacer::after_frame(const FrameOutput& output, bool pending, bool input_waiting,
                                 std::optional<bool> changed) {
  if (changed) {
    // What the frame drew decides: one more while it changed something, within the budget.
    settle_frames_ = *changed && budget_ > 0 ? 1 : 0;
    if (settle_frames_ > 0) --budget_;
  }
  const bool asap = output.repaint_asap || pending || input_waiting || settle_frames_ > 0;
  if (settle_frames_ > 0) --settle_frames_;
  if (asap) return {LoopWait::Kind::Poll, {}};
  if (output.repaint_after) return {LoopWait::Kind::Timeout, *output.repaint_after};
  return {LoopWait::Kind::Events, {}};
}

void FramePacer::woke(bool by_input) {
  if (!by_input) return;
  settle_frames_ = kSettleFrames;
  budget_ = kMaxSettleFrames;
}

}  // namespace kestrove
