// The probe and header fetch, the chunk workers and the file downloader
// against the loopback test server.
#include "core/consumer.hpp"
#include "core/safetensors.hpp"
#include "core/types.hpp"
#include "memory/allocator.hpp"
#include "net/downloader.hpp"
#include "net/http.hpp"
#include "runtime/json.hpp"
#include "support/output_capture.hpp"
#include "support/range_server.hpp"
#include "support/s3_error_document.hpp"
#include "support/scoped_env.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tavro {
namespace {

using namespace std::chrono_literals;
using test::le64;
using test::OutputCapture;
using test::Headers;
using test::RangeServer;
using test::RecordingConsumer;
using Fault = RangeServer::Fault;

// The 48-dash rule that frames the summary block; expectSummary expects it, behind the "[File 1] "
// prefix, on the first and last of the five closing lines.
const std::string kDashes(48, '-');


// Builds deterministic bytes from the position and the seed, so a chunk stored at the wrong offset
// or taken from another file shows up as a mismatch. The i / 256 term adds one for each 256-byte
// block, so bytes exactly 256 apart differ by one instead of repeating. Different seeds shift
// every byte, which gives each case its own data region.
std::string binary(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17 + i / 256) % 256);
  return bytes;
}

// A JSON header of exactly `size` bytes whose one tensor covers a data region of `dataSize` bytes.
std::string headerText(std::uint64_t size, std::uint64_t dataSize) {
  // With a data size of 0 the header is "{}" and declares no tensor. Otherwise it declares the
  // single tensor "d" of U8 bytes, which spans the whole data region, offsets [0, dataSize].
  const std::string n = std::to_string(dataSize);
  std::string json = dataSize == 0 ? "{}" : R"({"d":{"dtype":"U8","shape":[)" + n + R"(],"data_offsets":[0,)" + n + "]}}";
  // A JSON text longer than `size` would be cut by the resize below and no longer parse, so the
  // case is flagged here instead of failing later in a confusing way.
  EXPECT_LE(json.size(), size) << "a header too small for its tensor";
  // Pads the text with spaces so that it is exactly `size` bytes long, since the length prefix
  // written by modelFile must match it byte for byte.
  json.resize(size, ' ');
  return json;
}

// A model file: length prefix, JSON header, data region.
std::string modelFile(std::uint64_t headerSize, std::uint64_t dataSize, unsigned seed = 1) {
  // The layout is an 8-byte little-endian length, then the header, then the data, so the data
  // region starts at headerSize + 8. For example, modelFile(100, 250) is 8 + 100 + 250 = 358
  // bytes, and its data region is bytes 108-357.
  return le64(headerSize) + headerText(headerSize, dataSize) + binary(dataSize, seed);
}

// The server's base URL plus "/hub" stands for the hub in these tests.
class HubTest : public testing::Test {
 protected:
  // Turns a path under the hub into a full URL on the loopback server; for example, hub("/m") is
  // the server's URL for "/hub/m".
  std::string hub(const std::string& path) const { return server.url("/hub" + path); }

  // Declared before `endpoint`, because members are built in declaration order and `endpoint`
  // reads server.base() while it is built.
  RangeServer server;
  // Points HF_ENDPOINT at the server's /hub path, so only URLs beneath it count as hub URLs. The
  // token tests below depend on this: "/hubby" and "/bucket" fall outside it.
  test::ScopedEnv endpoint{"HF_ENDPOINT", server.base() + "/hub"};
  // One set of HTTP settings shared by every chunk task in the fixture; a case that needs short
  // timeouts replaces it per task.
  std::shared_ptr<const rt::HttpSettings> settings = test::sharedHttpSettings();
};

// ------------------------------------------------------------ Content-Range

TEST(ContentRange, ParsesOnlyASatisfiedByteRange) {
  // The largest 64-bit value. It checks that a range whose last byte and total sit at the very top
  // of the range still parses, with no overflow when the total is compared against the last byte.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Good {
    std::string_view value;
    std::uint64_t first, last;
    std::optional<std::uint64_t> total;
  };
  // The good values cover a known total, an unknown total "*", which yields nullopt, a unit
  // written in upper case, a one-byte range (5-5), and a last byte of kMax - 1 with a total of
  // kMax.
  for (const Good& c : {Good{"bytes 0-7/358", 0, 7, 358}, Good{"bytes 208-307/*", 208, 307, std::nullopt},
                        Good{"BYTES 5-5/6", 5, 5, 6},
                        Good{"bytes 0-18446744073709551614/18446744073709551615", 0, kMax - 1, kMax}}) {
    SCOPED_TRACE(c.value);
    const ContentRange range = parseContentRange(c.value);
    EXPECT_EQ(range.first, c.first);
    EXPECT_EQ(range.last, c.last);
    EXPECT_EQ(range.total, c.total);
  }
  // Each bad value breaks one rule: a missing or empty part, a unit other than bytes, a doubled or
  // inner space, a sign, a trailing extra part or character, first above last, last not below the
  // total (0-358 of 358), a number one past 2^64 - 1 in the total or in the last byte, or hex
  // digits.
  for (const std::string_view bad :
       {"", "bytes", "bytes ", "bytes 0-7", "bytes */358", "bytes 0-/358", "bytes -7/358", "bytes 0-7/", "items 0-7/358",
        "bytes  0-7/358", "bytes 0 -7/358", "bytes +0-7/358", "bytes 0-7/358/9", "bytes 0-7/12x", "bytes 8-7/358",
        "bytes 0-358/358", "bytes 0-7/18446744073709551616", "bytes 0-18446744073709551616/*", "bytes 0x0-7/358",
        "bytes 0/7-358"}) {
    SCOPED_TRACE(bad);
    // Every malformed value must throw Error rather than return a partly filled range.
    EXPECT_THROW(parseContentRange(bad), Error);
  }
}

// -------------------------------------------------------------- validators

const std::string kMonday = "Mon, 01 Jan 2024 10:00:00 GMT";
// A second Last-Modified value that differs from kMonday. The cases use it as the answer's date
// when the file has changed or when only the date moved.
const std::string kTuesday = "Tue, 02 Jan 2024 10:00:00 GMT";

