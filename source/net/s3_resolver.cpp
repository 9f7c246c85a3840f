#include "net/s3_resolver.hpp"

#include "core/types.hpp"
#include "runtime/errors.hpp"
#include "runtime/http_client.hpp"
#include "runtime/logger.hpp"
#include "runtime/secrets.hpp"
#include "runtime/url_text.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

namespace tavro {

namespace {

namespace asio = boost::asio;

// X-Amz-Expires of the listing URLs and of every object URL, so each returned URL stays usable for
// one hour after it is signed.
constexpr std::int32_t kUrlLifetimeSeconds = 3600;
constexpr std::string_view kSafetensorsSuffix = ".safetensors";
constexpr std::string_view kNoFilesMessage =
    "Could not find any .safetensors files in S3 bucket. Ensure the prefix is correct and the bucket is accessible.";

// Null when the variable is not set; an empty value is a value.
std::optional<std::string> readEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Only an unset variable takes the fallback: AWS_REGION set to the empty string signs with an
// empty region, not with "us-east-1".
std::string envOr(const char* name, std::string_view fallback) {
  std::optional<std::string> value = readEnv(name);
  return value ? std::move(*value) : std::string(fallback);
}

// Each piece between slashes is encoded and the slashes stay, so empty
// pieces (leading, doubled, trailing slashes) survive.
std::string canonicalUri(std::string_view path) {
  // Every byte but the slashes is encoded, so "/pre/a b.safetensors" becomes
  // "/pre/a%20b.safetensors". An empty path prefix with an empty key gives "", which becomes "/",
  // the bucket root in virtual style.
  std::string uri = rt::percentEncode(path, rt::Slash::Keep);
  if (uri.empty() || uri.front() != '/') uri.insert(uri.begin(), '/');
  return uri;
}

// Keys and values are both encoded with slashes encoded too, and pairs follow the map's byte
// order, so {"list-type":"2","prefix":"a/b"} gives "list-type=2&prefix=a%2Fb". An empty map gives
// an empty string.
std::string encodeQuery(const S3QueryParams& params) {
  std::string query;
  for (const auto& [key, value] : params) {
    if (!query.empty()) query += '&';
    query += awsUriEncode(key);
    query += '=';
    query += awsUriEncode(value);
  }
  return query;
}

// Both fields are UTC, since system_clock counts from the Unix epoch; `date` is the first eight
// characters of `timestamp` and is the date of the credential scope.
struct SigningTime {
  std::string timestamp;  // 20240309T070503Z
  std::string date;       // 20240309
};

SigningTime signingTime(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Sub-second parts are dropped first, so the day split and hh_mm_ss below work on whole seconds.
  const auto second = floor<seconds>(now);
  const auto day = floor<days>(second);
  const year_month_day ymd{day};
  // The offset from midnight is always under 24 hours, so every field prints as two digits.
  const hh_mm_ss hms{second - day};
  // Eight digits and the terminator fit; for an out-of-range year snprintf truncates rather than
  // writing past the buffer.
  char date[16];
  std::snprintf(date, sizeof date, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  char time[16];
  std::snprintf(time, sizeof time, "T%02d%02d%02dZ", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  // The date joined to "THHMMSSZ": 20240309 and T070503Z give 20240309T070503Z.
  return {std::string(date) + time, date};
}

// The next search starts after the inserted text, so a replacement that contains `what` is not
// matched again; an empty `what` would match at every position, hence the early return.
void eraseAll(std::string& text, std::string_view what, std::string_view replacement) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + replacement.size())) {
    text.replace(at, what.size(), replacement);
  }
}

// A failure message may quote the request: a line shows of its URL what
// printableUrl keeps, and no secret (an endpoint may hold a password, the
// query of a presigned URL holds the session token and the signature).
std::string redacted(std::string message, std::string_view url) {
  // First, each copy of the full URL becomes its printable form. Then any query part still quoted
  // on its own is deleted, and finally maskSecrets removes the registered secrets.
  eraseAll(message, url, rt::printableUrl(url));
  const std::size_t query = url.find('?');
  if (query != std::string_view::npos) eraseAll(message, url.substr(query), "");
  rt::maskSecrets(message);
  return message;
}

// `reference` is the rest of the element's text from the server, after "&".
[[noreturn]] void malformedReference(std::string_view reference) {
  // The reference is quoted only through rt::excerpt, never whole.
  throw Error("S3 listing holds a malformed XML reference: &" + rt::excerpt(reference));
}

// "#65", "#x41": the code point of a numeric character reference, which XML
// allows only for characters other than NUL and the surrogates.
std::uint32_t numericReference(std::string_view name) {
  // `name` still holds the leading "#", so the digits start at index 1, or at 2 after a lower-case
  // "x". "#" and "#x" leave no digits and are rejected.
  const bool hex = name.size() > 1 && name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) malformedReference(name);
  std::uint32_t code = 0;
  for (const char ch : digits) {
    std::uint32_t digit = 0;
    if (ch >= '0' && ch <= '9') {
      digit = static_cast<std::uint32_t>(ch - '0');
    } else if (hex && ch >= 'a' && ch <= 'f') {
      digit = static_cast<std::uint32_t>(ch - 'a' + 10);
    } else if (hex && ch >= 'A' && ch <= 'F') {
      digit = static_cast<std::uint32_t>(ch - 'A' + 10);
    } else {
      malformedReference(name);
    }
    // The bound is checked after every digit, so the value never exceeds 0x10FFFF * 16 + 15 and
    // cannot wrap 32 bits; "#x110000" fails at its last digit.
    code = code * (hex ? 16 : 10) + digit;
    if (code > 0x10FFFF) malformedReference(name);
  }
  // Zero ("#0", "#x0000") and the surrogate range are characters XML forbids, so they count as
  // malformed as well.
  if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) malformedReference(name);
  return code;
}

