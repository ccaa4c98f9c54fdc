/*
 * Builds fakes for driving a MainApp in tests. The service functions from FakeServices::make log
 * each call in the fake's vectors and answer from its scripted maps and functions, or else with
 * empty or pass-through results. Spawned bodies wait until run_spawned runs them on the test's
 * thread. The clock reads a field.
 */
#include "app_fixture.hpp"

namespace kestrove::test {

AppServices FakeServices::make() {
  AppServices s;
  // Sources without a scripted scan get an empty ScanOutput.
  s.scan_source = [this](AgentSource source) {
    scan_calls.push_back(source);
    auto it = scans.find(source);
    return it == scans.end() ? ScanOutput{} : it->second;
  };
  s.restore = [this](const fs::path& root, const Manifest& m) -> QResult<Manifest> {
    restore_calls.emplace_back(root, m);
    // With no scripted restore, a copy comes back marked Restored.
    if (restore) return restore(root, m);
    Manifest out = m;
    out.state = ManifestState::Restored;
    return out;
  };
  s.purge = [this](const fs::path& root, const Manifest& m) -> QResult<Manifest> {
    purge_calls.emplace_back(root, m);
    if (purge) return purge(root, m);
    return m;
  };
  s.list_quarantine = [this](const fs::path& root) {
    list_calls.push_back(root);
    // Keyed by the path's native string, so test keys must match the root exactly as passed.
    auto it = listings.find(root.native());
    return it == listings.end() ? std::vector<Manifest>{} : it->second;
  };
  s.run_batch = [this](BatchRequest request) { batches.push_back(std::move(request)); };
  s.spawn_detached = [this](std::function<void()> body) -> std::optional<std::string> {
    // When set, nothing is queued and each start reports the error.
    if (spawn_error) return spawn_error;
    spawned.push_back(std::move(body));
    return std::nullopt;
  };
  s.now = [this] { return now; };
  return s;
}

void FakeServices::run_spawned() {
  // Re-checked each pass, so bodies queued by a running body also run; each is moved out and
  // popped before it runs.
  while (!spawned.empty()) {
    auto body = std::move(spawned.front());
    spawned.pop_front();
    body();
  }
}

SessionRecord make_row(AgentSource agent, std::string id, std::int64_t last_activity, std::uint64_t bytes) {
  SessionRecord r;
  r.agent = agent;
  r.session_id = std::move(id);
  r.title = "title " + r.session_id;
  r.last_activity = last_activity;
  r.bytes = bytes;
  r.exclusive = true;
  r.protection = ProtectionState::Ready;
  r.source_path = "/nonexistent/" + r.session_id + ".jsonl";
  return r;
}

Manifest make_manifest(AgentSource agent, std::string session_id, int n, std::int64_t created_unix) {
  Manifest m;
  char id[40];
  // Distinct n give distinct ids in the last group, zero-padded to twelve digits.
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  m.operation_id = *Uuid::parse(id);
  m.created_at = UtcTime{created_unix, 0};
  m.state = ManifestState::Quarantined;
  m.agent = agent;
  m.session_id = std::move(session_id);
  m.title = "stored " + m.session_id;
  m.project_label = "app";
  m.payload = std::string(agent == AgentSource::Cursor ? kCursorPayloadName : kFilePayloadName);
  return m;
}

std::function<std::unique_ptr<FolderDialog>(std::string_view, const std::optional<fs::path>&)> answering(
    std::function<FolderPick(std::string_view, const std::optional<fs::path>&)> pick) {
  struct Answered final : FolderDialog {
    FolderPick answer;
    // Answers at every poll, so the dialog finishes at its first look.
    std::optional<FolderPick> poll() override { return answer; }
  };
  return [pick = std::move(pick)](std::string_view title, const std::optional<fs::path>& start) {
    auto d = std::make_unique<Answered>();
    d->answer = pick(title, start);
    return std::unique_ptr<FolderDialog>(std::move(d));
  };
}

MainApp& AppFixture::build(std::optional<fs::path> data_dir, bool use_default_data_dir, bool safe_mode,
                           std::optional<fs::path> screenshot, bool first_run_preview, std::vector<std::string> args) {
  if (!data_dir && use_default_data_dir) data_dir = data_root();
  // No GUI setup function is passed. The services' lambdas point at *fake, which outlives app
  // because members are destroyed in reverse order.
  app = std::make_unique<MainApp>(fake->make(), nullptr, data_dir, safe_mode, screenshot, first_run_preview, args);
  return *app;
}

}  // namespace kestrove::test
