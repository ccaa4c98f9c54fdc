// The Cursor-running probe against fake process tables, and its replaceable seam.
#include "quarantine/cursor_probe.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/test_platform.hpp"

namespace kestrove {
namespace {

using test::TempDir;
using test::TestPlatform;

struct FakeProcess {
  std::string pid;
  std::optional<std::string> comm;  // none: no comm file (the process is gone)
  std::optional<std::string> exe;   // link target; none: no link
  std::optional<std::string> stat = std::nullopt;  // none: no stat file
  std::optional<std::string> status = std::nullopt;  // none: no status file
};

class FakeProc {
 public:
  explicit FakeProc(const std::vector<FakeProcess>& processes) {
    platform.proc = dir.path() / "proc";
    fs::create_directories(*platform.proc);
    test::write_file(*platform.proc / "self" / "comm", "cursor\n");  // not a pid: never read
    for (const auto& p : processes) {
      fs::path d = *platform.proc / p.pid;
      fs::create_directories(d);
      if (p.comm) test::write_file(d / "comm", *p.comm);
      if (p.exe) fs::create_symlink(*p.exe, d / "exe");
      if (p.stat) test::write_file(d / "stat", *p.stat);
      if (p.status) test::write_file(d / "status", *p.status);
    }
  }
  fs::path root() const { return *platform.proc; }