// preconditionFor chooses the header that later chunk requests carry. If-Match is used only for a
// strong ETag. Otherwise If-Unmodified-Since is used when a date was probed, and with neither
// there is no precondition.
TEST(FileVersion, LaterRequestsCarryIfMatchOnlyForAStrongETag) {
  struct Case {
    const char* name;
    Validators probed;
    std::optional<std::pair<std::string, std::string>> sent;
  };
  // Each case gives the probed validators and the header name and value expected back, or nullopt
  // when no precondition may be sent.
  const Case cases[] = {
      {"strong ETag", {"\"a1\"", kMonday}, std::pair{"If-Match", "\"a1\""}},
      // A weak tag never matches under If-Match: the date instead, or nothing.
      {"weak ETag and date", {"W/\"a1\"", kMonday}, std::pair{"If-Unmodified-Since", kMonday}},
      {"weak ETag alone", {"W/\"a1\"", ""}, std::nullopt},
      {"date alone", {"", kMonday}, std::pair{"If-Unmodified-Since", kMonday}},
      {"no validator", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto precondition = preconditionFor(c.probed);
    // The presence must agree before the pair is compared. Without that, the dereference on the
    // next lines would touch an empty optional.
    ASSERT_EQ(precondition.has_value(), c.sent.has_value());
    if (!precondition) continue;
    EXPECT_EQ(precondition->name, c.sent->first);
    EXPECT_EQ(precondition->value, c.sent->second);
  }
}

// versionMismatch compares the probed validators against an answer's status and validators. It
// returns an empty string when the version is the same or cannot be judged, and otherwise a
// message that names both values.
TEST(FileVersion, AnAnswerOfAnotherVersionIsNamedWithBothValues) {
  // The common start of every mismatch message, including its trailing space; each case appends
  // the parenthesised detail.
  const std::string changed = "the file changed on the server during the download ";
  struct Case {
    const char* name;
    Validators probed;
    int status;
    Validators answered;
    std::string message;  // empty: the same version, or not judged
  };
  // Rules shown by the cases: a probed ETag decides alone, compared weakly (W/ ignored). A date
  // decides only when no ETag was probed. A 412 counts as a change only if a precondition was
  // sent. Long or odd server text is cut to 63 characters plus "...", and control bytes become
  // '?'.
  const Case cases[] = {
      {"same strong tag", {"\"a1\"", kMonday}, 206, {"\"a1\"", kMonday}, ""},
      // Weak comparison: the opaque tags decide.
      {"weak then strong form", {"W/\"a1\"", ""}, 206, {"\"a1\"", ""}, ""},
      {"strong then weak form", {"\"a1\"", ""}, 206, {"W/\"a1\"", ""}, ""},
      {"other tag", {"\"a1\"", kMonday}, 206, {"\"b2\"", kMonday}, changed + "(ETag \"a1\" then \"b2\")"},
      {"other weak tag", {"W/\"a1\"", ""}, 200, {"W/\"b2\"", ""}, changed + "(ETag W/\"a1\" then W/\"b2\")"},
      // With an ETag at the probe, the ETag alone decides.
      {"same tag, other date", {"\"a1\"", kMonday}, 206, {"\"a1\"", kTuesday}, ""},
      {"no tag in the answer", {"\"a1\"", kMonday}, 206, {"", kTuesday}, ""},
      {"other date", {"", kMonday}, 206, {"", kTuesday},
       changed + "(Last-Modified '" + kMonday + "' then '" + kTuesday + "')"},
      {"date the same", {"", kMonday}, 206, {"\"b2\"", kMonday}, ""},
      {"no date in the answer", {"", kMonday}, 206, {}, ""},
      {"nothing probed", {}, 206, {"\"b2\"", kTuesday}, ""},
      {"412 to If-Match", {"\"a1\"", kMonday}, 412, {"\"b2\"", ""},
       changed + "(the server answered 412 Precondition Failed to If-Match \"a1\")"},
      {"412 to If-Unmodified-Since", {"W/\"a1\"", kMonday}, 412, {},
       changed + "(the server answered 412 Precondition Failed to If-Unmodified-Since '" + kMonday + "')"},
      // Nothing was asked: a 412 fails the chunk as any other status.
      {"412 to no precondition", {"W/\"a1\"", ""}, 412, {}, ""},
      // Server text is quoted as an excerpt: cut, control bytes masked.
      {"long tag", {"\"a1\"", ""}, 206, {"\"" + std::string(100, 'z') + "\"", ""},
       changed + "(ETag \"a1\" then \"" + std::string(63, 'z') + "...)"},
      {"date with a tab", {"", kMonday}, 206, {"", "Tue,\t02"}, changed + "(Last-Modified '" + kMonday + "' then 'Tue,?02')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole message is compared, so both the wording and the quoting of the two values are
    // pinned.
    EXPECT_EQ(versionMismatch(c.status, c.probed, c.answered), c.message);
  }
}

// ------------------------------------------------------------------ probe

struct Probe {
  // Set when fetchFileInfo returned; empty when it threw.
  std::optional<FileInfo> info;
  // The what() text of the exception that fetchFileInfo threw, if any.
  std::string error;
  // The info lines printed while the probe ran, for example the redirect notices.
  std::vector<std::string> lines;
};

// Runs fetchFileInfo for file id 1 to completion on a fresh HttpClient. The id 1 is why the lines
// carry "[File 1]". A thrown exception becomes the error text, so the tests can check success and
// failure in the same way.
Probe probe(const std::string& url, const std::string& token) {
  Probe result;
  // Installed before the task starts, so every line printed during the probe is captured.
  OutputCapture output;
  test::runTask([&]() -> rt::Task<void> {
    rt::HttpClient client(co_await boost::asio::this_coro::executor, test::sharedHttpSettings());
    try {
      result.info = co_await fetchFileInfo(client, 1, url, token);
    } catch (const std::exception& e) {
      result.error = e.what();
    }
  });
  result.lines = output.infoLines();
  return result;
}

using DownloadProbe = HubTest;

// The probe reads the header length from the first 8 bytes, little-endian. It takes the file size
// from the total in Content-Range, else from Content-Length, else uses 0. A range that the server
// ignores, or a chunked 206, still yields the right values.
TEST_F(DownloadProbe, ReadsTheHeaderLengthAndTheSizeFromTheAnswer) {
  using Reply = RangeServer::Reply;
  // Builds a 206 reply that carries Content-Range only when it is given, so the fallback to
  // Content-Length can be tested.
  const auto partial = [](std::string contentRange, std::string body) {
    Headers headers;
    if (!contentRange.empty()) headers.emplace_back("Content-Range", std::move(contentRange));
    return Reply{206, "Partial Content", headers, std::move(body), true};
  };
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: the model file, served with `fault`
    Fault fault;
    std::uint64_t headerSize, fileSize;
  };
  // "Content-Length alone" gives a file size of 8, the length of the body, and "no size at all"
  // gives 0. The eight bytes 08 down to 01, read little-endian, give 0x0102030405060708.
  const Case cases[] = {
      {"total of Content-Range", partial("bytes 0-7/1048576", le64(100)), Fault::None, 100, 1048576},
      {"unit in any case, body longer than asked", partial("Bytes 0-7/9000", le64(100) + std::string(5000, 'x')),
       Fault::None, 100, 9000},
      {"Content-Length alone", partial("", le64(100)), Fault::None, 100, 8},
      {"no size at all", Reply{200, "OK", {}, le64(100), false}, Fault::None, 100, 0},
      {"little-endian length", partial("bytes 0-7/9", "\x08\x07\x06\x05\x04\x03\x02\x01"), Fault::None,
       0x0102030405060708, 9},
      {"range served", std::nullopt, Fault::None, 100, 358},
      {"range ignored: the whole file is read", std::nullopt, Fault::IgnoreRange, 100, 358},
      {"chunked 206", std::nullopt, Fault::Chunked, 100, 358},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with a fixed reply replaces the route. Otherwise the 358-byte model file is served
    // with the case's fault.
    if (c.reply) {
      server.reply("/hub/m", *c.reply);
    } else {
      server.serve("/hub/m", modelFile(100, 250), c.fault);
    }
    // Clears the request log, so the count below holds only this case's requests.
    server.clearLog();
    const Probe result = probe(hub("/m"), "");
    ASSERT_TRUE(result.info) << result.error;
    EXPECT_EQ(result.info->headerSize, c.headerSize);
    EXPECT_EQ(result.info->fileSize, c.fileSize);
    EXPECT_EQ(result.info->url, hub("/m"));
    // No redirect was involved, so the probe must print nothing.
    EXPECT_TRUE(result.lines.empty());
    const auto requests = server.requests();
    // Exactly one request: the probe asks once and does not retry.
    ASSERT_EQ(requests.size(), 1u);
    // The probe asks only for the 8-byte length prefix.
    EXPECT_EQ(requests[0].range(), "bytes=0-7");
  }
}

// An ETag is kept only if it has entity-tag syntax: a quoted string, optionally after an
// upper-case "W/", with no inner quote or space. Anything else is stored as "". A Last-Modified in
// the same answer is still kept.
TEST_F(DownloadProbe, KeepsOnlyAnETagThatIsAnEntityTag) {
  // An ETag that is no entity tag can neither go into If-Match nor be compared.
  const std::pair<std::string, std::string> cases[] = {
      {"\"v1\"", "\"v1\""}, {"W/\"v1\"", "W/\"v1\""}, {"\"\"", "\"\""}, {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"v1", ""}, {"w/\"v1\"", ""}, {"\"v\"1\"", ""}, {"\"", ""}, {"W/v1", ""}, {"\"v 1\"", ""},
      // Sent back with every request: a tag beyond 512 bytes counts as absent.
      {"\"" + std::string(510, 'a') + "\"", "\"" + std::string(510, 'a') + "\""},
      {"\"" + std::string(511, 'a') + "\"", ""},
  };
  // Each case serves a fresh reply with the ETag under test. The size and the length (77) do not
  // matter here.
  for (const auto& [sent, kept] : cases) {
    SCOPED_TRACE(sent);
    server.reply("/hub/m", {206, "Partial Content",
                            {{"Content-Range", "bytes 0-7/4242"}, {"ETag", sent}, {"Last-Modified", kMonday}},
                            le64(77), true});
    const Probe result = probe(hub("/m"), "");
    ASSERT_TRUE(result.info) << result.error;
    // The quoted 510-character tag makes 512 bytes and is kept; one more character makes 513 bytes
    // and is dropped.
    EXPECT_EQ(result.info->validators.etag, kept);
    EXPECT_EQ(result.info->validators.lastModified, kMonday);
  }
}

// A Last-Modified is kept only if it could be sent back unchanged in later requests: no tab, no
// non-ASCII byte, and at most 512 bytes, as the 512-byte value kept and the 513-byte value dropped
// show.
TEST_F(DownloadProbe, KeepsOnlyALastModifiedThatCanBeSentBack) {
  // A tab or another charset's byte would make every later request unsendable.
  const std::pair<std::string, std::string> cases[] = {
      {kMonday, kMonday},
      {"Mon,\t01 Jan 2024 10:00:00 GMT", ""},
      {"Mon, 01 Jan 2024 10:00:00 GMT\xC2\xA0", ""},
      {std::string(512, 'd'), std::string(512, 'd')},
      {std::string(513, 'd'), ""},
  };
  for (const auto& [sent, kept] : cases) {
    SCOPED_TRACE(sent);
    server.reply("/hub/m", {206, "Partial Content", {{"Content-Range", "bytes 0-7/4242"}, {"Last-Modified", sent}},
                            le64(77), true});
    const Probe result = probe(hub("/m"), "");
    ASSERT_TRUE(result.info) << result.error;
    EXPECT_EQ(result.info->validators.lastModified, kept);
  }
}

// The probe must throw for every answer it cannot take a header length and size from. A status
// error also prints one "[File 1] response status code" line; malformed answers print nothing.
TEST_F(DownloadProbe, RaisesForAnswersThatGiveNoUsableHeaderLength) {
  using Reply = RangeServer::Reply;
  struct Case {
    Reply reply;
    std::string error;  // expected text, or "" for any
    std::optional<std::string> line;
  };
  // An empty expected error accepts any text. An absent line means that nothing may be printed.
  // The 302 without a Location has nothing to follow and fails as a status.
  const Case cases[] = {
      {{206, "Partial Content", {{"Content-Range", "bytes 0-7/*"}}, le64(100), true},
       "Content-Range 'bytes 0-7/*' gives no total size", std::nullopt},
      {{206, "Partial Content", {{"Content-Range", "bytes 0-7/"}}, le64(100), true}, "", std::nullopt},
      {{206, "Partial Content", {{"Content-Range", "bytes 0-7/12x"}}, le64(100), true}, "", std::nullopt},
      {{206, "Partial Content", {{"Content-Range", "bytes 0-7/18446744073709551616"}}, le64(100), true}, "", std::nullopt},
      {{206, "Partial Content", {{"Content-Range", "bytes 0-7/5000/9"}}, le64(100), true},
       "Invalid Content-Range: 'bytes 0-7/5000/9'", std::nullopt},
      {{206, "Partial Content", {{"Content-Range", "bytes 0-7"}}, le64(100), true}, "Invalid Content-Range: 'bytes 0-7'",
       std::nullopt},
      {{206, "Partial Content", {{"Content-Range", "bytes 100-107/358"}}, le64(100), true},
       "206 answer for bytes 100-107 instead of the bytes 0-7 asked for", std::nullopt},
      {{206, "Partial Content", {{"Content-Range", "bytes 0-7/358"}, {"Content-Encoding", "gzip"}}, le64(100), true},
       "The answer is content-coded ('gzip'), so its bytes are not the file's", std::nullopt},
      {{206, "Partial Content", {}, "1234567", true}, "Response too short for header size", std::nullopt},
      {{200, "OK", {}, "", true}, "Response too short for header size", std::nullopt},
      {{302, "Found", {}, "", true}, "", std::nullopt},  // no Location
      {{301, "Moved Permanently", {{"Location", "/elsewhere"}}, "", true}, "Failed to fetch info: Moved Permanently",
       "[File 1] response status code: 301"},
      {{303, "See Other", {{"Location", "/elsewhere"}}, "", true}, "Failed to fetch info: See Other",
       "[File 1] response status code: 303"},
      {{308, "Permanent Redirect", {{"Location", "/elsewhere"}}, "", true}, "Failed to fetch info: Permanent Redirect",
       "[File 1] response status code: 308"},
      {{416, "Range Not Satisfiable", {}, "", true}, "Failed to fetch info: Range Not Satisfiable",
       "[File 1] response status code: 416"},
      {{404, "", {}, "gone", true}, "Failed to fetch info: ", "[File 1] response status code: 404"},
      {{503, "Busy Now", {}, "later", true}, "Failed to fetch info: Busy Now", "[File 1] response status code: 503"},
      // What the server said of a refusal goes into the line and the error.
      {{403, "Forbidden", {}, test::s3ErrorDocument("AccessDenied", "Access Denied"), true},
       "Failed to fetch info: Forbidden (AccessDenied: Access Denied)",
       "[File 1] response status code: 403 (AccessDenied: Access Denied)"},
      {{401, "Unauthorized", {{"X-Error-Code", "RepoNotFound"}, {"X-Error-Message", "Repository not found"}}, "", true},
       "Failed to fetch info: Unauthorized (RepoNotFound: Repository not found)",
       "[File 1] response status code: 401 (RepoNotFound: Repository not found)"},
      {{404, "Not Found", {}, R"({"error":"Entry not found"})", true}, "Failed to fetch info: Not Found (Entry not found)",
       "[File 1] response status code: 404 (Entry not found)"},
  };
  for (const Case& c : cases) {
    // The first header's value names the case in the trace, and it is empty for replies without
    // headers. For most cases this is the Content-Range.
    const std::string range = c.reply.headers.empty() ? "" : c.reply.headers[0].second;
    SCOPED_TRACE(std::to_string(c.reply.status) + " " + range);
    server.reply("/hub/m", c.reply);
    // Clears the log so that the count of 1 below covers only this case.
    server.clearLog();
    const Probe result = probe(hub("/m"), "");
    EXPECT_FALSE(result.info);
    EXPECT_FALSE(result.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(result.error, c.error);
    }
    if (c.line) {
      EXPECT_EQ(result.lines, std::vector<std::string>{*c.line});
    } else {
      EXPECT_TRUE(result.lines.empty());
    }
    // One request in every case: 301, 303 and 308 are refused rather than followed, even with a
    // Location.
    EXPECT_EQ(server.requests().size(), 1u) << "not followed";
  }
}

// A 302 or 307 is followed once, and the second request goes without the Authorization header. The
// URL, the size and the validators are all taken from the answer that carried the bytes.
TEST_F(DownloadProbe, FollowsOneRedirectWithoutTheToken) {
  for (const int status : {302, 307}) {
    SCOPED_TRACE(status);
    // The location lies under the hub too: only the redirect keeps the token off.
    const std::string location = hub("/cdn/" + std::string(80 - hub("/cdn/").size(), 'x'));
    // Confirms the padding arithmetic, since a hub URL shorter than 80 characters is what makes
    // the cut visible.
    ASSERT_EQ(location.size(), 80u);
    // The validators are those of the answer with the bytes, not of the redirect.
    server.reply("/hub/org/model/resolve/main/model.safetensors",
                 {status, "Moved", {{"Location", location}, {"ETag", "\"hub\""}}, "", true});
    // The server routes by path, so the base is stripped from the full location to register the
    // second reply.
    server.reply(location.substr(server.base().size()),
                 {206, "Partial Content", {{"Content-Range", "bytes 0-7/4242"}, {"ETag", "W/\"cdn\""}}, le64(77), true});
    server.clearLog();

    const std::string url = hub("/org/model/resolve/main/model.safetensors");
    const Probe result = probe(url, "secret");
    ASSERT_TRUE(result.info) << result.error;
    EXPECT_EQ(result.info->url, location);
    EXPECT_EQ(result.info->headerSize, 77u);
    EXPECT_EQ(result.info->fileSize, 4242u);
    EXPECT_EQ(result.info->validators.etag, "W/\"cdn\"");
    // Empty because the answer carrying the bytes had no Last-Modified, and the redirect's headers
    // are not used.
    EXPECT_EQ(result.info->validators.lastModified, "");
    // The first 50 bytes, then the line's own "...", no second mark.
    EXPECT_EQ(result.lines,
              std::vector<std::string>{"[File 1] Redirected to CDN: " + location.substr(0, 50) + "..."});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first request goes to a hub URL with a token, so it carries the bearer token.
    EXPECT_EQ(requests[0].authorization(), "Bearer secret");
    EXPECT_EQ(requests[1].target, location.substr(server.base().size()));
    EXPECT_EQ(requests[1].range(), "bytes=0-7");
    // The redirected request carries no Authorization, even though its location also lies under
    // the hub.
    EXPECT_FALSE(requests[1].authorization());
  }
}

// A second redirect is reported but not followed. The result keeps the last location, with header
// size and file size 0, because no answer with bytes arrived.
TEST_F(DownloadProbe, StopsAfterTheSecondRequestOrAtALocationEqualToTheUrl) {
  // Two redirects: two lines, no third request, no size.
  server.redirect("/hub/a", 302, hub("/b"));
  server.redirect("/hub/b", 302, hub("/c"));
  server.serve("/hub/c", modelFile(100, 10));
  Probe result = probe(hub("/a"), "secret");
  ASSERT_TRUE(result.info) << result.error;
  EXPECT_EQ(result.info->url, hub("/c"));
  // Zero because no 206 or 200 answer with the length prefix was read.
  EXPECT_EQ(result.info->headerSize, 0u);
  EXPECT_EQ(result.info->fileSize, 0u);
  // The "..." is appended even when the URL is shorter than 50 characters.
  EXPECT_EQ(result.lines, (std::vector<std::string>{"[File 1] Redirected to CDN: " + hub("/b") + "...",
                                                    "[File 1] Redirected to CDN: " + hub("/c") + "..."}));
  EXPECT_EQ(server.requests().size(), 2u);
  // /hub/c was never asked, although it is served, which shows the probe stops after two requests.
  EXPECT_TRUE(server.requestsFor("/hub/c").empty());

  // A location equal to the URL: one line, one request.
  server.clearLog();
  // A Location equal to the requested URL is reported once and not requested again.
  server.redirect("/hub/self", 302, hub("/self"));
  result = probe(hub("/self"), "secret");
  ASSERT_TRUE(result.info) << result.error;
  EXPECT_EQ(result.info->url, hub("/self"));
  EXPECT_EQ(result.info->headerSize, 0u);
  EXPECT_EQ(result.info->fileSize, 0u);
  EXPECT_EQ(result.lines, std::vector<std::string>{"[File 1] Redirected to CDN: " + hub("/self") + "..."});
  EXPECT_EQ(server.requests().size(), 1u);
}

// The token rule, for the probe and the header fetch alike.
struct TokenCase {
  const char* name;
  std::string path;  // on the test server
  std::string token;
  std::optional<std::string> authorization;
};
// The hub is the /hub path set through HF_ENDPOINT, so "/hubby" shares its prefix but lies outside
// it. A token is sent only for a hub URL with a non-empty token.
std::vector<TokenCase> tokenCases() {
  return {
      {"hub URL with a token", "/hub/org/m/resolve/main/a.safetensors", "secret", "Bearer secret"},
      {"hub URL without a token", "/hub/org/m/resolve/main/a.safetensors", "", std::nullopt},
      {"URL outside the hub", "/bucket/a.safetensors", "secret", std::nullopt},
      {"prefix of the hub without a slash", "/hubby/a.safetensors", "secret", std::nullopt},
  };
}

// Each path is served fresh and the log cleared, so the single request checked is the probe of
// this case.
TEST_F(DownloadProbe, SendsTheTokenOnlyToHubUrls) {
  for (const TokenCase& c : tokenCases()) {
    SCOPED_TRACE(c.name);
    server.serve(c.path, modelFile(100, 10));
    server.clearLog();
    const Probe result = probe(server.url(c.path), c.token);
    ASSERT_TRUE(result.info) << result.error;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].authorization(), c.authorization);
  }
}

