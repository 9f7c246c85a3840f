// The hub resolver: the repository id of a reference, the walk of the model
// API answer, the encoding of file URLs, and what its lines show.
#include "net/hf_resolver.hpp"

#include "core/types.hpp"
#include "runtime/errors.hpp"
#include "support/output_capture.hpp"
#include "support/range_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tavro {
namespace {

const HubEndpoint kHub{"hub.test", "https://hub.test"};

TEST(RepoIdOf, TakesTwoSegmentsOfAHubUrlWithoutQueryOrFragment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"owner/name", "owner/name"},
      {"https://hub.test/owner/name", "owner/name"},
      {"http://hub.test/owner/name/tree/dev", "owner/name"},
      {"https://hub.test/owner/name/", "owner/name"},
      {"https://hub.test/owner/", "owner/"},
      {"https://hub.test/owner/name?token=S3CRET", "owner/name"},
      {"https://hub.test/owner/name#frag", "owner/name"},
      {"https://hub.test/owner/na?me/x", "owner/na"},
      {"owner/name?revision=dev", "owner/name"},
      {"hf://owner/name", "hf://owner/name"},
      {"HTTPS://hub.test/owner/name", "HTTPS://hub.test/owner/name"},
      {"", ""},
  };
  for (const auto& [reference, repoId] : cases) EXPECT_EQ(repoIdOf(reference, kHub), repoId) << reference;
}

TEST(RepoIdOf, OtherHostsAndShortPathsFailWithoutTheQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://hub.test/owner", "https://hub.test/owner"},
      {"https://other.test/owner/name", "https://other.test/owner/name"},
      {"https://hub.test:443/owner/name", "https://hub.test:443/owner/name"},
      {"https://HUB.test/a%20b/c", "https://HUB.test/a%20b/c"},
      // The query is cut first, so it cannot supply the missing segments.
      {"https://hub.test/owner?x=/a/b&token=S3CRET", "https://hub.test/owner"},
      {"https://evil.test?@hub.test/owner/name", "https://evil.test"},
  };
  for (const auto& [reference, shown] : cases) {
    try {
      repoIdOf(reference, kHub);
      ADD_FAILURE() << reference << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), "Only hub.test URLs are supported. Got: " + shown);
    }
  }
}

TEST(HubFileNames, WalksSiblingsInOrder) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"({"siblings":[{"rfilename":"a.safetensors"},{"rfilename":"b.txt"},
          {"rfilename":"model.safetensors.index.json"},{"rfilename":"sub/c.safetensors"}]})",
       {"a.safetensors", "sub/c.safetensors"}},
      {R"({"siblings":[{"size":3},{"rfilename":".safetensors"},{"rfilename":"A.SAFETENSORS"}]})", {".safetensors"}},
      {R"({"id":"x"})", {}},
      {R"({"siblings":[]})", {}},
      {R"({"siblings":[{"rfilename":"a b?#%\u00e9.safetensors"}]})", {"a b?#%\xC3\xA9.safetensors"}},
  };
  for (const auto& [answer, names] : cases) EXPECT_EQ(hubFileNames(answer), names) << answer;
}

// A name listed again is one file: loading it twice would put each of its
// tensors twice in the result table.
TEST(HubFileNames, ANameListedAgainCountsOnceAtItsFirstPlace) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"({"siblings":[{"rfilename":"a.safetensors"},{"rfilename":"b.safetensors"},{"rfilename":"a.safetensors"}]})",
       {"a.safetensors", "b.safetensors"}},
      {R"({"siblings":[{"rfilename":"b.safetensors"},{"rfilename":"a.safetensors"},{"rfilename":"b.safetensors"},
          {"rfilename":"b.safetensors"},{"rfilename":"a.safetensors"}]})",
       {"b.safetensors", "a.safetensors"}},
      // Names differ by their bytes only: no case folding, no path normalisation.
      {R"({"siblings":[{"rfilename":"a.safetensors"},{"rfilename":"A.safetensors"},{"rfilename":"./a.safetensors"}]})",
       {"a.safetensors", "A.safetensors", "./a.safetensors"}},
      {R"({"siblings":[{"rfilename":"x.txt"},{"rfilename":"x.txt"},{"rfilename":"a.safetensors"}]})",
       {"a.safetensors"}},
  };
  for (const auto& [answer, names] : cases) {
    test::OutputCapture capture;
    EXPECT_EQ(hubFileNames(answer), names) << answer;
  }
}

