#include "quarantine/jsonl_scanner.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <simdjson.h>

#include "platform/walk.hpp"
#include "quarantine/path_checks.hpp"
#include "quarantine/line_reader.hpp"

#include "jsonl_scanner_internal.hpp"

namespace kestrove {

namespace {

using nlohmann::json;

// --- Text ------------------------------------------------------------------------------------

// Decodes one character at `i`; an invalid byte counts as a character of its own.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
    len = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    len = 3;
    return (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
  }
  if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
  }
  len = 1;
  return 0xFFFD;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Whether `s` lowered (ASCII letters only) starts with `lower_prefix`.
bool ascii_lower_starts_with(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

bool contains(std::string_view hay, std::string_view needle) {
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// The finder the reader's skip past the window takes.
const char* title_candidate(const char* p, const char* end) { return find_title_candidate(p, end); }

// The raw text holds a six-character escape of an ASCII letter (code 0x40 to 0x7F): the only other
// way a member name or the string "user" can be written. Escaped control characters, common in
// tool output, do not count.
bool contains_letter_escape(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (p == nullptr || end - p < 6) return false;
    if (p[1] == '\\') {
      p += 2;  // an escaped backslash
      continue;
    }
    if (p[1] == 'u' && p[2] == '0' && p[3] == '0' && p[4] >= '4' && p[4] <= '7') return true;
    ++p;
  }
  return false;
}

// --- JSON ------------------------------------------------------------------------------------

// The parser's buffers grow by doubling from the first size to the last, which holds every line the
// title search parses, and are kept from line to line and file to file: making them again for each
// long line costs more than its parse. A line longer than that grows them for its parse only.
constexpr std::size_t kJsonParserFirstCapacity = 64 * 1024;
constexpr std::size_t kJsonParserCapacity = kParseLineLimit;

// The capacity the parser needs for a text of `size` bytes.
std::size_t parser_capacity_for(std::size_t size) {
  if (size > kJsonParserCapacity) return size;
  std::size_t capacity = kJsonParserFirstCapacity;
  while (capacity < size) capacity *= 2;
  return capacity;
}
// The parser counts a value inside the innermost container as a level of its own; one more level
// lets 1,024 containers around a value through, and the copy below refuses a 1,025th container.
constexpr std::size_t kParserDepth = kJsonMaxDepth + 1;

// Which members of a parsed object to copy: `keep` for the top level (all when null), `nested`
// for the objects named "payload" and "message" at the top level (all when null).
struct KeptMembers {
  bool (*keep)(std::string_view) = nullptr;
  bool (*nested)(std::string_view) = nullptr;
};

std::optional<json> parse_line(std::string_view bytes, KeptMembers kept);

// Whether a parsed value holds a container deeper than kJsonMaxDepth, `depth` being its own.
bool dom_too_deep(simdjson::dom::element e, std::size_t depth) {
  using simdjson::dom::element_type;
  if (e.type() == element_type::ARRAY) {
    if (depth > kJsonMaxDepth) return true;
    for (simdjson::dom::element item : simdjson::dom::array(e)) {
      if (dom_too_deep(item, depth + 1)) return true;
    }
  } else if (e.type() == element_type::OBJECT) {
    if (depth > kJsonMaxDepth) return true;
    for (simdjson::dom::key_value_pair member : simdjson::dom::object(e)) {
      if (dom_too_deep(member.value, depth + 1)) return true;
    }
  }
  return false;
}

// Copies a parsed tree (at most kParserDepth deep, which the parser enforces); a container deeper
// than kJsonMaxDepth sets `too_deep`, also in a member left out, which is still part of the line.
// Numbers keep the kinds the other parser gives them: unsigned when not negative, signed when
// negative, else double. Of a member given twice the last one counts.
json json_from_dom(simdjson::dom::element e, std::size_t depth, bool& too_deep, KeptMembers kept = {}) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      if (depth > kJsonMaxDepth) {
        too_deep = true;
        break;
      }
      json out = json::array();
      for (simdjson::dom::element item : simdjson::dom::array(e)) out.push_back(json_from_dom(item, depth + 1, too_deep));
      return out;
    }
    case element_type::OBJECT: {
      if (depth > kJsonMaxDepth) {
        too_deep = true;
        break;
      }
      json out = json::object();
      for (simdjson::dom::key_value_pair member : simdjson::dom::object(e)) {
        if (kept.keep != nullptr && !kept.keep(member.key)) {
          if (!too_deep && dom_too_deep(member.value, depth + 1)) too_deep = true;
          continue;
        }
        KeptMembers inner;
        if (kept.nested != nullptr && (member.key == "payload" || member.key == "message")) inner.keep = kept.nested;
        out[std::string(member.key)] = json_from_dom(member.value, depth + 1, too_deep, inner);
      }
      return out;
    }
    case element_type::INT64: {
      auto v = static_cast<std::int64_t>(e);
      return v < 0 ? json(v) : json(static_cast<std::uint64_t>(v));
    }
    case element_type::UINT64:
      return json(static_cast<std::uint64_t>(e));
    case element_type::DOUBLE:
      return json(static_cast<double>(e));
    case element_type::STRING:
      return json(std::string(std::string_view(e)));
    case element_type::BOOL:
      return json(static_cast<bool>(e));
    case element_type::NULL_VALUE:
      break;
  }
  return json(nullptr);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `i`, or -1 when there is none.
