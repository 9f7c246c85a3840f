/*
 * Writes log lines to the console: info to standard output bare, other levels to standard error
 * behind a thread, task and level tag. write() formats the message and masks secrets in it. Under
 * the console mutex it then emits the piece before each line break with prefix and suffix, and
 * flushes. plain() masks its text and writes under that same mutex.
 */
#include "runtime/logger.hpp"

#include "runtime/errors.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/secrets.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace tavro::rt::log {

namespace {
// Compared as an int with each level; levels below it are dropped, and the minimum is Info by
// default.
std::atomic<int> g_minLevel{static_cast<int>(Level::Info)};

struct ConsoleLogger {
  std::mutex mutex;
  // Decided once, from standard output, and used for standard error lines as well.
  const bool colour = ::isatty(STDOUT_FILENO) == 1;
};

ConsoleLogger& console() {
  static ConsoleLogger* logger = new ConsoleLogger;  // never torn down
  return *logger;
}

std::string_view levelTag(Level level) {
  switch (level) {
    case Level::Trace: return "TRC";
    case Level::VerboseDebug: return "VRB";
    case Level::Debug: return "DBG";
    case Level::Diagnostic: return "DIA";
    case Level::Info: return "INF";
    case Level::Warning: return "WRN";
    case Level::Error: return "ERR";
    case Level::Critical: return "CRT";
    case Level::Fatal: return "FTL";
    case Level::None: return "---";
  }
  return "???";
}

std::string_view colourOf(Level level) {
  return level == Level::Info ? "\x1b[49m\x1b[38;5;29m" : "\x1b[49m\x1b[38;5;9m";
}

void emit(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) throw Error("log: write failed");
}
}  // namespace

void setMinLevel(int level) noexcept { g_minLevel.store(level, std::memory_order_relaxed); }
int minLevel() noexcept { return g_minLevel.load(std::memory_order_relaxed); }
// With the minimum at Info (4), Warning (5) passes and Debug (2) does not.
bool enabled(Level level) noexcept { return static_cast<int>(level) >= minLevel(); }

void write(Level level, std::string_view fmt, std::span<const FormatArg> args) {
  if (!enabled(level)) return;
  ConsoleLogger& logger = console();
  std::FILE* stream = level == Level::Info ? stdout : stderr;

  std::string prefix;
  if (logger.colour) prefix += colourOf(level);
  if (level != Level::Info) {
    prefix += '[';
    prefix += threadTag();
    prefix += '(';
    prefix += taskTag();
    prefix += ") ";
    prefix += levelTag(level);
    prefix += "] ";
  }
  const std::string_view suffix = logger.colour ? "\x1b[0m\n" : "\n";

  std::string message;
  // A formatting failure is held rather than thrown, so the part already formatted is still masked
  // and written; it is raised only after the flush.
  std::exception_ptr formatFailure;
  try {
    formatInto(message, fmt, args);
  } catch (...) {
    formatFailure = std::current_exception();
  }
  maskSecrets(message);

  // Held across all pieces of one message so that another thread's line never lands between them.
  std::lock_guard lock(logger.mutex);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = message.find('\n', start);
    emit(stream, prefix);
    emit(stream, std::string_view(message).substr(start, end == std::string::npos ? std::string::npos : end - start));
    // After a formatting failure the last piece ends without a suffix, so no line break or colour
    // reset follows it.
    if (end == std::string::npos && formatFailure) break;
    emit(stream, suffix);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (std::fflush(stream) != 0) throw Error("log: flush failed");
  if (formatFailure) std::rethrow_exception(formatFailure);
}

void plain(std::string_view text) {
  std::string message(text);
  maskSecrets(message);
  message += '\n';
  std::lock_guard lock(console().mutex);
  emit(stdout, message);
}

}  // namespace tavro::rt::log
