// Cover, danmaku, tool check, output folder and fail report: they come with the
// services that read covers and danmaku, check the tools and write fail reports.
#include "lorvex/desktop/commands.hpp"

namespace lorvex::desktop {

void cmd_read_cover(const CommandCall& call) {
  auto root = call.args().text("entryRoot");
  if (!root) return call.reply(core::unexpected(root.error()));
  call.reply(core::unexpected(not_built_yet(call.name())));
}

void cmd_read_danmaku(const CommandCall& call) {
  auto root = call.args().text("entryRoot");
  if (!root) return call.reply(core::unexpected(root.error()));
  call.reply(core::unexpected(not_built_yet(call.name())));
}

void cmd_check_ffmpeg(const CommandCall& call) {
  call.reply(core::unexpected(not_built_yet(call.name())));
}

void cmd_reveal_output_dir(const CommandCall& call) {
  if (!call.args().find("settings")) {
    return call.reply(core::unexpected(call.args().missing("settings")));
  }
  call.reply(core::unexpected(not_built_yet(call.name())));
}

void cmd_export_fail_log(const CommandCall& call) {
  auto lines = call.args().texts("lines");
  if (!lines) return call.reply(core::unexpected(lines.error()));
  call.reply(core::unexpected(not_built_yet(call.name())));
}

}  // namespace lorvex::desktop