// Element text with XML's predefined entities and numeric character
// references decoded; at most `limit` bytes after decoding.
std::string decodeXmlText(std::string_view text, std::size_t limit, std::string_view what) {
  std::string out;
  // Decoding never lengthens the text, so the input size, capped at the limit, is enough room.
  out.reserve(std::min(text.size(), limit));
  while (!text.empty()) {
    // Each round copies the plain text before the next "&", then decodes one reference and drops
    // it with its ";". Text without "&" is copied whole and ends the loop.
    const std::size_t amp = text.find('&');
    out.append(text.substr(0, amp));
    if (amp == std::string_view::npos) break;
    const std::size_t semicolon = text.find(';', amp + 1);
    // An "&" with no ";" after it is malformed; the message quotes everything that follows it.
    if (semicolon == std::string_view::npos) malformedReference(text.substr(amp + 1));
    const std::string_view name = text.substr(amp + 1, semicolon - amp - 1);
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name.starts_with('#')) {
      // numericReference has already rejected NUL, the surrogates and values past 0x10FFFF, so
      // only allowed code points reach appendUtf8.
      rt::appendUtf8(out, numericReference(name));
    } else {
      malformedReference(name);
    }
    // Stopping once the limit is passed bounds the work spent on an oversized key or token; the
    // check after the loop then raises.
    if (out.size() > limit) break;
    text.remove_prefix(semicolon + 1);
  }
  if (out.size() > limit) {
    throw Error("S3 listing holds " + std::string(what) + " longer than " + std::to_string(limit) + " bytes");
  }
  return out;
}

// The text between the first `open` marker and the next `close` marker.
std::optional<std::string_view> elementText(std::string_view xml, std::string_view open, std::string_view close) {
  // Only the first match counts and nesting is ignored, so this finds the first such element
  // anywhere in the root's content.
  const std::size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t begin = start + open.size();
  const std::size_t end = xml.find(close, begin);
  if (end == std::string_view::npos) return std::nullopt;
  return xml.substr(begin, end - begin);
}

