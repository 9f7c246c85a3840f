// What a refused request's line adds: S3's <Error> document and the hub's
// JSON error taken apart, how the server's words are shown, and refusalOf
// reading at most a prefix of the body from the loopback test server.
#include "net/hf_resolver.hpp"
#include "net/refusal.hpp"
#include "net/s3_resolver.hpp"
#include "runtime/http_client.hpp"
#include "runtime/json.hpp"
#include "support/range_server.hpp"
#include "support/s3_error_document.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavro {
namespace {

using namespace std::chrono_literals;
using test::Headers;
using test::RangeServer;
using test::s3ErrorDocument;
using Fault = RangeServer::Fault;
using Reply = RangeServer::Reply;

// Shared S3 error document with code AccessDenied and message "Access Denied". It serves as an
// ordinary refusal body, as a non-JSON body for hubErrorOf, and, by the assertion in the
// broken-body test, has its "</Message>" in its first half.
const std::string kAccessDenied = s3ErrorDocument("AccessDenied", "Access Denied");

// Bytes that do not compress: a gzip-coded body padded with them stays long.
std::string noise(std::size_t size) {
  // Fills the string from a fixed seed, so every run gets the same bytes. Each step multiplies and
  // adds in uint32_t, wrapping modulo 2^32, and the state's top eight bits become the byte.
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245 + 12345;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// ------------------------------------------------------------------ S3

TEST(S3ErrorOf, TakesCodeAndMessageOfARootErrorElementOnly) {
  // The name feeds SCOPED_TRACE so a failing row can be told apart from the others.
  struct Case {
    const char* name;
    std::string body;
    std::string code, message;
  };
  // Builds a document type whose entities nest ten deep per level. lol1 is ten references to lol,
  // and lol2 is ten references to lol1. By i = 9, expanding lol9 would give 10^9 copies of "lol".
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE Error [\n  <!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    std::string value;
    // For i == 1 the reference is to the plain "lol" entity; for any other i it is to lol(i-1).
    for (int k = 0; k < 10; ++k) value += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "  <!ENTITY lol" + std::to_string(i) + " \"" + value + "\">\n";
  }
  // Closes the internal subset and uses the biggest entity in both fields. The expected "&lol9;"
  // shows it is kept as sent, not expanded.
  laughs += "]>\n<Error><Code>&lol9;</Code><Message>&lol9;</Message></Error>";
  // Extra elements after the message. Cutting this document just before "expired" leaves the
  // message text "Request has ". The expected "Request has..." shows the trailing space is dropped
  // before the cut mark.
  const std::string expired = s3ErrorDocument(
      "AccessDenied", "Request has expired",
      "<X-Amz-Expires>3600</X-Amz-Expires><Expires>2024-01-01T11:00:00Z</Expires>"
      "<ServerTime>2024-01-01T12:00:00Z</ServerTime>");
  // Expected back whole: s3ErrorOf does not apply the display bound, which only shown() enforces.
  const std::string longMessage(100 * 1024, 'm');
  const std::string signatureMessage =
      "The request signature we calculated does not match the signature you provided. Check your key and signing "
      "method.";

  // Rows above the blank line yield a reason, including cut documents, which are marked "...".
  // Every row below it yields empty code and message: a root other than Error, an empty root, text
  // before the root, non-XML, or a comment or document type that never closes.
  const Case cases[] = {
      {"AccessDenied after an XML declaration", kAccessDenied, "AccessDenied", "Access Denied"},
      {"RequestTimeTooSkewed",
       s3ErrorDocument("RequestTimeTooSkewed",
                       "The difference between the request time and the current time is too large.",
                       "<RequestTime>20240101T100000Z</RequestTime><ServerTime>2024-01-01T10:20:00Z</ServerTime>"
                       "<MaxAllowedSkewMilliseconds>900000</MaxAllowedSkewMilliseconds>"),
       "RequestTimeTooSkewed", "The difference between the request time and the current time is too large."},
      // The rest of the document echoes the request, session token included.
      {"SignatureDoesNotMatch", test::signatureDoesNotMatchDocument(), "SignatureDoesNotMatch", signatureMessage},
      {"predefined entities and character references",
       "<Error><Code>A&amp;B</Code><Message>&lt;Key&gt; &quot;a&apos;b&quot; &#65;&#x42;&#x20AC;</Message></Error>",
       "A&B", "<Key> \"a'b\" AB\xE2\x82\xAC"},
      // A reference that cannot be decoded leaves the whole text as sent.
      {"an undefined entity", "<Error><Code>&lol9;</Code><Message>Tom &amp; Jerry &copy;</Message></Error>", "&lol9;",
       "Tom &amp; Jerry &copy;"},
      {"malformed references", "<Error><Code>&#0;</Code><Message>a & b, &#xD800; &#X41;</Message></Error>", "&#0;",
       "a & b, &#xD800; &#X41;"},
      // The internal subset is skipped unread: nothing it defines is expanded.
      {"billion laughs", laughs, "&lol9;", "&lol9;"},
      {"a document type without an internal subset",
       "<!DOCTYPE Error SYSTEM \"error.dtd\">\n<Error><Code>NoSuchKey</Code></Error>", "NoSuchKey", ""},
      {"byte-order mark, comments and processing instructions before the root",
       "\xEF\xBB\xBF\n<?xml version=\"1.0\"?>\n<!-- <Error><Code>Fake</Code></Error> -->\n"
       "<?xml-stylesheet href=\"e.xsl\"?>\n<Error><Code>NoSuchKey</Code><Message>The specified key does not "
       "exist.</Message></Error>",
       "NoSuchKey", "The specified key does not exist."},
      {"attributes on the root",
       "<Error xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Code>SlowDown</Code></Error>", "SlowDown", ""},
      {"pretty-printed",
       "<Error>\n  <Code>\n    NoSuchBucket\n  </Code>\n\t<Message>  The specified bucket does not exist\r\n"
       "  </Message>\n</Error>\n",
       "NoSuchBucket", "The specified bucket does not exist"},
      {"a message without a code", "<Error><Message>Please reduce your request rate.</Message></Error>", "",
       "Please reduce your request rate."},
      {"elements after the root are not its own",
       "<Error><Code>AccessDenied</Code></Error><Message>after the root</Message>", "AccessDenied", ""},
      // A document cut short (the read stops at a bound) keeps what it has, marked as cut.
      {"cut in the middle of the message", expired.substr(0, expired.find("expired")), "AccessDenied",
       "Request has..."},
      {"cut in the middle of a reference", "<Error><Code>InvalidArgument</Code><Message>a &amp; b &#x4",
       "InvalidArgument", "a & b..."},
      {"cut in the code's end tag", "<Error><Code>AccessDenied</Co", "AccessDenied...", ""},
      {"cut in the message's start tag", "<Error><Code>AccessDenied</Code><Mess", "AccessDenied", ""},
      // The line shows an excerpt; the reason itself is not cut.
      {"a 100 KB message", "<Error><Code>X</Code><Message>" + longMessage + "</Message></Error>", "X", longMessage},

      {"a <ListBucketResult> root",
       "<?xml version=\"1.0\"?><ListBucketResult><Error><Code>X</Code></Error></ListBucketResult>", "", ""},
      {"an <html> root", "<html><body><Error><Code>X</Code><Message>m</Message></Error></body></html>", "", ""},
      {"an <Errors> root", "<Errors><Error><Code>X</Code></Error></Errors>", "", ""},
      {"an empty <Error/>", "<Error/>", "", ""},
      {"text before the root", "Forbidden <Error><Code>X</Code></Error>", "", ""},
      {"plain text", "Access Denied", "", ""},
      {"an empty body", "", "", ""},
      {"JSON", R"({"error":"Repository not found"})", "", ""},
      {"a comment that never ends", "<!-- <Error><Code>X</Code></Error>", "", ""},
      {"a document type that never ends", "<!DOCTYPE Error [ <!ENTITY a \"b\"> <Error><Code>X</Code></Error>", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body is parsed on its own. s3ErrorOf keeps no state between rows.
    const RefusalReason reason = s3ErrorOf(c.body);
    EXPECT_EQ(reason.code, c.code);
    EXPECT_EQ(reason.message, c.message);
  }
}

// ------------------------------------------------------------------ hub

TEST(HubErrorOf, TakesOnlyTheStringErrorOfAJsonObject) {
  // The object holds kMaxJsonDepth nested arrays, so counting the object itself the depth is one
  // past the limit. The whole parse is refused, and the "x" seen first is not returned.
  const std::string deep = R"({"error":"x","d":)" + std::string(rt::kMaxJsonDepth, '[') +
                           std::string(rt::kMaxJsonDepth, ']') + "}";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"Repository not found"})", "Repository not found"},
      {" {\"error\": \"Invalid username or password.\", \"extra\": [1, {}]}\n", "Invalid username or password."},
      {R"({"error":"a \"b\" \u00e9\n"})", "a \"b\" \xC3\xA9\n"},
      {R"({"error":""})", ""},
      {R"({"error":{"message":"x"}})", ""},
      {R"({"error":42})", ""},
      {R"({"error":null})", ""},
      {R"(["error","x"])", ""},
      {R"("Repository not found")", ""},
      {R"({"error":"x")", ""},
      {R"({"error":"x"} trailing)", ""},
      {deep, ""},
      {kAccessDenied, ""},
      {"", ""},
  };
  for (const auto& [body, message] : cases) {
    // Cut to 80 bytes because the deep row is thousands of brackets long.
    SCOPED_TRACE(body.substr(0, 80));
    const RefusalReason reason = hubErrorOf(body);
    // No row here gives hubErrorOf a code; a hub body carries a message at most.
    EXPECT_EQ(reason.code, "");
    EXPECT_EQ(reason.message, message);
  }
}

