#pragma once
// The source toolbar inside the top band and the view toolbar above the tables.
#include "app/main_app.hpp"
#include "ui/filter.hpp"

#include <imgui.h>

namespace kestrove::ui {

// An undecorated panel window at a fixed place.
bool begin_panel(const char* id, ImVec2 pos, ImVec2 size, ImVec2 padding, ImGuiWindowFlags extra);

// One 28-point row from the cursor to `right_x` (screen).
void draw_source_toolbar(MainApp& app, float right_x);

// The strip with the tabs, the selection buttons, the search field and the size; true when the
// bulk button was clicked. A tab click changes the view at once, the rest of the strip still
// uses `lists` of the old view.
bool draw_view_toolbar(MainApp& app, ViewLists& lists);

// Draws a 28-point high item centred on the row that starts at `row_y` (window coordinates).
void centre_on_row(float row_y, float item_h);

}  // namespace kestrove::ui
