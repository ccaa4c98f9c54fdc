// The scanning side of the Cursor scan benchmark: scans Cursor in the profile the caller gives
// through $HOME and $XDG_CONFIG_HOME and prints what it found, how long the scan took, the bytes
// it read, its page faults and its peak memory, one "name value" pair a line. A digest of every
// field of every record, in order, lets two builds show that they find the same. With --queries
// it prints the header query and the length lookup the scan runs, one a line, for the sqlite3
// shell to run the same.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "../common/proc_io.hpp"
#include "quarantine/codex_scan.hpp"
#include "quarantine/cursor_scan.hpp"

namespace {

// FNV-1a over each field, each one closed by its length so that no two records read the same.
class Digest {
 public:
  void text(std::string_view s) {
    for (unsigned char c : s) byte(c);
    number(s.size());
  }
  template <class P>
  void path(const P& p) {
    text(kestrove::fs::path(p).native());
  }
  template <class P>
  void optional_path(const std::optional<P>& p) {
    number(p ? 1 : 0);
    if (p) path(*p);
  }
  void identity(const kestrove::FileIdentity& id) {
    number(static_cast<std::uint64_t>(id.modified_millis >> 64));
    number(static_cast<std::uint64_t>(id.modified_millis));
    number(id.size);
  }
  void number(std::uint64_t n) {
    for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>(n >> (8 * i)));
  }
  std::uint64_t value() const { return h_; }

 private:
  void byte(unsigned char c) {
    h_ ^= c;
    h_ *= 0x100000001b3ull;
  }
  std::uint64_t h_ = 0xcbf29ce484222325ull;
};

std::uint64_t records_digest(const std::vector<kestrove::SessionRecord>& records) {
  Digest d;
  for (const auto& r : records) {
    d.number(static_cast<std::uint64_t>(r.agent));
    d.text(r.session_id);
    d.text(r.title);
    d.text(r.project_label);
    d.optional_path(r.project_path);
    d.number(r.pinned ? 1 : 0);
    d.path(r.source_path);
    d.path(r.allowed_root);
    d.identity(r.source_identity);
    d.number(static_cast<std::uint64_t>(r.last_activity));
    d.number(r.bytes);
    d.number(r.exclusive ? 1 : 0);
    d.number(static_cast<std::uint64_t>(r.protection));
    d.number(r.cursor ? 1 : 0);
    if (r.cursor) {
      d.number(r.cursor->wal_identity ? 1 : 0);
      if (r.cursor->wal_identity) d.identity(*r.cursor->wal_identity);
      d.path(r.cursor->database);
      d.path(r.cursor->global_storage_root);
      d.path(r.cursor->projects_root);
      d.optional_path(r.cursor->transcript_dir);
    }
  }
  return d.value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--queries") == 0) {
    std::printf("%.*s\n%.*s\n", static_cast<int>(kestrove::kComposerHeaderQuerySql.size()),
                kestrove::kComposerHeaderQuerySql.data(), static_cast<int>(kestrove::kComposerDataLengthSql.size()),
                kestrove::kComposerDataLengthSql.data());
    return 0;
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  const kestrove::ScanOutput out = kestrove::scan_source(kestrove::AgentSource::Cursor);
  const auto t1 = clock::now();

  std::size_t pinned = 0, bound = 0, with_transcript = 0, ready = 0;
  for (const auto& r : out.sessions) {
    ready += r.protection == kestrove::ProtectionState::Ready ? 1 : 0;
    pinned += r.pinned ? 1 : 0;
    bound += r.cursor ? 1 : 0;
    with_transcript += (r.cursor && r.cursor->transcript_dir) ? 1 : 0;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::printf("cursor_sessions %zu\ncursor_pinned %zu\ncursor_bound %zu\ncursor_with_transcript %zu\n",
              out.sessions.size(), pinned, bound, with_transcript);
  std::printf("cursor_ready %zu\ncursor_total_bytes %llu\ncursor_seconds %.4f\n", ready,
              static_cast<unsigned long long>(out.total_bytes), secs(t1 - t0));
  std::printf("cursor_records_digest %016llx\n", static_cast<unsigned long long>(records_digest(out.sessions)));
  std::printf("rchar %lld\npeak_rss_kib %ld\nscan_minor_faults %ld\n", kestrove::bench::proc_self_rchar(),
              usage.ru_maxrss, usage.ru_minflt - before.ru_minflt);
  return out.sessions.empty() ? 3 : 0;
}
