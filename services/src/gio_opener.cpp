/*
 * Opens a path, or the folder that holds it, with the desktop's default application through GIO,
 * by turning the path into a file URI.
 */
#include "lorvex/services/gio_opener.hpp"

#include <gio/gio.h>

#include <system_error>

namespace lorvex::services {

namespace {

core::Result<void, std::string> launch_default_for(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  // If the absolute path cannot be made, the path is used as given.
  GFile* file = g_file_new_for_path((ec ? path : abs).c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (ok) return {};
  // GIO may report failure without setting an error, so a fixed message stands in for it.
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return core::unexpected(std::move(text));
}

}  // namespace

core::Result<void, std::string> gio_open_path(const std::filesystem::path& path) { return launch_default_for(path); }

core::Result<void, std::string> gio_reveal_item(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  // A trailing separator would make the item its own parent.
  if (!abs.has_filename()) abs = abs.parent_path();
  // Opens the parent folder without selecting the item. For example, "/a/b/" becomes "/a/b", and
  // then "/a" is opened.
  return launch_default_for(abs.parent_path());
}

}  // namespace lorvex::services
