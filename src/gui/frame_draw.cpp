// The frame with its drawing: the logic steps, then the panels and windows in their fixed order,
// then the preview screenshot request.
#include "app/frame.hpp"
#include "app/main_app.hpp"
#include "ui/views.hpp"

namespace kestrove {

void MainApp::on_frame(const FrameInput& input, FrameOutput& output) {
  frame_pre_draw(*this, input, output);
  draw_top_panel(*this);
  draw_status_bar(*this);
  draw_central_view(*this);
  // In every frame, whichever window opened the dialog: the layer opens and closes with it.
  draw_folder_dialog_layer(*this);
  if (show_root_setup) draw_root_setup_window(*this);
  if (show_settings) draw_settings_window(*this);
  if (show_about) draw_about_window(*this);
  if (show_delete_confirm) draw_delete_confirm_window(*this);
  if (auto index = live_pending_purge(*this)) draw_purge_confirm_window(*this, *index);
  if (busy) draw_progress_window(*this);
  if (close_command) {
    close_command = false;
    output.close = true;
  }
  request_preview_screenshot(*this, output);
}

}  // namespace kestrove
