#include "app/frame.hpp"

#include "app/results.hpp"
#include "app/screenshot.hpp"

namespace kestrove {

void frame_pre_draw(MainApp& app, const FrameInput& input, FrameOutput& output) {
  if (app.busy && input.close_requested) {
    output.cancel_close = true;
    app.status = "安全事务完成前暂不能退出";
  }
  if (!input.screenshots.empty() && app.screenshot_path) {
    // Errors are dropped: the window closes whatever the outcome.
    (void)write_screenshot_bmp(*app.screenshot_path, input.screenshots.front());
    output.close = true;
  }
  while (auto r = app.scan_rx.try_recv()) apply_scan_result(app, std::move(*r));
  while (auto p = app.progress_rx.try_recv()) apply_progress(app, std::move(*p));
  if (auto r = app.result_rx.try_recv()) apply_operation_result(app, *r);
  // The folder dialog is watched between frames, which go on while it is open.
  const bool dialog_open = app.watch_folder_dialog();
  if (!app.scanning.empty() || app.busy || dialog_open) output.repaint_in(kBusyRepaint);
}

void request_preview_screenshot(MainApp& app, FrameOutput& output) {
  using namespace std::chrono;
  const auto now = app.services.now();
  const auto elapsed = now - app.scan_started_at;  // negative when the stamp lies ahead
  bool ready = true;
  if (app.show_delete_confirm) ready = elapsed >= kDeletePreviewSettle;
  if (!app.screenshot_path) return;

  bool send = false;
  if (ready && !app.screenshot_requested) {
    if (app.show_root_setup) {
      const auto whole = elapsed < nanoseconds::zero() ? seconds::zero() : duration_cast<seconds>(elapsed);
      send = whole >= kRootSetupPreviewWait;
      if (!send) {
        // Nothing else may wake the window before the wait ends (the scan can finish first and
        // no input comes in a preview): ask for the frame that will send.
        output.repaint_in(ceil<milliseconds>(kRootSetupPreviewWait - elapsed));
      }
    } else {
      send = !app.scanning.count(app.current_source);
    }
  }
  if (send) {
    output.screenshot = true;
    app.screenshot_requested = true;
    output.repaint_asap = true;
    return;
  }
  if (app.show_delete_confirm && !ready) output.repaint_in(kDeletePreviewSettle);
}

std::optional<std::size_t> live_pending_purge(MainApp& app) {
  if (!app.pending_purge) return std::nullopt;
  const PendingPurge& p = *app.pending_purge;
  if (p.index >= app.deleted.size() || !(app.deleted[p.index].manifest.operation_id == p.operation_id)) {
    app.pending_purge.reset();
    return std::nullopt;
  }
  return p.index;
}

}  // namespace kestrove
