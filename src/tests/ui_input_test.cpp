// Input as the window loop hands it to the views: events queued between frames, fed one
// transition per frame, frames drawn until one changes nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "app_fixture.hpp"
#include "gui/input_queue.hpp"
#include "ui_driver.hpp"

namespace kestrove {
namespace {

using test::make_row;
using test::UiDriver;

// How the three events of one click reach the loop: all before it wakes, or the move first (it
// wakes the loop) and the press and the release while that frame is drawn.
enum class Arrival { Together, MoveFirst };

struct InputTest : testing::TestWithParam<Arrival> {
  test::AppFixture f;
  MainApp* app = nullptr;
  std::unique_ptr<UiDriver> ui;

  void SetUp() override {
    app = &f.build();
    f.fake->spawned.clear();
    app->scanning.clear();
    app->scanned.insert(AgentSource::Codex);
    for (const char* id : {"a", "b", "c", "d", "e"})
      app->sessions.push_back(make_row(AgentSource::Codex, id, f.home.now() - 7200LL * 10000000));
    ui = std::make_unique<UiDriver>(*app);
    ui->run_loop();  // the window has settled
  }

  // A click at `at` arriving as the parameter says, then the loop until it rests. `after_frame`
  // runs after each frame (it may queue more events).
  void click(ImVec2 at, const std::function<void(int)>& after_frame = {}) {
    if (GetParam() == Arrival::Together) {
      ui->queue_click(at);
      ui->run_loop(64, after_frame);
      return;
    }
    ui->queue(InputEvent::move(at.x, at.y));
    ui->run_loop(64, [&](int n) {
      if (n == 0) {
        ui->queue(InputEvent::button(0, true));
        ui->queue(InputEvent::button(0, false));
      }
      if (after_frame) after_frame(n);
    });
  }
  void click(std::string_view key, const std::function<void(int)>& after_frame = {}) {
    click(ui->centre(key), after_frame);
  }
  // A click on the button `then` queued right after the first frame that drew its label (a
  // window that just opened), while the loop still runs for the click on `key`.
  void click_then(std::string_view key, std::string then) {
    bool sent = false;
    click(key, [&, then](int) {
      if (sent || !ui->has(then) || !ui->drawn_in(then, 0x23272D)) return;
      sent = true;
      ui->queue_click(ui->centre(then));
    });
    EXPECT_TRUE(sent) << then << " was never drawn";
  }
};

INSTANTIATE_TEST_SUITE_P(Arrivals, InputTest, testing::Values(Arrival::Together, Arrival::MoveFirst),
                         [](const auto& info) { return info.param == Arrival::Together ? "Together" : "MoveFirst"; });

TEST_P(InputTest, AClickTakesOnAWindowThatJustOpened) {
  // The menu, its entry, and the About window's button clicked as soon as it is drawn.
  click("menu/帮助");
  ASSERT_TRUE(ui->has("menu/帮助/关于 Kestrove"));
  click_then("menu/帮助/关于 Kestrove", "win/about/close");
  EXPECT_FALSE(app->show_about);
  EXPECT_FALSE(ui->has("win/about"));

  // The delete confirmation, opened by the bulk button and cancelled as soon as it is drawn.
  click("row/a/check");
  click_then("tb/bulk", "win/delete_confirm/cancel");
  EXPECT_FALSE(app->show_delete_confirm);
  EXPECT_FALSE(ui->has("win/delete_confirm"));
  EXPECT_TRUE(f.fake->spawned.empty());  // nothing started
  EXPECT_EQ(app->selected.size(), 1u);

  // A window opened without input (a thread's result): hidden in its first frame, which then
  // draws nothing new, and drawn in the next.
  app->show_about = true;
  ui->run_loop();
  ASSERT_TRUE(ui->has("win/about"));
  EXPECT_EQ(ui->fill_at(ui->centre("win/about/ks")), 0x2468B4u);
}

TEST_P(InputTest, TheBulkButtonShowsTheCountOfTheBoxesTickedWhenTheLoopRests) {
  // One box at a time: the toolbar is drawn before the row that changes the count.
  int k = 0;
  for (const char* id : {"a", "b", "c"}) {
    click(fmt::format("row/{}/check", id));
    EXPECT_EQ(ui->item("tb/bulk").text, fmt::format("删除所选 ({})", ++k));
  }
  click("row/b/check");
  EXPECT_EQ(ui->item("tb/bulk").text, "删除所选 (2)");
  EXPECT_EQ(app->selected, (std::set<std::string, std::less<>>{"a", "c"}));

  // Three clicks queued at once: three transitions each, none lost, the count drawn last.
  for (const char* id : {"b", "d", "e"}) ui->queue_click(ui->centre(fmt::format("row/{}/check", id)));
  ui->run_loop();
  EXPECT_EQ(app->selected.size(), 5u);
  EXPECT_EQ(ui->item("tb/bulk").text, "删除所选 (5)");
}


// ---- the queue alone: what each frame sees ----

// The toolkit's input after one feed: the pointer, the primary button, this frame's wheel, the
// keys down among a few and the characters typed.
std::string seen(ImGuiIO& io) {
  std::string keys;
  for (int k : {GLFW_KEY_A, GLFW_KEY_BACKSPACE, GLFW_KEY_LEFT_CONTROL})
    if (io.KeysDown[k]) keys += fmt::format("{}{}", keys.empty() ? "" : "+", k);
  std::string chars;
  for (ImWchar c : io.InputQueueCharacters) chars += static_cast<char>(c);
  std::string out = io.MousePos.x == -FLT_MAX ? "away" : fmt::format("{},{}", io.MousePos.x, io.MousePos.y);
  out += io.MouseDown[0] ? " down" : " up";
  if (io.MouseWheel != 0) out += fmt::format(" wheel {}", io.MouseWheel);
  if (!keys.empty()) out += " keys " + keys;
  if (io.KeyCtrl) out += " ctrl";
  if (!chars.empty()) out += " typed " + chars;
  io.MouseWheel = 0;
  io.InputQueueCharacters.resize(0);
  return out;
}

TEST(InputQueue, EachTransitionHasAFrameOfItsOwn) {
  using E = InputEvent;
  struct Case {
    const char* what;
    std::vector<InputEvent> events;
    std::vector<std::string> frames;
  };
  const std::string a = std::to_string(GLFW_KEY_A), bs = std::to_string(GLFW_KEY_BACKSPACE),
                    ctrl = std::to_string(GLFW_KEY_LEFT_CONTROL);
  const Case cases[] = {
      {"a click with its move", {E::move(10, 20), E::button(0, true), E::button(0, false)}, {"10,20 up", "10,20 down", "10,20 up"}},
      {"a drag: moves after the press wait for its frame",
       {E::move(1, 1), E::button(0, true), E::move(5, 5), E::move(9, 9), E::button(0, false)},
       {"1,1 up", "1,1 down", "9,9 down", "9,9 up"}},
      {"moves coalesce, wheel steps add up, a move after them waits",
       {E::move(1, 1), E::move(2, 2), E::scroll(0, 1), E::scroll(0, 2), E::move(3, 3)},
       {"2,2 up wheel 3", "3,3 up"}},
      {"a key press takes its characters, its release and the next typed ones wait",
       {E::key(GLFW_KEY_A, true), E::character('a'), E::key(GLFW_KEY_A, false), E::character('b')},
       {"away up keys " + a + " typed a", "away up", "away up typed b"}},
      {"characters before a key are read before it", {E::character('x'), E::character('y'), E::key(GLFW_KEY_BACKSPACE, true)},
       {"away up keys " + bs + " typed xy"}},
      {"ctrl held over a click", {E::key(GLFW_KEY_LEFT_CONTROL, true), E::move(4, 4), E::button(0, true)},
       {"away up keys " + ctrl + " ctrl", "4,4 up keys " + ctrl + " ctrl", "4,4 down keys " + ctrl + " ctrl"}},
      {"the window loses the focus with the button held",
       {E::move(4, 4), E::button(0, true), E::focus(false), E::button(0, false)},
       {"4,4 up", "4,4 down", "4,4 up", "4,4 up"}},
      {"the pointer leaves", {E::move(4, 4), E::leave()}, {"away up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    InputQueue q;
    for (const auto& e : c.events) q.push(e);
    std::vector<std::string> frames;
    while (!q.empty() && frames.size() < 20) {
      EXPECT_TRUE(q.feed(io));
      frames.push_back(seen(io));
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_FALSE(q.feed(io));  // nothing left: the state stays
    ImGui::DestroyContext();
  }
}

}  // namespace
}  // namespace kestrove
