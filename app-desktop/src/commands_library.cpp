// scan and delete_entry_roots: their short steps run here, in the command's task; the
// scan job and the deletion run on the blocking pool.
#include <iostream>

#include "lorvex/desktop/background_commands.hpp"
#include "lorvex/desktop/commands.hpp"
#include "lorvex/desktop/memory.hpp"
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
        services::ScanResult out = services::scan_job(app, roots);
        give_back_freed_memory();  // the scan's entries are gone; the answer's text stays
        // In the job, since it waits for the settings lock, which another program may
        // hold; admitted before the answer leaves, so the page can play what it lists.
        record_scan_roots(app, out.roots);
        return out;
      },
      [call](core::Result<services::ScanResult, std::string> out) {
        if (!out) return call.reply(core::unexpected(out.error()));
        call.reply_text(std::move(out->json));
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
