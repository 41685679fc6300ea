#pragma once
// The lxmedia scheme: serves byte ranges of local files below the folders of
// MediaAllowList to the in-window player. Plain C++: the WebKit glue and the test host
// both hand requests to handle_media_request and turn a MediaResponse into their own
// response.
//
// Address form: the path of the address is the file's absolute path percent-encoded as
// one piece ("/" written "%2F"), e.g. "lxmedia://localhost/%2Fhome%2Fu%2Fvideo.m4s".
// Leading "/" of the address path are dropped before decoding, so a path whose slashes
// were not encoded decodes to a relative path and is refused.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvex::services {
class AppContext;
}

namespace lorvex::desktop {

namespace fs = std::filesystem;

// One parsed Range header: bytes start..end inclusive; no end means to the end of file.
struct ByteRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
  bool operator==(const ByteRange&) const = default;
};

// The most one ranged reply holds.
inline constexpr std::uint64_t kMaxMediaRange = 64ull * 1024 * 1024;

// Parses a Range header value ("bytes=START-END"). Anything it cannot read, a suffix
// range ("bytes=-500") included, is no range; an end it cannot read (a second range
// after a comma, say) means "to the end of the file".
std::optional<ByteRange> parse_range_header(std::optional<std::string_view> value);

// The path part of a whole address ("lxmedia://localhost/%2Fa?x" gives "/%2Fa?x"),
// still encoded, query kept; an address without an authority gives what follows ":".
std::string_view media_address_path(std::string_view uri);

// The path text of a request: the address path without query or fragment, leading "/"
// removed, percent-decoded, invalid UTF-8 replaced by U+FFFD.
std::string decode_media_path(std::string_view address_path);

// "video/mp4" for mp4/m4s, "video/webm" for webm (extension compared in ASCII lower
// case), else "application/octet-stream".
std::string media_content_type(std::string_view path_text);

// The body of a response. Either held in memory (data() is non-null) or streamed from
// an open file. read() may block on the disk: call it off the window's event loop.
// Not thread-safe; one reader at a time.
class MediaBody {
 public:
  virtual ~MediaBody() = default;
  // Bytes the body gives when read to its end; a file that shrinks meanwhile ends early.
  virtual std::uint64_t size() const = 0;
  // The whole body when it is in memory, else null. Stays valid while the body lives.
  virtual const char* data() const { return nullptr; }
  // Copies up to `cap` next bytes into `out`; 0 at the end or after a read error.
  virtual std::size_t read(char* out, std::size_t cap) = 0;
};

std::unique_ptr<MediaBody> text_body(std::string bytes);
// Reads a body to its end (tests and small bodies).
std::string read_whole_body(MediaBody& body);

using MediaHeaders = std::vector<std::pair<std::string, std::string>>;

struct MediaResponse {
  int status = 0;
  MediaHeaders headers;  // in the order they are to be sent
  std::unique_ptr<MediaBody> body;  // never null
};

// The transport's one-shot callback; called exactly once, on a request thread.
using MediaResponder = std::function<void(MediaResponse)>;

// What the transport hands to the handler.
struct MediaRequestHead {
  std::string method;        // "GET", "OPTIONS", ...
  std::string address_path;  // undecoded, may carry a query
  MediaHeaders headers;      // names compare without regard to case
};

// What a request thread works on; owned by that thread alone.
struct MediaRequest {
  std::string path;
  std::optional<ByteRange> range;
  std::vector<fs::path> allowed;  // MediaAllowList as it was when the request arrived
  MediaResponder responder;
  bool preflight = false;
};

// The scheme handler: decodes the request, copies the allow list and queues the
// request on the media request threads. Returns at once; the responder is called
// later, on one of those threads. A small fixed number of requests are served at once;
// the rest wait their turn, so many large ranges cannot all be in memory together.
void handle_media_request(services::AppContext& app, const MediaRequestHead& head,
                          MediaResponder responder);

// Serves one request and calls its responder once.
void media_request_thread(MediaRequest request);

// The response to every method but OPTIONS. Refuses (403) a path that is not absolute
// or holds a NUL, and any file whose canonical path, or the file actually opened, lies
// below none of `allowed`; answers 404 for what cannot be opened or is not a regular
// file (folders, FIFOs, devices). A ranged reply is read into memory (at most 64 MiB);
// a whole file is streamed from the open file.
MediaResponse serve_media_file(const std::string& path_text, const std::optional<ByteRange>& range,
                               const std::vector<fs::path>& allowed);

// The 204 answer to OPTIONS.
MediaResponse media_preflight_response();

// Setup step: admits the per-user cache folder (or the temporary folder's
// "lorvex-desktop-cache" when none can be resolved) to MediaAllowList, creating it.
// Never fails; a folder that cannot be created stays unlisted.
void admit_cache_folder(services::AppContext& app);

// The cache folder that admit_cache_folder admits.
fs::path media_cache_folder(services::AppContext& app);

namespace detail {
// Opens `canonical` without following a FIFO's open into a wait, then checks that the
// file actually opened is a regular file whose real path lies below `allowed`. Exposed
// for tests: they pass a path with a link in it, as if one were swapped in after the
// path was canonicalised.
MediaResponse open_and_serve(const fs::path& canonical, const std::string& path_text,
                             const std::optional<ByteRange>& range,
                             const std::vector<fs::path>& allowed);
}  // namespace detail

}  // namespace lorvex::desktop
