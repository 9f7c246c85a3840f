#include "net/http.hpp"

#include "net/hf_resolver.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tavro {

std::uint64_t parseDecimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw Error("Invalid unsigned number: '" + std::string(text) + "'");
  }
  return value;
}

std::string_view withoutQuery(std::string_view url) { return url.substr(0, url.find('?')); }

namespace {

std::uint64_t littleEndian64(std::string_view bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return value;
}

// The total of "bytes a-b/total"; 0 when the value holds no "/".
std::uint64_t totalOfContentRange(std::string_view value) {
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return 0;
  std::string_view total = value.substr(slash + 1);
  total = total.substr(0, total.find('/'));
  return parseDecimal(total);
}

// One probe request; fills `info` from the answer.
rt::Task<void> probeOnce(rt::HttpClient& client, std::int32_t fileId, const std::string& url,
                         const std::string& authToken, bool isRedirect, FileInfo& info) {
  rt::HttpRequest request{url, isRedirect ? rt::HttpHeaders{} : authorizationHeaders(authToken, url)};
  request.headers.push_back({"Range", "bytes=0-7"});
  const rt::HttpResponseHandler onResponse = [&](rt::HttpResponse& response) -> rt::Task<void> {
    const int status = response.status();
    if (status == 200 || status == 206) {
      const std::string body = co_await response.readAll();
      if (body.size() < 8) throw Error("Response too short for header size");
      info.headerSize = littleEndian64(body);
      if (const auto range = response.header("Content-Range")) {
        info.fileSize = totalOfContentRange(*range);
      } else if (const auto length = response.header("Content-Length")) {
        info.fileSize = parseDecimal(*length);
      }
    } else if (status == 302 || status == 307) {
      const auto location = response.header("Location");
      if (!location) throw Error("Redirect without a Location header");
      info.url = *location;
      const std::string_view shown = withoutQuery(info.url);
      safeLog("[File %d] Redirected to CDN: %s...", fileId, shown.substr(0, 50));
    } else {
      safeLog("[File %d] response status code: %d", fileId, status);
      throw Error("Failed to fetch info: " + std::string(response.reason()));
    }
  };
  co_await client.get(request, onResponse);
}

}  // namespace

rt::Task<FileInfo> fetchFileInfo(rt::HttpClient& client, std::int32_t fileId, std::string url,
                                 std::string authToken) {
  FileInfo info{0, 0, url};
  co_await probeOnce(client, fileId, url, authToken, false, info);
  if (info.url != url && info.headerSize == 0) {
    const std::string redirected = info.url;
    co_await probeOnce(client, fileId, redirected, authToken, true, info);
  }
  co_return info;
}

rt::Task<std::string> fetchHeader(rt::HttpClient& client, std::string url, std::uint64_t headerSize,
                                  std::string authToken) {
  rt::HttpRequest request{url, authorizationHeaders(authToken, url)};
  request.headers.push_back({"Range", "bytes=8-" + std::to_string(headerSize + 7)});
  std::string header;
  const rt::HttpResponseHandler onResponse = [&](rt::HttpResponse& response) -> rt::Task<void> {
    const int status = response.status();
    if (status != 200 && status != 206) throw Error("Failed to fetch JSON header: " + std::string(response.reason()));
    // A header may be longer than an API answer; its own length bounds it.
    header = co_await response.readAll(std::max(rt::kMaxAnswerBytes, headerSize));
  };
  co_await client.get(request, onResponse);
  co_return header;
}

}  // namespace tavro
