#pragma once
// The sessions table and the deleted table: columns, header row, virtual rows. The rows leave
// their requests in RowRequests; the central view carries them out after the table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/main_app.hpp"
#include "ui/filter.hpp"

namespace kestrove::ui {

struct RowRequests {
  std::optional<std::string> pending_delete;  // a session id
  std::optional<std::size_t> pending_restore;  // an index into deleted
  std::optional<std::size_t> purge;           // an index into deleted
};

enum class Badge : int { Lock = 0, Check = 1, Clock = 2, Question = 3, Stored = 5 };

// An 18 x 18 status icon with its hover text.
void draw_status_icon(std::string_view key, Badge badge, std::string_view hover);

void draw_sessions_table(MainApp& app, ViewLists& lists, RowRequests& requests);
void draw_deleted_table(MainApp& app, ViewLists& lists, RowRequests& requests);

// One body row of each table, drawn into the current table row.
void draw_session_row(MainApp& app, const SessionRecord& r, RowRequests& requests, std::int64_t now_filetime);
void draw_deleted_row(MainApp& app, std::size_t index, std::string_view key, RowRequests& requests);

// The vertical offset that centres an item of height `h` in a body row.
void centre_in_row(float h);

// The hover text of a current row's checkbox and "删除" when they are not usable; for a Ready
// record it says what a delete does, which depends on whether recovery copies are kept.
std::string_view session_reason(const SessionRecord& r, bool root_confirmed, bool safe_mode, bool keep_copies);

}  // namespace kestrove::ui