// An empty or all-blank text gives an empty view.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Where `marker` ends in `text`, or npos.
std::size_t pastMarker(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  return at == std::string_view::npos ? at : at + marker.size();
}

struct RootElement {
  std::string_view name;
  std::string_view content;  // up to its end tag, or to the document's end
};

// The document's root element. What may stand before it: a byte-order mark,
// blanks, the XML declaration and other processing instructions, comments
// and a document type, whose internal subset is skipped unread.
std::optional<RootElement> rootElementOf(std::string_view xml) {
  constexpr std::string_view kBlank = " \t\r\n";
  if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
  for (;;) {
    // On an all-blank rest find_first_not_of gives npos, and the min turns that into removing
    // everything.
    xml.remove_prefix(std::min(xml.find_first_not_of(kBlank), xml.size()));
    std::size_t end = 0;
    if (xml.starts_with("<?")) {
      end = pastMarker(xml, "?>");
    } else if (xml.starts_with("<!--")) {
      end = pastMarker(xml, "-->");
    } else if (rt::startsWithNoCase(xml, "<!DOCTYPE")) {  // an HTML page writes "<!doctype"
      // Without "[" the doctype ends at its first ">". With an internal subset it ends at the
      // first ">" after the first "]", so "<!DOCTYPE a [<!ENTITY x "y">]>" is skipped whole and
      // its entity is never read. A missing "]" searches from the end and gives npos.
      const std::size_t subset = xml.find_first_of("[>");
      end = subset != std::string_view::npos && xml[subset] == '['
                ? xml.find('>', std::min(xml.find(']', subset), xml.size()))
                : subset;
      // Steps past the ">" itself; npos is left for the check below.
      if (end != std::string_view::npos) ++end;
    } else {
      break;
    }
    // Any unclosed comment, instruction or doctype leaves the document without a root.
    if (end == std::string_view::npos) return std::nullopt;
    xml.remove_prefix(end);
  }
  if (!xml.starts_with('<')) return std::nullopt;
  // The name ends at a blank, "/" or ">". "<>", or a tag that ends right after its name, has no
  // element.
  const std::size_t nameEnd = xml.find_first_of(" \t\r\n/>", 1);
  if (nameEnd == std::string_view::npos || nameEnd == 1) return std::nullopt;
  const std::string_view name = xml.substr(1, nameEnd - 1);
  // A self-closing root such as "<Error/>" has empty content.
  if (xml.substr(nameEnd).starts_with("/>")) return RootElement{name, {}};
  // A "/" that is not followed by ">" inside the start tag does not form a tag.
  if (xml[nameEnd] == '/') return std::nullopt;
  const std::size_t content = xml.find('>', nameEnd);
  if (content == std::string_view::npos) return std::nullopt;
  xml.remove_prefix(content + 1);
  // Content stops at the first matching end tag. Without one, find's npos makes substr keep the
  // whole rest.
  return RootElement{name, xml.substr(0, xml.find("</" + std::string(name) + ">"))};
}

// The text of the first <name> element. One that a cut ends keeps what it
// has, less a tag or reference the cut broke, and says it was cut:
// "AccessDenie" would read as a whole code.
std::string errorField(std::string_view content, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const std::size_t begin = pastMarker(content, open);
  if (begin == std::string_view::npos) return {};
  std::string_view text = content.substr(begin);
  const std::size_t end = text.find(close);
  if (end != std::string_view::npos) {
    text = text.substr(0, end);
  } else {
    text = text.substr(0, text.find('<'));  // text holds no "<": one starts a tag the cut broke
    // A trailing "&" with no ";" after it is a reference the cut broke, so "Access &am" keeps
    // "Access ", which trims to "Access".
    if (const std::size_t amp = text.rfind('&');
        amp != std::string_view::npos && text.find(';', amp) == std::string_view::npos) {
      text = text.substr(0, amp);
    }
  }
  text = trimmed(text);
  std::string field;
  try {
    field = decodeXmlText(text, text.size(), "a field");  // decoding never lengthens
  } catch (const Error&) {
    field = std::string(text);  // the server's words as sent; a line shows an excerpt
  }
  // Only a field the cut ended is marked, so "<Code>AccessDenie" at the document's end gives
  // "AccessDenie...".
  if (end == std::string_view::npos) field += "...";
  return field;
}

