// The one masking rule for lines: a call's registered secrets in each form
// they travel in, the credentials of presigned URLs and bearer tokens in any
// text, scopes that nest and end, and the places that apply the rule
// (excerpts, the S3 resolver's own keys).
#include "net/s3_resolver.hpp"
#include "runtime/errors.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/secrets.hpp"
#include "runtime/url_text.hpp"
#include "support/output_capture.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavro {
namespace {

using rt::masked;

// A secret key with the bytes that percent-encoding changes, and a token.
constexpr std::string_view kKey = "wJalr/XUtn+FEMI=K7";
constexpr std::string_view kToken = "tok3nVALUE99";

// One masking check: name labels a failure through SCOPED_TRACE, and expected is the whole text
// after masking, not a fragment of it.
struct Case {
  const char* name;
  std::string text;
  std::string expected;
};

// Each case goes through both entry points, the returning masked() and the in-place maskSecrets(),
// and both must give the same text, so the two paths cannot drift apart unnoticed.
void expectMasked(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(masked(c.text), c.expected);
    // A copy, because maskSecrets rewrites its argument and the cases are const.
    std::string inPlace = c.text;
    rt::maskSecrets(inPlace);
    EXPECT_EQ(inPlace, c.expected);
  }
}

// A substring test, used to prove that no secret or prefix of one survives in the output.
bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

TEST(MaskSecrets, ReplacesEveryFormOfARegisteredSecretWhereverItStands) {
  // Besides kKey and kToken, three ten-byte values exist for merging. "abcdefgh12" and
  // "gh12345678" share "gh12", so "abcdefgh12345678" must become one mark; "abcdefgh12" followed
  // by "zzzzzzzz99" shows that two secrets that touch also give one mark.
  const rt::SecretScope scope{kKey, kToken, "abcdefgh12", "gh12345678", "zzzzzzzz99"};
  const std::string key(kKey);
  const std::string token(kToken);
  // Matches that meet collapse into a single mark: token+token gives "[redacted]" once, not twice.
  expectMasked({
      {"the whole text", token, "[redacted]"},
      {"at the start", token + " was refused", "[redacted] was refused"},
      {"at the end", "token=" + token, "token=[redacted]"},
      {"twice", "a " + token + " b " + token, "a [redacted] b [redacted]"},
      {"twice in a row", token + token, "[redacted]"},
      {"two secrets that overlap", "x abcdefgh12345678 y", "x [redacted] y"},
      {"two secrets that touch", "x abcdefgh12zzzzzzzz99 y", "x [redacted] y"},
      {"as sent, with / + =", "key " + key + ".", "key [redacted]."},
      {"percent-encoded, upper-case hex", "k=wJalr%2FXUtn%2BFEMI%3DK7&x", "k=[redacted]&x"},
      {"percent-encoded, lower-case hex", "k=wJalr%2fXUtn%2bFEMI%3dK7&x", "k=[redacted]&x"},
      {"percent-encoded, slash kept", "/bucket/wJalr/XUtn%2BFEMI%3DK7/x", "/bucket/[redacted]/x"},
      {"beside markup and line breaks", "<Message>" + token + "</Message>\n" + key,
       "<Message>[redacted]</Message>\n[redacted]"},
      // Only the whole secret is one: its pieces are ordinary text.
      {"a piece of a secret", token.substr(0, 7) + " " + key.substr(1), token.substr(0, 7) + " " + key.substr(1)},
  });
}

