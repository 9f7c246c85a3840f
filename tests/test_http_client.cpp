// The HTTP client against the loopback test server: connection reuse, bodies
// read in pieces, drained or left unread, transfer and content codings,
// status lines, failures and time-outs, and URL parsing.
#include "runtime/errors.hpp"
#include "runtime/http_client.hpp"
#include "support/range_server.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tavro {
namespace {

using namespace std::chrono_literals;
using test::RangeServer;
using test::deflated;
using Fault = RangeServer::Fault;

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

rt::HttpRequest requestTo(std::string url) {
  rt::HttpRequest request;
  request.url = std::move(url);
  return request;
}

// The whole body of one GET.
rt::Task<std::string> getBody(rt::HttpClient& client, const rt::HttpRequest& request) {
  std::string body;
  const rt::HttpResponseHandler onResponse = [&body](rt::HttpResponse& response) -> rt::Task<void> {
    body = co_await response.readAll();
  };
  co_await client.get(request, onResponse);
  co_return body;
}

class HttpClient : public testing::Test {
 protected:
  // Runs `body(client)` as a task with a fresh client.
  template <class F>
  void withClient(F body, std::shared_ptr<const rt::HttpSettings> clientSettings = nullptr) {
    if (!clientSettings) clientSettings = settings;
    test::runTask([&]() -> rt::Task<void> {
      rt::HttpClient client(co_await boost::asio::this_coro::executor, clientSettings);
      co_await body(client);
    });
  }

  std::vector<int> connectionsOf(const std::string& path) const {
    std::vector<int> ids;
    for (const auto& request : server.requestsFor(path)) ids.push_back(request.connection);
    return ids;
  }

  RangeServer server;
  const std::shared_ptr<const rt::HttpSettings> settings = test::sharedHttpSettings();
};

TEST_F(HttpClient, ReusesOneConnectionForConsecutiveRequestsToTheSameServer) {
  server.serve("/a", pattern(5000));
  server.serve("/b", pattern(300));
  withClient([&](rt::HttpClient& client) -> rt::Task<void> {
    const rt::HttpRequest a = requestTo(server.url("/a"));
    const rt::HttpRequest b = requestTo(server.url("/b"));
    EXPECT_EQ(co_await getBody(client, a), pattern(5000));
    EXPECT_EQ(co_await getBody(client, b), pattern(300));
    EXPECT_EQ(co_await getBody(client, a), pattern(5000));
  });
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.connection, 1);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(request.header("Accept-Encoding")) << "only asked for explicitly";
  }
}

TEST_F(HttpClient, ReadsABodyInPiecesStraightIntoTheCallersMemory) {
  // Content-Length bodies are read from the socket, chunked ones through the
  // parser; a body arriving after its header has nothing to read at first.
  struct Case {
    const char* name;
    Fault fault;
    std::size_t size;
  };
  for (const Case& c : {Case{"content-length", Fault::None, 300000}, Case{"chunked", Fault::Chunked, 300000},
                        Case{"body after a pause", Fault::SlowBody, 3000}}) {
    SCOPED_TRACE(c.name);
    const std::string expected = pattern(c.size);
    server.serve("/big", expected, c.fault);
    std::vector<char> memory(expected.size(), '\0');
    withClient([&](rt::HttpClient& client) -> rt::Task<void> {
      const rt::HttpRequest request = requestTo(server.url("/big"));
      const rt::HttpResponseHandler inPieces = [&](rt::HttpResponse& response) -> rt::Task<void> {
        EXPECT_EQ(response.status(), 200);
        std::size_t filled = 0;
        while (!co_await response.atEnd()) {
          const std::size_t available = response.available();
          EXPECT_GE(available, 1u);
          EXPECT_LE(available, expected.size() - filled) << "more than the body still holds";
          const std::size_t n = std::min<std::size_t>(available, 7000);
          co_await response.readExactly(std::as_writable_bytes(std::span(memory.data() + filled, n)));
          filled += n;
        }
        EXPECT_EQ(filled, expected.size());
        EXPECT_EQ(response.available(), 0u);
      };
      co_await client.get(request, inPieces);
      // The body was read to its end, so the connection is kept.
      EXPECT_EQ(co_await getBody(client, request), expected);
    });
    EXPECT_EQ(std::string(memory.begin(), memory.end()), expected);
    const auto ids = connectionsOf("/big");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], ids[1]);
    server.clearLog();
  }
}

