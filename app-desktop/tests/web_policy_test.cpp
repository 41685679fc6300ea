/*
 * Checks two policies of the desktop shell. check_web_address accepts only http and https
 * addresses in any letter case, mailto and tel, and its errors quote the rejected address.
 * resolve_ui_file maps a request path to a file inside the page folder, and ui_content_type picks
 * a type from the file extension.
 */
#include <gtest/gtest.h>

#include "lorvex/desktop/app_config.hpp"
#include "lorvex/fixtures/media.hpp"

namespace lorvex::desktop {
namespace {

namespace fs = std::filesystem;

TEST(WebAddress, OnlyWebMailAndTelephone) {
  const std::pair<const char*, bool> cases[] = {
      {"https://ffmpeg.example/download", true}, {"http://a", true}, {"HTTPS://A", true},
      {"mailto:a@b.c", true},                    {"tel:+123", true}, {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},            {"lxapp://app/", false}, {"/etc/passwd", false},
      {"", false},                               {"smb://nas/share", false},
  };
  for (const auto& [address, ok] : cases) {
    auto r = check_web_address(address);
    EXPECT_EQ(r.ok(), ok) << address;
    if (!r) {
      // Every rejection must name the address it refused; for the empty case, find("") matches at
      // position 0.
      EXPECT_NE(r.error().find(address), std::string::npos) << r.error();
    }
  }
}

TEST(UiFiles, ResolvedOnlyBelowThePageFolder) {
  fixtures::TempDir dir;
  fixtures::write_file(dir / "ui/index.html", "<html>");
  fixtures::write_file(dir / "ui/app.js", "");
  fixtures::write_file(dir / "secret.txt", "x");
  fs::create_directories(dir / "ui/sub");
  fs::create_symlink(dir / "secret.txt", dir / "ui/link.txt");
  // Expected paths are built from the canonical folder, so the resolver's answers must also be
  // canonical.
  const fs::path ui = fs::canonical(dir / "ui");
  // "/" maps to index.html and the query part is dropped. Escapes are decoded before lookup, yet
  // an encoded "..", a symlink leading out of the folder, a directory, a missing file and a
  // malformed escape all fail.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "index.html"},       {"/index.html", "index.html"}, {"/app.js?v=1", "app.js"},
      {"/%61pp.js", "app.js"},   {"/../secret.txt", nullptr},   {"/%2e%2e/secret.txt", nullptr},
      {"/link.txt", nullptr},    {"/sub", nullptr},             {"/missing.js", nullptr},
      {"/%zz", nullptr},
  };
  for (const auto& [request, want] : cases) {
    auto got = resolve_ui_file(dir / "ui", request);
    if (want) {
      ASSERT_TRUE(got) << request;
      EXPECT_EQ(*got, ui / want) << request;
    } else {
      EXPECT_FALSE(got) << request << " -> " << (got ? got->string() : "");
    }
  }
  // Extensions are matched regardless of letter case; an unknown extension gets the generic binary
  // type.
  EXPECT_EQ(ui_content_type("a/index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(ui_content_type("a/x.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace lorvex::desktop