// ------------------------------------------------------------------ shown

TEST(RefusalReason, ShowsCodeAndMessageAsExcerpts) {
  struct Case {
    const char* name;
    RefusalReason reason;
    std::string shown;
  };
  // shown() starts with a space so it can be appended to a line. The colon appears only when both
  // parts are present. Each control byte becomes '?', and so does U+0085 (C2 85), which is one
  // '?'. Each invalid UTF-8 byte also becomes '?'. The bounds count bytes: kRefusalMessageShown-1
  // 'm's plus the two-byte é ends one byte past the bound, so é is dropped whole and "..." is
  // added.
  const Case cases[] = {
      {"code and message", {"AccessDenied", "Access Denied"}, " (AccessDenied: Access Denied)"},
      {"code alone", {"NoSuchBucket", ""}, " (NoSuchBucket)"},
      {"message alone", {"", "Repository not found"}, " (Repository not found)"},
      {"neither", {"", ""}, ""},
      // Nothing the server sends can end the line or colour the terminal.
      {"control bytes", {"Bad\x1b[31mCode", "one\ntwo\r\x7f\t\xC2\x85"}, " (Bad?[31mCode: one?two" + std::string(4, '?') + ")"},
      {"bytes that are not UTF-8", {"\xFF\xFE", "caf\xC3\xA9 \xC3"}, " (??: caf\xC3\xA9 ?)"},
      {"code and message at their bounds",
       {std::string(kRefusalCodeShown, 'c'), std::string(kRefusalMessageShown, 'm')},
       " (" + std::string(kRefusalCodeShown, 'c') + ": " + std::string(kRefusalMessageShown, 'm') + ")"},
      {"code and message past their bounds",
       {std::string(kRefusalCodeShown + 1, 'c'), std::string(100 * 1024, 'm')},
       " (" + std::string(kRefusalCodeShown, 'c') + "...: " + std::string(kRefusalMessageShown, 'm') + "...)"},
      {"a character across the bound is left out whole",
       {"", std::string(kRefusalMessageShown - 1, 'm') + "\xC3\xA9"},
       " (" + std::string(kRefusalMessageShown - 1, 'm') + "...)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reason.shown(), c.shown);
  }
}

// ------------------------------------------------------------------ refusalOf

class Refusal : public testing::Test {
 protected:
  // What one refusalFrom run observed, checked against each row's expectations.
  struct Outcome {
    // The string refusalOf returned inside the response handler; empty if nothing was worth
    // showing.
    std::string shown;
    std::string error;  // what the request raised, if anything
    bool reused = false;  // the next request went over the same connection
  };

  // refusalOf on the answer `reply`, then a request of another path.
  Outcome refusalFrom(Reply reply, std::shared_ptr<const rt::HttpSettings> settings = test::sharedHttpSettings()) {
    // The same fixture server is reused across rows; each call replaces the reply at /refused.
    server.reply("/refused", std::move(reply));
    server.serve("/next", "next");
    // Clears earlier traffic, so requests() below sees only these two requests.
    server.clearLog();
    Outcome outcome;
    test::runTask([&]() -> rt::Task<void> {
      // One client for both requests, so the second can go over the first's connection when that
      // connection is left ready.
      rt::HttpClient client(co_await boost::asio::this_coro::executor, settings);
      const rt::HttpRequest refused{server.url("/refused"), {}};
      const rt::HttpRequest next{server.url("/next"), {}};
      // refusalOf runs inside the response handler, while the body is still available to read.
      const rt::HttpResponseHandler onRefused = [&](rt::HttpResponse& response) -> rt::Task<void> {
        outcome.shown = co_await refusalOf(response);
      };
      const rt::HttpResponseHandler onNext = [](rt::HttpResponse& response) -> rt::Task<void> {
        EXPECT_EQ(co_await response.readAll(), "next");
      };
      // Catching here lets a raised error be recorded while the second request still runs, so
      // reuse can still be checked.
      try {
        co_await client.get(refused, onRefused);
      } catch (const std::exception& e) {
        outcome.error = e.what();
      }
      co_await client.get(next, onNext);
    });
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 2u);
    // Reuse means both requests share a connection id. Per the tests' own notes, that happens only
    // when the refused body was read through to its end.
    outcome.reused = requests.size() == 2 && requests[0].connection == requests[1].connection;
    return outcome;
  }

  RangeServer server;
};

