#pragma once
// One client TCP connection, in the clear or under TLS, for the HTTP client.
// TLS runs OpenSSL straight on the non-blocking socket: records go from the
// kernel into OpenSSL's buffer and are decrypted into the caller's memory, no
// staging copies in between. Every wait is bounded by the time-out, which
// measures progress, not only silence (below). The stream is an Asio
// AsyncReadStream and AsyncWriteStream, so Beast's HTTP algorithms read and
// write through it. Used by one task at a time.
#include "runtime/event_loop.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace tavro::rt {

// The least a stream must move per time-out window, or it times out: a peer
// that trickles a few bytes at a time never ends otherwise. One TLS record's
// worth: under the default 60 s a link of 300 bytes/s still passes.
inline constexpr std::size_t kMinProgressBytes = 16 * 1024;

// What the TLS session's BIO knows of its socket.
struct SocketEnd {
  int fd = -1;
  bool atEof = false;
};

class SocketStream {
 public:
  using executor_type = Executor;
  using ErrorCode = boost::system::error_code;
  using WaitType = asio::ip::tcp::socket::wait_type;

  // `tls` null: the bytes go in the clear.
  SocketStream(Executor executor, SSL_CTX* tls);
  ~SocketStream();
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  executor_type get_executor() { return state_->socket.get_executor(); }

  // The time-out from now on, and its first window starts now. A window
  // ends well once kMinProgressBytes have moved in it (the next one starts
  // then); a wait still going at the window's end fails with a time-out.
  void setTimeout(std::chrono::milliseconds timeout);

  // Connects, then for TLS shakes hands: SNI and a verified certificate for `host`.
  Task<void> open(const std::string& host, std::uint16_t port);

  // Bytes that a read can deliver without waiting (0 when unknown).
  std::size_t availableNow() const;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(ErrorCode, std::size_t)>(
        Operation<Reading>(*this, firstOf<asio::mutable_buffer>(buffers)), token, state_->socket);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(ErrorCode, std::size_t)>(
        Operation<Writing>(*this, gather(buffers)), token, state_->socket);
  }

 private:
  // What one non-blocking step did: moved bytes, failed, or must wait.
  struct Step {
    std::optional<WaitType> waitFor;
    ErrorCode error;
    std::size_t bytes = 0;
  };
  struct Reading {
    using Buffer = asio::mutable_buffer;
  };
  struct Writing {
    using Buffer = asio::const_buffer;
  };

  // Reads into `into` as much as is there now (TLS: several records).
  Step tryRead(asio::mutable_buffer into);
  Step tryWrite(asio::const_buffer from);
  // What a TLS call that did not succeed asks for: a wait, or the end.
  Step afterTlsFailure(int result) const;
  // A timed-out stream moves nothing more; an empty buffer moves nothing at once.
  std::optional<Step> refusal(std::size_t size) const;
  static Step plainStep(std::size_t bytes, ErrorCode error, WaitType wait);
  // Counts the bytes moved; a full kMinProgressBytes starts the next window.
  Step progressed(Step step);
  Step tryStep(Reading, asio::mutable_buffer into) { return tryRead(into); }
  Step tryStep(Writing, asio::const_buffer from) { return tryWrite(from); }

  Task<void> connect(const asio::ip::tcp::resolver::results_type& endpoints);

  // Waits for the socket under the time-out.
  void beginWait();
  ErrorCode endWait(ErrorCode waitError);
  Task<void> waitFor(WaitType what);

  template <class Buffer, class Buffers>
  static Buffer firstOf(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (Buffer(*it).size() > 0) return Buffer(*it);
    }
    return Buffer();
  }

  // Several small pieces (a request head) go out as one TLS record, not one
  // record a piece.
  template <class ConstBuffers>
  asio::const_buffer gather(const ConstBuffers& buffers) {
    const asio::const_buffer first = firstOf<asio::const_buffer>(buffers);
    if (state_->ssl == nullptr || first.size() == asio::buffer_size(buffers)) return first;
    state_->gathered.resize(std::min<std::size_t>(asio::buffer_size(buffers), kGatherLimit));
    const std::size_t n = asio::buffer_copy(asio::buffer(state_->gathered), buffers);
    return asio::buffer(state_->gathered.data(), n);
  }

  // One read or write: steps until it moves bytes or fails, waiting on the
  // socket in between. It never completes inside the initiating call.
  template <class Kind>
  struct Operation {
    Operation(SocketStream& stream, typename Kind::Buffer buffer) : stream(stream), buffer(buffer) {}

    SocketStream& stream;
    typename Kind::Buffer buffer;
    bool suspended = false;
    std::optional<Step> result;

    template <class Self>
    void operator()(Self& self, ErrorCode waitError = {}) {
      if (result) return self.complete(result->error, result->bytes);
      if (suspended) {
        if (const ErrorCode error = stream.endWait(waitError)) return self.complete(error, 0);
      }
      Step step = stream.tryStep(Kind{}, buffer);
      if (step.waitFor) {
        suspended = true;
        stream.beginWait();
        return stream.state_->socket.async_wait(*step.waitFor, std::move(self));
      }
      if (suspended) return self.complete(step.error, step.bytes);
      result = step;
      asio::post(stream.get_executor(), std::move(self));
    }
  };

  static constexpr std::size_t kGatherLimit = 16384;

  // Shared with the time-out timer's handler, which may outlive the stream.
  struct State {
    explicit State(Executor executor) : socket(executor), timer(executor) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    SSL* ssl = nullptr;
    SocketEnd socketEnd;
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
    std::chrono::steady_clock::time_point windowStart;
    std::size_t movedInWindow = 0;
    int waiting = 0;
    bool timerArmed = false;
    std::uint64_t timerGeneration = 0;
    bool timedOut = false;
    std::vector<char> gathered;
  };
  static void armTimer(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point due);

  std::shared_ptr<State> state_;
};

}  // namespace tavro::rt
