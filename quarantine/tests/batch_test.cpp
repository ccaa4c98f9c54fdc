// The batch runner over a fake home with real session files: worker counts, progress in completion
// order, outcomes in batch order, failures per item, and closed receivers.
#include "quarantine/batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarantine/errors.hpp"
#include "quarantine/path_checks.hpp"
#include "quarantine/manifest.hpp"
#include "support/fake_home.hpp"

namespace kestrove {
namespace {

using test::FakeHome;
using namespace std::chrono_literals;

// A record built from the file's metadata the way a scan builds it.
SessionRecord file_record(AgentSource agent, const fs::path& root, const fs::path& file, std::string id,
                          std::string title) {
  SessionRecord r;
  r.agent = agent;
  r.session_id = std::move(id);
  r.title = std::move(title);
  r.project_label = "app";
  // Both paths are made canonical, the same form the fault hooks below compare platform paths
  // against.
  r.source_path = fs::canonical(file);
  r.allowed_root = fs::canonical(root);
  // Identity, time and size come from an lstat of the real file, so any later change to the file
  // no longer matches the record; the failed-items test relies on this.
  auto meta = real_platform().lstat(r.source_path);
  EXPECT_TRUE(meta.has_value());
  r.source_identity = identity_from_meta(*meta);
  r.last_activity = meta->mtime_filetime;
  r.bytes = meta->size;
  // Exclusive and Ready leave the session free to move; tests set pinned to get a NotExclusive
  // refusal instead.
  r.exclusive = true;
  r.protection = ProtectionState::Ready;
  return r;
}

std::string claude_id(int i) {
  char buf[40];
  // This is a fixed prefix plus the index padded with zeros to 12 digits, so the id has 36
  // characters in UUID form; claude_id(7) ends in 000000000007.
  std::snprintf(buf, sizeof buf, "6f1c2b9e-3d4a-4e8b-9c7d-%012d", i);
  return buf;
}

// sessions and files grow together, so index i of each names the same session, and tests use
// files[i] to check what happened to sessions[i].
struct Batch {
  FakeHome& home;
  std::vector<SessionRecord> sessions;
  std::vector<fs::path> files;

  explicit Batch(FakeHome& h) : home(h) {}

