#pragma once
// The window: GLFW with an OpenGL 3 context and Dear ImGui. The loop is idle while nothing
// happens (it waits for input, a thread's wake-up or the earliest repaint a frame asked for),
// hands the input to the toolkit in order, one transition per frame, draws after input until a
// frame changes nothing, carries out the frame's window commands and takes screenshots into an
// off-screen framebuffer (the window itself may be off-screen, where the default framebuffer
// holds no pixels). The toolkit works in points; the window, its framebuffer and the fonts'
// rasters are in pixels at the content scale of the monitor, followed when it changes.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/font_growth.hpp"
#include "gui/gui_setup.hpp"
#include "app/launch_options.hpp"
#include "app/main_app.hpp"

namespace kestrove {

// In points: the window is that many points at the content scale of its monitor (pixels per
// point), as everything it draws is.
struct WindowOptions {
  int width = kWindowWidth;
  int height = kWindowHeight;
  int min_width = kWindowMinWidth;
  int min_height = kWindowMinHeight;
  std::optional<std::pair<int, int>> position;  // outer position; unset: the system's choice
};

struct RunnerHooks {
  // Called once, right after the first frame was presented.
  std::function<void()> after_first_present;
  // Called at the end of each start-up phase with its name (for timing; may be empty).
  std::function<void(const char*)> phase;
};

// Makes the application given a thread-safe wake-up function, the font atlas built while the
// window opened (empty when none could be built that way: the application builds its own) and
// where the texts its results bring ask for glyphs.
using AppCreator = std::function<std::unique_ptr<MainApp>(
    std::function<void()> wake, const std::function<BuiltAtlas()>& fonts, std::shared_ptr<GlyphRequests> glyphs)>;

// Creates the application with `create` once the window and its context exist, then runs frames
// until a close request is not cancelled. Between frames (after the first one is presented) the
// atlas grows with the characters that results and the status line asked for. Returns the framework's error text when the window or
// its context cannot be made.
std::optional<std::string> run_window(const WindowOptions& options, const AppCreator& create,
                                      const RunnerHooks& hooks = {});

// `create_app`: the application object with the preview options applied.
std::unique_ptr<MainApp> create_app(const LaunchOptions& options, const std::vector<std::string>& process_args,
                                    std::function<void()> wake, const RunnerHooks& hooks = {},
                                    const std::function<BuiltAtlas()>& fonts = {},
                                    std::shared_ptr<GlyphRequests> glyphs = {});

// The whole program: version line, window, exit code. Ends the process itself once the window
// has closed (scan threads may still run; static destructors must not run under them).
int run_main(int argc, char** argv, const RunnerHooks& hooks = {});

}  // namespace kestrove
