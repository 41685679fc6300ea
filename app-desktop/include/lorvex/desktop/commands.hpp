#pragma once
// The handlers of the command table, one group per service; each group lives in its
// own commands_<group>.cpp. See dispatcher.hpp for the handler contract.

#include <string>
#include <string_view>

#include "lorvex/desktop/dispatcher.hpp"

namespace lorvex::desktop {

// The answer of a command whose work is not part of the build yet.
std::string not_built_yet(std::string_view command);

// commands_library.cpp: scan and deletion of entry folders.
void cmd_scan(const CommandCall& call);
void cmd_delete_entry_roots(const CommandCall& call);

// commands_convert.cpp
void cmd_convert(const CommandCall& call);
void cmd_cancel_convert(const CommandCall& call);

// commands_playback.cpp: playback and archive import.
void cmd_open_zip(const CommandCall& call);
void cmd_play(const CommandCall& call);
void cmd_play_direct(const CommandCall& call);
void cmd_remux_for_play(const CommandCall& call);
void cmd_play_queue_external(const CommandCall& call);

// commands_entry.cpp: cover, danmaku, tools and fail report.
void cmd_read_cover(const CommandCall& call);
void cmd_read_danmaku(const CommandCall& call);
void cmd_check_ffmpeg(const CommandCall& call);
void cmd_reveal_output_dir(const CommandCall& call);
void cmd_export_fail_log(const CommandCall& call);

// commands_settings.cpp
void cmd_load_settings(const CommandCall& call);
void cmd_save_settings(const CommandCall& call);

// commands_shell.cpp: the window shell's own commands.
void cmd_set_window_theme(const CommandCall& call);
void cmd_take_pending_open(const CommandCall& call);

}  // namespace lorvex::desktop
