#include "runtime/socket_stream.hpp"

#include "runtime/errors.hpp"
#include "runtime/url_text.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <cerrno>

namespace tavro::rt {

namespace beast = boost::beast;

namespace {
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The error of a TLS call that did not succeed, as Asio's SSL layer names it.
SocketStream::ErrorCode tlsError(int code) {
  if (code == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long queued = ERR_get_error();
  if (code == SSL_ERROR_SYSCALL && queued == 0) {
    const int lost = errno;
    if (lost == 0) return asio::ssl::error::stream_truncated;  // closed without close_notify
    return {lost, boost::system::system_category()};
  }
  if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
  if (queued == 0) return asio::ssl::error::unspecified_system_error;
  return {static_cast<int>(queued), asio::error::get_ssl_category()};
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE in the
// host process when the server has reset the connection. This one sends with
// MSG_NOSIGNAL, so a reset is an ordinary error.
bool mustRetry(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int socketWrite(BIO* bio, const char* data, int size) {
  const auto* end = static_cast<const SocketEnd*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(end->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && mustRetry(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int socketRead(BIO* bio, char* data, int size) {
  auto* end = static_cast<SocketEnd*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(end->fd, data, static_cast<std::size_t>(size), 0);
  if (n == 0) end->atEof = true;
  if (n < 0 && mustRetry(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long socketControl(BIO* bio, int command, long, void*) {
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_CTRL_EOF) return static_cast<const SocketEnd*>(BIO_get_data(bio))->atEof ? 1 : 0;
  return 0;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavro socket");
    if (made == nullptr || BIO_meth_set_write(made, socketWrite) != 1 || BIO_meth_set_read(made, socketRead) != 1 ||
        BIO_meth_set_ctrl(made, socketControl) != 1) {
      throw Error("TLS: cannot make the socket BIO");
    }
    return made;
  }();
  return method;
}

// A handshake that failed. OpenSSL's error says only "certificate verify
// failed"; the verification's own result tells an expired certificate from an
// untrusted issuer or another host's name, so the message names it, and the
// server, which after a redirect is not the one the request named.
[[noreturn]] void throwHandshakeFailure(SSL* ssl, int code, std::string_view host) {
  const SocketStream::ErrorCode error = tlsError(code);
  const long verified = SSL_get_verify_result(ssl);
  if (verified == X509_V_OK) throw boost::system::system_error(error);
  throw Error(error.message() + ": " + X509_verify_cert_error_string(verified) + " (server " + excerpt(host) + ")");
}

std::optional<SocketStream::WaitType> waitOf(int code) {
  if (code == SSL_ERROR_WANT_READ) return tcp::socket::wait_read;
  if (code == SSL_ERROR_WANT_WRITE) return tcp::socket::wait_write;
  return std::nullopt;
}
}  // namespace

SocketStream::SocketStream(Executor executor, SSL_CTX* tls) : state_(std::make_shared<State>(executor)) {
  if (tls == nullptr) return;
  state_->ssl = SSL_new(tls);
  if (state_->ssl == nullptr) throw Error("TLS: cannot create a session");
  SSL_set_mode(state_->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Fetch as many records as the socket holds per system call.
  SSL_set_read_ahead(state_->ssl, 1);
}

SocketStream::~SocketStream() {
  boost::system::error_code ignored;
  state_->timer.cancel();
  state_->socket.close(ignored);
  if (state_->ssl != nullptr) SSL_free(state_->ssl);
}

void SocketStream::setTimeout(std::chrono::milliseconds timeout) {
  state_->timeout = timeout;
  state_->windowStart = Clock::now();
  state_->movedInWindow = 0;
}

Task<void> SocketStream::open(const std::string& host, std::uint16_t port) {
  tcp::resolver resolver(get_executor());
  const auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
  co_await connect(endpoints);
  state_->socket.set_option(tcp::no_delay(true));
  state_->socket.non_blocking(true);
  if (state_->ssl == nullptr) co_return;

  SSL* const ssl = state_->ssl;
  const bool ip = isIpLiteral(host);
  const bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                        : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  if (!named) throw Error("TLS: cannot set the server name");
  BIO* const bio = BIO_new(socketMethod());
  if (bio == nullptr) throw Error("TLS: cannot make the socket BIO");
  state_->socketEnd.fd = state_->socket.native_handle();
  BIO_set_data(bio, &state_->socketEnd);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);  // the session owns it from here
  for (;;) {
    ERR_clear_error();
    const int done = SSL_connect(ssl);
    if (done == 1) break;
    const int code = SSL_get_error(ssl, done);
    const auto what = waitOf(code);
    if (!what) throwHandshakeFailure(ssl, code, host);
    co_await waitFor(*what);
  }
}

// Each address in turn until one answers. The socket is opened here, not
// inside Asio's range connect, which reports a socket that could not be
// opened (no descriptor left, say) as "Operation canceled".
Task<void> SocketStream::connect(const asio::ip::tcp::resolver::results_type& endpoints) {
  ErrorCode error = asio::error::host_not_found;
  beginWait();
  for (const auto& entry : endpoints) {
    ErrorCode ignored;
    state_->socket.close(ignored);
    state_->socket.open(entry.endpoint().protocol(), error);
    if (!error) {
      co_await state_->socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, error));
    }
    if (!error || state_->timedOut) break;
  }
  if (const ErrorCode failed = endWait(error)) throw boost::system::system_error(failed);
}

std::size_t SocketStream::availableNow() const {
  // Under TLS the rest of the current record is only part of what OpenSSL
  // already holds (read-ahead); a full-size read takes it all.
  if (state_->ssl != nullptr) return 0;
  boost::system::error_code ec;
  const std::size_t n = state_->socket.available(ec);
  return ec ? 0 : n;
}

SocketStream::Step SocketStream::afterTlsFailure(int result) const {
  const int code = SSL_get_error(state_->ssl, result);
  Step step;
  step.waitFor = waitOf(code);
  if (!step.waitFor) step.error = tlsError(code);
  return step;
}

std::optional<SocketStream::Step> SocketStream::refusal(std::size_t size) const {
  if (state_->timedOut) return Step{std::nullopt, beast::error::timeout, 0};
  if (size == 0) return Step{};
  return std::nullopt;
}

SocketStream::Step SocketStream::progressed(Step step) {
  state_->movedInWindow += step.bytes;
  if (state_->movedInWindow >= kMinProgressBytes) {
    state_->movedInWindow = 0;
    state_->windowStart = Clock::now();
  }
  return step;
}

SocketStream::Step SocketStream::plainStep(std::size_t bytes, ErrorCode error, WaitType wait) {
  if (error == asio::error::would_block) return {wait, {}, 0};
  return {std::nullopt, error, bytes};
}

SocketStream::Step SocketStream::tryRead(asio::mutable_buffer into) {
  if (const auto refused = refusal(into.size())) return *refused;
  ErrorCode error;
  if (state_->ssl == nullptr) {
    const std::size_t bytes = state_->socket.read_some(into, error);
    return progressed(plainStep(bytes, error, tcp::socket::wait_read));
  }
  // One SSL_read gives at most one record; take every record already here.
  Step step;
  auto* const at = static_cast<char*>(into.data());
  while (step.bytes < into.size()) {
    std::size_t n = 0;
    ERR_clear_error();
    const int done = SSL_read_ex(state_->ssl, at + step.bytes, into.size() - step.bytes, &n);
    if (done == 1) {
      step.bytes += n;
      continue;
    }
    if (step.bytes == 0) step = afterTlsFailure(done);
    break;  // bytes are reported first; the next read meets the condition again
  }
  return progressed(step);
}

SocketStream::Step SocketStream::tryWrite(asio::const_buffer from) {
  if (const auto refused = refusal(from.size())) return *refused;
  ErrorCode error;
  if (state_->ssl == nullptr) {
    const std::size_t bytes = state_->socket.write_some(from, error);
    return progressed(plainStep(bytes, error, tcp::socket::wait_write));
  }
  Step step;
  ERR_clear_error();
  const int done = SSL_write_ex(state_->ssl, from.data(), from.size(), &step.bytes);
  if (done != 1) step = afterTlsFailure(done);
  return progressed(step);
}

// The time-out: one timer per connection, due at the end of the current
// window and set again only when it fires early, so a busy stream pays
// nothing per read.
void SocketStream::beginWait() {
  ++state_->waiting;
  const Clock::time_point due = state_->windowStart + state_->timeout;
  if (!state_->timerArmed || state_->timer.expiry() > due) armTimer(state_, due);
}

SocketStream::ErrorCode SocketStream::endWait(ErrorCode waitError) {
  --state_->waiting;
  if (state_->timedOut) return beast::error::timeout;
  return waitError;
}

void SocketStream::armTimer(const std::shared_ptr<State>& state, Clock::time_point due) {
  state->timerArmed = true;
  const std::uint64_t generation = ++state->timerGeneration;
  state->timer.expires_at(due);  // a wait it cancels belongs to an older generation
  state->timer.async_wait([weak = std::weak_ptr<State>(state), generation](const boost::system::error_code& ec) {
    const auto state = weak.lock();
    if (!state || state->timerGeneration != generation) return;
    state->timerArmed = false;
    if (ec || state->waiting == 0) return;
    const Clock::time_point due = state->windowStart + state->timeout;
    if (Clock::now() < due) return armTimer(state, due);
    state->timedOut = true;
    boost::system::error_code ignored;
    state->socket.cancel(ignored);
  });
}

Task<void> SocketStream::waitFor(WaitType what) {
  beginWait();
  ErrorCode error;
  co_await state_->socket.async_wait(what, asio::redirect_error(asio::use_awaitable, error));
  if (const ErrorCode failed = endWait(error)) throw boost::system::system_error(failed);
}

}  // namespace tavro::rt
