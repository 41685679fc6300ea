// The window shell's own commands.
#include "lorvex/core/text.hpp"
#include "lorvex/desktop/commands.hpp"
#include "lorvex/desktop/shared_states.hpp"
#include "lorvex/desktop/window_shell.hpp"
#include "lorvex/services/app_context.hpp"

namespace lorvex::desktop {

// Any text other than "light", including an empty or misspelled one, selects the dark theme, so
// only "light" and "dark" survive a round trip through theme_name.
WindowTheme theme_from_text(std::string_view theme) {
  return theme == "light" ? WindowTheme::Light : WindowTheme::Dark;
}

std::string_view theme_name(WindowTheme theme) {
  return theme == WindowTheme::Light ? "light" : "dark";
}

void cmd_set_window_theme(const CommandCall& call) {
  auto theme = call.args().text("theme");
  if (!theme) return call.reply(core::unexpected(theme.error()));
  // The theme is applied only to the window named "main"; without that window the page gets an
  // error text rather than nothing.
  if (!call.shell().has_window("main")) return call.reply(core::unexpected(std::string("主窗口不存在")));
  auto set = call.shell().set_window_theme("main", theme_from_text(*theme));
  if (!set) return call.reply(core::unexpected(set.error()));
  call.reply(Json(nullptr));
}

void cmd_take_pending_open(const CommandCall& call) {
  // The folder, if one is pending, is answered as text; with none pending the reply is JSON null.
  auto folder = call.app().state<PendingOpen>().take();
  // A folder given as text is answered exactly as given.
  call.reply(folder ? Json(core::path_to_text(*folder)) : Json(nullptr));
}

}  // namespace lorvex::desktop