long escape_unit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int h = hex_digit(s[i + k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Builds a changed copy of `text` piece by piece; nothing is copied until the first change.
class TextEdit {
 public:
  explicit TextEdit(std::string_view text) : text_(text) {}
  void replace(std::size_t at, std::size_t length, std::string_view with) {
    if (!changed_) out_.reserve(text_.size());
    changed_ = true;
    out_.append(text_.substr(done_, at - done_)).append(with);
    done_ = at + length;
  }
  // The text, or the changed copy moved into `storage`.
  std::string_view finish(std::string& storage) {
    if (!changed_) return text_;
    out_.append(text_.substr(done_));
    storage = std::move(out_);
    return storage;
  }

 private:
  std::string_view text_;
  std::string out_;
  std::size_t done_ = 0;
  bool changed_ = false;
};

// Rewrites each escape of a lone surrogate as "\ufffd" (the same length). Every backslash starts
// an escape: outside a string one is not JSON anyway, so rewriting it there changes nothing.
std::string_view replace_lone_surrogates(std::string_view text, std::string& storage) {
  TextEdit edit(text);
  std::size_t i = 0;
  while (i < text.size()) {
    const void* q = std::memchr(text.data() + i, '\\', text.size() - i);
    if (q == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
    long unit = escape_unit(text, i);
    if (unit < 0) {
      i += 2;  // another escape; a broken one is left to the parser
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      long low = escape_unit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
      edit.replace(i, 6, "\\ufffd");
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      edit.replace(i, 6, "\\ufffd");
    }
    i += 6;
  }
  return edit.finish(storage);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view clamp_huge_numbers(std::string_view text, std::string& storage);

// assistant_json_text: one pass finds what the checks need, and the escapes are walked only
// where one may be a surrogate.
std::optional<std::string_view> prepared_json_text(std::string_view bytes, std::string& storage, bool clamp_numbers) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  const JsonTextFacts facts = json_text_facts(bytes);
  // No JSON text holds a NUL byte; a parser that takes one for the end would accept what precedes it.
  if (facts.nul) return std::nullopt;
  std::string_view text = facts.surrogate_escape ? replace_lone_surrogates(bytes, storage) : bytes;
  if (clamp_numbers) {
    std::string clamped;
    std::string_view out = clamp_huge_numbers(text, clamped);
    if (out.data() != text.data()) {
      storage = std::move(clamped);
      return std::string_view(storage);
    }
  }
  return text;
}

// Whether `token` is a JSON number too large for a double. Only a well-formed number counts, so a
// malformed one still fails the parser.
bool number_overflows(std::string_view token) {
  std::size_t i = 0;
  const std::size_t n = token.size();
  if (i < n && token[i] == '-') ++i;
  if (i >= n || !is_digit(token[i])) return false;
  std::int64_t scale = 0;  // digits of the integer part beyond a single leading zero
  if (token[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(token[i])) ++i, ++scale;
  }
  if (i < n && token[i] == '.') {
    if (++i >= n || !is_digit(token[i])) return false;
    while (i < n && is_digit(token[i])) ++i;
  }
  std::int64_t exponent = 0;
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    bool negative = false;
    if (++i < n && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    if (i >= n || !is_digit(token[i])) return false;
    while (i < n && is_digit(token[i])) {
      exponent = std::min<std::int64_t>(exponent * 10 + (token[i++] - '0'), 1000000);
    }
    if (negative) exponent = -exponent;
  }
  if (i != n) return false;
  double value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + n, value);
  // Out of range is an overflow only for a large value; a tiny one reads as zero.
  return ec == std::errc::result_out_of_range && scale + exponent > 0;
}

// Rewrites each number beyond the range of a double as the largest double of its sign: such a
// number is a number, but a parser that builds values refuses it.
std::string_view clamp_huge_numbers(std::string_view text, std::string& storage) {
  TextEdit edit(text);
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || is_digit(c)) {
      std::size_t start = i;
      while (i < text.size() && (is_digit(text[i]) || std::strchr("+-.eE", text[i]) != nullptr)) ++i;
      std::string_view token = text.substr(start, i - start);
      if (number_overflows(token)) {
        edit.replace(start, token.size(), c == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308");
      }
    } else {
      ++i;
    }
  }
  return edit.finish(storage);
}

std::optional<std::string> message_text_at(const json& value, std::size_t depth) {
  if (depth >= kMessageTextMaxDepth) return std::nullopt;
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto text = message_text_at(element, depth + 1)) return text;
    }
    return std::nullopt;
  }
  if (value.is_object()) {
    const json* text = json_member(value, "text");
    if (text != nullptr && text->is_string()) return text->get_ref<const std::string&>();
    const json* content = json_member(value, "content");
    if (content == nullptr) return std::nullopt;
    return message_text_at(*content, depth + 1);
  }
  return std::nullopt;
}

// --- Files -----------------------------------------------------------------------------------

// The chunk of the readers that usually stop within the first lines of a file.
constexpr std::size_t kStartChunk = 8 * 1024;
// The bytes read once at the start of every session file and shared by its readers: a small file
// whole, the first lines of a big one. Each reader copies what it uses of them, so more would
// cost more copying than the reads it saves.
constexpr std::size_t kFileStartBytes = 64 * 1024;

// Opens a plain file for reading: its own metadata must show a regular file first, so no FIFO,
// socket or device is ever opened, and a final link is refused.
std::optional<FileHandle> open_regular(const fs::path& path) {
  auto meta = current_platform().lstat(path);
  if (!meta || !meta->is_regular()) return std::nullopt;
  auto handle = FileHandle::open(path, OpenMode::ReadNoFollow);
  if (!handle) return std::nullopt;
  return std::move(*handle);
}

// The parsed first line of a file, for its later readers. When the line lies in the shared start
// bytes, a reader whose first line is those same bytes takes this value instead of parsing them
// again: the parse depends on the bytes alone.
class ParsedStart {
 public:
  const json* value() const { return value_ ? &*value_ : nullptr; }
  // The value when `bytes`, a reader's first line, is the parsed line.
  const json* match(std::string_view bytes) const {
    if (!value_ || start_ == nullptr || bytes.size() != length_) return nullptr;
    return std::memcmp(bytes.data(), start_->bytes().data(), length_) == 0 ? &*value_ : nullptr;
  }
  void release() {
    value_.reset();
    start_ = nullptr;
  }
  // Drops a value that no later reader can take (a line beyond the start bytes).
  void release_unless_reusable() {
    if (start_ == nullptr) value_.reset();
  }

 private:
  friend bool read_first_line(int fd, const FileStart& start, ParsedStart& out);
  std::optional<json> value_;
  const FileStart* start_ = nullptr;  // set when the line is the first `length_` start bytes
  std::size_t length_ = 0;
};

// The first line of an open session file, from the shared start of the file; false when it gives
// no value.
bool read_first_line(int fd, const FileStart& start, ParsedStart& out) {
  out.release();
  LineReader reader(fd, start, kFirstLineLimit, kStartChunk);
  LineView line;
  if (reader.next(kFirstLineLimit, line) != LineReader::Result::Line) return false;
  try {
    out.value_ = parse_scanned_line(line.bytes);
  } catch (const std::bad_alloc&) {
    return false;  // a failed read: the file gives no record
  }
  if (!out.value_) return false;
  const std::string_view head = start.bytes();
  if (line.bytes.size() <= head.size() && std::memcmp(line.bytes.data(), head.data(), line.bytes.size()) == 0) {
    out.start_ = &start;
    out.length_ = line.bytes.size();
  }
  return true;
}

// Only a line that names the member (or escapes characters) can hold a working folder.
bool may_name_cwd(std::string_view bytes) { return contains(bytes, "\"cwd\"") || contains_letter_escape(bytes); }

// The working folder a parsed line names: a "cwd" string that is not blank.
std::optional<std::string> cwd_of(const json& value) {
  const json* cwd = json_member(value, "cwd");
  if (cwd != nullptr && cwd->is_string() && !trim_white_space(cwd->get_ref<const std::string&>()).empty()) {
    return cwd->get_ref<const std::string&>();
  }
  return std::nullopt;
}

std::optional<std::string> find_cwd(LineReader& reader, const ParsedStart* first = nullptr) {
  for (std::uint64_t j = 0; j < kCwdSearchLines; ++j) {
    LineView line;
    if (reader.next(kCwdSearchBytes, line) != LineReader::Result::Line) return std::nullopt;
    if (!may_name_cwd(line.bytes)) continue;
    const json* value = j == 0 && first != nullptr ? first->match(line.bytes) : nullptr;
    std::optional<json> parsed;
    if (value == nullptr) {
      try {
        parsed = parse_scanned_line(line.bytes);
      } catch (const std::bad_alloc&) {
        return std::nullopt;  // as a failed read
      }
      if (!parsed) continue;
      value = &*parsed;
    }
    if (auto cwd = cwd_of(*value)) return cwd;
  }
  return std::nullopt;
}