// Two things are checked. Both X-Error headers together give the reason and leave the body unread,
// so reused is false. A success status never has its body read, even when it carries an error
// document.
TEST_F(Refusal, TheHubsHeadersWinAndOnlyAnErrorStatusHasItsBodyRead) {
  struct Case {
    const char* name;
    Reply reply;
    std::string shown;
    bool reused;  // the body was read whole
  };
  // With both headers present they win over the S3 document in the body.
  const Headers hubHeaders = {{"X-Error-Code", "RepoNotFound"}, {"X-Error-Message", "Repository not found"}};
  const std::string permanentRedirect = s3ErrorDocument(
      "PermanentRedirect",
      "The bucket you are attempting to access must be addressed using the specified endpoint. Please send all "
      "future requests to this endpoint.",
      "<Endpoint>models.s3.eu-west-1.amazonaws.com</Endpoint><Bucket>models</Bucket>");
  // With only one hub header, the body is still read through (reused true), though an empty body
  // adds nothing. A 301 counts as a refusal and its S3 document is used. On the 206 row the code
  // header still shows while the body stays unread.
  const Case cases[] = {
      {"the hub's headers; the body stays unread", {401, "Unauthorized", hubHeaders, kAccessDenied},
       " (RepoNotFound: Repository not found)", false},
      {"the hub's message header alone", {404, "Not Found", {{"X-Error-Message", "Entry not found"}}, ""},
       " (Entry not found)", true},
      {"the hub's code header alone", {403, "Forbidden", {{"X-Error-Code", "GatedRepo"}}, ""}, " (GatedRepo)", true},
      {"an S3 error document", {403, "Forbidden", {{"Content-Type", "application/xml"}}, kAccessDenied},
       " (AccessDenied: Access Denied)", true},
      {"an S3 error document coded with gzip",
       {403, "Forbidden", {{"Content-Encoding", "gzip"}}, test::gzipped(kAccessDenied)},
       " (AccessDenied: Access Denied)", true},
      {"an S3 error document, chunked", {403, "Forbidden", {}, kAccessDenied, true, Fault::Chunked},
       " (AccessDenied: Access Denied)", true},
      {"a redirect that is not followed", {301, "Moved Permanently", {}, permanentRedirect},
       " (PermanentRedirect: The bucket you are attempting to access must be addressed using the specified endpoint. "
       "Please send all future requests to this endpoint.)",
       true},
      {"the hub's JSON error",
       {401, "Unauthorized", {{"Content-Type", "application/json"}},
        R"({"error":"Invalid credentials in Authorization header"})"},
       " (Invalid credentials in Authorization header)", true},
      {"a body that says neither",
       {503, "Service Unavailable", {}, "<html><body><h1>503 Service Unavailable</h1></body></html>"}, "", true},
      {"an empty body", {500, "Internal Server Error", {}, ""}, "", true},
      // A success's body is the file asked for, never read for a reason.
      {"200 with an error document", {200, "OK", {}, kAccessDenied}, "", false},
      {"206 with the hub's headers and an error document",
       {206, "Partial Content", {{"X-Error-Code", "SlowDown"}}, kAccessDenied}, " (SlowDown)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = refusalFrom(c.reply);
    EXPECT_EQ(outcome.shown, c.shown);
    // Neither refusalOf nor the get raised anything for any of these replies.
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.reused, c.reused);
  }
}

