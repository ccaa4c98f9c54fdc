#pragma once
// The window's input, held between frames and handed to the toolkit in order. ImGui 1.86 reads
// the pointer and the buttons as one state per frame: a move, a press and a release that arrive
// together (a touch screen, a tablet, a remote desktop, a fast hand) would be seen as one state,
// the press at a place the frame never hovered or the release in the frame of the press. Here a
// frame takes at most one button or key transition, so every transition is seen in a frame of
// its own, after the frame that showed where the pointer went.
#include <imgui.h>

#include <cfloat>
#include <cstdint>
#include <deque>

namespace kestrove {

struct InputEvent {
  enum class Kind : std::uint8_t {
    Move,    // the pointer, in points
    Leave,   // the pointer left the window
    Button,  // `code` the button (0 primary), `down`
    Scroll,  // `x`, `y` wheel steps
    Key,     // `code` a GLFW key, `down` (repeats are not transitions and are not queued)
    Char,    // `code` a code point typed
    Focus,   // `down`: the window gained the keyboard focus
  };
  Kind kind = Kind::Move;
  float x = 0, y = 0;
  int code = 0;
  bool down = false;

  static InputEvent move(float x, float y) { return {Kind::Move, x, y, 0, false}; }
  static InputEvent leave() { return {Kind::Leave, 0, 0, 0, false}; }
  static InputEvent button(int b, bool down) { return {Kind::Button, 0, 0, b, down}; }
  static InputEvent scroll(float dx, float dy) { return {Kind::Scroll, dx, dy, 0, false}; }
  static InputEvent key(int k, bool down) { return {Kind::Key, 0, 0, k, down}; }
  static InputEvent character(unsigned c) { return {Kind::Char, 0, 0, static_cast<int>(c), false}; }
  static InputEvent focus(bool gained) { return {Kind::Focus, 0, 0, 0, gained}; }
};

class InputQueue {
 public:
  void push(const InputEvent& e) { events_.push_back(e); }
  bool empty() const { return events_.empty(); }
  std::size_t size() const { return events_.size(); }

  // Before ImGui::NewFrame (and after a platform backend's NewFrame, which polls the pointer
  // itself): sets the pointer and the buttons as the events seen so far left them, then applies
  // this frame's events in order. Moves and wheel steps coalesce up to a transition; a button
  // transition is a frame's only event; a key transition may follow moves and typed characters
  // (ImGui reads those before keys) and takes the characters that it types. A focus change ends
  // the frame. True when an event was applied.
  bool feed(ImGuiIO& io);
  // Only the pointer and the buttons, for a frame drawn again without new input.
  void apply_state(ImGuiIO& io) const;

  // The pointer and buttons as the events applied so far left them.
  ImVec2 pointer() const { return pointer_; }
  bool button_down(int b) const { return b >= 0 && b < kButtons && buttons_[b]; }

 private:
  static constexpr int kButtons = 5;
  std::deque<InputEvent> events_;
  ImVec2 pointer_{-FLT_MAX, -FLT_MAX};
  bool buttons_[kButtons] = {};
};

}  // namespace kestrove