// The expected texts show that the parameter name is matched in any case, after = or %3D/%3d, and
// its value runs up to &, %26, a quote, a parenthesis, <, a blank, %20, %27, a control byte or a
// byte past ASCII. An empty value, the bare name and a longer name stay unchanged.
TEST(MaskSecrets, MasksTheCredentialsOfAPresignedUrlInAnyText) {
  // No secret registered: the rule for query parameters stands alone.
  expectMasked({
      {"credential and signature",
       "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F20240101%2Fus-east-1"
       "&X-Amz-Date=20240101T000000Z&X-Amz-SignedHeaders=host&X-Amz-Signature=9f86d081884c",
       "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=[redacted]"
       "&X-Amz-Date=20240101T000000Z&X-Amz-SignedHeaders=host&X-Amz-Signature=[redacted]"},
      {"session token up to an encoded &", "q%3FX-Amz-Security-Token%3DFwoG%2Fab%2B%26X-Amz-Date%3D1",
       "q%3FX-Amz-Security-Token%3D[redacted]%26X-Amz-Date%3D1"},
      {"names in any case, lower-case %3d", "x-amz-signature=abc&X-AMZ-CREDENTIAL%3dAKIA%2F1%26n",
       "x-amz-signature=[redacted]&X-AMZ-CREDENTIAL%3d[redacted]%26n"},
      {"ends at a double quote", "url=\"?X-Amz-Signature=abc\"", "url=\"?X-Amz-Signature=[redacted]\""},
      {"ends at a single quote", "'X-Amz-Signature=abc'", "'X-Amz-Signature=[redacted]'"},
      {"ends at a parenthesis", "(X-Amz-Signature=abc) tail", "(X-Amz-Signature=[redacted]) tail"},
      {"ends at markup", "<a>X-Amz-Signature=abc</a>", "<a>X-Amz-Signature=[redacted]</a>"},
      {"ends at a blank", "X-Amz-Signature=abc def", "X-Amz-Signature=[redacted] def"},
      {"ends at an encoded blank or quote", "X-Amz-Signature%3Dabc%20d X-Amz-Signature%3Dabc%27d",
       "X-Amz-Signature%3D[redacted]%20d X-Amz-Signature%3D[redacted]%27d"},
      {"ends at a control byte", "X-Amz-Signature=abc\ndef", "X-Amz-Signature=[redacted]\ndef"},
      {"ends at a byte past ASCII", "X-Amz-Signature=abc\xC3\xA9", "X-Amz-Signature=[redacted]\xC3\xA9"},
      {"a value of one byte", "X-Amz-Signature=a", "X-Amz-Signature=[redacted]"},
      {"an empty value", "X-Amz-Signature=&x=1", "X-Amz-Signature=&x=1"},
      {"the name alone", "X-Amz-Signature is missing", "X-Amz-Signature is missing"},
      {"a longer name", "X-Amz-SignatureVersion=4", "X-Amz-SignatureVersion=4"},
      {"other parameters", "X-Amz-Date=20240101T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host",
       "X-Amz-Date=20240101T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host"},
  });
}

// The token after "Bearer" is masked whether the separator is a blank, a colon, %20 or +, and the
// mark stops at a quote, %22, %26, & or a blank. "Bearers" and a Bearer with no token stay
// untouched.
TEST(MaskSecrets, MasksTheTokenOfABearerAuthorization) {
  expectMasked({
      {"a header", "Authorization: Bearer hf_AbCdEf012", "Authorization: Bearer [redacted]"},
      {"in any case", "authorization:bearer hf_AbCdEf012 next", "authorization:bearer [redacted] next"},
      {"JSON", R"({"Authorization": "Bearer hf_AbCdEf012", "x": 1})", R"({"Authorization": "Bearer [redacted]", "x": 1})"},
      {"single-quoted", "{'Authorization': 'Bearer hf_AbCdEf012'}", "{'Authorization': 'Bearer [redacted]'}"},
      {"percent-encoded", "h=Authorization%3A%20Bearer%20hf_AbCdEf012%26x", "h=Authorization%3A%20Bearer%20[redacted]%26x"},
      {"form-encoded", "Authorization=Bearer+hf_AbCdEf012&x", "Authorization=Bearer+[redacted]&x"},
      {"encoded quotes", "Authorization%22%3A%22Bearer%20hf_AbCdEf012%22%2C%22x%22", "Authorization%22%3A%22Bearer%20[redacted]%22%2C%22x%22"},
      {"no token", "Authorization: Bearer", "Authorization: Bearer"},
      {"another word", "Authorization: Bearers only", "Authorization: Bearers only"},
      {"the field named in a sentence", "Invalid credentials in Authorization header",
       "Invalid credentials in Authorization header"},
  });
}

