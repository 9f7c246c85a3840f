#include "runtime/url_text.hpp"

#include "runtime/errors.hpp"
#include "runtime/secrets.hpp"

#include <algorithm>
#include <cstdint>

namespace tavro::rt {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isUnreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

struct CodePoint {
  std::size_t length = 0;  // 0: no well-formed character starts here
  std::uint32_t value = 0;
};

// The UTF-8 character at `at`, by the ranges of RFC 3629's table, which
// leave out overlong forms, surrogates and code points past U+10FFFF.
CodePoint codePointAt(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return {};
  std::uint32_t value = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return {};
    value = (value << 6) | (byte(at + k) & 0x3F);
  }
  return {length, value};
}

// What a terminal or a log reader may act on: C0, DEL and C1; the line and
// paragraph separators, which readers such as Python's splitlines() take as
// line breaks; and the bidirectional overrides and isolates, which reorder
// what a line shows.
bool isControl(std::uint32_t code) noexcept {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// Appends `text`, each control character and each byte that starts no
// character shown as "?", up to `limit` bytes without splitting a character;
// whether all of it fit.
bool appendShown(std::string& out, std::string_view text, std::size_t limit) {
  std::size_t shown = 0;
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = codePointAt(text, at);
    const std::size_t length = c.length == 0 ? 1 : c.length;
    if (shown + length > limit) return false;
    if (c.length == 0 || isControl(c.value)) {
      out += '?';
    } else {
      out.append(text.substr(at, length));
    }
    shown += length;
    at += length;
  }
  return true;
}

}  // namespace

std::string percentEncode(std::string_view text, Slash slash) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || (c == '/' && slash == Slash::Keep)) {
      out += ch;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string requestLineSafe(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c >= 0x80) {
      appendEscaped(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

bool isValidUtf8(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = codePointAt(text, at).length;
    if (length == 0) return false;
    at += length;
  }
  return true;
}

void appendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

std::string utf8Text(std::string body, std::string_view what) {
  if (body.starts_with(kByteOrderMark)) body.erase(0, kByteOrderMark.size());
  if (!isValidUtf8(body)) throw Error(std::string(what) + " is not valid UTF-8");
  return body;
}

std::string printableUrl(std::string_view url) {
  std::string_view kept = url.substr(0, url.find_first_of("?#"));
  std::string out;
  const std::size_t scheme = kept.find("://");
  const std::size_t authority = scheme != std::string_view::npos ? scheme + 3 : kept.starts_with("//") ? 2 : 0;
  if (authority != 0) {
    appendShown(out, kept.substr(0, authority), kept.size());
    kept.remove_prefix(authority);
    const std::size_t at = kept.substr(0, kept.find('/')).rfind('@');
    if (at != std::string_view::npos) kept.remove_prefix(at + 1);
  }
  appendShown(out, kept, kept.size());
  return out;
}

std::string excerpt(std::string_view text, std::size_t cap, CutMark mark) {
  // Masked before the cut, so that no cut leaves a piece of a secret.
  const std::string whole = masked(text);
  std::string out;
  if (!appendShown(out, whole, cap) && mark == CutMark::Dots) out += "...";
  return out;
}

namespace {
bool sameLetter(char a, char b) noexcept {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return fold(a) == fold(b);
}
}  // namespace

bool equalsNoCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameLetter);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

std::size_t findNoCase(std::string_view text, std::string_view needle, std::size_t from) noexcept {
  if (from > text.size()) return std::string_view::npos;
  const auto at = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), needle.begin(),
                              needle.end(), sameLetter);
  return at == text.end() && !needle.empty() ? std::string_view::npos : static_cast<std::size_t>(at - text.begin());
}

std::string inQuotes(std::string_view text) {
  // Appended, not "'" + excerpt(text): g++ 12 warns falsely (-Wrestrict) on that form.
  std::string out(1, '\'');
  out += excerpt(text);
  out += '\'';
  return out;
}

}  // namespace tavro::rt
