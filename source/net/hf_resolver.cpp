/*
 * Turns a hub repository id or hub URL into the download URLs of the repository's .safetensors
 * files. The hub address and token come from the environment on every call, so a changed
 * HF_ENDPOINT is seen at once. resolveHfUrl splits the repository id out of the reference and
 * fetches the model API answer through the injectable fetch function. It keeps the .safetensors
 * names from that answer and builds one resolve URL for each name. The Authorization header goes
 * only on requests under the hub's base URL, and hubErrorOf reads the hub's JSON error bodies for
 * refusal lines.
 */
#include "net/hf_resolver.hpp"

#include "core/types.hpp"
#include "runtime/errors.hpp"
#include "runtime/json.hpp"
#include "runtime/url_text.hpp"

#include <boost/json.hpp>

#include <cstdlib>
#include <map>

namespace tavro {

namespace {
namespace json = boost::json;

constexpr std::string_view kDefaultHub = "https://huggingface.co";
constexpr std::string_view kSuffix = ".safetensors";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The part of a reference that names the repository: a query or fragment
// (from the first "?" or "#") holds no path segment. What lines show of a
// reference is rt::printableUrl's business, not this.
std::string_view withoutQueryOrFragment(std::string_view reference) {
  return reference.substr(0, reference.find_first_of("?#"));
}

// Empty pieces are kept and at least one piece is always returned, so "a//b" gives "a", "" and
// "b", and an empty text gives one empty piece.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string unsupportedUrlMessage(std::string_view reference, const HubEndpoint& hub) {
  const std::string base = rt::printableUrl(hub.baseUrl);
  const std::string host = base.substr(base.find("://") + 3);
  return "Only " + host + " URLs are supported. Got: " + rt::printableUrl(reference);
}

// A value of the wrong kind in the hub's answer.
[[noreturn]] void malformedAnswer(std::string_view what) {
  throw Error("malformed hub answer: " + std::string(what));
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

std::string repoIdOf(std::string_view reference, const HubEndpoint& hub) {
  const std::string_view kept = withoutQueryOrFragment(reference);
  // A reference without a scheme is taken as the id itself, so "org/model?x" gives "org/model".
  if (!kept.starts_with("http://") && !kept.starts_with("https://")) return std::string(kept);
  const auto parts = splitKeepingEmpty(kept, '/');
  if (parts.size() < 5 || parts[2] != hub.host) throw Error(unsupportedUrlMessage(reference, hub));
  return std::string(parts[3]) + "/" + std::string(parts[4]);
}

std::vector<std::string> hubFileNames(std::string_view answerJson) {
  std::vector<std::string> names;
  // Each name taken so far, and whether its repetition was reported. An
  // ordered set: a hostile answer cannot make its look-ups slow.
  std::map<std::string_view, bool> taken;
  // The map holds views into this parsed value, so they stay valid only while it lives, which is
  // until the function returns.
  const json::value answer = rt::parseJson(answerJson);
  const json::object* model = answer.if_object();
  if (model == nullptr) malformedAnswer("the answer is not an object");
  const json::value* siblings = model->if_contains("siblings");
  // A missing "siblings" yields no names, and resolveHfUrl then fails with its "no files" error.
  if (siblings == nullptr) return names;
  const json::array* files = siblings->if_array();
  if (files == nullptr) malformedAnswer("\"siblings\" is not an array");
  for (const json::value& sibling : *files) {
    const json::object* file = sibling.if_object();
    if (file == nullptr) malformedAnswer("a sibling is not an object");
    const json::value* name = file->if_contains("rfilename");
    if (name == nullptr) continue;
    const json::string* text = name->if_string();
    if (text == nullptr) malformedAnswer("\"rfilename\" is not a string");
    // Other files are skipped before the duplicate and count checks, so they never count toward
    // kMaxModelFiles.
    if (!endsWith(*text, kSuffix)) continue;
    if (const auto seen = taken.find(*text); seen != taken.end()) {
      // Loading it twice would put every tensor of the file twice in the table.
      if (!seen->second) safeLogError("Ignoring duplicate file in the hub answer: %s", rt::excerpt(*text));
      // The flag makes a name listed three times log only once.
      seen->second = true;
      continue;
    }
    // Only distinct names reach this check, so repeated names never trigger the limit.
    if (names.size() == kMaxModelFiles) {
      throw Error("The hub answer names more than " + std::to_string(kMaxModelFiles) + " .safetensors files");
    }
    names.emplace_back(*text);
    taken.emplace(*text, false);
  }
  return names;
}

RefusalReason hubErrorOf(std::string_view body) {
  json::value answer;
  try {
    answer = rt::parseJson(body);
  } catch (const Error&) {
    return {};
  }
  const json::object* object = answer.if_object();
  const json::value* error = object != nullptr ? object->if_contains("error") : nullptr;
  const json::string* text = error != nullptr ? error->if_string() : nullptr;
  if (text == nullptr) return {};
  return {{}, std::string(*text)};
}

rt::Task<std::string> defaultFetchJson(std::string url, std::string token,
                                       std::shared_ptr<const rt::HttpSettings> settings) {
  rt::HttpClient client(co_await boost::asio::this_coro::executor, settings);
  const rt::HttpRequest request{url, authorizationHeaders(token, url), true};
  std::string text;
  const rt::HttpResponseHandler onResponse = [&text](rt::HttpResponse& response) -> rt::Task<void> {
    // A non-200 answer leaves the text empty after logging. The caller reads that as "no files",
    // not as an exception.
    if (response.status() != 200) {
      const std::string refusal = co_await refusalOf(response);
      safeLogError("Failed to fetch model metadata. Status code: %d%s", response.status(), refusal);
      co_return;
    }
    std::string body = co_await response.readAll();
    text = rt::utf8Text(std::move(body), "Response body");
  };
  co_await client.get(request, onResponse);
  co_return text;
}

rt::Task<std::vector<std::string>> resolveHfUrl(std::string reference, std::string token,
                                                std::shared_ptr<const rt::HttpSettings> settings, FetchJson fetch) {
  const HubEndpoint hub = hubEndpoint();
  std::string repoId;
  try {
    repoId = repoIdOf(reference, hub);
  } catch (const Error& e) {
    safeLogError("%s", e.what());
    throw;
  }
  if (reference.starts_with("http://") || reference.starts_with("https://")) {
    safeLog("Extracted repo ID from URL: %s", rt::printableUrl(repoId));
  }
  const std::string repoPath = rt::percentEncode(repoId, rt::Slash::Keep);
  const std::string apiUrl = hub.baseUrl + "/api/models/" + repoPath;
  safeLog("Fetching model metadata from: %s", rt::printableUrl(apiUrl));

  // A failed or malformed answer fails the resolution: the files named before
  // the fault are not the whole model.
  std::vector<std::string> names;
  // The fault is held until after the handler, logged once with its message and then raised
  // unchanged, so names filled before the fault are never used.
  std::exception_ptr failure;
  try {
    const std::string text = co_await fetch(apiUrl, token, settings);
    // An empty text, the default fetch's answer for a non-200 status, leaves names empty.
    if (!text.empty()) names = hubFileNames(text);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    safeLogError("Exception while fetching model metadata: %s", ordinaryMessage(failure));
    std::rethrow_exception(failure);
  }

  if (names.empty()) {
    constexpr const char* kNone =
        "Could not find any .safetensors files from Huggingface API. Please ensure the repo ID is correct and you "
        "have internet access.";
    safeLogError("%s", kNone);
    throw Error(kNone);
  }
  std::vector<std::string> urls;
  urls.reserve(names.size());
  for (const std::string& name : names) {
    urls.push_back(hub.baseUrl + "/" + repoPath + "/resolve/main/" + rt::percentEncode(name, rt::Slash::Keep));
  }
  safeLog("Resolved Model ID to %d URL(s)", urls.size());
  co_return urls;
}

}  // namespace tavro