TEST(MaskSecrets, RegistersOnlyValuesOfAtLeastTheFloor) {
  // Pinning the floor at eight makes the seven- and eight-byte values below test the boundary
  // exactly.
  static_assert(rt::kMinSecretBytes == 8);
  {
    // "1234567" is one byte short and "" is empty, so only "abcdefgh" is registered. Per the cases
    // below, the empty value matches nothing, and an empty text comes back empty.
    const rt::SecretScope scope{"1234567", "", "abcdefgh"};
    expectMasked({
        {"seven bytes stay", "x1234567x", "x1234567x"},
        {"eight bytes go", "xabcdefghx", "x[redacted]x"},
        {"nothing matches the empty value", "plain", "plain"},
        {"an empty text", "", ""},
    });
  }
  // Without any secret only the rules for URLs and bearer tokens apply.
  expectMasked({
      {"a former secret", "xabcdefghx " + std::string(kToken), "xabcdefghx " + std::string(kToken)},
      {"a rule", "X-Amz-Signature=abc", "X-Amz-Signature=[redacted]"},
  });
}

TEST(MaskSecrets, LeavesATextWithoutAMatchByteForByte) {
  const rt::SecretScope scope{kKey, kToken};
  // The literal holds an embedded NUL, so the string is built with sizeof minus one to keep the
  // bytes past it. It also holds a bare %, a literal "[redacted]", a "Bearer" with no token, the
  // bare prefix "X-Amz-", and the token without its last byte; none of these may change.
  static constexpr char kOdd[] = "\x1b[31m 100%% %2F %zz %\x00\xFF\xC3 [redacted] &amp; Bearer X-Amz- tok3nVALUE9";
  const std::string texts[] = {
      std::string("[File 1] failed with status 403 (AccessDenied: Access Denied)"),
      std::string(kOdd, sizeof kOdd - 1),
      std::string(10000, 'w'),
  };
  // Every text, including the 10000-byte run, must come back with the same bytes and the same
  // length.
  for (const std::string& text : texts) {
    std::string copy = text;
    rt::maskSecrets(copy);
    EXPECT_EQ(copy, text);
    EXPECT_EQ(copy.size(), text.size());
  }
}

TEST(SecretScope, NestedScopesAddToTheOuterSetAndRestoreItAtTheirEnd) {
  const std::string outer = "outerSECRET1";
  const std::string inner = "innerSECRET2";
  const std::string text = outer + " " + inner;
  // No scope is open yet, so nothing is registered and the text passes through as it is.
  EXPECT_EQ(masked(text), text);
  {
    const rt::SecretScope first{outer};
    EXPECT_EQ(masked(text), "[redacted] " + inner);
    {
      const rt::SecretScope second{inner};
      EXPECT_EQ(masked(text), "[redacted] [redacted]");
    }
    // The end of the inner scope removes only its own value; the outer one is still masked.
    EXPECT_EQ(masked(text), "[redacted] " + inner);
  }
  // With both scopes closed, the set is empty again.
  EXPECT_EQ(masked(text), text);
}

TEST(SecretScope, HoldsForLinesWrittenOnOtherThreads) {
  // A call's lines come from its pool threads, not only the thread that opened the scope.
  const rt::SecretScope scope{kToken};
  std::string seen;
  // masked runs on a fresh thread, so the scope's registrations must be visible beyond the thread
  // that opened it.
  std::thread other([&] { seen = masked("pool line " + std::string(kToken)); });
  other.join();
  EXPECT_EQ(seen, "pool line [redacted]");
}