  TempDir dir;
  TestPlatform platform;
};

using Procs = std::vector<FakeProcess>;

struct ProbeCase {
  const char* name;
  std::vector<FakeProcess> processes;
  CursorRunState expected;
};

class CursorProbeTable : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(CursorProbeTable, ReadsCommAndExeLink) {
  FakeProc proc(GetParam().processes);
  ScopedPlatform scope(proc.platform);
  EXPECT_EQ(detect_cursor_running(), GetParam().expected);
  EXPECT_EQ(detect_cursor_running_in(proc.root()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    CursorProbe, CursorProbeTable,
    ::testing::Values(
        // No process at all (proc not mounted, an empty folder): nothing is known.
        ProbeCase{"empty_table", {}, CursorRunState::Unknown},
        ProbeCase{"only_gone_processes", {{"5", {}, {}}, {"6", {}, {}}}, CursorRunState::Unknown},
        ProbeCase{"other_processes", {{"1", "systemd\n", "/usr/lib/systemd/systemd"}, {"42", "bash\n", "/usr/bin/bash"}},
                  CursorRunState::NotRunning},
        ProbeCase{"comm_lower", {{"1", "bash\n", {}}, {"777", "cursor\n", {}}}, CursorRunState::Running},
        ProbeCase{"comm_mixed_case", {{"777", "CurSor\n", {}}}, CursorRunState::Running},
        ProbeCase{"comm_without_newline", {{"777", "cursor", {}}}, CursorRunState::Running},
        ProbeCase{"prefix_is_not_cursor", {{"777", "cursor-agent\n", "/usr/bin/cursor-agent"}}, CursorRunState::NotRunning},
        ProbeCase{"suffix_is_not_cursor", {{"777", "mycursor\n", {}}}, CursorRunState::NotRunning},
        ProbeCase{"exe_base_name", {{"900", "Main Thread\n", "/opt/Cursor/cursor"}}, CursorRunState::Running},
        ProbeCase{"exe_upper_case", {{"900", "x\n", "/tmp/.mount_Cursor/CURSOR"}}, CursorRunState::Running},
        ProbeCase{"exe_deleted", {{"900", "x\n", "/opt/Cursor/cursor (deleted)"}}, CursorRunState::Running},
        ProbeCase{"exe_folder_named_cursor", {{"900", "x\n", "/opt/cursor/app"}}, CursorRunState::NotRunning},
        ProbeCase{"gone_process_skipped", {{"5", {}, {}}, {"6", "bash\n", {}}}, CursorRunState::NotRunning},
        ProbeCase{"gone_then_cursor", {{"5", {}, {}}, {"6", "cursor\n", {}}}, CursorRunState::Running},
        // A zombie runs nothing and holds no database, whichever name shows it. (Without a stat
        // file, as in the cases above, nothing proves a zombie.)
        ProbeCase{"zombie_by_comm",
                  {{"1", "bash\n", {}, "1 (bash) S 0 1 1"},
                   {"777", "cursor\n", {}, "777 (cursor) Z 1 777 777 0 -1", "Name:\tcursor\nState:\tZ (zombie)\nThreads:\t1\n"}},
                  CursorRunState::NotRunning},
        ProbeCase{"zombie_by_exe",
                  {{"900", "Main Thread\n", "/opt/Cursor/cursor", "900 (Main Thread) Z 1 900", "State:\tZ\nThreads: 1\nCpus:\t1\n"}},
                  CursorRunState::NotRunning},
        // The state follows the last ')': a name may hold ") Z (".
        ProbeCase{"live_with_a_name_like_a_zombie",
                  {{"900", "x) Z (y\n", "/opt/Cursor/cursor", "900 (x) Z (y) S 1", "Threads:\t1\n"}}, CursorRunState::Running},
        // Its first thread ended, the others still run: Z in stat, and the process still works.
        ProbeCase{"first_thread_ended_others_run",
                  {{"777", "cursor\n", {}, "777 (cursor) Z 1 777", "State:\tZ (zombie)\nThreads:\t31\n"}},
                  CursorRunState::Running},
        // Without a thread count to read, nothing proves that no thread runs.
        ProbeCase{"zombie_without_status", {{"777", "cursor\n", {}, "777 (cursor) Z 1 777"}}, CursorRunState::Running},
        ProbeCase{"zombie_with_an_unreadable_count",
                  {{"777", "cursor\n", {}, "777 (cursor) Z 1 777", "State:\tZ\nThreads:\t1x\n"}}, CursorRunState::Running},
        ProbeCase{"zombie_with_a_count_cut_off",
                  {{"777", "cursor\n", {}, "777 (cursor) Z 1 777", "State:\tZ\nThreads:\t1"}}, CursorRunState::Running}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CursorProbe, DoubtIsUnknown) {
  {
    TestPlatform platform;  // proc root that does not exist
    ScopedPlatform scope(platform);
    EXPECT_EQ(detect_cursor_running(), CursorRunState::Unknown);
  }
  {
    FakeProc proc(Procs{{"1", "bash\n", {}}});
    proc.platform.fail_nth(PlatformOp::ListDir, 1, EIO);
    ScopedPlatform scope(proc.platform);
    EXPECT_EQ(detect_cursor_running(), CursorRunState::Unknown);
  }
  {
    // A comm that exists but cannot be read (hidepid, a security module) is doubt, not "gone".
    FakeProc proc(Procs{{"1", "bash\n", {}}, {"2", "sshd\n", {}}});
    proc.platform.fault = [](PlatformOp op, const fs::path& first, const fs::path&) {
      return op == PlatformOp::Open && first.filename() == "comm" && first.parent_path().filename() == "2" ? EACCES : 0;
    };
    ScopedPlatform scope(proc.platform);
    EXPECT_EQ(detect_cursor_running(), CursorRunState::Unknown);
  }
  {
    FakeProc proc(Procs{{"1", "bash\n", {}}});
    proc.platform.fail_nth(PlatformOp::Read, 1, EIO);
    ScopedPlatform scope(proc.platform);
    EXPECT_EQ(detect_cursor_running(), CursorRunState::Unknown);
  }
}

TEST(CursorProbe, CertainAnswersOutrankDoubt) {
  // Cursor found is Running even when another process could not be read; a comm that vanished
  // (ESRCH while reading) is no doubt at all.
  FakeProc proc(Procs{{"1", "bash\n", {}}, {"2", "cursor\n", {}}});
  proc.platform.fault = [](PlatformOp op, const fs::path& first, const fs::path&) {
    return op == PlatformOp::Open && first.parent_path().filename() == "1" ? EACCES : 0;
  };
  ScopedPlatform scope(proc.platform);
  EXPECT_EQ(detect_cursor_running(), CursorRunState::Running);

  FakeProc gone(Procs{{"1", "bash\n", {}}, {"2", "bash\n", {}}});
  gone.platform.fail_nth(PlatformOp::Read, 1, ESRCH);
  ScopedPlatform scope2(gone.platform);
  EXPECT_EQ(detect_cursor_running(), CursorRunState::NotRunning);
}

TEST(CursorProbe, UnreadableExeLinkIsIgnored) {
  FakeProc proc(Procs{{"1", "bash\n", "/opt/Cursor/cursor"}});
  proc.platform.fault = [](PlatformOp op, const fs::path&, const fs::path&) {
    return op == PlatformOp::Readlink ? EACCES : 0;
  };
  ScopedPlatform scope(proc.platform);
  EXPECT_EQ(detect_cursor_running(), CursorRunState::NotRunning);
}

// A child of this test named like Cursor (its comm, in another case) is seen in the real process
// table; once it has ended, as a zombie and once reaped, the table is read to a certain answer.
TEST(CursorProbe, RealProcessTableShowsAChildNamedCursor) {
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls here: the parent has threads.
    ::close(ready[0]);
    ::close(hold[1]);
    ::prctl(PR_SET_NAME, "Cursor", 0, 0, 0);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(hold[0], &c, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  struct Reap {
    pid_t pid;
    int hold;
    ~Reap() {
      if (hold >= 0) ::close(hold);
      int status = 0;
      if (pid > 0) ::waitpid(pid, &status, 0);
    }
  } child{pid, hold[1]};
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  EXPECT_EQ(detect_cursor_running_in("/proc"), CursorRunState::Running);

  ::close(child.hold);
  child.hold = -1;
  // Ended but not reaped: a zombie named Cursor, which the table answers for as it does once the
  // zombie is gone.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  const CursorRunState with_zombie = detect_cursor_running_in("/proc");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  child.pid = -1;
  const CursorRunState reaped = detect_cursor_running_in("/proc");
  EXPECT_NE(reaped, CursorRunState::Unknown);
  EXPECT_EQ(with_zombie, reaped);
}

TEST(CursorProbe, InstalledProbeIsCountedAndScriptedThenRestored) {
  FakeProc proc(Procs{{"1", "cursor\n", {}}});
  ScopedPlatform scope(proc.platform);
  int calls = 0;
  std::vector<CursorRunState> script = {CursorRunState::NotRunning, CursorRunState::Unknown};
  {
    ScopedCursorProbe probe([&] { return script[static_cast<std::size_t>(calls++) % script.size()]; });
    EXPECT_EQ(detect_cursor_running(), CursorRunState::NotRunning);
    EXPECT_EQ(detect_cursor_running(), CursorRunState::Unknown);
    {
      ScopedCursorProbe inner([] { return CursorRunState::Running; });
      EXPECT_EQ(detect_cursor_running(), CursorRunState::Running);
    }
    EXPECT_EQ(detect_cursor_running(), CursorRunState::NotRunning);
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(detect_cursor_running(), CursorRunState::Running);  // the fake table again
}

}  // namespace
}  // namespace kestrove
