// Cover, danmaku, tool check, output folder and fail report: each a thin wrapper of
// one service call whose result or error text it passes through. The cover, danmaku and
// tool check are long: they read whole files or wait for child processes.
#include "lorvex/core/text.hpp"
#include "lorvex/desktop/commands.hpp"
#include "lorvex/desktop/memory.hpp"
#include "lorvex/services/entry_media.hpp"
#include "lorvex/services/fail_report.hpp"
#include "lorvex/services/settings.hpp"
#include "lorvex/services/tool_check.hpp"

namespace lorvex::desktop {

void cmd_read_cover(const CommandCall& call) {
  auto root = call.args().text("entryRoot");
  if (!root) return call.reply(core::unexpected(root.error()));
  call.answer_with_job([root = std::move(root).value()]() -> Answer {
    auto url = services::read_cover_data_url(core::text_to_path(root).native());
    if (!url) return core::unexpected(url.error());
    return *url ? Json(std::move(**url)) : Json(nullptr);
  });
}

void cmd_read_danmaku(const CommandCall& call) {
  auto root = call.args().text("entryRoot");
  if (!root) return call.reply(core::unexpected(root.error()));
  call.answer_with_text_job([root = std::move(root).value()]() -> TextAnswer {
    core::JsonText text;
    {
      auto payload = services::read_danmaku_source(core::text_to_path(root).native());
      if (!payload) return core::unexpected(payload.error());
      text = services::danmaku_payload_json(*payload);
    }
    give_back_freed_memory();
    return text;
  });
}

void cmd_check_ffmpeg(const CommandCall& call) {
  call.answer_with_job([]() -> Answer {
    Json j = services::check_tools();
    return j;
  });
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
