// The one translation unit that includes Beast.
#include "runtime/http_client.hpp"

#include "runtime/errors.hpp"
#include "runtime/socket_stream.hpp"
#include "runtime/url_text.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string_view>

namespace tavro::rt {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

namespace {
// OpenSSL's default lists put AES-256 first; AES-128-GCM is as sound for a
// download and a third cheaper to decrypt, which counts at link speed. The
// lists keep every default suite, only the order changes.
bool preferAes128(SSL_CTX* context) {
  return SSL_CTX_set_cipher_list(context, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:DEFAULT") == 1 &&
         SSL_CTX_set_ciphersuites(context,
                                  "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") == 1;
}
}  // namespace

// The client side of TLS: the system trust store (SSL_CERT_FILE/DIR honoured)
// and a verified peer. An SSL_CTX is safe to share once configured.
class TlsContext {
 public:
  TlsContext() : context_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX* const context = context_.get();
    if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1 || !preferAes128(context)) {
      throw Error("TLS: cannot set up the client context");
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Room for several records per read from the socket.
    SSL_CTX_set_default_read_buffer_len(context, 128 * 1024);
  }
  SSL_CTX* native() const { return context_.get(); }

 private:
  struct Free {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  std::unique_ptr<SSL_CTX, Free> context_;
};

std::shared_ptr<const HttpSettings> HttpSettings::create() { return create(10s, 60s); }

std::shared_ptr<const HttpSettings> HttpSettings::create(std::chrono::milliseconds connectTimeout,
                                                         std::chrono::milliseconds readTimeout) {
  auto settings = std::make_shared<HttpSettings>();
  settings->connectTimeout = connectTimeout;
  settings->readTimeout = readTimeout;
  settings->tls = std::make_shared<const TlsContext>();
  return settings;
}

ParsedUrl parseUrl(std::string_view url) {
  ParsedUrl parsed;
  std::string_view rest;
  if (url.starts_with("http://")) {
    parsed.scheme = "http";
    parsed.port = 80;
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    parsed.scheme = "https";
    parsed.port = 443;
    rest = url.substr(8);
  } else {
    throw Error("Unsupported URL: only absolute http and https URLs can be fetched");
  }
  const std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  parsed.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (parsed.target.front() == '?') parsed.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) throw Error("Unsupported URL: user information");

  std::string_view portText;
  if (authority.starts_with('[')) {  // [v6]:port
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw Error("Invalid URL: unterminated IPv6 address");
    parsed.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw Error("Invalid URL: bad authority");
      portText = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    parsed.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (parsed.host.empty()) throw Error("Invalid URL: missing host");
  if (!portText.empty()) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
      throw Error("Invalid URL: bad port");
    }
    parsed.port = static_cast<std::uint16_t>(port);
  }
  return parsed;
}

std::string hostHeader(const ParsedUrl& url) {
  const bool defaultPort = (url.scheme == "http" && url.port == 80) || (url.scheme == "https" && url.port == 443);
  const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return defaultPort ? host : host + ":" + std::to_string(url.port);
}

namespace {

constexpr std::size_t kPiece = 65536;

// One kept-alive connection, plain or TLS.
class Connection {
 public:
  Connection(Executor executor, std::string key, const HttpSettings& settings, bool tls)
      : key(std::move(key)),
        settings_(settings),
        stream_(std::move(executor), tls ? settings.tls->native() : nullptr) {}

  Task<void> open(const ParsedUrl& url) {
    stream_.setTimeout(settings_.connectTimeout);
    co_await stream_.open(url.host, url.port);
  }

  Task<void> write(http::request<http::empty_body>& request) {
    stream_.setTimeout(settings_.readTimeout);
    co_await http::async_write(stream_, request, asio::use_awaitable);
  }

  // The read time-out runs from the request on (set by write()), so the
  // reads of its answer keep to the same progress windows.
  template <class Parser>
  Task<void> readHeader(Parser& parser) {
    co_await http::async_read_header(stream_, buffer, parser, asio::use_awaitable);
  }

