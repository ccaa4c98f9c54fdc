/*
 * Turns raw values into display text. Byte counts become B, KB, MB or GB, and tick gaps become
 * minutes, hours or days ago. UTF-8 text is cut to a number of code points with an ellipsis, Unix
 * seconds become a UTC minute stamp, and done/total counts become a fraction and a percentage
 * line. The functions are independent except that progress_count_text builds on progress_fraction
 * and truncate_chars steps through lead bytes with seq_len.
 */
#include "ui/format.hpp"

#include <ctime>

#include <fmt/format.h>

namespace kestrove::ui {

// Thresholds are powers of 1024, so 1536 bytes gives 1.5 "KB". 1048575 stays in the KB branch and,
// rounded to one decimal, prints "1024.0 KB".
std::string format_size(std::uint64_t b) {
  const double d = static_cast<double>(b);
  if (b < 1024) return fmt::format("{} B", b);
  if (b < (1ull << 20)) return fmt::format("{:.1f} KB", d / 1024.0);
  if (b < (1ull << 30)) return fmt::format("{:.1f} MB", d / static_cast<double>(1ull << 20));
  return fmt::format("{:.2f} GB", d / static_cast<double>(1ull << 30));
}

std::string relative_time(std::int64_t now, std::int64_t then) {
  // Subtraction in unsigned arithmetic: two extreme stamps must not overflow.
  std::int64_t d = 0;
  if (now > then) {
    std::uint64_t diff = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(then);
    d = static_cast<std::int64_t>(diff > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : diff);
  }
  // FILETIME ticks are 100 ns, so 10,000,000 make a second. A gap of 5,400 s gives "1 小时前". A gap
  // under 60 s, or a then at or after now, leaves d at 0 and shows 0 minutes.
  std::int64_t s = d / 10000000;
  if (s < 3600) return fmt::format("{} 分钟前", s / 60);
  if (s < 86400) return fmt::format("{} 小时前", s / 3600);
  return fmt::format("{} 天前", s / 86400);
}

namespace {

// Length of the UTF-8 sequence starting with `c`; stray bytes count as one.
std::size_t seq_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string truncate_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  std::size_t cut = 0;  // byte offset after n-1 scalars
  for (std::size_t i = 0; i < s.size();) {
    // cut is taken at the start of the scalar at index n-1, so it keeps n-1 scalars. For "abcde"
    // and n = 3, cut becomes 2 and the result is "ab…". With n = 0 the target is 0, so any
    // non-empty text becomes "…" alone.
    if (count == (n == 0 ? 0 : n - 1)) cut = i;
    // The min stops a lead byte near the end from stepping past the text when its sequence is cut
    // short.
    i += std::min(seq_len(static_cast<unsigned char>(s[i])), s.size() - i);
    ++count;
  }
  if (count <= n) return std::string(s);
  std::string out(s.substr(0, cut));
  out += "…";
  return out;
}

std::string utc_minutes(const UtcTime& t) {
  std::time_t secs = static_cast<std::time_t>(t.unix_seconds);
  std::tm tm{};
  // A time gmtime_r cannot convert gives an empty string.
  if (!gmtime_r(&secs, &tm)) return {};
  char buf[64];
  // strftime returns 0 when the text does not fit the buffer, which also yields an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

bool is_absolute_text(std::string_view s) { return !s.empty() && s.front() == '/'; }

float progress_fraction(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0.0f;
  return static_cast<float>(done) / static_cast<float>(total);
}

std::string progress_count_text(std::uint64_t done, std::uint64_t total) {
  // The percentage is not clamped, so done 3 of total 2 prints 150%. A total of 0 prints 0%.
  float percent = progress_fraction(done, total) * 100.0f;
  return fmt::format("已完成 {} / {}  ({:.0f}%)", done, total, percent);
}

}  // namespace kestrove::ui
