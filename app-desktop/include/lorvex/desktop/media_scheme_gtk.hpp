#pragma once
// The lxmedia scheme in the WebKitGTK window: registration and the hand-over of
// responses to WebKit. Only window code includes this header.

typedef struct _WebKitWebContext WebKitWebContext;

namespace lorvex::services {
class AppContext;
}

namespace lorvex::desktop {

// Registers lxmedia on the web context (CORS enabled, so the page's origin may read
// the answers) with handle_media_request as its handler. `app` must outlive the
// context. Call on the main thread before the page loads.
void register_media_scheme(WebKitWebContext* context, services::AppContext& app);

}  // namespace lorvex::desktop
