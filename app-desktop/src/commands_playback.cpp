// Playback and archive import: they come with the playback and zip services.
#include "lorvex/desktop/commands.hpp"

namespace lorvex::desktop {

namespace {

// Checks that the argument under key is present text, so a malformed call gets that error first. A
// well-formed one always gets the not-built error naming the command.
void text_arg_then_not_built(const CommandCall& call, std::string_view key) {
  auto v = call.args().text(key);
  if (!v) return call.reply(core::unexpected(v.error()));
  call.reply(core::unexpected(not_built_yet(call.name())));
}

}  // namespace

void cmd_open_zip(const CommandCall& call) { text_arg_then_not_built(call, "path"); }
void cmd_play(const CommandCall& call) { text_arg_then_not_built(call, "entryRoot"); }
void cmd_play_direct(const CommandCall& call) { text_arg_then_not_built(call, "entryRoot"); }
void cmd_remux_for_play(const CommandCall& call) { text_arg_then_not_built(call, "entryRoot"); }

// Same as above, except that the argument must be a list of texts under entryRoots.
void cmd_play_queue_external(const CommandCall& call) {
  auto v = call.args().texts("entryRoots");
  if (!v) return call.reply(core::unexpected(v.error()));
  call.reply(core::unexpected(not_built_yet(call.name())));
}

}  // namespace lorvex::desktop
