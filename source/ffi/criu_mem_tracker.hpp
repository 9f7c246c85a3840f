#pragma once
// The allocation tracker: the library's own cudaMalloc, cudaFree, cuMemAlloc
// and cuMemFree forward to the next definition in the dynamic linker's order
// and record each successful allocation and release in the VRAM allocation
// log (CSV), which a CRIU checkpoint of the host process reads.
// tavro_tracker_pause and tavro_tracker_resume are declared in the public
// header.
#include <tavro/tavro.h>

#include <cstddef>

namespace tavro::tracker {

// Returned by an interposer when the process holds no next definition of its
// entry point: the runtime's and the driver's "not initialised".
inline constexpr int kNoNextDefinition = 3;

// Writes one record when recording is on, the log is open and `ptr` is not
// null; opens the log on the first event while recording is on.
void logAllocation(const char* api, void* ptr, std::size_t size) noexcept;

}  // namespace tavro::tracker