TEST_F(HttpClient, ReadExactlyRaisesWhenTheBodyEndsFirst) {
  struct Case {
    const char* name;
    Fault fault;
    std::size_t body, ask;
  };
  const Case cases[] = {
      {"content-length body shorter than asked", Fault::None, 10, 20},
      {"chunked body shorter than asked", Fault::Chunked, 10, 20},
      {"connection closed mid-body", Fault::CloseMidBody, 4000, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/short", pattern(c.body), c.fault);
    bool raised = false;
    withClient([&](rt::HttpClient& client) -> rt::Task<void> {
      const rt::HttpRequest request = requestTo(server.url("/short"));
      const rt::HttpResponseHandler tooMuch = [&](rt::HttpResponse& response) -> rt::Task<void> {
        std::vector<std::byte> memory(c.ask);
        co_await response.readExactly(memory);
      };
      try {
        co_await client.get(request, tooMuch);
      } catch (const std::exception&) {
        raised = true;
      }
      // The client is still usable afterwards.
      server.serve("/after", "fine");
      const rt::HttpRequest after = requestTo(server.url("/after"));
      EXPECT_EQ(co_await getBody(client, after), "fine");
    });
    EXPECT_TRUE(raised);
  }
}

TEST_F(HttpClient, DrainKeepsTheConnectionOnlyForASmallRest) {
  // Beyond the bound, or when the rest does not come, the connection is
  // dropped instead; either way what was read stays good and nothing raises.
  struct Case {
    const char* name;
    Fault fault;
    std::size_t size;
    bool reused;
  };
  const std::size_t small = rt::kMaxDrainBytes + 100 - 1000;
  const std::size_t large = rt::kMaxDrainBytes + 100 + 1;
  const Case cases[] = {
      {"small content-length rest", Fault::None, small, true},
      {"small chunked rest", Fault::Chunked, small, true},
      {"rest at the bound", Fault::None, rt::kMaxDrainBytes + 100, true},
      {"content-length rest past the bound", Fault::None, large, false},
      {"chunked rest past the bound", Fault::Chunked, large, false},
      {"endless chunked rest", Fault::EndlessChunked, 1000, false},
      {"rest that stops coming", Fault::StallBody, 3000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearLog();
    server.serve("/d", pattern(c.size), c.fault);
    server.serve("/next", "next");
    withClient(
        [&](rt::HttpClient& client) -> rt::Task<void> {
          const rt::HttpResponseHandler partThenDrain = [](rt::HttpResponse& response) -> rt::Task<void> {
            std::vector<std::byte> some(100);
            co_await response.readExactly(some);
            co_await response.drain();
          };
          co_await client.get(requestTo(server.url("/d")), partThenDrain);
          EXPECT_EQ(co_await getBody(client, requestTo(server.url("/next"))), "next");
        },
        rt::HttpSettings::create(5s, 300ms));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection == requests[1].connection, c.reused);
  }
}

TEST_F(HttpClient, ABodyLeftUnreadClosesItsConnection) {
  server.serve("/body", pattern(20000));
  server.redirect("/empty", 302, "/elsewhere");
  withClient([&](rt::HttpClient& client) -> rt::Task<void> {
    const rt::HttpRequest body = requestTo(server.url("/body"));
    const rt::HttpRequest empty = requestTo(server.url("/empty"));
    const rt::HttpResponseHandler readNothing = [](rt::HttpResponse&) -> rt::Task<void> { co_return; };
    const rt::HttpResponseHandler readSome = [](rt::HttpResponse& response) -> rt::Task<void> {
      std::vector<std::byte> some(10);
      co_await response.readExactly(some);
    };
    co_await client.get(body, readNothing);   // connection 1, closed
    co_await client.get(body, readSome);      // connection 2, closed
    co_await client.get(empty, readNothing);  // connection 3: an empty body is complete
    co_await client.get(empty, readNothing);  // still connection 3
  });
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].connection, 1);
  EXPECT_EQ(requests[1].connection, 2);
  EXPECT_EQ(requests[2].connection, 3);
  EXPECT_EQ(requests[3].connection, 3);
}

TEST_F(HttpClient, AnErrorOfTheResponseCallbackReachesTheSenderAndDropsTheConnection) {
  server.serve("/a", pattern(1000));
  withClient([&](rt::HttpClient& client) -> rt::Task<void> {
    const rt::HttpRequest request = requestTo(server.url("/a"));
    const rt::HttpResponseHandler failing = [](rt::HttpResponse&) -> rt::Task<void> {
      throw Error("refused by the callback");
      co_return;
    };
    try {
      co_await client.get(request, failing);
      ADD_FAILURE() << "the callback's error was swallowed";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "refused by the callback");
    }
    EXPECT_EQ(co_await getBody(client, request), pattern(1000));
  });
  EXPECT_EQ(connectionsOf("/a"), (std::vector<int>{1, 2}));
}

