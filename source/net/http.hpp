#pragma once
// The probes of a model file: its header length, total size and final URL,
// then its JSON header text.
#include "core/types.hpp"
#include "runtime/http_client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

// Ranged GET of bytes 0-7, following at most one redirect (302/307).
// Raises tavro::Error (or the client's error) for a file that cannot be used.
rt::Task<FileInfo> fetchFileInfo(rt::HttpClient& client, std::int32_t fileId, std::string url,
                                 std::string authToken);

// Ranged GET of the header bytes 8 .. headerSize + 7. Keeps at most
// headerSize bytes: a longer answer raises rather than being buffered. A 206
// must give `fileSize`, the probed size, as its total. The request carries the
// precondition of `validators`, the probed version; an answer of another
// version raises FileChanged.
rt::Task<std::string> fetchHeader(rt::HttpClient& client, std::string url, std::uint64_t headerSize,
                                  std::uint64_t fileSize, std::string authToken, Validators validators);

// An answer of another version of the file than the probe found: the file
// changed on the server during the call.
class FileChanged : public Error {
 public:
  using Error::Error;
};

// The validators of an answer; an ETag that is not an entity tag counts as
// absent.
Validators validatorsOf(const rt::HttpResponse& response);

// The precondition every later request of a file carries (RFC 9110 13.1):
// If-Match with a strong ETag; otherwise, a weak one never matching there,
// If-Unmodified-Since with the Last-Modified; nothing without either.
std::optional<rt::HttpHeader> preconditionFor(const Validators& probed);
void addPrecondition(rt::HttpHeaders& headers, const Validators& probed);

// Why an answer is not of the probed version, as the message of the file's
// line; empty when it is, or cannot tell. A 412 to the precondition, or an
// ETag whose opaque tag differs (weak comparison: W/"a" and "a" agree), or,
// when the probe had no ETag, another Last-Modified text. An answer without
// the validator is not judged.
std::string versionMismatch(int status, const Validators& probed, const Validators& answered);

// An unsigned decimal that takes the whole text; raises otherwise.
std::uint64_t parseDecimal(std::string_view text);

// A Content-Range value "bytes first-last/total" or "bytes first-last/*".
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;                // inclusive
  std::optional<std::uint64_t> total;    // none for "*"
};
// Raises tavro::Error for any other form, a reversed range, a last byte at or
// past the total, or a number that does not fit 64 bits.
ContentRange parseContentRange(std::string_view value);

// A 206 answer must carry exactly the bytes asked for: a Content-Range for
// first..last (inclusive) of a file of `fileSize` bytes, the size the probe
// found, and no content coding. Raises tavro::Error otherwise.
void checkPartialAnswer(const rt::HttpResponse& response, std::uint64_t first, std::uint64_t last,
                        std::uint64_t fileSize);

}  // namespace tavro