// ----------------------------------------------------------- header fetch

struct Header {
  // The header text on success, or empty when fetchHeader threw.
  std::optional<std::string> text;
  // The text of the exception that fetchHeader threw.
  std::string error;
};

// `fileSize`: what the probe found; modelFile(100, 250) is 358 bytes.
Header header(const std::string& url, std::uint64_t headerSize, const std::string& token,
              std::uint64_t fileSize = 358) {
  Header result;
  test::runTask([&]() -> rt::Task<void> {
    rt::HttpClient client(co_await boost::asio::this_coro::executor, test::sharedHttpSettings());
    try {
      const Validators none;  // named: g++ 12 mishandles a prvalue class argument of a coroutine
      result.text = co_await fetchHeader(client, url, headerSize, fileSize, token, none);
    } catch (const std::exception& e) {
      result.error = e.what();
    }
  });
  return result;
}

using DownloadHeader = HubTest;

// For a header length of 100, the request asks for bytes 8-107, directly after the prefix. A
// chunked 206 must yield the same 100 bytes.
TEST_F(DownloadHeader, AsksForTheHeaderBytesAndKeepsNoMore) {
  const std::string file = modelFile(100, 250);
  server.serve("/hub/m", file);
  Header result = header(hub("/m"), 100, "");
  EXPECT_EQ(result.text, headerText(100, 250));
  server.serve("/hub/chunked", file, Fault::Chunked);
  result = header(hub("/chunked"), 100, "");
  EXPECT_EQ(result.text, headerText(100, 250));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Only the first request's range is pinned. The second is a chunked answer to the same kind of
  // request.
  EXPECT_EQ(requests[0].range(), "bytes=8-107");
}