TEST_F(HttpClient, ResendsOnANewConnectionWhenTheServerClosedTheKeptOne) {
  server.serve("/a", pattern(500), Fault::CloseAfter);
  withClient([&](rt::HttpClient& client) -> rt::Task<void> {
    const rt::HttpRequest request = requestTo(server.url("/a"));
    EXPECT_EQ(co_await getBody(client, request), pattern(500));
    co_await rt::sleepFor(20ms);  // lets the close arrive
    EXPECT_EQ(co_await getBody(client, request), pattern(500));
  });
  EXPECT_EQ(connectionsOf("/a"), (std::vector<int>{1, 2}));
}

TEST_F(HttpClient, DecodesChunkedAndGzipBodiesThroughReadAll) {
  const std::string text = pattern(70000) + std::string(30000, 'z');
  server.serve("/chunked", text, Fault::Chunked);
  server.serve("/gzip", text, Fault::Gzip);
  withClient([&](rt::HttpClient& client) -> rt::Task<void> {
    const rt::HttpRequest chunked = requestTo(server.url("/chunked"));
    rt::HttpRequest gzip = requestTo(server.url("/gzip"));
    gzip.acceptCompressed = true;
    EXPECT_EQ(co_await getBody(client, chunked), text);
    EXPECT_EQ(co_await getBody(client, gzip), text);
  });
  const auto gzipRequests = server.requestsFor("/gzip");
  ASSERT_EQ(gzipRequests.size(), 1u);
  const auto acceptEncoding = gzipRequests[0].header("Accept-Encoding");
  ASSERT_TRUE(acceptEncoding);
  EXPECT_NE(acceptEncoding->find("gzip"), std::string::npos);
  EXPECT_FALSE(server.requestsFor("/chunked")[0].header("Accept-Encoding"));
}

TEST_F(HttpClient, DecodesDeflateWithAndWithoutItsWrapper) {
  const std::string text = pattern(90000);
  const std::pair<const char*, int> cases[] = {{"zlib-wrapped", 15}, {"raw", -15}};
  for (const auto& [name, windowBits] : cases) {
    SCOPED_TRACE(name);
    server.reply("/deflate", {200, "OK", {{"Content-Encoding", "deflate"}}, deflated(text, windowBits), true});
    withClient([&](rt::HttpClient& client) -> rt::Task<void> {
      EXPECT_EQ(co_await getBody(client, requestTo(server.url("/deflate"))), text);
    });
  }
}