TitleSearch title_failed(std::string_view session_id) {
  TitleSearch out;
  out.title = fallback_title(session_id);
  out.read_failed = true;
  return out;
}

// The title search's state over the lines of one file, fed one line at a time.
class TitleScan {
 public:
  explicit TitleScan(AgentSource source)
      : src_(session_source(source)), read_to_end_(source == AgentSource::ClaudeCode) {}

  // Past the window, only lines that name a title member matter; lines are no longer counted.
  bool past_window() const { return past_window_; }
  std::uint64_t lines() const { return lines_; }
  bool wants_user() const { return !user_; }
  // Window lines and bytes still to come.
  std::uint64_t window_lines_left() const { return kTitleWindowLines - std::min(lines_, kTitleWindowLines); }
  std::uint64_t window_bytes_left() const { return kTitleWindowBytes - std::min(bytes_, kTitleWindowBytes); }

  // Counts lines inside the window, passed without a look: none holds a mark (see LineMarks).
  void count_quiet(std::uint64_t lines, std::uint64_t bytes) {
    lines_ += lines;
    bytes_ += bytes;
  }

  // Counts the line just read. False: the search ended before it (a source that reads only its
  // window has passed the window). `parse` tells whether the line can change a title: its raw
  // text names a title member or, inside the window, holds the string "user" (every user-message
  // test needs it) or an escaped letter, which can spell either. The rest would parse to no effect.
  bool count(const LineView& line, bool& parse) {
    ++lines_;
    bytes_ = saturating_add(bytes_, line.length);
    in_window_ = !past_window_ && lines_ <= kTitleWindowLines && bytes_ <= kTitleWindowBytes;
    if (!read_to_end_ && !in_window_) return false;
    past_window_ = !in_window_;
    parse = line.length <= kParseLineLimit && title_line_worth_parsing(line.bytes, in_window_, !user_);
    return true;
  }

  // The parse of the line counted last.
  void take(const json& value) {
    if (const json* v = json_member(value, "customTitle"); v != nullptr && v->is_string()) {
      if (auto t = clean_title(v->get_ref<const std::string&>())) custom_ = std::move(t);
    }
    if (const json* v = json_member(value, "aiTitle"); v != nullptr && v->is_string()) {
      if (auto t = clean_title(v->get_ref<const std::string&>())) ai_ = std::move(t);
    }
    if (in_window_ && !user_) {
      if (const json* content = src_.user_message(value)) {
        if (auto text = message_text(*content)) user_ = clean_title(*text);
      }
    }
  }

  TitleSearch result(std::string_view session_id) {
    TitleSearch out;
    if (custom_) {
      out.title = std::move(*custom_);
      out.custom_chosen = true;
    } else if (ai_) {
      out.title = std::move(*ai_);
    } else if (user_) {
      out.title = std::move(*user_);
    } else {
      out.title = fallback_title(session_id);
    }
    return out;
  }

 private:
  const SessionSource& src_;
  const bool read_to_end_;
  std::optional<std::string> custom_, ai_, user_;
  std::uint64_t lines_ = 0;
  std::uint64_t bytes_ = 0;
  bool in_window_ = false;
  bool past_window_ = false;
};

// `first`, when given, is released once the first line is past.
TitleSearch search_title_in(LineReader& reader, AgentSource source, std::string_view session_id,
                            ParsedStart* first = nullptr) {
  TitleScan scan(source);
  for (;;) {
    if (scan.past_window()) {
      auto s = reader.skip_to_candidate(title_candidate);
      if (s == LineReader::Result::Failed) return title_failed(session_id);
      if (s == LineReader::Result::End) break;
    }
    LineView line;
    auto r = reader.next(kParseLineLimit, line);
    if (r == LineReader::Result::Failed) return title_failed(session_id);
    if (r == LineReader::Result::End) break;
    if (scan.lines() == 1 && first != nullptr) first->release();
    bool parse = false;
    if (!scan.count(line, parse)) break;
    if (!parse) continue;

    const json* value = scan.lines() == 1 && first != nullptr ? first->match(line.bytes) : nullptr;
    std::optional<json> parsed;
    if (value == nullptr) {
      try {
        parsed = parse_scanned_line(line.bytes);
      } catch (const std::bad_alloc&) {
        return title_failed(session_id);  // the line may have held the custom title
      }
      if (!parsed) continue;
      value = &*parsed;
    }
    scan.take(*value);
  }
  return scan.result(session_id);
}

bool has_jsonl_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "jsonl";
}

