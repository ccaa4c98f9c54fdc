// bench/frame: time from exec to the first presented frame of the real program.
//   kestrove_bench_frame store DIR N     writes N store entries below DIR
//   kestrove_bench_frame drive RUNS ARGS  runs the child RUNS times, prints each and the median
//   kestrove_bench_frame child ARGS       the program itself; prints the monotonic time of the
//                                         end of each start-up phase and ends after the first
//                                         presented frame
//   kestrove_bench_frame table N FRAMES DATA_DIR [selected]
//                                         headless frames of the real views over N sessions with a
//                                         search text; prints "frame_<N/1000>k_ms <median>". With
//                                         "selected": no search text, every actionable session
//                                         selected and the delete confirmation open; prints
//                                         "frame_<N/1000>k_selected_ms <median>"
//   kestrove_bench_frame rebuild N RUNS   in a hidden window: the real atlas, then one growth by
//                                         N new characters, rebuild and upload; prints
//                                         "atlas_rebuild_<N>_ms <median>"
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <fmt/format.h>

#include "gui/font_growth.hpp"
#include "gui/gui_setup.hpp"
#include "app/main_app.hpp"
#include "gui/window_runner.hpp"
#include "quarantine/manifest.hpp"

extern char** environ;

namespace {

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int store(const char* dir, int n) {
  using namespace kestrove;
  for (int i = 0; i < n; ++i) {
    Manifest m;
    auto id = new_operation_id();
    if (!id) return 1;
    m.operation_id = *id;
    m.created_at = UtcTime{1700000000 + i, 0};
    m.state = ManifestState::Quarantined;
    m.agent = static_cast<AgentSource>(i % 2);
    m.session_id = "019c9612-a22c-77d3-a924-" + std::to_string(100000000000LL + i);
    m.title = "整理 CSV 导入脚本 " + std::to_string(i);
    m.project_label = "app";
    m.source = "/home/ana/.claude/projects/app/" + m.session_id + ".jsonl";
    m.allowed_root = "/home/ana/.claude/projects";
    m.bytes = 4096;
    m.blake3 = std::string(64, '0');
    m.payload = std::string(kFilePayloadName);
    fs::path entry = entry_folder(dir, m.operation_id);
    std::error_code ec;
    fs::create_directories(entry, ec);
    if (ec || !write_manifest(entry, m)) return 1;
  }
  return 0;
}

int drive(int runs, int argc, char** argv) {
  std::vector<double> ms;
  std::vector<std::pair<std::string, std::vector<double>>> phases;  // time since exec
  for (int r = 0; r < runs; ++r) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    std::vector<char*> args{const_cast<char*>("/proc/self/exe"), const_cast<char*>("child")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    long long start = monotonic_ns();
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return 1;
    self[len] = 0;
    args[0] = self;
    if (posix_spawn(&pid, self, &actions, nullptr, args.data(), environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Lines "NAME NS": the start-up phases in order, the last one "present".
    std::vector<std::pair<std::string, long long>> marks;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t nl = out.find('\n', pos);
      if (nl == std::string::npos) nl = out.size();
      std::string line = out.substr(pos, nl - pos);
      pos = nl + 1;
      std::size_t sp = line.find(' ');
      if (sp != std::string::npos) marks.emplace_back(line.substr(0, sp), std::atoll(line.c_str() + sp + 1));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || marks.empty() || marks.back().first != "present") {
      std::fprintf(stderr, "frame: run %d failed (status %d): %s\n", r, status, out.c_str());
      return 1;
    }
    double t = static_cast<double>(marks.back().second - start) / 1e6;
    std::printf("run %d: %.1f ms\n", r + 1, t);
    ms.push_back(t);
    // The font phases run on their own thread, so marks are kept by name, as time since exec.
    for (const auto& [name, ns] : marks) {
      auto it = std::find_if(phases.begin(), phases.end(), [&](const auto& p) { return p.first == name; });
      if (it == phases.end()) it = phases.insert(phases.end(), {name, {}});
      it->second.push_back(static_cast<double>(ns - start) / 1e6);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (const auto& [name, values] : phases)
    std::printf("phase %-13s ends at %7.1f ms (median)\n", name.c_str(), median(values));
  std::sort(ms.begin(), ms.end());
  std::printf("first_frame_ms %.0f\n", ms[ms.size() / 2]);
  return 0;
}

// The views with the real font and theme on a headless context: the tables, rows and badges
// as the window draws them, without GL.
int table(int n, int frames, const char* data_dir, bool selected) {
  using namespace kestrove;
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1280, 760);
  io.DeltaTime = 1.0f / 60.0f;
  install_cjk_font(cjk_font_candidates());
  install_theme_and_style();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);

  AppServices services;
  services.scan_source = [](AgentSource) { return ScanOutput{}; };
  services.list_quarantine = [](const fs::path&) { return std::vector<Manifest>{}; };
  services.spawn_detached = [](std::function<void()>) -> std::optional<std::string> { return std::nullopt; };
  services.now = [] { return std::chrono::steady_clock::now(); };
  MainApp app(services, nullptr, fs::path(data_dir), false, std::nullopt, false, {"kestrove"});
  app.scanning.clear();
  app.scanned.insert(AgentSource::Codex);
  const char* titles[] = {"整理 CSV 导入脚本", "Refactor the settings loader", "为登录页面添加单元测试", "Fix flaky CI test"};
  for (int i = 0; i < n; ++i) {
    SessionRecord r;
    r.agent = AgentSource::Codex;
    r.session_id = fmt::format("019c9612-a22c-77d3-a924-{:012}", i);
    r.title = fmt::format("{} {}", titles[i % 4], i);
    r.project_label = i % 3 ? "app" : "kestrove";
    r.project_path = fs::path(fmt::format("/home/ana/src/{}", r.project_label));
    r.exclusive = true;
    r.pinned = i % 50 == 0;
    r.protection = i % 7 == 0 ? ProtectionState::Active : ProtectionState::Ready;
    r.bytes = 1000 + static_cast<std::uint64_t>(i);
    r.last_activity = 134000000000000000LL - static_cast<std::int64_t>(i) * 600000000LL;
    app.sessions.push_back(std::move(r));
  }
  if (selected) {
    for (const auto& r : app.sessions)
      if (is_actionable(r)) app.selected.insert(r.session_id);
    app.show_delete_confirm = true;
  } else {
    app.search = "csv";
  }
  std::vector<double> ms;
  for (int f = 0; f < frames + 5; ++f) {
    const long long t0 = monotonic_ns();
    ImGui::NewFrame();
    FrameInput in;
    FrameOutput out;
    app.on_frame(in, out);
    ImGui::Render();
    const long long t1 = monotonic_ns();
    if (f >= 5) ms.push_back(static_cast<double>(t1 - t0) / 1e6);  // the first frames lay windows out
  }
  std::sort(ms.begin(), ms.end());
  std::printf("frame_%dk%s_ms %.2f\n", n / 1000, selected ? "_selected" : "", ms[ms.size() / 2]);
  ImGui::DestroyContext();
  return 0;
}

// Hangul syllables: the CJK font holds them all and the start-up ranges none, so every one is
// rasterised into both data sizes. Each run starts from a fresh start-up atlas.
int rebuild(int n, int runs) {
  using namespace kestrove;
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* window = glfwCreateWindow(640, 480, "bench", nullptr, nullptr);
  if (!window) return 1;
  glfwMakeContextCurrent(window);
  GLint max_texture = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
  std::string text;
  for (int i = 0; i < n; ++i) {
    const unsigned c = 0xAC00 + static_cast<unsigned>(i);
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  std::vector<double> ms;
  int width = 0, height = 0, before_w = 0, before_h = 0;
  for (int r = 0; r < runs; ++r) {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplOpenGL3_Init("#version 130");
    if (!install_cjk_font(cjk_font_candidates())) {
      std::fprintf(stderr, "rebuild: no CJK font\n");
      return 1;
    }
    ImGui_ImplOpenGL3_CreateFontsTexture();
    before_w = ImGui::GetIO().Fonts->TexWidth;
    before_h = ImGui::GetIO().Fonts->TexHeight;
    FontGrowth growth;
    GlyphRequests requests;
    GlyphWish wish;
    wish.add(text);
    wish.add(text, true);
    requests.add(wish);
    const long long t0 = monotonic_ns();
    const bool grown = growth.grow(requests, max_texture, [] {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    });
    glFinish();
    const long long t1 = monotonic_ns();
    if (!grown) return 1;
    ms.push_back(static_cast<double>(t1 - t0) / 1e6);
    width = ImGui::GetIO().Fonts->TexWidth;
    height = ImGui::GetIO().Fonts->TexHeight;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext();
  }
  glfwDestroyWindow(window);
  glfwTerminate();
  std::sort(ms.begin(), ms.end());
  std::printf("atlas %dx%d before, %dx%d after (GL limit %d)\n", before_w, before_h, width, height, max_texture);
  std::printf("atlas_rebuild_%d_ms %.0f\n", n, ms[ms.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "store") == 0) return store(argv[2], std::atoi(argv[3]));
  if (argc >= 5 && std::strcmp(argv[1], "table") == 0)
    return table(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argc >= 6 && std::strcmp(argv[5], "selected") == 0);
  if (argc >= 4 && std::strcmp(argv[1], "rebuild") == 0) return rebuild(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "drive") == 0) return drive(std::atoi(argv[2]), argc - 3, argv + 3);
  if (argc >= 2 && std::strcmp(argv[1], "child") == 0) {
    kestrove::RunnerHooks hooks;
    // Each start-up phase's end; "present" (the first presented frame) comes last.
    hooks.phase = [](const char* name) { std::printf("%s %lld\n", name, monotonic_ns()); };
    hooks.after_first_present = [] {
      std::fflush(stdout);
      std::_Exit(0);
    };
    // argv[1] stands in for the program path.
    return kestrove::run_main(argc - 1, argv + 1, hooks);
  }
  std::fprintf(stderr, "usage: kestrove_bench_frame store DIR N | drive RUNS ARGS... | child ARGS... | table N FRAMES DATA_DIR [selected] | rebuild N RUNS\n");
  return 2;
}
