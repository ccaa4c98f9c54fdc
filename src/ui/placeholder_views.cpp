// Interim drawing: the panels and windows show the status line, the session count and each
// window's title and main value, so the program runs end to end until the full views land.
#include <imgui.h>

#include <fmt/format.h>

#include "ui/views.hpp"

namespace kestrove {

namespace {

// Docked panels are fixed in place, without a title bar, and never raise over the floating windows
// drawn after them.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing;
// The top and bottom panel heights. draw_central_view fills the space left between them.
constexpr float kTopHeight = 56.0f;
constexpr float kBottomHeight = 26.0f;
const ImVec4 kPanelFill(0xFA / 255.0f, 0xFB / 255.0f, 0xFC / 255.0f, 1.0f);
const ImVec4 kWindowBorder(0xBC / 255.0f, 0xC2 / 255.0f, 0xCA / 255.0f, 1.0f);

// The explicit end pointer writes the whole string without any format parsing.
void text(const std::string& t) { ImGui::TextUnformatted(t.c_str(), t.c_str() + t.size()); }

// The fill and rounding are pushed only around Begin, so only this window takes them. Callers call
// ImGui::End whatever this returns.
bool begin_panel(const char* id, ImVec2 pos, ImVec2 size, ImGuiWindowFlags extra = 0) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, kPanelFill);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  bool open = ImGui::Begin(id, nullptr, kPanelFlags | extra);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  return open;
}

// A floating window anchored at the centre with a fixed content size.
bool begin_fixed(const char* title, float w, float h, bool* open = nullptr) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->GetCenter(), open ? ImGuiCond_Appearing : ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowContentSize(ImVec2(w, h));
  ImGui::PushStyleColor(ImGuiCol_Border, kWindowBorder);
  bool shown = ImGui::Begin(title, open,
                            ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                                ImGuiWindowFlags_NoSavedSettings | (open ? 0 : ImGuiWindowFlags_NoMove));
  ImGui::PopStyleColor();
  return shown;
}

}  // namespace

void draw_top_panel(MainApp& app) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  if (begin_panel("##top_panel", vp->Pos, ImVec2(vp->Size.x, kTopHeight), ImGuiWindowFlags_MenuBar)) {
    if (ImGui::BeginMenuBar()) {
      ImGui::TextUnformatted("Kestrove");
      ImGui::EndMenuBar();
    }
    text(std::string(agent_label(app.current_source)));
  }
  // End runs outside the if, because ImGui requires it even when Begin returned false.
  ImGui::End();
}

void draw_status_bar(MainApp& app) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The bar sits at the viewport's bottom edge: for a viewport 800 high at y 0 its top is at 774.
  if (begin_panel("##status_bar", ImVec2(vp->Pos.x, vp->Pos.y + vp->Size.y - kBottomHeight),
                  ImVec2(vp->Size.x, kBottomHeight)))
    text(app.status);
  ImGui::End();
}

void draw_central_view(MainApp& app) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The height is the viewport's minus both panels, so an 800-high viewport gives 718.
  if (begin_panel("##central", ImVec2(vp->Pos.x, vp->Pos.y + kTopHeight),
                  ImVec2(vp->Size.x, vp->Size.y - kTopHeight - kBottomHeight))) {
    std::size_t n = 0;
    // Only sessions of the chosen source are counted.
    for (const auto& r : app.sessions)
      if (r.agent == app.current_source) ++n;
    text(fmt::format("{} 个会话", n));
  }
  ImGui::End();
}

void draw_root_setup_window(MainApp& app) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // The width is pinned at 620 while the height follows the content.
  ImGui::SetNextWindowSizeConstraints(ImVec2(620, 0), ImVec2(620, 1e9f));
  if (ImGui::Begin("设置隔离根目录", nullptr,
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                       ImGuiWindowFlags_NoSavedSettings))
    text(app.root_text);
  ImGui::End();
}

void draw_settings_window(MainApp& app) {
  bool open = true;
  ImGui::SetNextWindowSizeConstraints(ImVec2(720, 0), ImVec2(720, 1e9f));
  if (ImGui::Begin("删除与存储设置", &open, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
    text(app.settings_draft.codex.native());
    text(app.settings_draft.claude.native());
    text(app.settings_draft.cursor.native());
  }
  ImGui::End();
  // Closing the window clears show_settings, but this never sets it true.
  app.show_settings = app.show_settings && open;
}

void draw_about_window(MainApp& app) {
  bool open = true;
  if (begin_fixed("关于 Kestrove", 480, 245, &open)) ImGui::TextUnformatted("Kestrove 0.7.9 (development)");
  ImGui::End();
  // Unlike settings, show_about is overwritten with the close state each frame.
  app.show_about = open;
}

void draw_delete_confirm_window(MainApp& app) {
  // The "###delete_confirm" suffix keeps one window identity while the visible title changes with
  // the count or the copy setting.
  std::string title = app.settings.keep_recovery_copies ? fmt::format("删除 {} 个会话？###delete_confirm", app.selected.size())
                                                        : fmt::format("永久删除 {} 个会话？###delete_confirm", app.selected.size());
  if (begin_fixed(title.c_str(), 420, 145)) text(app.status);
  ImGui::End();
}

void draw_purge_confirm_window(MainApp& app, std::size_t index) {
  if (begin_fixed("彻底删除此会话？", 420, 175)) text(app.deleted[index].manifest.title);
  ImGui::End();
}

void draw_progress_window(MainApp& app) {
  if (begin_fixed("正在删除会话", 440, 180)) {
    // Without an update it draws an empty bar: done 0 of total 1.
    ProgressUpdate p = app.progress.value_or(ProgressUpdate{"", 0, 1, ProgressPhase::CheckingState});
    text(p.label);
    // A zero total gives an empty bar instead of a division by zero.
    float fraction = p.total == 0 ? 0.0f : static_cast<float>(p.done) / static_cast<float>(p.total);
    ImGui::ProgressBar(fraction, ImVec2(-1, 0));
    text(fmt::format("{} / {}", p.done, p.total));
    text(std::string(progress_phase_text(p.phase)));
  }
  ImGui::End();
}

}  // namespace kestrove
