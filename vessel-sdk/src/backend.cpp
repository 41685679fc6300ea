/*
 * Sends JSON to the configured backend through libcurl. The constructor trims the base address and
 * clamps the timeout; url joins a path and an encoded query; post_json serialises the body,
 * performs one blocking POST on a new easy handle, and returns the status with the body parsed
 * when it is JSON. Any HTTP status counts as a reply; only transport failures are errors.
 */
#include "vessel/backend.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace vessel {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning fewer bytes than were given would make curl abort the transfer, so the whole chunk is
// always taken.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Unreserved characters stay, a space becomes '+', any other byte becomes %XX in upper-case hex:
// "a b/é" gives "a+b%2F%C3%A9".
std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

Backend::Backend(std::optional<std::string> base_url, std::uint64_t timeout_secs)
    : base_url_(std::move(base_url)),
      // Capped so that the milliseconds handed to the client cannot overflow.
      timeout_(std::chrono::seconds(std::clamp<std::uint64_t>(timeout_secs, 1, 1'000'000))) {
  if (base_url_) {
    while (!base_url_->empty() && base_url_->back() == '/') base_url_->pop_back();
  }
}

// Path "/v1/x" with query {{"q", "a b"}} gives the base plus "/v1/x?q=a+b"; names are not encoded.
// Without a base address, the path stands alone.
std::string Backend::url(std::string_view path,
                         const std::vector<std::pair<std::string, std::string>>& query) const {
  std::string out = base_url_.value_or("");
  out += path;
  for (std::size_t i = 0; i < query.size(); ++i) {
    out += i == 0 ? '?' : '&';
    out += query[i].first;
    out += '=';
    out += encode_query_value(query[i].second);
  }
  return out;
}

Result<BackendReply> Backend::post_json(std::string_view path, const Json& body) const {
  if (!base_url_) return SdkError::network("backend not configured");
  std::string payload;
  try {
    // dump throws on text that is not valid UTF-8; that is reported as a Json error before any
    // network work.
    payload = body.dump();
  } catch (const Json::exception& e) {
    return SdkError::json(e.what());
  }

  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return SdkError::network("backend unreachable: the HTTP client could not start");
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));

  const std::string address = url(path);
  std::string reply_body;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  // Only http and https are allowed, for redirect targets as well.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Time-outs without SIGALRM: safe on any thread, also inside the crash handler.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // At most 1,000,000 seconds, that is 1,000,000,000 milliseconds, which fits in a 32-bit long.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count() * 1000));
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl reads the payload in place; payload stays alive until after curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "vessel-sdk/0.1.0");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply_body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    // curl's detailed message is preferred; the generic text for the code covers an empty buffer.
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return SdkError::network("backend unreachable: " + text);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  BackendReply reply;
  reply.status = static_cast<std::uint16_t>(status);
  // A body that is not JSON is no error: the reply keeps its default body.
  Json parsed = Json::parse(reply_body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) reply.body = std::move(parsed);
  return reply;
}

}  // namespace vessel
