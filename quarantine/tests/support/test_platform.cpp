/*
 * Backs the test platform: a temporary folder created and removed with its owner, and a
 * ForwardingPlatform subclass whose mutex-guarded counters, op log and n-th-failure rule are
 * consulted on each intercepted operation before an optional fault callback. Its clock returns the
 * preset FILETIME when one is set, otherwise the real clock. Crash points are logged, then end the
 * process with _exit when their name matches. Plain file helpers read, write and stamp files
 * directly.
 */
#include "support/test_platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrove::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when it is an absolute path; mkdtemp rewrites the XXXXXX in place.
  std::string tmpl = std::string(base && base[0] == '/' ? base : "/tmp") + "/kestrove-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Canonical from the start, so expectations compare with what the scanner makes canonical.
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing.
  fs::remove_all(path_, ec);
}

void TestPlatform::fail_nth(PlatformOp op, int n, int error, std::function<bool(const fs::path&)> filter) {
  std::lock_guard lock(mu_);
  fail_op_ = op;
  fail_n_ = n;
  // Resetting the count restarts it: with n = 2, the second matching operation after this call
  // fails and later ones pass.
  fail_seen_ = 0;
  fail_errno_ = error;
  fail_filter_ = std::move(filter);
}

std::vector<std::string> TestPlatform::crash_points_seen() const {
  std::lock_guard lock(mu_);
  return crash_seen_;
}

std::vector<RecordedOp> TestPlatform::recorded() const {
  std::lock_guard lock(mu_);
  return ops_;
}

int TestPlatform::count(PlatformOp op) const {
  std::lock_guard lock(mu_);
  return counts_[static_cast<int>(op)];
}

std::int64_t TestPlatform::now_filetime() {
  if (now) return *now;
  return ForwardingPlatform::now_filetime();
}

void TestPlatform::now_unix(std::int64_t& seconds, std::int64_t& nanoseconds) {
  if (!now) return ForwardingPlatform::now_unix(seconds, nanoseconds);
  // FILETIME counts 100 ns units. Floor division keeps nanoseconds in range before 1970: since =
  // −5 gives seconds 0 and −500 ns, adjusted to seconds −1 and 999999500 ns.
  std::int64_t since = *now - kFiletimeUnixEpoch;
  seconds = since / 10000000;
  nanoseconds = (since % 10000000) * 100;
  if (nanoseconds < 0) {
    nanoseconds += 1000000000;
    seconds -= 1;
  }
}

int TestPlatform::intercept(PlatformOp op, const fs::path& first, const fs::path& second) {
  std::function<int(PlatformOp, const fs::path&, const fs::path&)> f;
  {
    std::lock_guard lock(mu_);
    counts_[static_cast<int>(op)]++;
    if (record) ops_.push_back({op, first, second});
    // Operations are counted and recorded even when they fail, and the n-th-failure rule takes
    // precedence over fault.
    if (fail_n_ > 0 && op == fail_op_ && (!fail_filter_ || fail_filter_(first))) {
      if (++fail_seen_ == fail_n_) return fail_errno_;
    }
    f = fault;
  }
  // fault runs outside the lock, so it can call count or recorded without deadlocking on mu_.
  if (f) return f(op, first, second);
  return 0;
}

void TestPlatform::crash_point(std::string_view name) {
  {
    std::lock_guard lock(mu_);
    crash_seen_.emplace_back(name);
  }
  if (crash_at && *crash_at == name) ::_exit(crash_exit_code);
}

std::int64_t filetime_of_unix_seconds(std::int64_t seconds) { return filetime_from_unix(seconds, 0); }

void set_file_mtime_filetime(const fs::path& path, std::int64_t filetime) {
  std::int64_t since = filetime - kFiletimeUnixEpoch;
  std::int64_t s = since / 10000000;
  std::int64_t rem = since % 10000000;
  if (rem < 0) {
    rem += 10000000;
    s -= 1;
  }
  // UTIME_OMIT leaves the access time unchanged; AT_SYMLINK_NOFOLLOW stamps a link itself.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(s), static_cast<long>(rem * 100)}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed for " + path.string());
  }
}

void write_file(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  // A missing or unreadable file yields an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kestrove::test
