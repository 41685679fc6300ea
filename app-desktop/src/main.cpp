#include <cstdlib>

#include "window_gtk.hpp"

int main(int argc, char** argv) {
  // The page files of the source tree, unless LORVEX_UI_DIR names others.
  const char* ui = std::getenv("LORVEX_UI_DIR");
  return lorvex::desktop::run_window_app(argc, argv, ui && *ui ? ui : LORVEX_UI_DIR);
}
