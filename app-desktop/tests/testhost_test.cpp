// The test host as scripts and browsers drive it: a real process on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "lorvex/core/json.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/desktop/media_scheme.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/patience.hpp"
#include "lorvex/fixtures/scoped_env.hpp"

// Declared for posix_spawn, which passes this process's environment, including the variables start
// sets, on to the host.
extern char** environ;

namespace lorvex::desktop {
namespace {

namespace fs = std::filesystem;

using Json = nlohmann::ordered_json;

// Binds a loopback socket to port 0 so the kernel picks a free port. It reads the port back with
// getsockname, closes the socket and returns the port in host byte order.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Each test spawns the lorvex-testhost binary with its config and cache folders below a temporary
// folder. It talks to the host over HTTP on loopback and stops it with SIGTERM in TearDown.
class TestHost : public ::testing::Test {
 protected:
  // Ranged, open-ended, whole and out-of-range reads of `url`, compared byte for byte
  // with `bytes`, and the preflight answer.
  void expect_served_byte_for_byte(const std::string& url, const std::string& bytes) {
    const std::size_t n = bytes.size();
    // Needs a file of over 3000 bytes. The last range runs past the end to test clamping: for n =
    // 4500 it asks for 2250-9500 and expects Content-Range 2250-4499/4500 with 2250 bytes.
    const std::vector<std::pair<std::size_t, std::size_t>> ranges{
        {0, 999}, {1000, 2999}, {n - 10, n - 1}, {n / 2, n + 5000}};
    for (const auto& [from, to] : ranges) {
      SCOPED_TRACE(std::to_string(from) + "-" + std::to_string(to));
      auto res = client_->Get(url.c_str(), {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 206);
      const std::size_t end = std::min(to, n - 1);
      EXPECT_EQ(res->get_header_value("Content-Range"),
                "bytes " + std::to_string(from) + "-" + std::to_string(end) + "/" + std::to_string(n));
      EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
      EXPECT_TRUE(res->body == bytes.substr(from, end - from + 1));
    }
    // An open-ended range is served to the end of the file with 206.
    auto open_end = client_->Get(url.c_str(), {{"Range", "bytes=100-"}});
    ASSERT_TRUE(open_end);
    EXPECT_EQ(open_end->status, 206);
    EXPECT_TRUE(open_end->body == bytes.substr(100));

    auto whole = client_->Get(url.c_str());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body == bytes);

    // A start at n lies past the last byte, so the answer is 416 with the total size in
    // Content-Range.
    auto beyond = client_->Get(url.c_str(), {{"Range", "bytes=" + std::to_string(n) + "-"}});
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->status, 416);
    EXPECT_EQ(beyond->get_header_value("Content-Range"), "bytes */" + std::to_string(n));

    // The preflight answers 204 even for a path that is never served.
    auto preflight = client_->Options("/lxmedia/%2Fetc%2Fpasswd");
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Methods"), "GET, OPTIONS");
  }

