/*
 * Wraps Boost.JSON's parse with the library's depth bound, taking failures as an error code so
 * they can be raised as a tavro Error.
 */
#include "runtime/json.hpp"

#include "runtime/errors.hpp"

#include <boost/json/parse.hpp>

#include <string>

namespace tavro::rt {

boost::json::value parseJson(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::system::error_code ec;
  // The empty storage argument keeps the default memory resource.
  boost::json::value value = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, options);
  if (ec) throw Error("malformed JSON: " + ec.message());
  return value;
}

}  // namespace tavro::rt
