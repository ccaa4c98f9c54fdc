#include "gui/input_queue.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstring>

namespace kestrove {

void InputQueue::apply_state(ImGuiIO& io) const {
  io.MousePos = pointer_;
  for (int b = 0; b < kButtons; ++b) io.MouseDown[b] = buttons_[b];
}

bool InputQueue::feed(ImGuiIO& io) {
  apply_state(io);
  bool moved = false, wheeled = false, typed = false;
  bool button = false, key = false, key_press = false;
  bool applied = false;
  while (!events_.empty()) {
    const InputEvent e = events_.front();
    const bool any = moved || wheeled || typed || button || key;
    bool stop_after = false;
    switch (e.kind) {
      case InputEvent::Kind::Move:
      case InputEvent::Kind::Leave:
        // After a transition the pointer's new place belongs to the next frame (a press is seen
        // where it happened); after wheel steps too (they go to the window under the pointer).
        if (button || key || wheeled || typed) return applied;
        pointer_ = e.kind == InputEvent::Kind::Move ? ImVec2(e.x, e.y) : ImVec2(-FLT_MAX, -FLT_MAX);
        io.MousePos = pointer_;
        moved = true;
        break;
      case InputEvent::Kind::Scroll:
        if (button || key || typed) return applied;
        io.MouseWheelH += e.x;
        io.MouseWheel += e.y;
        wheeled = true;
        break;
      case InputEvent::Kind::Button:
        if (any) return applied;
        if (e.code >= 0 && e.code < kButtons) {
          buttons_[e.code] = e.down;
          io.MouseDown[e.code] = e.down;
        }
        button = true;
        break;
      case InputEvent::Kind::Key:
        if (button || key || wheeled) return applied;
        if (e.code >= 0 && e.code < static_cast<int>(IM_ARRAYSIZE(io.KeysDown))) io.KeysDown[e.code] = e.down;
        // The modifiers as the GLFW backend derives them.
        io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
        io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
        io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
        io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
        key = true;
        key_press = e.down;
        break;
      case InputEvent::Kind::Char:
        // The characters a key press types go with it; after a release or a button they wait.
        if (button || (key && !key_press)) return applied;
        io.AddInputCharacter(static_cast<unsigned>(e.code));
        typed = true;
        break;
      case InputEvent::Kind::Focus:
        if (any) return applied;
        io.AddFocusEvent(e.down);
        if (!e.down) {
          // The toolkit lets go of the keys; the buttons are let go of here, or a press whose
          // release went to another window would stay held.
          std::memset(io.KeysDown, 0, sizeof io.KeysDown);
          io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
          for (int b = 0; b < kButtons; ++b) buttons_[b] = io.MouseDown[b] = false;
        }
        stop_after = true;
        break;
    }
    events_.pop_front();
    applied = true;
    if (stop_after) break;
  }
  return applied;
}

}  // namespace kestrove
