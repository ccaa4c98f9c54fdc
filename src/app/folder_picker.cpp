#include "app/folder_picker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.hpp"

extern char** environ;

namespace kestrove {

std::vector<std::string> picker_argv(std::string_view program, std::string_view title,
                                     const std::optional<fs::path>& start, const fs::path& home) {
  const bool has_start = start && !start->empty();
  if (program == "kdialog") {
    return {"kdialog", "--getexistingdirectory", has_start ? start->native() : home.native(), "--title",
            std::string(title)};
  }
  std::vector<std::string> argv{"zenity", "--file-selection", "--directory", "--modal",
                                "--title=" + std::string(title)};
  if (has_start) {
    std::string s = start->native();
    if (s.back() != '/') s += '/';
    argv.push_back("--filename=" + s);
  }
  return argv;
}

std::optional<fs::path> picker_answer(int exit_status, std::string_view output) {
  if (exit_status != 0) return std::nullopt;
  if (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  if (output.empty() || output.front() != '/') return std::nullopt;
  fs::path p{std::string(output)};
  auto meta = current_platform().stat(p);
  if (!meta || !meta->is_directory()) return std::nullopt;
  return p;
}

namespace {

// One dialog process: its stdout in a pipe whose reading end never blocks.
class DialogProcess final : public FolderDialog {
 public:
  DialogProcess(std::string_view title, const std::optional<fs::path>& start) {
    // kdialog's start folder when none is given.
    const fs::path home = current_platform().home_dir().value_or(fs::path("/"));
    for (std::string_view program : {"zenity", "kdialog"}) argvs_.push_back(picker_argv(program, title, start, home));
    start_next();
  }
  DialogProcess(const DialogProcess&) = delete;
  DialogProcess& operator=(const DialogProcess&) = delete;

  ~DialogProcess() override {
    if (pid_ > 0) {
      // The window is going: the dialog goes with it, and no zombie is left behind. One that
      // ignores the polite signal is killed after a short wait, so the exit never hangs on it.
      kill(pid_, SIGTERM);
      bool gone = false;
      for (int i = 0; i < 50 && !gone; ++i) {
        gone = reap(WNOHANG);
        if (!gone) usleep(10000);
      }
      if (!gone) {
        kill(pid_, SIGKILL);
        reap(0);
      }
    }
    if (out_ >= 0) close(out_);
  }

  std::optional<FolderPick> poll() override {
    if (answer_) return answer_;
    if (pid_ <= 0) return answer_ = FolderPick::cancelled();
    drain();
    int wstatus = 0;
    pid_t got;
    while ((got = waitpid(pid_, &wstatus, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == 0) return std::nullopt;
    pid_ = -1;
    // What it wrote before it ended is in the pipe; a child of its own that keeps the pipe open
    // is not waited for.
    drain();
    close(out_);
    out_ = -1;
    const int status = got > 0 && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    // glibc's posix_spawnp can report a missing program as exit 127 of the child.
    if (status == 127 && output_.empty()) {
      start_next();
      return answer_;
    }
    auto folder = picker_answer(status, output_);
    answer_ = folder ? FolderPick::chosen(std::move(*folder)) : FolderPick::cancelled();
    return answer_;
  }

 private:
  // Starts the next program that can be started; NoDialog when none is left.
  void start_next() {
    output_.clear();
    while (next_ < argvs_.size()) {
      if (spawn(argvs_[next_++])) return;
    }
    answer_ = FolderPick::no_dialog();
  }

  // Starts argv[0] through PATH with stdin and stderr on /dev/null and stdout in the pipe.
  bool spawn(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // Only the reading end: the dialog writes as it always does.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return false;
    }
    pid_ = pid;
    out_ = fds[0];
    return true;
  }

  // Whatever the pipe holds now.
  void drain() {
    if (out_ < 0) return;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n > 0) {
        output_.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // empty for now, or the end
      }
    }
  }

  bool reap(int options) {
    int wstatus = 0;
    pid_t got;
    while ((got = waitpid(pid_, &wstatus, options)) < 0 && errno == EINTR) {
    }
    if (got == 0) return false;
    pid_ = -1;
    return true;
  }

  std::vector<std::vector<std::string>> argvs_;
  std::size_t next_ = 0;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<FolderPick> answer_;
};

}  // namespace

std::unique_ptr<FolderDialog> open_folder_dialog(std::string_view title, const std::optional<fs::path>& start) {
  return std::make_unique<DialogProcess>(title, start);
}

}  // namespace kestrove
