#pragma once
// The static configuration of the program and its window, and the page's policies,
// shared by the window and the test host.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lorvex/core/result.hpp"

namespace lorvex::desktop {

inline constexpr std::string_view kIdentifier = "com.lorvex.desktop";
inline constexpr std::string_view kProductName = "Lorvex";
inline constexpr std::string_view kVersion = "0.2.1";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Lorvex —— Bilibili缓存播放和转换";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 940;
inline constexpr int kWindowMinHeight = 620;

inline constexpr std::string_view kStartupFailed = "Lorvex 桌面端启动失败";

// The page's own files are served under this scheme and origin in the window.
inline constexpr std::string_view kAppScheme = "lxapp";
inline constexpr std::string_view kAppOrigin = "lxapp://app";
inline constexpr std::string_view kMediaScheme = "lxmedia";

// Sent with every page file: the page, the media scheme, data: images, blob: media and
// inline styles, nothing else. Commands travel through the script bridge, which needs
// no network source (a large answer it fetches from the page's own origin, 'self'); the
// test host serves media on its own origin ('self').
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' lxmedia:; img-src 'self' data:; "
    "media-src 'self' blob: lxmedia:; style-src 'self' 'unsafe-inline'";

// Addresses the opener hands to the system: http, https, mailto and tel only
// (the scheme's letter case does not matter). Anything else is refused with a text.
core::Result<void, std::string> check_web_address(std::string_view address);

// The file below `ui_dir` that a request path ("/", "/index.html", "/app.js") names,
// or nothing when it is absent, not a regular file or not below `ui_dir` (".." or a
// link out). "/" is "index.html"; a query or fragment is not part of the path.
std::optional<std::filesystem::path> resolve_ui_file(const std::filesystem::path& ui_dir,
                                                     std::string_view request_path);
// The content type of a page file by its extension.
std::string_view ui_content_type(const std::filesystem::path& file);

// Decodes %XX escapes; false on a malformed escape.
bool percent_decode(std::string_view in, std::string& out);

}  // namespace lorvex::desktop
