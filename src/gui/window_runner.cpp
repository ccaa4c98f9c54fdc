#include "gui/window_runner.hpp"


#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/frame_pacer.hpp"
#include "gui/gui_setup.hpp"

namespace kestrove {

namespace {

std::string g_glfw_error;

void record_glfw_error(int code, const char* description) {
  g_glfw_error = fmt::format("GLFW error {}: {}", code, description ? description : "");
}

std::string framework_error(const char* what) {
  return g_glfw_error.empty() ? std::string(what) : g_glfw_error;
}

// The framebuffer-object calls of OpenGL 3, looked up through GLFW.
struct FboCalls {
  PFNGLGENFRAMEBUFFERSPROC gen_framebuffers = nullptr;
  PFNGLBINDFRAMEBUFFERPROC bind_framebuffer = nullptr;
  PFNGLDELETEFRAMEBUFFERSPROC delete_framebuffers = nullptr;
  PFNGLGENRENDERBUFFERSPROC gen_renderbuffers = nullptr;
  PFNGLBINDRENDERBUFFERPROC bind_renderbuffer = nullptr;
  PFNGLDELETERENDERBUFFERSPROC delete_renderbuffers = nullptr;
  PFNGLRENDERBUFFERSTORAGEPROC renderbuffer_storage = nullptr;
  PFNGLFRAMEBUFFERRENDERBUFFERPROC framebuffer_renderbuffer = nullptr;
  PFNGLCHECKFRAMEBUFFERSTATUSPROC check_status = nullptr;

