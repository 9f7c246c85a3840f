// What a refused answer's body gives its line: S3's <Error> code and message
// and the hub's JSON error, from any bytes. Neither raises; what they take
// comes from the body, decoded, never longer; what a line shows of it is
// printable and bounded; and the request S3 echoes in its signature errors
// stays out unless it stood in the code or message itself. Nor does a line
// ever show a secret of the call, in any of the forms it travels in.
#include "fuzz_input.hpp"
#include "net/hf_resolver.hpp"
#include "net/refusal.hpp"
#include "net/s3_resolver.hpp"
#include "runtime/secrets.hpp"
#include "runtime/url_text.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace tavro;

namespace {

// " (" code "..." ": " message "..." ")": each excerpt is at most its bound
// in bytes, a masked byte or character never longer than what it masks.
constexpr std::size_t kMostShown = 2 + kRefusalCodeShown + 3 + 2 + kRefusalMessageShown + 3 + 1;

// The code point of a numeric reference's name ("#65", "#x41") as XML
// allows it (no NUL, no surrogate, at most U+10FFFF), or 0.
std::uint32_t numericCode(std::string_view name) {
  const bool hex = name.size() > 1 && name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  std::uint32_t code = 0;
  for (const char ch : digits) {
    std::uint32_t digit = 0;
    if (ch >= '0' && ch <= '9') {
      digit = static_cast<std::uint32_t>(ch - '0');
    } else if (hex && ch >= 'a' && ch <= 'f') {
      digit = static_cast<std::uint32_t>(ch - 'a' + 10);
    } else if (hex && ch >= 'A' && ch <= 'F') {
      digit = static_cast<std::uint32_t>(ch - 'A' + 10);
    } else {
      return 0;
    }
    code = code * (hex ? 16 : 10) + digit;
    if (code > 0x10FFFF) return 0;
  }
  return code >= 0xD800 && code <= 0xDFFF ? 0 : code;
}

// `text` with every reference XML defines decoded in one pass, and every
// other "&" kept as it is.
std::string withReferencesDecoded(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t semicolon = text[at] == '&' ? text.find(';', at + 1) : std::string_view::npos;
    if (semicolon == std::string_view::npos) {
      out += text[at++];
      continue;
    }
    const std::string_view name = text.substr(at + 1, semicolon - at - 1);
    const std::uint32_t code = name.starts_with('#') ? numericCode(name) : 0;
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (code != 0) {
      rt::appendUtf8(out, code);
    } else {
      out += text[at++];
      continue;
    }
    at = semicolon + 1;
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What the reason took is the body's text, as sent or decoded, no longer
// than the body. A field that the body's end cut may carry a "..." of its
// own; what stands before it is still the body's.
void requireFromBody(std::string_view field, std::string_view body, const std::string& decoded) {
  fuzz::require(field.size() <= body.size());
  if (field.ends_with("...")) field.remove_suffix(3);
  fuzz::require(contains(body, field) || contains(decoded, field));
}

// The call's secrets (the same bytes stand in the dictionary and the seeds):
// a secret key with the bytes that percent-encoding changes, a session token
// and a hub token.
constexpr std::array<std::string_view, 3> kSecrets = {"wJalrXUtnFEMI/K7MDENG+bPxRfiCY=",
                                                      "FwoGZXIvYXdz/SESSION+TOKEN", "hf_FuzzHubToken0042"};

std::string withLowerHex(std::string encoded) {
  for (std::size_t at = encoded.find('%'); at != std::string::npos && at + 2 < encoded.size();
       at = encoded.find('%', at + 1)) {
    for (std::size_t k = at + 1; k <= at + 2; ++k) {
      encoded[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(encoded[k])));
    }
  }
  return encoded;
}

// Each secret as sent, in a query (either case of hex) and in a path.
const std::vector<std::string>& secretForms() {
  static const std::vector<std::string> forms = [] {
    std::vector<std::string> all;
    for (const std::string_view secret : kSecrets) {
      const std::string encoded = rt::percentEncode(secret, rt::Slash::Encode);
      all.insert(all.end(), {std::string(secret), encoded, withLowerHex(encoded),
                             rt::percentEncode(secret, rt::Slash::Keep)});
    }
    return all;
  }();
  return forms;
}

void requireShownSafely(const RefusalReason& reason) {
  const std::string shown = reason.shown();
  for (const std::string& form : secretForms()) fuzz::require(!contains(shown, form));
  fuzz::require(shown.empty() == reason.empty());
  fuzz::require(shown.size() <= kMostShown);
  fuzz::require(rt::isValidUtf8(shown));
  for (const char ch : shown) {
    const auto byte = static_cast<unsigned char>(ch);
    fuzz::require(byte >= 0x20 && byte != 0x7F);
  }
}

// Each element named `name` whose text holds none of the bytes that could
// make or end markup, a reference or a document type: overwriting that text
// with other plain bytes changes no element around it. The reason must not
// change with it unless it holds the text, that is, took it from the code or
// message itself.
void requireEchoLeftOut(std::string_view body, const RefusalReason& reason, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  for (std::size_t from = 0;;) {
    const std::size_t begin = body.find(open, from);
    if (begin == std::string_view::npos) return;
    const std::size_t textAt = begin + open.size();
    const std::size_t end = body.find(close, textAt);
    if (end == std::string_view::npos) return;
    from = textAt;
    const std::string_view text = body.substr(textAt, end - textAt);
    if (text.empty() || text.find_first_of("<>&;[]") != std::string_view::npos) continue;
    if (contains(reason.code, text) || contains(reason.message, text)) continue;
    std::string other(body);
    other.replace(textAt, text.size(), text.size(), 'Q');
    const RefusalReason again = s3ErrorOf(other);
    fuzz::require(again.code == reason.code && again.message == reason.message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Registered for the whole run, as a call registers them for its own.
  static const rt::SecretScope secrets{kSecrets[0], kSecrets[1], kSecrets[2]};
  const std::string_view body = fuzz::asText(data, size);
  const RefusalReason s3 = s3ErrorOf(body);
  const RefusalReason hub = hubErrorOf(body);

  const std::string decoded = withReferencesDecoded(body);
  requireFromBody(s3.code, body, decoded);
  requireFromBody(s3.message, body, decoded);
  // JSON escapes never lengthen what they stand for.
  fuzz::require(hub.code.empty());
  fuzz::require(hub.message.size() <= body.size());

  requireShownSafely(s3);
  requireShownSafely(hub);

  requireEchoLeftOut(body, s3, "StringToSign");
  requireEchoLeftOut(body, s3, "CanonicalRequest");
  return 0;
}
