#pragma once
// Time stamps and operation ids of store entries: UTC times with nanoseconds as RFC 3339 text, and
// random version-4 UUIDs drawn from the platform's random source.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarantine/errors.hpp"

namespace kestrove {

// A UTC instant: seconds since 1970-01-01T00:00:00Z and the nanoseconds within that second.
// Only years 0000 to 9999 can be written, so only those are ever produced by the parser.
struct UtcTime {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanos = 0;  // 0 .. 999,999,999
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// The current time from the platform clock.
UtcTime utc_now();
// From a FILETIME (100-nanosecond units since 1601-01-01 UTC).
UtcTime utc_from_filetime(std::int64_t filetime);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z"; the fraction only when the nanoseconds are not
// zero, as short as it can be among 3, 6 and 9 digits. None for a year outside 0000..9999.
std::optional<std::string> format_rfc3339(const UtcTime& time);
// RFC 3339 date-time with any UTC offset ("Z", "z", "+hh:mm", "-hh:mm"), converted to UTC. Digits
// of the fraction beyond nanoseconds are dropped. None when the text is not such a time, or when
// the UTC result falls outside the years 0000..9999.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// A session's last activity (FILETIME) in milliseconds since 1970; none before 1970.
std::optional<std::uint64_t> session_millis_from_filetime(std::int64_t filetime);

// The 16 bytes of a UUID.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  // 8-4-4-4-12 lower-case hexadecimal digits.
  std::string str() const;
  // The hyphenated form, digits in either case.
  static std::optional<Uuid> parse(std::string_view text);
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A random version-4 UUID from `Platform::random_bytes`; Io when the random source fails.
QResult<Uuid> new_operation_id();

}  // namespace kestrove