// The header fetch refuses any answer that is not exactly the asked range of this file: a longer
// or shorter body, another range, a missing or malformed Content-Range, a content coding, or a
// total that differs from the probe's.
TEST_F(DownloadHeader, RaisesForAnAnswerThatIsNotExactlyTheHeader) {
  using Reply = RangeServer::Reply;
  const std::string file = modelFile(100, 250);
  struct Case {
    const char* name;
    std::function<void(RangeServer&)> setup;
    std::uint64_t headerSize;
    std::string error;
  };
  // Each helper returns a setup for the route. `served` serves the model file with a fault, and
  // `fixed` installs a fixed reply. The captured `file` outlives the cases.
  const auto served = [&](Fault fault) { return [&file, fault](RangeServer& s) { s.serve("/hub/m", file, fault); }; };
  const auto fixed = [](Reply reply) { return [reply](RangeServer& s) { s.reply("/hub/m", reply); }; };
  const Case cases[] = {
      // headerSize 0 asks for bytes=8-7, which the server ignores.
      {"range ignored", served(Fault::IgnoreRange), 100, "The header answer is longer than the 100 bytes asked for"},
      {"length prefix 0", served(Fault::None), 0, "The header answer is longer than the 0 bytes asked for"},
      {"longer than the range", served(Fault::LongBody), 100, "The header answer is longer than the 100 bytes asked for"},
      {"shorter than the range", served(Fault::ShortBody), 100, "The header answer ended after 50 of 100 bytes"},
      {"another range", fixed({206, "Partial Content", {{"Content-Range", "bytes 0-99/358"}}, file.substr(0, 100)}), 100,
       "206 answer for bytes 0-99 instead of the bytes 8-107 asked for"},
      {"206 without Content-Range", fixed({206, "Partial Content", {}, file.substr(8, 100)}), 100,
       "206 answer without Content-Range, so its bytes cannot be placed"},
      {"content-coded 206",
       fixed({206, "Partial Content", {{"Content-Range", "bytes 8-107/358"}, {"Content-Encoding", "gzip"}}, "x"}), 100,
       "The answer is content-coded ('gzip'), so its bytes are not the file's"},
      {"content-coded 200", fixed({200, "OK", {{"Content-Encoding", "deflate"}}, "x"}), 100,
       "The answer is content-coded ('deflate'), so its bytes are not the file's"},
      // The probe found 358 bytes: an answer for a file of another size is not this file's.
      {"a larger total than the probe's",
       fixed({206, "Partial Content", {{"Content-Range", "bytes 8-107/1125899906842624"}}, file.substr(8, 100)}), 100,
       "206 answer for a file of 1125899906842624 bytes, but the probe found 358"},
      {"a smaller total than the probe's",
       fixed({206, "Partial Content", {{"Content-Range", "bytes 8-107/357"}}, file.substr(8, 100)}), 100,
       "206 answer for a file of 357 bytes, but the probe found 358"},
      {"no total", fixed({206, "Partial Content", {{"Content-Range", "bytes 8-107/*"}}, file.substr(8, 100)}), 100,
       "206 answer for a file of unknown bytes, but the probe found 358"},
  };
  // Each case replaces the route and asks for the header at `c.headerSize` with the default size
  // of 358.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(server);
    const Header result = header(hub("/m"), c.headerSize, "");
    EXPECT_FALSE(result.text);
    EXPECT_EQ(result.error, c.error);
  }
}

// Every status other than 200 and 206 fails the header fetch with its code and an excerpt of the
// reason. It is not followed, and it prints nothing.
TEST_F(DownloadHeader, RaisesForAnyStatusButTwoHundredAndTwoHundredSix) {
  struct Case {
    int status;
    std::string reason, error;
    // The default body is plain text, which yields no error detail.
    std::string body = "body";
    Headers headers = {};
  };
  // The code is named, also when the status line has no reason phrase.
  for (const Case& c : {Case{404, "Not Found", "404 Not Found"}, Case{302, "Found", "302 Found"},
                        Case{416, "Range Not Satisfiable", "416 Range Not Satisfiable"}, Case{416, "", "416"},
                        Case{500, "", "500"},
                        // A server's reason phrase is shown as an excerpt: cut, odd bytes masked.
                        Case{500, std::string(100, 'x') + "\xff", "500 " + std::string(64, 'x') + "..."},
                        Case{500, "Bad \xff", "500 Bad ?"},
                        // What the server said of a refusal follows; of S3's echo of the request, nothing.
                        Case{403, "Forbidden",
                             "403 Forbidden (SignatureDoesNotMatch: The request signature we calculated does not match "
                             "the signature you provided. Check your key and signing method.)",
                             test::signatureDoesNotMatchDocument()},
                        Case{401, "Unauthorized", "401 Unauthorized (RepoNotFound: Repository not found)", "",
                             {{"X-Error-Code", "RepoNotFound"}, {"X-Error-Message", "Repository not found"}}}}) {
    SCOPED_TRACE(c.status);
    // Adds a Location to each reply, so the 302 case shows that the header fetch does not follow
    // redirects.
    Headers headers = c.headers;
    headers.emplace_back("Location", hub("/x"));
    server.reply("/hub/m", {c.status, c.reason, headers, c.body, true});
    OutputCapture output;
    const Header result = header(hub("/m"), 100, "");
    const auto lines = output.infoLines();  // the capture ends before a failure is reported
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(output.errorLines().empty());
    // No text comes back for a failed fetch.
    EXPECT_FALSE(result.text);
    // Every error starts with the same prefix, which is followed by the status code and its
    // excerpt.
    EXPECT_EQ(result.error, "Failed to fetch JSON header: " + c.error);
  }
}

// 118 is the size of modelFile(100, 10), 8 + 100 + 10, so the total in the header answer matches.
TEST_F(DownloadHeader, SendsTheTokenOnlyToHubUrls) {
  for (const TokenCase& c : tokenCases()) {
    SCOPED_TRACE(c.name);
    server.serve(c.path, modelFile(100, 10));
    server.clearLog();
    const Header result = header(server.url(c.path), 100, c.token, 118);
    ASSERT_TRUE(result.text) << result.error;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].authorization(), c.authorization);
  }
}

// ---------------------------------------------------------- chunk workers

struct WorkerRun {
  // One completion per task, in the order taken from the completion channel.
  std::vector<ChunkCompletion> completions;
  // Read right after each completion, so a non-zero count shows that the chunk's broadcast was
  // already queued.
  std::vector<std::size_t> queuedAtCompletion;  // messages in the consumer's channel then
  // The error messages the worker printed.
  std::vector<std::string> errors;
};

// Queues `tasks`, closes the task channel and lets one worker serve them.
WorkerRun runWorker(std::vector<ChunkDownloadTask> tasks, RecordingConsumer* consumer) {
  WorkerRun run;
  // A single completion channel is shared by every task, which is how the runner learns that each
  // chunk is done.
  auto completions = CompletionChannel::make(kChannelCapacity);
  auto channel = TaskChannel::make(kChannelCapacity);
  for (auto& task : tasks) {
    task.completionChannel = completions;
    // Tasks are queued before the worker exists, so it finds them all waiting.
    channel->putBlocking(task);
  }
  channel->close();  // queued tasks are still served
  OutputCapture output;
  {
    // A single worker on a single-thread pool serves the tasks one after another, in queue order.
    rt::WorkerPool pool(1);
    const rt::TaskHandle worker = rt::spawn(pool.executor(), chunkDownloaderWorkerProc(channel));
    // Takes exactly one completion per task and samples the consumer's channel at that moment. The
    // consumer is null when there is no bus, and then 0 is recorded.
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      run.completions.push_back(completions->takeBlocking());
      run.queuedAtCompletion.push_back(consumer ? consumer->channel().size() : 0);
    }
    // Returns once the worker has drained the closed channel and ended.
    worker.joinBlocking();
  }
  // Read after the pool's scope has ended, so every line the worker printed is in.
  run.errors = output.errorMessages();
  // A chunk worker reports only errors and never prints info lines.
  EXPECT_TRUE(output.infoLines().empty());
  return run;
}

class DownloadWorker : public HubTest {
 protected:
  // Chunk 1 of a file with header 100, data 250 and chunks of 100: bytes 208-307.
  ChunkDownloadTask chunkTask(const std::string& url, ChunkEventBus* bus) {
    // The file id 3 shows up in every error line as "[File 3 | Task 1]".
    ChunkDownloadTask task;
    task.fileId = 3;
    task.url = url;
    task.startByte = 208;
    task.endByte = 307;
    task.chunkIndex = 1;
    // 358, the size the probe would have found. A 206 whose total differs is refused.
    task.fileSize = file.size();
    task.settings = settings;
    // The data region starts at file byte 108, so file bytes 208-307 belong at offset 100 of
    // `memory`.
    task.destination = memory.data() + 100;
    task.eventBus = bus;
    return task;
  }

  // The 358-byte model file. Its bytes 208-307 are the chunk's expected content.
  const std::string file = modelFile(100, 250);
  // Filled with 0xEE, a value the chunk's bytes are checked against, so any byte written outside
  // the slice shows.
  std::vector<std::byte> memory = std::vector<std::byte>(250, std::byte{0xEE});
};

