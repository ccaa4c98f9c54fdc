/*
 * Runs a MainApp through headless ImGui frames for tests. Each driver owns one ImGui context, made
 * current in the constructor and destroyed in the destructor, and points the views at its probe so
 * each frame records the items drawn under their keys. frame() clears the probe, lets the app draw
 * and renders draw data; the input helpers move the simulated mouse and draw enough frames for
 * ImGui to react, while run_loop feeds queued events through FrameLoop. drawn_in and fill_at
 * inspect the triangles of the last rendered frame.
 */
#include "ui_driver.hpp"

#include <gtest/gtest.h>

#include "gui/gui_setup.hpp"

namespace kestrove::test {

namespace {

// Built once per test binary: a CJK atlas per test would cost seconds.
ImFontAtlas* shared_atlas() {
  // Initialised once on first use and never freed, so the atlas outlives every context that shares
  // it.
  static ImFontAtlas* atlas = [] {
    auto* a = new ImFontAtlas();
    a->AddFontDefault();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Building the texture data here leaves the atlas built once for all contexts; the pixels
    // themselves are never uploaded.
    a->GetTexDataAsAlpha8(&pixels, &w, &h);
    return a;
  }();
  return atlas;
}

}  // namespace

UiDriver::UiDriver(MainApp& app_in, ImFontAtlas* atlas) : app(app_in) {
  // A context given an atlas does not own it, so destroying the context leaves the shared or
  // caller's atlas intact.
  ctx_ = ImGui::CreateContext(atlas ? atlas : shared_atlas());
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  // No ini or log file, so no test reads or leaves window state on disk.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(1280, 760);
  // A fixed 60 fps step makes time-based behaviour depend only on the number of frames drawn.
  io.DeltaTime = 1.0f / 60.0f;
  install_theme_and_style();
  ui::attach_probe(&probe);
}

UiDriver::~UiDriver() {
  // Detached before the context goes, so no view writes into this driver's probe afterwards.
  ui::attach_probe(nullptr);
  ImGui::DestroyContext(ctx_);
}

FrameOutput UiDriver::frame(const FrameInput& input) {
  probe.clear();
  ImGui::NewFrame();
  FrameOutput out;
  app.on_frame(input, out);
  ImGui::Render();
  // Reset after each frame so one scroll is applied to a single frame only.
  ImGui::GetIO().MouseWheel = 0;
  last_output = out;
  return out;
}

void UiDriver::frames(int n) {
  for (int i = 0; i < n; ++i) frame();
}

const ui::ProbeItem& UiDriver::item(std::string_view key) const {
  const ui::ProbeItem* i = probe.find(key);
  if (!i) {
    ADD_FAILURE() << "no item " << key;
    // A missing key is reported as a test failure, but a default item is returned so the calling
    // test can go on.
    static ui::ProbeItem none;
    return none;
  }
  return *i;
}

void UiDriver::hover(std::string_view key) {
  const auto& i = item(key);
  ImGui::GetIO().MousePos = ImVec2((i.min.x + i.max.x) / 2, (i.min.y + i.max.y) / 2);
  // Two frames let the hover state settle before the caller acts on it.
  frames(2);
}

void UiDriver::click(std::string_view key) {
  hover(key);
  // Press and release fall in separate frames, because a button set and cleared within one frame
  // is never seen as down; the last frame lets the click's effects be drawn.
  ImGui::GetIO().MouseDown[0] = true;
  frame();
  ImGui::GetIO().MouseDown[0] = false;
  frame();
  frame();
}

ImVec2 UiDriver::centre(std::string_view key) const {
  const auto& i = item(key);
  return ImVec2((i.min.x + i.max.x) / 2, (i.min.y + i.max.y) / 2);
}

void UiDriver::queue_click(ImVec2 at) {
  queue(InputEvent::move(at.x, at.y));
  queue(InputEvent::button(0, true));
  queue(InputEvent::button(0, false));
}

int UiDriver::run_loop(int max_frames, const std::function<void(int)>& after_frame) {
  loop.woke(true);  // the events woke the loop
  for (int n = 0; n < max_frames; ++n) {
    loop.between_frames(false);
    last_output = loop.draw(app, {}, [this] { probe.clear(); });
    ImGui::GetIO().MouseWheel = 0;
    if (after_frame) after_frame(n);
    // Stops at the first frame after which the loop would wait rather than poll again; n + 1
    // counts frames from 1.
    if (loop.after_frame(last_output, false).kind != LoopWait::Kind::Poll) return n + 1;
  }
  ADD_FAILURE() << "the loop did not come to rest in " << max_frames << " frames";
  return max_frames;
}

void UiDriver::scroll(std::string_view key, float wheel) {
  hover(key);
  ImGui::GetIO().MouseWheel = wheel;
  frames(2);
}

void UiDriver::type(std::string_view key, const char* utf8) {
  click(key);
  ImGui::GetIO().AddInputCharactersUTF8(utf8);
  frames(2);
}

void UiDriver::park_pointer() {
  // Far outside the 1280 × 760 display, so no item can lie under the pointer.
  ImGui::GetIO().MousePos = ImVec2(-1000, -1000);
  frames(2);
}

namespace {

bool opaque(ImU32 c) { return ((c >> IM_COL32_A_SHIFT) & 0xFF) == 0xFF; }

// Repacks from ImGui's channel order into 0xRRGGBB.
std::uint32_t rgb_of(ImU32 c) {
  return (((c >> IM_COL32_R_SHIFT) & 0xFF) << 16) | (((c >> IM_COL32_G_SHIFT) & 0xFF) << 8) | ((c >> IM_COL32_B_SHIFT) & 0xFF);
}

// Inclusive on every edge; clip is (x1, y1, x2, y2).
bool inside(ImVec2 p, const ImVec4& clip) { return p.x >= clip.x && p.y >= clip.y && p.x <= clip.z && p.y <= clip.w; }

// Calls `f` with the three vertices of every triangle drawn in the last frame, in drawing order,
// with the clip rectangle of its command.
template <class F>
void each_triangle(F&& f) {
  const ImDrawData* data = ImGui::GetDrawData();
  // There is no draw data before the first render.
  if (!data) return;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) continue;
      // A command's indices, taken three at a time, form its triangles, and they index from the
      // command's vertex offset.
      for (unsigned e = 0; e + 2 < cmd.ElemCount; e += 3) {
        const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset + e;
        const ImDrawVert* v = list->VtxBuffer.Data + cmd.VtxOffset;
        f(v[idx[0]], v[idx[1]], v[idx[2]], cmd.ClipRect);
      }
    }
  }
}

}  // namespace

