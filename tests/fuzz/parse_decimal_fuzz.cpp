// The unsigned decimals of answer headers (Content-Length, the total of
// Content-Range) and the printable form of a URL that lines show.
#include "fuzz_input.hpp"
#include "net/http.hpp"
#include "runtime/url_text.hpp"

#include <algorithm>
#include <string>

using namespace tavro;

namespace {

void checkDecimal(std::string_view text) {
  std::uint64_t value = 0;
  try {
    value = parseDecimal(text);
  } catch (const Error&) {
    return;
  }
  // Only digits, and exactly the number they spell (leading zeros allowed).
  fuzz::require(!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos);
  const std::size_t firstNonZero = text.find_first_not_of('0');
  const std::string_view significant = firstNonZero == std::string_view::npos ? "0" : text.substr(firstNonZero);
  fuzz::require(std::to_string(value) == significant);
}

// Nothing from "?" or "#" on, no userinfo before the host, no control byte.
void checkPrintableUrl(std::string_view url) {
  const std::string shown = rt::printableUrl(url);
  fuzz::require(url.find_first_of("?#") == std::string_view::npos || shown.size() <= url.find_first_of("?#"));
  fuzz::require(std::none_of(shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
  const std::size_t scheme = shown.find("://");
  if (scheme != std::string::npos) {
    const std::string authority = shown.substr(scheme + 3, shown.find('/', scheme + 3) - scheme - 3);
    fuzz::require(authority.find('@') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  checkDecimal(text);
  checkPrintableUrl(text);
  return 0;
}
