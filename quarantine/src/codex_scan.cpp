/*
 * Builds the Codex session list: the shared scanner reads the Codex roots, and the records are
 * then overlaid with pin flags and titles taken from Codex's own bookkeeping in the Codex folder
 * under home. Pins come from two places that are unioned: the `threads` table of the chosen state
 * database, and the top-level pinned-ids array of the global state JSON file. Titles come from the
 * JSON-lines session index, where the entry with the greatest `updated_at` per id wins. The
 * `scan_` helpers turn every failure into an empty result, while `codex_state_db`,
 * `read_codex_global_state` and `parse_codex_global_state_pins` report their errors to callers.
 */
#include "quarantine/codex_scan.hpp"
#include "quarantine/path_checks.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <algorithm>
#include <new>
#include <utility>

#include "quarantine/cursor_scan.hpp"
#include "quarantine/line_reader.hpp"
#include "quarantine/sqlite_db.hpp"

namespace kestrove {

namespace {

constexpr std::string_view kGlobalStateTooLarge = "Codex global state exceeds the safety limit";
constexpr std::size_t kReadPiece = 8192;  // the global state is read in 8 KiB pieces

// ENOTDIR means a component of the path is not a folder, so the file cannot exist there; it is
// treated like ENOENT.
bool is_not_found(int code) { return code == ENOENT || code == ENOTDIR; }

std::optional<fs::path> codex_dir_of_home() {
  auto home = current_platform().home_dir();
  // Without a home folder there is no Codex folder, and `scan_codex` returns an empty output.
  if (!home) return std::nullopt;
  return *home / kCodexDirName;
}

// Both forms of the state database choice; `report` decides whether an unreadable entry fails.
QResult<std::optional<StateDbCandidate>> choose_state_db(const fs::path& codex_dir, bool report) {
  // Listing refuses a final link, so list the folder where it really is.
  auto canonical = canonical_or_none(codex_dir);
  // A folder that cannot be resolved or listed yields no candidate rather than an error, in both
  // modes.
  if (!canonical) return std::optional<StateDbCandidate>();
  auto entries = current_platform().list_dir(*canonical);
  if (!entries) return std::optional<StateDbCandidate>();
  StateDbChoice choice;
  for (const DirEntry& entry : *entries) {
    // In reporting mode one entry that cannot be judged fails the whole choice; in scanning mode
    // such entries are simply skipped.
    if (report) {
      auto candidate = codex_state_db_candidate(*canonical, entry);
      if (!candidate) return fail(candidate.error());
      if (*candidate) choice.offer(std::move(**candidate));
    } else if (auto candidate = scan_state_db_candidate(*canonical, entry)) {
      choice.offer(std::move(*candidate));
    }
  }
  return choice.chosen();
}

// Collects the string elements of the last top-level "pinned-thread-ids" array, keeping nothing
// else of the document, with the nesting bounded.
class PinCollector : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Every scalar passes through `value(false)`, so when the pins member holds a scalar, the set is
  // cleared and `in_pins_` stays false; the result is an empty set.
  bool null() override { return value(false); }
  bool boolean(bool) override { return value(false); }
  bool number_integer(number_integer_t) override { return value(false); }
  bool number_unsigned(number_unsigned_t) override { return value(false); }
  bool number_float(number_float_t, const string_t&) override { return value(false); }
  bool string(string_t& s) override {
    // This is decided before `value` runs. Only strings directly inside the member's array (depth
    // 2) count: in {"m":["a",["b"]]} only "a" is collected, because "b" is at depth 3.
    bool element = in_pins_ && depth_ == 2;
    value(false);
    if (element) pins_.insert(s);
    return true;
  }
  bool binary(binary_t&) override { return value(false); }
  bool start_object(std::size_t) override {
    value(false);
    return enter();
  }
  bool key(string_t& k) override {
    // Only keys of the top-level object are matched, so a same-named key in a nested object never
    // starts collection.
    if (depth_ == 1) member_next_ = k == kCodexPinsMember;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value(true);
    return enter();
  }
  bool end_array() override {
    // Closing an array at depth 2 can only close a member array of the top-level object, so
    // collection stops at the end of the pins array.
    if (depth_ == 2) in_pins_ = false;
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  PinSet take() { return std::move(pins_); }
  const std::string& error() const { return error_; }

 private:
  // Every value passes here before it is entered.
  bool value(bool is_array) {
    if (depth_ == 1 && member_next_) {
      member_next_ = false;
      pins_.clear();  // a member given twice: the last one counts
      in_pins_ = is_array;
    }
    return true;
  }
  bool enter() {
    // Returning false stops `sax_parse`, and the message set here becomes the reported error.
    if (++depth_ > static_cast<int>(kJsonMaxDepth)) {
      error_ = "JSON nesting exceeds 1024 levels";
      return false;
    }
    return true;
  }

  int depth_ = 0;
  bool member_next_ = false;
  bool in_pins_ = false;
  PinSet pins_;
  std::string error_;
};

}  // namespace

std::optional<StateDbCandidate> scan_codex_state_db(const fs::path& codex_dir) {
  auto chosen = choose_state_db(codex_dir, false);
  // Scanning mode never fails per entry; any remaining error collapses to "no database".
  return chosen ? *chosen : std::nullopt;
}

QResult<std::optional<StateDbCandidate>> codex_state_db(const fs::path& codex_dir) {
  return choose_state_db(codex_dir, true);
}

PinSet scan_codex_db_pins(const fs::path& codex_dir) {
  PinSet pins;
  auto candidate = scan_codex_state_db(codex_dir);
  if (!candidate) return pins;
  auto db = SqliteDb::open(candidate->path, SqliteOpen::ReadOnly);
  if (!db) return pins;
  // A database without these columns contributes no pins rather than failing the scan.
  if (!scan_table_has_columns(*db, "threads", {"id", "is_pinned"})) return pins;
  auto stmt = SqliteStmt::prepare(*db, "SELECT id FROM threads WHERE coalesce(is_pinned, 0) != 0");
  if (!stmt) return pins;
  while (stmt->step() == SQLITE_ROW) {
    // Ids that are not text, or not valid UTF-8, are skipped.
    if (stmt->column_type(0) != SQLITE_TEXT) continue;
    std::string_view id = stmt->column_text(0);
    if (is_valid_utf8(id)) pins.emplace(id);
  }
  return pins;
}

QResult<std::optional<std::string>> read_codex_global_state(const fs::path& codex_dir) {
  Platform& p = current_platform();
  const fs::path path = codex_dir / kCodexGlobalStateName;
  auto meta = p.lstat(path);
  if (!meta) {
    // An absent file is "no text", not a failure; any other metadata error fails.
    if (is_not_found(meta.error().code)) return std::optional<std::string>();
    return fail_errno(meta.error().code);
  }
  // The link test runs on metadata read without following links, before the open that also refuses
  // to follow them.
  if (auto ok = check_link_test(*meta, ExpectKind::File); !ok) return fail(ok.error());
  // The size is checked from metadata so an oversized file is never read.
  if (meta->size > kCodexGlobalStateLimit) return fail(QuarantineError::io(std::string(kGlobalStateTooLarge)));

  auto file = FileHandle::open(path, OpenMode::ReadNoFollow);
  if (!file) return fail_errno(file.error().code);
  std::string text;
  text.reserve(static_cast<std::size_t>(meta->size));
  std::vector<char> buffer(kReadPiece);
  // The file may have grown since its size was checked: never read beyond the limit.
  while (text.size() < kCodexGlobalStateLimit) {
    // The request is capped by what remains of the limit: with 3000 bytes left, 3000 are asked for
    // instead of 8192.
    std::size_t want = std::min<std::uint64_t>(buffer.size(), kCodexGlobalStateLimit - text.size());
    auto n = p.read(file->fd(), buffer.data(), want);
    // A read that fails mid-document is a failure of the parse, as for any reader-fed parser; the
    // text stays the system's.
    if (!n) return fail(QuarantineError::json(os_error_text(n.error().code)));
    // A read of zero bytes is the end of the file.
    if (*n == 0) break;
    text.append(buffer.data(), *n);
  }
  return std::optional<std::string>(std::move(text));
}

QResult<PinSet> parse_codex_global_state_pins(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail(QuarantineError::json("byte-order mark before the JSON value", 1, 1));
  std::string storage;
  auto prepared = assistant_json_text(text, storage, true);
  // No prepared text is reported as a NUL byte in the text.
  if (!prepared) return fail(QuarantineError::json("NUL byte in the JSON text"));
  PinCollector collector;
  bool ok = nlohmann::json::sax_parse(prepared->begin(), prepared->end(), &collector,
                                      nlohmann::json::input_format_t::json, true);
  // The collector's message covers both syntax errors and the nesting limit; a stop without a
  // message gets a generic one.
  if (!ok) return fail(QuarantineError::json(collector.error().empty() ? "invalid JSON" : collector.error()));
  return collector.take();
}

PinSet scan_codex_file_pins(const fs::path& codex_dir) {
  auto text = read_codex_global_state(codex_dir);
  // A missing, unreadable or unparsable file contributes no pins.
  if (!text || !text->has_value()) return {};
  auto pins = parse_codex_global_state_pins(**text);
  if (!pins) return {};
  return std::move(*pins);
}

void merge_title_index_entry(TitleIndex& index, std::string id, TitleIndexEntry entry) {
  auto it = index.find(id);
  if (it == index.end()) {
    index.emplace(std::move(id), std::move(entry));
  } else if (entry.updated_at >= it->second.updated_at) {  // byte-wise; equal: the later line wins
    it->second = std::move(entry);
  }
}

TitleIndex scan_codex_title_index(const fs::path& codex_dir) {
  TitleIndex index;
  // Links are followed here, but only to a regular file: a FIFO or a device is never opened.
  const fs::path path = codex_dir / kCodexSessionIndexName;
  // `stat` follows links, so a link to a regular file is accepted.
  auto meta = current_platform().stat(path);
  if (!meta || !meta->is_regular()) return index;
  auto file = FileHandle::open(path, OpenMode::Read);
  if (!file) return index;
  LineReader reader(file->fd());
  LineView line;
  // The loop ends at end of file, and also on any reader result other than a line, which keeps the
  // entries read so far.
  while (reader.next(kCodexIndexLineLimit, line) == LineReader::Result::Line) {
    if (line.truncated()) continue;  // over 1 MiB: read past, never parsed
    std::optional<nlohmann::json> value;
    try {
      value = parse_json_line(line.bytes);
    } catch (const std::bad_alloc&) {
      break;  // as a failed read: what was read so far stays
    }
    // Lines that are not JSON objects, or that lack a string id and a string name, are skipped.
    if (!value || !value->is_object()) continue;
    const nlohmann::json* id = json_member(*value, "id");
    const nlohmann::json* name = json_member(*value, "thread_name");
    if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string()) continue;
    auto title = clean_title(name->get_ref<const std::string&>());
    // A name that `clean_title` rejects leaves the record's scanned title in place.
    if (!title) continue;
    const nlohmann::json* updated = json_member(*value, "updated_at");
    TitleIndexEntry entry;
    if (updated != nullptr && updated->is_string()) entry.updated_at = updated->get_ref<const std::string&>();
    entry.title = std::move(*title);
    merge_title_index_entry(index, id->get_ref<const std::string&>(), std::move(entry));
  }
  return index;
}

