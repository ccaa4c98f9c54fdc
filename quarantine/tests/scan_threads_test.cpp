// A scan on several threads must give exactly what one thread gives: every field of every record,
// the order (equal times in root and walk order), the totals, and what goes wrong on a thread.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jsonl_scanner_internal.hpp"
#include "quarantine/codex_scan.hpp"
#include "quarantine/jsonl_scanner.hpp"
#include "quarantine/line_reader.hpp"
#include "support/alloc_probe.hpp"
#include "support/codex_fixtures.hpp"
#include "support/fake_home.hpp"

namespace kestrove {
namespace {

using nlohmann::json;
using test::FakeHome;
using test::kFiletimePerSecond;

std::string numbered_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

std::string filler(int i) {
  return json{{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"n", i}}}}.dump();
}

// A line of exactly `size` bytes, its line feed included.
std::string padded(std::size_t size, const std::string& head = "{\"pad\":\"", const std::string& tail = "\"}") {
  return head + std::string(size - head.size() - tail.size() - 1, 'x') + tail + "\n";
}

// Few distinct times, so most records tie with others and only the order of their files decides.
std::int64_t tied_time(const FakeHome& home, int n) { return home.now() - (3600 + (n % 3) * 60) * kFiletimePerSecond; }

struct HomeCase {
  std::string name;
  std::function<void(FakeHome&)> build;
};

void many_tied_claude_sessions(FakeHome& home) {
  int n = 0;
  for (const char* project : {"-home-ana-src-app", "-srv-tools", "-home-ana-notes"}) {
    for (int i = 0; i < 45; ++i, ++n) {
      test::ClaudeSessionOptions o;
      o.cwd = std::string("/work/") + project + "/" + std::to_string(i % 4);
      o.user_messages = {"Question " + std::to_string(n)};
      if (n % 7 == 0) o.custom_titles = {"Kept " + std::to_string(n)};
      if (n % 5 == 0) o.ai_titles = {"Named " + std::to_string(n)};
      if (n % 11 == 0) o.extra_lines = {"{\"type\":\"x\",\"t\":\"\xFF\"}"};  // a read failure: Unverified
      if (n % 13 == 0) o.file_name = numbered_id(n + 1000) + ".jsonl";     // name and id differ
      o.mtime = tied_time(home, n);
      home.add_claude_session(project, numbered_id(n), o);
    }
  }
  // Sessions deeper than the walk holds folders open for, read by their paths.
  fs::path deep = home.claude_projects() / "deep";
  for (int level = 0; level < 70; ++level) {
    deep /= "d";
    if (level % 10 == 9) {
      const std::string id = numbered_id(5000 + level);
      home.write(deep / (id + ".jsonl"), json{{"sessionId", id}, {"type", "user"}}.dump() + "\n", tied_time(home, level));
    }
  }
}

void codex_in_both_roots(FakeHome& home) {
  std::vector<std::string> pinned;
  std::string index;
  for (int n = 0; n < 120; ++n) {
    test::CodexSessionOptions o;
    o.archived = n % 3 == 0;
    o.date = n % 2 == 0 ? "2026-02-14" : "2026-02-15";
    o.user_messages = {"Task " + std::to_string(n)};
    if (n % 4 == 0) o.cwd = std::nullopt;
    if (n % 9 == 0) o.extra_lines = {json{{"type", "x"}, {"aiTitle", "Window " + std::to_string(n)}}.dump()};
    o.mtime = tied_time(home, n);
    const std::string id = numbered_id(n);
    home.add_codex_session(id, o);
    if (n % 6 == 0) pinned.push_back(id);
    if (n % 8 == 0) index += test::index_line(id, "Indexed " + std::to_string(n), "2026-02-20") + "\n";
  }
  home.write(home.codex_dir() / ".codex-global-state.json", test::global_state_json(pinned));
  home.write(home.codex_dir() / "session_index.jsonl", index);
}