// A 206 for exactly the asked range lands in its 100-byte slice. It is broadcast to the consumers
// before the completion is signalled. Any refusal or failure yields an unsuccessful completion
// with no bytes counted and exactly one error line.
TEST_F(DownloadWorker, StoresA206AnswerAndBroadcastsItBeforeTheCompletion) {
  using Reply = RangeServer::Reply;
  struct Case {
    const char* name;
    std::function<std::string(RangeServer&, const std::string& file)> setup;  // gives the URL
    bool withBus = true;
    struct {
      std::uint64_t bytesReceived;
      bool success;
    } completion;  // the completion's counts; its fileChanged is checked against errorLine
    bool storesChunk;       // the 100 bytes are in place
    std::string errorLine;  // expected error line, or its beginning when it ends with ": "
    // A null value keeps the fixture's settings. The stall cases set a 200 ms read timeout.
    std::shared_ptr<const rt::HttpSettings> settings = nullptr;
    bool refusedBeforeTheBody = false;
    // Set as the task's validators. "\"v1\"" lets the cases with another ETag or a 412 be judged
    // as a change of version.
    Validators probed = {};  // the version the task must get
    // No body byte was read: the chunk's slice keeps its old bytes.
    bool sliceUntouched() const {
      // Failures that print "failed with status" or "Task 1 exception" came before any body byte.
      // A refusal before the body is marked by refusedBeforeTheBody. "error: " lines from a body
      // cut short may have written part of the slice.
      return refusedBeforeTheBody || (!errorLine.empty() && errorLine.find("error: ") == std::string::npos);
    }
  };
  // Serves the model file with the fault applied to the request for the range starting at 208,
  // which is this chunk's request.
  const auto at = [](std::string path, Fault fault) {
    return [path, fault](RangeServer& s, const std::string& f) {
      s.serve(path, f, fault, 208);
      return s.url(path);
    };
  };
  // Any status with a 100-byte body of 'z', so that no bytes can be mistaken for the file's.
  const auto fixed = [](std::string path, int status, std::string reason) {
    return [path, status, reason](RangeServer& s, const std::string&) {
      s.reply(path, Reply{status, reason, {}, std::string(100, 'z'), true});
      return s.url(path);
    };
  };
  // Serves an arbitrary reply. The stalled refusal also uses this to add its fault.
  const auto refused = [](std::string path, Reply reply) {
    return [path, reply](RangeServer& s, const std::string&) {
      s.reply(path, reply);
      return s.url(path);
    };
  };
  // A 206 whose bytes are not the range asked for (208-307) is refused unread.
  const auto partial = [](std::string path, Headers headers) {
    return [path, headers](RangeServer& s, const std::string& f) {
      s.reply(path, Reply{206, "Partial Content", headers, f.substr(208, 100), true});
      return s.url(path);
    };
  };
  const Case cases[] = {
      {"exact range", at("/ok", Fault::None), true, {100, true}, true, ""},
      {"exact range, identity coding", partial("/identity", {{"Content-Range", "bytes 208-307/358"}, {"Content-Encoding", "identity"}}),
       true, {100, true}, true, ""},
      // The probe found 358 bytes; a chunk of a file of another size is not this file's.
      {"206 for a file of another size", partial("/resized", {{"Content-Range", "bytes 208-307/1125899906842624"}}), true,
       {0, false}, false, "[File 3 | Task 1] error: 206 answer for a file of 1125899906842624 bytes, but the probe found 358",
       nullptr, true},
      {"206 for a file of unknown size", partial("/unsized", {{"Content-Range", "bytes 208-307/*"}}), true, {0, false},
       false, "[File 3 | Task 1] error: 206 answer for a file of unknown bytes, but the probe found 358", nullptr, true},
      {"206 for another range", partial("/other", {{"Content-Range", "bytes 108-207/358"}}), true, {0, false}, false,
       "[File 3 | Task 1] error: 206 answer for bytes 108-207 instead of the bytes 208-307 asked for", nullptr, true},
      {"206 for a longer range", partial("/longer", {{"Content-Range", "bytes 208-357/358"}}), true, {0, false}, false,
       "[File 3 | Task 1] error: 206 answer for bytes 208-357 instead of the bytes 208-307 asked for", nullptr, true},
      {"206 without Content-Range", partial("/bare", {}), true, {0, false}, false,
       "[File 3 | Task 1] error: 206 answer without Content-Range, so its bytes cannot be placed", nullptr, true},
      {"206 with a malformed Content-Range", partial("/malformed", {{"Content-Range", "bytes 208-307"}}), true, {0, false},
       false, "[File 3 | Task 1] error: Invalid Content-Range: 'bytes 208-307'", nullptr, true},
      {"content-coded 206", partial("/coded", {{"Content-Range", "bytes 208-307/358"}, {"Content-Encoding", "gzip"}}), true,
       {0, false}, false, "[File 3 | Task 1] error: The answer is content-coded ('gzip'), so its bytes are not the file's",
       nullptr, true},
      {"body longer than the range", at("/long", Fault::LongBody), true, {100, true}, true, ""},
      {"chunked body", at("/chunked", Fault::Chunked), true, {100, true}, true, ""},
      {"without a bus", at("/nobus", Fault::None), false, {100, true}, true, ""},
      // Every failed chunk leaves its line, a body that ends early too.
      {"body shorter than the range", at("/short", Fault::ShortBody), true, {0, false}, false,
       "[File 3 | Task 1] error: the answer ended after 50 of 100 bytes"},
      {"empty 206",
       [](RangeServer& s, const std::string&) {
         // A 206 with the right Content-Range but no body, which must fail as an answer ending
         // after 0 of 100 bytes.
         s.reply("/empty", Reply{206, "Partial Content", {{"Content-Range", "bytes 208-307/358"}}, "", true});
         return s.url("/empty");
       },
       true, {0, false}, false, "[File 3 | Task 1] error: the answer ended after 0 of 100 bytes"},
      // Another version of the file: refused unread, and the completion says why for the file's line.
      {"206 of another version", partial("/v2", {{"Content-Range", "bytes 208-307/358"}, {"ETag", "\"v2\""}}), true,
       {0, false}, false,
       "[File 3 | Task 1] error: the file changed on the server during the download (ETag \"v1\" then \"v2\")",
       nullptr, true, {"\"v1\"", ""}},
      {"412 to If-Match", fixed("/412", 412, "Precondition Failed"), true, {0, false}, false,
       "[File 3 | Task 1] error: the file changed on the server during the download "
       "(the server answered 412 Precondition Failed to If-Match \"v1\")",
       nullptr, true, {"\"v1\"", ""}},
      {"range ignored", at("/whole", Fault::IgnoreRange), true, {0, false}, false,
       "[File 3 | Task 1] failed with status 200"},
      {"404", fixed("/missing", 404, "Not Found"), true, {0, false}, false, "[File 3 | Task 1] failed with status 404"},
      {"416", fixed("/416", 416, "Range Not Satisfiable"), true, {0, false}, false,
       "[File 3 | Task 1] failed with status 416"},
      {"503", fixed("/503", 503, "Unavailable"), true, {0, false}, false, "[File 3 | Task 1] failed with status 503"},
      // What the server said of a refusal follows the status.
      {"403 with S3's error document",
       refused("/expired", {403, "Forbidden", {}, test::s3ErrorDocument("AccessDenied", "Request has expired")}), true,
       {0, false}, false, "[File 3 | Task 1] failed with status 403 (AccessDenied: Request has expired)"},
      {"401 with the hub's error headers",
       refused("/gated", {401, "Unauthorized",
                          {{"X-Error-Code", "GatedRepo"}, {"X-Error-Message", "Access to model o/n is restricted."}},
                          R"({"error":"Access to model o/n is restricted."})"}),
       true, {0, false}, false, "[File 3 | Task 1] failed with status 401 (GatedRepo: Access to model o/n is restricted.)"},
      {"403 whose body stalls",
       refused("/stalled-refusal", {403, "Forbidden", {}, test::s3ErrorDocument("AccessDenied", "Access Denied"), true,
                                    Fault::StallBody}),
       true, {0, false}, false, "[File 3 | Task 1] failed with status 403", rt::HttpSettings::create(5s, 200ms)},
      {"connection closed mid-body", at("/cut", Fault::CloseMidBody), true, {0, false}, false,
       "[File 3 | Task 1] error: "},
      {"connection reset mid-body", at("/reset", Fault::ResetMidBody), true, {0, false}, false,
       "[File 3 | Task 1] error: "},
      {"body stalls past the read timeout", at("/stall", Fault::StallBody), true, {0, false}, false,
       "[File 3 | Task 1] error: ", rt::HttpSettings::create(5s, 200ms)},
      {"header stalls past the read timeout", at("/stall-header", Fault::StallHeader), true, {0, false}, false,
       "Task 1 exception: ", rt::HttpSettings::create(5s, 200ms)},
      {"connection refused",
       [](RangeServer&, const std::string&) { return "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/m"; },
       true, {0, false}, false, "Task 1 exception: "},
  };
  // The same route names are reused across tests, so each case serves its own distinct path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the 0xEE fill, so each case starts from an untouched buffer.
    std::fill(memory.begin(), memory.end(), std::byte{0xEE});
    // A fresh consumer per case, so its channel holds only this case's broadcast.
    auto consumer = std::make_shared<RecordingConsumer>();
    ChunkEventBus bus(SignalChannel::make(1));
    bus.registerConsumer(consumer);
    // The case's setup installs the route and returns the URL. Without a bus the task gets null
    // and nothing is broadcast.
    ChunkDownloadTask task = chunkTask(c.setup(server, file), c.withBus ? &bus : nullptr);
    if (c.settings) task.settings = c.settings;
    task.validators = c.probed;

    const WorkerRun run = runWorker({task}, consumer.get());
    ASSERT_EQ(run.completions.size(), 1u);
    EXPECT_EQ(run.completions[0].bytesReceived, c.completion.bytesReceived);
    EXPECT_EQ(run.completions[0].success, c.completion.success);
    const bool changed = c.errorLine.find("the file changed") != std::string::npos;
    // fileChanged carries the message from "the file changed" onward, and is empty for every other
    // outcome.
    EXPECT_EQ(run.completions[0].fileChanged, changed ? c.errorLine.substr(c.errorLine.find("the file changed")) : "");

    // The buffer viewed as text, so that its slices can be compared with the file's bytes.
    const std::string stored(reinterpret_cast<const char*>(memory.data()), memory.size());
    // Bytes 0-99 lie before the chunk's slice and must keep the 0xEE fill.
    EXPECT_EQ(stored.substr(0, 100), std::string(100, '\xEE')) << "wrote before its slice";
    // Bytes 200-249 lie after the slice of 100 bytes at offset 100 and must keep the fill.
    EXPECT_EQ(stored.substr(200), std::string(50, '\xEE')) << "wrote past its slice";
    if (c.storesChunk) {
      EXPECT_EQ(stored.substr(100, 100), file.substr(208, 100));
    }
    if (c.sliceUntouched()) {
      EXPECT_EQ(stored.substr(100, 100), std::string(100, '\xEE'));
    }

    // A broadcast happens only for a successful chunk with a bus. A count of 1 when the completion
    // arrived proves that the broadcast came first.
    const bool broadcast = c.completion.success && c.withBus;
    EXPECT_EQ(run.queuedAtCompletion[0], broadcast ? 1u : 0u) << "broadcast before the completion";
    if (broadcast) {
      ChunkCompleteMessage message;
      ASSERT_TRUE(consumer->channel().tryTakeBlocking(message));
      EXPECT_EQ(message.fileId, 3);
      // The message points into the task's destination rather than to a copy. Its offset is the
      // file offset 208, not the offset in the buffer.
      EXPECT_EQ(message.data, task.destination);
      EXPECT_EQ(message.offset, 208u);
      EXPECT_EQ(message.length, 100u);
    }
    if (c.errorLine.empty()) {
      EXPECT_TRUE(run.errors.empty()) << run.errors[0];
    } else {
      ASSERT_EQ(run.errors.size(), 1u);
      // A line that ends in ": " has a system-dependent message after it, so only its start is
      // pinned and some text must follow.
      if (c.errorLine.ends_with(": ")) {
        EXPECT_TRUE(run.errors[0].starts_with(c.errorLine)) << run.errors[0];
        EXPECT_GT(run.errors[0].size(), c.errorLine.size()) << "the error's message";
      } else {
        EXPECT_EQ(run.errors[0], c.errorLine);
      }
    }
  }
}