  // Parses more of a chunked or close-delimited body; a full body buffer is
  // not an error.
  template <class Parser>
  Task<void> readParsed(Parser& parser) {
    boost::system::error_code ec;
    co_await http::async_read_some(stream_, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
  }

  // Raw body bytes straight from the stream into `into`.
  Task<std::size_t> readSome(asio::mutable_buffer into) {
    co_return co_await stream_.async_read_some(into, asio::use_awaitable);
  }

  // Body bytes readable without waiting.
  std::size_t availableNow() const { return stream_.availableNow(); }

  const std::string key;
  // Bytes read but not yet parsed: a header, or the line of a chunk size or
  // trailer that has not ended yet, and one read more.
  beast::flat_buffer buffer{kMaxHeaderBytes + kPiece};
  std::chrono::steady_clock::time_point idleSince;

 private:
  const HttpSettings& settings_;
  SocketStream stream_;
};

Error tooLarge(std::string_view what, std::uint64_t limit) {
  return Error(std::string(what) + " larger than the " + std::to_string(limit) + " bytes allowed");
}

// The content codings the client decodes; Accept-Encoding offers exactly these.
enum class ContentCoding { Identity, Gzip, Deflate };
constexpr std::string_view kAcceptedCodings = "gzip, deflate";

// Anything else (br, zstd, compress, stacked codings) is never fed to the
// deflate decoder: bytes that happen to inflate would read as the body.
std::string_view withoutBlanks(std::string_view value) noexcept {
  constexpr std::string_view kBlank = " \t";
  value.remove_prefix(std::min(value.find_first_not_of(kBlank), value.size()));
  return value.substr(0, value.find_last_not_of(kBlank) + 1);
}

ContentCoding contentCodingOf(std::string_view value) {
  if (isIdentityCoding(value)) return ContentCoding::Identity;
  value = withoutBlanks(value);
  if (equalsNoCase(value, "gzip") || equalsNoCase(value, "x-gzip")) return ContentCoding::Gzip;
  if (equalsNoCase(value, "deflate")) return ContentCoding::Deflate;
  throw Error("unsupported Content-Encoding " + inQuotes(value));
}

// Inflates a gzip or deflate body piece by piece as it arrives, so that only
// the decoded text is held and a bomb stops at the limit.
class BodyInflater {
 public:
  // At the limit: raise, or keep what fits and take nothing more.
  enum class AtLimit { Raise, Stop };

  BodyInflater(ContentCoding coding, std::uint64_t limit, AtLimit atLimit = AtLimit::Raise)
      : coding_(coding), limit_(limit), atLimit_(atLimit) {}
  ~BodyInflater() {
    if (started_) inflateEnd(&stream_);
  }
  BodyInflater(const BodyInflater&) = delete;
  BodyInflater& operator=(const BodyInflater&) = delete;

  // Appends what `coded` decodes to; bytes after the end of the stream are ignored.
  void feed(std::span<const std::byte> coded, std::string& out) {
    if (coded.empty() || ended_) return;
    if (!started_) start(coded);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(coded.data()));
    stream_.avail_in = static_cast<uInt>(coded.size());
    for (;;) {
      const std::size_t before = out.size();
      // Room for one byte past the limit tells a body at the limit from a longer one.
      const std::uint64_t left = limit_ - before;
      const std::size_t room = left < kPiece ? static_cast<std::size_t>(left) + 1 : kPiece;
      out.resize(before + room);
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      stream_.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      out.resize(before + room - stream_.avail_out);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw invalid();
      if (out.size() > limit_ && atLimit_ == AtLimit::Stop) {
        out.resize(limit_);
        ended_ = true;
        return;
      }
      if (out.size() > limit_) throw tooLarge("Decoded response body", limit_);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return;
      }
      if (stream_.avail_out != 0) return;  // every input byte was taken
    }
  }

  // Raises unless the coded stream ended.
  void finish() const {
    if (!ended_) throw invalid();
  }
  bool ended() const { return ended_; }

 private:
  void start(std::span<const std::byte> coded) {
    // gzip, and deflate as the standard has it (zlib-wrapped): the header is
    // detected (15 + 32); deflate without the wrapper, as some servers send it: raw.
    const int windowBits = isGzip() || zlibWrapped(coded) ? 15 + 32 : -15;
    if (inflateInit2(&stream_, windowBits) != Z_OK) throw Error("zlib: cannot start inflating");
    started_ = true;
  }
  bool isGzip() const { return coding_ == ContentCoding::Gzip; }
  static bool zlibWrapped(std::span<const std::byte> coded) {
    const auto first = std::to_integer<unsigned>(coded[0]);
    if ((first & 0x0F) != 8 || (first >> 4) > 7) return false;
    return coded.size() < 2 || ((first << 8) | std::to_integer<unsigned>(coded[1])) % 31 == 0;
  }
  Error invalid() const { return Error(std::string("Invalid ") + (isGzip() ? "gzip" : "deflate") + " response body"); }