TEST_F(Refusal, ReadsTheBodyUpToItsBoundAndNoFurther) {
  // Two documents padded to 1 MB: one whose <Code> ends at the bound, and one
  // whose <Code> begins past it, after a message of 100 KB that the bound cuts.
  const std::string head = "<Error><Message>";
  const std::string tail = "</Message><Code>Edge</Code>";
  // The padding makes the document exactly kMaxRefusalBodyBytes long, so "</Code>" ends on the
  // last byte within the bound.
  std::string atBound = head + std::string(kMaxRefusalBodyBytes - head.size() - tail.size(), 'm') + tail;
  ASSERT_EQ(atBound.size(), kMaxRefusalBodyBytes);
  // The code comes after a 100 KB message. The expected result has no code, showing the read stops
  // before reaching it.
  std::string pastBound = head + std::string(100 * 1024, 'm') + tail;
  // Both documents are closed and padded with noise to 1 MiB. Compression cannot shrink the
  // padding, so each body stays far longer than the bound in every transport.
  for (std::string* document : {&atBound, &pastBound}) *document += "</Error>" + noise((1 << 20) - document->size());
  // In both documents the message outruns the display bound, so it is shown cut with "...".
  const std::string message = std::string(kRefusalMessageShown, 'm') + "...)";
  const std::pair<const std::string*, std::string> documents[] = {{&atBound, " (Edge: " + message},
                                                                  {&pastBound, " (" + message}};
  // A captureless lambda turns into this function pointer. It builds one transport's reply around
  // either document.
  struct Transport {
    const char* name;
    Reply (*reply)(const std::string& body);
  };
  const Transport transports[] = {
      {"content-length", [](const std::string& body) { return Reply{403, "Forbidden", {}, body}; }},
      {"chunked", [](const std::string& body) { return Reply{403, "Forbidden", {}, body, true, Fault::Chunked}; }},
      {"endless chunked",
       [](const std::string& body) {
         // Only the first 200 KB is handed over. The expected results match the other transports,
         // so this much already holds everything up to the bound.
         return Reply{403, "Forbidden", {}, body.substr(0, 200 * 1024), true, Fault::EndlessChunked};
       }},
      // The bound applies to the decoded text as well.
      {"gzip",
       [](const std::string& body) {
         return Reply{403, "Forbidden", {{"Content-Encoding", "gzip"}}, test::gzipped(body)};
       }},
  };
  for (const Transport& transport : transports) {
    for (const auto& [document, shown] : documents) {
      SCOPED_TRACE(std::string(transport.name) + (document == &atBound ? ", code at the bound" : ", code past it"));
      const Outcome outcome = refusalFrom(transport.reply(*document));
      EXPECT_EQ(outcome.shown, shown);
      EXPECT_EQ(outcome.error, "");
      // Every transport leaves the rest of the 1 MiB unread, so the next request needs a new
      // connection.
      EXPECT_FALSE(outcome.reused) << "the rest was read";
    }
  }
}

