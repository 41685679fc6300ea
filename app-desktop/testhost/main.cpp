// lorvex-testhost: test infrastructure, not a feature. The same start-up, dispatcher,
// shared states and jobs as the window, over HTTP on 127.0.0.1, so that the real page
// and the real commands can be driven from a browser and from scripts.
//
//   lorvex-testhost --port PORT [--open DIR]
//
//   GET  /, /index.html, /app.js ...  the page files, with the content security policy
//   GET  /__bridge.js                 the bridge of this transport (put before the page's scripts)
//   POST /invoke/NAME                 body: the argument object; 200 + JSON result, or
//                                     422 + the error text as a JSON string
//   GET  /events                      server-sent events, one per emitted event
//   GET  /lxmedia/ENCODED-PATH        the media scheme's handler
//   POST /bridge/OP                   body: the message's fields; the bridge's native
//                                     operations (pick, confirm, openUrl, reveal) and
//                                     the test ones (testAnswer, testDrop, testCalls)
//   POST /__test/dialog               body: the answer of the next picker or confirmation
//   POST /__test/drop                 body: {"kind": "enter"|"leave"|"drop", "paths": [...]}
//   GET|POST /__test/calls            the recorded opener, reveal, theme and dialog calls
#include <httplib.h>
#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "lorvex/core/json.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/desktop/app_config.hpp"
#include "lorvex/desktop/bridge_script.hpp"
#include "lorvex/desktop/command_line.hpp"
#include "lorvex/desktop/dispatcher.hpp"
#include "lorvex/desktop/media_scheme.hpp"
#include "lorvex/desktop/memory.hpp"
#include "lorvex/desktop/page_bridge.hpp"
#include "lorvex/desktop/runtime.hpp"
#include "lorvex/desktop/shared_states.hpp"
#include "lorvex/desktop/window_shell.hpp"
#include "lorvex/desktop/xdg_app_context.hpp"
#include "raw_routes.hpp"

namespace lorvex::desktop {
namespace {

namespace fs = std::filesystem;

// The host's "main thread": runs posted work one at a time, in order, like the window's
// loop runs the dispatcher and the main commands.
class MainLoop {
 public:
  MainLoop() : thread_([this] { run(); }) {}
  ~MainLoop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// One listener of /events.
struct EventClient {
  std::deque<std::string> messages;
};

class HostApp final : public XdgAppContext, public WindowShell {
 public:
  // ---- AppContext: events go to every connected listener, in emission order ----
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::string message = "event: " + std::string(event) + "\ndata: " + core::dump_json(payload) + "\n\n";
    std::lock_guard lock(events_mu_);
    for (auto& c : clients_) c->messages.push_back(message);
    events_cv_.notify_all();
  }
  core::Result<void, std::string> open_path(const fs::path& path) override {
    record("openedPaths", core::path_to_text(path));
    return {};
  }
  core::Result<void, std::string> reveal_item(const fs::path& path) override {
    record("revealed", core::path_to_text(path));
    return {};
  }

  // ---- WindowShell: the window "main" always exists; themes are recorded ----
  bool has_window(std::string_view label) const override { return label == kMainWindowLabel; }
  core::Result<void, std::string> set_window_theme(std::string_view, WindowTheme theme) override {
    record("themes", std::string(theme_name(theme)));
    return {};
  }

  // Dialog answers queued by tests, and the record of what the page asked for.
  BridgeRecorder& recorder() { return recorder_; }
  void record(std::string_view list, Json item) { recorder_.record(list, std::move(item)); }

  std::shared_ptr<EventClient> connect() {
    auto c = std::make_shared<EventClient>();
    std::lock_guard lock(events_mu_);
    clients_.insert(c);
    return c;
  }
  void disconnect(const std::shared_ptr<EventClient>& c) {
    std::lock_guard lock(events_mu_);
    clients_.erase(c);
  }
  // Waits a little for the client's next message; empty when none came or stopping.
  std::string next_message(EventClient& c) {
    std::unique_lock lock(events_mu_);
    events_cv_.wait_for(lock, std::chrono::milliseconds(200),
                        [&] { return stopping_ || !c.messages.empty(); });
    if (c.messages.empty()) return {};
    std::string m = std::move(c.messages.front());
    c.messages.pop_front();
    return m;
  }
  void stop_events() {
    std::lock_guard lock(events_mu_);
    stopping_ = true;
    events_cv_.notify_all();
  }
  bool stopping() {
    std::lock_guard lock(events_mu_);
    return stopping_;
  }

