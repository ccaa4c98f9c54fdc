#pragma once
// A MainApp over a fake home with fake services: scans answer from a script, thread starts are
// queued (or fail), restores are scripted, the clock is manual.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main_app.hpp"
#include "support/fake_home.hpp"

namespace kestrove::test {

struct FakeServices {
  SteadyTime now = SteadyTime{} + std::chrono::hours(1);
  std::deque<std::function<void()>> spawned;        // bodies waiting to run
  std::optional<std::string> spawn_error;           // every start fails with it when set
  std::map<AgentSource, ScanOutput> scans;          // what scan_source returns
  std::vector<AgentSource> scan_calls;
  std::function<QResult<Manifest>(const fs::path&, const Manifest&)> restore;
  std::vector<std::pair<fs::path, Manifest>> restore_calls;
  std::function<QResult<Manifest>(const fs::path&, const Manifest&)> purge;  // unset: the manifest back
  std::vector<std::pair<fs::path, Manifest>> purge_calls;
  std::vector<BatchRequest> batches;  // what run_batch was handed, once a queued body ran
  std::map<std::string, std::vector<Manifest>> listings;  // by folder; unset folders: empty
  std::vector<fs::path> list_calls;

  AppServices make();
  // Runs every queued thread body (they send their results into the app's channels).
  void run_spawned();
  void advance(std::chrono::milliseconds d) { now += d; }
};

// A session record of a given source; actionable unless changed.
SessionRecord make_row(AgentSource agent, std::string id, std::int64_t last_activity, std::uint64_t bytes = 100);
// A manifest of a stored file session (state quarantined), operation id derived from `n`.
Manifest make_manifest(AgentSource agent, std::string session_id, int n, std::int64_t created_unix = 1700000000);

// A folder dialog service whose dialogs answer at their first look, with what `pick` says.
std::function<std::unique_ptr<FolderDialog>(std::string_view, const std::optional<fs::path>&)> answering(
    std::function<FolderPick(std::string_view, const std::optional<fs::path>&)> pick);

struct AppFixture {
  FakeHome home;
  std::shared_ptr<FakeServices> fake = std::make_shared<FakeServices>();
  std::unique_ptr<MainApp> app;

  // Builds the app; data_dir defaults to a confirmed root inside the fake home.
  MainApp& build(std::optional<fs::path> data_dir = std::nullopt, bool use_default_data_dir = true, bool safe_mode = false,
                 std::optional<fs::path> screenshot = std::nullopt, bool first_run_preview = false,
                 std::vector<std::string> args = {"kestrove"});
  fs::path data_root() const { return home.root() / "data"; }
};

}  // namespace kestrove::test
