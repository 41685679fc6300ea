#pragma once
// The lxmedia scheme in the WebKitGTK window: registration and the hand-over of
// responses to WebKit. Only window code includes this header.

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace lorvex::services {
class AppContext;
}

namespace lorvex::desktop {

// The lxmedia scheme callback's body, on the main thread: hands the request to
// handle_media_request and returns; the request is finished later, on the main
// thread, with a stream over the response's body. `app` must outlive the request.
void handle_webkit_media_request(WebKitURISchemeRequest* request, services::AppContext& app);

}  // namespace lorvex::desktop
