// The Content-Range value of a probe or chunk answer, which places the bytes.
#include "fuzz_input.hpp"
#include "net/http.hpp"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ContentRange range;
  try {
    range = parseContentRange(fuzz::asText(data, size));
  } catch (const Error&) {
    return 0;
  }
  fuzz::require(range.first <= range.last);
  fuzz::require(!range.total || range.last < *range.total);
  return 0;
}