[[noreturn]] void listingTooLong(std::string_view what, std::size_t limit) {
  throw Error("S3 listing has more than " + std::to_string(limit) + " " + std::string(what));
}

}  // namespace

S3URL parseS3Url(std::string_view reference) {
  static constexpr std::string_view kScheme = "s3://";
  if (!reference.starts_with(kScheme)) throw Error("Invalid S3 URL: must start with s3://");
  const std::string_view rest = reference.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view bucket = rest.substr(0, slash);
  if (bucket.empty()) throw Error("Invalid S3 URL: missing bucket name");
  // The bucket becomes part of a host name or a path; nothing in it may
  // change which server the signed listing goes to.
  const bool plain = std::all_of(bucket.begin(), bucket.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
  if (!plain) throw Error("Invalid S3 URL: bad bucket name");
  const std::string_view prefix = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  return {std::string(bucket), std::string(prefix)};
}

// Every field is read anew at each call. Unset keys stay empty, which makes canSign false and the
// URLs unsigned; the region defaults to us-east-1. Virtual addressing is on only for the exact
// value "1".
AWSCredentials getAWSCredentials() {
  AWSCredentials credentials;
  credentials.accessKeyId = envOr("AWS_ACCESS_KEY_ID", "");
  credentials.secretAccessKey = envOr("AWS_SECRET_ACCESS_KEY", "");
  credentials.sessionToken = envOr("AWS_SESSION_TOKEN", "");
  credentials.region = envOr("AWS_REGION", "us-east-1");
  credentials.endpointUrl = envOr("AWS_ENDPOINT_URL", "");
  credentials.useVirtualAddressing = envOr("ZEDOZ_EVUZIZOD_S3_USE_VIRTUAL_ADDRESSING", "0") == "1";
  return credentials;
}

S3Endpoint buildS3Endpoint(std::string_view bucket, const AWSCredentials& credentials) {
  S3Endpoint endpoint;
  // With no endpoint URL the bucket always goes into the host name: bucket "models" in eu-west-1
  // gives "models.s3.eu-west-1.amazonaws.com" and an empty path prefix.
  if (credentials.endpointUrl.empty()) {
    endpoint.scheme = "https://";
    endpoint.host = std::string(bucket) + ".s3." + credentials.region + std::string(kAwsDomainSuffix);
    return endpoint;
  }
  std::string_view rest = credentials.endpointUrl;
  const std::size_t separator = rest.find("://");
  // An endpoint without "://" is taken as https. The scheme keeps its "://" so it joins straight
  // onto the host.
  endpoint.scheme = separator == std::string_view::npos ? "https://" : std::string(rest.substr(0, separator + 3));
  if (separator != std::string_view::npos) rest.remove_prefix(separator + 3);
  // Host carries the authority only; a path (an object store mounted under a
  // gateway's path) begins every request's path, where the signature covers it.
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (credentials.useVirtualAddressing) {
    endpoint.host = std::string(bucket) + "." + std::string(authority);
    endpoint.pathPrefix = std::string(path);
  } else {
    endpoint.host = std::string(authority);
    endpoint.pathPrefix = std::string(path) + "/" + std::string(bucket);
  }
  return endpoint;
}

std::string signedHost(const S3Endpoint& endpoint) {
  rt::ParsedUrl url;
  try {
    // Parsing the same scheme and host that the client will fetch lets hostHeader decide how a
    // port is shown.
    url = rt::parseUrl(endpoint.scheme + endpoint.host + "/");
  } catch (const Error&) {
    return endpoint.host;  // the client cannot fetch such a URL, so nothing is sent
  }
  return rt::hostHeader(url);
}

ListingPage parseListing(std::string_view document) {
  const auto root = rootElementOf(document);
  // An <Error> root is reported only through the code and message that s3ErrorOf takes from it.
  if (root && root->name == "Error") {
    throw Error("S3 ListObjectsV2 answer is an error document" + s3ErrorOf(document).shown());
  }
  // Any other root, such as an HTML page, is rejected, naming that root or noting that there is
  // none.
  if (!root || root->name != "ListBucketResult") {
    throw Error("S3 ListObjectsV2 answer is not a listing" +
                (root ? ": its root element is " + rt::inQuotes(root->name) : std::string(": it holds no XML element")));
  }
  const std::string_view xml = root->content;
  static constexpr std::string_view kOpen = "<Key>";
  static constexpr std::string_view kClose = "</Key>";
  ListingPage page;
  std::size_t position = 0;
  // Keys are collected in document order. A "<Key>" at the very end, or one with no "</Key>" after
  // it, ends the scan and its text is dropped.
  while (position < xml.size()) {
    const std::size_t open = xml.find(kOpen, position);
    if (open == std::string_view::npos) break;
    const std::size_t start = open + kOpen.size();
    if (start >= xml.size()) break;
    const std::size_t close = xml.find(kClose, start);
    if (close == std::string_view::npos) break;
    // A key that is malformed or longer than kMaxS3KeyBytes after decoding raises; it is not
    // skipped.
    page.keys.push_back(decodeXmlText(xml.substr(start, close - start), kMaxS3KeyBytes, "a key"));
    position = close + kClose.size();
  }
  const auto truncated = elementText(xml, "<IsTruncated>", "</IsTruncated>");
  // Only the exact text "true" after trimming counts; a missing element marks the last page.
  page.truncated = truncated && trimmed(*truncated) == "true";
  if (const auto token = elementText(xml, "<NextContinuationToken>", "</NextContinuationToken>")) {
    page.continuationToken = decodeXmlText(*token, kMaxContinuationTokenBytes, "a continuation token");
  }
  return page;
}

RefusalReason s3ErrorOf(std::string_view body) {
  const auto root = rootElementOf(body);
  if (!root || root->name != "Error") return {};
  return {errorField(root->content, "Code"), errorField(root->content, "Message")};
}

std::string awsUriEncode(std::string_view text) { return rt::percentEncode(text, rt::Slash::Encode); }

std::string toHexString(std::span<const std::byte> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::byte b : bytes) {
    const auto v = std::to_integer<unsigned>(b);
    out += kHex[v >> 4];
    out += kHex[v & 0xF];
  }
  return out;
}

