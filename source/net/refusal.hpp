#pragma once
// What a server says when it refuses a request. A clock 20 minutes off, an
// expired session key and a gated model all answer "403 Forbidden"; only the
// server's own code and message tell them apart, so every line that names a
// refused request's status adds them.
#include "runtime/event_loop.hpp"
#include "runtime/http_client.hpp"

#include <cstddef>
#include <string>

namespace tavro {

// What an error answer's body may cost to read: S3's longest error document
// (SignatureDoesNotMatch, which echoes the request) takes a few KiB, the
// hub's JSON error well under one. A longer body is read this far, no further.
inline constexpr std::size_t kMaxRefusalBodyBytes = 16 * 1024;
// What a line shows of the server's code (a word such as AccessDenied) and
// of its message (a sentence or two).
inline constexpr std::size_t kRefusalCodeShown = 64;
inline constexpr std::size_t kRefusalMessageShown = 256;

// The server's code and message for a refusal, as sent (either may be empty).
struct RefusalReason {
  std::string code;
  std::string message;

  bool empty() const noexcept { return code.empty() && message.empty(); }
  // " (Code: Message)", " (Code)" or " (Message)", each an excerpt of outside
  // text; nothing when the server said neither.
  std::string shown() const;
};

// The hub's X-Error-Code and X-Error-Message headers.
RefusalReason refusalHeaders(const rt::HttpResponse& response);

// What a refused answer says, as a line's suffix (RefusalReason::shown):
// the hub's headers; without them, and for a status of 300 or more, an S3
// <Error> document or a hub JSON error in the first kMaxRefusalBodyBytes of
// the body, read within the client's read time-out. The rest of the body
// stays unread. A body that cannot be read or holds neither adds nothing;
// only a fatal error is raised.
rt::Task<std::string> refusalOf(rt::HttpResponse& response);

}  // namespace tavro
