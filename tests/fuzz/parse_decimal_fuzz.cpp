// The unsigned decimals of answer headers (Content-Length, the total of
// Content-Range) and the URL cut that log lines show.
#include "fuzz_input.hpp"
#include "net/http.hpp"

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

void checkWithoutQuery(std::string_view url) {
  const std::string_view shown = withoutQuery(url);
  fuzz::require(url.starts_with(shown) && shown.find('?') == std::string_view::npos);
  fuzz::require(shown.size() == url.size() || url[shown.size()] == '?');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  checkDecimal(text);
  checkWithoutQuery(text);
  return 0;
}