  const SessionRecord& add_claude(int i) {
    test::ClaudeSessionOptions o;
    o.user_messages = {"Explain the failing test " + std::to_string(i)};
    // Every session goes in the same project folder, so all source paths share one allowed root.
    fs::path file = home.add_claude_session("-home-ana-src-app", claude_id(i), o);
    files.push_back(file);
    sessions.push_back(file_record(AgentSource::ClaudeCode, home.claude_projects(), file, claude_id(i),
                                   "Claude title " + std::to_string(i)));
    // The reference points into sessions and becomes invalid at the next push_back.
    return sessions.back();
  }
  fs::path store_root() const { return home.root() / "store"; }
};

struct Outputs {
  Receiver<ProgressUpdate> progress_rx;
  Receiver<OperationResult> result_rx;
};

BatchRequest make_request(const Batch& b, bool keep_copies, Outputs& out,
                          AgentSource source = AgentSource::ClaudeCode) {
  // Fresh channels are made for each request: the senders go into the request and the receivers go
  // to the test, which decides whether to close them.
  auto [ptx, prx] = make_channel<ProgressUpdate>();
  auto [rtx, rrx] = make_channel<OperationResult>();
  out.progress_rx = std::move(prx);
  out.result_rx = std::move(rrx);
  return BatchRequest{std::move(ptx), std::move(rtx), b.sessions, b.store_root(), keep_copies, source};
}

// Only messages already queued are taken, without waiting, so it is called once run_batch has
// returned.
std::vector<ProgressUpdate> drain(Receiver<ProgressUpdate>& rx) {
  std::vector<ProgressUpdate> all;
  while (auto p = rx.try_recv()) all.push_back(*p);
  return all;
}

// Exactly one result, and the channel ends after it (the coordinator kept no sender).
OperationResult single_result(Receiver<OperationResult>& rx) {
  // recv returns empty only when every sender is gone, so the second call checks that nothing else
  // can arrive.
  std::optional<OperationResult> r = rx.recv();
  EXPECT_TRUE(r.has_value());
  EXPECT_FALSE(rx.recv().has_value()) << "a second result was sent";
  // A default result is returned when none came, so the test continues after the failed
  // expectation.
  return r ? *r : OperationResult{};
}

// run_batch on its own thread, as the application runs it. A coordinator that never returns (for
// example one that keeps its own sender of the internal channel) ends the test binary with a
// message instead of hanging it.
void run_batch_bounded(BatchRequest request) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared ownership keeps the mutex and condition variable alive for the thread however the two
  // sides finish.
  auto state = std::make_shared<Done>();
  std::thread coordinator([state, r = std::move(request)]() mutable {
    run_batch(std::move(r));
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  // The predicate covers spurious wakeups and a done set before the wait. On timeout the process
  // aborts, since returning would destroy a joinable std::thread, which terminates anyway.
  if (!state->cv.wait_for(lock, 60s, [&] { return state->done; })) {
    std::fprintf(stderr, "run_batch did not return within 60 s\n");
    std::abort();
  }
  lock.unlock();
  coordinator.join();
}

std::string text_of(ErrorKind kind) { return QuarantineError(kind).message(); }

// Counts worker bodies started and hands each to the real worker.
std::atomic<int> g_workers_started{0};
void counting_worker(Sender<WorkerMessage> tx, std::shared_ptr<JobQueue> q, fs::path root, bool permanent) {
  g_workers_started.fetch_add(1);
  batch_worker(std::move(tx), std::move(q), std::move(root), permanent);
}

// Stands for a worker that died while holding the job at index 1: it never reports it.
void worker_losing_job_1(Sender<WorkerMessage> tx, std::shared_ptr<JobQueue> q, fs::path, bool) {
  // It drains the queue like a worker but never reports index 1, so the coordinator itself has to
  // fill that slot once every sender is gone.
  while (std::optional<BatchJob> job = q->take_front()) {
    if (job->index == 1) continue;
    (void)tx.send(WorkerMessage{job->session.session_id, job->session.title, job->index, QStatus{}});
  }
}

// Takes jobs one at a time under a lock of the test's own, so the order they leave the queue is
// exactly the order recorded; reports every job as done.
std::mutex g_taken_mu;
std::vector<std::size_t> g_taken;
void recording_worker(Sender<WorkerMessage> tx, std::shared_ptr<JobQueue> q, fs::path, bool) {
  for (;;) {
    std::optional<BatchJob> job;
    {
      // The take and the record happen under one lock, so no other worker can take a job in
      // between and g_taken's order is the order of the queue.
      std::lock_guard lock(g_taken_mu);
      job = q->take_front();
      if (job) g_taken.push_back(job->index);
    }
    // An empty queue ends the worker, and its sender is destroyed with it.
    if (!job) return;
    (void)tx.send(WorkerMessage{job->session.session_id, job->session.title, job->index, QStatus{}});
  }
}

struct WorkerBodyScope {
  // The worker body is installed for the scope's lifetime and cleared on exit, so it does not stay
  // set for the next test, even after a failed assertion.
  explicit WorkerBodyScope(batch_detail::WorkerBody body) { batch_detail::set_worker_body(body); }
  ~WorkerBodyScope() { batch_detail::set_worker_body(nullptr); }
};

// Holds each thread at its first file operation on a session until `want` distinct threads are
// inside at once, proving they run side by side.
struct ConcurrencyGate {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> seen;
  std::size_t want = 0;
  bool reached = false;

  // Each thread waits only on its first arrival, and later calls from it return at once. The
  // thread that brings the count to want wakes the rest. The 20 s limit lets the test go on and
  // fail on reached instead of hanging.
  void arrive() {
    std::unique_lock lock(mu);
    if (!seen.insert(std::this_thread::get_id()).second) return;
    if (seen.size() >= want) {
      reached = true;
      cv.notify_all();
      return;
    }
    cv.wait_for(lock, 20s, [&] { return reached; });
  }
};

// Only the leading characters of the native strings are compared, not whole path components.
bool under(const fs::path& path, const fs::path& root) {
  auto r = root.native();
  return path.native().compare(0, r.size(), r) == 0;
}

TEST(BatchPhase, TextsAreExact) {
  EXPECT_EQ(progress_phase_text(ProgressPhase::CheckingState), "正在检查运行状态和锁定会话…");
  EXPECT_EQ(progress_phase_text(ProgressPhase::CreatingRecoveryData), "正在创建恢复数据…");
  EXPECT_EQ(progress_phase_text(ProgressPhase::CommittingDeletion), "正在提交删除事务…");
  EXPECT_EQ(progress_phase_text(ProgressPhase::UpdatingList), "正在更新列表…");
  // UpdatingList is pinned as the fourth value of the enum.
  EXPECT_EQ(static_cast<int>(ProgressPhase::UpdatingList), 3);
}

TEST(BatchChannel, EndsWhenTheLastSenderGoesAndDropsSendsToAClosedReceiver) {
  auto [tx, rx] = make_channel<int>();
  // With a copy and the original both live, the channel ends only after both are gone.
  Sender<int> second = tx;
  std::thread producer([s = std::move(second)] {
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(s.send(i));
  });
  EXPECT_TRUE(tx.send(-1));
  tx.reset();
  // After reset the sender is detached, and a send through it reports failure.
  EXPECT_FALSE(tx.send(-2)) << "a detached sender must drop";
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);  // would hang if a sender leaked
  producer.join();
  // There are 1000 values from the producer plus -1; -2 was never delivered.
  ASSERT_EQ(got.size(), 1001u);
  // One producer's values keep their order.
  int last = -1;
  for (int v : got) {
    // -1 comes from the other sender and may land anywhere, so only the producer's values are
    // checked for sequence.
    if (v < 0) continue;
    EXPECT_EQ(v, last + 1);
    last = v;
  }
  EXPECT_TRUE(rx.finished());

  auto [tx2, rx2] = make_channel<std::string>();
  { Receiver<std::string> gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send("late"));  // ignored, no crash, no block
}

TEST(BatchRunner, EmptyRequestSendsOneEmptyResultAndNoProgress) {
  FakeHome home;
  Batch b(home);
  // Every keep flag and source is tried, and the result echoes both back with no items.
  for (bool keep : {true, false}) {
    for (AgentSource source : {AgentSource::Codex, AgentSource::ClaudeCode, AgentSource::Cursor}) {
      WorkerBodyScope seam(&counting_worker);
      g_workers_started = 0;
      Outputs out;
      run_batch_bounded(make_request(b, keep, out, source));
      EXPECT_TRUE(drain(out.progress_rx).empty());
      EXPECT_EQ(single_result(out.result_rx), (OperationResult{{}, keep, source}));
      // No worker body starts for an empty batch.
      EXPECT_EQ(g_workers_started.load(), 0);
    }
  }
  // The store folder is not created when there is nothing to move.
  EXPECT_FALSE(fs::exists(b.store_root()));
}

TEST(BatchRunner, WorkerCountIsTwoWithCopiesAndFourWithoutNeverMoreThanItems) {
  struct Case {
    bool keep;
    int n;
    int workers;
  };
  // With copies kept the pool is capped at two, without copies at four, and never above the item
  // count: 1 kept item gets 1 worker, 5 get 2, 3 permanent get 3, and 9 permanent get 4.
  for (Case c : {Case{true, 1, 1}, Case{true, 5, 2}, Case{false, 3, 3}, Case{false, 9, 4}}) {
    SCOPED_TRACE("keep=" + std::to_string(c.keep) + " n=" + std::to_string(c.n));
    FakeHome home;
    Batch b(home);
    for (int i = 0; i < c.n; ++i) b.add_claude(i);
    ConcurrencyGate gate;
    gate.want = static_cast<std::size_t>(c.workers);
    const fs::path projects = fs::canonical(home.claude_projects());
    // Each platform call on a path under the projects folder holds its thread at the gate on that
    // thread's first touch, until every expected worker is inside; returning 0 lets the call go
    // on.
    home.platform().fault = [&](PlatformOp, const fs::path& first, const fs::path&) {
      if (under(first, projects)) gate.arrive();
      return 0;
    };
    WorkerBodyScope seam(&counting_worker);
    g_workers_started = 0;
    Outputs out;
    run_batch_bounded(make_request(b, c.keep, out));
    // The hook is cleared as soon as the run ends, because it refers to gate and projects from
    // this loop pass.
    home.platform().fault = nullptr;

    EXPECT_EQ(g_workers_started.load(), c.workers);
    EXPECT_TRUE(gate.reached) << "the workers did not run at the same time";
    // As many distinct threads as workers touched the files, and no more.
    EXPECT_EQ(gate.seen.size(), static_cast<std::size_t>(c.workers));
    OperationResult r = single_result(out.result_rx);
    ASSERT_EQ(r.items.size(), static_cast<std::size_t>(c.n));
    for (int i = 0; i < c.n; ++i) {
      EXPECT_EQ(r.items[i].session_id, claude_id(i));
      EXPECT_EQ(r.items[i].error, std::nullopt);
      EXPECT_FALSE(fs::exists(b.files[i]));
    }
    EXPECT_EQ(list_quarantine(b.store_root()).size(), c.keep ? static_cast<std::size_t>(c.n) : 0u);
  }
}

TEST(BatchRunner, ProgressFollowsCompletionWhileOutcomesKeepBatchOrder) {
  FakeHome home;
  Batch b(home);
  b.add_claude(0);
  b.add_claude(1);
  const fs::path held = b.sessions[0].source_path;

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool held_too_long = false;  // the second message only came once item 0 was let go
  // The first call on item 0's file blocks until release, so item 1 has to finish while item 0 is
  // still held.
  home.platform().fault = [&](PlatformOp, const fs::path& first, const fs::path&) {
    if (first == held) {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 20s, [&] { return release; })) held_too_long = true;
    }
    return 0;
  };

