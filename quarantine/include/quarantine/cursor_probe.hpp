#pragma once
// Whether Cursor is running. Cursor's database and transcript folders are changed only while it is
// not; any doubt is `Unknown`, which every caller treats as a refusal.
//
// On Linux the process table is read from the platform's proc folder (no child process, nothing to
// hang on). Tests replace the probe for the process with `ScopedCursorProbe` to count calls and
// script answers.
#include <cstdint>
#include <functional>

#include "platform/platform.hpp"

namespace kestrove {

enum class CursorRunState : std::uint8_t { NotRunning = 0, Running = 1, Unknown = 2 };

// The installed probe when there is one, else `detect_cursor_running_in(current_platform().proc_root())`.
CursorRunState detect_cursor_running();

// Reads a proc folder through the current platform: Running when a process's comm, or the base name
// of its exe link (a trailing " (deleted)" removed), equals "cursor" ignoring ASCII case, unless
// its stat shows a zombie (state Z: it runs no code and holds no database); Unknown
// when the folder cannot be listed, lists no process whose comm could be read, or a process's
// comm cannot be read for any reason but the process being gone; NotRunning otherwise. A failing
// exe link is ignored.
CursorRunState detect_cursor_running_in(const fs::path& proc_root);

// Replaces the probe for the whole process; an empty function restores the proc reading. Returns
// the probe that was installed before.
using CursorProbe = std::function<CursorRunState()>;
CursorProbe set_cursor_probe(CursorProbe probe);

// Installs a probe for the lifetime of the object.
class ScopedCursorProbe {
 public:
  explicit ScopedCursorProbe(CursorProbe probe) : previous_(set_cursor_probe(std::move(probe))) {}
  ~ScopedCursorProbe() { set_cursor_probe(std::move(previous_)); }
  ScopedCursorProbe(const ScopedCursorProbe&) = delete;
  ScopedCursorProbe& operator=(const ScopedCursorProbe&) = delete;

 private:
  CursorProbe previous_;
};

}  // namespace kestrove
