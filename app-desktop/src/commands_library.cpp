// scan and delete_entry_roots: their jobs come with the scan job of the services.
#include "lorvex/desktop/commands.hpp"

namespace lorvex::desktop {

void cmd_scan(const CommandCall& call) {
  auto roots = call.args().texts("roots");
  if (!roots) return call.reply(core::unexpected(roots.error()));
  call.reply(core::unexpected(not_built_yet(call.name())));
}

void cmd_delete_entry_roots(const CommandCall& call) {
  auto roots = call.args().texts("roots");
  if (!roots) return call.reply(core::unexpected(roots.error()));
  call.reply(core::unexpected(not_built_yet(call.name())));
}

}  // namespace lorvex::desktop