  Outputs out;
  // run_batch runs on a plain thread because the test must read progress and release item 0 while
  // the batch is still going.
  std::thread coordinator(run_batch, make_request(b, true, out));
  std::optional<ProgressUpdate> first = out.progress_rx.recv();
  std::optional<ProgressUpdate> second = out.progress_rx.recv();  // arrives while item 0 is held
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  OperationResult r = single_result(out.result_rx);
  coordinator.join();
  home.platform().fault = nullptr;
  std::vector<ProgressUpdate> rest = drain(out.progress_rx);

  ASSERT_TRUE(first && second);
  EXPECT_FALSE(held_too_long) << "progress must be sent as items finish, not after the batch";
  // The opening message has done 0 and no label and is sent before any item ends; with copies
  // kept, its phase is CreatingRecoveryData.
  EXPECT_EQ(*first, (ProgressUpdate{"", 0, 2, ProgressPhase::CreatingRecoveryData}));
  // Item 1 finishes first and counts as 1 of 2, though it is second in the batch.
  EXPECT_EQ(*second, (ProgressUpdate{"Claude title 1", 1, 2, ProgressPhase::CreatingRecoveryData}));
  ASSERT_EQ(rest.size(), 1u);
  // The last item to finish reports UpdatingList instead of the working phase.
  EXPECT_EQ(rest[0], (ProgressUpdate{"Claude title 0", 2, 2, ProgressPhase::UpdatingList}));
  // Outcomes still follow batch order, with item 0 first.
  EXPECT_EQ(r, (OperationResult{{{claude_id(0), std::nullopt}, {claude_id(1), std::nullopt}},
                                true,
                                AgentSource::ClaudeCode}));
  // Both sessions now live only in the store, with their content.
  auto entries = list_quarantine(b.store_root());
  ASSERT_EQ(entries.size(), 2u);
  for (const Manifest& m : entries) {
    EXPECT_EQ(m.state, ManifestState::Quarantined);
    EXPECT_FALSE(fs::exists(m.source));
  }
}

