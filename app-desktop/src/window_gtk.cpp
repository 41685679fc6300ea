// The window shell over GTK 3 and WebKitGTK 4.1: the window "main", the page's own
// scheme, the page bridge, native dialogs, the opener, file drops and the exit
// request. Only the main thread touches GTK and the web view; other threads reach it
// through MainQueue.
#include "window_gtk.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "lorvex/core/json.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/desktop/app_config.hpp"
#include "lorvex/desktop/bridge_script.hpp"
#include "lorvex/desktop/command_line.hpp"
#include "lorvex/desktop/dispatcher.hpp"
#include "lorvex/desktop/media_scheme_gtk.hpp"
#include "lorvex/desktop/memory.hpp"
#include "lorvex/desktop/page_bridge.hpp"
#include "lorvex/desktop/reply_store.hpp"
#include "lorvex/desktop/runtime.hpp"
#include "lorvex/desktop/shared_states.hpp"
#include "lorvex/desktop/window_shell.hpp"
#include "lorvex/desktop/xdg_app_context.hpp"
#include "lorvex/services/gio_opener.hpp"

namespace lorvex::desktop {

namespace {

namespace fs = std::filesystem;

// Runs posted work on the GTK main thread in the order it was posted, from any thread.
class MainQueue {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (!scheduled_) {
      scheduled_ = true;
      // At the default priority, not the idle one: the engine's own work (painting an
      // animation, its messages) runs above idle sources and could hold back a command's
      // answer for as long as the page animates on a busy machine.
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
    }
  }

 private:
  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<MainQueue*>(self_ptr);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mu_);
      batch.swap(self->queue_);
      self->scheduled_ = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

std::string error_text(GError* error, std::string_view fallback) {
  std::string out = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return out;
}

core::Result<void, std::string> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return core::unexpected(error_text(error, "cannot open " + uri));
  }
  return {};
}

std::string file_uri(const fs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri;
  g_free(uri);
  g_object_unref(file);
  return out;
}

// A reply to one message of the page; answered and freed on the main thread.
struct PageReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

class GtkApp final : public XdgAppContext, public WindowShell {
 public:
  // In automation mode a WebDriver session drives the window, and the page's native
  // dialogs and openers answer from the test's queue and record instead.
  GtkApp(fs::path ui_dir, Runtime& runtime, bool automation)
      : ui_dir_(std::move(ui_dir)), env_{*this, *this, runtime}, automation_(automation) {}

