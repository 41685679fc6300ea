#include "lorvex/desktop/media_scheme.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "lorvex/core/file_io.hpp"
#include "lorvex/core/text.hpp"
#include "lorvex/services/app_context.hpp"
#include "lorvex/services/media_allow_list.hpp"
#include "vessel/panic.hpp"

namespace lorvex::desktop {
namespace {

// How many requests are served at once. The player keeps one or two ranges in flight;
// the bound keeps a burst of 64 MiB ranges from filling memory.
constexpr unsigned kMediaWorkers = 4;
constexpr std::size_t kStreamChunk = 256 * 1024;

// ---- bodies ----


class TextBody final : public MediaBody {
 public:
  explicit TextBody(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  const char* data() const override { return bytes_.data(); }
  std::size_t read(char* out, std::size_t cap) override {
    const std::size_t n = std::min(cap, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, out);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// Buffers for ranges, mapped on their own and kept for reuse up to a small total.
// Fresh memory is slow to fault in, and the allocator would keep freed ranges of 8 to
// 64 MiB in per-thread arenas, so memory would stay at its peak after a burst; here
// what stays mapped between requests is bounded by kRetainedBytes.
class RangeBuffers {
 public:
  static constexpr std::size_t kRetainedBytes = 32u << 20;

  struct Buffer {
    char* data = nullptr;
    std::size_t capacity = 0;
  };

  // A buffer of at least `n` bytes, or one with null data when memory cannot be had.
  Buffer acquire(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      auto best = free_.end();
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->capacity >= n && (best == free_.end() || it->capacity < best->capacity)) best = it;
      }
      if (best != free_.end()) {
        Buffer b = *best;
        free_.erase(best);
        retained_ -= b.capacity;
        return b;
      }
    }
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return {};
    return {static_cast<char*>(p), n};
  }

  void release(Buffer b) {
    {
      std::lock_guard lock(mu_);
      if (retained_ + b.capacity <= kRetainedBytes) {
        retained_ += b.capacity;
        free_.push_back(b);
        return;
      }
    }
    ::munmap(b.data, b.capacity);
  }

 private:
  std::mutex mu_;
  std::vector<Buffer> free_;
  std::size_t retained_ = 0;
};

RangeBuffers& range_buffers() {
  static RangeBuffers* buffers = new RangeBuffers;  // outlives every body, even at exit
  return *buffers;
}

// A range read into one buffer sized for it.
class BufferBody final : public MediaBody {
 public:
  explicit BufferBody(RangeBuffers::Buffer buf) : buf_(buf) {}
  ~BufferBody() override {
    if (buf_.data) range_buffers().release(buf_);
  }
  BufferBody(const BufferBody&) = delete;
  BufferBody& operator=(const BufferBody&) = delete;

  char* buffer() { return buf_.data; }
  void set_size(std::size_t n) { size_ = n; }
  std::uint64_t size() const override { return size_; }
  const char* data() const override { return buf_.data; }
  std::size_t read(char* out, std::size_t cap) override {
    const std::size_t n = std::min(cap, size_ - pos_);
    std::copy_n(buf_.data + pos_, n, out);
    pos_ += n;
    return n;
  }