TEST(BatchRunner, OneSessionWithCopiesSendsTwoProgressMessages) {
  FakeHome home;
  Batch b(home);
  b.add_claude(7);
  Outputs out;
  run_batch_bounded(make_request(b, true, out));
  // One item gives an opening message and one finish message, and the finish is already in the
  // list phase.
  EXPECT_EQ(drain(out.progress_rx), (std::vector<ProgressUpdate>{
                                        {"", 0, 1, ProgressPhase::CreatingRecoveryData},
                                        {"Claude title 7", 1, 1, ProgressPhase::UpdatingList},
                                    }));
  EXPECT_EQ(single_result(out.result_rx).items, (std::vector<ItemOutcome>{{claude_id(7), std::nullopt}}));
}

TEST(BatchRunner, TenPermanentDeletesCountOneToTenAndLeaveNoStore) {
  FakeHome home;
  Batch b(home);
  for (int i = 0; i < 10; ++i) b.add_claude(i);
  Outputs out;
  run_batch_bounded(make_request(b, false, out));

  std::vector<ProgressUpdate> p = drain(out.progress_rx);
  // There is one opening message plus one per item, so 11 for 10.
  ASSERT_EQ(p.size(), 11u);
  EXPECT_EQ(p[0], (ProgressUpdate{"", 0, 10, ProgressPhase::CommittingDeletion}));
  std::set<std::string> labels;
  for (std::size_t k = 1; k <= 10; ++k) {
    EXPECT_EQ(p[k].done, k);
    EXPECT_EQ(p[k].total, 10u);
    // The working phase is CommittingDeletion when no copies are kept, and only the tenth message
    // moves to UpdatingList.
    EXPECT_EQ(p[k].phase, k == 10 ? ProgressPhase::UpdatingList : ProgressPhase::CommittingDeletion);
    labels.insert(p[k].label);
  }
  EXPECT_EQ(labels.size(), 10u) << "every finished item is reported once";

  OperationResult r = single_result(out.result_rx);
  EXPECT_FALSE(r.recoverable);
  ASSERT_EQ(r.items.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(r.items[i], (ItemOutcome{claude_id(i), std::nullopt}));
    EXPECT_FALSE(fs::exists(b.files[i]));
  }
  // Permanent deletion leaves no quarantine folder in the store.
  EXPECT_FALSE(fs::exists(b.store_root() / "quarantine"));
}

