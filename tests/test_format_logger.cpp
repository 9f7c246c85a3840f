// The typed printf-style formatter and the console logger's lines: streams,
// prefixes, line breaks, level filtering and the never-raising helpers.
#include "core/types.hpp"
#include "runtime/errors.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/format.hpp"
#include "runtime/logger.hpp"
#include "runtime/secrets.hpp"
#include "runtime/url_text.hpp"
#include "support/test_helpers.hpp"
#include "support/output_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavro {
namespace {

using test::OutputCapture;

struct Formatted {
  std::string text;
  std::optional<std::string> error;
};

// Runs rt::formatInto into an empty string and catches only Error, so a test can check both the
// partial text and whether it failed; any other exception type passes through to the test.
Formatted format(std::string_view fmt, const std::vector<rt::FormatArg>& args) {
  Formatted result;
  try {
    rt::formatInto(result.text, fmt, args);
  } catch (const Error& e) {
    result.error = e.what();
  }
  return result;
}

// Turns a plain integer into a byte pointer so the %X cases can use fixed address values without
// real objects; the pointer is only formatted, never read through.
const std::byte* address(std::uintptr_t value) { return reinterpret_cast<const std::byte*>(value); }

TEST(Format, EachConversionRendersTheTypeItMeets) {
  using rt::formatArg;
  struct Case {
    const char* fmt;
    std::vector<rt::FormatArg> args;
    const char* expected;
  };
  const std::string text = "a";  // arguments refer to their text, so it must outlive the table
  // Each row pairs a conversion with an argument type it accepts: %d takes signed and unsigned
  // integers up to 64 bits (uint64 max prints as 18446744073709551615), %X takes an address, and
  // %.2f rounds 1234.5678 to 1234.57 and 0.004 to 0.00.
  const Case cases[] = {
      {"%d", {formatArg(std::numeric_limits<std::int32_t>::max())}, "2147483647"},
      {"%d", {formatArg(std::numeric_limits<std::int32_t>::min())}, "-2147483648"},
      {"%d", {formatArg(std::numeric_limits<std::uint32_t>::max())}, "4294967295"},
      {"%d", {formatArg(std::numeric_limits<std::uint64_t>::max())}, "18446744073709551615"},
      {"%d", {formatArg(std::uint64_t{0})}, "0"},
      {"%X", {formatArg(address(0x7F3A00BEEF10))}, "7F3A00BEEF10"},
      {"%X", {formatArg(address(0xA))}, "A"},
      {"%X", {formatArg(address(0xFFFFFFFFFFFFFFFF))}, "FFFFFFFFFFFFFFFF"},
      {"%.2f", {formatArg(3.0)}, "3.00"},
      {"%.2f", {formatArg(1234.5678)}, "1234.57"},
      {"%.2f", {formatArg(0.004)}, "0.00"},
      {"%.2f", {formatArg(-2.5)}, "-2.50"},
      {"%s", {formatArg("100%d")}, "100%d"},  // a text argument is not formatted again
      {"%s|%s", {formatArg(text), formatArg(std::string_view("b"))}, "a|b"},
      {"50%% of %d", {formatArg(8)}, "50% of 8"},
      {"[File %d | Task %d] failed with status %d",
       {formatArg(std::int32_t{3}), formatArg(std::uint64_t{12}), formatArg(std::int32_t{416})},
       "[File 3 | Task 12] failed with status 416"},
      {"no conversions", {}, "no conversions"},
  };
  for (const Case& c : cases) {
    // All rows share one loop, so the trace labels any failure with its format string.
    SCOPED_TRACE(c.fmt);
    const Formatted result = format(c.fmt, c.args);
    // The streamed message is evaluated only when the check fails, so the optional is dereferenced
    // only when an error is present.
    EXPECT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.text, c.expected);
  }
}

TEST(Format, AnAddressPrintsAsItsHexadecimalValueWithoutPrefix) {
  int object = 0;
  char expected[32];
  // Builds the expected text with the C library's %lX on the same address, which gives upper-case
  // hexadecimal with no 0x in front.
  std::snprintf(expected, sizeof expected, "%lX", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&object)));
  const Formatted result = format("at %X", {rt::formatArg(reinterpret_cast<const std::byte*>(&object))});
  EXPECT_EQ(result.text, std::string("at ") + expected);
}