TEST(HubFileNames, MalformedAnswersRaise) {
  const std::string tooDeep = "{\"siblings\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  for (const std::string& answer : {std::string(), std::string("[1]"), std::string("{"),
                                   std::string(R"({"siblings":{}})"), std::string(R"({"siblings":[1]})"),
                                   std::string(R"({"siblings":[{"rfilename":7}]})"), tooDeep,
                                   std::string(R"({"siblings":[{"rfilename":"a.safetensors"},{"rfilename":null}]})")}) {
    EXPECT_THROW(hubFileNames(answer), Error) << answer.substr(0, 40);
  }
}

TEST(HubFileNames, AModelOfTooManyFilesRaises) {
  const auto answerOf = [](std::size_t files) {
    std::string answer = R"({"siblings":[{"rfilename":"README.md"})";
    for (std::size_t i = 0; i < files; ++i) answer += R"(,{"rfilename":")" + std::to_string(i) + R"(.safetensors"})";
    return answer + "]}";
  };
  EXPECT_EQ(hubFileNames(answerOf(kMaxModelFiles)).size(), kMaxModelFiles);
  {
    // A repeated name is no further file.
    test::OutputCapture capture;
    std::string twice = answerOf(kMaxModelFiles);
    twice.resize(twice.size() - 2);
    for (std::size_t i = 0; i < kMaxModelFiles; ++i) {
      twice += R"(,{"rfilename":")" + std::to_string(i) + R"(.safetensors"})";
    }
    EXPECT_EQ(hubFileNames(twice + "]}").size(), kMaxModelFiles);
  }
  try {
    hubFileNames(answerOf(kMaxModelFiles + 1));
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "The hub answer names more than 10000 .safetensors files");
  }
}

// A fetch that answers `answer` to every URL.
FetchJson answering(std::string answer) {
  return [answer](std::string, std::string, std::shared_ptr<const rt::HttpSettings>) -> rt::Task<std::string> {
    co_return answer;
  };
}

// Standard output and standard error on /dev/full, where every write fails
// (a full disk behind a redirected output), until the end of the scope.
class UnwritableOutput {
 public:
  UnwritableOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) ::dup2(full_, fd);
  }
  ~UnwritableOutput() {
    for (std::FILE* stream : {stdout, stderr}) {
      __fpurge(stream);  // what could not be written is dropped, not written later
      std::clearerr(stream);
    }
    ::dup2(savedOut_, STDOUT_FILENO);
    ::dup2(savedErr_, STDERR_FILENO);
    for (const int fd : {savedOut_, savedErr_, full_}) ::close(fd);
  }
  UnwritableOutput(const UnwritableOutput&) = delete;
  UnwritableOutput& operator=(const UnwritableOutput&) = delete;

 private:
  const int full_ = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  const int savedOut_ = ::dup(STDOUT_FILENO);
  const int savedErr_ = ::dup(STDERR_FILENO);
};

struct Resolution {
  std::vector<std::string> urls;
  std::optional<std::string> error;
  std::vector<std::string> requested;
  std::string out, err;
};

// resolveHfUrl with a fetch that answers `answer` to every URL.
Resolution resolve(const std::string& reference, const std::string& answer) {
  Resolution r;
  const FetchJson fetch = [&](std::string url, std::string, std::shared_ptr<const rt::HttpSettings>)
      -> rt::Task<std::string> {
    r.requested.push_back(url);
    co_return answer;
  };
  test::OutputCapture capture;
  try {
    test::runTask([&]() -> rt::Task<void> { r.urls = co_await resolveHfUrl(reference, "", nullptr, fetch); });
  } catch (const Error& e) {
    r.error = e.what();
  }
  r.out = capture.stdoutText();
  r.err = capture.stderrText();
  return r;
}