TEST_F(HttpClient, DecodesOnlyGzipAndDeflateAndRefusesAnyOtherContentCoding) {
  const std::string text = pattern(20000);
  // Raw deflate inflates under any label; only the label decides.
  const std::string raw = deflated(text, -15);
  struct Case {
    const char* name;
    test::Headers headers;
    std::string body;
    const char* error;  // null: the body reads as `text`
  };
  const Case cases[] = {
      {"GZIP", {{"Content-Encoding", "GZIP"}}, test::gzipped(text), nullptr},
      {"x-gzip", {{"Content-Encoding", "x-gzip"}}, test::gzipped(text), nullptr},
      {"deflate between blanks", {{"Content-Encoding", " Deflate\t"}}, raw, nullptr},
      {"identity", {{"Content-Encoding", "identity"}}, text, nullptr},
      {"an empty value", {{"Content-Encoding", ""}}, text, nullptr},
      {"br over raw deflate", {{"Content-Encoding", "br"}}, raw, "unsupported Content-Encoding 'br'"},
      {"zstd", {{"Content-Encoding", "zstd"}}, raw, "unsupported Content-Encoding 'zstd'"},
      {"compress", {{"Content-Encoding", "compress"}}, raw, "unsupported Content-Encoding 'compress'"},
      {"x-custom between blanks", {{"Content-Encoding", " x-custom "}}, text, "unsupported Content-Encoding 'x-custom'"},
      {"gzip twice in one field", {{"Content-Encoding", "gzip, gzip"}}, test::gzipped(test::gzipped(text)),
       "unsupported Content-Encoding 'gzip, gzip'"},
      {"two fields", {{"Content-Encoding", "gzip"}, {"Content-Encoding", "deflate"}}, test::gzipped(raw),
       "unsupported Content-Encoding 'gzip, deflate'"},
      {"identity and br", {{"Content-Encoding", "identity"}, {"content-encoding", "br"}}, raw,
       "unsupported Content-Encoding 'identity, br'"},
  };
  using Read = rt::Task<std::string> (*)(rt::HttpResponse&);
  const std::pair<const char*, Read> readers[] = {
      {"readAll", [](rt::HttpResponse& response) { return response.readAll(); }},
      {"readPrefix", [](rt::HttpResponse& response) { return response.readPrefix(1 << 20); }},
  };
  for (const Case& c : cases) {
    for (const auto& [readerName, read] : readers) {
      SCOPED_TRACE(std::string(c.name) + ", " + readerName);
      server.reply("/coded", {200, "OK", c.headers, c.body});
      std::string body = "unset";
      std::string error;
      withClient([&](rt::HttpClient& client) -> rt::Task<void> {
        rt::HttpRequest request = requestTo(server.url("/coded"));
        request.acceptCompressed = true;
        const rt::HttpResponseHandler onResponse = [&](rt::HttpResponse& response) -> rt::Task<void> {
          body = co_await read(response);
        };
        try {
          co_await client.get(request, onResponse);
        } catch (const Error& e) {
          error = e.what();
        }
      });
      if (c.error == nullptr) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(body, text);
      } else {
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(body, "unset");
      }
    }
  }
  // What the client offers is what it decodes.
  const auto offered = server.requestsFor("/coded").at(0).header("Accept-Encoding");
  ASSERT_TRUE(offered);
  EXPECT_EQ(lower(*offered), "gzip, deflate");
}

