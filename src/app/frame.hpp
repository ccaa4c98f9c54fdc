#pragma once
// The logic steps of one frame, without any drawing: the close guard, the screenshot arrival,
// the three channels and the repaint timing; and the preview screenshot request that closes the
// frame.
#include "app/frame_io.hpp"
#include "app/main_app.hpp"

namespace kestrove {

// Steps 1 to 6 of a frame, in order.
void frame_pre_draw(MainApp& app, const FrameInput& input, FrameOutput& output);
// The last step: asks once for the preview screenshot when the state is ready.
void request_preview_screenshot(MainApp& app, FrameOutput& output);

// The index of the entry waiting for the purge confirmation while it still names the same entry;
// a request that no longer does (the list was reloaded) is dropped without acting.
std::optional<std::size_t> live_pending_purge(MainApp& app);

inline constexpr std::chrono::milliseconds kBusyRepaint{100};
inline constexpr std::chrono::milliseconds kDeletePreviewSettle{500};
inline constexpr std::chrono::seconds kRootSetupPreviewWait{2};

}  // namespace kestrove
