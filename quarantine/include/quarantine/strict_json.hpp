#pragma once
// The program's own JSON files (manifests, settings.json): read whole within a size limit and
// parsed strictly, in time linear in their size. nlohmann's per-value callback rescans a container
// after each value ends, so a small file of many empty objects took minutes; the text is parsed
// without it, and the keys are checked afterwards by one pass that keeps only the open objects.
// Thread use: any thread; nothing is shared.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "quarantine/errors.hpp"

namespace kestrove {

// Which objects may not give a key twice.
enum class DuplicateKeys : std::uint8_t {
  Anywhere,  // every object, at any depth
  TopLevel,  // the top-level object only (the values of unknown keys are skipped whatever they hold)
};

// One JSON value followed by white space only (space, tab, line feed, carriage return), with no
// byte-order mark and no NUL byte anywhere (a NUL is never JSON; the parser would take it for the
// end of the text), no comments, and no key given twice in the objects `duplicates` names.
// Nesting is not limited: neither pass recurses. Errors are Json, with line and column (1-based)
// where the text has a position.
QResult<nlohmann::json> parse_strict_json(std::string_view text, DuplicateKeys duplicates);

// What stopped `read_small_file`, so that each reader keeps its own fallback.
struct SmallFileFailure {
  enum class Stage : std::uint8_t {
    Metadata,  // no metadata (the error's errno), or not a regular file (ReparseOrLink)
    TooLarge,  // its metadata shows more than the limit (Json)
    Open,      // the open failed (its errno)
    Read,      // a read failed (its errno), or the file grew past the limit while read (Json)
  };
  Stage stage;
  QuarantineError error;
};

// The whole text of a small regular file. Its metadata (links followed) must show a regular file
// of at most `limit` bytes before it is opened, so no FIFO or device is ever opened and no large
// file read; the open is non-blocking and checked again, and no more than `limit` bytes are kept
// when the file grew since. `what` names the file in the size error ("manifest").
Expected<std::string, SmallFileFailure> read_small_file(const fs::path& path, std::size_t limit, std::string_view what);

}  // namespace kestrove