// Queues four chunks on one worker. Each is stored and broadcast before its completion, and all go
// over a single kept-alive connection. The surplus after chunk 208 must be dropped without
// disturbing the following request on the same connection.
TEST_F(DownloadWorker, ServesEveryQueuedTaskOnOneKeptConnectionThenEnds) {
  // Header 100 and data 301 with chunks of 100: the last chunk is one byte.
  const std::string model = modelFile(100, 301);
  // The surplus bytes after the chunk starting at 208 sit on the same connection that the next
  // request uses.
  server.serve("/hub/m", model, Fault::LongBody, 208);  // a surplus to drop on the way
  std::vector<std::byte> buffer(301, std::byte{0});
  auto consumer = std::make_shared<RecordingConsumer>();
  ChunkEventBus bus(SignalChannel::make(1));
  bus.registerConsumer(consumer);
  std::vector<ChunkDownloadTask> tasks;
  // The chunks start at 108, 208, 308 and 408. The file is 409 bytes, so the last chunk ends at
  // min(408, 507) = 408 and is a single byte.
  for (std::uint64_t i = 0; i < 4; ++i) {
    ChunkDownloadTask task;
    task.fileId = 1;
    task.url = hub("/m");
    task.chunkIndex = i;
    task.startByte = 108 + i * 100;
    task.endByte = std::min<std::uint64_t>(model.size() - 1, task.startByte + 99);
    task.fileSize = model.size();
    task.settings = settings;
    task.authToken = "secret";
    // Chunk i lands at i * 100 in the 301-byte buffer, matching its file offset minus 108.
    task.destination = buffer.data() + i * 100;
    task.eventBus = &bus;
    tasks.push_back(task);
  }
  ASSERT_EQ(tasks[3].startByte, tasks[3].endByte);

  const WorkerRun run = runWorker(tasks, consumer.get());
  ASSERT_EQ(run.completions.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(run.completions[i].success);
    EXPECT_EQ(run.completions[i].bytesReceived, i == 3 ? 1u : 100u);
    // This consumer does not drain its channel, so messages pile up. Before completion i at least
    // i + 1 broadcasts must already be queued.
    EXPECT_GE(run.queuedAtCompletion[i], i + 1) << "broadcast before the completion";
  }
  EXPECT_TRUE(run.errors.empty());
  // The four slices together must reproduce the file's data region exactly.
  EXPECT_EQ(std::memcmp(buffer.data(), model.data() + 108, 301), 0);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const char* ranges[] = {"bytes=108-207", "bytes=208-307", "bytes=308-407", "bytes=408-408"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].range(), ranges[i]);
    EXPECT_EQ(requests[i].header("Connection"), "keep-alive");
    EXPECT_EQ(requests[i].authorization(), "Bearer secret");
    // No Accept-Encoding header is sent, so the server has no reason to code the body.
    EXPECT_FALSE(requests[i].header("Accept-Encoding")) << "a coded body would break the range";
    // Every request uses the first request's connection, so the keep-alive was honoured across all
    // four chunks.
    EXPECT_EQ(requests[i].connection, requests[0].connection) << "a new connection per chunk";
  }
}

// When the completion channel is already closed, the chunk is still downloaded. The failed signal
// is reported as an error line, and the worker still ends.
TEST_F(DownloadWorker, ReportsACompletionThatCannotBeSignalled) {
  server.serve("/hub/m", file);
  auto completions = CompletionChannel::make(kChannelCapacity);
  // Closed before the worker runs, so its send of the completion fails.
  completions->close();
  auto channel = TaskChannel::make(kChannelCapacity);
  ChunkDownloadTask task = chunkTask(hub("/m"), nullptr);
  task.completionChannel = completions;
  channel->putBlocking(task);
  channel->close();
  OutputCapture output;
  {
    rt::WorkerPool pool(1);
    // Joining proves that the worker ends despite the failed send.
    rt::spawn(pool.executor(), chunkDownloaderWorkerProc(channel)).joinBlocking();
  }
  EXPECT_EQ(output.errorMessages(),
            std::vector<std::string>{"Failed to signal completion for Task 1: Sending on closed channel."});
}

// --------------------------------------------------------- file downloads

struct FileRun {
  // The info lines printed while the file downloaded.
  std::vector<std::string> info;
  // The error messages printed while the file downloaded.
  std::vector<std::string> errors;
  // What the downloader reported from tasksSpawned(): 1 after a successful download, 0 when the
  // file failed before its chunks.
  std::int32_t tasksSpawned = 0;
  bool complete = false;
  // The bytes that the downloader counted for this file.
  std::uint64_t bytes = 0;
  // The shared counter passed in as a pointer, which the downloader adds its bytes to.
  std::uint64_t globalBytes = 0;
  bool hadBuffer = false;
  // Copied before the buffer is freed, so the test can read it afterwards.
  std::string buffer;  // the data region as it ended up, when there was a buffer
  // The buffer's address, kept after freeing so it can be compared with message pointers and the
  // "Allocated" line.
  std::uintptr_t bufferAddress = 0;
  // Sorted by offset because the chunks complete in any order across the workers.
  std::vector<RecordingConsumer::Received> received;  // sorted by offset
  // The files that the consumers were told of, with their header text and the count of messages
  // before them.
  std::vector<RecordingConsumer::InitializedFile> files;
};

class DownloadFile : public HubTest {
 protected:
  // One file through FileDownloader with `workers` chunk workers on a pool.
  FileRun download(const std::string& url, const std::string& token, std::uint64_t chunkSize,
                   std::uint64_t dataSize, bool withBus = true, unsigned workers = 3) {
    FileRun run;
    // A draining consumer, so broadcasts do not pile up in its channel while many chunks are in
    // flight.
    auto consumer = std::make_shared<RecordingConsumer>(RecordingConsumer::Mode::Drain);
    ChunkEventBus bus(SignalChannel::make(1));
    bus.registerConsumer(consumer);
    auto tasks = TaskChannel::make(kChannelCapacity);
    std::uint64_t global = 0;
    // The arguments are file id 1, the URL, the shared settings, the token, the bus or null, the
    // chunk size, the task channel that chunks are queued on, and the global byte counter.
    FileDownloader downloader(1, url, settings, token, withBus ? &bus : nullptr, chunkSize, tasks, &global);
    {
      OutputCapture output;
      rt::WorkerPool pool(workers);
      std::vector<rt::TaskHandle> workerTasks;
      // The workers are spawned first on their own pool, so queued chunks are served while the
      // file's task runs on a separate loop.
      for (unsigned i = 0; i < workers; ++i) workerTasks.push_back(rt::spawn(pool.executor(), chunkDownloaderWorkerProc(tasks)));
      boost::asio::io_context loop;
      const rt::TaskHandle file = rt::spawn(loop.get_executor(), downloader.call());
      // Runs the file's task on this thread until it has nothing left to do.
      loop.run();
      file.joinBlocking();
      // The file task has finished by now, so closing the channel lets each worker drain what is
      // queued and then end.
      tasks->close();
      for (const auto& worker : workerTasks) worker.joinBlocking();
      // Waits until the consumers have handled every broadcast, so received() and files() are
      // complete.
      test::runTask([&]() -> rt::Task<void> { co_await bus.waitAll(); });
      run.info = output.infoLines();
      run.errors = output.errorMessages();
    }
    run.tasksSpawned = downloader.tasksSpawned();
    run.complete = downloader.complete();
    run.bytes = downloader.bytesDownloaded();
    run.globalBytes = global;
    run.hadBuffer = downloader.buffer() != nullptr;
    run.bufferAddress = reinterpret_cast<std::uintptr_t>(downloader.buffer());
    // `dataSize` bytes are copied from the buffer, the data region's length, while the memory is
    // still allocated.
    if (run.hadBuffer) run.buffer.assign(reinterpret_cast<const char*>(downloader.buffer()), dataSize);
    // The buffer came from the downloader's raw allocation, so it is released here with
    // freeRawMemory after the copy.
    freeRawMemory(downloader.buffer());
    run.received = consumer->received();
    // Sorted by file offset, so the checks can index the chunks in file order.
    std::sort(run.received.begin(), run.received.end(),
              [](const auto& a, const auto& b) { return a.message.offset < b.message.offset; });
    run.files = consumer->files();
    return run;
  }

