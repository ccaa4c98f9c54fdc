#pragma once
// The scanner's line filter, open to its tests: each width must give the answer of the one at a
// time form on every line, and one machine runs only the widest form it has.
#include <cstdint>
#include <string_view>

namespace kestrove {

enum class TitleFilterWidth : std::uint8_t { Widest, Sixteen, OneByOne };

// Whether a line of the title search is worth parsing (see the definition for what counts).
bool title_line_worth_parsing(std::string_view s, bool in_window, bool want_user,
                              TitleFilterWidth width = TitleFilterWidth::Widest);

}  // namespace kestrove
