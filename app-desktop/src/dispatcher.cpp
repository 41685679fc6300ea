/*
 * Finds a command by name in the command table and runs it, so that each call gets exactly one
 * answer. Every copy of a CommandCall shares one State: its atomic answered flag lets the first
 * reply win and drops later ones, and its destructor sends an error if the last copy goes away
 * without a reply. Long commands run on the runtime, with a failure callback that puts the
 * command's prefix before the runtime's description. Other commands run inline, and any exception
 * becomes their answer. A text answer goes to the text reply when one was given, and is otherwise
 * parsed into JSON.
 */
#include "lorvex/desktop/dispatcher.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "lorvex/core/json.hpp"
#include "lorvex/desktop/commands.hpp"

namespace lorvex::desktop {

struct CommandCall::State {
  const CommandSpec& spec;
  Json args;
  CommandEnv& env;
  Reply reply;
  TextReply text_reply;
  // Set by whichever of reply, reply_text or the destructor runs first; exchange makes that hold
  // across threads.
  std::atomic<bool> answered{false};

  State(const CommandSpec& s, Json a, CommandEnv& e, Reply r, TextReply t)
      : spec(s), args(std::move(a)), env(e), reply(std::move(r)), text_reply(std::move(t)) {}
  // Runs when the last CommandCall copy is gone, including copies captured in spawned lambdas.
  ~State() {
    // A handler that lost its call without answering is a bug; the page still gets one.
    if (!answered.exchange(true)) {
      reply(core::unexpected(fmt::format("command {} ended without an answer", spec.name)));
    }
  }
};

CommandCall::CommandCall(const CommandSpec& spec, Json args, CommandEnv& env, Reply reply, TextReply text_reply)
    : s_(std::make_shared<State>(spec, std::move(args), env, std::move(reply), std::move(text_reply))) {}

std::string_view CommandCall::name() const { return s_->spec.name; }
const CommandSpec& CommandCall::spec() const { return s_->spec; }
Args CommandCall::args() const { return Args(s_->spec.name, s_->args); }
services::AppContext& CommandCall::app() const { return s_->env.app; }
WindowShell& CommandCall::shell() const { return s_->env.shell; }
Runtime& CommandCall::runtime() const { return s_->env.runtime; }

void CommandCall::reply(Answer answer) const {
  if (s_->answered.exchange(true)) return;
  s_->reply(std::move(answer));
}

void CommandCall::reply_text(TextAnswer answer) const {
  if (s_->answered.exchange(true)) return;
  // With a text reply present, the text is passed on unparsed; without one, the text must parse as
  // JSON or the page gets a "wrote no JSON" error.
  if (s_->text_reply) return s_->text_reply(std::move(answer));
  if (!answer) return s_->reply(core::unexpected(std::move(answer).error()));
  auto tree = core::parse_json(answer->text);
  if (!tree) return s_->reply(core::unexpected(fmt::format("command {} wrote no JSON: {}", name(), tree.error())));
  s_->reply(std::move(tree).value());
}

namespace {

// The job's answer, or the runtime's description behind the command's prefix, through
// one of the two replies.
template <class A>
void answer_from_job(const CommandCall& self, std::function<A()> job, void (CommandCall::*deliver)(A) const) {
  // self is copied into the callback, which keeps State alive until the outcome is delivered;
  // deliver points at either reply or reply_text.
  self.run_job<A>(std::move(job), [self, deliver](core::Result<A, std::string> out) {
    if (!out) return (self.*deliver)(core::unexpected(std::move(out).error()));
    (self.*deliver)(std::move(out).value());
  });
}

}  // namespace

void CommandCall::answer_with_job(std::function<Answer()> job) const {
  answer_from_job<Answer>(*this, std::move(job), &CommandCall::reply);
}

void CommandCall::answer_with_text_job(std::function<TextAnswer()> job) const {
  answer_from_job<TextAnswer>(*this, std::move(job), &CommandCall::reply_text);
}

const CommandSpec* find_command(std::string_view name) {
  auto table = command_table();
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const CommandSpec& s) { return s.name == name; });
  // A linear search: a duplicate name resolves to its first entry, and the pointer refers into the
  // table.
  return it == table.end() ? nullptr : &*it;
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool dispatch_command(CommandEnv& env, std::string_view name, Json args, Reply reply, TextReply text_reply) {
  const CommandSpec* spec = find_command(name);
  // false leaves the reply uncalled, so an unknown name has to be answered by the caller.
  if (!spec) return false;
  CommandCall call(*spec, std::move(args), env, std::move(reply), std::move(text_reply));
  if (spec->runs == Runs::Long) {
    const std::string prefix(spec->failure_prefix);
    // Both lambdas hold copies of call, so State outlives this function; if the handler returns
    // without replying, the destructor answers once the last copy is released.
    env.runtime.spawn([call] { call.spec().handler(call); },
                      [call, prefix](std::string description) {
                        call.reply(core::unexpected(prefix + description));
                      });
    return true;
  }
  // The edge for main commands: anything a handler lets escape becomes its answer.
  try {
    spec->handler(call);
  } catch (const std::exception& e) {
    // If the handler already replied before throwing, this reply is dropped by the answered flag.
    call.reply(core::unexpected(fmt::format("command {} failed: {}", name, e.what())));
  } catch (...) {
    call.reply(core::unexpected(fmt::format("command {} failed", name)));
  }
  return true;
}

}  // namespace lorvex::desktop
