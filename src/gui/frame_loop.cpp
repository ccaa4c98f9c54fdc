#include "gui/frame_loop.hpp"

#include <imgui_internal.h>

#include <cstring>

#include "app/main_app.hpp"

namespace kestrove {

namespace {

// 64-bit words mixed one at a time: quick, and any changed byte changes the digest with
// overwhelming likelihood.
struct Mixer {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  void word(std::uint64_t w) {
    h ^= w * 0xBF58476D1CE4E5B9ull;
    h = (h << 27 | h >> 37) * 0x94D049BB133111EBull;
  }
  void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      word(w);
    }
    std::uint64_t tail = n;  // the length, so that trailing zero bytes count
    for (std::size_t k = 0; i < n; ++i, ++k) tail ^= static_cast<std::uint64_t>(p[i]) << (8 * (k + 1));
    word(tail);
  }
  template <class T>
  void value(const T& v) {
    bytes(&v, sizeof v);
  }
};

}  // namespace

std::uint64_t draw_digest(const ImDrawData* data) {
  Mixer m;
  if (!data || !data->Valid) return m.h;
  m.value(data->DisplayPos);
  m.value(data->DisplaySize);
  m.value(data->FramebufferScale);
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    m.bytes(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    m.bytes(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      m.value(cmd.ClipRect);
      m.value(reinterpret_cast<std::uintptr_t>(cmd.TextureId));
      m.value(cmd.VtxOffset);
      m.value(cmd.IdxOffset);
      m.value(cmd.ElemCount);
    }
  }
  return m.h;
}

bool toolkit_settling() {
  const ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g) return false;
  // Child windows clipped out of their parent stay hidden in every frame; only top-level ones.
  for (const ImGuiWindow* w : g->Windows)
    if (w->Active && !(w->Flags & ImGuiWindowFlags_ChildWindow) &&
        (w->Hidden || w->HiddenFramesCannotSkipItems > 0 || w->HiddenFramesCanSkipItems > 0))
      return true;
  return false;
}

void FrameLoop::between_frames(bool first) {
  if (!first && growth_.fonts) growth_.fonts->grow(*growth_.requests, growth_.max_texture_px, growth_.upload);
}

FrameOutput FrameLoop::draw_once(MainApp& app, const FrameInput& in, const std::function<void()>& start, bool take_input) {
  if (start) start();
  ImGuiIO& io = ImGui::GetIO();
  if (!(io.DeltaTime > 0)) io.DeltaTime = 1e-6f;
  if (take_input) {
    if (input_.feed(io)) pacer_.woke(true);
  } else {
    input_.apply_state(io);
  }
  ImGui::NewFrame();
  FrameOutput out;
  app.on_frame(in, out);
  if (growth_.fonts) growth_.fonts->watch(app, *growth_.requests);
  ImGui::Render();
  return out;
}

namespace {

void merge(FrameOutput& into, const FrameOutput& more) {
  into.cancel_close = into.cancel_close || more.cancel_close;
  into.close = into.close || more.close;
  into.screenshot = into.screenshot || more.screenshot;
  into.repaint_asap = into.repaint_asap || more.repaint_asap;
  if (more.repaint_after) into.repaint_in(*more.repaint_after);
}

}  // namespace

FrameOutput FrameLoop::draw(MainApp& app, const FrameInput& in, const std::function<void()>& start) {
  FrameOutput out = draw_once(app, in, start, true);
  const bool closing = in.close_requested && !out.cancel_close;
  if (!closing && growth_.fonts && growth_.requests->pending() && growth_.fonts->drew_missing(ImGui::GetDrawData())) {
    // A text drew characters asked for while this frame was built (a scan result that came in
    // between, a status line): the atlas grows and the frame is drawn again before it is shown.
    growth_.fonts->grow(*growth_.requests, growth_.max_texture_px, growth_.upload);
    merge(out, draw_once(app, FrameInput{}, start, false));
    ++redrawn_;
  }
  return out;
}

LoopWait FrameLoop::after_frame(const FrameOutput& output, bool pending) {
  const std::uint64_t digest = draw_digest(ImGui::GetDrawData());
  const bool changed = digest != last_digest_ || toolkit_settling();
  last_digest_ = digest;
  const bool glyphs = growth_.requests && growth_.requests->pending();
  return pacer_.after_frame(output, pending || glyphs, !input_.empty(), changed);
}

}  // namespace kestrove
