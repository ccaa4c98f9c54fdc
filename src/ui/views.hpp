#pragma once
// The drawing entry points of the window, called by MainApp::on_frame in this order. They draw
// from the application's state and change it only through its own functions.
#include "app/main_app.hpp"

namespace kestrove {

void draw_top_panel(MainApp& app);
void draw_status_bar(MainApp& app);
void draw_central_view(MainApp& app);
// While the folder dialog is open: the layer that keeps input from the window.
void draw_folder_dialog_layer(MainApp& app);

void draw_root_setup_window(MainApp& app);
void draw_settings_window(MainApp& app);
void draw_about_window(MainApp& app);
void draw_delete_confirm_window(MainApp& app);
void draw_purge_confirm_window(MainApp& app, std::size_t index);
void draw_progress_window(MainApp& app);

}  // namespace kestrove