  void start(const std::vector<std::string>& extra) {
    port_ = free_port();
    std::vector<std::string> args{LORVEX_BINARY_DIR "/app-desktop/lorvex-testhost", "--port",
                                  std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Set in this process before the spawn so the host's config and cache folders land below dir_;
    // the host inherits them through environ.
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // The host counts as started once /__test/calls answers; until then the request fails and
    // eventually retries it.
    ASSERT_TRUE(fixtures::eventually([&] { return bool(client_->Get("/__test/calls")); }))
        << "test host did not start";
  }
  void TearDown() override {
    if (pid_ > 0) {
      // Every test requires SIGTERM to end the host with exit code 0.
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
  }
  std::pair<int, Json> invoke(const std::string& name, const std::string& body) {
    auto res = client_->Post(("/invoke/" + name).c_str(), body, "application/json");
    // Status 0 with a null body marks a request that got no response. A body that is not JSON is
    // kept as a marked string, so a mismatch still shows it.
    if (!res) return {0, nullptr};
    auto parsed = core::parse_json(res->body);
    return {res->status, parsed ? *parsed : Json("<unparsable: " + res->body + ">")};
  }

  fixtures::TempDir dir_{"lorvex-testhost"};
  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

// The host's tests that also convert or make real media with ffmpeg.
class TestHostFfmpeg : public TestHost {};

TEST_F(TestHost, AnswersCommandsLikeTheWindow) {
  start({"--open", "/no/such folder"});
  // The --open path is handed out once; the second call answers null, and an empty body is
  // accepted too.
  EXPECT_EQ(invoke("take_pending_open", "{}"), std::make_pair(200, Json("/no/such folder")));
  EXPECT_EQ(invoke("take_pending_open", ""), std::make_pair(200, Json(nullptr)));
  // Command names are matched case-sensitively.
  EXPECT_EQ(invoke("Take_pending_open", "{}"),
            std::make_pair(422, Json("Command Take_pending_open not found")));
  // A wrongly typed argument fails with 422 and a text naming the argument, the command and the
  // type found.
  EXPECT_EQ(invoke("read_cover", R"({"entryRoot": 3})"),
            std::make_pair(422, Json("invalid args `entryRoot` for command `read_cover`: invalid "
                                     "type: integer `3`, expected a string")));
  EXPECT_EQ(invoke("set_window_theme", R"({"theme": "Light"})"), std::make_pair(200, Json(nullptr)));
  auto calls = client_->Get("/__test/calls");
  ASSERT_TRUE(calls);
  EXPECT_EQ((*core::parse_json(calls->body))["themes"], Json::array({"dark"}));
  // The setup hook admitted the cache folder, creating it.
  EXPECT_TRUE(fs::is_directory(dir_ / "cache" / "com.lorvex.desktop"));
}

// While the tool check waits for a tool that does not end, the page's other calls,
// the cover and danmaku reads among them, keep answering; then the check answers too.
TEST_F(TestHost, OtherCallsAnswerWhileTheToolCheckWaits) {
  const fs::path release = dir_ / "release.fifo";
  // The FIFO lets the test decide when the script set as ffmpeg ends.
  ASSERT_EQ(::mkfifo(release.c_str(), 0644), 0);
  const fs::path tool = dir_ / "bin" / "ffmpeg";
  // Announces itself, then waits for the test to write into the FIFO.
  fixtures::write_file(tool, "#!/bin/sh\n: > '" + (dir_ / "started").string() + "'\nread line < '" +
                                 release.string() + "'\nexit 0\n");
  ::chmod(tool.c_str(), 0755);
  // Set before start so the spawned host inherits it and runs the script as its ffmpeg.
  fixtures::ScopedEnv env("LORVEX_FFMPEG", tool.string());
  start({});
  // The stand-in must end before the host is stopped, or the host would wait for it.
  struct Release {
    fs::path fifo, started;
    ~Release() {
      // There is nothing to release if the script never started.
      if (!fs::exists(started)) return;
      fixtures::eventually([&] {
        // eventually retries the open until it succeeds. The line written then lets the script's
        // read return, and the script exits.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until it reads
        if (fd < 0) return false;
        (void)!::write(fd, "\n", 1);
        ::close(fd);
        return true;
      });
    }
  };
  // The check runs on its own thread and client, because it answers only after the script ends.
  // Its read timeout is kPatience in whole seconds.
  auto check = std::async(std::launch::async, [port = port_] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(fixtures::kPatience));
    auto res = c.Post("/invoke/check_ffmpeg", "{}", "application/json");
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  });
  {
    // Declared in this block so the script is released when the block ends, including when an
    // assertion in it returns early.
    Release released{release, dir_ / "started"};
    ASSERT_TRUE(fixtures::eventually([&] { return fs::exists(dir_ / "started"); })) << "the check never ran";
    const auto& tree = fixtures::shared_cache_tree(false);
    const auto cover = invoke("read_cover", Json{{"entryRoot", tree.dir("bangumi").string()}}.dump());
    EXPECT_EQ(cover.first, 200);
    EXPECT_TRUE(cover.second.is_string() && cover.second.get<std::string>().starts_with("data:image/")) << cover.second;
    const auto danmaku = invoke("read_danmaku", Json{{"entryRoot", tree.dir("dash").string()}}.dump());
    EXPECT_EQ(danmaku.first, 200);
    EXPECT_EQ(danmaku.second["kind"], "pb") << danmaku.second;
    EXPECT_EQ(invoke("take_pending_open", "{}"), std::make_pair(200, Json(nullptr)));
    // The check must still be waiting after all the other calls have answered.
    EXPECT_NE(check.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
  ASSERT_TRUE(fixtures::ready_within(check));
  const auto [status, body] = check.get();
  EXPECT_EQ(status, 200);
  auto tools = core::parse_json(body);
  ASSERT_TRUE(tools) << body;
  EXPECT_EQ((*tools)["ffmpegPath"], Json(tool.string()));
}

TEST_F(TestHost, StreamsEventsInOrder) {
  start({});
  std::string received;
  std::atomic<bool> connected{false};
  // The listener streams /events until a __drag-leave event arrives. Returning false from the
  // receiver ends the request, so the thread can be joined.
  std::thread listener([&] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(fixtures::kPatience);
    c.Get("/events", [&](const char* data, size_t len) {
      received.append(data, len);
      // The ': connected' comment shows the subscription is live, so drops posted after it are not
      // missed.
      if (received.find(": connected") != std::string::npos) connected = true;
      return received.find("event: __drag-leave") == std::string::npos;
    });
  });
  ASSERT_TRUE(fixtures::eventually([&] { return connected.load(); }));
  for (const char* body : {R"({"kind":"enter"})", R"({"kind":"drop","paths":["/a/x.zip","/b c"]})",
                           R"({"kind":"leave"})"}) {
    ASSERT_TRUE(client_->Post("/__test/drop", body, "application/json"));
  }
  listener.join();
  // Each server-sent event arrives as an event line, a data line with JSON and a blank line; their
  // positions prove the order.
  const auto enter = received.find("event: __drag-enter\ndata: null\n\n");
  const auto drop = received.find("event: __drop\ndata: [\"/a/x.zip\",\"/b c\"]\n\n");
  const auto leave = received.find("event: __drag-leave\n");
  ASSERT_NE(enter, std::string::npos) << received;
  ASSERT_NE(drop, std::string::npos) << received;
  ASSERT_NE(leave, std::string::npos) << received;
  EXPECT_LT(enter, drop);
  EXPECT_LT(drop, leave);
}

TEST_F(TestHost, ServesThePageWithItsPolicyAndBridge) {
  start({});
  auto page = client_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; connect-src 'self' lxmedia:; img-src 'self' data:; media-src "
            "'self' blob: lxmedia:; style-src 'self' 'unsafe-inline'");
  // The bridge script must come before app.js in the page.
  const auto bridge = page->body.find("<script src=\"/__bridge.js\"></script>");
  ASSERT_NE(bridge, std::string::npos);
  EXPECT_LT(bridge, page->body.find("app.js"));
  auto script = client_->Get("/__bridge.js");
  ASSERT_TRUE(script);
  EXPECT_NE(script->body.find("window, 'lorvex'"), std::string::npos);
  // Nothing outside the page folder.
  auto outside = client_->Get("/..%2f..%2fCMakeLists.txt");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
}

TEST_F(TestHost, ScriptedDialogsAndRecordedOpener) {
  start({});
  // The scripted answer serves the first pick only, so the second pick gets null; both picks are
  // still recorded.
  ASSERT_TRUE(client_->Post("/__test/dialog", R"(["/picked/a","/picked/b"])", "application/json"));
  auto picked = client_->Post("/bridge/pick", R"({"directory":true,"multiple":true})", "application/json");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->body, R"(["/picked/a","/picked/b"])");
  auto cancelled = client_->Post("/bridge/pick", "{}", "application/json");
  EXPECT_EQ(cancelled->body, "null");
  // A file: URL is refused with 422; the https one is opened and recorded.
  auto refused = client_->Post("/bridge/openUrl", R"({"url":"file:///etc/passwd"})", "application/json");
  EXPECT_EQ(refused->status, 422);
  auto opened = client_->Post("/bridge/openUrl", R"({"url":"https://example.com/"})", "application/json");
  EXPECT_EQ(opened->status, 200);
  auto calls = *core::parse_json(client_->Get("/__test/calls")->body);
  EXPECT_EQ(calls["openedUrls"], Json::array({"https://example.com/"}));
  EXPECT_EQ(calls["dialogs"].size(), 2u);
}

// The whole fixture cache converted over HTTP, as the page does it: the settings saved
// first, then convert; its lx-task events stream while it runs; every output plays.
TEST_F(TestHostFfmpeg, ConvertsTheFixtureCache) {
  const auto& tree = fixtures::shared_cache_tree(true);
  start({});
  const fs::path out = dir_ / "out";
  // The output folder and a concurrency of 3 are saved before convert runs.
  Json settings{{"outputDir", core::path_to_text(out)}, {"concurrency", 3}};
  ASSERT_EQ(invoke("save_settings", Json{{"settings", settings}}.dump()).first, 200);

  std::string received;
  std::atomic<bool> connected{false};
  std::thread listener([&] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(fixtures::kPatience);
    c.Get("/events", [&](const char* data, size_t len) {
      received.append(data, len);
      if (received.find(": connected") != std::string::npos) connected = true;
      return received.find("event: __drag-leave") == std::string::npos;
    });
  });
  ASSERT_TRUE(fixtures::eventually([&] { return connected.load(); }));

  // convert answers only once its tasks end, so the client waits up to kPatience.
  client_->set_read_timeout(fixtures::kPatience);
  const auto [status, summary] =
      invoke("convert", Json{{"req", Json{{"roots", Json::array({core::path_to_text(tree.root)})}}}}.dump());
  // The leave event is posted after convert has answered, so the listener stops only after the
  // task events sent before it.
  ASSERT_TRUE(client_->Post("/__test/drop", R"({"kind":"leave"})", "application/json"));
  listener.join();
  ASSERT_EQ(status, 200) << summary;
  EXPECT_EQ(summary["failed"], 0) << summary;
  // The fixture's one incomplete entry is skipped and also shows up as an lx-task skipped event.
  EXPECT_EQ(summary["skippedIncomplete"], 1) << summary;
  EXPECT_GE(summary["done"].get<int>(), 6) << summary;

  std::size_t done = 0;
  for (const auto& rec : summary["records"]) {
    if (rec["status"] != "Done") continue;
    ++done;
    const std::string name = rec["name"];
    const fs::path file = out / name;
    // Each output must probe as media longer than half a second, and its size must match the
    // recorded bytes.
    EXPECT_GT(fixtures::probe_seconds(file), 0.5) << name;
    EXPECT_EQ(rec["bytes"], fs::file_size(file)) << name;
    // This task's events: started before done, in the stream's order.
    const std::string quoted = core::dump_json(Json(name));
    const auto started = received.find(R"("kind":"started","name":)" + quoted);
    const auto finished = received.find(R"("kind":"done","name":)" + quoted);
    ASSERT_NE(started, std::string::npos) << name;
    ASSERT_NE(finished, std::string::npos) << name;
    EXPECT_LT(started, finished) << name;
  }
  std::size_t files = 0;
  // No .mp4 file exists beyond those of Done records.
  for (const auto& item : fs::directory_iterator(out)) files += item.path().extension() == ".mp4";
  EXPECT_EQ(files, done);
  EXPECT_NE(received.find("event: lx-task\ndata: {\"kind\":\"skipped\""), std::string::npos) << received;
}

// Percent-encodes every byte except ASCII letters, digits and - _ . ~, high nibble first, so a
// path becomes a single URL component: '/' gives %2F and a space gives %20.
std::string encode_component(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

TEST_F(TestHostFfmpeg, ServesRangesOfCachedMediaByteForByte) {
  // The setup hook admits the cache folder; a cache tree copied below it is served.
  const auto tree = fixtures::copy_cache_tree(fixtures::shared_cache_tree(true),
                                              dir_ / "cache" / "com.lorvex.desktop" / "zip" / "lib");
  const auto outside = fixtures::copy_cache_tree(fixtures::shared_cache_tree(true), dir_ / "lib");
  const fs::path video = *tree.at("dash").video;
  const std::string bytes = fixtures::read_file(video);
  ASSERT_GT(bytes.size(), 4000u);
  start({});
  const std::string url = "/lxmedia/" + encode_component(video.string());

  // A folder that was never opened is not served.
  auto refused = client_->Get(("/lxmedia/" + encode_component(outside.at("dash").video->string())).c_str(),
                              {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "forbidden");

  expect_served_byte_for_byte(url, bytes);

  // A system path outside every admitted folder is refused.
  auto system_file = client_->Get("/lxmedia/%2Fetc%2Fpasswd");
  ASSERT_TRUE(system_file);
  EXPECT_EQ(system_file->status, 403);
}

TEST_F(TestHostFfmpeg, ServesRangesOfScannedMediaByteForByte) {
  const auto tree = fixtures::copy_cache_tree(fixtures::shared_cache_tree(true), dir_ / "lib");
  const fs::path video = *tree.at("dash").video;
  const std::string bytes = fixtures::read_file(video);
  ASSERT_GT(bytes.size(), 4000u);
  start({});
  const std::string url = "/lxmedia/" + encode_component(video.string());

  // Nothing below the cache folder is served before the scan.
  auto before = client_->Get(url.c_str(), {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 403);
  EXPECT_EQ(before->body, "forbidden");

  // The scan admits the copied tree, after which the same URL is served.
  const auto scanned = invoke("scan", Json{{"roots", Json::array({tree.root.string()})}}.dump());
  ASSERT_EQ(scanned.first, 200) << scanned.second.dump();

  expect_served_byte_for_byte(url, bytes);

  auto outside = client_->Get("/lxmedia/%2Fetc%2Fpasswd");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 403);
}

// One HTTP response as it came over the wire: the header lines in their order.
struct WireResponse {
  int status = 0;
  MediaHeaders headers;
  std::string body;
};

// Reads one response off `fd`, framed by its Content-Length (absent: to the end).
std::optional<WireResponse> read_response(int fd, std::string& pending) {
  // Appends whatever recv returns to `pending`; returns false on end of stream or error.
  auto fill = [&] {
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  std::size_t head_end;
  // Reads until the blank line that ends the header block.
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  WireResponse r;
  std::optional<std::size_t> length;
  std::size_t line_start = 0;
  for (bool first = true; line_start < head_end; first = false) {
    const std::size_t line_end = pending.find("\r\n", line_start);
    const std::string line = pending.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (first) {
      // The status is the three digits after the 9-character "HTTP/1.1 " prefix.
      r.status = std::stoi(line.substr(9, 3));
      continue;
    }
    const auto colon = line.find(':');
    // Header values are trimmed. The name is compared case-insensitively to find Content-Length
    // but stored as sent.
    std::string value(core::trim_unicode(line.substr(colon + 1)));
    if (core::ascii_lower(line.substr(0, colon)) == "content-length") length = std::stoull(value);
    r.headers.emplace_back(line.substr(0, colon), std::move(value));
  }
  pending.erase(0, head_end + 4);
  // With a length, this reads until that many body bytes are buffered and fails if the stream ends
  // first; without one, it reads until the peer closes.
  while (length ? pending.size() < *length : fill()) {
    if (length && !fill()) return std::nullopt;
  }
  // Bytes beyond this body stay in `pending` for the next response on the same connection.
  const std::size_t n = length.value_or(pending.size());
  r.body = pending.substr(0, n);
  pending.erase(0, n);
  return r;
}

// Sends the requests on one connection and reads their responses.
std::vector<WireResponse> exchange(int port, const std::vector<std::string>& requests) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<WireResponse> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string pending;
    for (const auto& req : requests) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE for
      // the test process. A short send or an unreadable response stops the exchange, so the result
      // can hold fewer responses than requests.
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
      auto r = read_response(fd, pending);
      if (!r) break;
      out.push_back(std::move(*r));
    }
  }
  ::close(fd);
  return out;
}

std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    bool close) {
  // Only the last request on a connection should set `close`, so earlier ones keep the connection
  // open for the next.
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// The host answers /lxmedia with the handler's response exactly, as the window does:
// no multipart answers, no header of its own in between, the handler's order.
TEST_F(TestHost, MediaRepliesAreTheHandlersResponseExactly) {
  const fs::path cache = dir_ / "cache" / "com.lorvex.desktop";
  const fs::path file = cache / "clip.mp4";
  // Each byte depends on its offset, and the i / 256 term shifts each 256-byte block by one, so
  // the content does not repeat every 256 bytes.
  std::string bytes(5000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
  fixtures::write_file(file, bytes);
  start({});
  // The expected response for each case is computed in-process by the media functions, with the
  // cache folder as the only admitted one.
  const std::vector<fs::path> allowed{fs::canonical(cache)};
  const std::string target = "/lxmedia/" + encode_component(file.string());
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::optional<std::string> range;
  };
  const Case cases[] = {
      {"two ranges", "GET", target, "bytes=0-9,20-29"},
      {"a range", "GET", target, "bytes=10-19"},
      {"unit in capitals", "GET", target, "Bytes=0-9"},
      {"suffix range", "GET", target, "bytes=-100"},
      {"unreadable range", "GET", target, "bytes=abc"},
      {"beyond the end", "GET", target, "bytes=5000-"},
      {"whole file", "GET", target, std::nullopt},
      {"refused", "GET", "/lxmedia/%2Fetc%2Fpasswd", std::nullopt},
      {"preflight", "OPTIONS", target, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string headers = c.range ? "Range: " + *c.range + "\r\n" : "";
    const auto got = exchange(port_, {request(c.method, c.target, headers, true)});
    ASSERT_EQ(got.size(), 1u);
    const MediaResponse want =
        c.method == "OPTIONS"
            ? media_preflight_response()
            : serve_media_file(decode_media_path(c.target.substr(8)), parse_range_header(c.range), allowed);
    EXPECT_EQ(got[0].status, want.status);
    MediaHeaders expected = want.headers;  // then the transport's framing
    // The host may add exactly these two headers, after the handler's and in this order.
    expected.emplace_back("Content-Length", std::to_string(want.body->size()));
    expected.emplace_back("Connection", "close");
    EXPECT_EQ(got[0].headers, expected);
    EXPECT_TRUE(got[0].body == read_whole_body(*want.body));
  }
  // One connection carries media and other requests in turn, as a browser's does.
  const auto kept = exchange(port_, {request("GET", target, "Range: bytes=0-99\r\n", false),
                                     request("GET", "/__test/calls", "", false),
                                     request("GET", target, "", true)});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].status, 206);
  EXPECT_TRUE(kept[0].body == bytes.substr(0, 100));
  EXPECT_EQ(kept[1].status, 200);
  EXPECT_TRUE(core::parse_json(kept[1].body));
  EXPECT_EQ(kept[2].status, 200);
  EXPECT_TRUE(kept[2].body == bytes);
}

}  // namespace
}  // namespace lorvex::desktop
