#pragma once
// The command dispatcher: one table of every command the page may call (name,
// handler, where it runs, failure prefix) and the rules by which a request becomes
// exactly one reply.
//
// Handler signature: `void handler(const CommandCall& call)`. A handler reads its
// arguments with `call.args()`, stops at the first failure with `call.reply(error)`,
// and answers with `call.reply(json)` (null for nothing). A "main" handler runs on the
// main thread and answers before it returns. A "long" handler runs on the runtime's
// asynchronous executor: it does its short steps there and hands its job to the
// blocking pool with `call.run_job` or `call.answer_with_job`, which apply the command's
// failure prefix when the job ends abnormally. The handlers live in commands_*.cpp, one
// file per service; their declarations and the table are in commands.hpp/commands.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lorvex/core/json.hpp"
#include "lorvex/core/result.hpp"
#include "lorvex/desktop/args.hpp"
#include "lorvex/desktop/runtime.hpp"

namespace lorvex::services {
class AppContext;
}

namespace lorvex::desktop {

class WindowShell;

using Answer = core::Result<Json, std::string>;
// Delivers one reply to the page; may be called from any thread.
using Reply = std::function<void(Answer)>;
// An answer whose success is already written as JSON text: an answer too large to
// build as a tree (a million danmaku comments) travels so, with its array of records
// marked. Same rules as Reply.
using TextAnswer = core::Result<core::JsonText, std::string>;
using TextReply = std::function<void(TextAnswer)>;

// What every command reaches: the application (events, folders, opener, shared
// states), the window, and the runtime. Outlives every call.
struct CommandEnv {
  services::AppContext& app;
  WindowShell& shell;
  Runtime& runtime;
};

enum class Runs { Main, Long };

class CommandCall;
using CommandHandler = void (*)(const CommandCall& call);

struct CommandSpec {
  std::string_view name;
  CommandHandler handler;
  Runs runs;
  std::string_view failure_prefix;  // long commands: before the runtime's description
};

// One request in flight: a cheap, copyable handle that answers at most once. If every
// copy is gone without an answer, the call is rejected so the page never waits forever.
class CommandCall {
 public:
  CommandCall(const CommandSpec& spec, Json args, CommandEnv& env, Reply reply, TextReply text_reply = {});

  std::string_view name() const;
  const CommandSpec& spec() const;
  Args args() const;
  services::AppContext& app() const;
  WindowShell& shell() const;
  Runtime& runtime() const;

  // Answers the page; only the first answer counts.
  void reply(Answer answer) const;
  // The same with a success written as JSON text. It goes to the text reply when the
  // transport gave one, else it is parsed back for the tree reply.
  void reply_text(TextAnswer answer) const;

  // Hands `job` to the blocking pool and returns. When it has ended, `then` runs on the
  // asynchronous executor with the job's value, or with the command's failure prefix
  // followed by the runtime's description when the job ended abnormally.
  template <class T>
  void run_job(std::function<T()> job,
               std::function<void(core::Result<T, std::string>)> then) const {
    const std::string prefix(spec().failure_prefix);
    runtime().spawn_blocking<T>(
        std::move(job), [prefix, then = std::move(then)](core::Result<T, std::string> out) {
          if (!out) {
            then(core::unexpected(prefix + out.error()));
          } else {
            then(std::move(out));
          }
        });
  }

  // The common long command: the job's answer (value or error text) is the answer.
  void answer_with_job(std::function<Answer()> job) const;
  void answer_with_text_job(std::function<TextAnswer()> job) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The command table: 18 commands, each once.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// "Command NAME not found".
std::string command_not_found(std::string_view name);

// Handles one request from the page (on the main thread). The name is matched exactly;
// an unknown name is not handled: returns false and `reply` is not called. A main
// command has answered when this returns; a long one answers later from the runtime.
// A transport that gives `text_reply` gets answers written as JSON text there.
bool dispatch_command(CommandEnv& env, std::string_view name, Json args, Reply reply,
                      TextReply text_reply = {});

}  // namespace lorvex::desktop