 private:
  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::set<std::shared_ptr<EventClient>> clients_;
  bool stopping_ = false;

  BridgeRecorder recorder_;
};

void send_json(httplib::Response& res, int status, const Json& value) {
  res.status = status;
  res.set_content(core::dump_json(value), "application/json");
}

Json body_json(const httplib::Request& req, bool* ok) {
  *ok = true;
  if (core::trim_unicode(req.body).empty()) return Json::object();
  auto parsed = core::parse_json(req.body);
  if (!parsed) {
    *ok = false;
    return Json("invalid JSON body: " + parsed.error());
  }
  return std::move(parsed).value();
}

void serve_ui_file(const fs::path& ui_dir, const httplib::Request& req, httplib::Response& res) {
  auto file = resolve_ui_file(ui_dir, req.path);
  if (!file) {
    res.status = 404;
    return;
  }
  std::ifstream in(*file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file->filename() == "index.html") {
    // This transport's bridge runs before the page's own scripts.
    const std::string tag = "<script src=\"/__bridge.js\"></script>";
    const auto head = bytes.find("<head>");
    bytes.insert(head == std::string::npos ? 0 : head + 6, tag);
  }
  res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
  res.set_header("Cache-Control", "no-store");
  res.set_content(bytes, std::string(ui_content_type(*file)).c_str());
}

int usage() {
  std::fprintf(stderr, "usage: lorvex-testhost --port PORT [--open DIR]\n");
  return 2;
}

}  // namespace

int run_testhost(int argc, char** argv) {
  set_memory_policy();
  std::vector<std::string> args = args_of(argc, argv);
  if (args.size() < 2 || args[0] != "--port") return usage();
  int port = 0;
  try {
    port = std::stoi(args[1]);
  } catch (...) {
    return usage();
  }
  if (port <= 0 || port > 65535) return usage();
  // The rest is the program's own command line.
  std::vector<std::string> rest(args.begin() + 2, args.end());

  // Signals are taken by one thread with sigwait, so every other thread blocks them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const char* ui_env = std::getenv("LORVEX_UI_DIR");
  const fs::path ui_dir = ui_env && *ui_env ? fs::path(ui_env) : fs::path(LORVEX_UI_DIR);

  auto* runtime = new Runtime();  // lives to the end of the process, as in the window
  HostApp app;
  register_shared_states(app, pending_folder_from_args(rest));
  MainLoop main_loop;
  CommandEnv env{app, app, *runtime};
  {
    std::promise<void> setup_done;
    main_loop.post([&] {
      setup_app(app);
      setup_done.set_value();
    });
    setup_done.get_future().wait();
  }

  RawRoutesServer server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // The port is this host's alone: httplib's default (SO_REUSEPORT) would let a second
  // host listen on it too and take every other request of the first one's tests.
  // SO_REUSEADDR only lets a port whose last listener has gone be taken again at once.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  server.Post(R"(/invoke/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    bool ok = true;
    Json args_json = body_json(req, &ok);
    if (!ok) return send_json(res, 400, args_json);
    app.record("invoked", Json{{"name", name}, {"args", args_json}});
    // The status and the JSON text of the body.
    using Sent = std::pair<int, std::string>;
    auto answer = std::make_shared<std::promise<Sent>>();
    auto error_body = [](const std::string& text) { return Sent{422, core::dump_json(Json(text))}; };
    main_loop.post([&env, name, args_json = std::move(args_json), answer, error_body]() mutable {
      const bool handled = dispatch_command(
          env, name, std::move(args_json),
          [answer, error_body](Answer a) {
            answer->set_value(a ? Sent{200, core::dump_json(*a)} : error_body(a.error()));
          },
          [answer, error_body](TextAnswer a) {
            answer->set_value(a ? Sent{200, std::move(a).value().text} : error_body(a.error()));
          });
      if (!handled) answer->set_value(error_body(command_not_found(name)));
    });
    auto [status, body] = answer->get_future().get();
    res.status = status;
    res.set_content(body, "application/json");
  });

  server.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    auto client = app.connect();
    res.set_header("Cache-Control", "no-store");
    auto greeted = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "text/event-stream",
        [&app, client, greeted](size_t, httplib::DataSink& sink) {
          if (!*greeted) {
            *greeted = true;
            static const std::string hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          if (app.stopping()) {
            sink.done();
            return true;
          }
          std::string m = app.next_message(*client);
          if (m.empty()) return sink.is_writable();
          return sink.write(m.data(), m.size());
        },
        [&app, client](bool) { app.disconnect(client); });
  });

  // The media scheme: the handler's response exactly as the window sends it, taken off
  // the connection before httplib could rewrite it.
  server.raw_route("/lxmedia", [&app, &main_loop](MediaRequestHead head) {
    auto answer = std::make_shared<std::promise<MediaResponse>>();
    main_loop.post([&app, head = std::move(head), answer] {
      handle_media_request(app, head, [answer](MediaResponse r) { answer->set_value(std::move(r)); });
    });
    return answer->get_future().get();
  });

  // One bridge message: the body's fields and the operation of the path.
  server.Post(R"(/bridge/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    bool ok = true;
    Json message = body_json(req, &ok);
    if (!ok) return send_json(res, 400, message);
    if (!message.is_object()) return send_json(res, 400, Json("expected an object"));
    message["op"] = std::string(req.matches[1]);
    auto request = read_bridge_message(message, true);
    if (!request) return send_json(res, 422, Json(request.error()));
    auto answer = answer_without_window(*request, app.recorder(), app);
    if (!answer) return send_json(res, 404, Json("use /invoke/NAME"));
    if (!*answer) return send_json(res, 422, Json(answer->error()));
    send_json(res, 200, **answer);
  });

  server.Post("/__test/dialog", [&](const httplib::Request& req, httplib::Response& res) {
    bool ok = true;
    Json answer = body_json(req, &ok);
    if (!ok) return send_json(res, 400, answer);
    app.recorder().queue_answer(std::move(answer));
    send_json(res, 200, nullptr);
  });
  server.Post("/__test/drop", [&](const httplib::Request& req, httplib::Response& res) {
    bool ok = true;
    Json body = body_json(req, &ok);
    if (!ok || !body.is_object()) return send_json(res, 400, Json("expected an object"));
    body["op"] = "testDrop";
    auto request = read_bridge_message(body, true);
    if (!request) return send_json(res, 400, Json(request.error()));
    (void)answer_without_window(*request, app.recorder(), app);
    send_json(res, 200, nullptr);
  });
  auto calls = [&](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, app.recorder().calls());
  };
  server.Get("/__test/calls", calls);
  server.Post("/__test/calls", calls);

  server.Get("/__bridge.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(testhost_bridge_script(), "text/javascript; charset=utf-8");
  });
  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    serve_ui_file(ui_dir, req, res);
  });

  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::promise<void> exited;
    main_loop.post([&] {
      on_exit_requested(app);
      exited.set_value();
    });
    exited.get_future().wait();
    app.stop_events();
    // Answers on their way are still sent; a request that never ends (a tool that
    // hangs) must not hold the exit, so the process ends after a while regardless.
    std::thread([&server] { server.stop(); }).detach();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::fflush(stdout);
    std::_Exit(0);
  });
  signals.detach();

  if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "lorvex-testhost: cannot listen on 127.0.0.1:%d (in use by another program?)\n", port);
    std::_Exit(1);
  }
  std::printf("lorvex-testhost listening on http://127.0.0.1:%d/\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  std::fflush(stdout);
  // Running jobs end with the process, as in the window.
  std::_Exit(0);
}

}  // namespace lorvex::desktop

int main(int argc, char** argv) { return lorvex::desktop::run_testhost(argc, argv); }
