/*
 * A loopback HTTP server. The constructor binds a kernel-chosen port and runs acceptLoop on its
 * own thread. acceptLoop starts one thread per connection, and each runs serveConnection. That
 * loop reads a request up to its blank line, logs it and passes it to answer. answer finds the
 * stored Resource and either sends its fixed Reply through answerFixed, or builds a 200 or 206
 * from the body and bends it by the resource's Fault. One mutex guards resources_, log_, openFds_,
 * connections_ and stopping_. The destructor sets stopping_, shuts down the listener and every
 * open connection, then joins all threads.
 */
#include "support/range_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace tavro::test {

namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // A zero or negative result (client gone, or an error) ends the write; MSG_NOSIGNAL makes a
    // closed peer an error return instead of SIGPIPE.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string fields(const Headers& headers) {
  std::string text;
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text + "\r\n";
}

std::string head(int status, std::string_view reason, const Headers& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" + fields(headers);
}

std::string chunkOf(std::string_view data) {
  char size[32];
  // The chunk size is written in hex, as chunked coding requires: 1000 bytes gives "3e8\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

}  // namespace

std::string deflated(const std::string& plain, int windowBits) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound is an upper limit for a single Z_FINISH pass, so one deflate call fits and the
  // string is then cut to total_out.
  std::string out(deflateBound(&stream, static_cast<uLong>(plain.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, non-digits, overflow or trailing characters all give nullopt, so "12x" and "" are
  // rejected.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" range, clipped to `size`.
// nullopt: no usable range (the whole body is answered).
struct Range {
  std::uint64_t first = 0, last = 0;
  bool satisfiable = true;
};
std::optional<Range> parseRange(const std::optional<std::string>& header, std::uint64_t size) {
  if (!header || !header->starts_with("bytes=")) return std::nullopt;
  const std::string_view spec = std::string_view(*header).substr(6);
  const std::size_t dash = spec.find('-');
  // Only one range is handled: a spec without a dash, or a list with a comma, is ignored and the
  // whole body is answered.
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto first = number(spec.substr(0, dash));
  const auto last = number(spec.substr(dash + 1));
  // Suffix range: "bytes=-300" of a 1000-byte body gives 700..999, a suffix longer than the body
  // takes all of it, and "-0" is ignored.
  if (!first) {  // suffix range
    if (!last || *last == 0) return std::nullopt;
    const std::uint64_t n = std::min(*last, size);
    return Range{size - n, size - 1};
  }
  if (last && *last < *first) return std::nullopt;  // invalid: ignored
  // A start at or past the end is unsatisfiable, and answer replies 416.
  if (*first >= size) return Range{0, 0, false};
  // An open or overlong end is clipped: "bytes=900-" and "bytes=900-5000" of 1000 bytes both give
  // 900..999.
  return Range{*first, last ? std::min(*last, size - 1) : size - 1};
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalNoCase(key, name)) return value;
  }
  return std::nullopt;
}

RangeServer::RangeServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into port_.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RangeServer::~RangeServer() {
  {
    std::lock_guard lock(mutex_);
    // Setting stopping_ under the lock means acceptLoop cannot register a new descriptor after
    // this pass; shutting each connection down ends its blocked recv.
    stopping_ = true;
    for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes connection threads waiting in stall().
  stopped_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
  // The accept thread is joined before connectionThreads_ is walked, because acceptLoop is the
  // only code that appends to it.
  acceptThread_.join();
  ::close(listenFd_);
  for (auto& thread : connectionThreads_) thread.join();
}

std::string RangeServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RangeServer::serve(const std::string& path, std::string body, Fault fault,
                        std::optional<std::uint64_t> faultAt) {
  std::lock_guard lock(mutex_);
  // Serving a path again replaces any fixed reply or reported total it had.
  resources_[path] = Resource{std::move(body), fault, faultAt, std::nullopt, {}, std::nullopt};
}

void RangeServer::reply(const std::string& path, Reply reply, std::string statusLine) {
  std::lock_guard lock(mutex_);
  resources_[path] = Resource{{}, Fault::None, std::nullopt, std::move(reply), std::move(statusLine), std::nullopt};
}

void RangeServer::reportTotal(const std::string& path, std::string total) {
  std::lock_guard lock(mutex_);
  // at() throws for a path that was never served or replied, so this must follow serve.
  resources_.at(path).total = std::move(total);
}

void RangeServer::redirect(const std::string& path, int status, const std::string& location) {
  // Any status other than 301 and 307 gets the reason "Found".
  const char* reason = status == 301 ? "Moved Permanently" : status == 307 ? "Temporary Redirect" : "Found";
  reply(path, Reply{status, reason, {{"Location", location}}, {}, true});
}

std::vector<LoggedRequest> RangeServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<LoggedRequest> RangeServer::requestsFor(const std::string& path) const {
  std::vector<LoggedRequest> found;
  // Filters a copy taken by requests(), so the lock is not held while filtering. The match is on
  // the whole target, query included.
  for (auto& request : requests()) {
    if (request.target == path) found.push_back(std::move(request));
  }
  return found;
}

void RangeServer::clearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void RangeServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    // The lock is taken after accept returns, so a connection accepted during shutdown is closed,
    // not served.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // An interrupted call, or a client that aborted before accept finished, retries; any other
      // error ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Ids start at 1 and count connections in the order they were accepted.
    const int id = ++connections_;
    openFds_.insert(fd);
    // Each connection thread removes and closes its own descriptor under the lock, so the
    // destructor shuts down only descriptors that are still open.
    connectionThreads_.emplace_back([this, fd, id] {
      serveConnection(fd, id);
      std::lock_guard closing(mutex_);
      openFds_.erase(fd);
      ::close(fd);
    });
  }
}

