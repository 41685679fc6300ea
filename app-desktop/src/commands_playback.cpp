// Playback and archive import: long commands whose jobs call one body of the playback
// strategies or the zip import. Nothing happens after a job but the answer.
#include <string>
#include <vector>

#include "lorvex/desktop/commands.hpp"
#include "lorvex/services/app_context.hpp"
#include "lorvex/services/playback.hpp"
#include "lorvex/services/zip_import.hpp"

namespace lorvex::desktop {

namespace {

// A body's record as JSON, or its error text unchanged.
template <class T>
Answer answer_of(core::Result<T, std::string> r) {
  if (!r) return core::unexpected(std::move(r).error());
  Json j = *r;
  return j;
}

}  // namespace

void cmd_open_zip(const CommandCall& call) {
  auto path = call.args().text("path");
  if (!path) return call.reply(core::unexpected(path.error()));
  // Before the job: the cache folder, as the shell knows it. Its failure ("unknown
  // path") is the answer, unprefixed; the temporary-folder fallback of start-up does
  // not apply here.
  auto cache = call.app().app_cache_dir();
  if (!cache) return call.reply(core::unexpected(cache.error()));
  call.answer_with_job([archive = std::move(path).value(), base = *cache / "zip"]() -> Answer {
    return answer_of(services::open_zip_job(archive, base));
  });
}

void cmd_play(const CommandCall& call) {
  auto root = call.args().text("entryRoot");
  if (!root) return call.reply(core::unexpected(root.error()));
  services::AppContext& app = call.app();
  call.answer_with_job([&app, root = std::move(root).value()]() -> Answer {
    return answer_of(services::play_external(app, root));
  });
}

void cmd_play_direct(const CommandCall& call) {
  auto root = call.args().text("entryRoot");
  if (!root) return call.reply(core::unexpected(root.error()));
  call.answer_with_job([root = std::move(root).value()]() -> Answer {
    return answer_of(services::play_info(root));
  });
}

void cmd_remux_for_play(const CommandCall& call) {
  auto root = call.args().text("entryRoot");
  if (!root) return call.reply(core::unexpected(root.error()));
  services::AppContext& app = call.app();
  call.answer_with_job([&app, root = std::move(root).value()]() -> Answer {
    return answer_of(services::premux_play_info(app, root));
  });
}

// The entry folders in the page's order, duplicates included.
void cmd_play_queue_external(const CommandCall& call) {
  auto roots = call.args().texts("entryRoots");
  if (!roots) return call.reply(core::unexpected(roots.error()));
  services::AppContext& app = call.app();
  call.answer_with_job([&app, roots = std::move(roots).value()]() -> Answer {
    return answer_of(services::play_queue_playlist(app, roots));
  });
}

}  // namespace lorvex::desktop