// Files on each limit of the reads: the title window's 256 lines and 2 MiB, the read chunk, the
// first line's and the parse's 1 MiB, the working folder's 2 MiB clip.
void files_at_the_limits(FakeHome& home) {
  int n = 0;
  const fs::path p = home.claude_projects() / "limits";
  const std::string custom = json{{"type", "custom-title"}, {"customTitle", "Kept"}}.dump() + "\n";
  const std::string cwd_line = json{{"cwd", "/srv/work/far"}, {"type", "user"}}.dump() + "\n";
  auto claude = [&](const std::string& body) {
    const std::string id = numbered_id(n);
    home.write(p / (id + ".jsonl"), json{{"sessionId", id}, {"type", "user"}}.dump() + "\n" + body, tied_time(home, n));
    ++n;
  };
  for (std::size_t size : {std::size_t{64 * 1024} - 1, std::size_t{64 * 1024}, kLineReaderChunk - 1, kLineReaderChunk,
                           kLineReaderChunk + 1, kParseLineLimit, kParseLineLimit + 1}) {
    claude(padded(size, "{\"customTitle\":\"Long ", "\"}") + cwd_line);
    claude(padded(size) + custom);
  }
  for (std::size_t around : {kCwdSearchBytes - 1, kCwdSearchBytes, kCwdSearchBytes + 1}) {
    claude(padded(around - 300) + padded(600) + cwd_line + custom);
  }
  for (int fillers : {254, 255, 256}) {
    std::string many;
    for (int i = 0; i < fillers; ++i) many += filler(i) + "\n";
    claude(many + cwd_line + custom);
  }
  for (std::size_t size : {kFirstLineLimit - 1, kFirstLineLimit, kFirstLineLimit + 1}) {
    const std::string id = numbered_id(n++);
    home.write(p / (id + ".jsonl"), padded(size, "{\"sessionId\":\"" + id + "\",\"p\":\"") + custom);
  }
  for (int lines_before : {254, 255, 256}) {
    test::CodexSessionOptions o;
    for (int i = 0; i < lines_before; ++i) o.extra_lines.push_back(filler(i));
    o.extra_lines.push_back(json{{"type", "x"}, {"customTitle", "Window edge"}}.dump());
    o.mtime = tied_time(home, n);
    home.add_codex_session(numbered_id(n++), o);
  }
  for (std::size_t size : {kTitleWindowBytes - 300, kTitleWindowBytes + 300}) {
    test::CodexSessionOptions o;
    o.extra_lines.push_back(padded(size).substr(0, size - 1));
    o.extra_lines.push_back(json{{"type", "x"}, {"aiTitle", "Byte edge"}}.dump());
    o.mtime = tied_time(home, n);
    home.add_codex_session(numbered_id(n++), o);
  }
}