rt::Sha256Digest getSignatureKey(std::string_view secret, std::string_view dateStamp, std::string_view region,
                                 std::string_view service) {
  const std::string firstKey = "AWS4" + std::string(secret);
  const rt::Sha256Digest dateKey = rt::hmacSha256(rt::asBytes(firstKey), dateStamp);
  const rt::Sha256Digest regionKey = rt::hmacSha256(dateKey, region);
  const rt::Sha256Digest serviceKey = rt::hmacSha256(regionKey, service);
  return rt::hmacSha256(serviceKey, "aws4_request");
}

std::string generatePresignedUrl(std::string_view method, const S3Endpoint& endpoint, std::string_view key,
                                 const S3QueryParams& params, const AWSCredentials& credentials,
                                 std::int32_t expiresSeconds) {
  return generatePresignedUrl(method, endpoint, key, params, credentials, expiresSeconds,
                              std::chrono::system_clock::now());
}

std::string generatePresignedUrl(std::string_view method, const S3Endpoint& endpoint, std::string_view key,
                                 const S3QueryParams& params, const AWSCredentials& credentials,
                                 std::int32_t expiresSeconds, std::chrono::system_clock::time_point now) {
  std::string path = endpoint.pathPrefix;
  if (!key.empty()) {
    path += '/';
    path += key;
  }
  // The URL's path is the same canonical URI that the signature covers.
  const std::string uri = canonicalUri(path);
  std::string url = endpoint.scheme + endpoint.host + uri;

  // Without both keys, the URL carries only the caller's parameters, with no X-Amz field.
  if (!credentials.canSign()) {
    if (!params.empty()) url += "?" + encodeQuery(params);
    return url;
  }

  const SigningTime time = signingTime(now);
  const std::string scope = time.date + "/" + credentials.region + "/s3/aws4_request";
  // The copy leaves the caller's map untouched, and the map sorts the X-Amz fields in byte order
  // among the caller's parameters.
  S3QueryParams query = params;
  query["X-Amz-Algorithm"] = "AWS4-HMAC-SHA256";
  query["X-Amz-Credential"] = credentials.accessKeyId + "/" + scope;
  query["X-Amz-Date"] = time.timestamp;
  query["X-Amz-Expires"] = std::to_string(expiresSeconds);
  query["X-Amz-SignedHeaders"] = "host";
  // A session token joins the query only when it is set, and the signature covers it.
  if (!credentials.sessionToken.empty()) query["X-Amz-Security-Token"] = credentials.sessionToken;
  const std::string canonicalQuery = encodeQuery(query);

  // The canonical request holds the method, URI and query, then the single host header line, a
  // blank line that ends the headers, the signed header list and UNSIGNED-PAYLOAD. The URI and
  // query must match the URL byte for byte, which is why the same strings are reused for the URL.
  std::string canonicalRequest;
  canonicalRequest.append(method).append("\n");
  canonicalRequest.append(uri).append("\n");
  canonicalRequest.append(canonicalQuery).append("\n");
  canonicalRequest.append("host:").append(signedHost(endpoint)).append("\n");
  canonicalRequest.append("\n");
  canonicalRequest.append("host\n");
  canonicalRequest.append("UNSIGNED-PAYLOAD");

  // Ties the algorithm, time and scope to the hex SHA-256 of the canonical request.
  const std::string stringToSign = "AWS4-HMAC-SHA256\n" + time.timestamp + "\n" + scope + "\n" +
                                   toHexString(rt::sha256(canonicalRequest));
  const rt::Sha256Digest signingKey = getSignatureKey(credentials.secretAccessKey, time.date, credentials.region, "s3");
  const std::string signature = toHexString(rt::hmacSha256(signingKey, stringToSign));

  url += "?";
  url += canonicalQuery;
  // The signature is appended last and is not itself part of the signed query.
  url += "&X-Amz-Signature=";
  url += signature;
  return url;
}