  // The ranges of the chunk requests (after the probe and the header fetch), sorted.
  std::vector<std::string> chunkRanges(const std::string& path) const {
    std::vector<std::string> ranges;
    for (const auto& request : server.requestsFor(path)) {
      const std::string range = request.range().value_or("");
      // The probe asks for bytes 0-7 and the header fetch for a range starting at 8. In these
      // tests every chunk range starts later, so it is kept.
      if (range != "bytes=0-7" && !range.starts_with("bytes=8-")) ranges.push_back(range);
    }
    std::sort(ranges.begin(), ranges.end());
    return ranges;
  }
};

// The five closing lines of a file; the time and throughput vary.
void expectSummary(const std::vector<std::string>& info, std::size_t from) {
  // Exactly five lines from `from` on, so nothing may be printed after the summary.
  ASSERT_EQ(info.size(), from + 5);
  EXPECT_EQ(info[from], "[File 1] " + kDashes);
  EXPECT_EQ(info[from + 1], "[File 1] RAM Download Complete!");
  EXPECT_TRUE(info[from + 2].starts_with("[File 1] Time: ") && info[from + 2].ends_with(" seconds")) << info[from + 2];
  EXPECT_TRUE(info[from + 3].starts_with("[File 1] Throughput: ") && info[from + 3].ends_with(" Gbps")) << info[from + 3];
  EXPECT_EQ(info[from + 4], "[File 1] " + kDashes);
}

// 250 data bytes in chunks of 100 give three requests: 108-207, 208-307 and 308-357, the last of
// 50 bytes. Each reaches the consumer exactly once, pointing into the buffer. The file itself is
// announced before any chunk.
TEST_F(DownloadFile, CutsTheDataRegionIntoChunksAndHandsEachToTheConsumersOnce) {
  const std::string file = modelFile(100, 250);
  server.serve("/hub/m", file);
  const FileRun run = download(hub("/m"), "", 100, 250);

  EXPECT_TRUE(run.errors.empty()) << run.errors[0];
  EXPECT_EQ(chunkRanges("/hub/m"), (std::vector<std::string>{"bytes=108-207", "bytes=208-307", "bytes=308-357"}));
  ASSERT_EQ(run.received.size(), 3u);
  const std::uint64_t offsets[] = {108, 208, 308}, lengths[] = {100, 100, 50};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(run.received[i].message.fileId, 1);
    EXPECT_EQ(run.received[i].message.offset, offsets[i]);
    EXPECT_EQ(run.received[i].message.length, lengths[i]);
    // Chunk i's message points i * 100 bytes into the single data buffer, with no copy per chunk.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(run.received[i].message.data), run.bufferAddress + i * 100);
    EXPECT_EQ(run.received[i].bytes, file.substr(offsets[i], lengths[i]));
  }
  EXPECT_EQ(run.buffer, file.substr(108));

  ASSERT_EQ(run.files.size(), 1u);
  EXPECT_EQ(run.files[0].fileId, 1);
  EXPECT_EQ(run.files[0].fileSize, 358u);
  EXPECT_EQ(run.files[0].headerSize, 100u);
  EXPECT_EQ(run.files[0].headerJson, headerText(100, 250));
  // No chunk message reached the consumer before the file was initialized.
  EXPECT_EQ(run.files[0].messagesBefore, 0u);

  EXPECT_EQ(run.tasksSpawned, 1);
  EXPECT_TRUE(run.complete);
  EXPECT_EQ(run.bytes, 250u);
  EXPECT_EQ(run.globalBytes, 250u);

  // Formats the expected line with the buffer's address in upper-case hexadecimal, the same way
  // the downloader writes it.
  char allocated[96];
  std::snprintf(allocated, sizeof allocated, "Allocated 250 bytes of raw memory at %lX",
                static_cast<unsigned long>(run.bufferAddress));
  ASSERT_GE(run.info.size(), 4u);
  // 358 bytes rounds to 0.00 in this unit.
  EXPECT_EQ(run.info[0], "[File 1] Total File Size: 0.00 Gb");
  EXPECT_EQ(run.info[1], "[File 1] Header Size: 100 bytes");
  EXPECT_EQ(run.info[2], "[File 1] Parsed JSON Header successfully.");
  EXPECT_EQ(run.info[3], allocated);
  expectSummary(run.info, 4);
}

// For any chunk size the chunks must tile the data region without gap or overlap. Their count is
// the data size divided by the chunk size, rounded up; for example, 4999 bytes in chunks of 7 give
// 714 full chunks and one of 1 byte, 715 in all.
TEST_F(DownloadFile, EveryChunkPlanCoversTheDataRegionExactlyOnce) {
  struct Case {
    std::uint64_t headerSize, dataSize, chunkSize, chunks, lastLength;
  };
  const Case cases[] = {
      {100, 300, 100, 3, 100},
      {100, 301, 100, 4, 1},
      {53, 1, 100, 1, 1},
      {100, 250, 1000, 1, 250},
      {64, 4999, 7, 715, 1},  // more chunks than the task and completion channels hold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("data " + std::to_string(c.dataSize) + ", chunk " + std::to_string(c.chunkSize));
    // Seeds each file with its data size, so bytes from a previous case's file cannot match by
    // accident.
    const std::string file = modelFile(c.headerSize, c.dataSize, static_cast<unsigned>(c.dataSize));
    server.serve("/hub/m", file);
    server.clearLog();
    const FileRun run = download(hub("/m"), "", c.chunkSize, c.dataSize);
    EXPECT_TRUE(run.errors.empty()) << run.errors[0];
    ASSERT_EQ(run.received.size(), c.chunks);
    // The walk starts at the end of the header and advances by each length, so a gap or an overlap
    // breaks the next offset check.
    std::uint64_t expectedOffset = c.headerSize + 8;
    for (const auto& received : run.received) {
      EXPECT_EQ(received.message.offset, expectedOffset);
      EXPECT_EQ(received.bytes, file.substr(received.message.offset, received.message.length));
      expectedOffset += received.message.length;
    }
    // The walk ended exactly at the end of the file, so the chunks cover the data region
    // completely.
    EXPECT_EQ(expectedOffset, file.size());
    EXPECT_EQ(run.received.back().message.length, c.lastLength);
    EXPECT_EQ(chunkRanges("/hub/m").size(), c.chunks);
    EXPECT_EQ(run.buffer, file.substr(c.headerSize + 8));
    EXPECT_TRUE(run.complete);
    EXPECT_EQ(run.bytes, c.dataSize);
  }
}

// A file with no data bytes queues no chunk. It still allocates a 0-byte buffer, announces the
// file, counts as complete and prints the summary.
TEST_F(DownloadFile, AnEmptyDataRegionQueuesNoChunkAndStillSummarises) {
  server.serve("/hub/m", modelFile(100, 0));
  const FileRun run = download(hub("/m"), "", 100, 0);
  EXPECT_TRUE(run.errors.empty()) << run.errors[0];
  EXPECT_TRUE(chunkRanges("/hub/m").empty());
  EXPECT_TRUE(run.received.empty());
  ASSERT_EQ(run.files.size(), 1u);
  // 8 + 100 + 0 bytes.
  EXPECT_EQ(run.files[0].fileSize, 108u);
  EXPECT_EQ(run.tasksSpawned, 1);
  EXPECT_TRUE(run.complete);
  EXPECT_EQ(run.bytes, 0u);
  ASSERT_GE(run.info.size(), 4u);
  EXPECT_TRUE(run.info[3].starts_with("Allocated 0 bytes of raw memory at ")) << run.info[3];
  expectSummary(run.info, 4);
}

// When one chunk fails, the file is incomplete and counts only the other chunks' bytes. The failed
// chunk's bytes never reach a consumer, and a warning follows the worker's line. A surplus after
// the range or a chunked body does not count as a failure.
TEST_F(DownloadFile, AFailedChunkIsCountedAndNeverHandedOn) {
  // Chunk 1 (bytes 208-307) of three fails; a surplus or a chunked body does not fail it.
  struct Case {
    const char* name;
    Fault fault;
    bool fails;
    std::string workerLine;  // its beginning
  };
  const Case cases[] = {
      {"short body", Fault::ShortBody, true, "[File 1 | Task 1] error: the answer ended after 50 of 100 bytes"},
      {"range ignored", Fault::IgnoreRange, true, "[File 1 | Task 1] failed with status 200"},
      {"closed mid-body", Fault::CloseMidBody, true, "[File 1 | Task 1] error: "},
      {"long body", Fault::LongBody, false, ""},
      {"chunked body", Fault::Chunked, false, ""},
  };
  const std::string file = modelFile(100, 250);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault hits only the request for the range starting at 208, chunk 1 of three.
    server.serve("/hub/m", file, c.fault, 208);
    const FileRun run = download(hub("/m"), "", 100, 250);
    std::vector<std::uint64_t> offsets;
    for (const auto& received : run.received) offsets.push_back(received.message.offset);
    if (!c.fails) {
      EXPECT_TRUE(run.errors.empty()) << run.errors[0];
      EXPECT_EQ(offsets, (std::vector<std::uint64_t>{108, 208, 308}));
      EXPECT_TRUE(run.complete);
      EXPECT_EQ(run.bytes, 250u);
      continue;
    }
    // Only the chunks at 108 and 308 were handed on, and they count 100 + 50 = 150 bytes.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{108, 308}));
    EXPECT_FALSE(run.complete);
    EXPECT_EQ(run.bytes, 150u);
    EXPECT_EQ(run.globalBytes, 150u);
    std::vector<std::string> expected;
    // Each case has a worker line, and the warning comes last.
    if (!c.workerLine.empty()) expected.push_back(c.workerLine);
    expected.push_back("[File 1] Warning: only 2 / 3 chunks completed successfully.");
    ASSERT_EQ(run.errors.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(run.errors[i].starts_with(expected[i])) << run.errors[i];
    // The summary is still printed after the four opening lines, although the file is incomplete.
    expectSummary(run.info, 4);
  }
}