bool is_subagents_name(std::string_view name) {
  constexpr std::string_view kName = "subagents";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// What the files of one root share while it is scanned; not changed once its walk has begun, so
// every reading thread may look at it.
struct RootInfo {
  fs::path root;       // canonical
  PathText root_text;  // the same, shared by every record of the root
  AgentSource source;
  FileReads reads;
};

// What one reading thread keeps from file to file; never shared with another thread.
struct ReaderState {
  FileStart start;        // the separate passes' start of a file
  ReadBuffer buffer;      // the one-pass reader's buffer
  PathText last_project;  // the project folder of the last record that had one, shared by the next
};

// The reads of one file: its root and the state of the thread that reads it.
struct RootScan {
  RootScan(const RootInfo& info, ReaderState& state)
      : root(info.root), root_text(info.root_text), source(info.source), reads(info.reads), start(state.start),
        buffer(state.buffer), last_project(state.last_project) {}
  const fs::path& root;
  const PathText& root_text;
  AgentSource source;
  FileReads reads;
  FileStart& start;
  ReadBuffer& buffer;
  PathText& last_project;
};

// The project folder `text`, sharing the text of the last one when it is the same (sessions of one
// project follow each other in a walk).
const PathText& shared_project(RootScan& scan, std::string&& text) {
  if (scan.last_project.native() != text) scan.last_project = PathText(std::move(text));
  return scan.last_project;
}
const PathText& shared_project(RootScan& scan, const PathText& made) {
  if (scan.last_project.native() != made.native()) scan.last_project = made;
  return scan.last_project;
}

// What the reads of one session file found: its meta (none: the file gives no record), with the
// working folder applied, and its title.
struct FileFindings {
  std::optional<SessionMeta> session;
  TitleSearch title;
};

void apply_cwd(RootScan& scan, SessionMeta& session, std::optional<std::string> cwd) {
  if (!cwd) return;
  if (auto label = last_path_component_text(*cwd); label && !label->empty()) session.project_label = *label;
  session.project_path = shared_project(scan, std::move(*cwd));
}

// The first line, the working folder and the title, each read by a reader of its own, whose limits
// are the rules' own: the first line cut at 1 MiB, the working folder at 2 MiB, the title search
// uncut. The start of the file is read once for all three.
FileFindings read_in_separate_passes(RootScan& scan, int fd, const FileMeta& meta, const PathText& path) {
  FileFindings out;
  FileStart& start = scan.start;
  if (!start.read(fd, kFileStartBytes, meta.size)) return out;
  ParsedStart first;
  if (!read_first_line(fd, start, first)) return out;
  out.session = session_source(scan.source).session_meta(scan.root, path, *first.value());
  if (!out.session) return out;
  first.release_unless_reusable();
  if (scan.source == AgentSource::ClaudeCode) {
    LineReader reader(fd, start, kCwdSearchBytes, kStartChunk);
    apply_cwd(scan, *out.session, find_cwd(reader, &first));
  }
  LineReader title_reader(fd, start);
  out.title = search_title_in(title_reader, scan.source, out.session->session_id, &first);
  return out;
}

// The same three searches served from one reader: each byte is read and checked once, and the
// lines that hold no mark are passed in bulk. Where a search's own limit would have cut a line it
// looks at (a first line over 1 MiB, a line across the working folder's 2 MiB clip while that
// search still runs), or a read failed while the working folder was still sought (the cut reader
// may have read on), none: the caller reads the file by the separate passes.
std::optional<FileFindings> read_in_one_pass(RootScan& scan, int fd, const FileMeta& meta, const PathText& path) {
  FileFindings out;
  LineReader reader(fd, scan.buffer, meta.size);
  LineView line;
  // A first line over 1 MiB is left to the first line's own reader, which reads no more of it;
  // this one reads at most a chunk past the limit to tell.
  switch (reader.next_up_to(kFirstLineLimit, line)) {
    case LineReader::Result::Line:
      break;
    case LineReader::Result::End:
      return out;
    case LineReader::Result::Failed:
      return std::nullopt;
  }
  if (line.length > kFirstLineLimit) return std::nullopt;
  std::optional<json> first;
  try {
    first = parse_scanned_line(line.bytes);
  } catch (const std::bad_alloc&) {
    return out;  // a failed read: the file gives no record
  }
  if (!first) return out;
  out.session = session_source(scan.source).session_meta(scan.root, path, *first);
  if (!out.session) return out;

  bool seek_cwd = scan.source == AgentSource::ClaudeCode;
  std::optional<std::string> cwd;
  TitleScan title(scan.source);
  std::uint64_t line_start = 0;  // offset of `line` while the working folder is sought
  const json* value = &*first;
  std::optional<json> parsed;
  bool failed = false;
  for (;;) {
    if (seek_cwd) {
      if (title.lines() >= kCwdSearchLines || line_start >= kCwdSearchBytes) {
        seek_cwd = false;
      } else if (line_start + line.length > kCwdSearchBytes) {
        return std::nullopt;
      }
    }
    const bool cwd_wants = seek_cwd && may_name_cwd(line.bytes);
    bool title_wants = false;
    if (!title.count(line, title_wants)) break;
    if (cwd_wants || title_wants) {
      if (value == nullptr) {
        try {
          parsed = parse_scanned_line(line.bytes);
        } catch (const std::bad_alloc&) {
          if (seek_cwd) return std::nullopt;
          failed = true;  // the line may have held the custom title
          break;
        }
        if (parsed) value = &*parsed;
      }
      if (value != nullptr) {
        if (cwd_wants) {
          cwd = cwd_of(*value);
          if (cwd) seek_cwd = false;
        }
        if (title_wants) title.take(*value);
      }
    }
    value = nullptr;
    parsed.reset();
    first.reset();
    line_start += line.length;

    // Lines that hold no mark are passed in bulk: past the title window by the title search's
    // own skip (the working folder is no longer sought there: its lines lie in the window), inside
    // it counted, up to the window's end.
    LineReader::Result s = LineReader::Result::Line;
    if (title.past_window()) {
      s = reader.skip_to_candidate(title_candidate);
    } else {
      const LineMarks marks{true, title.wants_user(), seek_cwd};
      const std::uint64_t max_lines = title.window_lines_left(), max_bytes = title.window_bytes_left();
      std::uint64_t quiet_lines_passed = 0, quiet_bytes_passed = 0;
      s = reader.skip_lines([&](const char* begin, const char* end, bool) {
        const QuietLines q = quiet_lines(std::string_view(begin, static_cast<std::size_t>(end - begin)), marks,
                                         max_lines - quiet_lines_passed, max_bytes - quiet_bytes_passed);
        quiet_lines_passed += q.lines;
        quiet_bytes_passed += q.bytes;
        return LineReader::Skip{q.bytes, q.stop};
      });
      title.count_quiet(quiet_lines_passed, quiet_bytes_passed);
      line_start += quiet_bytes_passed;
    }
    if (s == LineReader::Result::Failed) {
      if (seek_cwd) return std::nullopt;
      failed = true;
      break;
    }
    if (s == LineReader::Result::End) break;
    auto r = reader.next_whole(seek_cwd ? kCwdSearchBytes : kParseLineLimit, line);
    if (r == LineReader::Result::Failed) {
      if (seek_cwd) return std::nullopt;
      failed = true;
      break;
    }
    if (r == LineReader::Result::End) break;
  }
  apply_cwd(scan, *out.session, std::move(cwd));
  out.title = failed ? title_failed(out.session->session_id) : title.result(out.session->session_id);
  return out;
}

// The record of one session file open at `fd`, or none. `path` comes from a walk of the canonical
// root that enters no link and reports link entries as links, so it is its own canonical form;
// `meta` is the walk's lstat of it.
std::optional<SessionRecord> read_session_file(RootScan& scan, int fd, const FileMeta& meta, PathText path) {
  const AgentSource source = scan.source;
  Platform& p = current_platform();
  const std::int64_t t = meta.mtime_filetime;

  std::optional<FileFindings> found;
  if (scan.reads == FileReads::OnePassFirst) found = read_in_one_pass(scan, fd, meta, path);
  if (!found) found = read_in_separate_passes(scan, fd, meta, path);
  if (!found->session) return std::nullopt;
  SessionMeta& session = *found->session;
  TitleSearch& title = found->title;
  if (source != AgentSource::ClaudeCode && session.project_path) {
    session.project_path = shared_project(scan, *session.project_path);
  }

  const bool uuid = is_uuid_shaped(session.session_id);
  const std::int64_t now = p.now_filetime();
  ProtectionState protection = ProtectionState::Unverified;
  if (session.name_matches_id && uuid) {
    protection = is_recent_activity(t, now) ? ProtectionState::Active : ProtectionState::Ready;
  }
  // A failed read may have hidden the custom title that marks the session to keep.
  if (source == AgentSource::ClaudeCode && title.read_failed) protection = ProtectionState::Unverified;

  std::optional<SessionRecord> out(std::in_place);
  SessionRecord& record = *out;
  record.agent = source;
  record.session_id = std::move(session.session_id);
  record.title = std::move(title.title);
  record.project_label = std::move(session.project_label);
  record.project_path = std::move(session.project_path);
  record.pinned = source == AgentSource::ClaudeCode && title.custom_chosen;
  record.allowed_root = scan.root_text;
  record.source_identity = identity_from_meta(meta);
  record.last_activity = t;
  record.bytes = source == AgentSource::Cursor ? directory_total_bytes(path.parent_path()) : meta.size;
  record.source_path = std::move(path);
  record.exclusive = session.name_matches_id && session.exclusive_capable && uuid;
  record.protection = protection;
  return out;
}

// The name of a walked entry: the last component of its path.
std::string_view entry_name(const PathText& path) {
  const std::string_view full = path.native();
  return full.substr(full.rfind('/') + 1);
}

// `dir / name` for a name of one component, built as one string.
std::string child_path(std::string_view dir, std::string_view name) {
  std::string s;
  s.reserve(dir.size() + 1 + name.size());
  s.append(dir);
  if (!s.empty() && s.back() != '/') s.push_back('/');
  s.append(name);
  return s;
}

// A folder of the walk held open: its files are opened in it, also by a thread that reads them
// after the walk has moved on. Counted, so that the scan can bound what it holds.
class WalkedFolder {
 public:
  WalkedFolder(FileHandle handle, std::atomic<std::size_t>& held) : handle_(std::move(handle)), held_(held) {
    held_.fetch_add(1, std::memory_order_relaxed);
  }
  ~WalkedFolder() { held_.fetch_sub(1, std::memory_order_relaxed); }
  WalkedFolder(const WalkedFolder&) = delete;
  WalkedFolder& operator=(const WalkedFolder&) = delete;
  int fd() const { return handle_.fd(); }

 private:
  FileHandle handle_;
  std::atomic<std::size_t>& held_;
};

// Opens a session file found by the walk and reads it. Its metadata is that of the open file
// (which the open has shown to be a regular file, a final link refused); `total`, when given, gets
// its size, and that of a plain file that could not be opened, as the walk's total counts it.
// `folder`: the open folder that holds the file (-1: none, the file is opened by its path).
std::optional<SessionRecord> read_found_file(RootScan& scan, int folder, std::string_view name, PathText&& path,
                                             std::uint64_t* total) {
  Platform& p = current_platform();
  auto fd = folder >= 0 ? p.open_at(folder, name, OpenMode::ReadNoFollow) : p.open_file(path.path(), OpenMode::ReadNoFollow);
  std::optional<FileHandle> handle;
  SysResult<FileMeta> meta = sys_error(EBADF);
  if (fd) {
    handle.emplace(*fd);
    meta = p.fstat(handle->fd());
  }
  if (!meta) {
    if (total != nullptr) {
      auto plain = folder >= 0 ? p.lstat_at(folder, name) : p.lstat(path.path());
      if (plain && plain->is_regular()) *total = saturating_add(*total, plain->size);
    }
    return std::nullopt;
  }
  if (total != nullptr) *total = saturating_add(*total, meta->size);
  return read_session_file(scan, handle->fd(), *meta, std::move(path));
}

// --- Reading on several threads ----------------------------------------------------------------

// Time the calling thread reads alone at most before further threads start (FILETIME units: 5 ms).
constexpr std::int64_t kReadingBeforeThreads = 50000;
// A batch of files handed to a thread.
constexpr std::size_t kBatchFiles = 16;
// Files found but not yet read, and folders held open for them: past these the walk reads waiting
// files itself before it goes on, so neither grows with the home.
constexpr std::size_t kMaxWaitingFiles = 2048;
constexpr std::size_t kMaxHeldFolders = 128;
// Folders this deep and deeper are walked by path alone, so that a deep tree cannot use up the
// process's descriptors.
constexpr int kHeldFolderDepth = 64;

// A session file found by the walk, waiting to be read.
struct FileJob {
  const RootInfo* root = nullptr;
  PathText path;
  std::shared_ptr<const WalkedFolder> folder;  // null: opened by its path
  std::size_t order = 0;  // place among the files found, roots in order, each in walk order
  bool total = false;     // its size counts for the total
};

// A record and the place of its file among the files found.
struct FoundRecord {
  SessionRecord record;
  std::size_t order = 0;
};

// Sorts records newest first; records with equal times in the order of their files (`order_of`,
// one per record). Moves each record into its place along the cycles of the order, as the sort
// of a scan does.
void sort_found_records(std::vector<SessionRecord>& records, const std::vector<std::size_t>& order_of) {
  struct Key {
    std::int64_t activity;
    std::size_t order;
    std::size_t index;
  };
  std::vector<Key> keys(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) keys[i] = {records[i].last_activity, order_of[i], i};
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.activity != b.activity ? a.activity > b.activity : a.order < b.order;
  });
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].index == i) continue;
    SessionRecord held = std::move(records[i]);
    std::size_t j = i;
    while (keys[j].index != i) {
      const std::size_t from = keys[j].index;
      records[j] = std::move(records[from]);
      keys[j].index = j;
      j = from;
    }
    records[j] = std::move(held);
    keys[j].index = j;
  }
}

