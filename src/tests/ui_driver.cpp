#include "ui_driver.hpp"

#include <gtest/gtest.h>

#include "gui/gui_setup.hpp"

namespace kestrove::test {

namespace {

// Built once per test binary: a CJK atlas per test would cost seconds.
ImFontAtlas* shared_atlas() {
  static ImFontAtlas* atlas = [] {
    auto* a = new ImFontAtlas();
    a->AddFontDefault();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    a->GetTexDataAsAlpha8(&pixels, &w, &h);
    return a;
  }();
  return atlas;
}

}  // namespace

UiDriver::UiDriver(MainApp& app_in) : app(app_in) {
  ctx_ = ImGui::CreateContext(shared_atlas());
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(1280, 760);
  io.DeltaTime = 1.0f / 60.0f;
  install_theme_and_style();
  ui::attach_probe(&probe);
}

UiDriver::~UiDriver() {
  ui::attach_probe(nullptr);
  ImGui::DestroyContext(ctx_);
}

FrameOutput UiDriver::frame(const FrameInput& input) {
  probe.clear();
  ImGui::NewFrame();
  FrameOutput out;
  app.on_frame(input, out);
  ImGui::Render();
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
    static ui::ProbeItem none;
    return none;
  }
  return *i;
}

void UiDriver::hover(std::string_view key) {
  const auto& i = item(key);
  ImGui::GetIO().MousePos = ImVec2((i.min.x + i.max.x) / 2, (i.min.y + i.max.y) / 2);
  frames(2);
}

void UiDriver::click(std::string_view key) {
  hover(key);
  ImGui::GetIO().MouseDown[0] = true;
  frame();
  ImGui::GetIO().MouseDown[0] = false;
  frame();
  frame();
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

std::string UiDriver::hover_text_of(std::string_view key) {
  std::string k(key);
  hover(k);
  const ui::ProbeTooltip* t = probe.tooltip(k);
  if (!t) return "";
  EXPECT_EQ(t->style_alpha, 1.0f) << k << ": a hover text drawn dimmed";
  return t->text;
}

}  // namespace kestrove::test