void RangeServer::serveConnection(int fd, int id) {
  std::string pending;
  for (;;) {
    std::size_t end;
    // Reads until a full header block is buffered. Bytes after the blank line are not taken as a
    // body; they stay in pending as the start of the next request.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string text = pending.substr(0, end);
    pending.erase(0, end + 4);

    LoggedRequest request;
    request.connection = id;
    std::size_t lineEnd = text.find("\r\n");
    const std::string_view requestLine = std::string_view(text).substr(0, lineEnd);
    const std::size_t space1 = requestLine.find(' ');
    const std::size_t space2 = requestLine.find(' ', space1 + 1);
    request.method = std::string(requestLine.substr(0, space1));
    request.target = std::string(requestLine.substr(space1 + 1, space2 - space1 - 1));
    // Each header line after the request line is split at its first colon and trimmed of spaces
    // and tabs; a line without a colon is skipped.
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = text.find("\r\n", start);
      const std::string_view line = std::string_view(text).substr(start, lineEnd - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    {
      std::lock_guard lock(mutex_);
      // The request is logged before it is answered, so one whose answer stalls or fails still
      // shows up in the log.
      log_.push_back(request);
    }
    if (!answer(fd, request)) return;
    const auto connection = request.header("Connection");
    // A client's Connection: close ends the loop after the answer; otherwise the connection stays
    // open for the next request.
    if (connection && equalNoCase(*connection, "close")) return;
  }
}

bool RangeServer::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool RangeServer::trickle(int fd, std::string_view data) {
  for (const char byte : data) {
    // stopping is checked before each byte, so the destructor does not wait out a long trickle.
    if (stopping() || !sendAll(fd, std::string_view(&byte, 1))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void RangeServer::sendForever(int fd, std::string_view piece) {
  while (!stopping() && sendAll(fd, piece)) {
  }
}

void RangeServer::stall() {
  std::unique_lock lock(mutex_);
  // Returns when the destructor sets stopping_ and notifies, or after 30 seconds.
  stopped_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_; });
}

bool RangeServer::answerFixed(int fd, const Reply& reply, const std::string& statusLine) {
  Headers headers = reply.headers;
  const Fault fault = reply.fault;
  const bool chunked = fault == Fault::Chunked || fault == Fault::EndlessChunked;
  const bool halved = fault == Fault::StallBody || fault == Fault::ResetMidBody;
  if (chunked) {
    headers.emplace_back("Transfer-Encoding", "chunked");
  } else if (reply.contentLength || halved) {
    headers.emplace_back("Content-Length", std::to_string(reply.body.size()));
  }
  const std::string top =
      statusLine.empty() ? head(reply.status, reply.reason, headers) : statusLine + "\r\n" + fields(headers);
  if (chunked) {
    std::string coded;
    for (std::size_t at = 0; at < reply.body.size(); at += 1000) {
      coded += chunkOf(std::string_view(reply.body).substr(at, 1000));
    }
    if (fault == Fault::EndlessChunked) {
      // The terminating zero-size chunk is never sent.
      if (sendAll(fd, top + coded)) sendForever(fd, chunkOf(std::string(1000, '#')));
      return false;
    }
    return sendAll(fd, top + coded + "0\r\n\r\n");
  }
  if (halved) {
    sendAll(fd, top + reply.body.substr(0, reply.body.size() / 2));
    if (fault == Fault::StallBody) stall();
    if (fault == Fault::ResetMidBody) {
      const linger abort{1, 0};  // the close that follows then sends a reset
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    return false;
  }
  // With contentLength off this returns false, because closing the connection is what ends such a
  // body.
  return sendAll(fd, top + reply.body) && reply.contentLength;
}

bool RangeServer::answer(int fd, const LoggedRequest& request) {
  std::optional<Resource> found;
  {
    std::lock_guard lock(mutex_);
    // Resources are matched on the path without its query, so signed URLs reach the same body.
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (const auto it = resources_.find(path); it != resources_.end()) found = it->second;
  }
  if (!found) return answerFixed(fd, Reply{404, "Not Found", {}, "no such path", true});
  if (found->fixed) return answerFixed(fd, *found->fixed, found->statusLine);

  const std::string& body = found->body;
  std::optional<Range> range = parseRange(request.range(), body.size());
  // An unsatisfiable range gets 416 before any fault is considered.
  if (range && !range->satisfiable) {
    return answerFixed(fd, Reply{416, "Range Not Satisfiable", {{"Content-Range", "bytes */" + std::to_string(body.size())}}, {}, true});
  }
  // With faultAt, only a ranged request starting exactly there gets the fault; a plain GET or
  // another offset gets a normal answer.
  const bool applies = !found->faultAt || (range && range->first == *found->faultAt);
  const Fault fault = applies ? found->fault : Fault::None;
  // Dropping the range makes the answer below a 200 with the whole body.
  if (fault == Fault::IgnoreRange) range.reset();
  if (fault == Fault::StallHeader) {
    stall();
    return false;
  }
  if (fault == Fault::EndlessHeader) {
    if (sendAll(fd, "HTTP/1.1 200 OK\r\n")) sendForever(fd, "X-Filler: " + std::string(1000, 'f') + "\r\n");
    return false;
  }

  Headers headers;
  std::string payload = body;
  int status = 200;
  std::string reason = "OK";
  if (range) {
    status = 206;
    reason = "Partial Content";
    // range->last is inclusive, hence the +1: 900..999 gives 100 bytes.
    payload = body.substr(range->first, range->last - range->first + 1);
    // The total defaults to the body's size; an empty reported total drops the "/total" part.
    const std::string total = found->total.value_or(std::to_string(body.size()));
    headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                              std::to_string(range->last) + (total.empty() ? "" : "/" + total));
  } else if (fault == Fault::Gzip) {
    payload = gzipped(payload);
    headers.emplace_back("Content-Encoding", "gzip");
  }
  // ShortBody and LongBody change the payload after Content-Range is built, so that header still
  // describes the requested range.
  if (fault == Fault::ShortBody) payload.resize(payload.size() / 2);
  if (fault == Fault::LongBody) payload += std::string(100, '#');

  if (fault == Fault::Chunked || fault == Fault::EndlessChunked) {
    headers.emplace_back("Transfer-Encoding", "chunked");
    std::string coded;
    for (std::size_t at = 0; at < payload.size(); at += 1000) {
      coded += chunkOf(std::string_view(payload).substr(at, 1000));
    }
    if (fault == Fault::EndlessChunked) {
      if (sendAll(fd, head(status, reason, headers) + coded)) sendForever(fd, chunkOf(std::string(1000, '#')));
      return false;
    }
    coded += "0\r\n\r\n";
    return sendAll(fd, head(status, reason, headers) + coded);
  }

  // Content-Length is the payload's length after those changes, so a short or long body is
  // announced as it is.
  headers.emplace_back("Content-Length", std::to_string(payload.size()));
  const std::string header = head(status, reason, headers);
  // Half the payload is sent under the full announced length, then false closes the connection;
  // ResetMidBody's zero linger turns that close into a reset.
  if (fault == Fault::CloseMidBody || fault == Fault::StallBody || fault == Fault::ResetMidBody) {
    sendAll(fd, header + payload.substr(0, payload.size() / 2));
    if (fault == Fault::StallBody) stall();
    if (fault == Fault::ResetMidBody) {
      const linger abort{1, 0};  // the close that follows then sends a reset
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    return false;
  }
  if (fault == Fault::TrickleHeader) return trickle(fd, header) && sendAll(fd, payload);
  if (fault == Fault::TrickleBody) return sendAll(fd, header) && trickle(fd, payload);
  if (fault == Fault::Paced) {
    if (!sendAll(fd, header)) return false;
    // Pieces of 20000 bytes, with a 100 ms pause before each piece except the first.
    for (std::size_t at = 0; at < payload.size(); at += 20000) {
      if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!sendAll(fd, std::string_view(payload).substr(at, 20000))) return false;
    }
    return true;
  }
  if (fault == Fault::SlowBody) {
    if (!sendAll(fd, header)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return sendAll(fd, payload);
  }
  // CloseAfter answers normally but returns false, so the server closes without sending a
  // Connection: close header.
  return sendAll(fd, header + payload) && fault != Fault::CloseAfter;
}

std::uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);  // bound but never listening: connections are refused
  // The port is free when read, but nothing reserves it after the close.
  return ntohs(address.sin_port);
}

}  // namespace tavro::test