// The scan of a source's roots. The calling thread walks each root as `walk_tree` does (depth
// first, in listing order, no link entered or followed; an entry that cannot be examined is
// skipped) and reads the session files while there are few. Past `files_before_threads` the files
// go in batches to further threads, which open them in the folders the walk held open for them
// (the walk helps when they fall behind). The records come back with the place of their file, so
// the sort orders them as a scan on one thread would. The threads end before the scan returns;
// the first exception on any of them ends the others and is thrown here.
//
// The walk looks at the metadata of an entry only where the listing does not tell its kind, or
// where the total needs the size of a file that is no session file: a session file's metadata is
// that of the open file, read by the thread that reads it.
class JsonlScan {
 public:
  JsonlScan(const ScanOptions& options, FileReads reads)
      : threads_(options.threads == 0 ? default_scan_threads() : options.threads),
        files_before_threads_(options.files_before_threads),
        reads_(reads) {}
  JsonlScan(const JsonlScan&) = delete;
  JsonlScan& operator=(const JsonlScan&) = delete;
  // Left early (an exception on the calling thread): the other threads stop at once.
  ~JsonlScan() { finish_threads(true); }

  // Scans one root. With `total`, the same walk also adds up every plain file below the root, as
  // `directory_total_bytes` of the canonical root would: one walk instead of two.
  void scan_root(const ScanRoot& root, std::uint64_t* total) {
    auto canonical_root = canonical_or_none(root.folder);
    if (!canonical_root) return;
    // Kept until the scan ends: waiting files point at it.
    roots_.push_back(std::make_unique<RootInfo>(RootInfo{*canonical_root, PathText(*canonical_root), root.source, reads_}));
    const RootInfo& info = *roots_.back();
    total_ = total;
    walk(info);
    total_ = nullptr;
  }

  // Waits for the files still to be read and returns the records, sorted.
  std::vector<SessionRecord> finish() {
    if (parallel_) {
      hand_over();
      {
        std::lock_guard lock(mu_);
        walk_done_ = true;
      }
      work_cv_.notify_all();
      work(walker_state_);
      finish_threads(false);
      if (error_) std::rethrow_exception(error_);
      sort_found_records(records_, order_of_);
      // Sums of sizes saturate the same in any order.
      if (total_target_ != nullptr) *total_target_ = saturating_add(*total_target_, read_total_);
    } else {
      scan_sort_sessions_by_activity(records_);
    }
    return std::move(records_);
  }

 private:
  struct Frame {
    std::string dir;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
    int depth = 1;
    std::shared_ptr<const WalkedFolder> folder;
  };

  void enter(std::vector<Frame>& stack, std::string dir, int depth) {
    Platform& p = current_platform();
    auto entries = p.list_dir(fs::path(dir));
    if (!entries) return;
    std::shared_ptr<const WalkedFolder> folder;
    if (depth < kHeldFolderDepth) {
      // Held folders are bounded: past the bound the walk first reads waiting files itself.
      while (held_.load(std::memory_order_relaxed) >= kMaxHeldFolders && help()) {
      }
      if (auto opened = FileHandle::open_dir(fs::path(dir))) {
        folder = std::make_shared<const WalkedFolder>(std::move(*opened), held_);
      }
    }
    reserve_records(entries->size());
    stack.push_back(Frame{std::move(dir), std::move(*entries), 0, depth, std::move(folder)});
  }

