#include "net/http.hpp"

#include "net/hf_resolver.hpp"
#include "net/refusal.hpp"
#include "runtime/url_text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <span>

namespace tavro {

std::uint64_t parseDecimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw Error("Invalid unsigned number: " + rt::inQuotes(text));
  }
  return value;
}

namespace {

// The probe needs the length prefix only; the rest of its body is never read.
constexpr std::size_t kPrefixBytes = 8;

// What the redirect line shows of its target.
constexpr std::size_t kRedirectShown = 50;

constexpr std::string_view kChanged = "the file changed on the server during the download";

std::string rangeText(std::uint64_t first, std::uint64_t last) {
  return std::to_string(first) + "-" + std::to_string(last);
}

// A ranged answer's bytes are the file's only without a content coding.
void checkIdentityCoding(const rt::HttpResponse& response) {
  const auto coding = response.header("Content-Encoding");
  if (coding && !rt::isIdentityCoding(*coding)) {
    throw Error("The answer is content-coded (" + rt::inQuotes(*coding) + "), so its bytes are not the file's");
  }
}

}  // namespace

ContentRange parseContentRange(std::string_view value) {
  const auto invalid = [&] { return Error("Invalid Content-Range: " + rt::inQuotes(value)); };
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() || !rt::equalsNoCase(value.substr(0, kUnit.size()), kUnit)) throw invalid();
  const std::string_view spec = value.substr(kUnit.size());
  const std::size_t dash = spec.find('-');
  const std::size_t slash = spec.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) throw invalid();
  ContentRange range;
  try {
    range.first = parseDecimal(spec.substr(0, dash));
    range.last = parseDecimal(spec.substr(dash + 1, slash - dash - 1));
    const std::string_view total = spec.substr(slash + 1);
    if (total != "*") range.total = parseDecimal(total);
  } catch (const Error&) {
    throw invalid();
  }
  if (range.first > range.last || (range.total && range.last >= *range.total)) throw invalid();
  return range;
}

void checkPartialAnswer(const rt::HttpResponse& response, std::uint64_t first, std::uint64_t last,
                        std::uint64_t fileSize) {
  checkIdentityCoding(response);
  const auto value = response.header("Content-Range");
  if (!value) throw Error("206 answer without Content-Range, so its bytes cannot be placed");
  const ContentRange range = parseContentRange(*value);
  if (range.first != first || range.last != last) {
    throw Error("206 answer for bytes " + rangeText(range.first, range.last) + " instead of the bytes " +
                rangeText(first, last) + " asked for");
  }
  // Bytes of a file of another size are not this file's, whatever their range.
  if (range.total != fileSize) {
    throw Error("206 answer for a file of " + (range.total ? std::to_string(*range.total) : std::string("unknown")) +
                " bytes, but the probe found " + std::to_string(fileSize));
  }
}

namespace {

// A validator goes back to the server with every later request of its file:
// real ones take a few dozen bytes (an S3 or hub ETag, an HTTP date), and a
// longer one counts as absent rather than swelling every request.
constexpr std::size_t kMaxValidatorBytes = 512;

// entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE, etagc = %x21 / %x23-7E / obs-text.
bool isEntityTag(std::string_view text) {
  if (text.size() > kMaxValidatorBytes) return false;
  if (text.starts_with("W/")) text.remove_prefix(2);
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  return std::all_of(text.begin() + 1, text.end() - 1, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == 0x21 || (c >= 0x23 && c != 0x7F);
  });
}

// An HTTP date is visible ASCII and spaces; anything else (a tab, a byte of
// another charset) could not be sent back in If-Unmodified-Since.
bool isDateText(std::string_view text) {
  return !text.empty() && text.size() <= kMaxValidatorBytes && std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c <= 0x7E;
  });
}

// What the weak comparison compares: the tag without its "W/".
std::string_view opaqueTag(std::string_view etag) { return etag.starts_with("W/") ? etag.substr(2) : etag; }

// An entity tag carries its own quotes.
std::string shownEtag(std::string_view etag) { return rt::excerpt(etag); }

std::string changedBecause(const std::string& reason) { return std::string(kChanged) + " (" + reason + ")"; }

}  // namespace

void addPrecondition(rt::HttpHeaders& headers, const Validators& probed) {
  if (auto precondition = preconditionFor(probed)) headers.push_back(std::move(*precondition));
}

Validators validatorsOf(const rt::HttpResponse& response) {
  Validators validators;
  if (auto etag = response.header("ETag"); etag && isEntityTag(*etag)) validators.etag = std::move(*etag);
  if (auto modified = response.header("Last-Modified"); modified && isDateText(*modified)) {
    validators.lastModified = std::move(*modified);
  }
  return validators;
}

std::optional<rt::HttpHeader> preconditionFor(const Validators& probed) {
  if (!probed.etag.empty() && !probed.weakEtag()) return rt::HttpHeader{"If-Match", probed.etag};
  if (!probed.lastModified.empty()) return rt::HttpHeader{"If-Unmodified-Since", probed.lastModified};
  return std::nullopt;
}