bool UiDriver::drawn_in(ImVec2 min, ImVec2 max, std::uint32_t rgb) const {
  bool found = false;
  // Widened by half a pixel on each side: an item from 10 to 20 accepts vertices from 9.5 to 20.5.
  const ImVec4 rect(min.x - 0.5f, min.y - 0.5f, max.x + 0.5f, max.y + 0.5f);
  each_triangle([&](const ImDrawVert& a, const ImDrawVert& b, const ImDrawVert& c, const ImVec4& clip) {
    // A vertex must also lie in its clip rectangle, so drawing clipped away does not count.
    for (const ImDrawVert* v : {&a, &b, &c})
      if (opaque(v->col) && rgb_of(v->col) == rgb && inside(v->pos, rect) && inside(v->pos, clip)) found = true;
  });
  return found;
}

bool UiDriver::drawn_in(std::string_view key, std::uint32_t rgb) const {
  const ui::ProbeItem& i = item(key);
  return drawn_in(i.min, i.max, rgb);
}

std::optional<std::uint32_t> UiDriver::fill_at(ImVec2 p) const {
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  // Vertices that sample the atlas's white pixel belong to untextured shapes; glyphs use other
  // coordinates.
  auto solid = [&](const ImDrawVert& v) { return v.uv.x == white.x && v.uv.y == white.y; };
  std::optional<std::uint32_t> top;
  each_triangle([&](const ImDrawVert& a, const ImDrawVert& b, const ImDrawVert& c, const ImVec4& clip) {
    if (!inside(p, clip) || !solid(a) || !solid(b) || !solid(c)) return;
    if (a.col != b.col || a.col != c.col || !opaque(a.col)) return;  // glyphs, fringes, see-through
    auto side = [&](const ImDrawVert& u, const ImDrawVert& w) {
      return (w.pos.x - u.pos.x) * (p.y - u.pos.y) - (w.pos.y - u.pos.y) * (p.x - u.pos.x);
    };
    // Collinear vertices have a zero cross product and cover no point.
    if ((b.pos.x - a.pos.x) * (c.pos.y - a.pos.y) == (b.pos.y - a.pos.y) * (c.pos.x - a.pos.x)) return;  // no area
    // The point is inside or on an edge when the three signs are not mixed: for a, b, c = (0,0),
    // (10,0), (0,10), p = (2,2) gives 20, 60, 20, inside, and p = (8,8) gives 80, -60, 80,
    // outside.
    const float d1 = side(a, b), d2 = side(b, c), d3 = side(c, a);
    const bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
    // Triangles come in drawing order, so a later match overwrites earlier ones and the topmost
    // fill wins.
    if (!(neg && pos)) top = rgb_of(a.col);
  });
  return top;
}

std::string UiDriver::hover_text_of(std::string_view key) {
  std::string k(key);
  hover(k);
  const ui::ProbeTooltip* t = probe.tooltip(k);
  if (!t) return "";
  // A dimmed hover text is flagged as a failure, but its text is still returned.
  EXPECT_EQ(t->style_alpha, 1.0f) << k << ": a hover text drawn dimmed";
  return t->text;
}

}  // namespace kestrove::test
