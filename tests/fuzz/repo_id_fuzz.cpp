// A hub reference (repository id or hub URL) to the repository id, and the
// model API URL the resolver builds from it.
#include "fuzz_input.hpp"
#include "net/hf_resolver.hpp"
#include "runtime/url_text.hpp"

#include <algorithm>
#include <string>

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reference = fuzz::asText(data, size);
  const HubEndpoint hub{"hub.test:8443", "https://hub.test:8443"};
  std::string repoId;
  try {
    repoId = repoIdOf(reference, hub);
  } catch (const Error&) {
    return 0;
  }
  fuzz::require(repoId.find_first_of("?#") == std::string::npos);
  if (reference.starts_with("http://") || reference.starts_with("https://")) {
    fuzz::require(std::count(repoId.begin(), repoId.end(), '/') == 1);
  }
  fuzz::requireRequestTo(hub.baseUrl + "/api/models/" + rt::percentEncode(repoId, rt::Slash::Keep), "hub.test");
  return 0;
}
