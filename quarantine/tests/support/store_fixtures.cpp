/*
 * Test helpers that turn fake-home session files into the records a scan would make, write Codex
 * pin state (a JSON file or a SQLite threads table), and locate and inspect quarantine entries
 * below a store root. Assertion helpers check that each session stays whole either at its source
 * or in an entry. Fork helpers run code in a child process and turn its exit status into a code, a
 * negative signal number or -1000; StartGate holds several children behind one pipe until the
 * parent opens it. run_batch_to_end drives a whole delete batch on the calling thread and collects
 * its channel output.
 */
#include "support/store_fixtures.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "quarantine/file_store.hpp"

namespace kestrove::test {

// lstat reads the file itself, not a link target; the paths are then made canonical so they match
// what the scanner compares against.
SessionRecord record_for_file(AgentSource agent, const fs::path& root, const fs::path& file, std::string_view id) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) throw std::runtime_error("no session file " + file.string());
  SessionRecord r;
  r.agent = agent;
  r.session_id = std::string(id);
  r.title = "Refactor the parser";
  r.project_label = "app";
  r.project_path = fs::path("/home/ana/src/app");
  r.pinned = false;
  r.source_path = fs::canonical(file);
  r.allowed_root = fs::canonical(root);
  // The modification time goes through FILETIME so that identity, last activity and size all come
  // from this one stat.
  std::int64_t ft = filetime_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  r.source_identity.modified_millis = millis_from_filetime(ft);
  r.source_identity.size = static_cast<std::uint64_t>(st.st_size);
  r.last_activity = ft;
  r.bytes = static_cast<std::uint64_t>(st.st_size);
  r.exclusive = true;
  r.protection = ProtectionState::Ready;
  return r;
}

SessionRecord add_codex_record(FakeHome& home, std::string_view id, const CodexSessionOptions& options) {
  CodexSessionOptions o = options;
  // Defaults are applied only when the list is empty, so this helper always writes at least two
  // user messages.
  if (o.user_messages.empty()) o.user_messages = {"Refactor the parser", "Now add tests"};
  fs::path file = home.add_codex_session(id, o);
  // The allowed root follows the archived flag, because archived rollouts sit flat in a separate
  // folder.
  fs::path root = o.archived ? home.codex_archived() : home.codex_sessions();
  return record_for_file(AgentSource::Codex, root, file, id);
}

SessionRecord add_claude_record(FakeHome& home, std::string_view id, std::string_view project,
                                const ClaudeSessionOptions& options) {
  ClaudeSessionOptions o = options;
  if (o.user_messages.empty()) o.user_messages = {"Refactor the parser", "Now add tests"};
  fs::path file = home.add_claude_session(project, id, o);
  return record_for_file(AgentSource::ClaudeCode, home.claude_projects(), file, id);
}

void write_global_state(FakeHome& home, std::string_view text) {
  write_file(home.codex_dir() / ".codex-global-state.json", text);
}

void write_global_state_pins(FakeHome& home, const std::vector<std::string>& ids) {
  // Ids are inserted as given, without escaping; {"a","b"} gives
  // {"thread-titles":{},"pinned-thread-ids":["a","b"],"other":true}.
  std::string text = "{\"thread-titles\":{},\"pinned-thread-ids\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) text += ",";
    text += "\"" + ids[i] + "\"";
  }
  text += "],\"other\":true}\n";
  write_global_state(home, text);
}