std::string versionMismatch(int status, const Validators& probed, const Validators& answered) {
  if (const auto precondition = preconditionFor(probed); status == 412 && precondition) {
    const std::string shown =
        precondition->name == "If-Match" ? shownEtag(precondition->value) : rt::inQuotes(precondition->value);
    return changedBecause("the server answered 412 Precondition Failed to " + precondition->name + " " + shown);
  }
  if (!probed.etag.empty()) {
    if (answered.etag.empty() || opaqueTag(answered.etag) == opaqueTag(probed.etag)) return {};
    return changedBecause("ETag " + shownEtag(probed.etag) + " then " + shownEtag(answered.etag));
  }
  if (probed.lastModified.empty() || answered.lastModified.empty() || answered.lastModified == probed.lastModified) {
    return {};
  }
  return changedBecause("Last-Modified " + rt::inQuotes(probed.lastModified) + " then " +
                        rt::inQuotes(answered.lastModified));
}

namespace {

std::uint64_t littleEndian64(std::span<const std::byte, kPrefixBytes> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = kPrefixBytes; i-- > 0;) value = (value << 8) | std::to_integer<std::uint64_t>(bytes[i]);
  return value;
}


// The code and, when the status line has one, the reason phrase: "416 Range
// Not Satisfiable", or "416" alone.
std::string statusText(const rt::HttpResponse& response) {
  const std::string code = std::to_string(response.status());
  return response.reason().empty() ? code : code + " " + rt::excerpt(response.reason());
}

// The file's total size from a probe answer's Content-Range; a 206 must be
// the prefix asked for.
std::uint64_t totalOfContentRange(int status, std::string_view value) {
  const ContentRange range = parseContentRange(value);
  if (status == 206 && (range.first != 0 || range.last != kPrefixBytes - 1)) {
    throw Error("206 answer for bytes " + rangeText(range.first, range.last) + " instead of the bytes 0-7 asked for");
  }
  if (!range.total) throw Error("Content-Range " + rt::inQuotes(value) + " gives no total size");
  return *range.total;
}

// One probe request; fills `info` from the answer.
rt::Task<void> probeOnce(rt::HttpClient& client, std::int32_t fileId, const std::string& url,
                         const std::string& authToken, bool isRedirect, FileInfo& info) {
  rt::HttpRequest request{url, isRedirect ? rt::HttpHeaders{} : authorizationHeaders(authToken, url)};
  request.headers.push_back({"Range", "bytes=0-7"});
  const rt::HttpResponseHandler onResponse = [&](rt::HttpResponse& response) -> rt::Task<void> {
    const int status = response.status();
    if (status == 200 || status == 206) {
      checkIdentityCoding(response);
      // The rest stays unread, so the client drops the connection instead of
      // taking in an answer of any length.
      const std::string prefix = co_await response.readPrefix(kPrefixBytes);
      if (prefix.size() < kPrefixBytes) throw Error("Response too short for header size");
      info.headerSize = littleEndian64(std::as_bytes(std::span(prefix).first<kPrefixBytes>()));
      info.validators = validatorsOf(response);
      if (const auto range = response.header("Content-Range")) {
        info.fileSize = totalOfContentRange(status, *range);
      } else if (const auto length = response.header("Content-Length")) {
        info.fileSize = parseDecimal(*length);
      }
    } else if (status == 302 || status == 307) {
      const auto location = response.header("Location");
      if (!location) throw Error("Redirect without a Location header");
      info.url = rt::requestLineSafe(*location);
      safeLog("[File %d] Redirected to CDN: %s...", fileId, rt::excerpt(rt::printableUrl(info.url), kRedirectShown, rt::CutMark::None));
    } else {
      const std::string refusal = co_await refusalOf(response);
      safeLog("[File %d] response status code: %d%s", fileId, status, refusal);
      throw Error("Failed to fetch info: " + rt::excerpt(response.reason()) + refusal);
    }
  };
  co_await client.get(request, onResponse);
}

}  // namespace

rt::Task<FileInfo> fetchFileInfo(rt::HttpClient& client, std::int32_t fileId, std::string url,
                                 std::string authToken) {
  FileInfo info{0, 0, url, {}};
  co_await probeOnce(client, fileId, url, authToken, false, info);
  if (info.url != url && info.headerSize == 0) {
    const std::string redirected = info.url;
    co_await probeOnce(client, fileId, redirected, authToken, true, info);
  }
  co_return info;
}

rt::Task<std::string> fetchHeader(rt::HttpClient& client, std::string url, std::uint64_t headerSize,
                                  std::uint64_t fileSize, std::string authToken, Validators validators) {
  rt::HttpRequest request{url, authorizationHeaders(authToken, url)};
  request.headers.push_back({"Range", "bytes=8-" + std::to_string(headerSize + 7)});
  addPrecondition(request.headers, validators);
  std::string header;
  const rt::HttpResponseHandler onResponse = [&](rt::HttpResponse& response) -> rt::Task<void> {
    const int status = response.status();
    if (auto changed = versionMismatch(status, validators, validatorsOf(response)); !changed.empty()) {
      throw FileChanged(changed);
    }
    if (status != 200 && status != 206) {
      const std::string refusal = co_await refusalOf(response);
      throw Error("Failed to fetch JSON header: " + statusText(response) + refusal);
    }
    if (status == 206) {
      checkPartialAnswer(response, 8, headerSize + 7, fileSize);
    } else {
      checkIdentityCoding(response);
    }
    // Grows with what arrives, never past what was asked for.
    header = co_await response.readPrefix(headerSize);
    if (header.size() < headerSize) {
      throw Error("The header answer ended after " + std::to_string(header.size()) + " of " +
                  std::to_string(headerSize) + " bytes");
    }
    if (!co_await response.atEnd()) {
      throw Error("The header answer is longer than the " + std::to_string(headerSize) + " bytes asked for");
    }
  };
  co_await client.get(request, onResponse);
  co_return header;
}

}  // namespace tavro