 private:
  RangeBuffers::Buffer buf_;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
};

// Owns an open descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A whole file, read from its open descriptor as the transport asks for it, so a file
// of several GB never sits in memory. Reads stop at the length known when it was
// opened, so the body never exceeds the Content-Length sent.
class FileBody final : public MediaBody {
 public:
  FileBody(Fd fd, std::uint64_t length) : fd_(std::move(fd)), length_(length) {}
  std::uint64_t size() const override { return length_; }
  std::size_t read(char* out, std::size_t cap) override {
    if (failed_ || pos_ >= length_) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, length_ - pos_));
    for (;;) {
      const ssize_t n = ::pread(fd_.get(), out, want, static_cast<off_t>(pos_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;  // error or early end: the body ends here
        return 0;
      }
      pos_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  }

 private:
  Fd fd_;
  std::uint64_t length_;
  std::uint64_t pos_ = 0;
  bool failed_ = false;
};

// ---- responses ----

constexpr const char* kAllowOrigin = "Access-Control-Allow-Origin";
// The page reads a file's length from "Content-Range": the player finds the end of a
// file and the bytes a second of its media without reads of its own.
constexpr const char* kExposeHeaders = "Access-Control-Expose-Headers";

MediaResponse plain(int status, std::string body) {
  MediaResponse r;
  r.status = status;
  r.headers = {{kAllowOrigin, "*"}};
  r.body = text_body(std::move(body));
  return r;
}

MediaResponse forbidden() { return plain(403, "forbidden"); }
MediaResponse not_found() { return plain(404, "not found"); }

MediaResponse range_not_satisfiable(std::uint64_t length) {
  MediaResponse r = plain(416, "");
  r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(length));
  r.headers.emplace_back(kExposeHeaders, "Content-Range");
  return r;
}

// Reads [start, start + count) by pread; stops early at the end of the file or at an
// error, which leaves a short body.
MediaResponse read_range(int fd, std::uint64_t start, std::uint64_t end, std::uint64_t length,
                         const std::string& path_text) {
  const auto count = static_cast<std::size_t>(end - start + 1);
  const RangeBuffers::Buffer buf = range_buffers().acquire(count);
  if (!buf.data) vessel::fatal_error("out of memory for a media range");
  auto body = std::make_unique<BufferBody>(buf);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, body->buffer() + got, count - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  MediaResponse r;
  r.status = 206;
  r.headers = {{kAllowOrigin, "*"},
               {"Content-Type", media_content_type(path_text)},
               {"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) +
                                     "/" + std::to_string(length)},
               {"Accept-Ranges", "bytes"},
               {kExposeHeaders, "Content-Range"}};
  body->set_size(got);
  r.body = std::move(body);
  return r;
}

// The real path of an open descriptor, as the kernel knows it.
std::optional<fs::path> opened_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return p;
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string_view> find_header(const MediaHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (core::ascii_lower(k) == core::ascii_lower(name)) return std::string_view(v);
  }
  return std::nullopt;
}

// ---- request threads ----

// A fixed set of detached threads taking requests in arrival order. Created on first
// use and kept for the life of the process.
class MediaPool {
 public:
  explicit MediaPool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        vessel::fatal_error("failed to spawn thread");
      }
    }
  }

  void post(MediaRequest request) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(request));
    }
    cv_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      MediaRequest request;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        request = std::move(queue_.front());
        queue_.pop_front();
      }
      media_request_thread(std::move(request));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MediaRequest> queue_;
};

MediaPool& media_pool() {
  // Never destroyed: its threads are detached and may still wait on it at exit.
  static MediaPool* pool = new MediaPool(kMediaWorkers);
  return *pool;
}

}  // namespace

std::unique_ptr<MediaBody> text_body(std::string bytes) {
  return std::make_unique<TextBody>(std::move(bytes));
}

std::string read_whole_body(MediaBody& body) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const std::size_t n = body.read(buf, sizeof buf);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

std::optional<ByteRange> parse_range_header(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return std::nullopt;
  }
  constexpr std::string_view kUnit = "bytes=";
  if (!value->starts_with(kUnit)) return std::nullopt;
  const std::string_view rest = value->substr(kUnit.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  ByteRange range;
  if (!parse_u64(core::trim_unicode(rest.substr(0, dash)), range.start)) return std::nullopt;
  std::uint64_t end = 0;
  if (parse_u64(core::trim_unicode(rest.substr(dash + 1)), end)) range.end = end;
  return range;
}

std::string_view media_address_path(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return uri;
  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return rest;
  rest.remove_prefix(2);
  const auto slash = rest.find_first_of("/?#");
  if (slash == std::string_view::npos) return {};
  return rest.substr(slash);
}