TEST(ResolveHfUrl, FileUrlsNameFilesByTheirRealNames) {
  test::ScopedEnv endpoint("HF_ENDPOINT", "https://hub.test");
  const Resolution r = resolve(
      "https://hub.test/own er/n%me?token=S3CRET#frag",
      R"({"siblings":[{"rfilename":"a b.safetensors"},{"rfilename":"q?x#y%z.safetensors"},)"
      R"({"rfilename":"sub/\u00fcn\u00efcode.safetensors"},{"rfilename":"crlf\r\nX-Injected: 1.safetensors"}]})");
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.requested, std::vector<std::string>{"https://hub.test/api/models/own%20er/n%25me"});
  const std::string base = "https://hub.test/own%20er/n%25me/resolve/main/";
  EXPECT_EQ(r.urls, (std::vector<std::string>{base + "a%20b.safetensors", base + "q%3Fx%23y%25z.safetensors",
                                               base + "sub/%C3%BCn%C3%AFcode.safetensors",
                                               base + "crlf%0D%0AX-Injected%3A%201.safetensors"}));
  EXPECT_NE(r.out.find("Extracted repo ID from URL: own er/n%me\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Fetching model metadata from: https://hub.test/api/models/own%20er/n%25me\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ((r.out + r.err).find("S3CRET"), std::string::npos);
  EXPECT_EQ((r.out + r.err).find("frag"), std::string::npos);
}

TEST(ResolveHfUrl, ALineShowsNoControlCharacterOfTheReference) {
  test::ScopedEnv endpoint("HF_ENDPOINT", "https://hub.test");
  const Resolution r = resolve("https://hub.test/own\ner/n\x1bme", R"({"siblings":[]})");
  EXPECT_NE(r.out.find("Extracted repo ID from URL: own?er/n?me\n"), std::string::npos) << r.out;
}

TEST(ResolveHfUrl, UnsupportedUrlLineAndErrorShowNoQuery) {
  test::ScopedEnv endpoint("HF_ENDPOINT", "https://hub.test");
  const Resolution r = resolve("https://elsewhere.test/a/b?token=S3CRET", "{}");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "Only hub.test URLs are supported. Got: https://elsewhere.test/a/b");
  EXPECT_TRUE(r.requested.empty());
  EXPECT_NE(r.err.find("Only hub.test URLs are supported. Got: https://elsewhere.test/a/b\n"), std::string::npos)
      << r.err;
  EXPECT_EQ((r.out + r.err).find("S3CRET"), std::string::npos);
}

