#pragma once
// The one JSON parse of the library: hub answers and safetensors headers go
// through it, so every reader accepts the same documents.
#include <boost/json/value.hpp>

#include <cstddef>
#include <string_view>

namespace tavro::rt {

// Deepest nesting of arrays and objects a document may have. Values are
// destroyed recursively, so this keeps every thread's stack use small (a few
// KiB at most) whatever the input; real headers and hub answers nest < 10 deep.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses the whole text as one JSON value; raises tavro::Error
// "malformed JSON: ..." for anything else, deeper nesting included.
boost::json::value parseJson(std::string_view text);

}  // namespace tavro::rt
