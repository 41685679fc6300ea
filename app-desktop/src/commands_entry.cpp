// Cover, danmaku, tool check, output folder and fail report: short commands, each a
// thin wrapper of one service call whose result or error text it passes through.
#include "lorvex/core/text.hpp"
#include "lorvex/desktop/commands.hpp"
#include "lorvex/services/entry_media.hpp"
#include "lorvex/services/fail_report.hpp"
#include "lorvex/services/settings.hpp"
#include "lorvex/services/tool_check.hpp"

namespace lorvex::desktop {

void cmd_read_cover(const CommandCall& call) {
  auto root = call.args().text("entryRoot");
  if (!root) return call.reply(core::unexpected(root.error()));
  // The services take the folder as the native path the page's text stands for.
  auto url = services::read_cover_data_url(core::text_to_path(*root).native());
  if (!url) return call.reply(core::unexpected(url.error()));
  call.reply(*url ? Json(**url) : Json(nullptr));
}

void cmd_read_danmaku(const CommandCall& call) {
  auto root = call.args().text("entryRoot");
  if (!root) return call.reply(core::unexpected(root.error()));
  Json j = services::read_danmaku_source(core::text_to_path(*root).native());
  call.reply(std::move(j));
}

void cmd_check_ffmpeg(const CommandCall& call) {
  Json j = services::check_tools();
  call.reply(std::move(j));
}

// `settings` by the settings' reading rules: missing keys take their defaults.
void cmd_reveal_output_dir(const CommandCall& call) {
  auto s = call.args().record<services::Settings>(
      "settings", [](const Json& v) { return services::settings_from_json(v, services::default_settings()); });
  if (!s) return call.reply(core::unexpected(s.error()));
  auto opened = services::open_output_dir(call.app(), *s);
  if (!opened) return call.reply(core::unexpected(opened.error()));
  call.reply(Json(nullptr));
}

void cmd_export_fail_log(const CommandCall& call) {
  auto lines = call.args().texts("lines");
  if (!lines) return call.reply(core::unexpected(lines.error()));
  auto path = services::export_fail_log_file(call.app(), *lines);
  if (!path) return call.reply(core::unexpected(path.error()));
  call.reply(Json(*path));
}

}  // namespace lorvex::desktop