std::string decode_media_path(std::string_view address_path) {
  address_path = address_path.substr(0, address_path.find_first_of("?#"));
  while (address_path.starts_with('/')) address_path.remove_prefix(1);
  std::string bytes;
  bytes.reserve(address_path.size());
  for (std::size_t i = 0; i < address_path.size(); ++i) {
    if (address_path[i] == '%' && i + 2 < address_path.size()) {
      const int hi = hex_value(address_path[i + 1]);
      const int lo = hex_value(address_path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(address_path[i]);  // a stray "%" stays as written
  }
  return core::utf8_lossy(bytes);
}

std::string media_content_type(std::string_view path_text) {
  const std::string ext = core::ascii_lower(fs::path(std::string(path_text)).extension().string());
  if (ext == ".mp4" || ext == ".m4s") return "video/mp4";
  if (ext == ".webm") return "video/webm";
  return "application/octet-stream";
}

MediaResponse media_preflight_response() {
  MediaResponse r;
  r.status = 204;
  r.headers = {{kAllowOrigin, "*"},
               {"Access-Control-Allow-Methods", "GET, OPTIONS"},
               {"Access-Control-Allow-Headers", "Range, Content-Type"},
               {"Access-Control-Max-Age", "600"}};
  r.body = text_body("");
  return r;
}

namespace detail {

MediaResponse open_and_serve(const fs::path& canonical, const std::string& path_text,
                             const std::optional<ByteRange>& range,
                             const std::vector<fs::path>& allowed) {
  // By the one rule of reading a user's file: never waiting on a FIFO, only a regular
  // file, and no link (the canonical path has none left; one swapped in since is refused).
  auto file = core::open_regular_file(canonical, core::Links::Refuse);
  if (!file) return not_found();
  const auto length = file->size();
  Fd fd(file->release());
  // The path was checked before the open; a folder swapped for a link since then would
  // have moved the open elsewhere, so check what was actually opened.
  const auto real = opened_path(fd.get());
  if (!real || !services::lies_below_any(*real, allowed)) return forbidden();

  if (!range) {
    MediaResponse r;
    r.status = 200;
    r.headers = {{kAllowOrigin, "*"},
                 {"Content-Type", media_content_type(path_text)},
                 {"Accept-Ranges", "bytes"}};
    r.body = std::make_unique<FileBody>(std::move(fd), length);
    return r;
  }
  if (length == 0 || range->start >= length) return range_not_satisfiable(length);
  std::uint64_t end = std::min(range->end.value_or(length - 1), length - 1);
  // An end before the start asks for nothing that exists.
  if (end < range->start) return range_not_satisfiable(length);
  end = std::min(end, range->start + (kMaxMediaRange - 1));
  return read_range(fd.get(), range->start, end, length, path_text);
}

}  // namespace detail

MediaResponse serve_media_file(const std::string& path_text, const std::optional<ByteRange>& range,
                               const std::vector<fs::path>& allowed) {
  // A relative path would be resolved against the working folder; a NUL (one left after
  // the text became a path) would cut the path short at the open. Neither names a file
  // the page may ask for.
  const fs::path requested = core::text_to_path(path_text);
  if (requested.native().find('\0') != std::string::npos) return forbidden();
  if (!requested.is_absolute()) return forbidden();
  std::error_code ec;
  const fs::path canonical = fs::canonical(requested, ec);
  if (ec || !services::lies_below_any(canonical, allowed)) return forbidden();
  return detail::open_and_serve(canonical, path_text, range, allowed);
}

void media_request_thread(MediaRequest request) {
  MediaResponse response = request.preflight
                               ? media_preflight_response()
                               : serve_media_file(request.path, request.range, request.allowed);
  try {
    request.responder(std::move(response));
  } catch (...) {
    // The transport's failure to deliver concerns this request alone.
  }
}

void handle_media_request(services::AppContext& app, const MediaRequestHead& head,
                          MediaResponder responder) {
  MediaRequest request;
  request.path = decode_media_path(head.address_path);
  request.range = parse_range_header(find_header(head.headers, "range"));
  if (auto list = app.try_state<services::MediaAllowList>()) request.allowed = list->snapshot();
  request.preflight = head.method == "OPTIONS";
  request.responder = std::move(responder);
  media_pool().post(std::move(request));
}

fs::path media_cache_folder(services::AppContext& app) {
  auto dir = app.app_cache_dir();
  if (dir.ok()) return *dir;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "lorvex-desktop-cache";
}

void admit_cache_folder(services::AppContext& app) {
  services::allow_media_paths(app, {media_cache_folder(app)});
}

}  // namespace lorvex::desktop
