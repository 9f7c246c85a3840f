// The HTTP client's URL split, which every request URL and every redirect
// Location goes through.
#include "fuzz_input.hpp"
#include "runtime/http_client.hpp"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = fuzz::asText(data, size);
  rt::ParsedUrl parsed;
  try {
    parsed = rt::parseUrl(url);
  } catch (const Error&) {
    return 0;
  }
  fuzz::require(parsed.scheme == "http" || parsed.scheme == "https");
  fuzz::require(!parsed.host.empty() && parsed.host.find_first_of("/?@") == std::string::npos);
  fuzz::require(parsed.port != 0);
  fuzz::require(parsed.target.starts_with('/'));
  // The target is the URL's tail (with "/" put before a bare query).
  const std::string_view tail = parsed.target.starts_with("/?") ? std::string_view(parsed.target).substr(1)
                                                                  : std::string_view(parsed.target);
  fuzz::require(parsed.target == "/" || url.ends_with(tail));
  return 0;
}
