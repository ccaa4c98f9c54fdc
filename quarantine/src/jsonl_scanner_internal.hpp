#pragma once
// The scanner's internals open to its tests: the line filters (each width must give the answer of
// the one at a time form on every line, and one machine runs only the widest form it has) and the
// two ways of reading a file.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quarantine/jsonl_scanner.hpp"

namespace kestrove {

// Widest: the widest vector form the processor has (64 places with AVX-512, else 32 with AVX2);
// ThirtyTwo: AVX2 at most; Sixteen: SSE2; OneByOne: no vector form.
enum class TitleFilterWidth : std::uint8_t { Widest, ThirtyTwo, Sixteen, OneByOne };

// Whether a line of the title search is worth parsing (see the definition for what counts).
bool title_line_worth_parsing(std::string_view s, bool in_window, bool want_user,
                              TitleFilterWidth width = TitleFilterWidth::Widest);

// The marks a line can hold that make it matter to a scan of a file: `Title"` after "custom or
// "ai anywhere; inside the title window also an escaped letter (which can spell any name), the
// string "user" (while the user message is wanted) and the name "cwd" (while the working folder
// is sought). None of them holds a line feed.
struct LineMarks {
  bool in_window = false;
  bool want_user = false;
  bool want_cwd = false;
};

// The whole lines at the start of some bytes in which no mark begins: at most `max_lines` of them
// and `max_bytes` in all. `bytes` ends after the last one's line feed; `stop`: a mark, or a limit,
// ends them (else the bytes ran out, and the last unfinished line may continue in the file).
struct QuietLines {
  std::size_t bytes = 0;
  std::uint64_t lines = 0;
  bool stop = false;
};
QuietLines quiet_lines(std::string_view s, const LineMarks& marks, std::uint64_t max_lines, std::uint64_t max_bytes,
                       TitleFilterWidth width = TitleFilterWidth::Widest);

// The first place in [p, end) where `Title"` begins: every line that holds "customTitle" or
// "aiTitle" with its quotes holds it.
const char* find_title_candidate(const char* p, const char* end, TitleFilterWidth width = TitleFilterWidth::Widest);

// What one pass over a JSON text tells before it is parsed: whether it holds a NUL byte (then it
// is no JSON text), and whether it may hold a surrogate escape (a backslash, "u" and "d" or "D";
// else none needs rewriting).
struct JsonTextFacts {
  bool nul = false;
  bool surrogate_escape = false;
};
JsonTextFacts json_text_facts(std::string_view s, TitleFilterWidth width = TitleFilterWidth::Widest);

// parse_json_line_kept with is_scanned_member, which also keeps, of the members "payload" and
// "message" when they are objects, only the members the sources read there ("id", "cwd", "type",
// "role", "content"): a session's first line carries long instructions there that nothing reads.
std::optional<nlohmann::json> parse_scanned_line(std::string_view bytes);

// How a scan reads each session file: in one pass, falling back to a pass per search where one
// pass cannot decide (the scan's way), or by the separate passes alone (for tests that hold the
// two to the same results).
enum class FileReads : std::uint8_t { OnePassFirst, SeparatePasses };
std::vector<SessionRecord> scan_jsonl_roots(const std::vector<ScanRoot>& roots, FileReads reads);
std::vector<SessionRecord> scan_jsonl_roots(const std::vector<ScanRoot>& roots, FileReads reads,
                                            const ScanOptions& options);

}  // namespace kestrove