  void walk(const RootInfo& info) {
    Platform& p = current_platform();
    int subagents_depth = 0;  // while walking a "subagents" folder for the total only: its depth
    std::vector<Frame> stack;
    enter(stack, info.root.native(), 1);
    while (!stack.empty()) {
      if (stop_.load(std::memory_order_relaxed)) return;  // another thread failed: the scan ends
      Frame& top = stack.back();
      if (top.next == top.entries.size()) {
        stack.pop_back();
        continue;
      }
      // The name's memory goes back once it is used: a huge folder's listing shrinks as it is walked.
      DirEntry entry = std::move(top.entries[top.next++]);
      const int depth = top.depth;
      const int dir_fd = top.folder ? top.folder->fd() : -1;
      std::string path = child_path(top.dir, entry.name);
      FileKind kind = entry.hint;
      std::optional<FileMeta> meta;
      // The listing tells folders, links and plain files apart; anything else is examined.
      if (kind == FileKind::Other) {
        auto m = dir_fd >= 0 ? p.lstat_at(dir_fd, entry.name) : p.lstat(fs::path(path));
        if (!m) continue;  // vanished or unreadable: skip it
        meta = *m;
        kind = m->kind;
      }
      if (subagents_depth != 0) {
        if (depth > subagents_depth) {
          if (kind == FileKind::Directory) enter(stack, std::move(path), depth + 1);
          else if (kind == FileKind::Regular) add_plain_size(dir_fd, entry.name, path, meta);
          continue;
        }
        subagents_depth = 0;
      }
      if (is_subagents_name(entry.name)) {
        if (total_ == nullptr) continue;
        if (kind == FileKind::Regular) add_plain_size(dir_fd, entry.name, path, meta);
        if (kind == FileKind::Directory) {
          subagents_depth = depth;
          enter(stack, std::move(path), depth + 1);
        }
        continue;
      }
      if (kind == FileKind::Directory) {
        enter(stack, std::move(path), depth + 1);  // may invalidate `top`
      } else if (kind == FileKind::Regular) {
        if (has_jsonl_extension(entry.name)) {
          found(info, std::move(path), entry.name, stack.back().folder, dir_fd);
        } else {
          add_plain_size(dir_fd, entry.name, path, meta);
        }
      }
    }
  }

  // Adds the size of a plain file that is not read to the total, from its own metadata.
  void add_plain_size(int dir_fd, std::string_view name, const std::string& path, const std::optional<FileMeta>& known) {
    if (total_ == nullptr) return;
    if (known) {
      if (known->is_regular()) *total_ = saturating_add(*total_, known->size);
      return;
    }
    Platform& p = current_platform();
    auto m = dir_fd >= 0 ? p.lstat_at(dir_fd, name) : p.lstat(fs::path(path));
    if (m && m->is_regular()) *total_ = saturating_add(*total_, m->size);
  }

  // Room for the records of a folder's files, at most one per entry, so that a folder of many
  // sessions does not grow the records again and again.
  void reserve_records(std::size_t entries) {
    std::unique_lock<std::mutex> lock(records_mu_, std::defer_lock);
    if (parallel_) lock.lock();
    const std::size_t want = records_.size() + entries;
    if (want > records_.capacity()) records_.reserve(std::max(want, records_.capacity() + records_.capacity() / 2));
  }

  // A session file the walk found in the folder `folder` (null: walked by path).
  void found(const RootInfo& info, std::string&& path, std::string_view name,
             const std::shared_ptr<const WalkedFolder>& folder, int dir_fd) {
    const std::size_t order = files_++;
    if (!parallel_ && (threads_ <= 1 || no_threads_ || !reading_long_enough(order) || !start_threads())) {
      RootScan scan(info, walker_state_);
      auto record = read_found_file(scan, dir_fd, name, PathText(path), total_);
      if (record) records_.push_back(std::move(*record));
      return;
    }
    // Every root of a scan adds to the same total, or none does.
    if (total_ != nullptr) total_target_ = total_;
    batch_.push_back(FileJob{&info, PathText(path), folder, order, total_ != nullptr});
    if (batch_.size() >= kBatchFiles) hand_over();
  }

  // Whether the calling thread has read enough alone: `files_before_threads` files, or files for
  // kReadingBeforeThreads (a few big sessions are worth the threads long before many small ones).
  bool reading_long_enough(std::size_t order) {
    if (order >= files_before_threads_) return true;
    const std::int64_t now = current_platform().now_filetime();
    if (order == 0) reading_since_ = now;
    return now - reading_since_ >= kReadingBeforeThreads;
  }

  // Starts reading on other threads: the first one now, the others as batches find no idle one
  // (each costs its start and end, which a few batches are not worth). False when none could be
  // started.
  bool start_threads() {
    // The records so far came in the order of their files, before any file still to come.
    order_of_.resize(records_.size());
    for (std::size_t i = 0; i < order_of_.size(); ++i) order_of_[i] = i;
    add_thread();
    no_threads_ = crew_.empty();
    parallel_ = !no_threads_;
    return parallel_;
  }

  void add_thread() {
    try {
      crew_.emplace_back([this] { work_on_own_thread(); });
    } catch (const std::system_error&) {
      no_more_threads_ = true;  // fewer threads; the walk's thread reads what they do not
    }
  }

