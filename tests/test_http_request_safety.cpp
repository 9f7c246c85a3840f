// The HTTP client refuses, before it connects, a request whose URL or headers
// hold a control byte: such bytes could end the request line early or add
// header lines of the sender's choosing.
#include "runtime/errors.hpp"
#include "runtime/http_client.hpp"
#include "support/range_server.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tavro {
namespace {

// The message of the error that one GET raised, or nothing when it succeeded.
std::optional<std::string> getError(const rt::HttpRequest& request) {
  std::optional<std::string> error;
  test::runTask([&]() -> rt::Task<void> {
    rt::HttpClient client(co_await boost::asio::this_coro::executor, test::sharedHttpSettings());
    const rt::HttpResponseHandler readAll = [](rt::HttpResponse& response) -> rt::Task<void> {
      co_await response.readAll();
    };
    try {
      co_await client.get(request, readAll);
    } catch (const Error& e) {
      error = e.what();
    }
  });
  return error;
}

TEST(HttpRequestSafety, ControlBytesInTheUrlOrAHeaderSendNothing) {
  test::RangeServer server;
  server.serve("/f", "body");
  struct Case {
    const char* name;
    std::string path;
    rt::HttpHeaders headers;
    const char* error;
  };
  const std::string injected = "\r\nX-Injected: 1";
  const std::vector<Case> cases = {
      {"CR LF in the path", "/f" + injected, {}, "Request refused: the URL holds a control byte"},
      {"LF in the query", "/f?a=\nb", {}, "Request refused: the URL holds a control byte"},
      {"NUL in the path", std::string("/f\0x", 4), {}, "Request refused: the URL holds a control byte"},
      {"DEL in the path", "/f\x7F", {}, "Request refused: the URL holds a control byte"},
      {"CR LF in a token", "/f", {{"Authorization", "Bearer t" + injected}},
       "Request refused: header Authorization holds a control byte"},
      {"tab in a header value", "/f", {{"Range", "bytes=0-1\t"}}, "Request refused: header Range holds a control byte"},
      {"LF in a header name", "/f", {{"X-A\nX-B", "1"}}, "Request refused: a header name holds a control byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::HttpRequest request;
    request.url = server.url(c.path);
    request.headers = c.headers;
    EXPECT_EQ(getError(request), c.error);
  }
  EXPECT_TRUE(server.requests().empty());

  // Bytes above 0x7F and blanks in a value are not control bytes.
  rt::HttpRequest plain;
  plain.url = server.url("/f");
  plain.headers = {{"X-Note", "caf\xC3\xA9 au lait"}};
  EXPECT_EQ(getError(plain), std::nullopt);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tavro
