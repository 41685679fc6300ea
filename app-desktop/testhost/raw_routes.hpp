#pragma once
// An httplib server that answers some routes itself, byte for byte. httplib rewrites
// what a handler gives it (it answers several ranges as multipart/byteranges, refuses a
// Range header it cannot read with 416, adds an empty Content-Type, sorts the headers),
// so a route that must reach the client exactly as the window would send it is taken
// off the connection before httplib sees the request. Every other request on the same
// connection still goes to httplib's routes. Test infrastructure, not a feature.

#include <httplib.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lorvex/desktop/media_scheme.hpp"

namespace lorvex::desktop {

class RawRoutesServer : public httplib::Server {
 public:
  // The request's method, its headers in order and, as the address path, its target
  // below the route's prefix (undecoded, query kept).
  using RawHandler = std::function<MediaResponse(MediaRequestHead head)>;

  // Requests whose target starts with `prefix` + "/" go to `handler`, on the thread of
  // their connection. Its response is sent as it is: the status, its headers in order,
  // then Content-Length and Connection, then the body (none for HEAD). Call before
  // listening.
  void raw_route(std::string prefix, RawHandler handler) {
    routes_.emplace_back(std::move(prefix), std::move(handler));
  }

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::vector<std::pair<std::string, RawHandler>> routes_;
};

}  // namespace lorvex::desktop