  // ---- AppContext ----
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::string script = deliver_event_script(event, payload);
    main_.post([this, script = std::move(script)] { run_script(script); });
  }

  core::Result<void, std::string> open_path(const fs::path& path) override {
    if (automation_) {
      recorder_.record("openedPaths", core::path_to_text(path));
      return {};
    }
    return services::gio_open_path(path);
  }

  // The file manager's ShowItems on the session bus; without one, the item's folder.
  core::Result<void, std::string> reveal_item(const fs::path& path) override {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      return core::unexpected(fmt::format("{}: No such file or directory", core::path_to_text(path)));
    }
    const fs::path absolute = fs::absolute(path, ec);
    if (automation_) {
      recorder_.record("revealed", core::path_to_text(absolute));
      return {};
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
      GVariantBuilder items;
      g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&items, "s", file_uri(absolute).c_str());
      GVariant* result = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""),
          nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      g_object_unref(bus);
      if (result) {
        g_variant_unref(result);
        return {};
      }
    }
    if (error) g_error_free(error);
    return services::gio_reveal_item(absolute);
  }

  // ---- WindowShell ----
  bool has_window(std::string_view label) const override {
    return label == kMainWindowLabel && window_ != nullptr;
  }

  core::Result<void, std::string> set_window_theme(std::string_view label, WindowTheme theme) override {
    if (!has_window(label)) return core::unexpected(std::string("主窗口不存在"));
    if (automation_) recorder_.record("themes", std::string(theme_name(theme)));
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 theme == WindowTheme::Dark ? TRUE : FALSE, nullptr);
    return {};
  }

  // ---- the window ----
  void build_window() {
    WebKitWebContext* context = webkit_web_context_get_default();
    if (automation_) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
    }
    webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                           &GtkApp::on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context, std::string(kMediaScheme).c_str(),
                                           &GtkApp::on_media_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kMediaScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kMediaScheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "lorvex", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::lorvex",
                     G_CALLBACK(&GtkApp::on_page_message), this);
    // The page tells a click from a double click by the desktop's own time.
    gint double_click_ms = 0;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &double_click_ms, nullptr);
    const std::string bridge = window_bridge_script(automation_, double_click_ms);
    WebKitUserScript* script = webkit_user_script_new(
        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // The player starts an entry once its first bytes have arrived, long after the
    // click that chose it: playback with sound may start without a gesture.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content,
                                         "website-policies", policies,
                                         "is-controlled-by-automation", automation_ ? TRUE : FALSE,
                                         nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Page console lines on standard output, for the window's smoke test.
    const char* console = std::getenv("LORVEX_WEB_CONSOLE");
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                console && *console == '1');
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkApp::on_page_process_ended), this);
    connect_drops(GTK_WIDGET(view_));
    g_timeout_add_seconds(kReplyExpiryCheckSeconds, &GtkApp::on_reply_expiry, this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(kWindowTitle).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
    GdkGeometry geometry{};
    geometry.min_width = kWindowMinWidth;
    geometry.min_height = kWindowMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkApp::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkApp::on_destroy), this);
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/index.html").c_str());
  }

  // The session's browser is this program: its name is what a session's browserName
  // must match, and its one window is the main view.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self_ptr) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "lorvex");
    webkit_application_info_set_version(info, 0, 2, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_view), self_ptr);
  }
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self_ptr) {
    return static_cast<GtkApp*>(self_ptr)->view_;
  }

  void watch_signals() {
    g_unix_signal_add(SIGTERM, &GtkApp::on_signal, this);
    g_unix_signal_add(SIGINT, &GtkApp::on_signal, this);
  }

  // The exit request: the exit hook once, then the loop ends. The window goes first, as
  // the hook may wait a moment for a conversion to stop.
  void request_exit() {
    if (!exit_requested_) {
      exit_requested_ = true;
      if (window_) {
        gtk_widget_hide(window_);
        gdk_display_flush(gdk_display_get_default());
      }
      on_exit_requested(*this);
    }
    gtk_main_quit();
  }

 private:
  void run_script(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Answers a page message exactly once, on the main thread, from any thread. A large
  // envelope is kept for the page to fetch (on the caller's thread: a long command's
  // answer never passes through the main thread as a whole).
  void answer(PageReply* reply, core::JsonText marked) {
    std::string envelope = page_reply_envelope(std::move(marked), replies_, ReplyStore::Clock::now());
    main_.post([reply, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(reply->context, envelope.c_str());
      webkit_script_message_reply_return_value(reply->reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply->reply);
      g_object_unref(reply->context);
      delete reply;
    });
  }
  void answer(PageReply* reply, std::string envelope) {
    answer(reply, core::JsonText{std::move(envelope), std::nullopt});
  }
  void answer_result(PageReply* reply, const Answer& a) {
    answer(reply, a ? reply_envelope_ok(*a) : reply_envelope_error(a.error()));
  }

  static gboolean on_page_message(WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* script_reply, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    auto* reply = new PageReply{webkit_script_message_reply_ref(script_reply),
                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    char* text = jsc_value_to_string(message);
    auto request = read_bridge_message(std::string_view(text ? text : ""), self->automation_);
    g_free(text);
    if (!request) {
      self->answer(reply, reply_envelope_error(request.error()));
      return TRUE;
    }
    self->handle(reply, std::move(*request));
    return TRUE;
  }

  void handle(PageReply* reply, BridgeRequest request) {
    if (auto* invoke = std::get_if<InvokeRequest>(&request)) {
      const std::string name = invoke->name;
      if (automation_) recorder_.record("invoked", Json{{"name", name}, {"args", invoke->args}});
      const bool handled = dispatch_command(
          env_, name, std::move(invoke->args), [this, reply](Answer a) { answer_result(reply, a); },
          [this, reply](TextAnswer a) {
            if (!a) return answer(reply, reply_envelope_error(a.error()));
            answer(reply, reply_envelope_ok_text(std::move(a).value()));
          });
      if (!handled) answer(reply, reply_envelope_error(command_not_found(name)));
      return;
    }
    if (automation_) {
      if (auto a = answer_without_window(request, recorder_, *this)) return answer_result(reply, *a);
    }
    if (auto* pick_request = std::get_if<PickRequest>(&request)) return pick(reply, *pick_request);
    if (auto* confirm_request = std::get_if<ConfirmRequest>(&request)) return confirm(reply, *confirm_request);
    if (auto* open = std::get_if<OpenUrlRequest>(&request)) {
      auto opened = check_web_address(open->url);
      if (opened) opened = launch_uri(open->url);
      return answer_result(reply, opened ? Answer(Json(nullptr)) : Answer(core::unexpected(opened.error())));
    }
    if (auto* reveal = std::get_if<RevealRequest>(&request)) {
      auto r = reveal_item(core::text_to_path(reveal->path));
      return answer_result(reply, r ? Answer(Json(nullptr)) : Answer(core::unexpected(r.error())));
    }
    // The test operations are read only in automation mode.
    answer(reply, reply_envelope_error("unknown bridge operation"));
  }

  // ---- dialogs ----
  struct PickState {
    GtkApp* app;
    PageReply* reply;
    bool multiple;
  };

  void pick(PageReply* reply, const PickRequest& request) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), GTK_WINDOW(window_),
        request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), request.multiple);
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    auto* state = new PickState{this, reply, request.multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkApp::on_pick_response), state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // "*.zip" matching any letter case: "*.[zZ][iI][pP]".
  static std::string any_case_pattern(const std::string& ext) {
    std::string out = "*.";
    for (char c : ext) {
      const char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (lo != up) {
        out += '[';
        out += lo;
        out += up;
        out += ']';
      } else {
        out += c;
      }
    }
    return out;
  }

  static void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer state_ptr) {
    auto* state = static_cast<PickState*>(state_ptr);
    Json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      Json list = Json::array();
      for (GSList* it = files; it; it = it->next) {
        list.push_back(core::path_to_text(fs::path(static_cast<char*>(it->data))));
      }
      g_slist_free_full(files, g_free);
      if (state->multiple) {
        result = list;
      } else if (!list.empty()) {
        result = list[0];
      }
    }
    state->app->answer(state->reply, reply_envelope_ok(result));
    delete state;
    g_object_unref(dialog);
  }

  void confirm(PageReply* reply, const ConfirmRequest& request) {
    GtkMessageType type = GTK_MESSAGE_WARNING;
    if (request.kind == ConfirmKind::Info) type = GTK_MESSAGE_INFO;
    if (request.kind == ConfirmKind::Error) type = GTK_MESSAGE_ERROR;
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(window_), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_OK_CANCEL, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    auto* state = new PickState{this, reply, false};
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkApp::on_confirm_response), state);
    gtk_widget_show(dialog);
  }

  static void on_confirm_response(GtkDialog* dialog, gint response, gpointer state_ptr) {
    auto* state = static_cast<PickState*>(state_ptr);
    state->app->answer(state->reply, reply_envelope_ok(Json(response == GTK_RESPONSE_OK)));
    delete state;
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }

  // ---- schemes ----
  static void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  // Finishes `request` with 200 and a stream over `text`, which the stream owns (no
  // copy); WebKit reads it in pieces. `content_type` may carry a charset; `header` is one
  // more header to send.
  static void finish_with_text(WebKitURISchemeRequest* request, std::unique_ptr<std::string> text,
                               std::string_view content_type,
                               std::pair<const char*, std::string_view> header) {
    const auto size = static_cast<gint64>(text->size());
    std::string* owned = text.release();
    GBytes* data = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    const std::string full_type(content_type);
    const std::string mime = full_type.substr(0, full_type.find(';'));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, header.first, std::string(header.second).c_str());
    soup_message_headers_append(headers, "Content-Type", full_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // The page's own files, each with the content security policy, and the kept replies
  // below kReplyPathPrefix (nothing else is served there).
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string origin_slash = std::string(kAppOrigin) + "/";
    if (uri.rfind(origin_slash, 0) != 0) {
      return finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    }
    const std::string path = uri.substr(origin_slash.size() - 1);
    if (path.rfind(kReplyPathPrefix, 0) == 0) {
      return self->serve_reply(request, path.substr(kReplyPathPrefix.size()));
    }
    auto file = resolve_ui_file(self->ui_dir_, path);
    if (!file) return finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    std::ifstream in(*file, std::ios::binary);
    auto bytes = std::make_unique<std::string>((std::istreambuf_iterator<char>(in)),
                                               std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return finish_error(request, G_IO_ERROR_FAILED, "read failed");
    finish_with_text(request, std::move(bytes), ui_content_type(*file),
                     {"Content-Security-Policy", kContentSecurityPolicy});
  }

  // A piece of a kept reply, once, to the window's own page only.
  void serve_reply(WebKitURISchemeRequest* request, std::string_view name) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    std::unique_ptr<std::string> text;
    if (webkit_uri_scheme_request_get_web_view(request) == view_ && method &&
        std::string_view(method) == "GET") {
      text = replies_.take(name, ReplyStore::Clock::now());
    }
    if (!text) return finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    finish_with_text(request, std::move(text), "text/plain; charset=utf-8",
                     {"Cache-Control", "no-store"});
  }

  // Replies the page never fetched are dropped after their time-out.
  static constexpr guint kReplyExpiryCheckSeconds = 10;
  static gboolean on_reply_expiry(gpointer self_ptr) {
    static_cast<GtkApp*>(self_ptr)->replies_.expire(ReplyStore::Clock::now());
    return G_SOURCE_CONTINUE;
  }

  // The media handler; it answers later, on the main thread.
  static void on_media_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
    handle_webkit_media_request(request, *static_cast<GtkApp*>(self_ptr));
  }

  // The view stays on the app's own origin; links leave through the opener.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(req);
    const std::string origin_slash = std::string(kAppOrigin) + "/";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind(origin_slash, 0) == 0) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action) && check_web_address(uri)) {
      if (auto r = launch_uri(uri); !r) std::fprintf(stderr, "%s\n", r.error().c_str());
    }
    return TRUE;
  }

  // ---- file drops: taken from WebKit, so a drop never navigates the view ----
  void connect_drops(GtkWidget* widget) {
    g_signal_connect(widget, "drag-motion", G_CALLBACK(&GtkApp::on_drag_motion), this);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(&GtkApp::on_drag_leave), this);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(&GtkApp::on_drag_drop), this);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(&GtkApp::on_drag_data), this);
  }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time,
                                 gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    if (!self->drag_inside_) {
      self->drag_inside_ = true;
      self->emit("__drag-enter", nullptr);
    }
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    if (self->drag_inside_) {
      self->drag_inside_ = false;
      self->emit("__drag-leave", nullptr);
    }
    g_signal_stop_emission_by_name(widget, "drag-leave");
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time,
                               gpointer) {
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint, gint,
                           GtkSelectionData* data, guint, guint time, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    nlohmann::json paths = nlohmann::json::array();
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
      for (gchar** u = uris; *u; ++u) {
        if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.push_back(core::path_to_text(fs::path(file)));
          g_free(file);
        }
      }
      g_strfreev(uris);
    }
    self->drag_inside_ = false;
    if (!paths.empty()) self->emit("__drop", paths);
    gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
  }

  // ---- exit ----
  static constexpr gint64 kPageRestartWindowUs = 10'000'000;

  // The page's process can end under the window (the media engine crashes now and then
  // as a player's stream is torn down): a blank window would stay, so the page starts
  // again, unless it ended so twice within a short while (it would only crash again).
  // An automation session ends with the page, so the program ends too.
  static void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const gint64 now = g_get_monotonic_time();
    const bool again = self->last_page_restart_ != 0 && now - self->last_page_restart_ < kPageRestartWindowUs;
    const char* what = self->automation_ ? "the automation session is over, the program ends"
                       : again           ? "it is not reloaded again"
                                         : "reloading the page";
    std::fprintf(stderr, "the page's process %s; %s\n", why, what);
    if (self->automation_) {
      self->request_exit();
    } else if (!again) {
      self->last_page_restart_ = now;
      webkit_web_view_reload(view);
    }
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    static_cast<GtkApp*>(self_ptr)->request_exit();
    return FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->request_exit();
  }
  static gboolean on_signal(gpointer self_ptr) {
    static_cast<GtkApp*>(self_ptr)->request_exit();
    return G_SOURCE_CONTINUE;
  }

  fs::path ui_dir_;
  CommandEnv env_;
  MainQueue main_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool drag_inside_ = false;
  bool exit_requested_ = false;
  bool automation_ = false;
  gint64 last_page_restart_ = 0;  // monotonic microseconds
  BridgeRecorder recorder_;
  ReplyStore replies_;
};

}  // namespace

int run_window_app(int argc, char** argv, const fs::path& ui_dir) {
  set_memory_policy();
  // 1. The command line, before GTK takes its own options out of it.
  const auto args = args_of(argc, argv);
  auto pending = pending_folder_from_args(args);

  // The runtime lives to the end of the process: running jobs end with it.
  auto* runtime = new Runtime();
  auto* app = new GtkApp(ui_dir, *runtime, automation_from_args(args));
  // 2-3. Dialogs and the opener are the window's own; then the shared states.
  register_shared_states(*app, std::move(pending));
  // 4-6. The scheme handlers, the dispatcher and the setup hook are installed with the
  // window below.

  // 7. Build the application.
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "%s: cannot open display%s%s\n", std::string(kStartupFailed).c_str(),
                 display ? " " : "", display ? display : "");
    return 1;
  }
  g_set_prgname("lorvex");
  g_set_application_name(std::string(kProductName).c_str());

  // 8. The loop: the window "main", then the setup hook once, then the events.
  app->build_window();
  setup_app(*app);
  app->watch_signals();
  gtk_main();
  std::fflush(stdout);
  std::fflush(stderr);
  return 0;
}

}  // namespace lorvex::desktop
