#include "quarantine/cursor_probe.hpp"

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove {

namespace {

// The names Cursor's Linux builds run under (the .deb and the AppImage both start "cursor").
constexpr std::string_view kCursorProcessNames[] = {"cursor"};

std::mutex& probe_mutex() {
  static std::mutex mu;
  return mu;
}

CursorProbe& installed_probe() {
  static CursorProbe probe;
  return probe;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_cursor_name(std::string_view name) {
  for (std::string_view candidate : kCursorProcessNames) {
    if (ascii_iequals(name, candidate)) return true;
  }
  return false;
}

bool all_digits(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ENOENT/ESRCH: the process ended between the listing and the read.
bool process_gone(int code) { return code == ENOENT || code == ESRCH; }

// A small proc file whole (comm is at most 16 bytes, stat a few hundred), the read bounded.
SysResult<std::string> read_proc_text(const fs::path& path) {
  Platform& p = current_platform();
  auto fd = p.open_file(path, OpenMode::Read);
  if (!fd) return unexpected(fd.error());
  std::string text;
  char buffer[256];
  SysError failure{};
  bool failed = false;
  while (text.size() < 4096) {
    auto n = p.read(*fd, buffer, sizeof buffer);
    if (!n) {
      failure = n.error();
      failed = true;
      break;
    }
    if (*n == 0) break;
    text.append(buffer, *n);
  }
  (void)p.close(*fd);
  if (failed) return unexpected(failure);
  return text;
}

// The comm text without its final line feed.
SysResult<std::string> read_comm(const fs::path& path) {
  auto text = read_proc_text(path);
  if (text && !text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

// The value of the "Threads:" line of a status text; none when it has none or it is not a count.
std::optional<unsigned long> thread_count(const std::string& status) {
  constexpr std::string_view kKey = "\nThreads:";
  auto at = status.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + kKey.size();
  while (i < status.size() && (status[i] == '\t' || status[i] == ' ')) ++i;
  unsigned long count = 0;
  const std::size_t first = i;
  for (; i < status.size() && status[i] >= '0' && status[i] <= '9' && i - first < 9; ++i) count = count * 10 + (status[i] - '0');
  // A count cut off by the end of the read is no count.
  if (i == first || i >= status.size() || status[i] != '\n') return std::nullopt;
  return count;
}

// A zombie runs no code and holds no file: it only waits to be reaped. Its stat shows state Z (the
// field after the name in parentheses, which may itself hold ')'), but so does a process whose
// first thread ended while others still run: only a single thread left counts, as its status
// says. A stat or status that cannot be read or understood proves nothing, so the process counts
// as live.
bool is_zombie(const fs::path& pid_dir) {
  auto stat = read_proc_text(pid_dir / "stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 1] != ' ' || (*stat)[close + 2] != 'Z') {
    return false;
  }
  auto status = read_proc_text(pid_dir / "status");
  if (!status) return false;
  auto threads = thread_count(*status);
  return threads && *threads == 1;
}

// The base name of the exe link with a trailing " (deleted)" removed.
std::string exe_base_name(const fs::path& target) {
  std::string text = target.native();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.size() >= kDeleted.size() && std::string_view(text).substr(text.size() - kDeleted.size()) == kDeleted) {
    text.resize(text.size() - kDeleted.size());
  }
  auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

}  // namespace

CursorRunState detect_cursor_running_in(const fs::path& proc_root) {
  Platform& p = current_platform();
  auto entries = p.list_dir(proc_root);
  if (!entries) return CursorRunState::Unknown;
  bool doubt = false;
  // A real process table always lists at least the caller; one without any readable process (an
  // empty folder where proc is not mounted) says nothing about Cursor.
  bool any_read = false;
  for (const DirEntry& entry : *entries) {
    if (!all_digits(entry.name)) continue;
    const fs::path pid_dir = proc_root / entry.name;
    auto comm = read_comm(pid_dir / "comm");
    bool named_cursor = false;
    if (!comm) {
      if (!process_gone(comm.error().code)) doubt = true;
    } else {
      any_read = true;
      named_cursor = is_cursor_name(*comm);
    }
    if (!named_cursor) {
      // Another user's exe link cannot be read; that only means no match by this name.
      auto exe = p.readlink(pid_dir / "exe");
      named_cursor = exe && is_cursor_name(exe_base_name(*exe));
    }
    // Only a process named Cursor is looked at further.
    if (named_cursor && !is_zombie(pid_dir)) return CursorRunState::Running;
  }
  return doubt || !any_read ? CursorRunState::Unknown : CursorRunState::NotRunning;
}

CursorRunState detect_cursor_running() {
  CursorProbe probe;
  {
    std::lock_guard lock(probe_mutex());
    probe = installed_probe();
  }
  if (probe) return probe();
  return detect_cursor_running_in(current_platform().proc_root());
}

CursorProbe set_cursor_probe(CursorProbe probe) {
  std::lock_guard lock(probe_mutex());
  CursorProbe previous = std::move(installed_probe());
  installed_probe() = std::move(probe);
  return previous;
}

}  // namespace kestrove
