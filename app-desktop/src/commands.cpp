#include "lorvex/desktop/commands.hpp"

#include <array>

#include <fmt/format.h>

namespace lorvex::desktop {

namespace {

// The one command table. Long commands carry the prefix of an abnormal job end.
constexpr std::array kCommands{
    CommandSpec{"scan", cmd_scan, Runs::Long, "扫描任务失败："},
    CommandSpec{"convert", cmd_convert, Runs::Long, "转换任务失败："},
    CommandSpec{"cancel_convert", cmd_cancel_convert, Runs::Main, ""},
    CommandSpec{"delete_entry_roots", cmd_delete_entry_roots, Runs::Long, "删除任务失败："},
    CommandSpec{"open_zip", cmd_open_zip, Runs::Long, "解压任务失败："},
    CommandSpec{"play", cmd_play, Runs::Long, "播放任务失败："},
    CommandSpec{"play_direct", cmd_play_direct, Runs::Long, "解析失败："},
    CommandSpec{"remux_for_play", cmd_remux_for_play, Runs::Long, "预混流失败："},
    CommandSpec{"play_queue_external", cmd_play_queue_external, Runs::Long, "外部连播失败："},
    // Whole-file reads and child processes: long, so the window never waits for them.
    CommandSpec{"read_cover", cmd_read_cover, Runs::Long, "封面任务失败："},
    CommandSpec{"read_danmaku", cmd_read_danmaku, Runs::Long, "弹幕任务失败："},
    CommandSpec{"check_ffmpeg", cmd_check_ffmpeg, Runs::Long, "工具检查失败："},
    CommandSpec{"load_settings", cmd_load_settings, Runs::Main, ""},
    // Waits for the settings lock, which another program may hold.
    CommandSpec{"save_settings", cmd_save_settings, Runs::Long, "设置保存失败："},
    CommandSpec{"reveal_output_dir", cmd_reveal_output_dir, Runs::Main, ""},
    CommandSpec{"export_fail_log", cmd_export_fail_log, Runs::Main, ""},
    CommandSpec{"set_window_theme", cmd_set_window_theme, Runs::Main, ""},
    CommandSpec{"take_pending_open", cmd_take_pending_open, Runs::Main, ""},
};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

std::string not_built_yet(std::string_view command) {
  return fmt::format("command {} is not built yet", command);
}

}  // namespace lorvex::desktop
