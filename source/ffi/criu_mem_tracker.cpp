#include "ffi/criu_mem_tracker.hpp"

#include "ffi/cuda.hpp"
#include "runtime/files.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace tavro::tracker {

// Constant-initialised, so usable from the first interposed call on, even one
// made by another library's static constructor.
constinit std::mutex g_logMutex;
constinit std::FILE* g_logFile = nullptr;  // stored once, before g_initialized
constinit std::atomic<bool> g_initialized{false};
constinit std::atomic<bool> g_tracking_enabled{true};

namespace {

constexpr const char* kDefaultLogPath = "/tmp/tavro_vram_allocs.csv";
constexpr const char* kHeader = "TIMESTAMP,API,PTR,SIZE,BACKTRACE\n";
constexpr int kCapturedFrames = 12;
constexpr int kWrittenFrames = 6;
// A frame's text (its object's path and symbol) is cut at this length, so a
// record always fits kRecordBytes and goes to the file in one write.
constexpr std::size_t kFrameBytes = 1024;
constexpr std::size_t kColumnsBytes = 128;  // time, API, address and size
constexpr std::size_t kRecordBytes = 8192;
static_assert(kColumnsBytes + kWrittenFrames * (kFrameBytes + 1) + 1 <= kRecordBytes);

// Writes all of `text` with as few write(2) calls as the file takes: one,
// short of a full disk or a size limit.
void writeAll(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A control byte would end or garble a line: it is shown as '?'.
char printableInLine(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f ? '?' : c;
}

// ';' ends a frame, so one inside a frame's text is shown as '?' too.
char printableInFrame(char c) noexcept { return c == ';' ? '?' : printableInLine(c); }

enum class Claim { kOpened, kHeld, kFailed };

// Opens `path` without truncating it (no link followed, created if missing)
// and takes its lock, which lasts as long as the process. Only the holder
// truncates: a file another live process writes is left as it is.
Claim claimLog(const std::string& path, std::FILE*& file) noexcept {
  rt::UniqueFile opened = rt::openNoFollow(path, "a");
  if (opened == nullptr) return Claim::kFailed;
  const int fd = ::fileno(opened.get());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? Claim::kHeld : Claim::kFailed;
  }
  if (::ftruncate(fd, 0) != 0) return Claim::kFailed;
  file = opened.release();
  return Claim::kOpened;
}

// The log at `path`, or, while another process holds that, this process's
// own `<path>.<pid>` beside it.
std::FILE* openLog(const std::string& path) {
  std::FILE* file = nullptr;
  if (claimLog(path, file) != Claim::kHeld) return file;
  const std::string own = path + "." + std::to_string(::getpid());
  if (claimLog(own, file) != Claim::kOpened) return nullptr;
  std::string note =
      "[VRAM log] " + path + " is in use by another process; this process logs to " + own;
  std::transform(note.begin(), note.end(), note.begin(), printableInLine);
  writeAll(STDERR_FILENO, note + "\n");
  return file;
}

void ensureInitialized() noexcept {
  if (g_initialized.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_logMutex);
  if (g_initialized.load(std::memory_order_relaxed)) return;
  // Read once, here: an empty value is a path too, one that cannot be opened.
  try {
    const char* configured = std::getenv("TAVRO_VRAM_LOG");
    g_logFile = openLog(configured != nullptr ? configured : kDefaultLogPath);
  } catch (...) {
    g_logFile = nullptr;
  }
  if (g_logFile != nullptr) writeAll(::fileno(g_logFile), kHeader);
  g_initialized.store(true, std::memory_order_release);
}

// One record line, at most kRecordBytes long: the columns, then each frame
// (cut at kFrameBytes) ended by ';', then the line feed. Returns its length.
std::size_t formatRecord(std::span<char, kRecordBytes> line, const char* api, void* ptr,
                         std::size_t size, char** symbols, int frames) noexcept {
  const int columns = std::snprintf(line.data(), kColumnsBytes, "%ld,%s,%p,%zu,",
                                    static_cast<long>(std::time(nullptr)), api, ptr, size);
  std::size_t at = std::min<std::size_t>(columns < 0 ? 0 : columns, kColumnsBytes - 1);
  for (int i = 0; symbols != nullptr && i < frames; ++i) {
    const std::string_view frame(symbols[i], ::strnlen(symbols[i], kFrameBytes));
    const auto end = std::transform(frame.begin(), frame.end(), line.begin() + at, printableInFrame);
    at = static_cast<std::size_t>(end - line.begin());
    line[at++] = ';';
  }
  line[at++] = '\n';
  return at;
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
    // Stamped under the lock, so the lines' times never go back. The line
    // goes out in one write to a file opened for appending: a process forked
    // after the log was opened shares it, and its lines land whole too.
    std::lock_guard lock(g_logMutex);
    char line[kRecordBytes];
    const std::size_t length =
        formatRecord(line, api, ptr, size, symbols, std::min(captured, kWrittenFrames));
    writeAll(::fileno(g_logFile), std::string_view(line, length));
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