  const ContentCoding coding_;
  const std::uint64_t limit_;
  const AtLimit atLimit_;
  z_stream stream_{};
  bool started_ = false;
  bool ended_ = false;
};

// The reason phrase as the status line wrote it: Beast's reason() puts a
// default text in place of an empty one.
struct StoredReason : http::fields {
  static beast::string_view of(const http::fields& fields) { return (fields.*(&StoredReason::get_reason_impl))(); }
};

// A response whose body is read on demand: Content-Length bodies straight
// from the stream into the caller's memory, everything else through Beast's
// parser and a staging buffer.
class Response final : public HttpResponse {
 public:
  using Parser = http::response_parser<http::buffer_body>;

  Response(Connection& connection, Parser& parser) : connection_(connection), parser_(parser) {
    const auto& header = parser_.get();
    const int code = static_cast<int>(header.result_int());
    const bool noBody = code == 204 || code == 304 || (code >= 100 && code < 200);
    if (noBody) {
      remaining_ = 0;
      direct_ = true;
    } else if (!parser_.chunked() && parser_.content_length()) {
      remaining_ = *parser_.content_length();
      direct_ = true;
    }
  }

  int status() const override { return static_cast<int>(parser_.get().result_int()); }
  std::string_view reason() const override {
    const auto text = StoredReason::of(parser_.get());
    return {text.data(), text.size()};
  }
  std::optional<std::string> header(std::string_view name) const override {
    const auto& fields = parser_.get();
    const auto it = fields.find(beast::string_view(name.data(), name.size()));
    if (it == fields.end()) return std::nullopt;
    return std::string(it->value());
  }

  Task<bool> atEnd() override {
    if (direct_) co_return remaining_ == 0;
    if (staged() == 0 && !parser_.is_done()) co_await stageMore();
    co_return staged() == 0 && parser_.is_done();
  }

