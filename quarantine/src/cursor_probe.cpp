#include "quarantine/cursor_probe.hpp"

#include <cerrno>
#include <mutex>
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

// The comm text without its final line feed; a process's comm is at most 16 bytes, so a small
// bounded read suffices.
SysResult<std::string> read_comm(const fs::path& path) {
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
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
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
    if (!comm) {
      if (!process_gone(comm.error().code)) doubt = true;
    } else if (is_cursor_name(*comm)) {
      return CursorRunState::Running;
    } else {
      any_read = true;
    }
    // Another user's exe link cannot be read; that only means no match by this name.
    auto exe = p.readlink(pid_dir / "exe");
    if (exe && is_cursor_name(exe_base_name(*exe))) return CursorRunState::Running;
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
