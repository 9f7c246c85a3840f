#pragma once
// A small HTTP/1.1 client over Asio coroutines. Beast and OpenSSL stay in the
// .cpp: callers see requests, a response with a readable body, and a client
// that keeps connections alive per (scheme, host, port).
#include "runtime/event_loop.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::rt {

class TlsContext;  // the trust store and verification settings for https

// What one answer may cost; each bound fails the request as an ordinary error.
// The body readAll() returns by default, after decoding: a hub answer for a
// large repository is a few MB, a listing page of 1000 keys well under 1 MB.
inline constexpr std::uint64_t kMaxAnswerBytes = 32 * 1024 * 1024;
// The status line and header fields of an answer: signed redirect locations
// and CDN headers take a few KB.
inline constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
// The surplus drain() reads to keep a connection; a longer rest costs a new
// connection instead of the time to read it.
inline constexpr std::uint64_t kMaxDrainBytes = 64 * 1024;
// Interim (1xx) heads skipped before the final answer: a server or proxy sends
// one or two (100 Continue, 103 Early Hints); an endless run of them is not an answer.
inline constexpr std::uint32_t kMaxInterimHeads = 8;

// The HTTP client settings of one call, shared read only by every request.
struct HttpSettings {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds readTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds keepAlive{std::chrono::seconds(10)};
  std::shared_ptr<const TlsContext> tls;

  // Default timeouts and the system trust store (honours SSL_CERT_FILE/DIR).
  static std::shared_ptr<const HttpSettings> create();
  static std::shared_ptr<const HttpSettings> create(std::chrono::milliseconds connectTimeout,
                                                    std::chrono::milliseconds readTimeout);
};

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpRequest {
  std::string url;
  HttpHeaders headers;
  // Ask for gzip/deflate; the body is then decoded by readAll. Never set on
  // ranged requests, whose bytes must be the range itself.
  bool acceptCompressed = false;
};

// The answer as the response callback sees it. A body left unread closes the
// connection instead of returning it for reuse.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int status() const = 0;
  virtual std::string_view reason() const = 0;
  // Header names are matched without regard to case.
  virtual std::optional<std::string> header(std::string_view name) const = 0;

  // The whole body, after transfer and content decoding; a body (coded or
  // decoded) longer than `limit` raises an ordinary error, and no more than
  // `limit` bytes are ever held.
  virtual Task<std::string> readAll(std::uint64_t limit) = 0;
  Task<std::string> readAll() { return readAll(kMaxAnswerBytes); }
  // The body's first bytes, after decoding: at most `limit` of them, taken
  // from at most `limit` bytes as sent. A longer body is no error; its rest
  // stays unread (the caller may still ask atEnd()).
  virtual Task<std::string> readPrefix(std::uint64_t limit) = 0;
  // True once the whole body has been read; otherwise waits (within the read
  // timeout) until body bytes are there to be read.
  virtual Task<bool> atEnd() = 0;
  // How many body bytes one read can deliver now; at least 1 until the end.
  virtual std::size_t available() const = 0;
  // Reads exactly `into.size()` body bytes straight into the caller's memory;
  // raises an ordinary error when the body ends first.
  virtual Task<void> readExactly(std::span<std::byte> into) = 0;
  // Reads and discards the rest so that the connection can be reused. A rest
  // beyond kMaxDrainBytes, or one that fails to arrive, drops the connection
  // instead; never an ordinary error, as what was read stays good.
  virtual Task<void> drain() = 0;
};

using HttpResponseHandler = std::function<Task<void>(HttpResponse&)>;

// Connections of one client are reused for later requests to the same
// (scheme, host, port) while the server keeps them open. A client is used by
// one task at a time. The read time-out of the settings runs from the request
// on, window by window: each window must move kMinProgressBytes
// (socket_stream.hpp), the time the response callback spends between its
// reads included.
class HttpClient {
 public:
  HttpClient(Executor executor, std::shared_ptr<const HttpSettings> settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET; follows no redirect. Interim (1xx) heads are skipped, at most
  // kMaxInterimHeads of them; 101 is an error. An error raised by `onResponse`
  // is raised again to the caller, as are connection, TLS and time-out failures.
  Task<void> get(const HttpRequest& request, const HttpResponseHandler& onResponse);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A Content-Encoding value that leaves the body as sent: empty or "identity"
// (any case, blanks around it).
bool isIdentityCoding(std::string_view value) noexcept;

struct ParsedUrl {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};
// Splits an absolute http(s) URL; raises an ordinary error for anything else.
ParsedUrl parseUrl(std::string_view url);

// The Host header a request to `url` carries: the host (an IPv6 address in
// brackets), then ":" and the port in plain decimal unless it is the scheme's
// default. What SigV4 signs as "host" is this, so the two cannot differ.
std::string hostHeader(const ParsedUrl& url);

}  // namespace tavro::rt