TEST(BatchRunner, FailedItemsCarryTheirTextsAndTheOthersGoOn) {
  const std::string codex_id = "019c9612-a22c-77d3-a924-4d85d3c1daf8";
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "copies kept" : "permanent");
    FakeHome home;
    Batch b(home);
    b.add_claude(0);
    b.add_claude(1);  // touched after the scan
    b.add_claude(2);  // pinned by the user
    // A ChatGPT / Codex session the assistant has pinned.
    fs::path rollout = home.add_codex_session(codex_id);
    // Listing the id under pinned-thread-ids in this state file makes the batch refuse the rollout
    // with CodexPinned.
    home.write(home.codex_dir() / ".codex-global-state.json",
               R"({"pinned-thread-ids":[")" + codex_id + R"("],"thread-titles":{}})");
    b.files.push_back(rollout);
    b.sessions.push_back(file_record(AgentSource::Codex, home.codex_sessions(), rollout, codex_id, "Codex title"));
    b.add_claude(4);
    // The appended line changes the file's size and time after its record was made, so the batch
    // refuses it and must leave the new content as it is.
    test::write_file(b.files[1], test::read_file(b.files[1]) + "{\"type\":\"user\"}\n");
    const std::string changed = test::read_file(b.files[1]);
    b.sessions[2].pinned = true;

    Outputs out;
    run_batch_bounded(make_request(b, keep, out));
    OperationResult r = single_result(out.result_rx);
    EXPECT_EQ(r.recoverable, keep);
    EXPECT_EQ(r.source, AgentSource::ClaudeCode);
    // Each refused item holds its error text in its own slot and does not stop the items after it,
    // and the items stay in batch order.
    EXPECT_EQ(r.items, (std::vector<ItemOutcome>{
                           {claude_id(0), std::nullopt},
                           {claude_id(1), "源文件已经变化，请重新扫描"},
                           {claude_id(2), text_of(ErrorKind::NotExclusive)},
                           {codex_id, text_of(ErrorKind::CodexPinned)},
                           {claude_id(4), std::nullopt},
                       }));
    // That is the opening message plus one for each of the five items, refused ones included.
    EXPECT_EQ(drain(out.progress_rx).size(), 6u);
    // The refused sessions are untouched, the others are gone from their folders.
    EXPECT_EQ(test::read_file(b.files[1]), changed);
    EXPECT_TRUE(fs::exists(b.files[2]));
    EXPECT_TRUE(fs::exists(rollout));
    EXPECT_FALSE(fs::exists(b.files[0]));
    EXPECT_FALSE(fs::exists(b.files[4]));
    std::set<std::string> stored;
    for (const Manifest& m : list_quarantine(b.store_root())) stored.insert(m.session_id);
    // Only the two items that succeeded are in the store, and only when copies are kept.
    const std::set<std::string> expected_stored =
        keep ? std::set<std::string>{claude_id(0), claude_id(4)} : std::set<std::string>{};
    EXPECT_EQ(stored, expected_stored);
  }
}

