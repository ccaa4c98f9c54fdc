#include "app/frame_pacer.hpp"

namespace kestrove {

LoopWait FramePacer::after_frame(const FrameOutput& output, bool pending) {
  const bool asap = output.repaint_asap || pending || settle_frames_ > 0;
  if (settle_frames_ > 0) --settle_frames_;
  if (asap) return {LoopWait::Kind::Poll, {}};
  if (output.repaint_after) return {LoopWait::Kind::Timeout, *output.repaint_after};
  return {LoopWait::Kind::Events, {}};
}

void FramePacer::woke(bool by_input) {
  if (by_input) settle_frames_ = kSettleFrames;
}

}  // namespace kestrove
