/*
 * Serves each accepted socket of an httplib server through one buffered Connection, and for each
 * request picks, by the target in the request line, either a raw route or httplib's own request
 * processing. Connection implements httplib::Stream over a single read buffer. The look-ahead that
 * picks the route, the raw route's head parsing and httplib's reader therefore all take bytes from
 * the same place, in order. serve_raw parses a head by hand, drops any Content-Length body, calls
 * the handler and writes its status, headers and body unchanged. The accept loop counts requests
 * against the keep-alive maximum and gives up connections that stay idle or send an oversized
 * line.
 */
#include "raw_routes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "lorvex/core/text.hpp"

namespace lorvex::desktop {
namespace {

// Milliseconds allowed for each poll of one read or write, taken from httplib's read timeout.
constexpr int kIoMs = CPPHTTPLIB_READ_TIMEOUT_SECOND * 1000;
// Total idle time the loop in process_and_close_socket waits for the next request line between
// requests.
constexpr int kIdleMs = CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND * 1000;
// Largest pending text searched for a head end or request line. It is checked before each read, so
// it can be passed by up to one 16 KiB chunk before the connection is given up.
constexpr std::size_t kMaxHead = 64 * 1024;

// Outcome of one fill: bytes arrived, the peer closed or recv failed, or the poll timed out with
// nothing read.
enum class Fill { Data, Closed, TimedOut };

// One client connection: the socket and one read buffer, from which both the raw
// routes and httplib's request reader take their bytes, so nothing read ahead of one
// request is lost to the next.
class Connection final : public httplib::Stream {
 public:
  explicit Connection(socket_t sock) : sock_(sock) {}

  // Buffered bytes make the stream readable without touching the socket.
  bool is_readable() const override { return pos_ < buf_.size() || wait(POLLIN, kIoMs); }
  bool is_writable() const override { return wait(POLLOUT, kIoMs); }
  // Serves from the buffer first and reads the socket only when the buffer is empty. Returns 0
  // when the peer closed and -1 on a timeout. It never returns more than is buffered, so a short
  // read is normal.
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buf_.size()) {
      const Fill f = fill(kIoMs);
      if (f == Fill::Closed) return 0;
      if (f == Fill::TimedOut) return -1;
    }
    const std::size_t n = std::min(size, buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, n, ptr);
    consume(n);
    return static_cast<ssize_t>(n);
  }
  // Loops until every byte is sent, waiting for writability before each send. MSG_NOSIGNAL turns a
  // write to a closed peer into an error instead of SIGPIPE. The result is either the full size or
  // -1.
  ssize_t write(const char* ptr, size_t size) override {
    std::size_t sent = 0;
    while (sent < size) {
      if (!wait(POLLOUT, kIoMs)) return -1;
      const ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }
  // Both leave ip and port untouched unless the socket's address is IPv4.
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

  // The bytes read and not yet taken.
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }
  // Advances past n taken bytes; n must not exceed pending().size(). Once every byte is taken the
  // buffer is emptied, so it does not grow across requests.
  void consume(std::size_t n) {
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
  }
  // Waits up to `ms` for more bytes and adds them to the pending ones.
  Fill fill(int ms) {
    if (!wait(POLLIN, ms)) return Fill::TimedOut;
    char chunk[16384];
    ssize_t n;
    do {
      n = ::recv(sock_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    // recv returning 0 (an orderly close) and any error other than EINTR both count as Closed.
    if (n <= 0) return Fill::Closed;
    // Appending may reallocate buf_, so a view taken from pending() before a fill is not valid
    // after it.
    buf_.append(chunk, static_cast<std::size_t>(n));
    return Fill::Data;
  }
  // Takes the pending bytes up to and including `delimiter`, reading as needed; nothing
  // when the connection ends or the text grows past kMaxHead first.
  std::optional<std::string> take_through(std::string_view delimiter) {
    std::size_t at;
    // The whole pending text is searched again after each fill, so a delimiter split across two
    // reads is still found, for example "\r\n\r" followed by "\n".
    while ((at = pending().find(delimiter)) == std::string_view::npos) {
      if (pending().size() > kMaxHead || fill(kIoMs) != Fill::Data) return std::nullopt;
    }
    // The returned text ends with the delimiter; a head "GET / HTTP/1.1\r\nHost: x\r\n\r\n" comes
    // back with its final blank line.
    std::string out(pending().substr(0, at + delimiter.size()));
    consume(out.size());
    return out;
  }

 private:
  // True only when poll reports the event before the timeout; an interrupted poll restarts with
  // the full timeout.
  bool wait(short events, int ms) const {
    pollfd p{sock_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }
  template <class Query>
  void address(Query query, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (query(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in->sin_port);
  }

  socket_t sock_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// A status not listed here is still sent, with the phrase "Unknown".
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    default: return "Unknown";
  }
}

// Case-insensitive for ASCII letters only, by lowering both sides, which is what header names
// need.
bool iequals(std::string_view a, std::string_view b) { return core::ascii_lower(a) == core::ascii_lower(b); }

// Strips only spaces and tabs at both ends, the whitespace allowed around a header value.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The target of a request line ("GET /x HTTP/1.1" gives "/x").
std::string_view target_of(std::string_view request_line) {
  // With no space the target is empty. With only one space it is everything after it, so "GET /x"
  // still yields "/x".
  const auto first = request_line.find(' ');
  if (first == std::string_view::npos) return {};
  const auto second = request_line.find(' ', first + 1);
  return request_line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                        : second - first - 1);
}

// Reads one request of a raw route and sends the handler's response. Whether the
// connection may carry another request.
bool serve_raw(Connection& conn, std::string_view prefix, const RawRoutesServer::RawHandler& handler,
               bool last) {
  // The head ends at the first blank line. A connection that closes, or sends an over-long head,
  // before that line gets no response.
  const auto head_text = conn.take_through("\r\n\r\n");
  if (!head_text) return false;
  std::string_view rest(*head_text);
  const auto line_end = rest.find("\r\n");
  const std::string_view request_line = rest.substr(0, line_end);
  // The head always contains "\r\n", since it ends with "\r\n\r\n", so line_end is a real
  // position.
  rest.remove_prefix(line_end + 2);

  MediaRequestHead head;
  head.method = std::string(request_line.substr(0, request_line.find(' ')));
  // The caller matched the target against prefix + "/". For prefix "/media" and target
  // "/media/a.mp4?t=1", the address path is "/a.mp4?t=1".
  head.address_path = std::string(target_of(request_line).substr(prefix.size()));
  const bool http11 = request_line.ends_with(" HTTP/1.1");
  std::optional<std::string> connection;
  std::size_t body_length = 0;
  bool chunked_body = false;
  // Stops at the blank line that ends the head. Lines without a colon are skipped and not passed
  // to the handler.
  while (!rest.empty() && !rest.starts_with("\r\n")) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string value(trim_blanks(line.substr(colon + 1)));
    // A later duplicate of one of these headers overwrites the earlier value, while every header,
    // duplicates included, still reaches the handler in order.
    if (iequals(name, "connection")) connection = core::ascii_lower(value);
    // A value that is not a number gives 0, so no body is dropped.
    if (iequals(name, "content-length")) body_length = std::strtoull(value.c_str(), nullptr, 10);
    // Any Transfer-Encoding counts as a chunked body, which is never read, so the connection is
    // closed after the response.
    if (iequals(name, "transfer-encoding")) chunked_body = true;
    head.headers.emplace_back(std::string(name), value);
  }
  // A body is read and dropped, so the next request starts where it should.
  while (conn.pending().size() < body_length) {
    if (conn.fill(kIoMs) != Fill::Data) return false;
  }
  conn.consume(body_length);
  // HTTP/1.1 stays open unless the request says close; any other version stays open only when it
  // asks for keep-alive. With no Connection header, a 1.1 request stays open and a 1.0 request is
  // closed.
  bool keep = !last && !chunked_body && (http11 ? connection != "close" : connection == "keep-alive");

  // Taken before head is moved into the handler.
  const bool head_only = head.method == "HEAD";
  MediaResponse r = handler(std::move(head));
  // Content-Length is always added from the body's size, after the handler's own headers.
  const std::uint64_t length = r.body->size();
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += std::string("Connection: ") + (keep ? "keep-alive" : "close") + "\r\n\r\n";
  if (conn.write(out.data(), out.size()) < 0) return false;
  // HEAD gets the same head, with the body's length, but no body bytes.
  if (head_only) return keep;
  std::uint64_t sent = 0;
  std::string chunk(256 * 1024, '\0');
  while (sent < length) {
    const std::size_t n = r.body->read(chunk.data(), chunk.size());
    if (n == 0) return false;  // the file ended early: only closing tells the client
    if (conn.write(chunk.data(), n) < 0) return false;
    sent += n;
  }
  return keep;
}

}  // namespace

