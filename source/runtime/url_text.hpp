#pragma once
// Text rules that several modules must apply alike: how a name goes into a
// URL, what counts as UTF-8, what a line may show of a URL, and how outside
// text is quoted into a message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::rt {

enum class Slash { Keep, Encode };

// Every byte outside RFC 3986's unreserved characters written as %XX (upper
// case), "/" kept or encoded as asked: the hub's file paths and SigV4's URI
// encoding are both this.
std::string percentEncode(std::string_view text, Slash slash);

// A redirect target made fit for a request line, as curl does: blanks and
// bytes >= 0x80 written as %XX. Everything else stays, control bytes too,
// which the HTTP client refuses.
std::string requestLineSafe(std::string_view url);

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isValidUtf8(std::string_view text) noexcept;

// Appends a code point (at most U+10FFFF, no surrogate) as UTF-8.
void appendUtf8(std::string& out, std::uint32_t codePoint);

// The body without a leading byte-order mark, when it is valid UTF-8; raises
// tavro::Error "<what> is not valid UTF-8" otherwise.
std::string utf8Text(std::string body, std::string_view what);

// What a line or a message may show of a URL or a reference: without its
// userinfo (passwords) and without everything from the first "?" or "#" on
// (presigned signatures, tokens), control characters shown as "?".
std::string printableUrl(std::string_view url);

// What a message quotes of outside text (from a server, a file or the
// environment): at most this many bytes of it (or `cap`, where a line has its
// own bound), so that a line stays readable...
inline constexpr std::size_t kExcerptBytes = 64;
// ... with "..." after a cut, and every control character (C0, DEL, C1, the
// Unicode line separators and bidirectional controls) or byte that is not
// UTF-8 shown as "?", so that the text cannot forge or reorder lines. The
// secrets of runtime/secrets.hpp are masked before the cut.
// A line whose own text marks the cut (the redirect line's "%s...") asks for
// no second mark.
enum class CutMark { Dots, None };
std::string excerpt(std::string_view text, std::size_t cap = kExcerptBytes, CutMark mark = CutMark::Dots);

// ASCII letters compared without regard to case, as HTTP compares field
// names and tokens.
bool equalsNoCase(std::string_view a, std::string_view b) noexcept;
bool startsWithNoCase(std::string_view text, std::string_view prefix) noexcept;
// Where `needle` first occurs in `text` at or after `from`, or npos.
std::size_t findNoCase(std::string_view text, std::string_view needle, std::size_t from = 0) noexcept;

// The excerpt of `text` in single quotes: 'text'.
std::string inQuotes(std::string_view text);

}  // namespace tavro::rt
