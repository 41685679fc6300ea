// load_settings and save_settings: thin wrappers of the settings store.
#include <optional>

#include "lorvex/desktop/commands.hpp"
#include "lorvex/services/app_context.hpp"
#include "lorvex/services/settings.hpp"

namespace lorvex::desktop {

void cmd_load_settings(const CommandCall& call) {
  auto s = services::load_settings_file(call.app());
  if (!s) return call.reply(core::unexpected(s.error()));
  call.reply(services::settings_to_json(*s));
}

// Missing keys take their defaults; the record is stored whole. With `expected` (the
// record the page made its change from), only while that is still the record stored:
// the answer is then null when saved, else the record stored now, nothing written, so
// that a window never undoes what another window saved after its load. The save waits
// for the settings lock, which another program may hold: on the blocking pool, never on
// the window's loop.
void cmd_save_settings(const CommandCall& call) {
  const auto read = [](const Json& v) { return services::settings_from_json(v, services::default_settings()); };
  auto s = call.args().record<services::Settings>("settings", read);
  if (!s) return call.reply(core::unexpected(s.error()));
  std::optional<services::Settings> expected;
  if (const Json* e = call.args().find("expected"); e && !e->is_null()) {
    auto r = call.args().record<services::Settings>("expected", read);
    if (!r) return call.reply(core::unexpected(r.error()));
    expected = std::move(r).value();
  }
  services::AppContext& app = call.app();
  call.answer_with_job([&app, s = std::move(s).value(), expected = std::move(expected)]() -> Answer {
    if (!expected) {
      auto saved = services::save_settings_file(app, s);
      if (!saved) return core::unexpected(saved.error());
      return Json(nullptr);
    }
    auto saved = services::save_settings_file_if(app, s, *expected);
    if (!saved) return core::unexpected(saved.error());
    return *saved ? services::settings_to_json(**saved) : Json(nullptr);
  });
}

}  // namespace lorvex::desktop
