#pragma once
// Test vocabulary shared by every test: a throw-away folder, and a platform whose known folders,
// clock and process root are the test's own, that can fail the n-th operation of a kind with an
// errno, records every operation, and can end the process at a named step.
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace kestrove::test {

// A fresh folder below the system temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

struct RecordedOp {
  PlatformOp op;
  fs::path first;
  fs::path second;
};

class TestPlatform : public ForwardingPlatform {
 public:
  TestPlatform() = default;

  // Known folders; unset ones are "cannot be had".
  std::optional<fs::path> home;
  std::optional<fs::path> roaming;
  std::optional<fs::path> local;
  std::optional<fs::path> temp;
  std::optional<fs::path> proc;  // unset: a folder that does not exist

  // The clock as FILETIME; unset: the real clock.
  std::optional<std::int64_t> now;

  // Fail the n-th (1-based) operation of `op` whose first path passes `filter` (any path when
  // unset) with `error`; 0 disables. Counting starts when set.
  void fail_nth(PlatformOp op, int n, int error, std::function<bool(const fs::path&)> filter = {});
  // Fail every operation for which the predicate returns an errno (0 = go on).
  std::function<int(PlatformOp, const fs::path&, const fs::path&)> fault;

  // End the process with _exit(code) when this crash point is reached.
  std::optional<std::string> crash_at;
  int crash_exit_code = 77;
  // Names of the crash points reached so far.
  std::vector<std::string> crash_points_seen() const;

  // Every intercepted operation, in order (off by default: the scanner makes many).
  bool record = false;
  std::vector<RecordedOp> recorded() const;
  // How many operations of a kind were intercepted since construction.
  int count(PlatformOp op) const;

  std::optional<fs::path> home_dir() override { return home; }
  std::optional<fs::path> roaming_app_data() override { return roaming; }
  std::optional<fs::path> local_app_data() override { return local; }
  std::optional<fs::path> temp_dir() override { return temp; }
  fs::path proc_root() override { return proc ? *proc : fs::path("/nonexistent-proc-root"); }
  std::int64_t now_filetime() override;
  void now_unix(std::int64_t& seconds, std::int64_t& nanoseconds) override;
  int intercept(PlatformOp op, const fs::path& first, const fs::path& second) override;
  void crash_point(std::string_view name) override;

 private:
  mutable std::mutex mu_;
  PlatformOp fail_op_ = PlatformOp::Lstat;
  int fail_n_ = 0;
  int fail_seen_ = 0;
  int fail_errno_ = 0;
  std::function<bool(const fs::path&)> fail_filter_;
  std::vector<RecordedOp> ops_;
  std::vector<std::string> crash_seen_;
  int counts_[32] = {};
};

// FILETIME helpers for tests.
std::int64_t filetime_of_unix_seconds(std::int64_t seconds);
// Sets a file's last-write time (through the real file system, not the platform).
void set_file_mtime_filetime(const fs::path& path, std::int64_t filetime);

// Writes a file through the real file system, making parent folders.
void write_file(const fs::path& path, std::string_view content);
std::string read_file(const fs::path& path);

}  // namespace kestrove::test