  bool load() {
    gen_framebuffers = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(glfwGetProcAddress("glGenFramebuffers"));
    bind_framebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(glfwGetProcAddress("glBindFramebuffer"));
    delete_framebuffers = reinterpret_cast<PFNGLDELETEFRAMEBUFFERSPROC>(glfwGetProcAddress("glDeleteFramebuffers"));
    gen_renderbuffers = reinterpret_cast<PFNGLGENRENDERBUFFERSPROC>(glfwGetProcAddress("glGenRenderbuffers"));
    bind_renderbuffer = reinterpret_cast<PFNGLBINDRENDERBUFFERPROC>(glfwGetProcAddress("glBindRenderbuffer"));
    delete_renderbuffers = reinterpret_cast<PFNGLDELETERENDERBUFFERSPROC>(glfwGetProcAddress("glDeleteRenderbuffers"));
    renderbuffer_storage = reinterpret_cast<PFNGLRENDERBUFFERSTORAGEPROC>(glfwGetProcAddress("glRenderbufferStorage"));
    framebuffer_renderbuffer =
        reinterpret_cast<PFNGLFRAMEBUFFERRENDERBUFFERPROC>(glfwGetProcAddress("glFramebufferRenderbuffer"));
    check_status = reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSPROC>(glfwGetProcAddress("glCheckFramebufferStatus"));
    return gen_framebuffers && bind_framebuffer && delete_framebuffers && gen_renderbuffers && bind_renderbuffer &&
           delete_renderbuffers && renderbuffer_storage && framebuffer_renderbuffer && check_status;
  }
};

constexpr float kClear[4] = {0xFA / 255.0f, 0xFB / 255.0f, 0xFC / 255.0f, 1.0f};

void render_draw_data(ImDrawData* data, int width, int height) {
  glViewport(0, 0, width, height);
  glClearColor(kClear[0], kClear[1], kClear[2], kClear[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(data);
}

// Renders the frame's draw data once more into an RGBA8 framebuffer object and reads it back,
// top row first. An empty image when the framebuffer cannot be made.
Image capture(const FboCalls& gl, ImDrawData* data, int width, int height) {
  Image image;
  if (width <= 0 || height <= 0) return image;
  GLuint fbo = 0, rbo = 0;
  gl.gen_framebuffers(1, &fbo);
  gl.bind_framebuffer(GL_FRAMEBUFFER, fbo);
  gl.gen_renderbuffers(1, &rbo);
  gl.bind_renderbuffer(GL_RENDERBUFFER, rbo);
  gl.renderbuffer_storage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  gl.framebuffer_renderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo);
  if (gl.check_status(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
    render_draw_data(data, width, height);
    std::vector<std::uint8_t> bottom_up(static_cast<std::size_t>(width) * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
    image.width = static_cast<std::size_t>(width);
    image.height = static_cast<std::size_t>(height);
    image.rgba.resize(bottom_up.size());
    const std::size_t row = image.width * 4;
    for (std::size_t y = 0; y < image.height; ++y)
      std::copy_n(bottom_up.data() + (image.height - 1 - y) * row, row, image.rgba.data() + y * row);
  }
  gl.bind_framebuffer(GL_FRAMEBUFFER, 0);
  gl.delete_renderbuffers(1, &rbo);
  gl.delete_framebuffers(1, &fbo);
  return image;
}

}  // namespace

std::optional<std::string> run_window(const WindowOptions& options, const AppCreator& create,
                                      const RunnerHooks& hooks) {
  auto phase = [&](const char* name) {
    if (hooks.phase) hooks.phase(name);
  };
  // The font atlas is built while the window system starts and the window opens (it is most of
  // the start-up time); it must be done before the ImGui context exists (ImGui's allocation
  // counter is not thread-safe).
  std::future<BuiltAtlas> font_build;
  try {
    font_build = std::async(std::launch::async, [phase = hooks.phase] { return build_cjk_atlas(phase); });
  } catch (const std::system_error&) {
    // No thread: the application builds it itself.
  }
  glfwSetErrorCallback(record_glfw_error);
  if (!glfwInit()) return framework_error("the window system could not be initialised");
  phase("glfw_init");
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "Kestrove");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "Kestrove");
  // GLFW 3.3 has no position hint: create hidden, move, then show.
  if (options.position) glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(options.width, options.height, "Kestrove", nullptr, nullptr);
  if (!window) return framework_error("the window could not be created");
  phase("window");
  glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (options.position) {
    // The position is the outer one; GLFW places the content area, inside the frame.
    int left = 0, top = 0;
    glfwGetWindowFrameSize(window, &left, &top, nullptr, nullptr);
    glfwSetWindowPos(window, options.position->first + left, options.position->second + top);
    glfwShowWindow(window);
  }
  glfwMakeContextCurrent(window);
  FboCalls fbo;
  const bool can_capture = fbo.load();

  std::optional<BuiltAtlas> fonts;
  if (font_build.valid()) fonts = font_build.get();
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the program writes only the settings, the store and the screenshot
  io.LogFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  phase("gl_context");

  std::function<BuiltAtlas()> take_fonts;
  if (fonts) take_fonts = [&fonts] { return std::move(*fonts); };
  auto glyphs = std::make_shared<GlyphRequests>();
  std::unique_ptr<MainApp> app = create([] { glfwPostEmptyEvent(); }, take_fonts, glyphs);
  phase("app");
  FontGrowth growth;  // the atlas is installed now
  GLint max_texture = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
  auto upload_fonts = [] {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  };

  bool close_pending = false;
  int capture_countdown = 0;  // frames still to render before the capture
  std::vector<Image> pending_images;
  FramePacer pacer;
  bool presented = false;
  using clock = std::chrono::steady_clock;

  for (;;) {
    // The last frame's draw data has been rendered; the next one is not begun. The first frame
    // is not held back: the list it shows is still loading.
    if (presented) growth.grow(*glyphs, max_texture, upload_fonts);

    FrameInput input;
    input.close_requested = glfwWindowShouldClose(window) || close_pending;
    close_pending = false;
    input.screenshots = std::move(pending_images);
    pending_images.clear();

    ImGui_ImplOpenGL3_NewFrame();  // the first one uploads the font atlas
    if (!presented) phase("atlas_upload");
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    FrameOutput output;
    app->on_frame(input, output);
    growth.watch(*app, *glyphs);
    ImGui::Render();
    if (!presented) phase("first_frame");

    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    render_draw_data(ImGui::GetDrawData(), width, height);
    if (capture_countdown > 0 && --capture_countdown == 0) {
      Image image = can_capture ? capture(fbo, ImGui::GetDrawData(), width, height) : Image{};
      if (!image.rgba.empty()) pending_images.push_back(std::move(image));
    }
    glfwSwapBuffers(window);
    if (!presented) {
      presented = true;
      phase("present");
      if (hooks.after_first_present) hooks.after_first_present();
    }

    if (input.close_requested && !output.cancel_close) break;
    if (output.cancel_close) glfwSetWindowShouldClose(window, GLFW_FALSE);
    if (output.close) close_pending = true;
    if (output.screenshot) capture_countdown = 2;

    const LoopWait wait = pacer.after_frame(
        output, close_pending || capture_countdown > 0 || !pending_images.empty() || glyphs->pending());
    if (wait.kind == LoopWait::Kind::Poll) {
      glfwPollEvents();
    } else if (wait.kind == LoopWait::Kind::Timeout) {
      const auto deadline = clock::now() + wait.timeout;
      glfwWaitEventsTimeout(std::chrono::duration<double>(wait.timeout).count());
      pacer.woke(clock::now() < deadline);
    } else {
      glfwWaitEvents();
      pacer.woke(true);
    }
  }
  return std::nullopt;
}

std::unique_ptr<MainApp> create_app(const LaunchOptions& options, const std::vector<std::string>& process_args,
                                    std::function<void()> wake, const RunnerHooks& hooks,
                                    const std::function<BuiltAtlas()>& fonts, std::shared_ptr<GlyphRequests> glyphs) {
  AppServices services = AppServices::real();
  services.wake = std::move(wake);
  if (glyphs) ask_for_result_texts(services, std::move(glyphs));
  auto setup_gui = [&] {
    install_font_atlas(fonts ? fonts() : build_cjk_atlas(hooks.phase));
    install_theme_and_style();
  };
  auto app = std::make_unique<MainApp>(std::move(services), setup_gui, options.data_dir, options.safe_mode,
                                       options.screenshot_path, options.first_run_preview, process_args);
  app->show_about = options.about_preview;
  app->show_settings = options.settings_preview;
  if (options.progress_preview) {
    // No batch runs, so nothing ever clears busy: every close is refused for this run.
    app->busy = true;
    app->progress = ProgressUpdate{"Chat management desktop app", 173, 618, ProgressPhase::CreatingRecoveryData};
  }
  if (options.cursor_preview) {
    app->current_source = AgentSource::Cursor;
    app->start_scan(AgentSource::Cursor, false);
  }
  return app;
}

int run_main(int argc, char** argv, const RunnerHooks& hooks) {
  std::vector<std::string> all(argv, argv + argc);
  std::span<const std::string> after(all);
  if (!after.empty()) after = after.subspan(1);
  CommandLine cl = parse_command_line(after);
  if (cl.version) {
    std::fputs(version_line().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  WindowOptions window;
  if (cl.offscreen) window.position = std::pair{kOffscreenPosition, kOffscreenPosition};
  auto error = run_window(
      window,
      [&](std::function<void()> wake, const std::function<BuiltAtlas()>& fonts, std::shared_ptr<GlyphRequests> glyphs) {
        return create_app(cl.options, all, std::move(wake), hooks, fonts, std::move(glyphs));
      },
      hooks);
  if (error) {
    std::fputs("Error: ", stderr);
    std::fputs(error->c_str(), stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
    return 1;
  }
  // Detached scan threads may still run: end at once, without static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace kestrove
