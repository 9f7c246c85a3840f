// The text rules shared by the resolvers, the probe and the error messages:
// percent-encoding, UTF-8, the printable form of a URL and excerpts of outside text.
#include "runtime/errors.hpp"
#include "runtime/url_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::rt {
namespace {

TEST(PercentEncode, KeepsUnreservedBytesAndSlashesOnlyWhenAsked) {
  struct Case {
    std::string text, keepingSlash, encodingSlash;
  };
  const std::vector<Case> cases = {
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"llama/7b/", "llama/7b/", "llama%2F7b%2F"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e", "a%20b%3Fc%23d%25e"},
      {"mod\xC3\xA8le", "mod%C3%A8le", "mod%C3%A8le"},
      {"x\r\nHost: evil", "x%0D%0AHost%3A%20evil", "x%0D%0AHost%3A%20evil"},
      {"+&=;:@!*'()", "%2B%26%3D%3B%3A%40%21%2A%27%28%29", "%2B%26%3D%3B%3A%40%21%2A%27%28%29"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF", "%00%7F%FF"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentEncode(c.text, Slash::Keep), c.keepingSlash) << c.text;
    EXPECT_EQ(percentEncode(c.text, Slash::Encode), c.encodingSlash) << c.text;
  }
}

TEST(RequestLineSafe, EncodesBlanksAndHighBytesOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://cdn.test/a b/\xC3\xA9.safetensors?x=1 2",
       "http://cdn.test/a%20b/%C3%A9.safetensors?x=1%202"},
      // Already encoded text and reserved characters stay as they are.
      {"http://cdn.test/a%20b?sig=a+b/c=&d#f", "http://cdn.test/a%20b?sig=a+b/c=&d#f"},
      // Control bytes are left for the client to refuse.
      {"http://cdn.test/\r\n\t\x7F", "http://cdn.test/\r\n\t\x7F"},
  };
  for (const auto& [location, safe] : cases) EXPECT_EQ(requestLineSafe(location), safe) << location;
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
  const std::vector<std::string> valid = {
      "", "ascii", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF",
      "\xED\x9F\xBF", "\xEE\x80\x80", std::string("nul\0inside", 10)};
  const std::vector<std::string> invalid = {
      "\x80",              // lone continuation byte
      "\xC0\xAF",          // overlong "/"
      "\xC1\xBF",          // overlong
      "\xE0\x9F\xBF",      // overlong three-byte form
      "\xF0\x8F\xBF\xBF",  // overlong four-byte form
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF5\x80\x80\x80",  // no such lead byte
      "\xFF",
      "abc\xE2\x82",       // cut at the end
      "\xE2\x28\xA1",      // a second byte that continues nothing
      "\xC3\xA9\xC3",
  };
  for (const std::string& text : valid) EXPECT_TRUE(isValidUtf8(text)) << text;
  for (const std::string& text : invalid) EXPECT_FALSE(isValidUtf8(text)) << text.size() << " bytes";
}

TEST(Utf8, TextDropsOneByteOrderMarkAndNamesWhatFailed) {
  EXPECT_EQ(utf8Text("\xEF\xBB\xBF{}", "Body"), "{}");
  EXPECT_EQ(utf8Text("\xEF\xBB\xBF\xEF\xBB\xBFx", "Body"), "\xEF\xBB\xBFx");
  try {
    utf8Text("\xEF\xBB\xBF\xC0\xAF", "The answer");
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "The answer is not valid UTF-8");
  }
}

TEST(PrintableUrl, DropsUserinfoQueryAndFragment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://hub.test/o/n", "https://hub.test/o/n"},
      {"http://user:PASSWORD@cdn.test:8080/f?X-Amz-Signature=s", "http://cdn.test:8080/f"},
      {"http://user@cdn.test", "http://cdn.test"},
      {"http://a@b:p%40ss@[::1]:9000/x", "http://[::1]:9000/x"},
      {"//user:PASSWORD@cdn.test/f", "//cdn.test/f"},
      // An "@" in the path or the query is no userinfo.
      {"https://cdn.test/a@b/c", "https://cdn.test/a@b/c"},
      {"https://evil.test?@hub.test/o/n", "https://evil.test"},
      {"https://hub.test/o/n#user:PASSWORD@x", "https://hub.test/o/n"},
      {"owner/name?token=S3CRET", "owner/name"},
      {"user:PASSWORD@host/x", "user:PASSWORD@host/x"},  // not a URL: nothing is an authority
      {"https://hub.test/x\r\n[tavro ERR] forged", "https://hub.test/x??[tavro ERR] forged"},
      {"", ""},
  };
  for (const auto& [url, printable] : cases) EXPECT_EQ(printableUrl(url), printable) << url;
}

TEST(Excerpt, CapsAndMasksOutsideText) {
  const std::string full(kExcerptBytes, 'n');
  // A character that would cross the cap is left out whole.
  const std::string euros = std::string(kExcerptBytes - 2, 'e') + "\xE2\x82\xAC";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gzip", "gzip"},
      {"", ""},
      {full, full},
      {full + "n", full + "..."},
      {euros, std::string(kExcerptBytes - 2, 'e') + "..."},
      {"a\n[tavro ERR] forged\r\t\x1B[31m", "a?[tavro ERR] forged???[31m"},
      {std::string("nul\0del\x7F", 8), "nul?del?"},
      {"mod\xC3\xA8le \xE6\x97\xA5", "mod\xC3\xA8le \xE6\x97\xA5"},
      // C1 controls and bytes that are not UTF-8, one "?" each.
      {"\xC2\x9B" "1m \xFF\xC3", "?1m ??"},
      // Line and paragraph separators, a bidirectional override and an isolate.
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xAE" "d\xE2\x81\xA6" "e\xE2\x80\xAF", "a?b?c?d?e\xE2\x80\xAF"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(excerpt(text), shown) << text;
}

TEST(Excerpt, AShorterCapCutsWholeCharactersAndQuotesKeepTheDefaultCap) {
  EXPECT_EQ(excerpt("abcdef", 3), "abc...");
  EXPECT_EQ(excerpt("abc", 3), "abc");
  EXPECT_EQ(excerpt("abcdef", 3, CutMark::None), "abc");
  EXPECT_EQ(excerpt("ab\xE2\x82\xAC", 4), "ab...");
  EXPECT_EQ(inQuotes("x\ny"), "'x?y'");
  EXPECT_EQ(inQuotes(std::string(kExcerptBytes + 1, 'q')), "'" + std::string(kExcerptBytes, 'q') + "...'");
}

}  // namespace
}  // namespace tavro::rt
