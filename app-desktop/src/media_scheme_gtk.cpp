// WebKit side of the lxmedia scheme: the request goes to handle_media_request; the
// response comes back on a media request thread, is moved to the main thread (the
// only thread that may touch WebKit) and finishes the request with a stream over its
// body, which WebKit reads off the main loop.

#include "lorvex/desktop/media_scheme_gtk.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>

#include "lorvex/core/text.hpp"
#include "lorvex/desktop/media_scheme.hpp"

using lorvex::desktop::MediaBody;

// A GInputStream that reads a MediaBody; owns it.
struct LxMediaBodyStream {
  GInputStream parent_instance;
  MediaBody* body;
};
struct LxMediaBodyStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(LxMediaBodyStream, lx_media_body_stream, G_TYPE_INPUT_STREAM)

namespace {

LxMediaBodyStream* as_body_stream(gpointer p) {
  return G_TYPE_CHECK_INSTANCE_CAST(p, lx_media_body_stream_get_type(), LxMediaBodyStream);
}

// Runs on a GIO worker thread (the default asynchronous read of a stream that
// cannot poll), so a disk read never blocks the main loop.
gssize body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  return static_cast<gssize>(as_body_stream(stream)->body->read(static_cast<char*>(buffer), count));
}

void body_stream_finalize(GObject* object) {
  LxMediaBodyStream* self = as_body_stream(object);
  delete self->body;
  self->body = nullptr;
  G_OBJECT_CLASS(lx_media_body_stream_parent_class)->finalize(object);
}

GInputStream* body_stream_new(std::unique_ptr<MediaBody> body) {
  auto* self = as_body_stream(g_object_new(lx_media_body_stream_get_type(), nullptr));
  self->body = body.release();
  return G_INPUT_STREAM(self);
}

// What travels from the request thread to the main thread.
struct PendingFinish {
  WebKitURISchemeRequest* request;  // one reference held
  lorvex::desktop::MediaResponse response;
};

gboolean finish_on_main(gpointer data) {
  std::unique_ptr<PendingFinish> pending(static_cast<PendingFinish*>(data));
  auto& r = pending->response;
  const auto length = static_cast<gint64>(r.body->size());
  GInputStream* stream = body_stream_new(std::move(r.body));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(pending->request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(pending->request);
  return G_SOURCE_REMOVE;
}

}  // namespace

namespace lorvex::desktop {

void handle_webkit_media_request(WebKitURISchemeRequest* request, services::AppContext& app) {
  lorvex::desktop::MediaRequestHead head;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  head.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  head.address_path = std::string(lorvex::desktop::media_address_path(uri ? uri : ""));
  if (SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, in);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) head.headers.emplace_back(name, value);
  }
  g_object_ref(request);
  lorvex::desktop::handle_media_request(app, head, [request](lorvex::desktop::MediaResponse r) {
    g_main_context_invoke(nullptr, finish_on_main, new PendingFinish{request, std::move(r)});
  });
}

}  // namespace lorvex::desktop

static void lx_media_body_stream_class_init(LxMediaBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = body_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = body_stream_read;
}

static void lx_media_body_stream_init(LxMediaBodyStream* self) { self->body = nullptr; }