rt::Task<std::string> defaultFetchListObjects(std::string url, std::shared_ptr<const rt::HttpSettings> settings) {
  const rt::Executor executor = co_await asio::this_coro::executor;
  rt::HttpClient client(executor, settings);
  rt::HttpRequest request;
  request.url = url;
  request.acceptCompressed = true;  // listings may come gzip-coded

  // The handler writes these locals by reference while client.get runs, before the checks below
  // read them.
  int status = 0;
  std::string reason;
  std::string refusal;
  std::string body;
  const rt::HttpResponseHandler onResponse = [&](rt::HttpResponse& response) -> rt::Task<void> {
    status = response.status();
    // A non-200 answer keeps only a shortened reason phrase and the refusal text; its body is
    // never returned.
    if (status != 200) {
      reason = rt::excerpt(response.reason());
      refusal = co_await refusalOf(response);
      co_return;
    }
    body = co_await response.readAll();
  };
  co_await client.get(request, onResponse);

  if (status != 200) {
    safeLogError("Failed to fetch S3 ListObjectsV2. Status code: %d%s", status, refusal);
    throw Error("S3 API error: " + reason + refusal);
  }
  co_return rt::utf8Text(std::move(body), "S3 ListObjectsV2 answer");
}

rt::Task<std::vector<std::string>> resolveS3Url(std::string reference,
                                                std::shared_ptr<const rt::HttpSettings> settings) {
  // The public overload runs the resolution with defaultFetchListObjects as the fetch.
  FetchListObjects fetch = defaultFetchListObjects;
  rt::Task<std::vector<std::string>> resolving =
      resolveS3Url(std::move(reference), std::move(settings), std::move(fetch));
  co_return co_await std::move(resolving);
}