// When the probe fails, when the size makes no room for the header, or when the header cannot be
// fetched, the file prints one error line. It allocates nothing, tells no consumer and spawns no
// task.
TEST_F(DownloadFile, AFileThatFailsBeforeItsChunksWritesOnlyTheErrorLine) {
  using Reply = RangeServer::Reply;
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: the model file, served as below
    std::string error;           // the beginning of the line
    std::optional<std::string> reportedTotal = std::nullopt;  // the size the server claims
    bool refused = false;        // a URL where nothing listens instead
  };
  const std::string failed = "[File 1] Error during download: ";
  // The sizes are wrong, not the header: only a size check stops these files.
  const Case cases[] = {
      {"reported size below the header's end", std::nullopt, failed, "107"},
      {"no reported size", std::nullopt, failed, ""},
      {"size smaller than the length prefix", std::nullopt, failed, "5"},
      {"probe refused", Reply{404, "Not Found", {}, "", true}, failed + "Failed to fetch info: Not Found"},
      {"probe too short", Reply{206, "Partial Content", {}, "1234567", true}, failed + "Response too short for header size"},
      {"header not JSON (range ignored)", std::nullopt, failed},
      {"connection refused", std::nullopt, failed, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) {
      server.reply("/hub/m", *c.reply);
    } else if (c.reportedTotal) {
      server.serve("/hub/m", modelFile(100, 250));
      server.reportTotal("/hub/m", *c.reportedTotal);
    } else {
      // The route serves the whole file for every request, so the header fetch gets more than it
      // asked for.
      server.serve("/hub/m", modelFile(100, 250), Fault::IgnoreRange);
    }
    // A port where nothing listens, so the probe fails to connect.
    const std::string url = c.refused ? "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/m" : hub("/m");
    const FileRun run = download(url, "", 100, 250);
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_TRUE(run.errors[0].starts_with(c.error)) << run.errors[0];
    // Something must follow the prefix, since each failure names its cause.
    EXPECT_GT(run.errors[0].size(), failed.size()) << "the error's message";
    EXPECT_TRUE(run.files.empty()) << "consumers told of a file that cannot be used";
    EXPECT_TRUE(run.received.empty());
    EXPECT_EQ(run.tasksSpawned, 0);
    EXPECT_FALSE(run.hadBuffer);
    EXPECT_FALSE(run.complete);
    // The summary and the allocation line belong only to a file that got as far as its chunks.
    EXPECT_TRUE(test::startingWith(run.info, "[File 1] RAM Download Complete!").empty());
    EXPECT_TRUE(test::startingWith(run.info, "Allocated ").empty());
  }
}

// A model file with the given header text.
std::string fileWithHeader(const std::string& json, std::uint64_t dataSize) {
  return le64(json.size()) + json + binary(dataSize);
}

// "__metadata__" holding `depth` nested arrays, and one tensor of 250 bytes.
std::string deepMetadataHeader(std::size_t depth) {
  return R"({"__metadata__":)" + std::string(depth, '[') + std::string(depth, ']') +
         R"(,"w":{"dtype":"U8","shape":[250],"data_offsets":[0,250]}})";
}

// The header is checked after it is fetched and before anything is allocated or announced. Nesting
// too deep, offsets beyond the data region, reversed offsets, a byte count that does not match the
// dtype and shape, and a header length over kMaxHeaderSize each fail the file with one line.
TEST_F(DownloadFile, AHeaderThatFailsTheCheckFailsTheFileBeforeTheConsumersHearOfIt) {
  // F32 with shape [2] needs 2 * 4 = 8 bytes, so offsets spanning 12 bytes do not match.
  const std::string tensor = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":)";
  struct Case {
    const char* name;
    std::string file;
    std::string reason;                          // "" for a file that downloads
    std::optional<std::string> reportedTotal = std::nullopt;
  };
  // A reported total of 2^40, large enough that the size check passes and the header-length limit
  // is what fails.
  const std::string huge = std::to_string(1ull << 40);
  const Case cases[] = {
      {"metadata nested to the depth limit", fileWithHeader(deepMetadataHeader(rt::kMaxJsonDepth - 1), 250), ""},
      {"metadata one level deeper", fileWithHeader(deepMetadataHeader(rt::kMaxJsonDepth), 250), "malformed JSON: too deep"},
      {"a few hundred KB of brackets", fileWithHeader("{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}", 8),
       "malformed JSON: too deep"},
      {"offsets past the data region", fileWithHeader(tensor + "[250,258]}}", 250),
       R"(tensor "w": "data_offsets" end 258 lies beyond the data region of 250 bytes)"},
      {"offsets reversed", fileWithHeader(tensor + "[8,0]}}", 250), R"(tensor "w": "data_offsets" [8, 0] are reversed)"},
      {"bytes do not match dtype and shape", fileWithHeader(tensor + "[0,12]}}", 250),
       R"(tensor "w": holds 12 bytes, but its dtype F32 and shape need 8)"},
      {"a file that ends right after its header", fileWithHeader(tensor + "[0,8]}}", 0),
       R"(tensor "w": "data_offsets" end 8 lies beyond the data region of 0 bytes)"},
      {"a reported size short of the real file", fileWithHeader(tensor + "[242,250]}}", 250),
       R"(tensor "w": "data_offsets" end 250 lies beyond the data region of 200 bytes)",
       std::to_string(le64(0).size() + tensor.size() + 11 + 200)},
      {"a header length over the limit on a huge file", le64(kMaxHeaderSize + 1) + std::string(100, '{'),
       "The header length 100000001 exceeds the limit of 100000000 bytes", huge},
      {"a header length of 2^40 on a huge file", le64(1ull << 40) + std::string(100, '{'),
       "The header length 1099511627776 exceeds the limit of 100000000 bytes", huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/hub/m", c.file);
    if (c.reportedTotal) server.reportTotal("/hub/m", *c.reportedTotal);
    server.clearLog();
    std::uint64_t length = 0;
    // Reads the 8-byte prefix little-endian, the way the downloader does, to know where the data
    // region starts.
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(c.file[static_cast<std::size_t>(i)]);
    // Caps the length at the file's size, so an oversized prefix such as 2^40 gives a data size of
    // 0 rather than an underflow.
    length = std::min<std::uint64_t>(length, c.file.size());
    const std::uint64_t dataSize = c.file.size() - std::min<std::uint64_t>(length + 8, c.file.size());
    const FileRun run = download(hub("/m"), "", 100, dataSize);
    if (c.reason.empty()) {
      EXPECT_TRUE(run.errors.empty()) << run.errors[0];
      EXPECT_TRUE(run.complete);
      ASSERT_EQ(run.files.size(), 1u);
      EXPECT_EQ(run.buffer, c.file.substr(length + 8));
      continue;
    }
    EXPECT_EQ(run.errors, std::vector<std::string>{"[File 1] Error during download: " + c.reason});
    EXPECT_TRUE(run.files.empty()) << "consumers told of a file that cannot be used";
    EXPECT_FALSE(run.hadBuffer);
    EXPECT_FALSE(run.complete);
    EXPECT_TRUE(chunkRanges("/hub/m").empty());
    if (c.reason.starts_with("The header length")) {
      // Only the probe was sent: a header length over the limit fails before the header is
      // requested.
      EXPECT_EQ(server.requests().size(), 1u) << "the header was fetched";
    }
  }
}

// A token goes with each request to a hub URL when it is not empty, and with none after a
// redirect. The redirected file's chunks also go to the CDN location, not back to the redirecting
// URL.
TEST_F(DownloadFile, TheTokenGoesOnlyToHubUrlsAndNeverAfterARedirect) {
  const std::string file = modelFile(100, 250);
  server.serve("/hub/m", file);
  server.serve("/hub/cdn/m", file);
  server.serve("/bucket/m", file);
  server.redirect("/hub/redirected", 302, hub("/cdn/m"));
  struct Case {
    const char* name;
    std::string path, token, served;
    // The redirected case has six requests: the probe with the token, the followed probe without
    // it, the header fetch, then three chunks.
    std::vector<std::optional<std::string>> authorization;  // probe(s), header, then every chunk
  };
  const std::optional<std::string> bearer = "Bearer secret", none;
  const Case cases[] = {
      {"hub URL", "/hub/m", "secret", "/hub/m", {bearer, bearer, bearer, bearer, bearer}},
      {"hub URL, empty token", "/hub/m", "", "/hub/m", {none, none, none, none, none}},
      {"outside the hub", "/bucket/m", "secret", "/bucket/m", {none, none, none, none, none}},
      {"redirected within the hub", "/hub/redirected", "secret", "/hub/cdn/m", {bearer, none, none, none, none, none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearLog();
    const FileRun run = download(server.url(c.path), c.token, 100, 250);
    EXPECT_TRUE(run.complete);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.authorization.size());
    // The probe and the header fetch come first, in order; the chunks in any order.
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // Requests are compared in log order. The probe and header fetch come first, and the chunks
      // all carry the same expected value, so their order does not matter.
      EXPECT_EQ(requests[i].authorization(), c.authorization[i]) << requests[i].target << " " << requests[i].range().value_or("");
      // The last three requests are the chunks, and they must go to the path that served the
      // bytes.
      if (i >= requests.size() - 3) {
        EXPECT_EQ(requests[i].target, c.served);
      }
    }
  }
}

// With no bus the file is still downloaded and complete, but no consumer hears of the file or of
// any chunk.
TEST_F(DownloadFile, WithoutABusTheFileIsDownloadedButNoConsumerIsTold) {
  const std::string file = modelFile(100, 250);
  server.serve("/hub/m", file);
  const FileRun run = download(hub("/m"), "", 100, 250, false);
  EXPECT_TRUE(run.complete);
  EXPECT_EQ(run.buffer, file.substr(108));
  EXPECT_TRUE(run.files.empty());
  EXPECT_TRUE(run.received.empty());
}

}  // namespace
}  // namespace tavro