  std::size_t available() const override {
    if (!direct_) return staged();
    if (remaining_ == 0) return 0;
    std::size_t now = connection_.buffer.size();
    if (now == 0) now = connection_.availableNow();
    return static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, now == 0 ? kPiece : now));
  }

  Task<void> readExactly(std::span<std::byte> into) override {
    std::size_t filled = 0;
    while (filled < into.size()) {
      const std::size_t n = co_await readSome(into.subspan(filled));
      if (n == 0) throw Error("Response body ended before the expected bytes arrived");
      filled += n;
    }
  }

  using HttpResponse::readAll;

  Task<std::string> readPrefix(std::uint64_t limit) override {
    std::optional<BodyInflater> inflater;
    startInflater(inflater, limit, BodyInflater::AtLimit::Stop);
    std::string prefix;
    std::uint64_t received = 0;
    while (received < limit && !(inflater && inflater->ended()) && !co_await atEnd()) {
      const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, limit - received));
      if (inflater) {
        std::array<std::byte, kPiece> coded;
        const std::size_t n = co_await readSome(std::span(coded).first(most));
        received += n;
        inflater->feed(std::span(coded).first(n), prefix);
      } else {
        // Straight into the result: a prefix may be a whole file header.
        prefix.resize(received + most);
        const std::size_t n = co_await readSome(std::as_writable_bytes(std::span(prefix).subspan(received, most)));
        received += n;
        prefix.resize(received);
      }
    }
    co_return prefix;
  }

  Task<std::string> readAll(std::uint64_t limit) override {
    if (direct_ && remaining_ > limit) throw tooLarge("Response body", limit);
    std::optional<BodyInflater> inflater;
    startInflater(inflater, limit, BodyInflater::AtLimit::Raise);
    std::string body;
    std::uint64_t received = 0;
    std::array<std::byte, kPiece> piece;
    while (!co_await atEnd()) {
      const std::size_t n = co_await readSome(piece);
      received += n;
      if (received > limit) throw tooLarge("Response body", limit);
      if (inflater) {
        inflater->feed(std::span(piece).first(n), body);
      } else {
        body.append(reinterpret_cast<const char*>(piece.data()), n);
      }
    }
    if (inflater) inflater->finish();
    co_return body;
  }

  Task<void> drain() override {
    // A known rest beyond the bound is not worth reading at all.
    if (direct_ && remaining_ > kMaxDrainBytes) {
      abandon();
      co_return;
    }
    std::exception_ptr failure;
    try {
      std::array<std::byte, kPiece> scratch;
      std::uint64_t dropped = 0;
      while (!co_await atEnd()) {
        if (dropped == kMaxDrainBytes) {
          abandon();
          co_return;
        }
        const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, kMaxDrainBytes - dropped));
        dropped += co_await readSome(std::span(scratch).first(most));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (isFatal(failure)) std::rethrow_exception(failure);
      abandon();
    }
  }

  // The whole body was read, so the connection can serve the next request.
  bool complete() const {
    if (abandoned_) return false;
    return direct_ ? remaining_ == 0 : (staged() == 0 && parser_.is_done());
  }

 private:
  std::size_t staged() const { return stagedEnd_ - stagedBegin_; }

  // A decoder for a gzip or deflate body; none for an identity one. Raises
  // for any other coding, two Content-Encoding fields among them.
  void startInflater(std::optional<BodyInflater>& inflater, std::uint64_t limit, BodyInflater::AtLimit atLimit) const {
    const auto& fields = parser_.get();
    const auto codings = fields.equal_range(http::field::content_encoding);
    if (codings.first == codings.second) return;
    if (std::next(codings.first) != codings.second) {
      std::string stacked;
      for (auto it = codings.first; it != codings.second; ++it) {
        if (!stacked.empty()) stacked += ", ";
        stacked += it->value();
      }
      throw Error("unsupported Content-Encoding " + inQuotes(stacked));
    }
    const auto value = codings.first->value();
    const ContentCoding coding = contentCodingOf(std::string_view(value.data(), value.size()));
    if (coding != ContentCoding::Identity) inflater.emplace(coding, limit, atLimit);
  }

  // The rest of the body stays unread: the connection goes with this answer.
  void abandon() { abandoned_ = true; }

  // Reads up to into.size() bytes; 0 only at the end of the body.
  Task<std::size_t> readSome(std::span<std::byte> into) {
    if (into.empty()) co_return 0;
    if (direct_) co_return co_await readDirect(into);
    if (staged() == 0 && !parser_.is_done()) co_await stageMore();
    const std::size_t n = std::min(into.size(), staged());
    std::memcpy(into.data(), staging_.data() + stagedBegin_, n);
    stagedBegin_ += n;
    co_return n;
  }

  Task<std::size_t> readDirect(std::span<std::byte> into) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, into.size(), kPiece}));
    if (want == 0) co_return 0;
    std::size_t n = 0;
    auto& buffered = connection_.buffer;
    if (buffered.size() > 0) {
      n = asio::buffer_copy(asio::buffer(into.data(), want), buffered.data());
      buffered.consume(n);
    } else {
      n = co_await connection_.readSome(asio::buffer(into.data(), want));
    }
    remaining_ -= n;
    co_return n;
  }

  Task<void> stageMore() {
    staging_.resize(kPiece);
    stagedBegin_ = stagedEnd_ = 0;
    while (stagedEnd_ == 0 && !parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = staging_.data();
      body.size = staging_.size();
      co_await connection_.readParsed(parser_);
      stagedEnd_ = staging_.size() - body.size;
    }
  }

  Connection& connection_;
  Parser& parser_;
  bool direct_ = false;
  bool abandoned_ = false;
  std::uint64_t remaining_ = 0;
  std::vector<char> staging_;
  std::size_t stagedBegin_ = 0;
  std::size_t stagedEnd_ = 0;
};

}  // namespace

bool isIdentityCoding(std::string_view value) noexcept {
  value = withoutBlanks(value);
  return value.empty() || equalsNoCase(value, "identity");
}

namespace {
// Beast wants "HTTP/1.1 404 \r\n" even when the reason phrase is empty; some
// servers leave out the space as well. Puts it back in a status line that
// has the code and nothing after it; false for any other text.
bool restoreSpaceAfterStatusCode(beast::flat_buffer& buffer) {
  constexpr std::size_t kCodeEnd = 12;  // "HTTP/1.1 404"
  const auto* text = static_cast<const char*>(buffer.data().data());
  const std::string_view start(text, std::min(buffer.size(), kCodeEnd + 1));
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (start.size() <= kCodeEnd || !start.starts_with("HTTP/1.") || !digit(start[7]) || start[8] != ' ' ||
      !digit(start[9]) || !digit(start[10]) || !digit(start[11]) || start[kCodeEnd] != '\r') {
    return false;
  }
  if (buffer.size() == buffer.max_size()) return false;
  std::string fixed(text, buffer.size());
  fixed.insert(kCodeEnd, 1, ' ');
  buffer.consume(buffer.size());
  buffer.commit(asio::buffer_copy(buffer.prepare(fixed.size()), asio::buffer(fixed)));
  return true;
}

// What a kept-alive connection that the server has meanwhile closed answers.
bool closedByPeer(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == http::error::end_of_stream ||
         ec == asio::ssl::error::stream_truncated;
}
}  // namespace

