#include "gui/window_runner.hpp"


#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/frame_pacer.hpp"
#include "gui/gui_setup.hpp"
#include "gui/frame_loop.hpp"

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

// What GLFW's callbacks reach through the window's user pointer: they only queue.
struct WindowInput {
  InputQueue* queue = nullptr;
  ImVec2 to_points{1, 1};           // screen coordinates to points
  std::optional<float> new_scale;   // a content scale change for the loop to carry out
};

WindowInput& input_of(GLFWwindow* w) { return *static_cast<WindowInput*>(glfwGetWindowUserPointer(w)); }

void on_cursor_pos(GLFWwindow* w, double x, double y) {
  WindowInput& in = input_of(w);
  in.queue->push(InputEvent::move(static_cast<float>(x) * in.to_points.x, static_cast<float>(y) * in.to_points.y));
}
void on_cursor_enter(GLFWwindow* w, int entered) {
  if (!entered) {
    input_of(w).queue->push(InputEvent::leave());
    return;
  }
  double x = 0, y = 0;
  glfwGetCursorPos(w, &x, &y);
  on_cursor_pos(w, x, y);
}
void on_mouse_button(GLFWwindow* w, int button, int action, int) {
  input_of(w).queue->push(InputEvent::button(button, action == GLFW_PRESS));
}
void on_scroll(GLFWwindow* w, double dx, double dy) {
  input_of(w).queue->push(InputEvent::scroll(static_cast<float>(dx), static_cast<float>(dy)));
}
void on_key(GLFWwindow* w, int key, int, int action, int) {
  if (action != GLFW_REPEAT) input_of(w).queue->push(InputEvent::key(key, action == GLFW_PRESS));
}
void on_char(GLFWwindow* w, unsigned int c) { input_of(w).queue->push(InputEvent::character(c)); }
void on_focus(GLFWwindow* w, int focused) { input_of(w).queue->push(InputEvent::focus(focused != 0)); }
void on_content_scale(GLFWwindow* w, float x, float) { input_of(w).new_scale = x; }

// The window's measures: screen coordinates (GLFW's window size, the pointer) and pixels (the
// framebuffer). On X11 and Windows they are the same; on macOS and Wayland the system scales.
struct Measures {
  int win_w = 0, win_h = 0, fb_w = 0, fb_h = 0;
  explicit Measures(GLFWwindow* w) {
    glfwGetWindowSize(w, &win_w, &win_h);
    glfwGetFramebufferSize(w, &fb_w, &fb_h);
  }
  double screen_per_pixel_x() const { return win_w > 0 && fb_w > 0 ? static_cast<double>(win_w) / fb_w : 1.0; }
  double screen_per_pixel_y() const { return win_h > 0 && fb_h > 0 ? static_cast<double>(win_h) / fb_h : 1.0; }
};

// Screen coordinates of `points` at `scale` pixels per point.
int screen_x(const Measures& m, double points, float scale) {
  return static_cast<int>(std::lround(points * scale * m.screen_per_pixel_x()));
}
int screen_y(const Measures& m, double points, float scale) {
  return static_cast<int>(std::lround(points * scale * m.screen_per_pixel_y()));
}

// Gives the window its size in points at `scale`: the content area `points` x `scale` pixels and
// the minimum size likewise.
void size_window(GLFWwindow* window, const WindowOptions& options, float scale, double points_w, double points_h) {
  const Measures m(window);
  const int w = screen_x(m, points_w, scale), h = screen_y(m, points_h, scale);
  glfwSetWindowSizeLimits(window, screen_x(m, options.min_width, scale), screen_y(m, options.min_height, scale),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (w != m.win_w || h != m.win_h) glfwSetWindowSize(window, w, h);
}

// The toolkit's display size in points for `fb` pixels, such that the renderer's own product
// (points x scale, truncated) gives back every pixel.
float display_points(int fb, float scale) {
  float p = static_cast<float>(fb) / scale;
  while (static_cast<int>(p * scale) < fb) p = std::nextafter(p, FLT_MAX);
  return p;
}

}  // namespace