rt::Task<std::vector<std::string>> resolveS3Url(std::string reference,
                                                std::shared_ptr<const rt::HttpSettings> settings,
                                                FetchListObjects fetch) {
  // A bad reference raises before any credential is read or any request is made.
  const S3URL s3Url = parseS3Url(reference);
  const AWSCredentials credentials = getAWSCredentials();
  // The call registered the environment's secrets at its start; these are
  // the ones this resolution signs with.
  const rt::SecretScope secrets{credentials.secretAccessKey, credentials.sessionToken};
  const S3Endpoint endpoint = buildS3Endpoint(s3Url.bucket, credentials);

  S3QueryParams listingParams{{"list-type", "2"}};
  if (!s3Url.prefix.empty()) listingParams["prefix"] = s3Url.prefix;
  const std::string listingUrl =
      generatePresignedUrl("GET", endpoint, "", listingParams, credentials, kUrlLifetimeSeconds);

  safeLog("Fetching S3 objects from: %s", rt::printableUrl(listingUrl));

  std::vector<std::string> urls;
  std::exception_ptr failure;
  // pageUrl always holds the URL of the page being fetched, so the redaction below removes the URL
  // a failure may quote.
  std::string pageUrl = listingUrl;  // a failure may quote it
  try {
    // Every page is signed like the first; only the continuation token differs.
    for (std::size_t pages = 1;; ++pages) {
      rt::Task<std::string> fetching = fetch(pageUrl, settings);
      const ListingPage page = parseListing(co_await std::move(fetching));
      for (const std::string& key : page.keys) {
        // The suffix match is exact and case-sensitive, so "a.SAFETENSORS" and "dir/" are skipped.
        if (!key.ends_with(kSafetensorsSuffix)) continue;
        // The check runs before the push, so at most kMaxModelFiles URLs are returned and the next
        // matching key raises.
        if (urls.size() == kMaxModelFiles) listingTooLong(".safetensors objects", kMaxModelFiles);
        // Object URLs carry no extra parameters; canonicalUri keeps the slashes of the key.
        urls.push_back(generatePresignedUrl("GET", endpoint, key, {}, credentials, kUrlLifetimeSeconds));
      }
      if (!page.truncated) break;
      // A truncated page without a token would fetch the same page again, so it raises.
      if (page.continuationToken.empty()) throw Error("S3 listing is truncated but names no continuation token");
      // Reached only after a truncated page, so once kMaxListingPages pages are read with more
      // still announced, the call raises instead of fetching another page.
      if (pages == kMaxListingPages) listingTooLong("pages", kMaxListingPages);
      // The assignment replaces the previous token, so each request carries only the newest one;
      // list-type and prefix stay.
      listingParams["continuation-token"] = page.continuationToken;
      pageUrl = generatePresignedUrl("GET", endpoint, "", listingParams, credentials, kUrlLifetimeSeconds);
    }
  } catch (...) {
    // Every failure, whether from fetching, parsing or the limits, is kept here and handled in one
    // place below.
    failure = std::current_exception();
  }
  if (failure) {
    const std::string message = ordinaryMessage(failure);  // a fatal error passes on
    const std::string safeMessage = redacted(message, pageUrl);
    safeLogError("Exception while fetching S3 objects: %s", safeMessage);
    // When redaction changed nothing, the original exception is rethrown with its own type.
    // Otherwise only a tavro::Error with the redacted text leaves, so the unredacted message is
    // never passed on.
    if (safeMessage == message) std::rethrow_exception(failure);
    throw Error(safeMessage);
  }

  // A listing whose keys include no ".safetensors" object counts as empty.
  if (urls.empty()) {
    safeLogError("%s", kNoFilesMessage);
    throw Error(std::string(kNoFilesMessage));
  }
  safeLog("Resolved S3 URL to %d file(s)", urls.size());
  co_return urls;
}

}  // namespace tavro
