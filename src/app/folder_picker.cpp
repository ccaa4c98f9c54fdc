#include "app/folder_picker.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

enum class Run { NotFound, Done };

// Starts argv[0] through PATH with stdin and stderr on /dev/null and stdout in a pipe, reads to
// the end and waits. NotFound when the program could not be started.
Run run_dialog(const std::vector<std::string>& argv, int& status, std::string& output) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Run::NotFound;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Run::NotFound;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // glibc's posix_spawnp reports a missing program as exit 127 of the child.
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 127 && output.empty()) return Run::NotFound;
  status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return Run::Done;
}

}  // namespace

FolderPick pick_folder_with_dialog(std::string_view title, const std::optional<fs::path>& start) {
  const char* home_env = std::getenv("HOME");
  fs::path home = home_env ? fs::path(home_env) : fs::path("/");
  for (std::string_view program : {"zenity", "kdialog"}) {
    int status = -1;
    std::string output;
    if (run_dialog(picker_argv(program, title, start, home), status, output) == Run::NotFound) continue;
    auto folder = picker_answer(status, output);
    return folder ? FolderPick::chosen(std::move(*folder)) : FolderPick::cancelled();
  }
  return FolderPick::no_dialog();
}

}  // namespace kestrove
