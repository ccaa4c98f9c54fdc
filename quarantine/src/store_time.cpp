/*
 * Converts between UtcTime (Unix seconds plus nanoseconds) and RFC 3339 text for years 0000
 * through 9999, and from Windows FILETIME counts of 100 ns ticks to UTC time or to milliseconds.
 * Dates are turned into a count of days since 1970 and back by days_from_civil and
 * civil_from_days. floor_div keeps times before 1970 on the right day. UUIDs are formatted and
 * parsed in the 8-4-4-4-12 hex form, and new operation ids are version 4 UUIDs filled from
 * platform random bytes.
 */
#include "quarantine/store_time.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "platform/platform.hpp"

namespace kestrove {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// 0000-01-01 and 10000-01-01 as days since 1970-01-01.
constexpr std::int64_t kFirstDay = -719528;
constexpr std::int64_t kEndDay = 2932897;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end of the year.
  y -= m <= 2 ? 1 : 0;
  // An era is a 400-year block, floored for negative years: y = -1 gives (-1 - 399) / 400 = -1,
  // not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // This is the day of the March-based year: March 1 is 0, and for January m + 9 = 10 gives (1530
  // + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 146097 days. For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
  // 146097 + 135080 = 719468, so the subtraction maps that date to 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
// These compile-time checks tie both range constants to the dates their comment names.
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(0, 1, 1) == kFirstDay);
static_assert(days_from_civil(10000, 1, 1) == kEndDay);

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  // This reverses days_from_civil: it moves to a base of 0000-03-01, splits off 400-year eras, and
  // corrects doe for the leap days of the 4-, 100- and 400-year cycles before dividing by 365.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March; values 10 and 11 are January and February, which belong to the
  // next calendar year, hence the +1.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; parse_rfc3339 checks the month before it calls this.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` ASCII digits at `pos`.
bool digits(std::string_view t, std::size_t pos, std::size_t count, unsigned& out) {
  // A field that runs past the end fails without reading, and out is left unchanged on any
  // failure.
  if (pos + count > t.size()) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = t[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so when the signs differ and there is a remainder the
  // quotient is stepped down: floor_div(-1, 86400) is -1, which puts one second before 1970 on
  // 1969-12-31.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

UtcTime utc_now() {
  std::int64_t s = 0, ns = 0;
  current_platform().now_unix(s, ns);
  // An out-of-range nanosecond count from the platform becomes zero, so the result always passes
  // format_rfc3339's check.
  if (ns < 0 || ns > 999'999'999) ns = 0;
  return {s, static_cast<std::uint32_t>(ns)};
}

UtcTime utc_from_filetime(std::int64_t filetime) {
  // Split before subtracting the epoch so that no value overflows.
  const std::int64_t whole = floor_div(filetime, 10'000'000);
  // rest is 0 to 9,999,999 ticks even for negative input: -1 gives whole -1, rest 9,999,999 and
  // nanos 999,999,900.
  const std::int64_t rest = filetime - whole * 10'000'000;
  return {whole - kFiletimeUnixEpoch / 10'000'000, static_cast<std::uint32_t>(rest * 100)};
}

std::optional<std::string> format_rfc3339(const UtcTime& time) {
  if (time.nanos > 999'999'999) return std::nullopt;
  const std::int64_t day = floor_div(time.unix_seconds, kSecondsPerDay);
  // Days outside years 0000 to 9999 cannot be written with four year digits, so they give no text.
  if (day < kFirstDay || day >= kEndDay) return std::nullopt;
  // Because day is floored, sod is always 0 to 86399.
  const std::int64_t sod = time.unix_seconds - day * kSecondsPerDay;
  const Civil c = civil_from_days(day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, sod / 3600,
                                sod / 60 % 60, sod % 60);
  const std::uint32_t n = time.nanos;
  if (n != 0) {
    // The shortest exact fraction of 3, 6 or 9 digits is used: 250,000,000 ns gives .250,
    // 1,500,000 gives .001500 and 7 gives .000000007.
    if (n % 1'000'000 == 0) {
      out += fmt::format(".{:03}", n / 1'000'000);
    } else if (n % 1'000 == 0) {
      out += fmt::format(".{:06}", n / 1'000);
    } else {
      out += fmt::format(".{:09}", n);
    }
  }
  out += 'Z';
  return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view t) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The layout is fixed as YYYY-MM-DDTHH:MM:SS, and a length of at least 20 leaves room for a zone
  // of at least one character, so the direct indexes here are in range.
  if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' ||
      !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  // The day limit uses the parsed year, so 02-29 passes only in leap years.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {  // 60: a leap second, counted as the first second of the next minute
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, which truncates: .1234567899 gives
      // 123,456,789 ns.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(t[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // A short fraction is scaled up to nanoseconds: .5 gives 500,000,000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  // A zone is required; text that ends after the seconds or the fraction is refused.
  if (pos >= t.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    unsigned oh = 0, om = 0;
    // The offset must be exactly ±HH:MM; the pos + 3 test guards the read of the colon.
    if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(t, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // UTC is local time minus the offset: 10:00+02:00 gives an offset of +7200, which is
    // subtracted to give 08:00Z.
    offset = (t[pos] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  const std::int64_t seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                               second - offset;
  const UtcTime result{seconds, nanos};
  // The range is checked again after the offset, because 0000-01-01T00:30+01:00 falls before year
  // 0 and 9999-12-31T23:30-01:00 falls after year 9999.
  const std::int64_t utc_day = floor_div(seconds, kSecondsPerDay);
  if (utc_day < kFirstDay || utc_day >= kEndDay) return std::nullopt;
  return result;
}

std::optional<std::uint64_t> session_millis_from_filetime(std::int64_t filetime) {
  // Times before 1970 give nothing, since the unsigned difference would wrap.
  if (filetime < kFiletimeUnixEpoch) return std::nullopt;
  const auto d = static_cast<std::uint64_t>(filetime - kFiletimeUnixEpoch);
  // Whole seconds times 1000, plus the leftover ticks in units of 10,000 (1 ms), truncated:
  // 15,000,000 ticks gives 1000 + 500 = 1500.
  return d / 10'000'000 * 1000 + (d % 10'000'000) / 10'000;
}

std::string Uuid::str() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving lowercase groups of 8-4-4-4-12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid id;
  std::size_t b = 0;
  bool high = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Characters 8, 13, 18 and 23 must be dashes; the other 32 are hex digits of either case, two
    // per byte, high nibble first.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    unsigned v = 0;
    if (c >= '0' && c <= '9') {
      v = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (high) {
      id.bytes[b] = static_cast<std::uint8_t>(v << 4);
    } else {
      id.bytes[b] = static_cast<std::uint8_t>(id.bytes[b] | v);
      ++b;
    }
    high = !high;
  }
  return id;
}

QResult<Uuid> new_operation_id() {
  Uuid id;
  // If the random source fails, the error is returned and no id is made.
  if (auto r = current_platform().random_bytes(id.bytes.data(), id.bytes.size()); !r) {
    return fail_errno(r.error().code);
  }
  // The version nibble is set to 4 and the top two variant bits to 10, as RFC 4122 requires for
  // random UUIDs.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

}  // namespace kestrove