  // Puts the files gathered so far in line for the threads; when the line is long, the walk
  // first reads from it itself.
  void hand_over() {
    if (batch_.empty()) return;
    while (waiting_files_.load(std::memory_order_relaxed) >= kMaxWaitingFiles && help()) {
    }
    const std::size_t n = batch_.size();
    bool none_idle = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(batch_));
      none_idle = idle_ == 0;
    }
    waiting_files_.fetch_add(n, std::memory_order_relaxed);
    work_cv_.notify_one();
    if (none_idle && !no_more_threads_ && crew_.size() + 1 < threads_) add_thread();
    batch_ = {};
    batch_.reserve(kBatchFiles);
  }

  // The walk reads one waiting batch itself; false when none is waiting.
  bool help() {
    std::vector<FileJob> batch;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || stop_) return false;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    read_batch(batch, walker_state_);
    return true;
  }

  // The next batch to read; empty when the walk is done and nothing waits, or the scan stops.
  std::vector<FileJob> take() {
    std::unique_lock lock(mu_);
    ++idle_;
    work_cv_.wait(lock, [&] { return stop_ || !queue_.empty() || walk_done_; });
    --idle_;
    if (stop_ || queue_.empty()) return {};
    std::vector<FileJob> batch = std::move(queue_.front());
    queue_.pop_front();
    return batch;
  }

  void read_batch(std::vector<FileJob>& batch, ReaderState& state) {
    std::vector<FoundRecord> out;
    out.reserve(batch.size());
    std::uint64_t total = 0;
    for (FileJob& job : batch) {
      RootScan scan(*job.root, state);
      const int dir_fd = job.folder ? job.folder->fd() : -1;
      const std::string_view name = entry_name(job.path);
      auto record = read_found_file(scan, dir_fd, name, std::move(job.path), job.total ? &total : nullptr);
      job.folder.reset();
      if (record) out.push_back(FoundRecord{std::move(*record), job.order});
    }
    waiting_files_.fetch_sub(batch.size(), std::memory_order_relaxed);
    std::lock_guard lock(records_mu_);
    read_total_ = saturating_add(read_total_, total);
    for (FoundRecord& found : out) {
      records_.push_back(std::move(found.record));
      order_of_.push_back(found.order);
    }
  }

  void work(ReaderState& state) {
    for (;;) {
      std::vector<FileJob> batch = take();
      if (batch.empty()) return;
      read_batch(batch, state);
    }
  }

  void work_on_own_thread() {
    try {
      ReaderState state;
      work(state);
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!error_) error_ = std::current_exception();
      stop_ = true;
      work_cv_.notify_all();
    }
  }

  // Ends the other threads: at once with `stop_now`, else once nothing is left to read.
  void finish_threads(bool stop_now) {
    if (crew_.empty()) return;
    {
      std::lock_guard lock(mu_);
      if (stop_now) stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : crew_) t.join();
    crew_.clear();
  }

  const unsigned threads_;
  const std::size_t files_before_threads_;
  const FileReads reads_;
  bool no_threads_ = false;       // none could be started
  bool no_more_threads_ = false;  // one could not be started
  bool parallel_ = false;         // files go to other threads
  std::vector<std::unique_ptr<RootInfo>> roots_;
  ReaderState walker_state_;
  std::size_t files_ = 0;
  std::int64_t reading_since_ = 0;  // when the first file was found (FILETIME)
  std::uint64_t* total_ = nullptr;         // of the root being walked
  std::uint64_t* total_target_ = nullptr;  // where the sizes of the files read on threads go
  // The walk's side, on the calling thread alone.
  std::vector<FileJob> batch_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> waiting_files_{0};
  // Shared, under mu_.
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<std::vector<FileJob>> queue_;
  bool walk_done_ = false;
  unsigned idle_ = 0;  // threads waiting for a batch
  std::atomic<bool> stop_{false};  // written under mu_
  std::exception_ptr error_;
  // The results, under records_mu_ (its own lock: the threads deliver while others take batches).
  std::mutex records_mu_;
  std::uint64_t read_total_ = 0;  // sizes of the files read from batches
  std::vector<SessionRecord> records_;
  std::vector<std::size_t> order_of_;  // with threads: the place of each record's file
  std::vector<std::thread> crew_;
};

}  // namespace

// --- Text ------------------------------------------------------------------------------------

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    char32_t c = decode_at(text, begin, len);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {  // ASCII, most of any text, without the decoding call
      ++i;
      if (b != 0x20 && (b < 0x09 || b > 0x0D)) end = i;
      continue;
    }
    std::size_t len = 0;
    char32_t c = decode_at(text, i, len);
    i += len;
    if (!is_white_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> clean_title(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {
      "<recommended_plugins>", "<environment_context>", "<codex_internal_context", "<in-app-browser-context",
      "<timestamp>",           "# files mentioned by the user:"};
  // Every marker starts with '<' or '#', which lowering leaves alone: only there can one match.
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '<' && text[at] != '#') continue;
    for (auto marker : kMarkers) {
      if (marker.front() == text[at] && ascii_lower_starts_with(text.substr(at), marker)) return std::nullopt;
    }
  }

  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t stop = lf == std::string_view::npos ? text.size() : lf;
    std::string_view raw = text.substr(start, stop - start);
    if (lf != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    start = lf == std::string_view::npos ? text.size() + 1 : lf + 1;

    std::string_view line = trim_white_space(raw);
    if (line.empty()) continue;
    if (line.front() == '<' && line.back() == '>') continue;
    if (ascii_lower_starts_with(line, "# agents.md") || ascii_lower_starts_with(line, "## skills")) continue;

    // Join the words with single spaces, counting characters as they are copied. The copy is
    // never longer than the line (a space stands for at least one white-space byte), nor than
    // its most characters of at most four bytes each.
    std::string title(std::min(line.size(), 4 * kTitleMaxChars), '\0');
    char* out = title.data();
    std::size_t chars = 0;
    bool in_space = false;
    bool cut = false;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t len = 1;
      auto b = static_cast<unsigned char>(line[i]);
      const bool space = b < 0x80 ? b == 0x20 || (b >= 0x09 && b <= 0x0D) : is_white_space(decode_at(line, i, len));
      if (space) {
        in_space = true;
      } else {
        if (in_space) {
          if (chars == kTitleMaxChars) {
            cut = true;
            break;
          }
          *out++ = ' ';
          ++chars;
          in_space = false;
        }
        if (chars == kTitleMaxChars) {
          cut = true;
          break;
        }
        if (len == 1) {
          *out++ = line[i];  // most titles: no call per character
        } else {
          std::memcpy(out, line.data() + i, len);
          out += len;
        }
        ++chars;
      }
      i += len;
    }
    title.resize(static_cast<std::size_t>(out - title.data()));
    if (cut) title.append("…");
    return title;
  }
  return std::nullopt;
}

std::string short_id(std::string_view id) {
  if (id.size() > 8 && (static_cast<unsigned char>(id[8]) & 0xC0) != 0x80) return std::string(id.substr(0, 8));
  return std::string(id);
}

std::string fallback_title(std::string_view session_id) {
  std::string out(kFallbackTitlePrefix);
  out += short_id(session_id);
  return out;
}

std::optional<std::string> last_path_component_text(std::string_view path) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  // Trailing separators and "." components name nothing.
  for (;;) {
    while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
    if (path == ".") return std::nullopt;
    if (path.size() >= 2 && path.back() == '.' && is_sep(path[path.size() - 2])) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  std::size_t sep = path.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  if (last.empty() || last == "..") return std::nullopt;
  // A drive such as "C:" is a prefix, not a name.
  if (sep == std::string_view::npos && last.size() == 2 && last[1] == ':' &&
      ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z'))) {
    return std::nullopt;
  }
  return os_str_to_owned_lossy(last);
}

// --- JSON ------------------------------------------------------------------------------------