struct HttpClient::Impl {
  Executor executor;
  std::shared_ptr<const HttpSettings> settings;
  std::vector<std::unique_ptr<Connection>> idle;

  std::unique_ptr<Connection> takeIdle(const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(idle, [&](const auto& c) { return now - c->idleSince > settings->keepAlive; });
    const auto it = std::find_if(idle.begin(), idle.end(), [&](const auto& c) { return c->key == key; });
    if (it == idle.end()) return nullptr;
    auto connection = std::move(*it);
    idle.erase(it);
    return connection;
  }

  void keep(std::unique_ptr<Connection> connection) {
    connection->idleSince = std::chrono::steady_clock::now();
    idle.push_back(std::move(connection));
  }
};

namespace {
Task<void> readResponseHeader(Connection& connection, std::optional<Response::Parser>& parser) {
  for (bool retried = false;; retried = true) {
    parser.emplace();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(boost::none);  // readAll() and drain() bound what is read
    try {
      co_await connection.readHeader(*parser);
      co_return;
    } catch (const boost::system::system_error& e) {
      // Beast consumed nothing of a status line it refused: the buffer starts with it.
      if (retried || e.code() != http::error::bad_status || !restoreSpaceAfterStatusCode(connection.buffer)) throw;
    }
  }
}

// Reads past interim heads (RFC 9110, 15.2) to the final answer's head. 101
// would hand the connection to another protocol.
Task<void> skipInterimHeads(Connection& connection, std::optional<Response::Parser>& parser) {
  for (std::uint32_t skipped = 0;; ++skipped) {
    const unsigned status = parser->get().result_int();
    if (status == 101) throw Error("The server switched protocols (101), which a download cannot use");
    if (status < 100 || status >= 200) co_return;
    if (skipped == kMaxInterimHeads) {
      throw Error("More than " + std::to_string(kMaxInterimHeads) + " interim (1xx) answers before the final one");
    }
    co_await readResponseHeader(connection, parser);
  }
}
}  // namespace

HttpClient::HttpClient(Executor executor, std::shared_ptr<const HttpSettings> settings)
    : impl_(std::make_unique<Impl>(Impl{std::move(executor), std::move(settings), {}})) {}

HttpClient::~HttpClient() = default;

// A control byte (CR and LF among them) in the URL or a header could end the
// request line or add header lines of the sender's choosing.
static void refuseControlBytes(const HttpRequest& request) {
  const auto hasControl = [](std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte < 0x20 || byte == 0x7F;
    });
  };
  if (hasControl(request.url)) throw Error("Request refused: the URL holds a control byte");
  for (const auto& header : request.headers) {
    if (hasControl(header.name)) throw Error("Request refused: a header name holds a control byte");
    if (hasControl(header.value)) throw Error("Request refused: header " + header.name + " holds a control byte");
  }
}

Task<void> HttpClient::get(const HttpRequest& request, const HttpResponseHandler& onResponse) {
  refuseControlBytes(request);
  const ParsedUrl url = parseUrl(request.url);
  const std::string authority = hostHeader(url);
  const std::string key = url.scheme + "://" + authority;

  http::request<http::empty_body> message{http::verb::get, url.target, 11};
  message.set(http::field::host, authority);
  message.set(http::field::user_agent, "libtavro");
  if (request.acceptCompressed) {
    message.set(http::field::accept_encoding, beast::string_view(kAcceptedCodings.data(), kAcceptedCodings.size()));
  }
  for (const auto& header : request.headers) message.set(header.name, header.value);

  // A kept-alive connection may have been closed by the server meanwhile;
  // such a request is sent once more on a new connection.
  std::unique_ptr<Connection> connection = impl_->takeIdle(key);
  std::optional<Response::Parser> parser;
  for (;;) {
    const bool reused = connection != nullptr;
    if (!reused) {
      connection = std::make_unique<Connection>(impl_->executor, key, *impl_->settings, url.scheme == "https");
      co_await connection->open(url);
    }
    try {
      co_await connection->write(message);
      co_await readResponseHeader(*connection, parser);
      break;
    } catch (const boost::system::system_error& e) {
      if (!reused || !closedByPeer(e.code())) throw;
      connection.reset();
    }
  }
  co_await skipInterimHeads(*connection, parser);

  Response response(*connection, *parser);
  co_await onResponse(response);
  if (response.complete() && parser->keep_alive()) impl_->keep(std::move(connection));
}

}  // namespace tavro::rt
