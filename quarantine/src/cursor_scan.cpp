#include "quarantine/cursor_scan.hpp"

#include <simdjson.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <future>
#include <new>
#include <system_error>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarantine/path_checks.hpp"

namespace kestrove {

namespace {

ProtectionState protection_from(CursorRunState run) {
  switch (run) {
    case CursorRunState::NotRunning: return ProtectionState::Ready;
    case CursorRunState::Running: return ProtectionState::Active;
    case CursorRunState::Unknown: break;
  }
  return ProtectionState::Unverified;
}

// A bound record may be touched by the store only when its key ranges stay its own.
ProtectionState bound_protection(CursorRunState run, std::string_view id) {
  return cursor_composer_id_is_safe(id) ? protection_from(run) : ProtectionState::Unverified;
}

// The metadata of the path itself shows a regular file (a folder, link, FIFO, socket or device
// never gets an identity).
std::optional<FileMeta> regular_lstat(const fs::path& path) {
  auto meta = current_platform().lstat(path);
  if (!meta || !meta->is_regular()) return std::nullopt;
  return *meta;
}

// A column that must be NULL or valid UTF-8 text, as a view valid until the next step.
std::optional<std::string_view> optional_text(const SqliteStmt& rows, int column, bool& ok) {
  switch (rows.column_type(column)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_TEXT: {
      std::string_view text = rows.column_text(column);
      if (!is_valid_utf8(text)) ok = false;
      return text;
    }
    default: ok = false; return std::nullopt;
  }
}

std::optional<std::int64_t> optional_int(const SqliteStmt& rows, int column, bool& ok) {
  switch (rows.column_type(column)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER: return rows.column_int64(column);
    default: ok = false; return std::nullopt;
  }
}

// The name without its last extension; a name whose only '.' comes first keeps it.
std::string file_stem_text(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Keeps the few members of a header value the scanner reads ("name" and the two "fsPath" texts
// of "workspaceIdentifier") while the parser checks the whole text, so memory stays near the
// text's size however large the value is (a tree of it would take dozens of times that). Of a
// member given twice the last one counts, as in a parsed tree.
class HeaderFields : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> name, uri_path, config_path;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& s) override {
    if (std::optional<std::string>* field = begin_member(nullptr)) *field = std::move(s);
    return true;
  }
  bool start_object(std::size_t) override {
    Slot child = Slot::Other;
    if (depth_ == 0) {
      child = Slot::Top;
    } else {
      begin_member(&child);
    }
    return enter(child);
  }
  bool start_array(std::size_t) override {
    if (depth_ > 0) begin_member(nullptr);
    return enter(Slot::Other);
  }
  bool key(string_t& k) override {
    if (depth_ <= kTracked && slots_[depth_] != Slot::Other) keys_[depth_] = std::move(k);
    return true;
  }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Slot : std::uint8_t { Other, Top, Workspace, Uri, Config };
  static constexpr int kTracked = 3;  // the fields lie at most three objects deep

  bool scalar() {
    if (depth_ > 0) begin_member(nullptr);
    return true;
  }
  // A value starts in the open container: a member that is read restarts (the last one counts).
  // Returns the text field a string value fills; `child` gets the slot of an object value.
  std::optional<std::string>* begin_member(Slot* child) {
    if (depth_ > kTracked) return nullptr;
    const std::string& k = keys_[depth_];
    switch (slots_[depth_]) {
      case Slot::Top:
        if (k == "name") {
          name.reset();
          return child == nullptr ? &name : nullptr;
        }
        if (k == "workspaceIdentifier") {
          uri_path.reset();
          config_path.reset();
          if (child != nullptr) *child = Slot::Workspace;
        }
        return nullptr;
      case Slot::Workspace:
        if (k == "uri") {
          uri_path.reset();
          if (child != nullptr) *child = Slot::Uri;
        } else if (k == "configPath") {
          config_path.reset();
          if (child != nullptr) *child = Slot::Config;
        }
        return nullptr;
      case Slot::Uri:
      case Slot::Config: {
        if (k != "fsPath") return nullptr;
        std::optional<std::string>& field = slots_[depth_] == Slot::Uri ? uri_path : config_path;
        field.reset();
        return child == nullptr ? &field : nullptr;
      }
      case Slot::Other:
        break;
    }
    return nullptr;
  }
  bool enter(Slot slot) {
    if (++depth_ > static_cast<int>(kJsonMaxDepth)) return false;
    if (depth_ <= kTracked) {
      slots_[depth_] = slot;
      keys_[depth_].clear();
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  Slot slots_[kTracked + 1] = {};
  std::string keys_[kTracked + 1];
};

// The fields of a header value the scanner reads, as views into the parser that found them.
struct HeaderText {
  std::optional<std::string_view> name, uri_path, config_path;
};

// Values up to this size go to the fast parser, whose buffers grow to about a dozen times the
// largest value it read; larger ones to the event parser above, which holds memory near the size.
constexpr std::size_t kFastHeaderBytes = 64 * 1024;
// Far below the JSON contract's limit: a deeper value goes to the event parser, which holds it.
constexpr std::size_t kFastHeaderDepth = 64;

// "fsPath" of an object value; of a member given twice the last one counts.
void read_fs_path(simdjson::dom::element value, std::optional<std::string_view>& field) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return;
  for (simdjson::dom::key_value_pair member : object) {
    if (member.key != "fsPath") continue;
    field.reset();
    std::string_view text;
    if (member.value.get_string().get(text) == simdjson::SUCCESS) field = text;
  }
}

// The fields by the fast parser, which checks the whole text as the event parser does; false
// when it cannot read the value (not JSON to it, too large or deep, a number beyond its range,
// a lone surrogate escape, a byte-order mark, a NUL byte), and the event parser decides. What it
// accepts is valid UTF-8.
bool read_header_fast(std::string_view value, HeaderText& out) {
  if (value.size() > kFastHeaderBytes) return false;
  thread_local simdjson::dom::parser parser(kFastHeaderBytes);
  if (parser.max_depth() != kFastHeaderDepth && parser.allocate(1024, kFastHeaderDepth) != simdjson::SUCCESS) {
    return false;
  }
  simdjson::dom::element root;
  if (parser.parse(value.data(), value.size(), true).get(root) != simdjson::SUCCESS) return false;
  simdjson::dom::object top;
  if (root.get_object().get(top) != simdjson::SUCCESS) return true;
  // In member order, as the event parser sees them: a later member of the same name replaces
  // (or, when it is not of the kind read, clears) what an earlier one gave.
  for (simdjson::dom::key_value_pair member : top) {
    if (member.key == "name") {
      out.name.reset();
      std::string_view text;
      if (member.value.get_string().get(text) == simdjson::SUCCESS) out.name = text;
    } else if (member.key == "workspaceIdentifier") {
      out.uri_path.reset();
      out.config_path.reset();
      simdjson::dom::object workspace;
      if (member.value.get_object().get(workspace) != simdjson::SUCCESS) continue;
      for (simdjson::dom::key_value_pair inner : workspace) {
        if (inner.key == "uri") {
          out.uri_path.reset();
          read_fs_path(inner.value, out.uri_path);
        } else if (inner.key == "configPath") {
          out.config_path.reset();
          read_fs_path(inner.value, out.config_path);
        }
      }
    }
  }
  return true;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Title and project from a header value; false when the value is not valid UTF-8 (the row is
// not usable). A value that is not a JSON object leaves the defaults.
bool read_header_value(std::string_view value, ComposerSummary& out) {
  out.project_label = std::string(kCursorGlobalLabel);
  HeaderText text;
  HeaderFields fields;
  if (!read_header_fast(value, text)) {
    if (!is_valid_utf8(value)) return false;
    try {
      std::string storage;
      auto json_text = assistant_json_text(value, storage, true);
      if (!json_text) return true;
      if (!nlohmann::json::sax_parse(json_text->begin(), json_text->end(), &fields,
                                     nlohmann::json::input_format_t::json, true)) {
        return true;
      }
    } catch (const std::bad_alloc&) {
      return true;  // as a value that cannot be read: the defaults stay
    }
    text = {view_of(fields.name), view_of(fields.uri_path), view_of(fields.config_path)};
  }
  if (text.name) {
    if (auto title = clean_title(*text.name)) out.title = std::move(*title);
  }
  if (text.uri_path) {
    if (auto last = last_path_component_text(*text.uri_path); last && !last->empty()) {
      out.project_label = std::move(*last);
      out.project_path = fs::path(*text.uri_path);
      return true;
    }
  }
  if (text.config_path) {
    if (auto last = last_path_component_text(*text.config_path)) {
      std::string stem = file_stem_text(*last);
      if (!stem.empty()) {
        out.project_label = std::move(stem);
        out.project_path = fs::path(*text.config_path);
      }
    }
  }
  return true;
}

// The page cache of a connection that reads Cursor's global database. Its reads hit a page once
// (the header rows in order, one key per lookup, the values read past the cache), so SQLite's
// default of 2 MB per connection only takes fresh memory; what is read again is the few inner
// pages of the two trees. Set once the layout is read: before that, the statement would read it
// (and could wait on a lock).
constexpr const char* kScanCacheSql = "PRAGMA cache_size = -256";

// A read-only connection as every scan opens one (no SQLite mutex, busy timeout 5000 ms).
std::optional<SqliteDb> open_scan_db(const fs::path& path) {
  auto db = SqliteDb::open(path, SqliteOpen::ReadOnly, 5000);
  if (!db) return std::nullopt;
  return std::move(*db);
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Records are built on up to this many threads, each taking at least this many.
constexpr std::size_t kMaxBuilders = 3;
constexpr std::size_t kMinRecordsPerBuilder = 256;

// Work run on a thread of its own when one can be had, else in turn when its result is asked
// for (once). The thread's end is waited for before anything declared earlier goes away.
template <class T>
class Beside {
 public:
  explicit Beside(std::function<T()> work) : work_(std::move(work)) {
    try {
      pending_ = std::async(std::launch::async, work_);
    } catch (const std::system_error&) {
      // No thread to be had: get() does the work.
    }
  }
  ~Beside() {
    if (pending_.valid()) pending_.wait();
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  T get() { return pending_.valid() ? pending_.get() : work_(); }

 private:
  std::function<T()> work_;
  std::future<T> pending_;
};

// work(0) .. work(shares - 1), the first in turn and the others each on a thread of its own where
// one can be had; returns when all are done.
void side_by_side(std::size_t shares, const std::function<void(std::size_t)>& work) {
  std::vector<std::unique_ptr<Beside<void>>> others;
  others.reserve(shares);
  for (std::size_t share = 1; share < shares; ++share) {
    others.push_back(std::make_unique<Beside<void>>([&work, share] { work(share); }));
  }
  work(0);
  for (auto& other : others) other->get();
}

// Pins of every workspace database. A workspace folder or database reached through a link is read
// too: reading more pins can only protect more. Anything that fails contributes nothing.
ComposerIdSet read_workspace_pins(const fs::path& workspace_storage) {
  Platform& p = current_platform();
  ComposerIdSet pins;
  // Listed where it is: a listing refuses a folder that is itself a link.
  auto storage = canonical_or_none(workspace_storage);
  if (!storage) return pins;
  auto entries = p.list_dir(*storage);
  if (!entries) return pins;
  for (const DirEntry& entry : *entries) {
    fs::path folder = *storage / entry.name;
    auto folder_meta = p.stat(folder);
    if (!folder_meta || !folder_meta->is_directory()) continue;
    fs::path database = folder / "state.vscdb";
    auto db_meta = p.stat(database);
    if (!db_meta || !db_meta->is_regular()) continue;
    auto db = open_scan_db(database);
    if (!db) continue;
    ComposerIdSet more = scan_pinned_composers(*db);
    pins.merge(more);
  }
  return pins;
}

// The total of one of Cursor's folders, walked from its canonical form: a folder kept elsewhere
// through a link counts, links below it still do not.
std::uint64_t folder_total_bytes(const fs::path& folder) {
  auto canonical = canonical_or_none(folder);
  return canonical ? directory_total_bytes(*canonical) : 0;
}

struct TranscriptPart {
  std::vector<SessionRecord> records;
  std::uint64_t projects_bytes = 0;
};

void fallback(std::vector<SessionRecord>& transcripts) {
  for (SessionRecord& r : transcripts) r.protection = ProtectionState::Unverified;
}

}  // namespace

std::optional<CursorFolders> cursor_folders() {
  Platform& p = current_platform();
  auto home = p.home_dir();
  if (!home) return std::nullopt;
  auto roaming = p.roaming_app_data();
  fs::path roaming_dir = roaming ? *roaming : *home / "AppData" / "Roaming";
  CursorFolders f;
  f.home = *home;
  f.projects_root = *home / ".cursor" / "projects";
  fs::path user = roaming_dir / "Cursor" / "User";
  f.global_storage = user / "globalStorage";
  f.workspace_storage = user / "workspaceStorage";
  f.database = f.global_storage / "state.vscdb";
  f.wal = f.global_storage / "state.vscdb-wal";
  return f;
}

std::int64_t cursor_millis_to_filetime(std::optional<std::int64_t> millis) {
  if (!millis || *millis <= 0) return kFiletimeUnixEpoch;
  std::int64_t scaled = 0;
  std::int64_t out = 0;
  if (__builtin_mul_overflow(*millis, std::int64_t{10000}, &scaled) ||
      __builtin_add_overflow(scaled, kFiletimeUnixEpoch, &out)) {
    return kFiletimeUnixEpoch;
  }
  return out;
}

std::optional<ComposerSummary> read_composer_summary(SqliteStmt& rows) {
  for (;;) {
    if (rows.step() != SQLITE_ROW) return std::nullopt;
    bool ok = rows.column_type(0) == SQLITE_TEXT;
    if (!ok) continue;
    std::optional<std::string_view> id = optional_text(rows, 0, ok);
    (void)optional_text(rows, 1, ok);  // workspaceId: read and not used
    std::optional<std::int64_t> created = optional_int(rows, 2, ok);
    std::optional<std::int64_t> updated = optional_int(rows, 3, ok);
    // The value's text is checked by its reading below.
    std::optional<std::string_view> value;
    switch (rows.column_type(4)) {
      case SQLITE_NULL: break;
      case SQLITE_TEXT: value = rows.column_text(4); break;
      default: ok = false; break;
    }
    std::optional<std::int64_t> length = optional_int(rows, 5, ok);
    if (!ok || !id) continue;

    ComposerSummary s;
    s.composer_id = std::string(*id);
    s.created = cursor_millis_to_filetime(created);
    s.last_updated = cursor_millis_to_filetime(updated);
    s.bytes = length && *length > 0 ? static_cast<std::uint64_t>(*length) : 0;
    if (value) {
      if (!read_header_value(*value, s)) continue;
    } else {
      s.project_label = std::string(kCursorGlobalLabel);
    }
    return s;
  }
}

namespace {

bool is_busy(int rc) { return (rc & 0xff) == SQLITE_BUSY; }

// The length lookup on a statement prepared once per connection (one per composer otherwise);
// `busy` tells whether it failed on a busy database.
std::uint64_t composer_data_len(SqliteStmt& stmt, std::string_view key, bool& busy) {
  stmt.reset();
  stmt.bind_text(1, key.data() != nullptr ? key : std::string_view(""));
  const int rc = stmt.step();
  busy = is_busy(rc);
  if (rc != SQLITE_ROW) return 0;
  if (stmt.column_type(0) != SQLITE_INTEGER) return 0;
  std::int64_t n = stmt.column_int64(0);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace

std::uint64_t composer_data_len(const SqliteDb& db, std::string_view key) {
  auto stmt = SqliteStmt::prepare(db, kComposerDataLengthSql);
  if (!stmt) return 0;
  bool busy = false;
  return composer_data_len(*stmt, key, busy);
}

ComposerDataLengths::ComposerDataLengths(const SqliteDb& db, fs::path database, int busy_timeout_ms)
    : database_(std::move(database)), busy_timeout_ms_(busy_timeout_ms) {
  (void)prepare(db, main_);
}

bool ComposerDataLengths::prepare(const SqliteDb& conn, Lookup& lookup) {
  auto stmt = SqliteStmt::prepare(conn, kComposerDataLengthSql);
  if (!stmt) {
    // A fresh connection reads the schema first, and that waits on a lock like a lookup.
    if (is_busy(sqlite3_errcode(conn.handle()))) waited();
    return false;
  }
  lookup.stmt = std::move(*stmt);
  return true;
}

std::uint64_t ComposerDataLengths::run(Lookup& lookup, std::string_view id) {
  if (!lookup.stmt.handle() || busy_.load()) return 0;
  lookups_.fetch_add(1);
  lookup.key.assign("composerData:").append(id);
  bool busy = false;
  std::uint64_t n = composer_data_len(lookup.stmt, lookup.key, busy);
  if (busy) waited();
  return n;
}

void ComposerDataLengths::waited() {
  busy_waits_.fetch_add(1);
  busy_.store(true);
}

std::uint64_t ComposerDataLengths::operator()(std::string_view id) { return run(main_, id); }

void ComposerDataLengths::add_to(std::vector<ComposerSummary>& summaries) {
  constexpr std::size_t kMaxShares = 4;
  constexpr std::size_t kMinPerShare = 128;
  if (summaries.empty()) return;
  auto add = [this, &summaries](Lookup& lookup, std::size_t i) {
    summaries[i].bytes = saturating_add(summaries[i].bytes, run(lookup, summaries[i].composer_id));
  };
  // Alone, so that on a database locked now only this lookup waits and no helper starts.
  add(main_, 0);
  if (busy_.load()) return;

  const std::size_t shares = std::clamp<std::size_t>(summaries.size() / kMinPerShare, 1, kMaxShares);
  auto run_share = [&summaries, shares, &add](Lookup& lookup, std::size_t share) {
    for (std::size_t i = share == 0 ? shares : share; i < summaries.size(); i += shares) add(lookup, i);
  };
  // A share whose connection (or thread) cannot be had is done on the given connection after.
  std::vector<char> done(shares, 0);
  side_by_side(shares, [&](std::size_t share) {
    if (share == 0) {
      run_share(main_, 0);
    } else {
      auto conn = SqliteDb::open(database_, SqliteOpen::ReadOnly, busy_timeout_ms_);
      Lookup lookup;
      if (!conn || !prepare(*conn, lookup)) return;
      (void)conn->exec(kScanCacheSql);
      run_share(lookup, share);
    }
    done[share] = 1;
  });
  for (std::size_t share = 1; share < shares; ++share) {
    if (!done[share]) run_share(main_, share);
  }
}

ScanOutput scan_cursor() {
  ScanOutput out;
  auto folders = cursor_folders();
  if (!folders) return out;
  Platform& p = current_platform();

  // The probe, the transcript walk (the projects folder only) and the totals of Cursor's own
  // folders read no database, so they run side by side; the probe's answer is taken before any
  // database is opened, and so are the two totals (a read-only open may add SQLite's files).
  Beside<CursorRunState> probe(detect_cursor_running);
  Beside<TranscriptPart> transcripts([&folders, &p] {
    TranscriptPart part;
    if (auto meta = p.stat(folders->projects_root); meta && meta->is_directory()) {
      // One walk finds the transcripts and totals the folder.
      ScanOutput found = scan_roots_with_total({ScanRoot{folders->projects_root, AgentSource::Cursor}});
      part.records = std::move(found.sessions);
      part.projects_bytes = found.total_bytes;
    } else {
      part.projects_bytes = folder_total_bytes(folders->projects_root);
    }
    return part;
  });
  const std::uint64_t storage_bytes =
      saturating_add(folder_total_bytes(folders->global_storage), folder_total_bytes(folders->workspace_storage));
  const CursorRunState run = probe.get();

  auto finish_fallback = [&] {
    TranscriptPart part = transcripts.get();
    fallback(part.records);
    out.sessions = std::move(part.records);
    out.total_bytes = saturating_add(part.projects_bytes, storage_bytes);
    return out;
  };

  auto db_meta = regular_lstat(folders->database);
  if (!db_meta) return finish_fallback();
  const FileIdentity db_identity = identity_from_meta(*db_meta);

  // A read-only open may leave an empty log behind; an empty log holds nothing and counts as absent.
  std::optional<FileIdentity> wal_identity;
  if (auto wal_meta = regular_lstat(folders->wal); wal_meta && wal_meta->size > 0) {
    wal_identity = identity_from_meta(*wal_meta);
  }

  auto db = open_scan_db(folders->database);
  if (!db || !scan_table_has_columns(*db, kComposerHeadersTable, kComposerHeaderColumns) ||
      !scan_table_has_columns(*db, kCursorKvTable, kKeyValueColumns)) {
    return finish_fallback();
  }
  (void)db->exec(kScanCacheSql);

  // The workspace databases are read beside the global one (their folder's total is taken).
  Beside<ComposerIdSet> workspace_pins([&folders] { return read_workspace_pins(folders->workspace_storage); });
  ComposerIdSet pins = scan_pinned_composers(*db);

  // Indexed by id; a later row of the same id replaces the earlier one in place.
  std::vector<ComposerSummary> summaries;
  std::unordered_map<std::string, std::size_t> index;
  if (auto rows = SqliteStmt::prepare(*db, kComposerHeaderQuerySql)) {
    while (auto s = read_composer_summary(*rows)) {
      auto [it, inserted] = index.try_emplace(s->composer_id, summaries.size());
      if (inserted) {
        summaries.push_back(std::move(*s));
      } else {
        summaries[it->second] = std::move(*s);
      }
    }
  }

  // The composerData lengths of the headers are looked up while the records are built (the
  // connection is the lookups' until then); each record gets its length after.
  ComposerDataLengths data_len(*db, folders->database);
  std::vector<ComposerSummary> header_lengths(summaries.size());
  for (std::size_t i = 0; i < summaries.size(); ++i) header_lengths[i].composer_id = summaries[i].composer_id;
  Beside<void> looking_up([&data_len, &header_lengths] { data_len.add_to(header_lengths); });

  ComposerIdSet more_pins = workspace_pins.get();
  pins.merge(more_pins);

  auto bind = [&](SessionRecord& r, std::optional<fs::path> transcript_dir) {
    r.source_path = folders->database;
    r.allowed_root = folders->global_storage;
    r.source_identity = db_identity;
    r.exclusive = false;
    r.pinned = pins.count(r.session_id) > 0;
    r.protection = bound_protection(run, r.session_id);
    r.cursor = CursorStoreContext{wal_identity, folders->database, folders->global_storage, folders->projects_root,
                                  std::move(transcript_dir)};
  };

  TranscriptPart part = transcripts.get();
  out.total_bytes = saturating_add(part.projects_bytes, storage_bytes);

  // What each record is made of, in the order of the records: a transcript with the header of
  // its id (taken once) or with a lookup of its own, then each header no transcript took (the
  // index holds one header per id, so no transcript has a header's id that was not taken).
  struct Source {
    std::size_t transcript = kNone, header = kNone, own = kNone;
  };
  std::vector<Source> plan;
  plan.reserve(part.records.size() + summaries.size());
  std::vector<ComposerSummary> own_lengths;
  std::vector<bool> merged(summaries.size(), false);
  for (std::size_t t = 0; t < part.records.size(); ++t) {
    auto found = index.find(part.records[t].session_id);
    if (found != index.end() && !merged[found->second]) {
      merged[found->second] = true;
      plan.push_back({.transcript = t, .header = found->second});
    } else {
      plan.push_back({.transcript = t, .own = own_lengths.size()});
      own_lengths.emplace_back().composer_id = part.records[t].session_id;
    }
  }
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (!merged[i]) plan.push_back({.header = i});
  }

  // Each record is built in its place from parts no other record uses, so the records can be
  // built in ranges side by side (most of the work is taking fresh memory for their paths).
  std::vector<SessionRecord> records(plan.size());
  auto build = [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const Source& from = plan[k];
      SessionRecord& r = records[k];
      if (from.transcript != kNone) {
        r = std::move(part.records[from.transcript]);
        fs::path transcript_dir = r.source_path.parent_path();
        if (from.header != kNone) {
          ComposerSummary& s = summaries[from.header];
          if (!s.title.empty()) r.title = std::move(s.title);
          if (s.project_path && !s.project_label.empty()) {
            r.project_label = std::move(s.project_label);
            r.project_path = std::move(s.project_path);
          }
          r.last_activity = std::max(r.last_activity, s.last_updated);
          r.bytes = saturating_add(r.bytes, s.bytes);
        }
        bind(r, std::move(transcript_dir));
      } else {
        ComposerSummary& s = summaries[from.header];
        r.agent = AgentSource::Cursor;
        r.session_id = std::move(s.composer_id);
        r.title = s.title.empty() ? fallback_title(r.session_id) : std::move(s.title);
        r.project_label = s.project_label.empty() ? std::string(kCursorGlobalLabel) : std::move(s.project_label);
        r.project_path = std::move(s.project_path);
        r.last_activity = std::max(s.created, s.last_updated);
        r.bytes = s.bytes;
        bind(r, std::nullopt);
      }
    }
  };
  const std::size_t builders = std::clamp<std::size_t>(records.size() / kMinRecordsPerBuilder, 1, kMaxBuilders);
  side_by_side(builders, [&](std::size_t share) {
    build(records.size() * share / builders, records.size() * (share + 1) / builders);
  });

  looking_up.get();
  data_len.add_to(own_lengths);
  for (std::size_t k = 0; k < records.size(); ++k) {
    const Source& from = plan[k];
    const ComposerSummary& lookup = from.header != kNone ? header_lengths[from.header] : own_lengths[from.own];
    records[k].bytes = saturating_add(records[k].bytes, lookup.bytes);
  }

  data_len.finish();
  db->close();
  scan_sort_sessions_by_activity(records);
  out.sessions = std::move(records);
  return out;
}

}  // namespace kestrove
