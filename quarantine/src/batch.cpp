#include "quarantine/batch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include "quarantine/cursor_probe.hpp"
#include "quarantine/cursor_store.hpp"
#include "quarantine/file_store.hpp"
#include "quarantine/purge.hpp"

namespace kestrove {

namespace {

constexpr std::array<std::string_view, 4> kPhaseTexts = {
    "正在检查运行状态和锁定会话…",
    "正在创建恢复数据…",
    "正在提交删除事务…",
    "正在更新列表…",
};
static_assert(kPhaseTexts.size() == kProgressPhaseCount);

constexpr std::size_t kWorkersWithCopies = 2;
constexpr std::size_t kWorkersPermanent = 4;

std::atomic<batch_detail::WorkerBody> g_worker_body{nullptr};

std::optional<std::string> display_error(const QStatus& result) {
  if (result) return std::nullopt;
  return result.error().message();
}

void send_result(const BatchRequest& request, std::vector<ItemOutcome> items) {
  OperationResult result;
  result.items = std::move(items);
  result.recoverable = request.keep_copies;
  result.source = request.source;
  // A window that has gone away no longer wants it.
  (void)request.result_tx.send(std::move(result));
}

}  // namespace

std::string_view progress_phase_text(ProgressPhase phase) {
  const auto index = static_cast<std::size_t>(phase);
  return index < kPhaseTexts.size() ? kPhaseTexts[index] : std::string_view{};
}

std::optional<BatchJob> JobQueue::take_front() {
  std::lock_guard<std::mutex> lock(mu_);
  if (jobs_.empty()) return std::nullopt;
  std::optional<BatchJob> job(std::move(jobs_.front()));
  jobs_.pop_front();
  return job;
}

void batch_detail::set_worker_body(WorkerBody body) { g_worker_body.store(body); }

void batch_worker(Sender<WorkerMessage> tx, std::shared_ptr<JobQueue> queue, fs::path store_root, bool permanent) {
  for (;;) {
    // The queue's lock is held only inside take_front, never during the work.
    std::optional<BatchJob> job = queue->take_front();
    if (!job) return;  // the sender goes with the worker
    QStatus result;
    if (permanent) {
      result = delete_file_session_permanently(job->session);
    } else {
      QResult<Manifest> written = quarantine_file_session(store_root, job->session);
      if (!written) result = fail(written.error());
    }
    WorkerMessage message;
    message.session_id = std::move(job->session.session_id);
    message.title = std::move(job->session.title);
    message.index = job->index;
    message.result = std::move(result);
    (void)tx.send(std::move(message));
  }
}

namespace {

std::optional<std::string> probe_blocking_text(CursorRunState state) {
  switch (state) {
    case CursorRunState::Running: return QuarantineError(ErrorKind::CursorRunning).message();
    case CursorRunState::Unknown: return QuarantineError(ErrorKind::CursorStateUnknown).message();
    case CursorRunState::NotRunning: break;
  }
  return std::nullopt;
}

// The database as the last successful item left it: every verified delete changes its size and
// time, so the next item of the same database is checked against this instead of the scan's.
struct RememberedIdentity {
  fs::path database;
  FileIdentity file;
  std::optional<FileIdentity> wal;
};

std::optional<RememberedIdentity> identity_after_item(const CursorStoreContext& context) {
  auto file = file_identity(context.database);
  if (!file) return std::nullopt;
  // An empty log counts as absent; any failure to read it too.
  auto wal = cursor_wal_identity_now(context.global_storage_root);
  return RememberedIdentity{context.database, *file, wal ? *wal : std::nullopt};
}

QStatus run_cursor_item(const BatchRequest& request, const SessionRecord& record,
                        const std::optional<ComposerIdSet>& pins, const std::vector<Manifest>& unfinished) {
  auto manifest = quarantine_cursor_session(request.store_root, record, *record.cursor, false, pins, &unfinished);
  if (!manifest) return fail(manifest.error());
  if (request.keep_copies) return {};
  // A permanent delete keeps only the entry's manifest, in state `purged`.
  auto purged = purge(request.store_root, *manifest);
  if (!purged) return fail(purged.error());
  return {};
}

QStatus run_file_item(const BatchRequest& request, const SessionRecord& record) {
  if (!request.keep_copies) return delete_file_session_permanently(record);
  auto written = quarantine_file_session(request.store_root, record);
  if (!written) return fail(written.error());
  return {};
}

}  // namespace

void run_cursor_batch(BatchRequest& request) {
  const std::size_t n = request.sessions.size();
  std::vector<ItemOutcome> items;
  items.reserve(n);
  (void)request.progress_tx.send(ProgressUpdate{"", 0, n, ProgressPhase::CheckingState});

  // Set once, it refuses every remaining item bound to Cursor's database.
  std::optional<std::string> blocking = probe_blocking_text(detect_cursor_running());
  std::optional<ComposerIdSet> pins;
  if (!blocking) {
    auto first = std::find_if(request.sessions.begin(), request.sessions.end(),
                              [](const SessionRecord& s) { return s.cursor.has_value(); });
    if (first != request.sessions.end()) {
      auto read = cursor_pinned_ids(*first->cursor);
      if (read) pins = std::move(*read);
      else blocking = read.error().message();
    }
  }
  // The store is listed once for the batch; each bound item looks there for an unfinished
  // quarantine of its composer (the entries are read again under their locks).
  std::vector<Manifest> unfinished;
  if (!blocking) unfinished = possibly_unfinished_quarantines(list_quarantine(request.store_root));

  std::optional<RememberedIdentity> remembered;
  const ProgressPhase working = request.keep_copies ? ProgressPhase::CreatingRecoveryData : ProgressPhase::CommittingDeletion;
  for (std::size_t i = 0; i < n; ++i) {
    const SessionRecord& original = request.sessions[i];
    (void)request.progress_tx.send(ProgressUpdate{original.title, i, n, working});

    SessionRecord record = original;
    const bool bound = record.cursor.has_value();
    if (bound && remembered && remembered->database == record.cursor->database) {
      record.source_identity = remembered->file;
      record.cursor->wal_identity = remembered->wal;
    }
    // Before items 33, 65, ...: Cursor may have been started meanwhile. A later "not running"
    // never lifts an earlier refusal.
    if (bound && i > 0 && i % kCursorProbeInterval == 0) {
      if (auto text = probe_blocking_text(detect_cursor_running())) blocking = std::move(text);
    }

    QStatus result;
    if (!bound) {
      result = run_file_item(request, record);
    } else if (blocking) {
      result = fail(QuarantineError::io(*blocking));
    } else {
      result = run_cursor_item(request, record, pins, unfinished);
      if (result) {
        if (auto now = identity_after_item(*record.cursor)) remembered = std::move(now);
      }
    }

    items.push_back(ItemOutcome{original.session_id, display_error(result)});
    (void)request.progress_tx.send(
        ProgressUpdate{original.title, i + 1, n, i + 1 == n ? ProgressPhase::UpdatingList : ProgressPhase::CommittingDeletion});
  }
  send_result(request, std::move(items));
}

void run_batch(BatchRequest request) {
  const bool has_cursor = std::any_of(request.sessions.begin(), request.sessions.end(),
                                      [](const SessionRecord& s) { return s.cursor.has_value(); });
  if (has_cursor) {
    run_cursor_batch(request);
    return;
  }

  const std::size_t n = request.sessions.size();
  // Each slot: the session id and the result the worker reported; empty until then.
  std::vector<std::optional<std::pair<std::string, QStatus>>> slots(n);

  if (n > 0) {
    const std::size_t workers = std::min(n, request.keep_copies ? kWorkersWithCopies : kWorkersPermanent);
    const ProgressPhase phase =
        request.keep_copies ? ProgressPhase::CreatingRecoveryData : ProgressPhase::CommittingDeletion;
    (void)request.progress_tx.send(ProgressUpdate{"", 0, n, phase});

    std::deque<BatchJob> jobs;
    for (std::size_t i = 0; i < n; ++i) jobs.push_back(BatchJob{i, request.sessions[i]});
    auto queue = std::make_shared<JobQueue>(std::move(jobs));
    auto [tx, rx] = make_channel<WorkerMessage>();

    batch_detail::WorkerBody body = g_worker_body.load();
    if (body == nullptr) body = &batch_worker;
    const bool permanent = !request.keep_copies;

    std::vector<std::jthread> threads;
    threads.reserve(workers);
    try {
      for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(body, tx, queue, request.store_root, permanent);
    } catch (...) {
      // A worker that cannot be started ends the process; no partial result is sent.
      std::abort();
    }
    // Without this the channel never closes and the loop below never ends.
    tx.reset();

    std::size_t received = 0;
    while (std::optional<WorkerMessage> message = rx.recv()) {
      if (message->index >= n) std::abort();  // a broken invariant, not a session's failure
      slots[message->index].emplace(std::move(message->session_id), std::move(message->result));
      ++received;
      // Labels follow completion order, not batch order.
      (void)request.progress_tx.send(ProgressUpdate{std::move(message->title), received, n,
                                                    received == n ? ProgressPhase::UpdatingList : phase});
    }
    for (std::jthread& thread : threads) thread.join();
  }

  std::vector<ItemOutcome> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!slots[i]) {
      items.push_back(ItemOutcome{request.sessions[i].session_id,
                                  QuarantineError::io(std::string(kBatchWorkerStopped)).message()});
    } else {
      items.push_back(ItemOutcome{slots[i]->first, display_error(slots[i]->second)});
    }
  }
  send_result(request, std::move(items));
}

}  // namespace kestrove