TEST_F(HttpClient, ReadAllHoldsNoMoreThanItsLimit) {
  // Whatever carries the body, one byte past the limit is an ordinary error.
  constexpr std::size_t kLimit = 1000;
  struct Case {
    const char* name;
    std::size_t size;
    Fault fault;
    std::optional<RangeServer::Reply> reply;
    const char* error;  // null: the body arrives whole
  };
  const std::string atLimit = pattern(kLimit);
  const std::string past = pattern(kLimit + 1);
  const auto gzipReply = [](const std::string& text) {
    return RangeServer::Reply{200, "OK", {{"Content-Encoding", "gzip"}}, test::gzipped(text), true};
  };
  const Case cases[] = {
      {"content-length at the limit", kLimit, Fault::None, std::nullopt, nullptr},
      {"chunked at the limit", kLimit, Fault::Chunked, std::nullopt, nullptr},
      {"gzip decoding to the limit", kLimit, Fault::None, gzipReply(atLimit), nullptr},
      {"content-length past the limit", kLimit + 1, Fault::None, std::nullopt, "larger than the 1000 bytes allowed"},
      {"chunked past the limit", kLimit + 1, Fault::Chunked, std::nullopt, "larger than the 1000 bytes allowed"},
      {"close-delimited past the limit", 0, Fault::None, RangeServer::Reply{200, "OK", {}, past, false},
       "larger than the 1000 bytes allowed"},
      {"gzip decoding past the limit", 0, Fault::None, gzipReply(past), "Decoded response body larger than"},
      {"a length of 1 TiB, refused before reading",
       0, Fault::None, RangeServer::Reply{200, "OK", {{"Content-Length", "1099511627776"}}, "x", false},
       "larger than the 1000 bytes allowed"},
      {"corrupt gzip", 0, Fault::None,
       RangeServer::Reply{200, "OK", {{"Content-Encoding", "gzip"}}, "\x1f\x8b not gzip at all", true},
       "Invalid gzip response body"},
      {"gzip cut short", 0, Fault::None,
       RangeServer::Reply{200, "OK", {{"Content-Encoding", "gzip"}}, test::gzipped(atLimit).substr(0, 20), true},
       "Invalid gzip response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) {
      server.reply("/capped", *c.reply);
    } else {
      server.serve("/capped", pattern(c.size), c.fault);
    }
    std::string body;
    std::string error;
    withClient([&](rt::HttpClient& client) -> rt::Task<void> {
      rt::HttpRequest request = requestTo(server.url("/capped"));
      request.acceptCompressed = true;
      const rt::HttpResponseHandler capped = [&](rt::HttpResponse& response) -> rt::Task<void> {
        body = co_await response.readAll(kLimit);
      };
      try {
        co_await client.get(request, capped);
      } catch (const Error& e) {
        error = e.what();
      }
    });
    if (c.error == nullptr) {
      EXPECT_EQ(body, atLimit);
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST_F(HttpClient, ABombOrAnEndlessBodyStopsAtTheAnswerCap) {
  const std::string bomb = test::gzipped(std::string(rt::kMaxAnswerBytes + 1, '\0'));
  server.reply("/bomb", {200, "OK", {{"Content-Encoding", "gzip"}}, bomb, true});
  server.serve("/endless", "", Fault::EndlessChunked);
  const std::string cap = std::to_string(rt::kMaxAnswerBytes);
  const std::pair<const char*, std::string> cases[] = {
      {"/bomb", "Decoded response body larger than the " + cap + " bytes allowed"},
      {"/endless", "Response body larger than the " + cap + " bytes allowed"}};
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    std::string error;
    withClient([&](rt::HttpClient& client) -> rt::Task<void> {
      rt::HttpRequest request = requestTo(server.url(path));
      request.acceptCompressed = true;
      try {
        co_await getBody(client, request);
      } catch (const Error& e) {
        error = e.what();
      }
    });
    EXPECT_EQ(error, expected);
  }
}

TEST_F(HttpClient, ReadPrefixTakesAtMostItsLimitAndKeepsTheConnectionOnlyForAWholeBody) {
  // The limit bounds the body both as sent and as decoded; a longer body is
  // no error, and the rest it leaves unread costs the connection.
  constexpr std::size_t kLimit = 1000;
  using Reply = RangeServer::Reply;
  const std::string text = pattern(3 * kLimit);
  const auto gzip = [](const std::string& plain) {
    return Reply{200, "OK", {{"Content-Encoding", "gzip"}}, test::gzipped(plain)};
  };
  // A gzip member of empty stored blocks: bytes that decode to nothing, as
  // many as the sender likes.
  std::string emptyBlocks("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  for (int i = 0; i < 2000; ++i) emptyBlocks += std::string("\x00\x00\x00\xff\xff", 5);
  struct Case {
    const char* name;
    Reply reply;
    std::string prefix;
    bool reused;
  };
  const Case cases[] = {
      {"shorter content-length body", {200, "OK", {}, text.substr(0, 10)}, text.substr(0, 10), true},
      {"content-length body at the limit", {200, "OK", {}, text.substr(0, kLimit)}, text.substr(0, kLimit), true},
      {"content-length body past the limit", {200, "OK", {}, text.substr(0, kLimit + 1)}, text.substr(0, kLimit),
       false},
      {"1 MiB content-length body", {200, "OK", {}, pattern(1 << 20)}, text.substr(0, kLimit), false},
      {"shorter chunked body", {200, "OK", {}, text.substr(0, 10), true, Fault::Chunked}, text.substr(0, 10), true},
      {"chunked body past the limit", {200, "OK", {}, text, true, Fault::Chunked}, text.substr(0, kLimit), false},
      {"endless chunked body", {200, "OK", {}, text, true, Fault::EndlessChunked}, text.substr(0, kLimit), false},
      {"shorter gzip body", gzip(text.substr(0, 10)), text.substr(0, 10), true},
      {"gzip bomb", gzip(std::string(rt::kMaxAnswerBytes + 1, '\0')), std::string(kLimit, '\0'), false},
      // Without the bound on coded bytes this would wait for the stalled rest.
      {"gzip that decodes to nothing, then stalls",
       {200, "OK", {{"Content-Encoding", "gzip"}}, emptyBlocks, true, Fault::StallBody}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearLog();
    server.reply("/p", c.reply);
    server.serve("/next", "next");
    std::string prefix = "unset";
    std::string error;
    withClient(
        [&](rt::HttpClient& client) -> rt::Task<void> {
          const rt::HttpResponseHandler readPrefix = [&](rt::HttpResponse& response) -> rt::Task<void> {
            prefix = co_await response.readPrefix(kLimit);
          };
          try {
            co_await client.get(requestTo(server.url("/p")), readPrefix);
          } catch (const std::exception& e) {
            error = e.what();
          }
          EXPECT_EQ(co_await getBody(client, requestTo(server.url("/next"))), "next");
        },
        rt::HttpSettings::create(5s, 500ms));
    EXPECT_EQ(error, "");
    EXPECT_EQ(prefix, c.prefix);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection == requests[1].connection, c.reused);
  }
}

TEST_F(HttpClient, FollowsNoRedirect) {
  server.redirect("/from", 302, server.url("/to"));
  server.serve("/to", "target");
  int status = 0;
  std::optional<std::string> location;
  withClient([&](rt::HttpClient& client) -> rt::Task<void> {
    const rt::HttpRequest request = requestTo(server.url("/from"));
    const rt::HttpResponseHandler look = [&](rt::HttpResponse& response) -> rt::Task<void> {
      status = response.status();
      location = response.header("location");  // any letter case
      co_return;
    };
    co_await client.get(request, look);
  });
  EXPECT_EQ(status, 302);
  EXPECT_EQ(location, server.url("/to"));
  EXPECT_TRUE(server.requestsFor("/to").empty());
}

TEST_F(HttpClient, ReportsTheReasonPhraseAsTheStatusLineWroteIt) {
  // Without a reason phrase the space after the code may be missing too.
  struct Case {
    int status;
    std::string reason;
    std::string statusLine;  // empty: "HTTP/1.1 <status> <reason>"
  };
  const Case cases[] = {{404, "Not Here", ""},       {404, "", ""},
                        {200, "Fine Thanks", ""},    {503, "Service Unavailable", ""},
                        {301, "Gone Elsewhere Now", ""}, {404, "", "HTTP/1.1 404"},
                        {503, "", "HTTP/1.0 503"},   {200, "", "HTTP/1.1 200"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " '" + c.reason + "' '" + c.statusLine + "'");
    server.clearLog();
    server.reply("/r", {c.status, c.reason, {}, "x", true}, c.statusLine);
    int status = 0;
    std::string reason = "unset";
    withClient([&](rt::HttpClient& client) -> rt::Task<void> {
      const rt::HttpRequest request = requestTo(server.url("/r"));
      const rt::HttpResponseHandler look = [&](rt::HttpResponse& response) -> rt::Task<void> {
        status = response.status();
        reason = std::string(response.reason());
        EXPECT_EQ(co_await response.readAll(), "x");
      };
      co_await client.get(request, look);
      co_await client.get(request, look);
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reason, c.reason);
    const auto ids = connectionsOf("/r");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0] == ids[1], !c.statusLine.starts_with("HTTP/1.0")) << "kept alive as its version says";
  }
}

TEST_F(HttpClient, SkipsInterimAnswersUpToTheirBoundAndRefusesASwitchOfProtocol) {
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </w.bin>; rel=preload\r\nX-Interim: yes\r\n\r\n";
  const auto interims = [&](std::uint32_t n) {
    std::string heads;
    for (std::uint32_t i = 0; i < n; ++i) heads += i % 2 == 0 ? "HTTP/1.1 100 Continue\r\n\r\n" : hints;
    return heads;
  };
  struct Case {
    const char* name;
    std::string before;  // what goes out ahead of the final status line
    std::string error;   // "" when the final answer is read
  };
  const std::string tooMany =
      "More than " + std::to_string(rt::kMaxInterimHeads) + " interim (1xx) answers before the final one";
  const Case cases[] = {
      {"100 Continue", interims(1), ""},
      {"100 Continue and 103 Early Hints with fields", interims(2), ""},
      {"an interim head without a reason phrase", "HTTP/1.1 100\r\n\r\n", ""},
      {"as many as allowed", interims(rt::kMaxInterimHeads), ""},
      {"one more than allowed", interims(rt::kMaxInterimHeads + 1), tooMany},
      {"101 Switching Protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
       "The server switched protocols (101), which a download cannot use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearLog();
    server.reply("/r", {206, "Partial Content", {{"Content-Range", "bytes 0-3/4"}}, "body", true},
                 c.before + "HTTP/1.1 206 Partial Content");
    int status = 0;
    std::optional<std::string> interimField, range;
    std::string body, error;
    withClient([&](rt::HttpClient& client) -> rt::Task<void> {
      const rt::HttpResponseHandler look = [&](rt::HttpResponse& response) -> rt::Task<void> {
        status = response.status();
        interimField = response.header("X-Interim");
        range = response.header("Content-Range");
        body = co_await response.readAll();
      };
      try {
        co_await client.get(requestTo(server.url("/r")), look);
        co_await client.get(requestTo(server.url("/r")), look);  // the connection stays usable
      } catch (const Error& e) {
        error = e.what();
      }
    });
    EXPECT_EQ(error, c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(status, 0) << "the callback saw an interim answer";
      continue;
    }
    EXPECT_EQ(status, 206);
    EXPECT_EQ(range, "bytes 0-3/4");
    EXPECT_FALSE(interimField) << "a field of an interim head taken as the answer's";
    EXPECT_EQ(body, "body");
    const auto ids = connectionsOf("/r");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], ids[1]);
  }
}

TEST_F(HttpClient, AMalformedStatusLineRaises) {
  for (const char* line : {"HTTP/1.1 20", "HTTP/1.1 2000", "HTTP/1.1 404x", "HTTP/1.1 404\tNot Here", "HTTP/2 404",
                           "HTTP/1.1", "ICY 200 OK"}) {
    SCOPED_TRACE(line);
    server.reply("/bad", {200, "OK", {}, "x", true}, line);
    bool called = false;
    std::string error;
    withClient([&](rt::HttpClient& client) -> rt::Task<void> {
      const rt::HttpResponseHandler look = [&](rt::HttpResponse&) -> rt::Task<void> {
        called = true;
        co_return;
      };
      try {
        co_await client.get(requestTo(server.url("/bad")), look);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    EXPECT_FALSE(called);
    EXPECT_NE(error, "");
  }
}

TEST_F(HttpClient, HeaderLinesAndChunkLinesAreBounded) {
  // Endless header lines end at the header limit, and a chunk-size line
  // that does not end stops once the read buffer is full, long before the
  // server's end; a long header within the limit is fine.
  server.serve("/endless-header", "", Fault::EndlessHeader);
  server.reply("/endless-chunk-line",
               {200, "OK", {{"Transfer-Encoding", "chunked"}}, "1;x=" + std::string(4 << 20, 'x'), false});
  const std::string longLocation = "/" + pattern(rt::kMaxHeaderBytes - 1000);
  server.reply("/long", {302, "Found", {{"Location", longLocation}}, "", true});
  std::optional<std::string> location;
  withClient([&](rt::HttpClient& client) -> rt::Task<void> {
    const rt::HttpResponseHandler look = [&](rt::HttpResponse& response) -> rt::Task<void> {
      location = response.header("Location");
      co_return;
    };
    co_await client.get(requestTo(server.url("/long")), look);
  });
  EXPECT_EQ(location, longLocation);

  const std::pair<const char*, const char*> cases[] = {{"/endless-header", "header limit"},
                                                       {"/endless-chunk-line", "overflow"}};
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    std::string error;
    withClient([&](rt::HttpClient& client) -> rt::Task<void> {
      try {
        co_await getBody(client, requestTo(server.url(path)));
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    EXPECT_NE(lower(error).find(expected), std::string::npos) << error;
  }
}

TEST_F(HttpClient, AConnectionThatCannotBeMadeRaises) {
  bool called = false;
  bool raised = false;
  withClient([&](rt::HttpClient& client) -> rt::Task<void> {
    const rt::HttpRequest request = requestTo("http://127.0.0.1:" + std::to_string(test::closedPort()) + "/x");
    const rt::HttpResponseHandler look = [&](rt::HttpResponse&) -> rt::Task<void> {
      called = true;
      co_return;
    };
    try {
      co_await client.get(request, look);
    } catch (const std::exception&) {
      raised = true;
    }
  });
  EXPECT_TRUE(raised);
  EXPECT_FALSE(called);
}

// Takes every file descriptor the process may still open, under a lowered
// limit, and gives them back (and the limit) when it ends.
class DescriptorsExhausted {
 public:
  explicit DescriptorsExhausted(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(saved_.rlim_cur, limit);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd = ::dup(STDERR_FILENO); fd >= 0; fd = ::dup(STDERR_FILENO)) taken_.push_back(fd);
    lastError_ = errno;
  }
  ~DescriptorsExhausted() {
    for (const int fd : taken_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
  int lastError() const { return lastError_; }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  int lastError_ = 0;
};

TEST_F(HttpClient, RunningOutOfFileDescriptorsIsReportedAsSuch) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitized build also runs UBSan, whose type checks open a pipe of
  // their own: with no descriptor left they report every object as invalid.
  GTEST_SKIP() << "UBSan's checks need descriptors of their own";
#endif
  server.serve("/x", "x");
  RangeServer other;  // another (scheme, host, port): a connection of its own
  other.serve("/x", "x");
  std::string error;
  bool called = false;
  withClient([&](rt::HttpClient& client) -> rt::Task<void> {
    // The resolver's own machinery is set up by a first request, as in a call.
    EXPECT_EQ(co_await getBody(client, requestTo(server.url("/x"))), "x");
    const DescriptorsExhausted exhausted(256);
    EXPECT_EQ(exhausted.lastError(), EMFILE);
    const rt::HttpResponseHandler look = [&](rt::HttpResponse&) -> rt::Task<void> {
      called = true;
      co_return;
    };
    try {
      co_await client.get(requestTo(other.url("/x")), look);
    } catch (...) {
      error = errorMessage(std::current_exception());
    }
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(error, "Too many open files");
}

TEST_F(HttpClient, AWaitThatGetsNoDataWithinItsLimitRaisesATimeout) {
  // The peer stalls far longer than the limit that applies; a time-out error,
  // not the end of the connection, must end the request, and the other, much
  // longer limit must not be the one that ends the wait.
  server.serve("/stall-header", pattern(1000), Fault::StallHeader);
  server.serve("/stall-body", pattern(1000), Fault::StallBody);
  // Takes connections (the kernel completes them) and never answers, so a
  // TLS handshake waits under the connect limit.
  boost::asio::io_context unused;
  const boost::asio::ip::tcp::acceptor silent(unused, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string silentUrl = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";

  struct Case {
    std::string url;
    std::chrono::milliseconds connectLimit;
    std::chrono::milliseconds readLimit;
  };
  const std::vector<Case> cases{{server.url("/stall-header"), 60s, 200ms},
                                {server.url("/stall-body"), 60s, 200ms},
                                {silentUrl, 200ms, 60s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    withClient(
        [&](rt::HttpClient& client) -> rt::Task<void> {
          const rt::HttpRequest request = requestTo(c.url);
          try {
            co_await getBody(client, request);
          } catch (const std::exception& e) {
            error = e.what();
          }
        },
        rt::HttpSettings::create(c.connectLimit, c.readLimit));
    EXPECT_NE(lower(error).find("timeout"), std::string::npos) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the longer limit ended the wait";
  }
}

TEST_F(HttpClient, TheReadTimeoutBoundsProgressNotOnlySilence) {
  // A trickle never falls silent for a whole window but moves far less than
  // the minimum in each; a paced body that moves enough per window may take
  // several windows.
  const std::string paced = pattern(10 * 20000);
  server.serve("/trickle-header", pattern(100), Fault::TrickleHeader);
  server.serve("/trickle-body", pattern(3000), Fault::TrickleBody);
  server.serve("/paced", paced, Fault::Paced);
  const auto settings = rt::HttpSettings::create(5s, 400ms);
  for (const char* path : {"/trickle-header", "/trickle-body"}) {
    SCOPED_TRACE(path);
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    withClient(
        [&](rt::HttpClient& client) -> rt::Task<void> {
          try {
            co_await getBody(client, requestTo(server.url(path)));
          } catch (const std::exception& e) {
            error = e.what();
          }
        },
        settings);
    EXPECT_NE(lower(error).find("timeout"), std::string::npos) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the trickle ran to its end";
  }
  withClient([&](rt::HttpClient& client) -> rt::Task<void> {
    EXPECT_EQ(co_await getBody(client, requestTo(server.url("/paced"))), paced);
  }, settings);
}

TEST(HttpUrl, ParseUrlSplitsAbsoluteHttpUrls) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/a/b.safetensors?x=1&y=2", "http", "127.0.0.1", 8080, "/a/b.safetensors?x=1&y=2"},
      {"https://hub.example", "https", "hub.example", 443, "/"},
      {"http://hub.example/", "http", "hub.example", 80, "/"},
      {"http://hub.example?q=1", "http", "hub.example", 80, "/?q=1"},
      {"https://[::1]:9443/p", "https", "::1", 9443, "/p"},
      {"http://[::1]/p", "http", "::1", 80, "/p"},
      {"http://host:/x", "http", "host", 80, "/x"},  // an empty port is the scheme's default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const rt::ParsedUrl parsed = rt::parseUrl(c.url);
    EXPECT_EQ(parsed.scheme, c.scheme);
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.target, c.target);
  }
}

TEST(HttpUrl, ParseUrlRejectsWhatTheClientCannotFetch) {
  for (const char* url : {"", "/relative/path", "ftp://host/file", "HTTP:/host", "http://", "http:///path",
                          "http://host:0/", "http://host:65536/", "http://host:12ab/",
                          "http://user:pw@host/", "http://[::1/x", "http://[::1]x/"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(rt::parseUrl(url), Error);
  }
}

}  // namespace
}  // namespace tavro
