// The hub's model API answer as the resolver reads it (UTF-8 check, then the
// walk over "siblings"), and the file URLs it builds from the names found.
#include "fuzz_input.hpp"
#include "net/hf_resolver.hpp"
#include "runtime/json.hpp"
#include "runtime/url_text.hpp"

#include <boost/json/value.hpp>

#include <set>
#include <string>
#include <vector>

using namespace tavro;

namespace {

// An answer the walk accepted holds no malformed sibling: every element is an
// object, every "rfilename" a string, and the names are exactly those of the
// elements that end in ".safetensors", in order, each at its first place only.
void requireWellFormedWalk(const std::string& text, const std::vector<std::string>& names) {
  const boost::json::value answer = rt::parseJson(text);
  const boost::json::value* siblings = answer.as_object().if_contains("siblings");
  std::vector<std::string> expected;
  std::set<std::string> seen;
  if (siblings != nullptr) {
    for (const boost::json::value& sibling : siblings->as_array()) {
      fuzz::require(sibling.is_object());
      const boost::json::value* name = sibling.as_object().if_contains("rfilename");
      if (name == nullptr) continue;
      fuzz::require(name->is_string());
      const std::string_view value = name->get_string();
      if (value.ends_with(".safetensors") && seen.emplace(value).second) expected.emplace_back(value);
    }
  }
  fuzz::require(names == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text;
  std::vector<std::string> names;
  try {
    text = rt::utf8Text(std::string(fuzz::asText(data, size)), "answer");
    names = hubFileNames(text);
  } catch (const Error&) {
    return 0;
  }
  requireWellFormedWalk(text, names);
  for (const std::string& name : names) {
    // As the resolver writes a file URL: no name reaches another host or the request line.
    fuzz::requireRequestTo("https://hub.test/org/model/resolve/main/" + rt::percentEncode(name, rt::Slash::Keep),
                           "hub.test");
  }
  return 0;
}
