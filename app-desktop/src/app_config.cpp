/*
 * Checks the addresses the page asks to open, maps a request path of the page's scheme to a file
 * inside the UI folder, and names that file's content type. In resolve_ui_file, a path is cut at
 * its query or fragment, percent-decoded and stripped of leading slashes, so "/" and "" both serve
 * index.html.
 */
#include "lorvex/desktop/app_config.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "lorvex/core/scanner.hpp"
#include "lorvex/core/text.hpp"

namespace lorvex::desktop {

namespace fs = std::filesystem;

core::Result<void, std::string> check_web_address(std::string_view address) {
  const auto colon = address.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    const std::string scheme = core::ascii_lower(address.substr(0, colon));
    for (std::string_view allowed : {"http", "https", "mailto", "tel"}) {
      if (scheme == allowed) return {};
    }
  }
  return core::unexpected(fmt::format(
      "refused to open \"{}\": only http, https, mailto and tel addresses are opened", address));
}

bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // A '%' needs two characters after it: for "a%4" (size 3, i = 1), i + 2 = 3 fails the check.
    if (i + 2 >= in.size()) return false;
    const int hi = hex(in[i + 1]);
    const int lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // Decoding happens before the folder check, so an encoded ".." or "/" is still resolved by
    // canonical below.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::optional<fs::path> resolve_ui_file(const fs::path& ui_dir, std::string_view request_path) {
  const auto cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  std::string decoded;
  if (!percent_decode(request_path, decoded)) return std::nullopt;
  while (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";
  std::error_code ec;
  const fs::path root = fs::canonical(ui_dir, ec);
  if (ec) return std::nullopt;
  // canonical resolves links and "..", and fails when the file does not exist.
  const fs::path file = fs::canonical(root / fs::path(decoded), ec);
  // A request that resolves to the folder itself is refused like one outside it.
  if (ec || !core::path_in_folder(file, root) || file == root) return std::nullopt;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string_view ui_content_type(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  }};
  // The extension is compared in lower case, so "LOGO.PNG" gets image/png; any other gets
  // application/octet-stream.
  const std::string ext = core::ascii_lower(file.extension().string());
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

}  // namespace lorvex::desktop
