#pragma once
// Resolves a hub repository id or hub URL to the URLs of the repository's
// ".safetensors" files, through the hub's model API.
#include "net/refusal.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/http_client.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// The hub, from HF_ENDPOINT (default the public hub), read at each use.
struct HubEndpoint {
  std::string host;     // without scheme and "/"; a port stays in it
  std::string baseUrl;  // scheme and host, no trailing "/"; also the API endpoint
};
HubEndpoint hubEndpoint();

// The default access token: HF_TOKEN, empty when unset.
std::string defaultAccessToken();

// True when a request to `url` may carry the token: the token is non-empty
// and the URL lies under the hub's base URL. (Requests that follow a
// redirect never carry it; their callers pass the empty token.)
bool tokenAllowed(std::string_view token, std::string_view url);

// The "Authorization" header when the token rule allows it, else nothing.
rt::HttpHeaders authorizationHeaders(std::string_view token, std::string_view url);

// The repository id of a reference: a hub URL's first two path segments, or
// the whole reference otherwise, after its query and fragment are dropped.
// Raises tavro::Error "Only <host> URLs are supported. Got: ..." for a URL of
// another host or with fewer than two path segments.
std::string repoIdOf(std::string_view reference, const HubEndpoint& hub);

// The names in the hub's model API answer: every "rfilename" of "siblings"
// that ends in ".safetensors", in order; elements without "rfilename" are
// skipped. A name listed again is one file: only its first place counts, and
// one line names it. Raises tavro::Error for malformed JSON or a value of the
// wrong kind anywhere in the walk.
std::vector<std::string> hubFileNames(std::string_view answerJson);

// The "error" text of the hub's JSON error answer, {"error": "..."}, as the
// message; anything else gives nothing.
RefusalReason hubErrorOf(std::string_view body);

using FetchJson =
    std::function<rt::Task<std::string>(std::string url, std::string token, std::shared_ptr<const rt::HttpSettings>)>;

// One GET: the body of a 200 answer as UTF-8 text, the empty text otherwise.
rt::Task<std::string> defaultFetchJson(std::string url, std::string token,
                                       std::shared_ptr<const rt::HttpSettings> settings);

// The ordered file URLs, or tavro::Error; a failed request or a malformed
// answer fails the whole resolution.
rt::Task<std::vector<std::string>> resolveHfUrl(std::string reference, std::string token,
                                                std::shared_ptr<const rt::HttpSettings> settings,
                                                FetchJson fetch = defaultFetchJson);

}  // namespace tavro
