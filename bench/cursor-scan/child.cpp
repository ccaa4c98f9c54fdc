// The scanning side of the Cursor scan benchmark: scans Cursor in the profile the caller gives
// through $HOME and $XDG_CONFIG_HOME and prints what it found, how long the scan took, the bytes
// it read and its peak memory, one "name value" pair a line. With --queries it prints the header
// query and the length lookup the scan runs, one a line, for the sqlite3 shell to run the same.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../common/proc_io.hpp"
#include "quarantine/codex_scan.hpp"
#include "quarantine/cursor_scan.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--queries") == 0) {
    std::printf("%.*s\n%.*s\n", static_cast<int>(kestrove::kComposerHeaderQuerySql.size()),
                kestrove::kComposerHeaderQuerySql.data(), static_cast<int>(kestrove::kComposerDataLengthSql.size()),
                kestrove::kComposerDataLengthSql.data());
    return 0;
  }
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
  std::printf("rchar %lld\npeak_rss_kib %ld\n", kestrove::bench::proc_self_rchar(), usage.ru_maxrss);
  return out.sessions.empty() ? 3 : 0;
}