TEST_F(Refusal, ABodyInACodingTheClientDoesNotDecodeAddsNothing) {
  // The same document decodes whole under "deflate"; under another label its
  // bytes are neither inflated nor read as they stand.
  const std::string raw = test::deflated(kAccessDenied, -15);
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    std::string shown;
    bool reused;
  };
  // The deflate and gzip labels decode and are read whole. An unknown label gives nothing: raw,
  // zlib or even plain bytes under it are not read, and the connection is not reused. Gzip listed
  // in two fields is refused too, though the body really is gzipped twice.
  const Case cases[] = {
      {"raw deflate labelled deflate", {{"Content-Encoding", "deflate"}}, raw, " (AccessDenied: Access Denied)", true},
      {"gzip labelled gzip", {{"Content-Encoding", "gzip"}}, test::gzipped(kAccessDenied),
       " (AccessDenied: Access Denied)", true},
      {"raw deflate labelled br", {{"Content-Encoding", "br"}}, raw, "", false},
      {"zlib deflate labelled x-custom", {{"Content-Encoding", "x-custom"}}, test::deflated(kAccessDenied, 15), "",
       false},
      {"the plain document labelled br", {{"Content-Encoding", "br"}}, kAccessDenied, "", false},
      {"gzip in two fields", {{"Content-Encoding", "gzip"}, {"Content-Encoding", "gzip"}},
       test::gzipped(test::gzipped(kAccessDenied)), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = refusalFrom({403, "Forbidden", c.headers, c.body});
    EXPECT_EQ(outcome.shown, c.shown);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.reused, c.reused);
  }
}

TEST_F(Refusal, ABodyThatBreaksOffAddsNothingAndRaisesNothing) {
  // Half of the document (code and message included) arrives before the
  // break; what a broken body said is not shown.
  ASSERT_LT(kAccessDenied.find("</Message>"), kAccessDenied.size() / 2);
  // These client settings are used for every row, so the stalled body meets a time-out within the
  // test.
  const auto settings = rt::HttpSettings::create(5s, 300ms);
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"stalls past the read time-out", {403, "Forbidden", {}, kAccessDenied, true, Fault::StallBody}},
      {"connection reset", {403, "Forbidden", {}, kAccessDenied, true, Fault::ResetMidBody}},
      {"corrupt gzip", {403, "Forbidden", {{"Content-Encoding", "gzip"}}, "\x1f\x8b not gzip at all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = refusalFrom(c.reply, settings);
    // Although half the document arrived, a body that fails is shown as nothing, and no failure
    // escapes refusalOf or the get.
    EXPECT_EQ(outcome.shown, "");
    EXPECT_EQ(outcome.error, "");
  }
}

}  // namespace
}  // namespace tavro
