#pragma once
// The batch runner: one confirmed delete of one or more sessions, run on a coordinator thread of
// its own. Session files are handed to worker threads that share one job queue; a batch holding a
// session bound to Cursor's database runs item by item on the coordinator instead. Everything the
// runner produces leaves through the request's two senders: progress messages, then exactly one
// `OperationResult` with one outcome per session in batch order.
//
// Threads: `run_batch` is the body of the (detached) coordinator thread; its workers end before it
// sends the result. Items already done stay done: there is no rollback across items.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarantine/channel.hpp"
#include "quarantine/errors.hpp"
#include "quarantine/session.hpp"

namespace kestrove {

// One byte; the progress window shows the phase's text.
enum class ProgressPhase : std::uint8_t {
  CheckingState = 0,
  CreatingRecoveryData = 1,
  CommittingDeletion = 2,
  UpdatingList = 3,
};
inline constexpr std::size_t kProgressPhaseCount = 4;

// "正在检查运行状态和锁定会话…", "正在创建恢复数据…", "正在提交删除事务…", "正在更新列表…".
std::string_view progress_phase_text(ProgressPhase phase);

// Coordinator to window; only the latest one counts.
struct ProgressUpdate {
  std::string label;  // title of the session being processed or just finished; empty before the first
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  ProgressPhase phase = ProgressPhase::CheckingState;
  friend bool operator==(const ProgressUpdate&, const ProgressUpdate&) = default;
};

struct ItemOutcome {
  std::string session_id;
  std::optional<std::string> error;  // none on success, else the error's display text
  friend bool operator==(const ItemOutcome&, const ItemOutcome&) = default;
};

// Coordinator to window, exactly once per batch.
struct OperationResult {
  std::vector<ItemOutcome> items;  // one per session of the request, in batch order
  bool recoverable = false;        // the request's keep_copies
  AgentSource source = AgentSource::Codex;
  friend bool operator==(const OperationResult&, const OperationResult&) = default;
};

struct BatchRequest {
  Sender<ProgressUpdate> progress_tx;
  Sender<OperationResult> result_tx;
  std::vector<SessionRecord> sessions;  // in the order the confirmation collected them
  fs::path store_root;                  // the folder whose "quarantine" receives new entries
  bool keep_copies = true;              // false: delete permanently
  AgentSource source = AgentSource::Codex;
};

// One queued item of a worker batch.
struct BatchJob {
  std::size_t index = 0;  // position in BatchRequest::sessions
  SessionRecord session;
};

// The jobs of one worker batch in batch order. Its mutex is held only while one job is taken.
class JobQueue {
 public:
  explicit JobQueue(std::deque<BatchJob> jobs) : jobs_(std::move(jobs)) {}
  // The job at the front, or none when the queue is empty.
  std::optional<BatchJob> take_front();

 private:
  std::mutex mu_;
  std::deque<BatchJob> jobs_;
};

// One finished job, worker to coordinator.
struct WorkerMessage {
  std::string session_id;
  std::string title;
  std::size_t index = 0;
  QStatus result;
};

// The text of a slot no worker filled.
inline constexpr std::string_view kBatchWorkerStopped = "batch worker stopped unexpectedly";
// A Cursor batch asks again whether Cursor runs before every this many further bound items.
inline constexpr std::size_t kCursorProbeInterval = 32;

// The coordinator's body; returns nothing, everything leaves through the request's senders.
// Aborts the process when a worker thread cannot be started (no partial result is sent).
void run_batch(BatchRequest request);

// The body of one worker thread: takes jobs from the front of the queue until it is empty,
// quarantining each session into `store_root` (or deleting it when `permanent`), and sends one
// message per job. A failed job does not stop the loop.
void batch_worker(Sender<WorkerMessage> tx, std::shared_ptr<JobQueue> queue, fs::path store_root, bool permanent);

// The batch of a request that holds a Cursor-bound session, item after item on the coordinator
// thread, no workers: progress {"", 0, n, CheckingState}; the Cursor probe (Running or Unknown
// refuses every bound item with its text; the pins are then not read); the pins read once, from
// the first bound session's binding (a failure refuses every bound item with its text); the store
// listed once, for the unfinished quarantines each bound item looks for (quarantine_cursor_session);
// then per item {title, i-1, n, CreatingRecoveryData or CommittingDeletion}, the probe again
// before bound items 33, 65, ..., the item (a session file as in a worker batch; a bound one through
// quarantine_cursor_session, and purge at once when no copies are kept), and {title, i, n,
// CommittingDeletion, UpdatingList for the last}. After each bound item that succeeded, the
// database's identity and its log's are read again and given to the next item of the same
// database in place of the scan's (its verified delete changed them). Then the one result.
void run_cursor_batch(BatchRequest& request);

namespace batch_detail {
// The worker body used by `run_batch`; tests replace it to stand for a worker that ends without
// finishing its job. Set before starting a batch, never while one runs.
using WorkerBody = void (*)(Sender<WorkerMessage>, std::shared_ptr<JobQueue>, fs::path, bool);
void set_worker_body(WorkerBody body);  // nullptr restores batch_worker
}  // namespace batch_detail

}  // namespace kestrove
