#pragma once
// Elapsed times and rates as the summary lines show them, so that a file's
// line and the whole model's line measure alike.
#include <chrono>
#include <cstdint>

namespace tavro::rt {

// Whole milliseconds of `elapsed`, in seconds (a partial millisecond is not
// counted).
inline double wholeMillisecondsAsSeconds(std::chrono::nanoseconds elapsed) noexcept {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) / 1000.0;
}

// Decimal gigabits per second of `bytes` moved in `seconds`.
inline double gigabitsPerSecond(std::uint64_t bytes, double seconds) noexcept {
  return ((static_cast<double>(bytes) * 8.0) / (seconds * 1000.0 * 1000.0)) / 1000.0;
}

}  // namespace tavro::rt