// Among sessions with equal times: files that give no record, files that are no session files,
// folders that are skipped, a FIFO and links, none of which may be opened or listed.
void sessions_among_what_is_skipped(FakeHome& home) {
  const fs::path p = home.claude_projects() / "mixed";
  for (int n = 0; n < 100; ++n) {
    const std::string id = numbered_id(n);
    std::string text;
    switch (n % 6) {
      case 0: text = ""; break;
      case 1: text = "not json\n"; break;
      case 2: text = "{\"type\":\"summary\"}\n" + json{{"sessionId", id}}.dump() + "\n"; break;
      default: text = json{{"sessionId", id}, {"type", "user"}, {"cwd", "/w/" + std::to_string(n)}}.dump() + "\n"; break;
    }
    home.write(p / (id + ".jsonl"), text, tied_time(home, 0));
    if (n % 10 == 0) home.write(p / id / "subagents" / "agent-1.jsonl", json{{"sessionId", id}}.dump() + "\n");
    if (n % 10 == 1) home.write(p / (id + ".JSONL"), json{{"sessionId", id}}.dump() + "\n");
  }
  ASSERT_EQ(::mkfifo((p / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_symlink(p / (numbered_id(3) + ".jsonl"), p / "link.jsonl");
  fs::create_directory_symlink(p, home.claude_projects() / "linked");
}

const HomeCase kHomes[] = {
    {"many tied Claude Code sessions", many_tied_claude_sessions},
    {"ChatGPT / Codex in both roots", codex_in_both_roots},
    {"files at the limits", files_at_the_limits},
    {"sessions among what is skipped", sessions_among_what_is_skipped},
};

void expect_same_scan(const ScanOutput& one, const ScanOutput& many, const std::string& what) {
  EXPECT_EQ(one.total_bytes, many.total_bytes) << what;
  ASSERT_EQ(one.sessions.size(), many.sessions.size()) << what;
  for (std::size_t i = 0; i < one.sessions.size(); ++i) {
    EXPECT_EQ(one.sessions[i], many.sessions[i])
        << what << " at " << i << ": " << one.sessions[i].source_path.native() << " / "
        << many.sessions[i].source_path.native();
  }
}

TEST(ScanThreads, EveryThreadCountGivesTheRecordsOfOneThread) {
  const ScanOptions counts[] = {{2, 0}, {3, 1}, {8, 0}, {8, 5}, {}};
  for (const HomeCase& c : kHomes) {
    FakeHome home;
    c.build(home);
    std::size_t listed = 0;
    for (AgentSource source : {AgentSource::ClaudeCode, AgentSource::Codex}) {
      const ScanOutput one = scan_source(source, ScanOptions{1});
      listed += one.sessions.size();
      for (const ScanOptions& options : counts) {
        const std::string what = c.name + ", source " + std::to_string(static_cast<int>(source)) + ", " +
                                 std::to_string(options.threads) + " threads after " +
                                 std::to_string(options.files_before_threads) + " files";
        expect_same_scan(one, scan_source(source, options), what);
      }
    }
    EXPECT_GE(listed, 20u) << c.name;
  }
}

// The fall-back reads that the one pass leaves to separate passes give the same on any thread.
TEST(ScanThreads, SeparatePassesOnSeveralThreadsGiveTheSameRecords) {
  FakeHome home;
  files_at_the_limits(home);
  for (AgentSource source : {AgentSource::ClaudeCode, AgentSource::Codex}) {
    const auto roots = discover_roots(source);
    const auto one = scan_jsonl_roots(roots, FileReads::SeparatePasses, ScanOptions{1});
    const auto many = scan_jsonl_roots(roots, FileReads::SeparatePasses, ScanOptions{8, 0});
    ASSERT_EQ(one.size(), many.size());
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], many[i]) << one[i].source_path.native();
  }
}

// A listing that does not tell the kinds of its entries (some file systems do not): every entry
// is then examined, with the same records and totals, and still no FIFO or link is opened.
class ListingWithoutKinds : public ForwardingPlatform {
 public:
  explicit ListingWithoutKinds(Platform& base) : ForwardingPlatform(base), base_(base) {}
  SysResult<std::vector<DirEntry>> list_dir(const fs::path& path) override { return unkind(base_.list_dir(path)); }
  SysResult<std::vector<DirEntry>> list_dir_fd(int fd) override { return unkind(base_.list_dir_fd(fd)); }

 private:
  static SysResult<std::vector<DirEntry>> unkind(SysResult<std::vector<DirEntry>> entries) {
    if (entries) {
      for (DirEntry& e : *entries) e.hint = FileKind::Other;
    }
    return entries;
  }
  Platform& base_;
};

TEST(ScanThreads, AListingWithoutKindsGivesTheSameRecords) {
  for (const HomeCase& c : kHomes) {
    FakeHome home;
    c.build(home);
    for (AgentSource source : {AgentSource::ClaudeCode, AgentSource::Codex}) {
      const ScanOutput told = scan_source(source, ScanOptions{1});
      ListingWithoutKinds untold(home.platform());
      ScopedPlatform scope(untold);
      for (const ScanOptions& options : {ScanOptions{1}, ScanOptions{8, 0}}) {
        expect_same_scan(told, scan_source(source, options), c.name + ", kinds untold");
      }
    }
  }
}

// An exception thrown while a file is read on another thread is thrown to the caller of the scan,
// as on one thread; the scan's threads are gone by then, and the next scan is whole.
TEST(ScanThreads, AnExceptionOnAReadingThreadReachesTheCaller) {
  FakeHome home;
  many_tied_claude_sessions(home);
  const fs::path broken = home.claude_projects() / "-srv-tools" / (numbered_id(60) + ".jsonl");
  home.platform().fault = [&](PlatformOp op, const fs::path& path, const fs::path&) -> int {
    if (op == PlatformOp::Open && path == broken) throw std::runtime_error("injected");
    return 0;
  };
  for (const ScanOptions& options : {ScanOptions{1}, ScanOptions{4, 0}, ScanOptions{8, 10}}) {
    EXPECT_THROW(scan_source(AgentSource::ClaudeCode, options), std::runtime_error) << options.threads;
  }
  home.platform().fault = nullptr;
  expect_same_scan(scan_source(AgentSource::ClaudeCode, ScanOptions{1}), scan_source(AgentSource::ClaudeCode, ScanOptions{8, 0}),
                   "after the exception");
}

// Memory running out during a parse on another thread leaves that session unverified, as it does on
// one thread; the other sessions are read as usual.
TEST(ScanThreads, MemoryRunningOutOnAReadingThreadLeavesOnlyThatSessionUnverified) {
  FakeHome home;
  for (int n = 0; n < 40; ++n) {
    test::ClaudeSessionOptions o;
    o.user_messages = {"Question " + std::to_string(n)};
    o.mtime = tied_time(home, n);
    home.add_claude_session("p", numbered_id(n), o);
  }
  // Its custom title sits in a line whose parse needs far more than the limit below.
  const std::string long_title =
      json{{"type", "custom-title"}, {"customTitle", "Keep me"}, {"pad", std::string(600000, 'x')}}.dump();
  const std::string kept = numbered_id(100);
  home.write(home.claude_projects() / "p" / (kept + ".jsonl"),
             json{{"sessionId", kept}, {"type", "user"}}.dump() + "\n" + long_title + "\n", tied_time(home, 1));

  ScanOutput many;
  // Called on a thread of its own: the calling thread reads files too, and its parser, kept per
  // thread, may have grown on longer lines before.
  std::thread([&] {
    test::FailAllocationsAboveOnEveryThread limit(3 << 20);
    many = scan_source(AgentSource::ClaudeCode, ScanOptions{4, 0});
    EXPECT_GT(limit.refused(), 0);
  }).join();
  ASSERT_EQ(many.sessions.size(), 41u);
  for (const SessionRecord& r : many.sessions) {
    if (r.session_id == kept) {
      EXPECT_EQ(r.protection, ProtectionState::Unverified);
      EXPECT_EQ(r.title, fallback_title(kept));
      EXPECT_FALSE(r.pinned);
    } else {
      EXPECT_EQ(r.protection, ProtectionState::Ready) << r.session_id;
    }
  }
  // With memory to spare the same file gives its custom title, on any thread count.
  const ScanOutput whole = scan_source(AgentSource::ClaudeCode, ScanOptions{4, 0});
  expect_same_scan(scan_source(AgentSource::ClaudeCode, ScanOptions{1}), whole, "with memory to spare");
  for (const SessionRecord& r : whole.sessions) {
    if (r.session_id == kept) {
      EXPECT_TRUE(r.pinned);
    }
  }
}

}  // namespace
}  // namespace kestrove
