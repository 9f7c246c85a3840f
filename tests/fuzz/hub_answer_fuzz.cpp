// The hub's model API answer as the resolver reads it (UTF-8 check, then the
// walk over "siblings"), and the file URLs it builds from the names found.
#include "fuzz_input.hpp"
#include "net/hf_resolver.hpp"
#include "runtime/url_text.hpp"

#include <string>
#include <vector>

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> names;
  try {
    names = hubFileNames(rt::utf8Text(std::string(fuzz::asText(data, size)), "answer"));
  } catch (const Error&) {
    return 0;
  }
  for (const std::string& name : names) {
    fuzz::require(name.ends_with(".safetensors"));
    // As the resolver writes a file URL: no name reaches another host or the request line.
    fuzz::requireRequestTo("https://hub.test/org/model/resolve/main/" + rt::percentEncode(name, rt::Slash::Keep), "hub.test");
  }
  return 0;
}
