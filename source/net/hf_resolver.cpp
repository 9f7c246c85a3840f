#include "net/hf_resolver.hpp"

#include "runtime/errors.hpp"
#include "runtime/json.hpp"
#include "runtime/logger.hpp"

#include <boost/json.hpp>

#include <cstdlib>

namespace tavro {

namespace {
namespace json = boost::json;
using rt::log::Level;

constexpr std::string_view kDefaultHub = "https://huggingface.co";
constexpr std::string_view kSuffix = ".safetensors";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// "owner/name" from the reference, logging as the resolver does.
std::string repoIdOf(const std::string& reference, const HubEndpoint& hub) {
  if (!reference.starts_with("http://") && !reference.starts_with("https://")) return reference;
  const auto parts = splitKeepingEmpty(reference, '/');
  if (parts.size() < 5 || parts[2] != hub.host) {
    const std::string message = "Only " + hub.host + " URLs are supported. Got: " + reference;
    rt::log::line(Level::Error, "%s", message);
    throw Error(message);
  }
  std::string repoId = std::string(parts[3]) + "/" + std::string(parts[4]);
  rt::log::line(Level::Info, "Extracted repo ID from URL: %s", repoId);
  return repoId;
}
}  // namespace

HubEndpoint hubEndpoint() {
  const char* configured = std::getenv("HF_ENDPOINT");
  std::string base(configured != nullptr && *configured != '\0' ? configured : kDefaultHub);
  while (base.ends_with('/')) base.pop_back();
  const std::size_t scheme = base.find("://");
  std::string host = scheme == std::string::npos ? base : base.substr(scheme + 3);
  if (scheme == std::string::npos) base = "https://" + base;
  return {std::move(host), std::move(base)};
}

std::string defaultAccessToken() {
  const char* token = std::getenv("HF_TOKEN");
  return token != nullptr ? token : "";
}

bool tokenAllowed(std::string_view token, std::string_view url) {
  if (token.empty()) return false;
  const std::string base = hubEndpoint().baseUrl;
  return url.size() > base.size() && url.starts_with(base) && url[base.size()] == '/';
}

rt::HttpHeaders authorizationHeaders(std::string_view token, std::string_view url) {
  if (!tokenAllowed(token, url)) return {};
  return {{"Authorization", "Bearer " + std::string(token)}};
}

std::string checkedUtf8(std::string text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) throw Error("Response body is not valid UTF-8");
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) throw Error("Response body is not valid UTF-8");
      code = (code << 6) | (next & 0x3F);
    }
    const bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) throw Error("Response body is not valid UTF-8");
    i += length;
  }
  return text;
}

rt::Task<std::string> defaultFetchJson(std::string url, std::string token,
                                       std::shared_ptr<const rt::HttpSettings> settings) {
  rt::HttpClient client(co_await boost::asio::this_coro::executor, settings);
  const rt::HttpRequest request{url, authorizationHeaders(token, url), true};
  std::string text;
  const rt::HttpResponseHandler onResponse = [&text](rt::HttpResponse& response) -> rt::Task<void> {
    if (response.status() != 200) {
      rt::log::line(Level::Error, "Failed to fetch model metadata. Status code: %d", response.status());
      co_return;
    }
    std::string body = co_await response.readAll();
    text = checkedUtf8(std::move(body));
  };
  co_await client.get(request, onResponse);
  co_return text;
}

rt::Task<std::vector<std::string>> resolveHfUrl(std::string reference, std::string token,
                                                std::shared_ptr<const rt::HttpSettings> settings, FetchJson fetch) {
  const HubEndpoint hub = hubEndpoint();
  const std::string repoId = repoIdOf(reference, hub);
  const std::string apiUrl = hub.baseUrl + "/api/models/" + repoId;
  rt::log::line(Level::Info, "Fetching model metadata from: %s", apiUrl);

  std::vector<std::string> urls;
  std::exception_ptr failure;
  try {
    const std::string text = co_await fetch(apiUrl, token, settings);
    if (!text.empty()) {
      const json::value answer = rt::parseJson(text);
      const json::object& model = answer.as_object();
      if (const json::value* siblings = model.if_contains("siblings")) {
        for (const json::value& sibling : siblings->as_array()) {
          const json::value* name = sibling.as_object().if_contains("rfilename");
          if (name == nullptr) continue;
          const json::string& file = name->as_string();
          if (endsWith(file, kSuffix)) urls.push_back(hub.baseUrl + "/" + repoId + "/resolve/main/" + std::string(file));
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) rt::log::line(Level::Error, "Exception while fetching model metadata: %s", ordinaryMessage(failure));

  if (urls.empty()) {
    constexpr const char* kNone =
        "Could not find any .safetensors files from Huggingface API. Please ensure the repo ID is correct and you "
        "have internet access.";
    rt::log::line(Level::Error, "%s", kNone);
    throw Error(kNone);
  }
  rt::log::line(Level::Info, "Resolved Model ID to %d URL(s)", urls.size());
  co_return urls;
}

}  // namespace tavro