void write_state_db(FakeHome& home, int number, const std::vector<ThreadRow>& rows, bool with_is_pinned) {
  fs::create_directories(home.codex_dir());
  fs::path path = home.codex_dir() / ("state_" + std::to_string(number) + ".sqlite");
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create state db");
  // Without is_pinned the table matches a schema that has no pin column at all.
  std::string schema = with_is_pinned
                           ? "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, title TEXT, archived INTEGER, "
                             "is_pinned DEFAULT 0);"
                           : "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, title TEXT, archived INTEGER);";
  // A fixture needs no durability; flushing would only slow the fault walks down.
  sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;", nullptr, nullptr, nullptr);
  char* err = nullptr;
  if (sqlite3_exec(db, schema.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    throw std::runtime_error("schema: " + msg);
  }
  for (const ThreadRow& row : rows) {
    // is_pinned_sql is spliced in as raw SQL so tests can store NULL, text or numbers. With no
    // literal, or no column, the row keeps the default. rollout_path and archived are always left
    // NULL.
    std::string sql = with_is_pinned && row.is_pinned_sql
                          ? "INSERT INTO threads (id, title, is_pinned) VALUES (?1, 't', " + *row.is_pinned_sql + ")"
                          : std::string("INSERT INTO threads (id, title) VALUES (?1, 't')");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error("insert");
    // Only the id is bound as a parameter, so ids need no quoting.
    sqlite3_bind_text(st, 1, row.id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("insert step");
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

fs::path store_root_of(FakeHome& home) { return home.local() / "Kestrove" / "claude-code"; }

fs::path entry_dir_of(const fs::path& store_root, const Manifest& manifest) {
  return store_root / "quarantine" / manifest.operation_id.str();
}

std::vector<fs::path> entry_dirs(const fs::path& store_root) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With an error_code, a missing quarantine folder yields an empty list instead of throwing;
  // sorting makes the order deterministic.
  for (const auto& e : fs::directory_iterator(store_root / "quarantine", ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Manifest> listed_entry(const fs::path& store_root, std::string_view session_id) {
  // When several manifests share the session id, the first one in list_quarantine order wins.
  for (const Manifest& m : list_quarantine(store_root)) {
    if (m.session_id == session_id) return m;
  }
  return std::nullopt;
}

void corrupt_manifest(const fs::path& entry_dir, const std::function<std::string(std::string)>& edit) {
  fs::path path = entry_dir / "manifest.json";
  write_file(path, edit(read_file(path)));
}

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  // EXPECT is non-fatal: the test goes on, and the text comes back unchanged.
  EXPECT_NE(at, std::string::npos) << "no \"" << from << "\" in the manifest";
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

void expect_intact_at_source(const SessionRecord& record, std::string_view content) {
  struct stat st {};
  // ASSERT returns only from this helper. Because lstat is used, S_ISREG fails for a symlink left
  // at the source.
  ASSERT_EQ(::lstat(record.source_path.c_str(), &st), 0) << record.source_path << " is gone";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(record.source_path), content);
}

void expect_gone_from_source(const SessionRecord& record) {
  struct stat st {};
  EXPECT_NE(::lstat(record.source_path.c_str(), &st), 0) << record.source_path << " still exists";
}

void expect_payload_holds(const fs::path& store_root, const Manifest& manifest, std::string_view content) {
  fs::path payload = entry_dir_of(store_root, manifest) / "payload.jsonl";
  EXPECT_EQ(read_file(payload), content);
  auto digest = blake3_file_hex(payload);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, manifest.blake3);
}

void expect_not_lost(const fs::path& store_root, const SessionRecord& record, std::string_view content) {
  struct stat st {};
  // A file still at the source must be byte-identical; otherwise the session must be in a listed
  // entry that is still preparing or quarantined, with a matching payload and digest.
  if (::lstat(record.source_path.c_str(), &st) == 0) {
    EXPECT_EQ(read_file(record.source_path), content) << "the session file changed";
    return;
  }
  auto m = listed_entry(store_root, record.session_id);
  ASSERT_TRUE(m.has_value()) << "the session is neither at its source nor in a listed entry";
  EXPECT_TRUE(m->state == ManifestState::Preparing || m->state == ManifestState::Quarantined)
      << manifest_state_name(m->state);
  expect_payload_holds(store_root, *m, content);
}

int wait_child(int pid) {
  int status = 0;
  // waitpid is retried whenever it fails, for example when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  // Only reached for a status that is neither a normal exit nor a signal.
  return -1000;
}

int run_in_child(const std::function<void()>& body) {
  ::fflush(nullptr);
  // Flushing stdio first keeps buffered output from being written twice, once by each process.
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // _exit skips atexit handlers and stdio flushing, so the child does not run the parent's test
    // teardown.
    body();
    ::_exit(0);
  }
  return wait_child(pid);
}

BatchRun run_batch_to_end(std::vector<SessionRecord> sessions, const fs::path& store_root, bool keep_copies,
                          AgentSource source) {
  auto [ptx, prx] = make_channel<ProgressUpdate>();
  auto [rtx, rrx] = make_channel<OperationResult>();
  // run_batch returns only once the batch is done, so every progress message is already queued and
  // try_recv can drain them.
  run_batch(BatchRequest{std::move(ptx), std::move(rtx), std::move(sessions), store_root, keep_copies, source});
  BatchRun out;
  while (auto p = prx.try_recv()) out.progress.push_back(*p);
  auto r = rrx.recv();
  EXPECT_TRUE(r.has_value());
  // Exactly one result is expected: a second recv must find nothing.
  EXPECT_FALSE(rrx.recv().has_value());
  if (r) out.result = *r;
  return out;
}

std::string empty_json_objects(std::size_t n) {
  std::string out;
  out.reserve(n * 3);
  // n = 3 gives "{},{},{}", 8 bytes (3·3 − 1); n = 0 gives "".
  for (std::size_t i = 0; i < n; ++i) out.append(i == 0 ? "{}" : ",{}");
  return out;
}

int run_in_child_within(unsigned seconds, const std::function<int()>& body) {
  ::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  return wait_child(pid);
}

StartGate::StartGate() {
  int fds[2];
  // Children read from fds[0]; the parent alone keeps fds[1], and closing it is what opens the
  // gate.
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

StartGate::~StartGate() {
  // Opening first releases any child still waiting, so none is left blocked on the pipe.
  open();
  ::close(read_fd_);
}

int StartGate::start_child(const std::function<void()>& body) {
  ::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(write_fd_);
    char c = 0;
    // End of file once the parent opens the gate (every child closed its own copy above).
    while (::read(read_fd_, &c, 1) < 0) {
    }
    body();
    ::_exit(0);
  }
  return pid;
}

void StartGate::open() {
  // Resetting to -1 makes a second open, or the destructor after open, do nothing.
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
}

std::vector<std::string> tree_listing(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // Iteration stops at the first error and returns what was gathered so far. Folders get a
  // trailing "/" so an empty folder still appears in the snapshot.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), folder).string() + (it->is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestrove::test
