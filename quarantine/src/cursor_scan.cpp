#include "quarantine/cursor_scan.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <new>
#include <system_error>
#include <limits>
#include <unordered_map>
#include <unordered_set>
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

std::optional<std::string> optional_text(const SqliteStmt& rows, int column, bool& ok) {
  switch (rows.column_type(column)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_TEXT: {
      std::string_view text = rows.column_text(column);
      if (!is_valid_utf8(text)) ok = false;
      return std::string(text);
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

void read_header_value(std::string_view value, ComposerSummary& out) {
  out.project_label = std::string(kCursorGlobalLabel);
  HeaderFields fields;
  try {
    std::string storage;
    auto text = assistant_json_text(value, storage, true);
    if (!text) return;
    if (!nlohmann::json::sax_parse(text->begin(), text->end(), &fields, nlohmann::json::input_format_t::json, true)) {
      return;
    }
  } catch (const std::bad_alloc&) {
    return;  // as a value that cannot be read: the defaults stay
  }
  if (fields.name) {
    if (auto title = clean_title(*fields.name)) out.title = std::move(*title);
  }
  if (fields.uri_path) {
    if (auto last = last_path_component_text(*fields.uri_path); last && !last->empty()) {
      out.project_label = std::move(*last);
      out.project_path = fs::path(*fields.uri_path);
      return;
    }
  }
  if (fields.config_path) {
    if (auto last = last_path_component_text(*fields.config_path)) {
      std::string stem = file_stem_text(*last);
      if (!stem.empty()) {
        out.project_label = std::move(stem);
        out.project_path = fs::path(*fields.config_path);
      }
    }
  }
}

// A read-only connection as every scan opens one (no SQLite mutex, busy timeout 5000 ms).
std::optional<SqliteDb> open_scan_db(const fs::path& path) {
  auto db = SqliteDb::open(path, SqliteOpen::ReadOnly, 5000);
  if (!db) return std::nullopt;
  return std::move(*db);
}

// Pins of every workspace database. A workspace folder or database reached through a link is read
// too: reading more pins can only protect more. Anything that fails contributes nothing.
void add_workspace_pins(const fs::path& workspace_storage, ComposerIdSet& pins) {
  Platform& p = current_platform();
  // Listed where it is: a listing refuses a folder that is itself a link.
  auto storage = canonical_or_none(workspace_storage);
  if (!storage) return;
  auto entries = p.list_dir(*storage);
  if (!entries) return;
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
    pins.insert(more.begin(), more.end());
  }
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
    std::optional<std::string> id = optional_text(rows, 0, ok);
    (void)optional_text(rows, 1, ok);  // workspaceId: read and not used
    std::optional<std::int64_t> created = optional_int(rows, 2, ok);
    std::optional<std::int64_t> updated = optional_int(rows, 3, ok);
    std::optional<std::string> value = optional_text(rows, 4, ok);
    std::optional<std::int64_t> length = optional_int(rows, 5, ok);
    if (!ok || !id) continue;

    ComposerSummary s;
    s.composer_id = std::move(*id);
    s.created = cursor_millis_to_filetime(created);
    s.last_updated = cursor_millis_to_filetime(updated);
    s.bytes = length && *length > 0 ? static_cast<std::uint64_t>(*length) : 0;
    if (value) {
      read_header_value(*value, s);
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
  std::vector<std::future<bool>> helpers(shares);
  for (std::size_t share = 1; share < shares; ++share) {
    try {
      helpers[share] = std::async(std::launch::async, [this, &run_share, share] {
        auto conn = SqliteDb::open(database_, SqliteOpen::ReadOnly, busy_timeout_ms_);
        Lookup lookup;
        if (!conn || !prepare(*conn, lookup)) return false;
        run_share(lookup, share);
        return true;
      });
    } catch (const std::system_error&) {
      // Done on the given connection below.
    }
  }
  run_share(main_, 0);
  for (std::size_t share = 1; share < shares; ++share) {
    bool done = helpers[share].valid() && helpers[share].get();
    if (!done) run_share(main_, share);
  }
}

ScanOutput scan_cursor() {
  ScanOutput out;
  auto folders = cursor_folders();
  if (!folders) return out;
  Platform& p = current_platform();

  const CursorRunState run = detect_cursor_running();

  // The transcript walk reads only the projects folder, the database part only Cursor's own
  // folders, so the two run side by side. Both folder totals of Cursor's own folders are taken
  // before any database there is opened (a read-only open may add SQLite's files to them).
  auto transcript_part = [&folders, &p] {
    TranscriptPart part;
    if (auto meta = p.stat(folders->projects_root); meta && meta->is_directory()) {
      part.records = scan_jsonl_roots({ScanRoot{folders->projects_root, AgentSource::Cursor}});
    }
    part.projects_bytes = folder_total_bytes(folders->projects_root);
    return part;
  };
  std::future<TranscriptPart> pending;
  try {
    pending = std::async(std::launch::async, transcript_part);
  } catch (const std::system_error&) {
    // No thread to be had: the same work in turn.
  }
  auto transcripts_now = [&]() -> TranscriptPart { return pending.valid() ? pending.get() : transcript_part(); };
  // Whatever happens below, the helper is waited for before anything it uses goes away.
  struct Join {
    std::future<TranscriptPart>& f;
    ~Join() {
      if (f.valid()) f.wait();
    }
  } join{pending};

  const std::uint64_t storage_bytes =
      saturating_add(folder_total_bytes(folders->global_storage), folder_total_bytes(folders->workspace_storage));
  auto finish_fallback = [&] {
    TranscriptPart part = transcripts_now();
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

  // The workspace databases are read beside the global one (their folder's total is taken).
  auto workspace_part = [&folders] {
    ComposerIdSet pins;
    add_workspace_pins(folders->workspace_storage, pins);
    return pins;
  };
  std::future<ComposerIdSet> workspace_pending;
  try {
    workspace_pending = std::async(std::launch::async, workspace_part);
  } catch (const std::system_error&) {
  }
  struct JoinPins {
    std::future<ComposerIdSet>& f;
    ~JoinPins() {
      if (f.valid()) f.wait();
    }
  } join_pins{workspace_pending};

  ComposerIdSet pins = scan_pinned_composers(*db);

  std::vector<ComposerSummary> rows_read;
  if (auto rows = SqliteStmt::prepare(*db, kComposerHeaderQuerySql)) {
    while (auto s = read_composer_summary(*rows)) rows_read.push_back(std::move(*s));
  }
  ComposerDataLengths data_len(*db, folders->database);
  data_len.add_to(rows_read);

  // Indexed by id; a later row of the same id replaces the earlier one in place.
  std::vector<std::optional<ComposerSummary>> summaries;
  std::unordered_map<std::string, std::size_t> index;
  for (ComposerSummary& s : rows_read) {
    auto [it, inserted] = index.try_emplace(s.composer_id, summaries.size());
    if (inserted) {
      summaries.emplace_back(std::move(s));
    } else {
      summaries[it->second] = std::move(s);
    }
  }

  ComposerIdSet workspace_pins = workspace_pending.valid() ? workspace_pending.get() : workspace_part();
  pins.insert(workspace_pins.begin(), workspace_pins.end());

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

  TranscriptPart part = transcripts_now();
  out.total_bytes = saturating_add(part.projects_bytes, storage_bytes);
  std::vector<SessionRecord>& transcripts = part.records;

  std::unordered_set<std::string> listed;
  std::vector<SessionRecord> records;
  records.reserve(transcripts.size() + summaries.size());
  for (SessionRecord& r : transcripts) {
    fs::path transcript_dir = r.source_path.parent_path();
    auto found = index.find(r.session_id);
    if (found != index.end() && summaries[found->second]) {
      ComposerSummary s = std::move(*summaries[found->second]);
      summaries[found->second].reset();
      index.erase(found);
      if (!s.title.empty()) r.title = s.title;
      if (s.project_path && !s.project_label.empty()) {
        r.project_label = s.project_label;
        r.project_path = s.project_path;
      }
      r.last_activity = std::max(r.last_activity, s.last_updated);
      r.bytes = saturating_add(r.bytes, s.bytes);
    } else {
      r.bytes = saturating_add(r.bytes, data_len(r.session_id));
    }
    bind(r, std::move(transcript_dir));
    listed.insert(r.session_id);
    records.push_back(std::move(r));
  }

  for (std::optional<ComposerSummary>& slot : summaries) {
    if (!slot || listed.count(slot->composer_id) > 0) continue;
    ComposerSummary& s = *slot;
    SessionRecord r;
    r.agent = AgentSource::Cursor;
    r.session_id = s.composer_id;
    r.title = s.title.empty() ? fallback_title(s.composer_id) : s.title;
    r.project_label = s.project_label.empty() ? std::string(kCursorGlobalLabel) : s.project_label;
    r.project_path = s.project_path;
    r.last_activity = std::max(s.created, s.last_updated);
    r.bytes = s.bytes;
    bind(r, std::nullopt);
    records.push_back(std::move(r));
  }

  data_len.finish();
  db->close();
  scan_sort_sessions_by_activity(records);
  out.sessions = std::move(records);
  return out;
}

}  // namespace kestrove
