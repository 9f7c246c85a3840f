// S3 references, environment, endpoints, SigV4 presigning (checked against
// botocore's output), the resolver's scan and failures, and the listing GET.
#include "net/s3_resolver.hpp"

#include "core/types.hpp"
#include "runtime/digest.hpp"
#include "runtime/errors.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/http_client.hpp"
#include "support/s3_error_document.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavro {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

std::string hex(const rt::Sha256Digest& digest) { return toHexString(digest); }

std::vector<std::byte> bytes(std::string_view text) {
  const auto view = rt::asBytes(text);
  return {view.begin(), view.end()};
}

// ---------------------------------------------------------------- digests

TEST(Digest, Sha256MatchesTheStandardVectors) {
  EXPECT_EQ(hex(rt::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(rt::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(rt::sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(rt::sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Digest, HmacSha256MatchesRfc4231AndAcceptsAnEmptyKey) {
  struct Case {
    std::string key, data, expected;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"", "abc", "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(rt::hmacSha256(rt::asBytes(c.key), c.data)), c.expected) << c.data;
  }
}

TEST(Digest, HexAndSigningKey) {
  EXPECT_EQ(toHexString(std::vector<std::byte>{std::byte{0}, std::byte{171}}), "00ab");
  EXPECT_EQ(toHexString(std::span<const std::byte>()), "");
  EXPECT_EQ(toHexString(bytes("\x01\x10\xff\x7f")), "0110ff7f");
  // The derivation example of AWS's SigV4 documentation.
  EXPECT_EQ(hex(getSignatureKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// ---------------------------------------------------------------- references

TEST(ParseS3Url, SplitsBucketAndVerbatimPrefix) {
  const std::vector<std::pair<std::string, S3URL>> cases = {
      {"s3://models", {"models", ""}},
      {"s3://models/", {"models", ""}},
      {"s3://models/llama/7b/", {"models", "llama/7b/"}},
      {"s3://models//x", {"models", "/x"}},
      {"s3://Models.Dots/a%20b/../c", {"Models.Dots", "a%20b/../c"}},
      {"s3://b/x//y/", {"b", "x//y/"}},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(parseS3Url(reference), expected) << reference;
  }
}

TEST(ParseS3Url, RejectsMalformedReferences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"S3://models", "Invalid S3 URL: must start with s3://"},
      {"s3:/", "Invalid S3 URL: must start with s3://"},
      {"", "Invalid S3 URL: must start with s3://"},
      {"https://models/x", "Invalid S3 URL: must start with s3://"},
      {"s3://", "Invalid S3 URL: missing bucket name"},
      {"s3:///x", "Invalid S3 URL: missing bucket name"},
  };
  for (const auto& [reference, message] : cases) {
    try {
      parseS3Url(reference);
      ADD_FAILURE() << reference << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), message) << reference;
    }
  }
}

TEST(ParseS3Url, BucketHoldsOnlyLettersDigitsDotsDashesAndUnderscores) {
  EXPECT_EQ(parseS3Url("s3://My_bucket-1.x/p").bucket, "My_bucket-1.x");
  // Each of these could move the signed listing to a host of the reference's choosing.
  for (const std::string reference :
       {"s3://127.0.0.1:9000/x", "s3://127.0.0.1:9000?/x", "s3://b?x", "s3://b#x/y", "s3://user@host/x",
        "s3://b\\c/x", "s3://b c/x", "s3://b%2F/x", "s3://b\r\nHost: evil/x", "s3://b\xC3\xA9/x", "s3://[::1]/x"}) {
    try {
      parseS3Url(reference);
      ADD_FAILURE() << reference << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid S3 URL: bad bucket name") << reference;
    }
  }
}

// ---------------------------------------------------------------- environment

constexpr const char* kAwsVariables[] = {
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
    "AWS_REGION",        "AWS_ENDPOINT_URL",      "ZEDOZ_EVUZIZOD_S3_USE_VIRTUAL_ADDRESSING"};

// Clears the S3 variables for one test and puts the originals back after it.
class S3Environment {
 public:
  S3Environment() {
    for (const char* name : kAwsVariables) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
  }
  ~S3Environment() {
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(AWSCredentialsFromEnvironment, UnsetTakesTheDefaultsAndEmptyIsAValue) {
  S3Environment env;
  AWSCredentials c = getAWSCredentials();
  EXPECT_EQ(c.accessKeyId, "");
  EXPECT_EQ(c.secretAccessKey, "");
  EXPECT_EQ(c.sessionToken, "");
  EXPECT_EQ(c.region, "us-east-1");
  EXPECT_EQ(c.endpointUrl, "");
  EXPECT_FALSE(c.useVirtualAddressing);
  EXPECT_FALSE(c.canSign());

  ::setenv("AWS_REGION", "", 1);
  EXPECT_EQ(getAWSCredentials().region, "");
  EXPECT_EQ(buildS3Endpoint("models", getAWSCredentials()).host, "models.s3..amazonaws.com");

  // Values are taken unchanged: neither trimmed nor case-folded.
  ::setenv("AWS_ACCESS_KEY_ID", " AKID ", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "Secret/Key+", 1);
  ::setenv("AWS_SESSION_TOKEN", "tok==", 1);
  ::setenv("AWS_REGION", "EU-West-1 ", 1);
  ::setenv("AWS_ENDPOINT_URL", "http://objstore:9000/", 1);
  c = getAWSCredentials();
  EXPECT_EQ(c.accessKeyId, " AKID ");
  EXPECT_EQ(c.secretAccessKey, "Secret/Key+");
  EXPECT_EQ(c.sessionToken, "tok==");
  EXPECT_EQ(c.region, "EU-West-1 ");
  EXPECT_EQ(c.endpointUrl, "http://objstore:9000/");
  EXPECT_TRUE(c.canSign());
}

TEST(AWSCredentialsFromEnvironment, VirtualAddressingOnlyForExactlyOne) {
  S3Environment env;
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true},   {std::nullopt, false}, {"", false},    {"0", false}, {"true", false},
      {"01", false}, {"1 ", false},         {" 1", false}, {"11", false}, {"yes", false},
  };
  for (const auto& [value, expected] : cases) {
    S3Environment::set("ZEDOZ_EVUZIZOD_S3_USE_VIRTUAL_ADDRESSING", value);
    EXPECT_EQ(getAWSCredentials().useVirtualAddressing, expected) << (value ? "'" + *value + "'" : "unset");
  }
}

// ---------------------------------------------------------------- endpoints

TEST(BuildS3Endpoint, RegionalAndCustomEndpoints) {
  struct Case {
    std::string region, endpointUrl;
    bool virtualAddressing;
    S3Endpoint expected;
  };
  const std::vector<Case> cases = {
      {"eu-west-1", "", false, {"models.s3.eu-west-1.amazonaws.com", "https://", ""}},
      // Without a custom endpoint the style is virtual-hosted whatever the flag says.
      {"eu-west-1", "", true, {"models.s3.eu-west-1.amazonaws.com", "https://", ""}},
      {"eu-west-1", "http://objstore:9000/", false, {"objstore:9000", "http://", "/models"}},
      {"eu-west-1", "http://objstore:9000/", true, {"models.objstore:9000", "http://", ""}},
      {"eu-west-1", "objstore:9000", false, {"objstore:9000", "https://", "/models"}},
      {"eu-west-1", "objstore:9000/", true, {"models.objstore:9000", "https://", ""}},
      // The endpoint's path, without its trailing slashes, begins every path; the host is the authority.
      {"us-east-1", "http://objstore:9000//", false, {"objstore:9000", "http://", "/models"}},
      {"us-east-1", "https://gw.test/s3", false, {"gw.test", "https://", "/s3/models"}},
      {"us-east-1", "https://gw.test/s3/", true, {"models.gw.test", "https://", "/s3"}},
      {"us-east-1", "gw.test:8443/a/b//", false, {"gw.test:8443", "https://", "/a/b/models"}},
      {"us-east-1", "custom+scheme://h://x", false, {"h:", "custom+scheme://", "//x/models"}},
  };
  for (const Case& c : cases) {
    AWSCredentials credentials;
    credentials.region = c.region;
    credentials.endpointUrl = c.endpointUrl;
    credentials.useVirtualAddressing = c.virtualAddressing;
    const S3Endpoint endpoint = buildS3Endpoint("models", credentials);
    EXPECT_EQ(endpoint.host, c.expected.host) << c.endpointUrl << " virtual=" << c.virtualAddressing;
    EXPECT_EQ(endpoint.scheme, c.expected.scheme) << c.endpointUrl;
    EXPECT_EQ(endpoint.pathPrefix, c.expected.pathPrefix) << c.endpointUrl;
  }
}

// The signature covers the Host header as the HTTP client writes it: a
// scheme's default port is left out, as botocore's signer leaves it out.
TEST(SignedHost, IsTheHostHeaderTheClientSends) {
  const std::vector<std::pair<S3Endpoint, std::string>> cases = {
      {{"objstore:9000", "http://", "/m"}, "objstore:9000"},
      {{"objstore:80", "http://", "/m"}, "objstore"},
      {{"objstore:443", "https://", "/m"}, "objstore"},
      {{"objstore:443", "http://", "/m"}, "objstore:443"},
      {{"objstore:80", "https://", "/m"}, "objstore:80"},
      {{"m.objstore:080", "http://", ""}, "m.objstore"},
      {{"objstore:09000", "http://", "/m"}, "objstore:9000"},
      {{"[::1]:80", "http://", "/m"}, "[::1]"},
      {{"[::1]:8080", "http://", "/m"}, "[::1]:8080"},
      {{"m.s3.eu-west-1.amazonaws.com", "https://", ""}, "m.s3.eu-west-1.amazonaws.com"},
      {{"gw.test/s3", "https://", "/m"}, "gw.test"},
      // Nothing the client could fetch: kept as it stands.
      {{"h://x", "custom+scheme://", "/m"}, "h://x"},
      {{"h:99999", "http://", "/m"}, "h:99999"},
  };
  for (const auto& [endpoint, host] : cases) {
    EXPECT_EQ(signedHost(endpoint), host) << endpoint.scheme << endpoint.host;
  }
}

// ---------------------------------------------------------------- presigning

TEST(AwsUriEncode, KeepsOnlyUnreservedBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a%20b"},
      {"llama/7b/", "llama%2F7b%2F"},
      {"!*'()", "%21%2A%27%28%29"},
      {"+=&?#%", "%2B%3D%26%3F%23%25"},
      {"mod\xC3\xA8le", "mod%C3%A8le"},
      {std::string("\x00\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(awsUriEncode(text), encoded) << text;
}

// Splits a URL into what precedes its "?" and the entries of its query.
struct SplitUrl {
  std::string base;
  std::vector<std::string> entries;
};
SplitUrl splitUrl(const std::string& url) {
  SplitUrl split;
  const std::size_t q = url.find('?');
  split.base = url.substr(0, q);
  if (q == std::string::npos) return split;
  std::stringstream query(url.substr(q + 1));
  for (std::string entry; std::getline(query, entry, '&');) split.entries.push_back(entry);
  return split;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

const S3Endpoint kPathStyle{"objstore:9000", "http://", "/models"};
const S3Endpoint kVirtualStyle{"models.objstore:9000", "http://", ""};
const Clock::time_point kSigningTime = Clock::time_point(std::chrono::seconds(1709967903));  // 2024-03-09T07:05:03Z

AWSCredentials keys(std::string token = "") {
  AWSCredentials c;
  c.accessKeyId = "AKIDEXAMPLE";
  c.secretAccessKey = "fake/secret+key";
  c.sessionToken = std::move(token);
  c.region = "eu-west-1";
  return c;
}

TEST(PresignedUrl, UnsignedUrlsKeepSlashesAndEncodePieces) {
  const AWSCredentials none;
  const S3QueryParams listing{{"list-type", "2"}, {"prefix", "llama/7b/"}};
  SplitUrl url = splitUrl(generatePresignedUrl("GET", kPathStyle, "", listing, none, 3600));
  EXPECT_EQ(url.base, "http://objstore:9000/models");
  EXPECT_EQ(sorted(url.entries), (std::vector<std::string>{"list-type=2", "prefix=llama%2F7b%2F"}));

  url = splitUrl(generatePresignedUrl("GET", kVirtualStyle, "", listing, none, 3600));
  EXPECT_EQ(url.base, "http://models.objstore:9000/");

  const std::vector<std::pair<std::string, std::string>> objects = {
      {"llama/7b/part-a.safetensors", "http://objstore:9000/models/llama/7b/part-a.safetensors"},
      {"my model(1).safetensors", "http://objstore:9000/models/my%20model%281%29.safetensors"},
      {"mod\xC3\xA8le.safetensors", "http://objstore:9000/models/mod%C3%A8le.safetensors"},
      {"a//b/", "http://objstore:9000/models/a//b/"},
      {"/lead", "http://objstore:9000/models//lead"},
      {" x ", "http://objstore:9000/models/%20x%20"},
  };
  for (const auto& [key, expected] : objects) {
    EXPECT_EQ(generatePresignedUrl("GET", kPathStyle, key, {}, none, 3600), expected) << key;
  }
  EXPECT_EQ(generatePresignedUrl("GET", kVirtualStyle, "a b", {}, none, 3600), "http://models.objstore:9000/a%20b");
  EXPECT_EQ(generatePresignedUrl("GET", S3Endpoint{"h", "https://", ""}, "", {}, none, 3600), "https://h/");
}

TEST(PresignedUrl, PartialCredentialsGiveUnsignedUrls) {
  AWSCredentials onlyId;
  onlyId.accessKeyId = "AKIDEXAMPLE";
  onlyId.sessionToken = "token-not-to-be-sent";
  AWSCredentials onlySecret;
  onlySecret.secretAccessKey = "fake-secret";
  onlySecret.sessionToken = "token-not-to-be-sent";
  AWSCredentials onlyToken;
  onlyToken.sessionToken = "token-not-to-be-sent";
  for (const AWSCredentials& c : {onlyId, onlySecret, onlyToken}) {
    const std::string url = generatePresignedUrl("GET", kPathStyle, "w.safetensors", {}, c, 3600, kSigningTime);
    EXPECT_EQ(url, "http://objstore:9000/models/w.safetensors");
  }
}

TEST(PresignedUrl, SignedQueryIsCanonicalWithTheSignatureLast) {
  const S3QueryParams listing{{"list-type", "2"}, {"prefix", "llama/7b/"}};
  std::vector<std::string> names;
  const SplitUrl withToken =
      splitUrl(generatePresignedUrl("GET", kPathStyle, "", listing, keys("tok/en+=="), 3600, kSigningTime));
  for (const std::string& entry : withToken.entries) names.push_back(entry.substr(0, entry.find('=')));
  EXPECT_EQ(names, (std::vector<std::string>{"X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires",
                                             "X-Amz-Security-Token", "X-Amz-SignedHeaders", "list-type", "prefix",
                                             "X-Amz-Signature"}));
  EXPECT_EQ(withToken.entries[1], "X-Amz-Credential=AKIDEXAMPLE%2F20240309%2Feu-west-1%2Fs3%2Faws4_request");
  EXPECT_EQ(withToken.entries[2], "X-Amz-Date=20240309T070503Z");
  EXPECT_EQ(withToken.entries[3], "X-Amz-Expires=3600");
  EXPECT_EQ(withToken.entries[4], "X-Amz-Security-Token=tok%2Fen%2B%3D%3D");
  EXPECT_EQ(withToken.entries[5], "X-Amz-SignedHeaders=host");
  const std::string& signature = withToken.entries.back();
  ASSERT_EQ(signature.size(), std::string("X-Amz-Signature=").size() + 64);
  EXPECT_EQ(signature.find_first_not_of("0123456789abcdef", 16), std::string::npos) << signature;

  const SplitUrl withoutToken =
      splitUrl(generatePresignedUrl("GET", kPathStyle, "", listing, keys(), -5, kSigningTime));
  EXPECT_EQ(withoutToken.entries.size(), 8u);
  EXPECT_EQ(withoutToken.entries[3], "X-Amz-Expires=-5");
  EXPECT_EQ(withoutToken.entries[4], "X-Amz-SignedHeaders=host");

  // A caller's entry of the same name is replaced, not doubled.
  const SplitUrl replaced = splitUrl(generatePresignedUrl(
      "GET", kPathStyle, "", S3QueryParams{{"X-Amz-Date", "bogus"}}, keys(), 3600, kSigningTime));
  EXPECT_EQ(std::count_if(replaced.entries.begin(), replaced.entries.end(),
                          [](const std::string& e) { return e.starts_with("X-Amz-Date="); }),
            1);
  EXPECT_EQ(replaced.entries[2], "X-Amz-Date=20240309T070503Z");
}

TEST(PresignedUrl, SigningTimeComesFromTheGivenClockCutToTheSecond) {
  const auto url = [](Clock::time_point at) {
    return generatePresignedUrl("GET", kPathStyle, "w", {}, keys(), 3600, at);
  };
  EXPECT_EQ(url(kSigningTime + 999ms), url(kSigningTime));
  EXPECT_NE(url(kSigningTime + 1s), url(kSigningTime));
  // Midnight of a leap day, and the date in the credential scope follows it.
  const std::string leap = url(Clock::time_point(std::chrono::seconds(1709164800)));  // 2024-02-29T00:00:00Z
  EXPECT_NE(leap.find("X-Amz-Date=20240229T000000Z"), std::string::npos) << leap;
  EXPECT_NE(leap.find("%2F20240229%2Feu-west-1%2F"), std::string::npos) << leap;
  // The system clock stands in when no time is given.
  const std::string now = generatePresignedUrl("GET", kPathStyle, "w", {}, keys(), 3600);
  const auto stamp = now.substr(now.find("X-Amz-Date=") + 11, 16);
  const auto before = url(Clock::now() - 2s), after = url(Clock::now() + 2s);
  EXPECT_GE(stamp, before.substr(before.find("X-Amz-Date=") + 11, 16));
  EXPECT_LE(stamp, after.substr(after.find("X-Amz-Date=") + 11, 16));
}

// Every case of tests/fixtures/sigv4_golden.json was made by botocore's
// S3SigV4QueryAuth (tests/fixtures/sigv4_reference.py regenerates it).
TEST(PresignedUrl, MatchesBotocore) {
  std::ifstream file(std::string(TAVRO_TEST_FIXTURES) + "/sigv4_golden.json");
  ASSERT_TRUE(file) << "missing sigv4_golden.json";
  std::stringstream text;
  text << file.rdbuf();
  const json::value golden = json::parse(text.str());
  const json::array& cases = golden.at("cases").as_array();
  ASSERT_FALSE(cases.empty());
  for (const json::value& item : cases) {
    const json::object& c = item.as_object();
    SCOPED_TRACE(std::string(c.at("name").as_string()));
    const json::object& cred = c.at("credentials").as_object();
    AWSCredentials credentials;
    credentials.accessKeyId = json::value_to<std::string>(cred.at("accessKeyId"));
    credentials.secretAccessKey = json::value_to<std::string>(cred.at("secretAccessKey"));
    credentials.sessionToken = json::value_to<std::string>(cred.at("sessionToken"));
    credentials.region = json::value_to<std::string>(cred.at("region"));
    credentials.endpointUrl = json::value_to<std::string>(cred.at("endpointUrl"));
    credentials.useVirtualAddressing = cred.at("useVirtualAddressing").as_bool();
    S3QueryParams params;
    for (const auto& [name, value] : c.at("params").as_object()) {
      params[std::string(name)] = json::value_to<std::string>(value);
    }
    const S3Endpoint endpoint = buildS3Endpoint(json::value_to<std::string>(c.at("bucket")), credentials);
    const Clock::time_point signedAt(std::chrono::seconds(c.at("time").as_int64()));
    const std::string ours =
        generatePresignedUrl("GET", endpoint, json::value_to<std::string>(c.at("key")), params, credentials,
                             static_cast<std::int32_t>(c.at("expires").as_int64()), signedAt);
    const std::string theirs = json::value_to<std::string>(c.at("botocoreUrl"));

    // Same scheme, host and encoded path; the query is botocore's canonical
    // query, order included, with the signature appended last.
    const SplitUrl a = splitUrl(ours), b = splitUrl(theirs);
    EXPECT_EQ(a.base, b.base);
    EXPECT_EQ(ours.substr(ours.find('?') + 1),
              json::value_to<std::string>(c.at("canonicalQuery")) + "&X-Amz-Signature=" +
                  json::value_to<std::string>(c.at("signature")));
    // botocore orders its URL's query differently; the entries are the same.
    EXPECT_EQ(sorted(a.entries), sorted(b.entries));
  }
}

TEST(PresignedUrl, ADefaultPortIsKeptInTheUrlButNotSigned) {
  AWSCredentials c = keys();
  const S3Endpoint withPort{"objstore:80", "http://", "/models"};
  const S3Endpoint without{"objstore", "http://", "/models"};
  const std::string a = generatePresignedUrl("GET", withPort, "w", {}, c, 3600, kSigningTime);
  const std::string b = generatePresignedUrl("GET", without, "w", {}, c, 3600, kSigningTime);
  EXPECT_TRUE(a.starts_with("http://objstore:80/models/w?")) << a;
  EXPECT_EQ(a.substr(a.find('?')), b.substr(b.find('?')));
}

// ---------------------------------------------------------------- listing scan

std::string rooted(std::string_view inner) {
  return "<?xml version=\"1.0\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
         std::string(inner) + "</ListBucketResult>";
}

TEST(ParseListing, DecodesKeysAndReadsTheTruncationFields) {
  struct Case {
    std::string name, xml;
    std::vector<std::string> keys;
    bool truncated;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"predefined entities", rooted("<Key>a&amp;b&lt;c&gt;d&quot;e&apos;f</Key>"), {"a&b<c>d\"e'f"}, false, ""},
      {"numeric references", rooted("<Key>&#65;&#x42;&#x00e9;&#233;&#x1F600;&#0000010;</Key>"),
       {"AB\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80\n"}, false, ""},
      {"an escaped reference stays text", rooted("<Key>&amp;amp;</Key><Key></Key>"), {"&amp;", ""}, false, ""},
      {"truncated with a token",
       "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>k</Key></Contents>"
       "<NextContinuationToken>1/ab+c=&amp;d</NextContinuationToken></ListBucketResult>",
       {"k"}, true, "1/ab+c=&d"},
      {"blank around the flag", rooted("<IsTruncated>\n true </IsTruncated>"), {}, true, ""},
      {"not truncated", rooted("<IsTruncated>false</IsTruncated><NextContinuationToken>t</NextContinuationToken>"), {},
       false, "t"},
      {"unterminated markers", rooted("<Key>a</Key><IsTruncated>true<Key>b"), {"a"}, false, ""},
      {"empty", rooted(""), {}, false, ""},
      {"self-closed", "<ListBucketResult/>", {}, false, ""},
      {"only the root counts", rooted("<Key>a</Key>") + "<Key>b</Key><IsTruncated>true</IsTruncated>", {"a"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ListingPage page = parseListing(c.xml);
    EXPECT_EQ(page.keys, c.keys);
    EXPECT_EQ(page.truncated, c.truncated);
    EXPECT_EQ(page.continuationToken, c.token);
  }
}

TEST(ParseListing, MalformedReferencesAndOversizedFieldsRaise) {
  const std::vector<std::string> bad = {
      "<Key>a&b</Key>",           "<Key>a&amp</Key>",          "<Key>&;</Key>",
      "<Key>&nbsp;</Key>",        "<Key>&#;</Key>",            "<Key>&#x;</Key>",
      "<Key>&#12a;</Key>",        "<Key>&#xZ;</Key>",          "<Key>&#0;</Key>",
      "<Key>&#xD800;</Key>",      "<Key>&#x110000;</Key>",     "<Key>&#99999999999999999999;</Key>",
      "<Key>&#-1;</Key>",         "<Key>&AMP;</Key>",          "<Key>&#X43;</Key>",          "<Key>" + std::string(kMaxS3KeyBytes + 1, 'k') + "</Key>",
      "<Key>" + std::string(kMaxS3KeyBytes / 4, 'k') + std::string(kMaxS3KeyBytes, '&') + "amp;</Key>",
      "<NextContinuationToken>" + std::string(kMaxContinuationTokenBytes + 1, 't') + "</NextContinuationToken>",
      "<NextContinuationToken>a&b</NextContinuationToken>",
  };
  for (const std::string& xml : bad) EXPECT_THROW(parseListing(rooted(xml)), Error) << xml.substr(0, 60);
  // The message shows a short, printable piece of the reference only.
  try {
    parseListing(rooted("<Key>&\x1B[31m\xC3\xA9 and a long tail;</Key>"));
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "S3 listing holds a malformed XML reference: &?[31m\xC3\xA9 and a long tail");
  }
  // At the bounds exactly: accepted.
  EXPECT_EQ(parseListing(rooted("<Key>" + std::string(kMaxS3KeyBytes - 1, 'k') + "&amp;</Key>")).keys[0].size(),
            kMaxS3KeyBytes);
}

TEST(ParseListing, ReadsKeysOnlyInsideAListBucketResultRoot) {
  // What may stand before the root; a <Key> there is not the listing's.
  const std::string before = "\xEF\xBB\xBF \n<?xml version=\"1.0\"?>\n<!-- <Key>c.safetensors</Key> -->\n"
                             "<!doctype ListBucketResult [ <!ENTITY k \"<Key>d.safetensors</Key>\"> ]>\n";
  EXPECT_EQ(parseListing(before + rooted("<Key>a</Key>") + "<Key>b</Key>").keys, std::vector<std::string>{"a"});

  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  const std::string notAListing = "S3 ListObjectsV2 answer is not a listing";
  const Case cases[] = {
      {"an error document that names a key",
       test::s3ErrorDocument("NoSuchKey", "The specified key does not exist.", "<Key>m/a.safetensors</Key>"),
       "S3 ListObjectsV2 answer is an error document (NoSuchKey: The specified key does not exist.)"},
      {"an error document after a document type", "<!DOCTYPE Error>\n<Error><Code>SlowDown</Code></Error>",
       "S3 ListObjectsV2 answer is an error document (SlowDown)"},
      {"an empty error document", "<Error/>", "S3 ListObjectsV2 answer is an error document"},
      {"an HTML page", "<!doctype html>\n<html><body><Key>a.safetensors</Key></body></html>",
       notAListing + ": its root element is 'html'"},
      {"a key as the root", "<Key>a.safetensors</Key>" + rooted("<Key>b.safetensors</Key>"),
       notAListing + ": its root element is 'Key'"},
      {"a longer root name", "<ListBucketResults><Key>a.safetensors</Key></ListBucketResults>",
       notAListing + ": its root element is 'ListBucketResults'"},
      // A line quotes 64 bytes of outside text.
      {"a root name past the excerpt", "<" + std::string(100, 'n') + "\x1b>",
       notAListing + ": its root element is '" + std::string(64, 'n') + "...'"},
      {"JSON", R"({"Contents":[{"Key":"a.safetensors"}]})", notAListing + ": it holds no XML element"},
      {"an empty body", "", notAListing + ": it holds no XML element"},
      {"a declaration alone", "<?xml version=\"1.0\"?>\n", notAListing + ": it holds no XML element"},
      {"a comment that never ends", "<!-- " + rooted("<Key>a</Key>"), notAListing + ": it holds no XML element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const ListingPage page = parseListing(c.body);
      ADD_FAILURE() << "accepted with " << page.keys.size() << " keys";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// ---------------------------------------------------------------- resolver

struct LogCapture {
  LogCapture() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  void stop() {
    if (done) return;
    done = true;
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }
  ~LogCapture() { stop(); }
  std::string out, err;
  bool done = false;
};

// The line of `text` that contains `needle`, or "" when none does.
std::string lineWith(const std::string& text, std::string_view needle) {
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  const std::size_t begin = text.rfind('\n', at);
  const std::size_t start = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(start, text.find('\n', at) - start);
}

// A substitute listing GET: answers `body` (or the next of `pages`, the last
// one again once they run out), or raises what `fail` throws.
struct FakeListing {
  std::string body;
  std::function<void()> fail;
  std::vector<std::string> requested;
  std::vector<std::string> pages;

  FetchListObjects fetch() {
    return [this](std::string url, std::shared_ptr<const rt::HttpSettings>) -> rt::Task<std::string> {
      requested.push_back(url);
      if (fail) fail();
      if (pages.empty()) co_return body;
      co_return pages[std::min(requested.size(), pages.size()) - 1];
    };
  }
};

struct Resolution {
  std::vector<std::string> urls;
  std::optional<std::string> error;  // the message of what was raised
  std::string out, err;              // the log lines
};

Resolution resolve(const std::string& reference, FakeListing& listing) {
  Resolution result;
  LogCapture logs;
  asio::io_context loop;
  rt::TaskHandle handle = rt::spawn(loop.get_executor(), [&]() -> rt::Task<void> {
    rt::Task<std::vector<std::string>> resolving = resolveS3Url(reference, nullptr, listing.fetch());
    result.urls = co_await std::move(resolving);
  });
  loop.run();
  try {
    handle.joinBlocking();
  } catch (const Error& e) {
    result.error = e.what();
  }
  logs.stop();
  result.out = logs.out;
  result.err = logs.err;
  return result;
}

std::string listingOf(const std::vector<std::string>& keys) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>models</Name>)";
  for (const std::string& key : keys) xml += "<Contents><Key>" + key + "</Key><Size>8</Size></Contents>";
  return xml + "<IsTruncated>false</IsTruncated></ListBucketResult>";
}

constexpr std::string_view kNoFiles =
    "Could not find any .safetensors files in S3 bucket. Ensure the prefix is correct and the bucket is accessible.";

class S3Resolver : public testing::Test {
 protected:
  void SetUp() override { ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9000", 1); }
  S3Environment env_;
};

TEST_F(S3Resolver, SelectsSafetensorsKeysInListingOrder) {
  struct Case {
    std::string name, body;
    std::vector<std::string> paths;  // of the URLs, after "/models/"
  };
  const std::vector<Case> cases = {
      {"mixed", listingOf({"a.safetensors", "b.bin", "sub/c.safetensors"}), {"a.safetensors", "sub/c.safetensors"}},
      {"nested below the prefix", listingOf({"m/x/y/z.safetensors", "m/top.safetensors"}),
       {"m/x/y/z.safetensors", "m/top.safetensors"}},
      {"empty, short and upper-case keys skipped",
       listingOf({"", "safetensors", "A.SAFETENSORS", "b.Safetensors", ".safetensors", "c.safetensors.bak"}),
       {".safetensors"}},
      {"key decoded", listingOf({"a&amp;b c&#39;&#x41;.safetensors"}), {"a%26b%20c%27A.safetensors"}},
      {"markers anywhere, not parsed as XML", rooted("<Key>k1.safetensors</Key>junk<Key><Key>k2.safetensors</Key>"),
       {"k1.safetensors", "%3CKey%3Ek2.safetensors"}},
      {"ends right after <Key>", listingOf({"a.safetensors"}) + "<Key>", {"a.safetensors"}},
      {"<Key> without </Key>", listingOf({"a.safetensors"}) + "<Key>b.safetensors", {"a.safetensors"}},
  };
  for (const Case& c : cases) {
    FakeListing listing{c.body, nullptr, {}, {}};
    const Resolution r = resolve("s3://models/m", listing);
    ASSERT_FALSE(r.error) << c.name << ": " << *r.error;
    std::vector<std::string> expected;
    for (const std::string& path : c.paths) expected.push_back("http://127.0.0.1:9000/models/" + path);
    EXPECT_EQ(r.urls, expected) << c.name;
    EXPECT_NE(r.out.find("Resolved S3 URL to " + std::to_string(c.paths.size()) + " file(s)"), std::string::npos)
        << c.name;
  }
}

std::string pageOf(const std::vector<std::string>& keys, std::string_view token) {
  std::string xml = listingOf(keys);
  xml.replace(xml.find("false"), 5, "true");
  xml.insert(xml.rfind("</ListBucketResult>"), "<NextContinuationToken>" + std::string(token) + "</NextContinuationToken>");
  return xml;
}

TEST_F(S3Resolver, FollowsContinuationTokensSigningEveryPage) {
  ::setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "fake-secret-key", 1);
  FakeListing listing;
  listing.pages = {pageOf({"p/a.safetensors", "p/x.bin"}, "1/tok+en=&amp;"), pageOf({"p/b.safetensors"}, "2"),
                   listingOf({"p/c.safetensors"})};
  const Resolution r = resolve("s3://models/p/", listing);
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.urls.size(), 3u);
  EXPECT_TRUE(r.urls[2].starts_with("http://127.0.0.1:9000/models/p/c.safetensors?X-Amz-")) << r.urls[2];
  ASSERT_EQ(listing.requested.size(), 3u);

  const AWSCredentials credentials = getAWSCredentials();
  const S3Endpoint endpoint = buildS3Endpoint("models", credentials);
  const std::vector<std::optional<std::string>> tokens = {std::nullopt, "1/tok+en=&", "2"};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& url = listing.requested[i];
    S3QueryParams params{{"list-type", "2"}, {"prefix", "p/"}};
    if (tokens[i]) params["continuation-token"] = *tokens[i];
    const std::string stamp = url.substr(url.find("X-Amz-Date=") + 11, 16);
    std::tm tm{};
    std::istringstream(stamp) >> std::get_time(&tm, "%Y%m%dT%H%M%SZ");
    EXPECT_EQ(url, generatePresignedUrl("GET", endpoint, "", params, credentials, 3600, Clock::from_time_t(::timegm(&tm))))
        << "page " << i + 1;
  }
  EXPECT_NE(listing.requested[1].find("continuation-token=1%2Ftok%2Ben%3D%26&"), std::string::npos);
  EXPECT_EQ(r.out.find("Fetching S3 objects from:"), r.out.rfind("Fetching S3 objects from:"));
  EXPECT_NE(r.out.find("Resolved S3 URL to 3 file(s)"), std::string::npos);
}

TEST_F(S3Resolver, ListingsThatCannotEndOrAreTooLongFail) {
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    std::size_t requests;
    std::string error;
  };
  std::vector<std::string> manyKeys;
  for (std::size_t i = 0; i <= kMaxModelFiles; ++i) manyKeys.push_back(std::to_string(i) + ".safetensors");
  const std::vector<Case> cases = {
      {"always truncated", {pageOf({"a.safetensors"}, "same")}, kMaxListingPages,
       "S3 listing has more than 100 pages"},
      {"truncated without a token", {pageOf({"a.safetensors"}, "")}, 1,
       "S3 listing is truncated but names no continuation token"},
      {"too many model files", {listingOf(manyKeys)}, 1, "S3 listing has more than 10000 .safetensors objects"},
      {"malformed key", {listingOf({"a&b.safetensors"})}, 1, "S3 listing holds a malformed XML reference: &b.safetensors"},
      {"malformed key on a later page", {pageOf({"a.safetensors"}, "t"), listingOf({"&#0;.safetensors"})}, 2,
       "S3 listing holds a malformed XML reference: &#0"},
  };
  for (const Case& c : cases) {
    FakeListing listing;
    listing.pages = c.pages;
    const Resolution r = resolve("s3://models", listing);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(*r.error, c.error) << c.name;
    EXPECT_EQ(listing.requested.size(), c.requests) << c.name;
    EXPECT_NE(r.err.find("Exception while fetching S3 objects: " + c.error), std::string::npos) << c.name << r.err;
  }
}

TEST_F(S3Resolver, ListsOnceWithTheReferencesPrefixUnchanged) {
  FakeListing listing{listingOf({"models/ab/x.safetensors"}), nullptr, {}, {}};
  Resolution r = resolve("s3://models/models/a", listing);
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(listing.requested.size(), 1u);
  SplitUrl url = splitUrl(listing.requested[0]);
  EXPECT_EQ(url.base, "http://127.0.0.1:9000/models");
  EXPECT_EQ(sorted(url.entries), (std::vector<std::string>{"list-type=2", "prefix=models%2Fa"}));
  EXPECT_EQ(lineWith(r.out, "Fetching S3 objects from:"), "Fetching S3 objects from: http://127.0.0.1:9000/models");

  // No prefix: the whole bucket, with "list-type" alone.
  listing.requested.clear();
  r = resolve("s3://models/", listing);
  ASSERT_EQ(listing.requested.size(), 1u);
  EXPECT_EQ(listing.requested[0], "http://127.0.0.1:9000/models?list-type=2");
}

TEST_F(S3Resolver, SignsEveryUrlButLogsNoQuery) {
  ::setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "fake-secret-key", 1);
  ::setenv("AWS_SESSION_TOKEN", "fake-session-token", 1);
  ::setenv("AWS_REGION", "eu-west-1", 1);
  ::setenv("ZEDOZ_EVUZIZOD_S3_USE_VIRTUAL_ADDRESSING", "1", 1);
  FakeListing listing{listingOf({"7b/a b.safetensors"}), nullptr, {}, {}};
  const Resolution r = resolve("s3://models/7b/", listing);
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(listing.requested.size(), 1u);
  ASSERT_EQ(r.urls.size(), 1u);

  // Each URL is exactly what presigning with the environment's credentials
  // gives at its own signing time, for a lifetime of 3600 s.
  const AWSCredentials credentials = getAWSCredentials();
  const S3Endpoint endpoint = buildS3Endpoint("models", credentials);
  const auto signedAt = [](const std::string& url) {
    const std::string stamp = url.substr(url.find("X-Amz-Date=") + 11, 16);
    std::tm tm{};
    std::istringstream(stamp) >> std::get_time(&tm, "%Y%m%dT%H%M%SZ");
    return Clock::from_time_t(::timegm(&tm));
  };
  EXPECT_EQ(listing.requested[0],
            generatePresignedUrl("GET", endpoint, "", {{"list-type", "2"}, {"prefix", "7b/"}}, credentials, 3600,
                                 signedAt(listing.requested[0])));
  EXPECT_EQ(r.urls[0],
            generatePresignedUrl("GET", endpoint, "7b/a b.safetensors", {}, credentials, 3600, signedAt(r.urls[0])));
  EXPECT_TRUE(r.urls[0].starts_with("http://models.127.0.0.1:9000/7b/a%20b.safetensors?")) << r.urls[0];

  const std::string logs = r.out + r.err;
  EXPECT_EQ(lineWith(r.out, "Fetching S3 objects from:"), "Fetching S3 objects from: http://models.127.0.0.1:9000/");
  EXPECT_EQ(logs.find('?'), std::string::npos) << logs;
  EXPECT_EQ(logs.find("fake-secret-key"), std::string::npos);
  EXPECT_EQ(logs.find("fake-session-token"), std::string::npos);
}

TEST_F(S3Resolver, ReadsTheEnvironmentAtEveryResolution) {
  ::unsetenv("AWS_ENDPOINT_URL");
  FakeListing listing{listingOf({"a.safetensors"}), nullptr, {}, {}};
  ::setenv("AWS_REGION", "eu-west-1", 1);
  EXPECT_EQ(resolve("s3://models", listing).urls,
            std::vector<std::string>{"https://models.s3.eu-west-1.amazonaws.com/a.safetensors"});
  ::setenv("AWS_REGION", "ap-south-1", 1);
  EXPECT_EQ(resolve("s3://models", listing).urls,
            std::vector<std::string>{"https://models.s3.ap-south-1.amazonaws.com/a.safetensors"});
}

TEST_F(S3Resolver, Failures) {
  struct Case {
    std::string name, reference, body;
    std::function<void()> fail;
    std::string error;         // the raised message
    std::string errorLines;    // expected in the error log, in order, "" for none
    bool fetched = true;
  };
  const std::vector<Case> cases = {
      {"malformed reference", "s3://", "", nullptr, "Invalid S3 URL: missing bucket name", "", false},
      {"wrong scheme", "S3://models", "", nullptr, "Invalid S3 URL: must start with s3://", "", false},
      {"bucket naming a host", "s3://127.0.0.1:9000?/x", "", nullptr, "Invalid S3 URL: bad bucket name", "", false},
      {"empty answer", "s3://models", "", nullptr, "S3 ListObjectsV2 answer is not a listing: it holds no XML element",
       "Exception while fetching S3 objects: S3 ListObjectsV2 answer is not a listing"},
      {"empty listing", "s3://models", listingOf({}), nullptr, std::string(kNoFiles), std::string(kNoFiles)},
      {"nothing selected", "s3://models", listingOf({"a.bin", "b.SAFETENSORS"}), nullptr, std::string(kNoFiles),
       std::string(kNoFiles)},
      {"request failed", "s3://models", "", [] { throw Error("S3 API error: Forbidden"); },
       "S3 API error: Forbidden", "Exception while fetching S3 objects: S3 API error: Forbidden"},
      // What was gathered is dropped when the answer cannot be read whole.
      {"connection reset", "s3://models", listingOf({"a.safetensors"}), [] { throw Error("connection reset"); },
       "connection reset", "Exception while fetching S3 objects: connection reset"},
  };
  for (const Case& c : cases) {
    FakeListing listing{c.body, c.fail, {}, {}};
    const Resolution r = resolve(c.reference, listing);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(*r.error, c.error) << c.name;
    EXPECT_TRUE(r.urls.empty()) << c.name;
    EXPECT_EQ(listing.requested.size(), c.fetched ? 1u : 0u) << c.name;
    if (c.errorLines.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_NE(lineWith(r.err, "ERR] ").find(c.errorLines), std::string::npos) << c.name << ":\n" << r.err;
      EXPECT_EQ(r.err.find("Exception while"), r.err.rfind("Exception while")) << c.name;
    }
    if (!c.fetched) {
      EXPECT_EQ(r.out, "") << c.name;
    }
    if (c.error == kNoFiles) {
      EXPECT_EQ(r.err.find("Exception while"), std::string::npos) << c.name;
    }
  }
}

// An endpoint may carry a password for a gateway; the query of a presigned
// URL holds the session token and the signature.
TEST_F(S3Resolver, LinesAndFailureMessagesCarryNoQueryOrPassword) {
  ::setenv("AWS_ENDPOINT_URL", "http://user:PASSWORD@127.0.0.1:9000", 1);
  ::setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "fake-secret-key", 1);
  ::setenv("AWS_SESSION_TOKEN", "fake-session-token", 1);
  FakeListing listing;
  listing.fail = [&listing] {
    const std::string& url = listing.requested.back();
    throw Error("GET " + url + " failed; token fake-session-token, key fake-secret-key");
  };
  const Resolution r = resolve("s3://models/p", listing);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "GET http://127.0.0.1:9000/models failed; token [redacted], key [redacted]");
  EXPECT_NE(r.err.find("Exception while fetching S3 objects: GET http://127.0.0.1:9000/models failed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(lineWith(r.out, "Fetching S3 objects from:"), "Fetching S3 objects from: http://127.0.0.1:9000/models");
  for (const std::string_view secret : {"X-Amz-", "fake-s", "PASSWORD"}) {
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret << ":\n" << r.out << r.err;
  }
}

TEST_F(S3Resolver, FatalErrorsPassWithoutBeingLogged) {
  FakeListing listing;
  listing.fail = [] { throw std::bad_alloc(); };
  LogCapture logs;
  asio::io_context loop;
  rt::TaskHandle handle = rt::spawn(loop.get_executor(), [&]() -> rt::Task<void> {
    rt::Task<std::vector<std::string>> resolving = resolveS3Url("s3://models", nullptr, listing.fetch());
    co_await std::move(resolving);
  });
  loop.run();
  EXPECT_THROW(handle.joinBlocking(), std::bad_alloc);
  logs.stop();
  EXPECT_EQ(logs.err, "");
}

// ---------------------------------------------------------------- listing GET

// A one-shot loopback HTTP server: answers one request with `response` and
// keeps what it was sent.
class OneShotServer {
 public:
  OneShotServer(asio::io_context& loop, std::string response)
      : acceptor_(loop, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        response_(std::move(response)),
        host_("127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port())) {}

  std::string url(std::string_view target) const { return "http://" + host_ + std::string(target); }
  const std::string& hostHeader() const { return host_; }

  // Never raises: a client that hangs up early just ends the exchange.
  rt::Task<void> serve() {
    try {
      asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      auto into = asio::dynamic_buffer(request);
      const std::size_t headerEnd =
          co_await asio::async_read_until(socket, into, "\r\n\r\n", asio::use_awaitable);
      request.resize(headerEnd);
      const auto out = asio::buffer(response_);
      co_await asio::async_write(socket, out, asio::use_awaitable);
      boost::system::error_code ignored;
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    } catch (const std::exception&) {
    }
  }
  // Ends a serve() still waiting for its client.
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  std::string request;

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::string response_;
  std::string host_;
};

struct Fetched {
  std::optional<std::string> body;
  std::optional<std::string> error;
  std::string request, host, err;
};

Fetched fetchFrom(const std::string& response, std::string_view target = "/models?list-type=2") {
  Fetched result;
  LogCapture logs;
  asio::io_context loop;
  OneShotServer server(loop, response);
  rt::TaskHandle serving = rt::spawn(loop.get_executor(), server.serve());
  const std::string url = server.url(target);
  rt::TaskHandle fetching = rt::spawn(loop.get_executor(), [&]() -> rt::Task<void> {
    try {
      rt::Task<std::string> get = defaultFetchListObjects(url, rt::HttpSettings::create(2s, 2s));
      result.body = co_await std::move(get);
    } catch (const Error& e) {
      result.error = e.what();
    }
    server.stop();
  });
  loop.run();
  fetching.joinBlocking();
  serving.joinBlocking();
  logs.stop();
  result.request = server.request;
  result.host = server.hostHeader();
  result.err = logs.err;
  return result;
}

std::string answer(std::string_view statusLine, std::string_view body, std::string_view extra = "") {
  return std::string(statusLine) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "Connection: close\r\n\r\n" + std::string(body);
}

TEST(FetchListObjects, ReturnsTheBodyOfA200AnswerAsText) {
  const std::string xml = listingOf({"mod\xC3\xA8le.safetensors"});
  Fetched f = fetchFrom(answer("HTTP/1.1 200 OK", xml));
  ASSERT_FALSE(f.error) << *f.error;
  EXPECT_EQ(f.body, xml);
  EXPECT_EQ(f.err, "");
  // A GET of the target whose Host header names host and port (the signed
  // value), asking for a coded answer, and with no Authorization header.
  EXPECT_TRUE(f.request.starts_with("GET /models?list-type=2 HTTP/1.1\r\n")) << f.request;
  std::string lower = f.request;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  EXPECT_NE(lower.find("\r\nhost: " + f.host + "\r\n"), std::string::npos) << f.request;
  EXPECT_NE(lower.find("\r\naccept-encoding: "), std::string::npos) << f.request;
  EXPECT_EQ(lower.find("authorization"), std::string::npos) << f.request;

  // A leading byte-order mark is dropped.
  f = fetchFrom(answer("HTTP/1.1 200 OK", "\xEF\xBB\xBF<Key>a</Key>"));
  EXPECT_EQ(f.body, "<Key>a</Key>");
}

TEST(FetchListObjects, OtherStatusesAndBadTextFail) {
  struct Case {
    std::string response, error, logged;
  };
  const std::vector<Case> cases = {
      {answer("HTTP/1.1 403 Forbidden", "<Error><Code>AccessDenied</Code></Error>"),
       "S3 API error: Forbidden (AccessDenied)", "Failed to fetch S3 ListObjectsV2. Status code: 403 (AccessDenied)"},
      {answer("HTTP/1.1 404 Not Found",
              test::s3ErrorDocument("NoSuchBucket", "The specified bucket does not exist",
                                    "<BucketName>models</BucketName>")),
       "S3 API error: Not Found (NoSuchBucket: The specified bucket does not exist)",
       "Failed to fetch S3 ListObjectsV2. Status code: 404 (NoSuchBucket: The specified bucket does not exist)"},
      {answer("HTTP/1.1 403 Forbidden", test::signatureDoesNotMatchDocument()),
       "S3 API error: Forbidden (SignatureDoesNotMatch: The request signature we calculated does not match the "
       "signature you provided. Check your key and signing method.)",
       "Failed to fetch S3 ListObjectsV2. Status code: 403 (SignatureDoesNotMatch: The request signature we "
       "calculated does not match the signature you provided. Check your key and signing method.)"},
      // A wrong region's answer; the redirect is not followed.
      {answer("HTTP/1.1 301 Moved Permanently",
              test::s3ErrorDocument("PermanentRedirect",
                                    "The bucket you are attempting to access must be addressed using the specified "
                                    "endpoint. Please send all future requests to this endpoint.",
                                    "<Endpoint>models.s3.eu-west-1.amazonaws.com</Endpoint>")),
       "S3 API error: Moved Permanently (PermanentRedirect: The bucket you are attempting to access must be addressed "
       "using the specified endpoint. Please send all future requests to this endpoint.)",
       "Failed to fetch S3 ListObjectsV2. Status code: 301 (PermanentRedirect: The bucket you are attempting to "
       "access must be addressed using the specified endpoint. Please send all future requests to this endpoint.)"},
      // No redirect is followed.
      {answer("HTTP/1.1 307 Temporary Redirect", "", "Location: http://127.0.0.1:1/elsewhere\r\n"),
       "S3 API error: Temporary Redirect", "Failed to fetch S3 ListObjectsV2. Status code: 307"},
      {answer("HTTP/1.1 204 No Content", ""), "S3 API error: No Content",
       "Failed to fetch S3 ListObjectsV2. Status code: 204"},
  };
  for (const Case& c : cases) {
    const Fetched f = fetchFrom(c.response);
    ASSERT_TRUE(f.error) << c.response;
    EXPECT_EQ(*f.error, c.error);
    EXPECT_NE(lineWith(f.err, "ERR] ").find(c.logged), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find(test::kEchoedSessionToken), std::string::npos) << f.err;
  }

  // Not UTF-8: a lone continuation byte, an overlong form, a surrogate, a cut sequence.
  for (const std::string body : {"<Key>\x80</Key>", "\xC0\xAF", "\xED\xA0\x80", "abc\xE2\x82"}) {
    const Fetched f = fetchFrom(answer("HTTP/1.1 200 OK", body));
    EXPECT_TRUE(f.error) << "accepted " << body.size() << " bytes";
  }
  const Fetched valid = fetchFrom(answer("HTTP/1.1 200 OK", "\xF0\x9F\x98\x80 \xE2\x82\xAC \xC3\xA9"));
  EXPECT_FALSE(valid.error) << *valid.error;
}

TEST(FetchListObjects, StatusLineWithoutReasonGivesAnEmptyReason) {
  const Fetched f = fetchFrom(answer("HTTP/1.1 503 ", ""));
  ASSERT_TRUE(f.error);
  EXPECT_EQ(*f.error, "S3 API error: ");
  EXPECT_NE(f.err.find("Failed to fetch S3 ListObjectsV2. Status code: 503"), std::string::npos) << f.err;
}

}  // namespace
}  // namespace tavro
