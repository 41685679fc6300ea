// convert and cancel_convert: they come with the conversion job and ConvertState's token.
#include "lorvex/desktop/commands.hpp"

namespace lorvex::desktop {

void cmd_convert(const CommandCall& call) {
  if (!call.args().find("req")) return call.reply(core::unexpected(call.args().missing("req")));
  call.reply(core::unexpected(not_built_yet(call.name())));
}

// Never fails; with no conversion to reach it does nothing.
void cmd_cancel_convert(const CommandCall& call) { call.reply(Json(nullptr)); }

}  // namespace lorvex::desktop