TEST(BatchRunner, AJobNoWorkerReportedFailsAsStoppedUnexpectedly) {
  FakeHome home;
  Batch b(home);
  for (int i = 0; i < 3; ++i) b.add_claude(i);
  WorkerBodyScope seam(&worker_losing_job_1);
  Outputs out;
  run_batch_bounded(make_request(b, true, out));

  OperationResult r = single_result(out.result_rx);
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0], (ItemOutcome{claude_id(0), std::nullopt}));
  // The unreported job gets the stopped-unexpectedly text, while its neighbours keep their own
  // outcomes.
  EXPECT_EQ(r.items[1], (ItemOutcome{claude_id(1), "batch worker stopped unexpectedly"}));
  EXPECT_EQ(r.items[2], (ItemOutcome{claude_id(2), std::nullopt}));
  // Two messages for three items: the list phase is never reached.
  std::vector<ProgressUpdate> p = drain(out.progress_rx);
  ASSERT_EQ(p.size(), 3u);
  // With only two items reported, the last message counts 2 and stays in the working phase.
  EXPECT_EQ(p[2].done, 2u);
  EXPECT_EQ(p[2].phase, ProgressPhase::CreatingRecoveryData);
}

TEST(BatchRunner, JobsLeaveTheQueueInBatchOrderEachOnce) {
  FakeHome home;
  Batch b(home);
  for (int i = 0; i < 7; ++i) b.add_claude(i);
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "copies kept" : "permanent");
    {
      std::lock_guard lock(g_taken_mu);
      g_taken.clear();
    }
    WorkerBodyScope seam(&recording_worker);
    Outputs out;
    run_batch_bounded(make_request(b, keep, out));
    // Whatever the pool size, jobs leave the queue strictly from 0 to 6, none of them twice.
    EXPECT_EQ(g_taken, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(single_result(out.result_rx).items.size(), 7u);
  }
}

TEST(BatchRunner, AClosedProgressReceiverStillGetsTheFullResult) {
  FakeHome home;
  Batch b(home);
  for (int i = 0; i < 3; ++i) b.add_claude(i);
  b.sessions[1].pinned = true;
  Outputs out;
  BatchRequest request = make_request(b, true, out);
  { Receiver<ProgressUpdate> gone = std::move(out.progress_rx); }
  run_batch_bounded(std::move(request));
  EXPECT_EQ(single_result(out.result_rx), (OperationResult{{{claude_id(0), std::nullopt},
                                                             {claude_id(1), text_of(ErrorKind::NotExclusive)},
                                                             {claude_id(2), std::nullopt}},
                                                            true,
                                                            AgentSource::ClaudeCode}));
  // The pinned item was refused, so only two entries are stored.
  EXPECT_EQ(list_quarantine(b.store_root()).size(), 2u);
}

TEST(BatchRunner, ClosedReceiversAreIgnoredAndTheWorkStillHappens) {
  FakeHome home;
  Batch b(home);
  for (int i = 0; i < 3; ++i) b.add_claude(i);
  BatchRequest request;
  {
    Outputs out;
    request = make_request(b, true, out);
  }  // the window has gone away
  run_batch_bounded(std::move(request));
  // With both receivers gone, only the files show the outcome: all three moved into the store.
  EXPECT_EQ(list_quarantine(b.store_root()).size(), 3u);
  for (const fs::path& f : b.files) EXPECT_FALSE(fs::exists(f));
}

}  // namespace
}  // namespace kestrove
