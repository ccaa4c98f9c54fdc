#pragma once
// The texts the views build from data: sizes, times, cut texts, trimmed paths, percentages.
#include <cstdint>
#include <string>
#include <string_view>

#include "quarantine/store_time.hpp"

namespace kestrove::ui {

// "1023 B", "1.2 KB" (halves round to even), "1.0 MB", "1.00 GB".
std::string format_size(std::uint64_t bytes);
// "{} 分钟前" / "{} 小时前" / "{} 天前" between two FILETIMEs; a time ahead counts as now.
std::string relative_time(std::int64_t now_filetime, std::int64_t then_filetime);
// At most `n` Unicode scalar values: longer texts keep n-1 and end in "…".
std::string truncate_chars(std::string_view s, std::size_t n);
// "%Y-%m-%d %H:%M" in UTC.
std::string utc_minutes(const UtcTime& t);
// A Linux absolute path.
bool is_absolute_text(std::string_view s);
// "已完成 {} / {}  ({}%)": the percentage not clamped, rounded to a whole number.
std::string progress_count_text(std::uint64_t done, std::uint64_t total);
// done / total as float, 0 when total is 0.
float progress_fraction(std::uint64_t done, std::uint64_t total);

}  // namespace kestrove::ui
