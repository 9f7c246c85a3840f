// The one JSON parse of the library (hub answers, safetensors headers).
#include "fuzz_input.hpp"
#include "runtime/json.hpp"

#include <algorithm>

using namespace tavro;
namespace json = boost::json;

namespace {

// Recursion is safe here: an accepted value nests at most kMaxJsonDepth deep.
std::size_t depthOf(const json::value& value) {
  std::size_t deepest = 0;
  if (const json::object* object = value.if_object()) {
    for (const json::key_value_pair& member : *object) deepest = std::max(deepest, depthOf(member.value()));
    return deepest + 1;
  }
  if (const json::array* array = value.if_array()) {
    for (const json::value& element : *array) deepest = std::max(deepest, depthOf(element));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::value value;
  try {
    value = rt::parseJson(fuzz::asText(data, size));
  } catch (const Error&) {
    return 0;
  }
  fuzz::require(depthOf(value) <= rt::kMaxJsonDepth);
  return 0;
}