const json* json_member(const json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

bool json_member_equals(const json& value, std::string_view name, std::string_view expected) {
  const json* member = json_member(value, name);
  return member != nullptr && member->is_string() && member->get_ref<const std::string&>() == expected;
}

bool json_nesting_exceeds(std::string_view bytes, std::size_t max_depth) {
  if (bytes.size() <= max_depth) return false;
  std::size_t depth = 0;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    char c = *p++;
    if (c == '"') {
      // Skip the string: find its closing quote that is not escaped.
      for (;;) {
        const void* q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        if (q == nullptr) return false;  // unterminated: the parser rejects it
        const char* quote = static_cast<const char*>(q);
        std::size_t backslashes = 0;
        for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++backslashes;
        p = quote + 1;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return false;
}

std::optional<std::string_view> assistant_json_text(std::string_view bytes, std::string& storage, bool clamp_numbers) {
  return prepared_json_text(bytes, storage, clamp_numbers);
}

std::optional<json> parse_json_line(std::string_view bytes) { return parse_json_line_kept(bytes, nullptr); }

bool is_scanned_member(std::string_view name) {
  static constexpr std::string_view kNames[] = {"sessionId", "cwd",  "customTitle", "aiTitle", "type",
                                                "role",      "message", "content",  "payload"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

bool is_scanned_nested_member(std::string_view name) {
  static constexpr std::string_view kNames[] = {"id", "cwd", "type", "role", "content"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

std::optional<json> parse_json_line_kept(std::string_view bytes, bool (*keep)(std::string_view)) {
  return parse_line(bytes, KeptMembers{keep, nullptr});
}

std::optional<json> parse_scanned_line(std::string_view bytes) {
  return parse_line(bytes, KeptMembers{is_scanned_member, is_scanned_nested_member});
}

namespace {

std::optional<json> parse_line(std::string_view bytes, KeptMembers kept) {
  std::string storage;
  auto text = assistant_json_text(bytes, storage, false);
  if (!text) return std::nullopt;
  // The fast parser checks the grammar and the nesting limit; its tree is then copied into the
  // value type the sources read. It refuses integers beyond 64 bits, which are numbers here:
  // only then does the slower parser decide, after the same nesting check. A failed allocation is
  // not "not JSON": it reaches the caller, whose read of the file then fails.
  thread_local simdjson::dom::parser parser;
  // The parser reads past the end of its input: a padded copy in a buffer kept across lines,
  // where asking the parser to pad would allocate (and fault in) a fresh one for every line.
  thread_local std::string padded;
  std::optional<json> out;
  try {
    if (parser.max_depth() != kParserDepth || parser.capacity() < text->size()) {
      if (parser.allocate(parser_capacity_for(text->size()), kParserDepth) != simdjson::SUCCESS) throw std::bad_alloc();
    }
    if (padded.capacity() < text->size() + simdjson::SIMDJSON_PADDING) {
      padded.reserve(parser_capacity_for(text->size()) + simdjson::SIMDJSON_PADDING);
    }
    padded.assign(text->data(), text->size());
    simdjson::dom::element root;
    auto error = parser.parse(padded.data(), padded.size(), false).get(root);
    if (error == simdjson::MEMALLOC) throw std::bad_alloc();
    if (!error) {
      bool too_deep = false;
      json value = json_from_dom(root, 1, too_deep, kept);
      if (!too_deep) out = std::move(value);
    } else if (error == simdjson::NUMBER_ERROR && !json_nesting_exceeds(*text, kJsonMaxDepth)) {
      std::string clamped;
      std::string_view numbers = clamp_huge_numbers(*text, clamped);
      try {
        json value = json::parse(numbers.begin(), numbers.end(), nullptr, /*allow_exceptions=*/false);
        if (!value.is_discarded()) out = std::move(value);
      } catch (const json::exception&) {
      }
    }
  } catch (const std::bad_alloc&) {
    parser = simdjson::dom::parser();
    std::string().swap(padded);
    throw;
  }
  // Give back what one long line made the parser take (its document buffers only ever grow).
  if (parser.capacity() > kJsonParserCapacity) parser = simdjson::dom::parser();
  if (padded.capacity() > 2 * (kJsonParserCapacity + simdjson::SIMDJSON_PADDING)) std::string().swap(padded);
  return out;
}

}  // namespace

std::optional<std::string> message_text(const json& value) { return message_text_at(value, 0); }

// --- Times and sums --------------------------------------------------------------------------

bool is_recent_activity(std::int64_t t, std::int64_t now) {
  if (t > now) return true;
  return static_cast<__int128>(now) - static_cast<__int128>(t) < kRecentActivityFiletime;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

// --- Roots, totals and the scan --------------------------------------------------------------

std::vector<ScanRoot> discover_roots(AgentSource source) { return discover_roots(source, current_platform().home_dir()); }

std::vector<ScanRoot> discover_roots(AgentSource source, const std::optional<fs::path>& home) {
  std::vector<ScanRoot> out;
  if (!home) return out;
  for (auto& folder : session_source(source).roots(*home)) {
    auto meta = current_platform().stat(folder);
    if (meta && meta->is_directory()) out.push_back({std::move(folder), source});
  }
  return out;
}

std::uint64_t directory_total_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  walk_tree(folder, [&](WalkEntry& entry) {
    if (entry.meta.is_regular()) total = saturating_add(total, entry.meta.size);
    return true;
  });
  return total;
}

std::optional<std::string> claude_find_cwd(const fs::path& file) {
  auto handle = open_regular(file);
  if (!handle) return std::nullopt;
  LineReader reader(handle->fd(), kCwdSearchBytes, kStartChunk);
  return find_cwd(reader);
}

TitleSearch search_title(const fs::path& file, AgentSource source, std::string_view session_id) {
  auto handle = open_regular(file);
  if (!handle) return title_failed(session_id);
  LineReader reader(handle->fd());
  return search_title_in(reader, source, session_id);
}

unsigned default_scan_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, kMaxScanThreads);
}

std::vector<SessionRecord> scan_jsonl_roots(const std::vector<ScanRoot>& roots) {
  return scan_jsonl_roots(roots, FileReads::OnePassFirst, ScanOptions{1});
}

std::vector<SessionRecord> scan_jsonl_roots(const std::vector<ScanRoot>& roots, const ScanOptions& options) {
  return scan_jsonl_roots(roots, FileReads::OnePassFirst, options);
}

std::vector<SessionRecord> scan_jsonl_roots(const std::vector<ScanRoot>& roots, FileReads reads) {
  return scan_jsonl_roots(roots, reads, ScanOptions{1});
}

std::vector<SessionRecord> scan_jsonl_roots(const std::vector<ScanRoot>& roots, FileReads reads,
                                            const ScanOptions& options) {
  JsonlScan scan(options, reads);
  for (const auto& root : roots) scan.scan_root(root, nullptr);
  return scan.finish();
}

ScanOutput scan_roots_with_total(const std::vector<ScanRoot>& roots) { return scan_roots_with_total(roots, ScanOptions{1}); }

ScanOutput scan_roots_with_total(const std::vector<ScanRoot>& roots, const ScanOptions& options) {
  ScanOutput out;
  JsonlScan scan(options, FileReads::OnePassFirst);
  for (const auto& root : roots) scan.scan_root(root, &out.total_bytes);
  out.sessions = scan.finish();
  return out;
}

void scan_sort_sessions_by_activity(std::vector<SessionRecord>& records) {
  // Sort the keys, then move each record into its place along the cycles of the order: no buffer
  // of records, which for many sessions is most of a scan's memory. Equal keys keep their order.
  std::vector<std::pair<std::int64_t, std::size_t>> order(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) order[i] = {records[i].last_activity, i};
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i].second == i) continue;
    SessionRecord held = std::move(records[i]);
    std::size_t j = i;
    while (order[j].second != i) {
      const std::size_t from = order[j].second;
      records[j] = std::move(records[from]);
      order[j].second = j;
      j = from;
    }
    records[j] = std::move(held);
    order[j].second = j;
  }
}

}  // namespace kestrove
