// load_settings and save_settings: thin wrappers of the settings store.
#include "lorvex/desktop/commands.hpp"
#include "lorvex/services/app_context.hpp"
#include "lorvex/services/settings.hpp"

namespace lorvex::desktop {

void cmd_load_settings(const CommandCall& call) {
  auto s = services::load_settings_file(call.app());
  if (!s) return call.reply(core::unexpected(s.error()));
  call.reply(services::settings_to_json(*s));
}

// Missing keys take their defaults; the record is stored whole. The save waits for the
// settings lock, which another program may hold: on the blocking pool, never on the
// window's loop.
void cmd_save_settings(const CommandCall& call) {
  auto s = call.args().record<services::Settings>(
      "settings", [](const Json& v) { return services::settings_from_json(v, services::default_settings()); });
  if (!s) return call.reply(core::unexpected(s.error()));
  services::AppContext& app = call.app();
  call.answer_with_job([&app, s = std::move(s).value()]() -> Answer {
    auto saved = services::save_settings_file(app, s);
    if (!saved) return core::unexpected(saved.error());
    return Json(nullptr);
  });
}

}  // namespace lorvex::desktop
