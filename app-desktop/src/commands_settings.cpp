// load_settings and save_settings: they come with the settings store.
#include "lorvex/desktop/commands.hpp"

namespace lorvex::desktop {

void cmd_load_settings(const CommandCall& call) {
  call.reply(core::unexpected(not_built_yet(call.name())));
}

void cmd_save_settings(const CommandCall& call) {
  if (!call.args().find("settings")) {
    return call.reply(core::unexpected(call.args().missing("settings")));
  }
  call.reply(core::unexpected(not_built_yet(call.name())));
}

}  // namespace lorvex::desktop
