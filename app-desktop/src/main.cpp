#include "window_gtk.hpp"

int main(int argc, char** argv) { return lorvex::desktop::run_window_app(argc, argv, LORVEX_UI_DIR); }
