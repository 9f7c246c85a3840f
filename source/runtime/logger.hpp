#pragma once
// The process-wide console logger: info lines to standard output as the bare
// message, every other level to standard error with a thread/task prefix.
// Every line, whoever writes it, passes through here and is masked
// (runtime/secrets.hpp).
#include "runtime/format.hpp"

#include <array>
#include <span>
#include <string_view>

namespace tavro::rt::log {

enum class Level : int {
  Trace = 0,
  VerboseDebug = 1,
  Debug = 2,
  Diagnostic = 3,
  Info = 4,
  Warning = 5,
  Error = 6,
  Critical = 7,
  Fatal = 8,
  None = 9,
};

void setMinLevel(int level) noexcept;
int minLevel() noexcept;
bool enabled(Level level) noexcept;

// Writes one line (more when the message holds line breaks). Raises an
// ordinary error when formatting or writing fails; what was written stays.
void write(Level level, std::string_view fmt, std::span<const FormatArg> args);

// Writes `text` and a line break to standard output as it stands: no level,
// prefix or colour, not flushed (the C entry points' progress lines).
void plain(std::string_view text);

template <class... Args>
void line(Level level, std::string_view fmt, const Args&... args) {
  if (!enabled(level)) return;
  const std::array<FormatArg, sizeof...(Args)> packed{formatArg(args)...};
  write(level, fmt, packed);
}

}  // namespace tavro::rt::log
