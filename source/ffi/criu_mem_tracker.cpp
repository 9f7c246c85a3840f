#include "ffi/criu_mem_tracker.hpp"

#include "ffi/cuda.hpp"
#include "runtime/files.hpp"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace tavro::tracker {

// Constant-initialised, so usable from the first interposed call on, even one
// made by another library's static constructor.
constinit std::mutex g_logMutex;
constinit std::FILE* g_logFile = nullptr;  // stored once, before g_initialized
constinit std::atomic<bool> g_initialized{false};
constinit std::atomic<bool> g_tracking_enabled{true};

namespace {

constexpr const char* kDefaultLogPath = "/tmp/tavro_vram_allocs.csv";
constexpr int kCapturedFrames = 12;
constexpr int kWrittenFrames = 6;

void ensureInitialized() noexcept {
  if (g_initialized.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_logMutex);
  if (g_initialized.load(std::memory_order_relaxed)) return;
  // Read once, here: an empty value is a path too, one that cannot be opened.
  try {
    const char* configured = std::getenv("TAVRO_VRAM_LOG");
    const std::string path = configured != nullptr ? configured : kDefaultLogPath;
    g_logFile = rt::openNoFollow(path, "w").release();
  } catch (...) {
    g_logFile = nullptr;
  }
  if (g_logFile != nullptr) {
    std::fputs("TIMESTAMP,API,PTR,SIZE,BACKTRACE\n", g_logFile);
    std::fflush(g_logFile);
  }
  g_initialized.store(true, std::memory_order_release);
}

// The cached next definition of `name`; a miss is looked up again next time,
// so a runtime loaded later is still found.
template <class Fn>
Fn nextDefinition(std::atomic<Fn>& cache, const char* name) noexcept {
  Fn fn = cache.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (fn != nullptr) cache.store(fn, std::memory_order_release);
  }
  return fn;
}

using AllocFn = int (*)(void**, std::size_t);
using FreeFn = int (*)(void*);

std::atomic<AllocFn> g_nextCudaMalloc{nullptr};
std::atomic<FreeFn> g_nextCudaFree{nullptr};
std::atomic<AllocFn> g_nextCuMemAlloc{nullptr};
std::atomic<FreeFn> g_nextCuMemFree{nullptr};

}  // namespace

// Not inlined: its frame is the first of every record's backtrace.
__attribute__((noinline)) void logAllocation(const char* api, void* ptr,
                                             std::size_t size) noexcept {
  if (!g_tracking_enabled.load(std::memory_order_relaxed)) return;
  ensureInitialized();
  if (g_logFile == nullptr || ptr == nullptr) return;

  // The costly part runs unlocked, in parallel across threads.
  void* frames[kCapturedFrames];
  const int captured = backtrace(frames, kCapturedFrames);
  char** symbols = captured > 0 ? backtrace_symbols(frames, captured) : nullptr;
  {
    std::lock_guard lock(g_logMutex);
    std::fprintf(g_logFile, "%ld,%s,%p,%zu,", static_cast<long>(std::time(nullptr)), api, ptr,
                 size);
    if (symbols != nullptr) {
      for (int i = 0; i < std::min(captured, kWrittenFrames); ++i) {
        std::fprintf(g_logFile, "%s;", symbols[i]);
      }
    }
    std::fputc('\n', g_logFile);
    std::fflush(g_logFile);
  }
  std::free(symbols);
}

}  // namespace tavro::tracker

namespace tk = tavro::tracker;

extern "C" {

TAVRO_EXPORT cudaError_t cudaMalloc(void** devPtr, std::size_t size) {
  const auto next = tk::nextDefinition(tk::g_nextCudaMalloc, "cudaMalloc");
  if (next == nullptr) return tk::kNoNextDefinition;
  const int rc = next(devPtr, size);
  if (rc == 0 && devPtr != nullptr && *devPtr != nullptr) {
    tk::logAllocation("cudaMalloc", *devPtr, size);
  }
  return rc;
}

TAVRO_EXPORT cudaError_t cudaFree(void* devPtr) {
  const auto next = tk::nextDefinition(tk::g_nextCudaFree, "cudaFree");
  if (next == nullptr) return tk::kNoNextDefinition;
  const int rc = next(devPtr);
  if (rc == 0 && devPtr != nullptr) tk::logAllocation("cudaFree", devPtr, 0);
  return rc;
}

// The driver entry points reach the logging routine even with a null
// address, so such a call still opens the log.
TAVRO_EXPORT int cuMemAlloc(void** devPtr, std::size_t size) {
  const auto next = tk::nextDefinition(tk::g_nextCuMemAlloc, "cuMemAlloc");
  if (next == nullptr) return tk::kNoNextDefinition;
  const int rc = next(devPtr, size);
  if (rc == 0 && devPtr != nullptr) tk::logAllocation("cuMemAlloc", *devPtr, size);
  return rc;
}

TAVRO_EXPORT int cuMemFree(void* devPtr) {
  const auto next = tk::nextDefinition(tk::g_nextCuMemFree, "cuMemFree");
  if (next == nullptr) return tk::kNoNextDefinition;
  const int rc = next(devPtr);
  if (rc == 0) tk::logAllocation("cuMemFree", devPtr, 0);
  return rc;
}

TAVRO_EXPORT void tavro_tracker_pause() {
  tk::g_tracking_enabled.store(false, std::memory_order_relaxed);
}

TAVRO_EXPORT void tavro_tracker_resume() {
  tk::g_tracking_enabled.store(true, std::memory_order_relaxed);
}

}  // extern "C"
