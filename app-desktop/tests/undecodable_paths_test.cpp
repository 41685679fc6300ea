// Paths that are not valid UTF-8 (a folder named by the bytes e9 ff) through the
// commands, as the page uses them: the texts the page receives name the same folders
// when it hands them back, for playing, converting, deleting and importing archives.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lorvex/core/json.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/desktop/commands.hpp"
#include "lorvex/desktop/media_scheme.hpp"
#include "lorvex/desktop/shared_states.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/services/media_allow_list.hpp"
#include "lorvex/services/settings.hpp"
#include "test_support.hpp"

namespace lorvex::desktop {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
using testing::call_command;

// Success is shown as its JSON inside "<ok: ...>", so an assertion message still says what came
// back.
std::string error_of(const Answer& a) { return a ? "<ok: " + a->dump() + ">" : a.error(); }

// As the page's encodeURIComponent writes a path into an lxmedia address.
std::string percent_encoded(std::string_view text) {
  // Indexed by a byte's high and low nibble: byte e9 gives kHex[14] and kHex[9], so "%E9".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte is taken as unsigned char, so bytes from 0x80 up shift to 14 or 15 and never to a
  // negative index.
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      // Each byte is escaped on its own, with no UTF-8 decoding: "/" becomes "%2F" and the folder
      // bytes e9 ff become "%E9%FF".
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Builds lib/<e9 ff>/e1 as a copy of the shared "dash" entry, and saves settings whose output
// folder name also ends in a non-UTF-8 byte, all before any command runs.
class UndecodablePathsFfmpeg : public ::testing::Test {
 protected:
  UndecodablePathsFfmpeg() {
    // Must run before the commands, since the media scheme check later reads the MediaAllowList
    // state from app_.
    register_shared_states(app_, std::nullopt);
    fs::create_directories(odd_);
    fs::copy(tree_.dir("dash"), entry_, fs::copy_options::recursive);
    auto s = services::default_settings();
    // The output folder goes into settings as text, so its e9 byte has to survive the path-to-text
    // conversion for convert to write there.
    s.output_dir = core::path_to_text(out_);
    EXPECT_TRUE(services::save_settings_file(app_, s));
  }
  Answer call(std::string_view name, Json args) { return call_command(env_, name, std::move(args)).answer; }

  // Members are initialised in declaration order: each path is built from the one above it, and
  // env_ binds app_, shell_ and runtime_, which are all declared before it.
  const fixtures::CacheTree& tree_ = fixtures::shared_cache_tree(true);
  TempDir dir_{"lorvex-bytes"};
  const fs::path lib_ = dir_ / "lib";
  // 0xff never appears in UTF-8, so this folder name cannot be decoded as text.
  const fs::path odd_ = lib_ / "\xe9\xff";
  const fs::path entry_ = odd_ / "e1";
  // A lone e9 is an unfinished UTF-8 sequence.
  const fs::path out_ = dir_ / "out\xe9";
  fixtures::RecordingAppContext app_{dir_ / "data", dir_ / "cache"};
  testing::RecordingShell shell_;
  Runtime runtime_;
  CommandEnv env_{app_, shell_, runtime_};
};

TEST_F(UndecodablePathsFfmpeg, AnEntryBelowAFolderNamedByBytesIsScannedPlayedConvertedAndDeleted) {
  const std::string lib = core::path_to_text(lib_);
  auto scanned = call("scan", Json{{"roots", Json::array({lib})}});
  ASSERT_TRUE(scanned) << error_of(scanned);
  ASSERT_EQ((*scanned)["entries"].size(), 1u);
  const std::string root = (*scanned)["entries"][0]["root"];
  // The root sent to the page is valid UTF-8, yet converting it back must give the exact original
  // bytes.
  EXPECT_TRUE(core::is_valid_utf8(root));
  EXPECT_EQ(core::text_to_path(root), entry_);
  EXPECT_EQ(core::text_to_path((*scanned)["entries"][0]["entryJson"].get<std::string>()), entry_ / "entry.json");

  // Played in the window: the stream paths it answers are served by the media scheme.
  auto played = call("play_direct", Json{{"entryRoot", root}});
  ASSERT_TRUE(played) << error_of(played);
  ASSERT_EQ((*played)["mode"], "mse");
  const std::string video = (*played)["videoPath"];
  EXPECT_TRUE(fs::is_regular_file(core::text_to_path(video))) << video;
  // The video path is sent back as the page would send it: percent-encoded behind "/" and then
  // decoded. The file is served only if the allow list recorded by play_direct admits it; 206
  // means part of the file was sent.
  const auto served = serve_media_file(decode_media_path(fmt::format("/{}", percent_encoded(video))), ByteRange{0, 99},
                                       app_.state<services::MediaAllowList>().snapshot());
  EXPECT_EQ(served.status, 206);
  auto cover = call("read_cover", Json{{"entryRoot", root}});
  ASSERT_TRUE(cover) << error_of(cover);
  EXPECT_TRUE(cover->is_string());
  auto danmaku = call("read_danmaku", Json{{"entryRoot", root}});
  ASSERT_TRUE(danmaku) << error_of(danmaku);
  EXPECT_NE((*danmaku)["kind"], "none");

  // Converted into an output folder named by bytes too.
  auto converted = call("convert", Json{{"req", Json{{"roots", Json::array({lib})}, {"entryRoots", Json::array({root})}}}});
  ASSERT_TRUE(converted) << error_of(converted);
  ASSERT_EQ((*converted)["done"], 1) << converted->dump();
  // The output file name comes from the record, but the file must sit in the byte-named output
  // folder.
  EXPECT_TRUE(fs::is_regular_file(out_ / (*converted)["records"][0]["name"].get<std::string>()));

  // Deleted: the count is the folder really removed.
  auto deleted = call("delete_entry_roots", Json{{"roots", Json::array({root})}});
  ASSERT_TRUE(deleted) << error_of(deleted);
  // The count is 1 because exactly one entry folder is removed; its parent folder stays.
  EXPECT_EQ(*deleted, Json(1));
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_TRUE(fs::is_directory(odd_));
}

TEST_F(UndecodablePathsFfmpeg, AnArchiveNamedByBytesIsExtractedIntoAFolderOfItsOwnStem) {
  const fs::path archive = odd_ / "c\xe9.zip";
  const fs::path old_cwd = fs::current_path();
  // zip runs from inside odd_, so the archive stores relative "e1/..." paths. The working
  // directory is restored before the ASSERT, which would otherwise return early and skip it.
  fs::current_path(odd_);
  const int rc = fixtures::run_program({"/usr/bin/zip", "-r", "-q", archive.string(), "e1"});
  fs::current_path(old_cwd);
  ASSERT_EQ(rc, 0);

  const std::string text = core::path_to_text(archive);
  auto opened = call("open_zip", Json{{"path", text}});
  ASSERT_TRUE(opened) << error_of(opened);
  const fs::path folder = core::text_to_path(opened->get<std::string>());
  // The first three bytes are 'c', e9 and '-': the archive stem and a separator, with the raw byte
  // kept.
  EXPECT_EQ(folder.filename().native().substr(0, 3), "c\xe9-");
  // The extracted entry must be playable through the text path returned by open_zip.
  auto played = call("play_direct", Json{{"entryRoot", core::path_to_text(folder / "e1")}});
  ASSERT_TRUE(played) << error_of(played);
  EXPECT_EQ((*played)["mode"], "mse");
}

}  // namespace
}  // namespace lorvex::desktop