std::optional<std::string> run_window(const WindowOptions& options, const AppCreator& create,
                                      const RunnerHooks& hooks) {
  auto phase = [&](const char* name) {
    if (hooks.phase) hooks.phase(name);
  };
  // The font atlas is built while the window system starts and the window opens; it must be done
  // before the ImGui context exists (ImGui's allocation counter is not thread-safe). It holds only
  // what the first frames draw, rasterised for the content scale, which the window system tells
  // while the font files are read.
  std::promise<float> scale_promise;
  std::shared_future<float> scale_told = scale_promise.get_future().share();
  std::future<BuiltAtlas> font_build;
  struct TellScale {
    std::promise<float>& promise;
    bool told = false;
    void operator()(float scale) {
      if (told) return;
      told = true;
      promise.set_value(scale);
    }
    ~TellScale() { (*this)(1.0f); }  // every way out: the font thread must not wait for ever
  } tell_scale{scale_promise};
  try {
    AtlasOptions fonts_for;
    fonts_for.scale_source = [scale_told] { return scale_told.get(); };
    fonts_for.start_up_set = true;
    font_build = std::async(std::launch::async, [phase = hooks.phase, fonts_for] { return build_cjk_atlas(phase, fonts_for); });
  } catch (const std::system_error&) {
    // No thread: the application builds it itself.
  }
  glfwSetErrorCallback(record_glfw_error);
  if (!glfwInit()) return framework_error("the window system could not be initialised");
  float monitor_scale = 1;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &monitor_scale, nullptr);
  tell_scale(usable_scale(monitor_scale));
  phase("glfw_init");
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "Kestrove");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "Kestrove");
  // Sizes are in points: where screen coordinates are pixels, GLFW multiplies by the scale.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  // GLFW 3.3 has no position hint: create hidden, move, then show.
  if (options.position) glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(options.width, options.height, "Kestrove", nullptr, nullptr);
  if (!window) return framework_error("the window could not be created");
  phase("window");
  float scale = monitor_scale;
  glfwGetWindowContentScale(window, &scale, nullptr);
  scale = usable_scale(scale);
  size_window(window, options, scale, options.width, options.height);
  if (options.position) {
    // The position is the outer one; GLFW places the content area, inside the frame.
    const Measures m(window);
    int left = 0, top = 0;
    glfwGetWindowFrameSize(window, &left, &top, nullptr, nullptr);
    glfwSetWindowPos(window, screen_x(m, options.position->first, scale) + left,
                     screen_y(m, options.position->second, scale) + top);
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
  // The backend's own callbacks would hand input to the toolkit as it comes; the queue hands it
  // on in order, one transition per frame.
  ImGui_ImplGlfw_InitForOpenGL(window, false);
  ImGui_ImplOpenGL3_Init("#version 130");
  // Events are processed only inside this function (by the polls and waits of its loop).
  WindowInput input;
  glfwSetWindowUserPointer(window, &input);
  glfwSetCursorPosCallback(window, on_cursor_pos);
  glfwSetCursorEnterCallback(window, on_cursor_enter);
  glfwSetMouseButtonCallback(window, on_mouse_button);
  glfwSetScrollCallback(window, on_scroll);
  glfwSetKeyCallback(window, on_key);
  glfwSetCharCallback(window, on_char);
  glfwSetWindowFocusCallback(window, on_focus);
  glfwSetWindowContentScaleCallback(window, on_content_scale);
  auto update_to_points = [&] {
    const Measures m(window);
    input.to_points = ImVec2(static_cast<float>(1.0 / (m.screen_per_pixel_x() * scale)),
                             static_cast<float>(1.0 / (m.screen_per_pixel_y() * scale)));
  };
  update_to_points();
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
  // Built for another scale (the window opened on another monitor, or the application built the
  // atlas itself): rasterised anew before the first frame uploads it.
  if (std::abs(font_raster_scale() - scale) > 0.001f) growth.rescale(scale, max_texture, {});

  bool close_pending = false;
  int capture_countdown = 0;  // frames still to render before the capture
  std::vector<Image> pending_images;
  FrameLoop loop(FrameLoop::Growth{&growth, glyphs, max_texture, upload_fonts});
  bool presented = false;
  using clock = std::chrono::steady_clock;
  input.queue = &loop.input();
  if (glfwGetWindowAttrib(window, GLFW_HOVERED)) on_cursor_enter(window, 1);  // no enter event comes for it

  // Begins a frame of the toolkit: the backends, then the display in points (the backend
  // measured the window in screen coordinates).
  bool uploaded = false;
  auto start_frame = [&] {
    ImGui_ImplOpenGL3_NewFrame();  // the first one uploads the font atlas
    if (!uploaded) phase("atlas_upload");
    uploaded = true;
    ImGui_ImplGlfw_NewFrame();
    const Measures m(window);
    io.DisplaySize = ImVec2(display_points(m.fb_w, scale), display_points(m.fb_h, scale));
    io.DisplayFramebufferScale = ImVec2(scale, scale);
  };

  for (;;) {
    if (input.new_scale) {
      // Moved to a monitor of another scale: the same size in points, the text rasterised anew.
      const float next = usable_scale(*input.new_scale);
      input.new_scale.reset();
      if (std::abs(next - scale) > 0.001f) {
        const Measures m(window);
        const double points_w = m.fb_w / scale, points_h = m.fb_h / scale;
        scale = next;
        growth.rescale(scale, max_texture, upload_fonts);
        size_window(window, options, scale, points_w, points_h);
      }
    }
    update_to_points();
    // The last frame's draw data has been rendered; the next one is not begun.
    loop.between_frames(!presented);

    FrameInput frame_input;
    frame_input.close_requested = glfwWindowShouldClose(window) || close_pending;
    close_pending = false;
    frame_input.screenshots = std::move(pending_images);
    pending_images.clear();

    const FrameOutput output = loop.draw(*app, frame_input, start_frame);
    if (!presented) phase("first_frame");

    const Measures m(window);
    render_draw_data(ImGui::GetDrawData(), m.fb_w, m.fb_h);
    if (capture_countdown > 0 && --capture_countdown == 0) {
      Image image = can_capture ? capture(fbo, ImGui::GetDrawData(), m.fb_w, m.fb_h) : Image{};
      if (!image.rgba.empty()) pending_images.push_back(std::move(image));
    }
    glfwSwapBuffers(window);
    if (!presented) {
      presented = true;
      phase("present");
      if (hooks.after_first_present) hooks.after_first_present();
    }

    if (frame_input.close_requested && !output.cancel_close) break;
    if (output.cancel_close) glfwSetWindowShouldClose(window, GLFW_FALSE);
    if (output.close) close_pending = true;
    if (output.screenshot) capture_countdown = 2;

    const LoopWait wait = loop.after_frame(output, close_pending || capture_countdown > 0 || !pending_images.empty());
    if (wait.kind == LoopWait::Kind::Poll) {
      glfwPollEvents();
    } else if (wait.kind == LoopWait::Kind::Timeout) {
      const auto deadline = clock::now() + wait.timeout;
      glfwWaitEventsTimeout(std::chrono::duration<double>(wait.timeout).count());
      loop.woke(clock::now() < deadline);
    } else {
      glfwWaitEvents();
      loop.woke(true);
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
    AtlasOptions start;
    start.start_up_set = true;  // the window rasterises it for its scale and grows it
    install_font_atlas(fonts ? fonts() : build_cjk_atlas(hooks.phase, start));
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