// Half a model is no model: a malformed element between good ones fails the
// whole resolution, while an element without "rfilename" is only skipped.
TEST(ResolveHfUrl, AMalformedSiblingFailsTheResolution) {
  test::ScopedEnv endpoint("HF_ENDPOINT", "https://hub.test");
  const auto answer = [](const std::string& middle) {
    return R"({"siblings":[{"rfilename":"a.safetensors"},)" + middle + R"(,{"rfilename":"b.safetensors"}]})";
  };
  for (const std::string middle : {R"({"rfilename":5})", R"({"rfilename":["c.safetensors"]})", R"("c.safetensors")",
                                   R"(null)"}) {
    const Resolution r = resolve("o/n", answer(middle));
    ASSERT_TRUE(r.error) << middle;
    EXPECT_NE(r.error->find("malformed hub answer"), std::string::npos) << *r.error;
    EXPECT_TRUE(r.urls.empty()) << middle;
    EXPECT_NE(r.err.find("Exception while fetching model metadata: malformed hub answer"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Resolved Model ID"), std::string::npos) << r.out;
  }
  const Resolution skipped = resolve("o/n", answer(R"({"size":5})"));
  ASSERT_FALSE(skipped.error) << *skipped.error;
  EXPECT_EQ(skipped.urls, (std::vector<std::string>{"https://hub.test/o/n/resolve/main/a.safetensors",
                                                    "https://hub.test/o/n/resolve/main/b.safetensors"}));
}

TEST(ResolveHfUrl, ARepeatedFileGetsOneUrlAndOneLine) {
  test::ScopedEnv endpoint("HF_ENDPOINT", "https://hub.test");
  const std::string hostile = "x\\u001b[2J" + std::string(100, 'y') + ".safetensors";
  const Resolution r = resolve("o/n", R"({"siblings":[{"rfilename":"a.safetensors"},{"rfilename":"b.safetensors"},)"
                                      R"({"rfilename":"a.safetensors"},{"rfilename":"a.safetensors"},)"
                                      R"({"rfilename":")" + hostile + R"("},{"rfilename":")" + hostile + R"("}]})");
  ASSERT_FALSE(r.error) << *r.error;
  const std::string base = "https://hub.test/o/n/resolve/main/";
  EXPECT_EQ(r.urls, (std::vector<std::string>{base + "a.safetensors", base + "b.safetensors",
                                               base + "x%1B%5B2J" + std::string(100, 'y') + ".safetensors"}));
  EXPECT_NE(r.out.find("Resolved Model ID to 3 URL(s)\n"), std::string::npos) << r.out;
  const auto lines = test::OutputCapture::lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_TRUE(lines[0].ends_with(" ERR] Ignoring duplicate file in the hub answer: a.safetensors")) << lines[0];
  // The name quoted as outside text: cut, and no control byte reaches the terminal.
  EXPECT_TRUE(lines[1].ends_with(" ERR] Ignoring duplicate file in the hub answer: x?[2J" + std::string(59, 'y') +
                                 "...")) << lines[1];
}

// A progress line that cannot be written is lost; the resolution's outcome is
// what it would be on a working terminal, not the write's failure.
TEST(ResolveHfUrl, AnOutputThatFailsDoesNotChangeTheOutcome) {
  test::ScopedEnv endpoint("HF_ENDPOINT", "https://hub.test");
  struct Case {
    std::string reference, answer;
    std::size_t urls;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"https://hub.test/o/n", R"({"siblings":[{"rfilename":"a.safetensors"},{"rfilename":"a.safetensors"}]})", 1, ""},
      {"o/n", R"({"siblings":[]})", 0, "Could not find any .safetensors files"},
      {"https://elsewhere.test/o/n", "{}", 0, "Only hub.test URLs are supported"},
      {"o/n", R"({"siblings":[7]})", 0, "malformed hub answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference + " " + c.answer);
    std::vector<std::string> urls;
    std::string error;
    {
      UnwritableOutput full;
      try {
        test::runTask([&]() -> rt::Task<void> {
          urls = co_await resolveHfUrl(c.reference, "", nullptr, answering(c.answer));
        });
      } catch (const Error& e) {
        error = e.what();
      }
    }
    EXPECT_EQ(urls.size(), c.urls);
    EXPECT_TRUE(c.error.empty() ? error.empty() : error.starts_with(c.error)) << error;
  }
}

// HF_ENDPOINT may carry a password for a proxy; no line shows it.
TEST(ResolveHfUrl, LinesShowNoUserinfoOfTheEndpoint) {
  test::ScopedEnv endpoint("HF_ENDPOINT", "https://user:PASSWORD@hub.test");
  Resolution r = resolve("o/n", R"({"siblings":[]})");
  EXPECT_NE(r.out.find("Fetching model metadata from: https://hub.test/api/models/o/n\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.requested, std::vector<std::string>{"https://user:PASSWORD@hub.test/api/models/o/n"});
  r = resolve("https://elsewhere.test/o/n", "{}");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "Only hub.test URLs are supported. Got: https://elsewhere.test/o/n");
  for (const Resolution& each : {resolve("o/n", "{}"), r}) {
    EXPECT_EQ((each.out + each.err).find("PASSWORD"), std::string::npos) << each.out << each.err;
  }
}

// The model API's GET: a refused answer gives no text, and its line names
// the status and what the hub said of it.
TEST(FetchJson, ARefusalLineNamesWhatTheHubSaid) {
  using Reply = test::RangeServer::Reply;
  struct Case {
    const char* name;
    Reply reply;
    std::string line;
  };
  const Case cases[] = {
      {"the hub's error headers",
       {401, "Unauthorized", {{"X-Error-Code", "RepoNotFound"}, {"X-Error-Message", "Repository not found"}},
        R"({"error":"Repository not found"})"},
       "Failed to fetch model metadata. Status code: 401 (RepoNotFound: Repository not found)"},
      {"a JSON error alone",
       {401, "Unauthorized", {{"Content-Type", "application/json"}},
        R"({"error":"Invalid credentials in Authorization header"})"},
       "Failed to fetch model metadata. Status code: 401 (Invalid credentials in Authorization header)"},
      {"a body that says neither", {502, "Bad Gateway", {}, "<html><body>Bad Gateway</body></html>"},
       "Failed to fetch model metadata. Status code: 502"},
  };
  test::RangeServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("/api/models/o/n", c.reply);
    std::string text = "unset";
    test::OutputCapture capture;
    test::runTask([&]() -> rt::Task<void> {
      text = co_await defaultFetchJson(server.url("/api/models/o/n"), "", test::sharedHttpSettings());
    });
    EXPECT_EQ(capture.errorMessages(), std::vector<std::string>{c.line});  // ends the capture
    EXPECT_EQ(text, "");
  }
}

}  // namespace
}  // namespace tavro