void apply_codex_bookkeeping(std::vector<SessionRecord>& records, const PinSet& pins, const TitleIndex& index) {
  for (SessionRecord& r : records) {
    // The flag is set on every record, so a record is pinned only when its id is in the merged
    // set.
    r.pinned = pins.contains(r.session_id);
    if (auto it = index.find(r.session_id); it != index.end()) r.title = it->second.title;
  }
}

ScanOutput scan_codex() { return scan_codex(ScanOptions{}); }

ScanOutput scan_codex(const ScanOptions& options) {
  auto codex_dir = codex_dir_of_home();
  if (!codex_dir) return {};
  // The roots are scanned first; pins and titles are applied to the finished records afterwards.
  ScanOutput out = scan_roots_with_total(discover_roots(AgentSource::Codex), options);
  PinSet pins = scan_codex_db_pins(*codex_dir);
  // The two pin sources are unioned: a session pinned in either counts as pinned.
  pins.merge(scan_codex_file_pins(*codex_dir));
  TitleIndex index = scan_codex_title_index(*codex_dir);
  apply_codex_bookkeeping(out.sessions, pins, index);
  return out;
}

ScanOutput scan_source(AgentSource source) { return scan_source(source, ScanOptions{}); }

ScanOutput scan_source(AgentSource source, const ScanOptions& options) {
  switch (source) {
    case AgentSource::ClaudeCode:
      return scan_roots_with_total(discover_roots(AgentSource::ClaudeCode), options);
    case AgentSource::Codex:
      return scan_codex(options);
    case AgentSource::Cursor:
      // Cursor's scan takes no options, so `options` is ignored here.
      return scan_cursor();
  }
  // Reached only for a value outside the enumerators, which yields an empty output.
  return {};
}

}  // namespace kestrove
