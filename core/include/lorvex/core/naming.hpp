#pragma once
// Output naming: the template values of an entry, template expansion, file-name
// sanitising, free output paths, quality labels and bvids. Everything here is pure and
// may run on any thread, except today_yyyymmdd (reads the clock) and
// resolve_output_path (reads file metadata).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lorvex/core/entry.hpp"

namespace lorvex::core {

namespace fs = std::filesystem;

// The values of one entry that a name template can use.
struct NameContext {
  std::optional<std::string> title;
  std::optional<std::string> part;
  std::optional<std::uint32_t> page;
  std::optional<std::string> index;    // ep_index, else the page in decimal
  std::optional<std::string> season;
  std::optional<std::string> episode;
  std::optional<std::int64_t> avid;
  std::optional<std::string> bvid;     // bvid, else avid_to_bvid(avid)
  std::string quality;                 // quality_label(video_quality)
  std::string date;                    // today_yyyymmdd() when built
  bool is_bangumi = false;
  bool title_only = false;             // name by "{title}" alone (decided by the batch)
};

// One piece of a parsed template.
struct TemplateToken {
  enum class Kind : std::uint8_t { Literal, Var };
  Kind kind = Kind::Literal;
  std::string text;                    // Literal: the text; Var: the variable name
  std::optional<std::uint64_t> width;  // Var only; honoured up to kMaxTemplateWidth

  bool operator==(const TemplateToken&) const = default;
};

// Widths above this are capped to it. Whatever the width, a value gets at most
// kMaxNameChars zeros in front.
inline constexpr std::uint64_t kMaxTemplateWidth = 65535;

// The characters that naming treats as separators: blank - _ · — – ~
inline constexpr std::array<char32_t, 7> NAME_SEPARATORS{U' ', U'-', U'_', U'\u00B7',
                                                         U'\u2014', U'\u2013', U'~'};

// Largest file name in bytes on the file systems we write to.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// Characters a sanitised output name keeps at most (before the extension).
inline constexpr std::size_t kMaxNameChars = 120;

// "360P" ... "8K"; "未知清晰度" for any other code or none.
std::string_view quality_label(std::optional<std::uint32_t> code);

NameContext build_name_context(const Entry& entry, bool title_only);

// The output file name, e.g. "Title - P2 Part.mp4". Never empty, never fails. The name
// also fits kMaxFileNameBytes together with its hidden temporary form "." + name +
// ".part" (and the sidecar, which is as long) with room for a " (9999)" number.
std::string output_file_name(const NameContext& ctx, std::string_view normal_template,
                             std::string_view series_template, std::string_view extension);

std::vector<TemplateToken> parse_template(std::string_view tmpl);
std::string render_template(const std::vector<TemplateToken>& tokens, const NameContext& ctx);
// parse_template then render_template; the result may be empty.
std::string expand_template(std::string_view tmpl, const NameContext& ctx);

// Makes `text` safe as a file name on Windows and Linux: reserved characters become
// their full-width forms, control characters and bidirectional controls (embeddings,
// overrides, isolates, the two marks) go, trailing dots and blanks go, device
// names get a "_" prefix. A text longer than `max_chars` characters, or than
// `max_bytes` UTF-8 bytes, is cut to a prefix, "-" and eight hex digits of a hash of the
// uncut text; the prefix is cut on character boundaries so that the whole fits both
// limits (with max_chars above 8 and max_bytes above 8). The result may be empty.
std::string sanitize_file_name(std::string_view text, std::size_t max_chars,
                               std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// "av<avid>_p<page>", "av<avid>" or "未命名缓存".
std::string default_output_name(const NameContext& ctx);

// The current UTC date as eight digits, e.g. "20240131".
std::string today_yyyymmdd();
// The UTC date of a Unix time as eight digits; times before 1970 give "19700101".
std::string yyyymmdd_from_unix_seconds(std::int64_t seconds);

// Where an output can go.
struct ResolvedOutput {
  enum class Kind : std::uint8_t {
    Free,    // nothing is at `path`: write there
    Exists,  // an output of the expected size is already at `path`
    Error,   // the path was found and then could not be examined: `error`
  };
  Kind kind = Kind::Free;
  fs::path path;
  std::error_code error;
};

// Looks at `planned`: nothing there gives Free; a file of the exact size (when
// `exact_size_test`) or within max(expected / 100, 64 KiB) of a non-zero `expected_size`
// gives Exists; otherwise the first free "stem (n).ext" for n = 2, 3, ... gives Free.
// Anything that is not a regular file never counts as an existing output.
ResolvedOutput resolve_output_path(const fs::path& planned, bool exact_size_test,
                                   std::uint64_t exact_size, std::uint64_t expected_size);

// "Name.mp4" -> "Name (2).mp4", "Name (2).mp4" -> "Name (3).mp4". Pure: does not look at
// the file system.
fs::path next_numbered_path(const fs::path& path);

// Numbered names tried for one path before giving up.
inline constexpr int kMaxNumberedTries = 100000;
// The failure of a path whose numbered names are all taken or cannot be looked at.
CoreError no_free_numbered_name(const fs::path& path);

// The video service's 12-character textual id of a numeric avid, e.g. 170001 ->
// "BV17x411w7KC".
std::string avid_to_bvid(std::int64_t avid);

}  // namespace lorvex::core