// Runs one connection to its end: it waits for a request line, routes it, and repeats. It stops
// when a response closes the connection, the peer leaves, the idle time runs out or
// keep_alive_max_count_ requests have been served. In every case the socket is then shut down and
// closed here.
bool RawRoutesServer::process_and_close_socket(socket_t sock) {
  Connection conn(sock);
  bool open = true;
  for (std::size_t served = 0; open && served < keep_alive_max_count_; ++served) {
    // The next request line; an idle connection is given up after the keep-alive time,
    // or as soon as the server stops.
    for (int waited = 0; open && conn.pending().find("\r\n") == std::string_view::npos;) {
      // Short polls let a stopping server be noticed within about 100 ms. waited counts only
      // timed-out polls, so a line that trickles in slowly is not given up.
      const Fill f = conn.fill(100);
      waited += f == Fill::TimedOut ? 100 : 0;
      open = f != Fill::Closed && conn.pending().size() <= kMaxHead &&
             (f == Fill::Data || (is_running() && waited < kIdleMs));
    }
    if (!open) break;
    // The last allowed request, and any request while the server stops, is answered with
    // Connection: close.
    const bool last = served + 1 == keep_alive_max_count_ || !is_running();
    // This only looks at the line: it stays in the buffer for whichever reader serves the request.
    const std::string_view target = target_of(conn.pending().substr(0, conn.pending().find("\r\n")));
    const auto route = std::find_if(routes_.begin(), routes_.end(), [&](const auto& r) {
      // Prefix "/media" matches "/media/x", but not "/media" alone and not "/mediax/y".
      return target.size() > r.first.size() && target.starts_with(r.first) && target[r.first.size()] == '/';
    });
    if (route != routes_.end()) {
      open = serve_raw(conn, route->first, route->second, last);
    } else {
      bool closed = false;
      // httplib reads the request through the same Connection, starting at the buffered request
      // line. The loop ends when httplib reports a close or when this was the last request.
      open = process_request(conn, last, closed, nullptr) && !closed && !last;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

}  // namespace lorvex::desktop
