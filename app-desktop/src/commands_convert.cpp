// convert and cancel_convert: one conversion batch at a time, reachable through the
// token in ConvertState.
#include <filesystem>
#include <memory>

#include "lorvex/core/text.hpp"
#include "lorvex/desktop/commands.hpp"
#include "lorvex/desktop/convert.hpp"
#include "lorvex/services/app_context.hpp"
#include "lorvex/services/convert_job.hpp"
#include "lorvex/services/settings.hpp"

namespace lorvex::desktop {

namespace {

using JobResult = core::Result<std::vector<core::ConvertTask>, std::string>;

std::shared_ptr<ConvertState> convert_state(services::AppContext& app) {
  auto state = app.try_state<ConvertState>();
  if (!state) app.state<ConvertState>();  // a missing shared state is fatal
  return state;
}

}  // namespace

void cmd_convert(const CommandCall& call) {
  auto req = call.args().record<ConvertRequest>("req", convert_request_from_json);
  if (!req) return call.reply(core::unexpected(req.error()));

  // The batch uses the settings as stored now, never values from the page.
  auto settings = services::load_settings_file(call.app());
  if (!settings) return call.reply(core::unexpected(settings.error()));

  auto state = convert_state(call.app());
  const core::CancelToken own = core::new_cancel_token();
  switch (state->start(own)) {
    case ConvertState::Start::Poisoned:
      return call.reply(core::unexpected(std::string(kConvertLockPoisoned)));
    case ConvertState::Start::Busy:
      return call.reply(core::unexpected(std::string(kConvertBusy)));
    case ConvertState::Start::Started: break;
  }
  auto token = state->running_token(own);
  if (!token) {
    state->finish(own);
    return call.reply(core::unexpected(token.error()));
  }

  std::vector<std::filesystem::path> roots;
  for (const auto& root : req->roots) roots.push_back(core::text_to_path(root));
  services::AppContext& app = call.app();
  call.run_job<JobResult>(
      [&app, roots = std::move(roots), selection = std::move(req->entry_roots),
       settings = std::move(settings).value(), token = *token] {
        return services::convert_job(app, roots, selection, settings, token);
      },
      [call, state, own](core::Result<JobResult, std::string> out) {
        Answer answer = Json(nullptr);
        if (!out) {
          answer = core::unexpected(std::move(out).error());  // prefix already added
        } else if (!*out) {
          answer = core::unexpected(std::move(*out).error());
        } else {
          answer = convert_summary_to_json(convert_summary_of_tasks(**out));
        }
        // Emptied before the answer leaves, so the page may start the next one at once.
        state->finish(own);
        call.reply(std::move(answer));
      });
}

// Never fails; with no conversion to reach it does nothing.
void cmd_cancel_convert(const CommandCall& call) {
  convert_state(call.app())->cancel();
  call.reply(Json(nullptr));
}

}  // namespace lorvex::desktop
