// The C boundary the host calls (declared in <tavro/tavro.h>): stream_model
// with its streaming thread, the result table, free_model_memory and
// tavro_teardown.
#include "core/manager.hpp"
#include "core/types.hpp"
#include "ffi/cuda.hpp"
#include "gpu/loader.hpp"
#include "net/hf_resolver.hpp"
#include "net/s3_resolver.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/logger.hpp"
#include "runtime/secrets.hpp"

#include <tavro/tavro.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tavro {
namespace {

// A host reads this from the file before it loads the library, to refuse one
// whose structures may differ from its own (the SCCS "what" convention).
[[gnu::used]] constexpr char kVersionMark[] = "@(#)libtavro " TAVRO_VERSION;

namespace asio = boost::asio;

// The caller's StreamConfig, checked and copied once: the host may not
// change it under a running call.
struct CallSettings {
  std::uint64_t chunkSize = 0;
  std::uint32_t downloadWorkers = 0;
  std::int32_t gpuWorkers = 0;
  bool useDiskCache = false;
  std::int32_t logLevel = 0;
};

// What one stream_model call shares with its streaming thread.
struct StreamCall {
  CallSettings settings;
  std::string modelUrl;
  std::string authToken;
  std::int32_t returnCode = -1;
  std::uint64_t tensorCount = 0;
  CTensor* tensors = nullptr;
  std::uint64_t fillIndex = 0;
};

// A "[Native API] " progress line, written whole whatever the log level and
// masked like every other line; one that cannot be written is lost.
void progress(std::string_view text) {
  lineOrNothing([text] { rt::log::plain(text); });
}

void flushedLine(std::string_view text) {
  progress(text);
  std::fflush(stdout);
}

// The secrets no line of the call may show: the hub token and the AWS
// secrets the S3 resolver will read.
rt::SecretScope callSecrets(std::string_view authToken) {
  const AWSCredentials aws = getAWSCredentials();
  return rt::SecretScope{authToken, aws.secretAccessKey, aws.sessionToken};
}

std::string copyOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

void performProcessSetUp() {
  static const bool done = [] {
    rt::log::minLevel();  // the logger and its level exist from here on
    return true;
  }();
  (void)done;
}

// A timer holds its deadline as nanoseconds on the steady clock, so a longer
// timeout would overflow it; no stall is worth waiting a day for.
constexpr std::chrono::milliseconds kMaxReadTimeout = std::chrono::hours(24);

// The read timeout: 60 s, or TAVRO_HTTP_READ_TIMEOUT_MS (for tests of a
// stalling server), at most kMaxReadTimeout.
std::chrono::milliseconds readTimeout() {
  const char* configured = std::getenv("TAVRO_HTTP_READ_TIMEOUT_MS");
  if (configured != nullptr) {
    char* end = nullptr;
    errno = 0;
    const long long ms = std::strtoll(configured, &end, 10);
    if (end != configured && *end == '\0' && ms > 0) {
      // strtoll saturates an out-of-range value and sets ERANGE.
      if (errno == ERANGE || ms > kMaxReadTimeout.count()) return kMaxReadTimeout;
      return std::chrono::milliseconds(ms);
    }
  }
  return std::chrono::seconds(60);
}

// Each download worker is a pool thread and a kept-alive connection: the
// benchmark peaks at 16-32, and 256 stays well inside the usual limit of 1024
// open files.
constexpr std::uint32_t kMaxDownloadWorkers = 256;
// Each GPU worker is a copy task with a device stream of its own and a pool
// thread; a GPU has a handful of copy engines.
constexpr std::int32_t kMaxGpuWorkers = 64;

// The pool's size cannot wrap within the bounds.
std::uint32_t poolThreads(const CallSettings& settings) {
  static_assert(std::uint64_t{kMaxDownloadWorkers} + kMaxGpuWorkers + 2 <= UINT32_MAX);
  return settings.downloadWorkers + static_cast<std::uint32_t>(settings.gpuWorkers) + 2u;
}

// Why the caller's settings cannot work (a division by zero, files waiting
// for a worker that never comes, a pool of billions of threads), or nothing.
std::optional<std::string> invalidSetting(const StreamConfig& config) {
  if (config.chunkSize == 0) return "chunkSize must be greater than 0";
  if (config.downloadWorkers == 0) return "downloadWorkers must be at least 1";
  if (config.downloadWorkers > kMaxDownloadWorkers) {
    return "downloadWorkers must be at most " + std::to_string(kMaxDownloadWorkers);
  }
  if (config.gpuWorkers < 1) return "gpuWorkers must be at least 1";
  if (config.gpuWorkers > kMaxGpuWorkers) return "gpuWorkers must be at most " + std::to_string(kMaxGpuWorkers);
  return std::nullopt;
}

// The line that refuses the call's arguments, or nothing.
std::optional<std::string> refusal(const char* modelUrl, const StreamConfig* config, CTensor** outTensors,
                                   std::size_t* outCount) {
  const char* missing = modelUrl == nullptr     ? "modelUrl"
                        : config == nullptr     ? "config"
                        : outTensors == nullptr ? "outTensors"
                        : outCount == nullptr   ? "outCount"
                                                : nullptr;
  if (missing != nullptr) return std::string("[Native API] Invalid argument: ") + missing + " is NULL";
  if (const auto reason = invalidSetting(*config)) {
    return "[Native API] Loop Exception: Invalid StreamConfig: " + *reason;
  }
  return std::nullopt;
}

CallSettings settingsOf(const StreamConfig& config) {
  // A C host may leave any byte in the bool; reading one that holds neither
  // 0 nor 1 as a bool is undefined.
  unsigned char disableDiskCache = 0;
  std::memcpy(&disableDiskCache, &config.disableDiskCache, 1);
  return CallSettings{config.chunkSize, config.downloadWorkers, config.gpuWorkers, disableDiskCache == 0,
                      config.logLevel};
}

bool isS3Reference(const std::string& reference) { return reference.compare(0, 5, "s3://") == 0; }

// The resolve-and-download task. Ordinary failures end in a return code;
// a fatal one is handed to the streaming thread through `fatal`.
rt::Task<void> resolveAndDownload(StreamCall& call, std::shared_ptr<const rt::HttpSettings> settings,
                                  std::exception_ptr& fatal) {
  try {
    std::vector<std::string> urls;
    std::exception_ptr failure;
    try {
      if (isS3Reference(call.modelUrl)) {
        urls = co_await resolveS3Url(call.modelUrl, settings);
      } else {
        urls = co_await resolveHfUrl(call.modelUrl, call.authToken, settings);
      }
      progress("[Native API] Resolved Model ID to " + std::to_string(urls.size()) + " URL(s)");
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      safeLogError("Failed to resolve URL: %s", ordinaryMessage(failure));
      call.returnCode = 1;
      rt::stopLoop(co_await asio::this_coro::executor);
      co_return;
    }
    progress("[Native API] Creating DownloadManager");
    const CallSettings& config = call.settings;
    // The hub token goes only to the hub, never with an S3 model.
    const std::string token = isS3Reference(call.modelUrl) ? std::string() : call.authToken;
    DownloadManager manager(std::move(urls), settings, token, config.useDiskCache, config.chunkSize,
                            config.downloadWorkers, config.gpuWorkers);
    co_await manager.call();
    // A model that did not arrive whole is not a success.
    if (!manager.modelComplete()) call.returnCode = 1;
  } catch (...) {
    fatal = std::current_exception();
  }
}

void streamingThreadBody(StreamCall& call) {
  rt::setThreadName("tavro-stream");
  try {
    progress("[Native API] Thread started");
    rt::loadForcedFaults();
    rt::log::setMinLevel(call.settings.logLevel);
    progress("[Native API] Setting up workers");
    rt::WorkerPool pool(poolThreads(call.settings));
    const auto settings = rt::HttpSettings::create(std::chrono::seconds(10), readTimeout());

    progress("[Native API] Running dm.call task");
    asio::io_context loop;
    std::exception_ptr fatal;
    bool started = false;
    try {
      rt::spawn(loop.get_executor(), resolveAndDownload(call, settings, fatal));
      started = true;
    } catch (...) {
      progress("[Native API] Throwable in runTask: " + errorMessage(std::current_exception()));
      call.returnCode = 1;  // nothing was streamed
    }
    // The task runs at once until its first wait (its start is one queued
    // handler); a stop it asks for meanwhile holds for run() below.
    if (started) loop.poll_one();
    progress("[Native API] Running event loop");
    loop.run();
    // A fatal error prints its FATAL line instead of the rest.
    if (!fatal) progress("[Native API] Event loop exited");
    pool.shutdown();
    if (fatal) std::rethrow_exception(fatal);
    if (call.returnCode == -1) call.returnCode = 0;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    const bool fatal = isFatal(error);
    try {
      progress((fatal ? "[Native API] FATAL Error (Memory/Sync): " : "[Native API] Loop Exception: ") +
               errorMessage(error));
    } catch (...) {
      // Nothing leaves the thread: memory that runs out while the line is
      // built loses the line, and the return code still tells.
    }
    call.returnCode = fatal ? 2 : 1;
  }
}

char* heapCopy(const std::string& text) {
  const bool forced = rt::forcedFault(rt::FaultPoint::ResultTable);
  char* copy = forced ? nullptr : static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw FatalError("out of memory for the result table");
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void freeRows(CTensor* tensors, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    std::free(tensors[i].name);
    std::free(tensors[i].dtype);
    std::free(tensors[i].shape);
  }
  std::free(tensors);
}

void fillRows(StreamCall& call, const DeviceState& state) {
  for (const TensorInfo& tensor : state.tensors) {
    CTensor& row = call.tensors[call.fillIndex++];
    row = CTensor{};
    row.name = heapCopy(tensor.name);
    row.dtype = heapCopy(tensor.dtype);
    const std::uint64_t offset = tensor.data_offsets.empty() ? 0 : tensor.data_offsets.front();
    row.dataPtr = static_cast<std::byte*>(state.devicePtr) + offset;
    row.ndim = tensor.shape.size();
    if (row.ndim > 0) {
      row.shape = static_cast<std::int64_t*>(std::malloc(row.ndim * sizeof(std::int64_t)));
      if (row.shape == nullptr) throw FatalError("out of memory for the result table");
      std::memcpy(row.shape, tensor.shape.data(), row.ndim * sizeof(std::int64_t));
    }
  }
}

// The result table of every entry of g_deviceStates, rows grouped by file.
// On a failure every block made so far is freed before the error leaves.
void buildResultTable(StreamCall& call) {
  std::lock_guard lock(g_deviceStates.mutex);
  call.tensors = static_cast<CTensor*>(std::calloc(call.tensorCount, sizeof(CTensor)));
  if (call.tensors == nullptr) throw FatalError("out of memory for the result table");
  call.fillIndex = 0;
  try {
    for (const auto& [fileId, state] : g_deviceStates.states) fillRows(call, state);
  } catch (...) {
    freeRows(call.tensors, call.fillIndex);  // calloc'ed: a row begun holds nulls or its own blocks
    call.tensors = nullptr;
    throw;
  }
}

std::uint64_t countTensors() {
  std::lock_guard lock(g_deviceStates.mutex);
  std::uint64_t count = 0;
  for (const auto& [fileId, state] : g_deviceStates.states) count += state.tensors.size();
  return count;
}

// One stream_model at a time in the process: calls share g_deviceStates
// (whose file ids restart at 1), the log level and the device. A second call
// is refused at once; a release waits for the running call to end, and a call
// for a running release, which is short.
class CallGate {
 public:
  bool tryEnterCall() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !releasing_; });
    if (streaming_) return false;
    streaming_ = true;
    return true;
  }
  void enterRelease() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !streaming_ && !releasing_; });
    releasing_ = true;
  }
  void leaveCall() noexcept { clear(streaming_); }
  void leaveRelease() noexcept { clear(releasing_); }

 private:
  void clear(bool& flag) noexcept {
    {
      std::lock_guard lock(mutex_);
      flag = false;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool streaming_ = false;
  bool releasing_ = false;
};

CallGate& callGate() {
  static CallGate gate;
  return gate;
}

// The gate held for one stream_model call, if it was free.
class CallTurn {
 public:
  CallTurn() : held_(callGate().tryEnterCall()) {}
  ~CallTurn() {
    if (held_) callGate().leaveCall();
  }
  CallTurn(const CallTurn&) = delete;
  CallTurn& operator=(const CallTurn&) = delete;
  bool held() const noexcept { return held_; }

 private:
  bool held_;
};

// The gate held for one free_model_memory, once no call runs.
class ReleaseTurn {
 public:
  ReleaseTurn() { callGate().enterRelease(); }
  ~ReleaseTurn() { callGate().leaveRelease(); }
  ReleaseTurn(const ReleaseTurn&) = delete;
  ReleaseTurn& operator=(const ReleaseTurn&) = delete;
};

int streamModel(const char* modelUrl, const StreamConfig* config, CTensor** outTensors, std::size_t* outCount) {
  const CallTurn turn;
  if (!turn.held()) {
    progress("[Native API] Refused: another stream_model call is running in this process");
    return 1;
  }
  if (const auto refused = refusal(modelUrl, config, outTensors, outCount)) {
    progress(*refused);
    return 1;
  }
  StreamCall call;
  call.settings = settingsOf(*config);
  try {
    performProcessSetUp();
  } catch (...) {
  }
  progress("[Native API] stream_model entered");
  progress("[Native API] converting url");
  call.modelUrl = copyOf(modelUrl);
  progress("[Native API] converting authToken");
  call.authToken = copyOf(config->authToken);
  progress("[Native API] setting defaults");
  if (call.authToken.empty()) call.authToken = defaultAccessToken();
  const rt::SecretScope secrets = callSecrets(call.authToken);
  call.returnCode = -1;

  progress("[Native API] Preparing to spawn thread");
  progress("[Native API] instantiating new Thread");
  progress("[Native API] Starting thread\n");
  std::thread streaming([&call] { streamingThreadBody(call); });
  progress("[Native API] Waiting for thread to join");
  streaming.join();
  progress("[Native API] Thread joined, returnCode: " + std::to_string(call.returnCode));
  if (call.returnCode != 0) return call.returnCode;

  progress("[Native API] Mapping outputs...");
  call.tensorCount = 0;
  progress("[Native API] Counting tensors...");
  call.tensorCount = countTensors();
  progress("[Native API] Total tensors count: " + std::to_string(call.tensorCount));
  if (call.tensorCount > 0) {
    progress("[Native API] Allocating CTensor array...");
    try {
      buildResultTable(call);
    } catch (...) {
      const std::string reason = errorMessage(std::current_exception());
      progress("[Native API] Failed to build the result table: " + reason);
      return 2;  // the out-parameters stay untouched
    }
  }
  // Written only now that the call returns 0.
  *outCount = call.tensorCount;
  *outTensors = call.tensors;
  progress("[Native API] stream_model finished");
  return 0;
}

// Releases every file's device region and the table. The map is emptied by a
// swap, which allocates nothing, and released outside its lock.
void releaseModel(CTensor* tensors, std::size_t count) {
  flushedLine("[Native API] free_model_memory entered");
  std::unordered_map<std::int32_t, DeviceState> released;
  {
    std::lock_guard lock(g_deviceStates.mutex);
    released.swap(g_deviceStates.states);
  }
  for (const auto& [fileId, state] : released) {
    if (state.devicePtr != nullptr) cudaFree(state.devicePtr);  // a failed release is not reported
  }
  if (tensors != nullptr) freeRows(tensors, count);
  flushedLine("[Native API] free_model_memory finished");
}

}  // namespace
}  // namespace tavro

extern "C" {

// Nothing leaves these three as an exception.

TAVRO_EXPORT int stream_model(const char* modelUrl, const StreamConfig* config, CTensor** outTensors,
                              std::size_t* outCount) {
  try {
    return tavro::streamModel(modelUrl, config, outTensors, outCount);
  } catch (...) {
    return 2;  // a thread that could not start, or no memory for the call's own records
  }
}

TAVRO_EXPORT void free_model_memory(CTensor* tensors, std::size_t count) {
  try {
    const tavro::ReleaseTurn turn;  // waits for a running stream_model to end
    tavro::releaseModel(tensors, count);
  } catch (...) {
    // Only a broken lock gets here; what was not released stays allocated.
  }
}

TAVRO_EXPORT void tavro_teardown() {
  try {
    tavro::flushedLine("[Native API] tavro_teardown entered");
    tavro::flushedLine("[Native API] tavro_teardown finished");
  } catch (...) {
  }
}

}  // extern "C"