// excerpt masks first and then cuts to cap bytes, adding "..." when it cuts. The token masked in
// "xx"+token+"yy" gives "xx[redacted]yy", 14 bytes: cap 6 gives "xx[red...", cap 13 gives
// "xx[redacted]y...", and cap 14 fits whole with no ellipsis.
TEST(Excerpt, MasksBeforeItCutsSoNoPieceOfASecretRemains) {
  const rt::SecretScope scope{kToken, kKey};
  const std::string token(kToken);
  struct Cut {
    const char* name;
    std::string text;
    std::size_t cap;
    std::string expected;
  };
  // The encoded key becomes "k=[redacted]", 12 bytes, so cap 10 gives "k=[redacte...". The
  // signature line masks to "?X-Amz-Signature=[redacted]", which cap 20 cuts to
  // "?X-Amz-Signature=[re..."; a cut made before masking would show the first bytes of the
  // secrets.
  const Cut cuts[] = {
      {"a cap inside the secret", "xx" + token + "yy", 6, "xx[red..."},
      {"a cap at the secret's last byte", "xx" + token + "yy", 1 + token.size(), "xx[redacted]y..."},
      {"a cap past the mark", "xx" + token + "yy", 14, "xx[redacted]yy"},
      {"an encoded secret", "k=wJalr%2FXUtn%2BFEMI%3DK7", 10, "k=[redacte..."},
      {"a signature", "?X-Amz-Signature=9f86d081884c7d659a2f", 20, "?X-Amz-Signature=[re..."},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    const std::string shown = rt::excerpt(c.text, c.cap);
    EXPECT_EQ(shown, c.expected);
    // No prefix of a secret of four bytes or more.
    EXPECT_FALSE(holds(shown, token.substr(0, 4)) || holds(shown, kKey.substr(0, 4)) || holds(shown, "9f86"))
        << shown;
  }
  // inQuotes masks as well as quoting, so a quoted secret shows only the mark.
  EXPECT_EQ(rt::inQuotes(token), "'[redacted]'");
}

TEST(ResolveS3Url, MasksItsOwnKeysInItsLinesAndInTheErrorItRaises) {
  // The scope is the resolver's own: none is open around it here.
  const std::string key = "s3SECRET/key+value=";
  const std::string token = "FwoGZXIvYXdz/SESSION=";
  const test::ScopedEnv env[] = {
      {"AWS_ACCESS_KEY_ID", "AKIAEXAMPLE"},       {"AWS_SECRET_ACCESS_KEY", key},
      {"AWS_SESSION_TOKEN", token},               {"AWS_REGION", "us-east-1"},
      {"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}, {"ZEDOZ_EVUZIZOD_S3_USE_VIRTUAL_ADDRESSING", std::nullopt},
  };
  // A dependency's error that quotes both, one of them percent-encoded.
  const FetchListObjects fetch = [&](std::string, std::shared_ptr<const rt::HttpSettings>) -> rt::Task<std::string> {
    // key is a non-empty constant, so this fetch always throws. The co_return below it keeps the
    // lambda a coroutine that returns rt::Task.
    if (!key.empty()) {
      // With Slash::Encode, the / and = in the token become percent escapes, so the resolver has
      // to mask the encoded form as well as the raw one.
      throw Error("signing with " + key + " failed for " + rt::percentEncode(token, rt::Slash::Encode) + " (x)");
    }
    co_return std::string();
  };
  std::optional<std::string> error;
  test::OutputCapture output;
  // No scope is opened in this test; only the resolver's own registration of its key and token can
  // mask these texts.
  boost::asio::io_context loop;
  rt::TaskHandle handle = rt::spawn(loop.get_executor(), [&]() -> rt::Task<void> {
    co_await resolveS3Url("s3://models/m/", nullptr, fetch);
  });
  // run drives the spawned task until it stops; the test then expects joinBlocking to throw the
  // task's Error.
  loop.run();
  try {
    handle.joinBlocking();
  } catch (const Error& e) {
    error = e.what();
  }
  // Both streams are joined, because the resolver's line may be written to either of them.
  const std::string lines = output.stdoutText() + output.stderrText();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "signing with [redacted] failed for [redacted] (x)");
  EXPECT_TRUE(holds(lines, "Exception while fetching S3 objects: signing with [redacted] failed for [redacted] (x)"))
      << lines;
  // Neither the raw key, the raw token nor the encoded token may appear in the captured output.
  // The last check shows that the key is unmasked again once the resolution has ended.
  for (const std::string& secret : {key, token, rt::percentEncode(token, rt::Slash::Encode)}) {
    EXPECT_FALSE(holds(lines, secret)) << secret;
  }
  // The scope ended with the resolution.
  EXPECT_EQ(masked(key), key);
}

}  // namespace
}  // namespace tavro
