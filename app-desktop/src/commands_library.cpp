// scan and delete_entry_roots: their short steps run here, in the command's task; the
// scan job and the deletion run on the blocking pool.
#include <iostream>

#include "lorvex/desktop/background_commands.hpp"
#include "lorvex/desktop/commands.hpp"
#include "lorvex/services/app_context.hpp"
#include "lorvex/services/media_allow_list.hpp"
#include "lorvex/services/scan_job.hpp"

namespace lorvex::desktop {

void cmd_scan(const CommandCall& call) {
  auto texts = call.args().texts("roots");
  if (!texts) return call.reply(core::unexpected(texts.error()));
  std::vector<fs::path> roots = existing_scan_roots(*texts, std::cerr);
  if (roots.empty()) return call.reply(core::unexpected(std::string("没有可用的扫描目录")));
  services::AppContext& app = call.app();
  call.run_job<services::ScanResult>(
      [&app, roots] {
        services::ScanResult result = services::scan_job(app, roots);
        // In the job, since it waits for the settings lock, which another program may
        // hold; admitted before the answer leaves, so the page can play what it lists.
        record_scan_roots(app, result.roots);
        return result;
      },
      [call](core::Result<services::ScanResult, std::string> out) {
        if (!out) return call.reply(core::unexpected(out.error()));
        call.reply(Json(services::scan_result_to_json(*out)));
      });
}

void cmd_delete_entry_roots(const CommandCall& call) {
  auto texts = call.args().texts("roots");
  if (!texts) return call.reply(core::unexpected(texts.error()));
  std::vector<fs::path> allowed;
  if (auto list = call.app().try_state<services::MediaAllowList>()) allowed = list->snapshot();
  call.answer_with_job([texts = std::move(texts).value(), allowed = std::move(allowed)]() -> Answer {
    auto removed = delete_roots_worker(texts, allowed);
    if (!removed) return core::unexpected(removed.error());
    return Json(*removed);
  });
}

}  // namespace lorvex::desktop
