#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the network tests: byte buffers by
// path with single-range support, keep-alive, chosen faults, and a log of
// every request it read.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavro::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct LoggedRequest {
  int connection = 0;  // 1 for the first connection the server accepted, and so on
  std::string method;
  std::string target;
  Headers headers;

  // Matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> range() const { return header("Range"); }
  std::optional<std::string> authorization() const { return header("Authorization"); }
};

class RangeServer {
 public:
  enum class Fault {
    None,
    IgnoreRange,   // 200 with the whole body, also for a ranged request
    ShortBody,     // 206 announcing and carrying only the first half of the range
    LongBody,      // 206 whose body runs 100 bytes past the range
    CloseMidBody,  // announces the whole length, sends half, closes
    ResetMidBody,  // announces the whole length, sends half, resets (TCP RST)
    Chunked,       // chunked transfer coding in pieces of 1000 bytes
    Gzip,          // a non-ranged answer coded with gzip
    StallHeader,   // sends nothing until the server stops
    StallBody,     // the header and half the body, then nothing until the server stops
    CloseAfter,    // a normal answer, then the connection closes without notice
    SlowBody,      // the header at once, the body 50 ms later
    TrickleHeader,   // the status line and header a byte every 20 ms
    TrickleBody,     // the header at once, then the body a byte every 20 ms
    Paced,           // the body in pieces of 20000 bytes, 100 ms apart
    EndlessChunked,  // chunked: the body, then chunks of 1000 bytes until the client goes away
    EndlessHeader,   // the status line, then header lines until the client goes away
  };

  // A fixed answer to every request of a path.
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    Headers headers;
    std::string body;
    bool contentLength = true;  // false: no length; the body ends with the connection
    // Chunked, EndlessChunked, StallBody and ResetMidBody carry the body as
    // they carry a served one (a refusal's body can break off too); no other.
    Fault fault = Fault::None;
  };

  RangeServer();
  ~RangeServer();
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  // Serves `body` at `path`. With `faultAt`, the fault applies only to ranged
  // requests starting at that offset; the others get normal answers.
  void serve(const std::string& path, std::string body, Fault fault = Fault::None,
             std::optional<std::uint64_t> faultAt = std::nullopt);
  // A non-empty `statusLine` goes out as it is, in place of "HTTP/1.1 <status> <reason>".
  void reply(const std::string& path, Reply reply, std::string statusLine = {});
  void redirect(const std::string& path, int status, const std::string& location);
  // Ranged answers of a served path give `total` as the size in Content-Range;
  // the empty text leaves the "/total" part out.
  void reportTotal(const std::string& path, std::string total);

  std::uint16_t port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:<port>"
  std::string url(const std::string& path) const { return base() + path; }

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requestsFor(const std::string& path) const;
  void clearLog();

 private:
  struct Resource {
    std::string body;
    Fault fault = Fault::None;
    std::optional<std::uint64_t> faultAt;
    std::optional<Reply> fixed;
    std::string statusLine;
    std::optional<std::string> total;
  };

  void acceptLoop();
  void serveConnection(int fd, int id);
  // False when the connection is to be closed.
  bool answer(int fd, const LoggedRequest& request);
  bool answerFixed(int fd, const Reply& reply, const std::string& statusLine = {});
  void stall();
  // Sends `data` a byte at a time, 20 ms apart; false once the client is gone.
  bool trickle(int fd, std::string_view data);
  // Sends `piece` again and again until the client is gone or the server stops.
  void sendForever(int fd, std::string_view piece);
  bool stopping() const;

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, Resource> resources_;
  std::vector<LoggedRequest> log_;
  std::set<int> openFds_;
  int connections_ = 0;
  std::vector<std::thread> connectionThreads_;
  std::thread acceptThread_;
};

// A loopback port where nothing listens.
std::uint16_t closedPort();

// `plain` deflated with zlib's windowBits: 15 with the zlib wrapper, -15 raw,
// 15 + 16 gzip.
std::string deflated(const std::string& plain, int windowBits);
// `plain` coded with gzip, as a Content-Encoding: gzip body carries it.
inline std::string gzipped(const std::string& plain) { return deflated(plain, 15 + 16); }

}  // namespace tavro::test
