/*
 * Reads the command line: an optional leading "--open FOLDER", then an optional "--automation"
 * flag right after it.
 */
#include "lorvex/desktop/command_line.hpp"

namespace lorvex::desktop {

std::optional<std::string> pending_folder_from_args(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "--open") return args[1];
  return std::nullopt;
}

bool automation_from_args(const std::vector<std::string>& args) {
  // With --open FOLDER first, the flag is checked at index 2, else at index 0.
  const std::size_t at = pending_folder_from_args(args) ? 2 : 0;
  return args.size() > at && args[at] == "--automation";
}

std::vector<std::string> args_of(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace lorvex::desktop