TEST(Format, AMismatchWritesThePartBeforeItAndRaises) {
  using rt::formatArg;
  struct Case {
    const char* fmt;
    std::vector<rt::FormatArg> args;
    const char* written;
  };
  // The written text is everything up to the conversion that fails; for example, "a %d b %d" with
  // one argument writes "a 1 b " and then raises at the second %d. With too many arguments, "only
  // 1" is written in full and the raise comes from the leftover argument.
  const Case cases[] = {
      {"before %d after", {formatArg("text")}, "before "},
      {"size %s", {formatArg(std::uint64_t{5})}, "size "},
      {"time %.2f s", {formatArg(std::int32_t{2})}, "time "},  // no silent int-to-double
      {"addr %X", {formatArg(1.5)}, "addr "},
      {"a %d b %d", {formatArg(1)}, "a 1 b "},  // too few arguments
      {"only %d", {formatArg(1), formatArg(2)}, "only 1"},  // too many arguments
      {"bad %q here", {formatArg(1)}, "bad "},
      {"dangling %", {}, "dangling "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmt);
    const Formatted result = format(c.fmt, c.args);
    // Every row must raise, whatever part was written first.
    EXPECT_TRUE(result.error);
    EXPECT_EQ(result.text, c.written);
  }
}

// `count` upper-case hexadecimal digits.
bool isUpperHex(std::string_view text, std::size_t count) {
  // Length must match exactly and only 0-9 and A-F count, so a lower-case or shorter id fails.
  return text.size() == count &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The 32-bit thread id as an unnamed thread's tag shows it.
std::string ownThreadId() {
  char tag[16];
  // Reads the kernel thread id through SYS_gettid and prints it as eight zero-padded upper-case
  // hex digits; for example, id 4660 gives 00001234.
  std::snprintf(tag, sizeof tag, "%08X", static_cast<unsigned>(::syscall(SYS_gettid)));
  return tag;
}

// The minimum level is global, so the fixture saves it before each test and restores it after, and
// a test that changes it cannot affect later ones.
class Logger : public testing::Test {
 protected:
  void SetUp() override { saved_ = rt::log::minLevel(); }
  void TearDown() override { rt::log::setMinLevel(saved_); }

 private:
  int saved_ = 4;
};

TEST_F(Logger, AnInfoLineIsTheBareMessageOnStandardOutput) {
  // Level 4 lets both info and error lines through, as the filtering table below shows.
  rt::log::setMinLevel(4);
  OutputCapture output;
  safeLog("Total Files: %d", std::int32_t{3});
  safeLog("[Manager] Registered consumer: %s", std::string("gpu_loader"));
  EXPECT_EQ(output.infoLines(), (std::vector<std::string>{"Total Files: 3", "[Manager] Registered consumer: gpu_loader"}));
  EXPECT_TRUE(output.stderrText().empty());
  // Without a terminal the line is exactly the message and a line break.
  if (!::isatty(STDOUT_FILENO)) {
    EXPECT_EQ(output.stdoutText(), "Total Files: 3\n[Manager] Registered consumer: gpu_loader\n");
  }
}

TEST_F(Logger, AnErrorLineIsPrefixedWithThreadTaskAndLevelOnStandardError) {
  rt::log::setMinLevel(4);
  OutputCapture output;
  std::string unnamedId;
  // The id must be read inside the thread that logs, because the prefix shows the writing thread's
  // own id.
  std::thread unnamed([&] {
    unnamedId = ownThreadId();
    safeLogError("[File %d] Error during download: %s", std::int32_t{2}, std::string("boom"));
  });
  unnamed.join();
  std::thread named([] {
    // Once named, the thread's name replaces its hex id in every prefix it writes.
    rt::setThreadName("pool-7");
    safeLogError("Task %d exception: %s", std::uint64_t{4}, std::string("refused"));
    // Inside a task the task tag replaces "----".
    test::runTask([]() -> rt::Task<void> {
      safeLogError("inside a task");
      co_return;
    });
    safeLogError("after the task");
  });
  named.join();

  EXPECT_TRUE(output.stdoutText().empty());
  const auto lines = output.errorLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[" + unnamedId + "(----) ERR] [File 2] Error during download: boom");
  EXPECT_EQ(lines[1], "[pool-7(----) ERR] Task 4 exception: refused");
  // Only the length and hex form of the task tag are checked, since its value is not fixed; it has
  // the same width as "----".
  ASSERT_EQ(lines[2].size(), std::string("[pool-7(0000) ERR] inside a task").size());
  EXPECT_TRUE(lines[2].starts_with("[pool-7(") && lines[2].ends_with(") ERR] inside a task")) << lines[2];
  // Offset 8 is just past "[pool-7(", where the four-character task tag starts.
  EXPECT_TRUE(isUpperHex(std::string_view(lines[2]).substr(8, 4), 4)) << lines[2];
  // After the task finishes, the tag returns to "----".
  EXPECT_EQ(lines[3], "[pool-7(----) ERR] after the task");
}

TEST_F(Logger, ALineBreakInAMessageStartsANewLineWithItsOwnPrefix) {
  rt::log::setMinLevel(4);
  OutputCapture output;
  std::string id;
  std::thread writer([&] {
    id = ownThreadId();
    // The line break comes from an argument, not the format string, and still splits the output:
    // each error line gets the full prefix, while the info lines stay bare.
    safeLogError("[File %d] Error during download: %s", std::int32_t{1}, std::string("first\nsecond"));
    safeLog("[File %d] Error during download: %s", std::int32_t{1}, std::string("first\nsecond"));
  });
  writer.join();
  const std::string prefix = "[" + id + "(----) ERR] ";
  EXPECT_EQ(output.errorLines(), (std::vector<std::string>{prefix + "[File 1] Error during download: first", prefix + "second"}));
  EXPECT_EQ(output.infoLines(), (std::vector<std::string>{"[File 1] Error during download: first", "second"}));
}

TEST_F(Logger, OnlyLinesAtOrAboveTheMinimumLevelAreWritten) {
  struct Case {
    int level;
    bool info, error;
  };
  // From the rows: info lines pass while the minimum is at most 4, error lines pass while it is at
  // most 6, and from 7 upward nothing is written.
  const Case cases[] = {{0, true, true}, {4, true, true}, {5, false, true}, {6, false, true}, {7, false, false},
                        {9, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    rt::log::setMinLevel(c.level);
    // A new capture for each case keeps the line counts separate per level.
    OutputCapture output;
    safeLog("[File %d] Time: %.2f seconds", std::int32_t{1}, 0.5);
    safeLogError("[File %d] Error during download: %s", std::int32_t{1}, std::string("x"));
    EXPECT_EQ(output.infoLines().size(), c.info ? 1u : 0u);
    EXPECT_EQ(output.errorLines().size(), c.error ? 1u : 0u);
  }
}

TEST_F(Logger, TheSafeHelpersNeverRaise) {
  rt::log::setMinLevel(4);
  {
    // A conversion that does not fit: the part before it stays, nothing is raised.
    OutputCapture output;
    // A text argument for %d is a mismatch; "before " is kept and the rest of that line is
    // dropped.
    EXPECT_NO_THROW(safeLog("before %d after", "text"));
    // With too few arguments, the part before %s, "[File 1] ", still reaches standard error.
    EXPECT_NO_THROW(safeLogError("[File %d] %s", std::int32_t{1}));
    EXPECT_NO_THROW(safeLog("next line"));
    const std::string out = output.stdoutText();
    EXPECT_TRUE(out.find("before ") != std::string::npos) << out;
    EXPECT_EQ(out.find("after"), std::string::npos) << out;
    EXPECT_NE(out.find("next line"), std::string::npos);
    EXPECT_NE(output.stderrText().find("[File 1] "), std::string::npos);
  }
  {
    // A stream whose writes fail (a full disk behind standard output).
    std::fflush(stdout);
    // Pending stdout data was flushed just before this, so it reaches the real stream; the
    // duplicate keeps the original descriptor so it can be restored.
    const int saved = ::dup(STDOUT_FILENO);
    // Every write to /dev/full fails with "no space left", which stands in for a full disk.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ::dup2(full, STDOUT_FILENO);
    // The plain line writer does raise here, so the no-throw check below shows that safeLog
    // catches the failure rather than never meeting it.
    EXPECT_THROW(rt::log::line(rt::log::Level::Info, "raw line"), Error);  // the failure is real
    EXPECT_NO_THROW(safeLog("[File %d] RAM Download Complete!", std::int32_t{1}));
    // Drops the bytes still buffered for the failing descriptor; with clearerr resetting the error
    // flag, later stdout writes after the restore are neither lost nor refused.
    __fpurge(stdout);
    std::clearerr(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(full);
  }
  // Logging must work normally again once the stream is restored.
  OutputCapture output;
  safeLog("still writing");
  EXPECT_EQ(output.infoLines(), std::vector<std::string>{"still writing"});
}

TEST_F(Logger, EveryLineIsMaskedWhateverWritesIt) {
  rt::log::setMinLevel(4);
  // The secret holds '/', '+' and '=', which percent-encoding changes, so masking has to catch the
  // encoded form as well as the raw one.
  const std::string secret = "hf_SeCrEt/Token+1=";
  // The secret is masked only while this scope lives.
  const rt::SecretScope scope{secret};
  // A dependency's error quoting the secret as a query carries it.
  std::string thrown;
  try {
    // With slashes encoded, the message carries only the encoded form of the secret.
    throw Error("GET https://hub/x?token=" + rt::percentEncode(secret, rt::Slash::Encode) +
                "&X-Amz-Signature=abcdef01 refused");
  } catch (const Error& e) {
    thrown = e.what();
  }
  OutputCapture output;
  safeLogError("Failed to resolve URL: %s", thrown);
  safeLog("[Manager] token %s\nsecond line %s", secret, secret);
  // plain skips formatting but is still masked; the bearer value is redacted even though it was
  // never registered with the scope.
  rt::log::plain("plain " + secret + " Authorization: Bearer hf_other");
  // The expected message has the prefix removed; both the encoded token and the signature value
  // are replaced with [redacted].
  EXPECT_EQ(output.errorMessages(),
            std::vector<std::string>{"Failed to resolve URL: GET https://hub/x?token=[redacted]&X-Amz-Signature=[redacted] "
                                     "refused"});
  EXPECT_EQ(output.infoLines(), (std::vector<std::string>{"[Manager] token [redacted]", "second line [redacted]",
                                                          "plain [redacted] Authorization: Bearer [redacted]"}));
}

TEST_F(Logger, LinesFromManyThreadsAtOnceStayWhole) {
  rt::log::setMinLevel(4);
  // Six threads write 200 lines each, with a 120-character filler so that lines are long enough
  // for any interleaving to show.
  constexpr int kThreads = 6, kLines = 200;
  const std::string filler(120, '.');
  OutputCapture output;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Even-numbered threads write info lines and odd-numbered threads write error lines.
        if (t % 2 == 0) {
          safeLog("info %d line %d %s", t, i, filler);
        } else {
          safeLogError("error %d line %d %s", t, i, filler);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Multisets are used because the order across threads is not fixed; each line only has to arrive
  // whole and exactly once.
  std::multiset<std::string> expectedInfo, expectedErrors;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      (t % 2 == 0 ? expectedInfo : expectedErrors)
          .insert((t % 2 == 0 ? "info " : "error ") + std::to_string(t) + " line " + std::to_string(i) + " " + filler);
    }
  }
  const auto infoLines = output.infoLines();
  EXPECT_EQ(std::multiset<std::string>(infoLines.begin(), infoLines.end()), expectedInfo);
  std::multiset<std::string> errorMessages;
  for (const auto& line : output.errorLines()) {
    // "[XXXXXXXX(----) ERR] " before every message
    ASSERT_GT(line.size(), 21u) << line;
    EXPECT_TRUE(line[0] == '[' && isUpperHex(std::string_view(line).substr(1, 8), 8)) << line;
    EXPECT_EQ(line.substr(9, 12), "(----) ERR] ") << line;
    // Stripping the prefix leaves the message, which is compared with the expected set.
    errorMessages.insert(line.substr(21));
  }
  EXPECT_EQ(errorMessages, expectedErrors);
}

}  // namespace
}  // namespace tavro
