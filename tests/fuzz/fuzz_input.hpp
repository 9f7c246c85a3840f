#pragma once
// What every fuzz target shares: the input as text, and the rule that an
// ordinary tavro::Error is the expected answer to bad input. Anything else
// that leaves the function under test (another exception, a crash, a
// sanitizer report) is a finding.
#include "runtime/errors.hpp"
#include "runtime/http_client.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tavro::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property of an accepted input that does not hold: abort so that
// libFuzzer keeps the input as a crash.
inline void require(bool holds) {
  if (!holds) std::abort();
}

// A URL the library built from names in an answer: the client must take it
// as it is (printable ASCII only, nothing to refuse) and send it to `host`,
// whatever the names held.
inline void requireRequestTo(std::string_view url, std::string_view host) {
  require(std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7f; }));
  try {
    require(rt::parseUrl(url).host == host);
  } catch (const Error&) {
    require(false);
  }
}

}  // namespace tavro::fuzz
