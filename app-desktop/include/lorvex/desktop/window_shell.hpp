#pragma once
// WindowShell: what the commands need of the window around them. The GTK window
// implements it; the test host records the calls. Main thread only.

#include <string>
#include <string_view>

#include "lorvex/core/result.hpp"

namespace lorvex::desktop {

enum class WindowTheme { Light, Dark };

// Light only for exactly "light"; every other text (also "Light", "") is dark.
WindowTheme theme_from_text(std::string_view theme);
std::string_view theme_name(WindowTheme theme);

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual bool has_window(std::string_view label) const = 0;
  // Gives the window's own parts (title bar, native dialogs) the theme.
  virtual core::Result<void, std::string> set_window_theme(std::string_view label,
                                                           WindowTheme theme) = 0;
};

}  // namespace lorvex::desktop
