#include "gpu/loader.hpp"

#include "runtime/format.hpp"
#include "runtime/timing.hpp"

#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace tavro {

using namespace std::chrono_literals;

DeviceStateMap& g_deviceStates = *new DeviceStateMap;  // never torn down: the host may call after exit starts

bool checkCuda(cudaError_t rc, std::string_view operation) {
  if (rc == cuda::kSuccess) return true;
  const char* text = cudaGetErrorString(rc);
  safeLogError("[CUDA Error] %s: %s (Code %d)", operation, text ? text : "", rc);
  return false;
}

rt::Task<void> awaitStream(cudaStream_t stream) {
  cudaError_t rc = cudaStreamQuery(stream);
  while (rc == cuda::kErrorNotReady) {
    co_await rt::sleepFor(1ms);
    rc = cudaStreamQuery(stream);
  }
  if (rc == cuda::kSuccess) co_return;
  const char* text = cudaGetErrorString(rc);
  const std::array<rt::FormatArg, 2> args{rt::formatArg(text ? text : ""), rt::formatArg(rc)};
  std::string line;
  rt::formatInto(line, "[CUDA Error] Stream query failed: %s (Code %d)", args);
  safeLogError("%s", line);
  throw Error(line);
}

bool initializeDeviceState(std::int32_t fileId, std::uint64_t fileSize, std::uint64_t headerSize,
                           const std::string& headerJson) {
  if (!checkCuda(cudaSetDevice(0), "cudaSetDevice")) throw FatalError("CUDA Error: cudaSetDevice failed");

  // Wraps to a huge value when the header claims more than the file holds; the
  // allocation then fails like any other.
  const std::uint64_t size = fileSize - headerSize - 8;
  void* devicePtr = nullptr;
  if (!checkCuda(cudaMalloc(&devicePtr, size), "cudaMalloc")) throw FatalError("CUDA_OOM");

  bool headerAccepted = false;
  try {
    DeviceState state;
    state.devicePtr = devicePtr;
    state.dataStart = headerSize + 8;
    // All rows of the file or none: a row outside the allocation must not exist.
    try {
      state.tensors = parseSafetensorsHeader(headerJson, size);
      headerAccepted = true;
    } catch (...) {
      const std::string reason = ordinaryMessage(std::current_exception());
      safeLogError("[GPULoader] Failed to parse safetensors JSON header for file %d: %s", fileId, reason);
    }
    void* replaced = nullptr;
    {
      std::lock_guard lock(g_deviceStates.mutex);
      DeviceState& entry = g_deviceStates.states[fileId];
      replaced = std::exchange(entry.devicePtr, nullptr);
      entry = std::move(state);
    }
    // An entry an earlier call left behind: its region would be referenced
    // nowhere. Released outside the map's mutex, through the tracked release.
    if (replaced != nullptr) cudaFree(replaced);
  } catch (...) {
    // Only fatal errors get here; the allocation would otherwise be referenced
    // nowhere. Released outside the map's mutex.
    cudaFree(devicePtr);
    throw;
  }
  safeLog("[GPULoader] File %d: Allocated %d bytes of VRAM", fileId, size);
  return headerAccepted;
}

namespace {

// Takes every message until the channel is closed and drained, so that the
// broadcasts never stall on a channel nobody copies from.
rt::Task<void> dropEveryChunk(ChunkChannel& channel, CopyCrew& crew) {
  ChunkCompleteMessage message;
  for (;;) {
    bool taken = false;
    try {
      taken = co_await channel.tryTake(message);
    } catch (...) {
      crew.recordFatal(std::current_exception());  // a broken channel lock: nothing more can be taken
      co_return;
    }
    if (!taken) co_return;
    crew.lost.fetch_add(1, std::memory_order_relaxed);
  }
}

// What a copy needs of its file's entry, read under the map's lock. No
// pointer into the map outlives the lock: the entry may be replaced or
// released while the copy waits for its stream.
struct CopyTarget {
  void* devicePtr = nullptr;
  std::uint64_t dataStart = 0;
};

std::optional<CopyTarget> copyTargetOf(std::int32_t fileId) {
  std::lock_guard lock(g_deviceStates.mutex);
  const auto found = g_deviceStates.states.find(fileId);
  if (found == g_deviceStates.states.end()) return std::nullopt;
  return CopyTarget{found->second.devicePtr, found->second.dataStart};
}

// Adds a copy time to the file's entry; false when the entry copied into is
// gone (released, or replaced by another region).
bool addTransferTime(std::int32_t fileId, const void* devicePtr, double seconds) {
  std::lock_guard lock(g_deviceStates.mutex);
  const auto found = g_deviceStates.states.find(fileId);
  if (found == g_deviceStates.states.end() || found->second.devicePtr != devicePtr) return false;
  found->second.transferSeconds += seconds;
  return true;
}

// One chunk: steps from the lookup to the unregistering. Raises only fatal
// errors, after the range is unregistered.
rt::Task<void> copyChunk(ChunkCompleteMessage message, cudaStream_t stream, bool& copied) {
  const std::optional<CopyTarget> target = copyTargetOf(message.fileId);
  if (!target) {
    safeLogError("[GPULoader] Error: No device state found for file %d", message.fileId);
    co_return;
  }
  if (message.offset < target->dataStart) {
    safeLogError("[GPULoader] Error: Chunk offset %d is before data start %d for file %d", message.offset,
                 target->dataStart, message.fileId);
    co_return;
  }
  // A device address: integer arithmetic, it need not be a host pointer.
  void* destination = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(target->devicePtr) +
                                              (message.offset - target->dataStart));
  void* source = const_cast<std::byte*>(message.data);

  const auto started = std::chrono::steady_clock::now();
  if (!checkCuda(cudaHostRegister(source, message.length, 0), "cudaHostRegister")) co_return;

  std::exception_ptr failure;
  try {
    if (checkCuda(cudaMemcpyAsync(destination, source, message.length, cuda::kMemcpyHostToDevice, stream),
                  "cudaMemcpyAsync")) {
      co_await awaitStream(stream);
      const double seconds = rt::wholeMillisecondsAsSeconds(std::chrono::steady_clock::now() - started);
      copied = addTransferTime(message.fileId, target->devicePtr, seconds);
      if (!copied) {
        safeLogError("[GPULoader] Error: The device state of file %d was released while its chunk was copied",
                     message.fileId);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The range stays registered until its stream has answered, and is
  // unregistered on every path before the failure is reported.
  checkCuda(cudaHostUnregister(source), "cudaHostUnregister");
  if (failure) {
    const std::string reason = ordinaryMessage(failure);
    safeLogError("[GPULoader] Error loading chunk for file %d to GPU: %s", message.fileId, reason);
  }
}

}  // namespace

rt::Task<void> gpuLoadChunk(ChunkChannel::Handle channel, CopyCrew& crew) {
  cudaStream_t stream = nullptr;
  bool haveStream = false;
  try {
    haveStream = checkCuda(cudaStreamCreate(&stream), "cudaStreamCreate");
  } catch (...) {
    crew.recordFatal(std::current_exception());  // checkCuda raises only after a failed creation
  }
  --crew.undecided;
  if (haveStream) ++crew.withStream;

  bool drain = false;
  if (!haveStream) {
    // The last task to fail while no other has a stream: nothing would empty
    // the channel, so this one drops every chunk (counted as lost).
    if (crew.undecided > 0 || crew.withStream > 0) co_return;
    try {
      safeLogError("[GPULoader] Error: No copy task could start; every chunk is dropped");
    } catch (...) {
      crew.recordFatal(std::current_exception());
    }
    co_await dropEveryChunk(*channel, crew);
    co_return;
  }

  ChunkCompleteMessage message;
  for (;;) {
    bool taken = false;
    try {
      taken = co_await channel->tryTake(message);
    } catch (...) {
      crew.recordFatal(std::current_exception());
      break;
    }
    if (!taken) break;
    bool copied = false;
    try {
      co_await copyChunk(message, stream, copied);
    } catch (...) {
      crew.recordFatal(std::current_exception());
      drain = true;
    }
    if (!copied) crew.lost.fetch_add(1, std::memory_order_relaxed);
    if (drain) break;
  }
  if (drain) co_await dropEveryChunk(*channel, crew);

  try {
    checkCuda(cudaStreamDestroy(stream), "cudaStreamDestroy");
  } catch (...) {
    crew.recordFatal(std::current_exception());
  }
}

AsyncGPULoader::AsyncGPULoader(std::int32_t numWorkers)
    : channel_(ChunkChannel::make(kChannelCapacity)),
      workerThread_([this, numWorkers] { threadWorker(numWorkers); }) {}

AsyncGPULoader::~AsyncGPULoader() {
  try {
    finish();
  } catch (...) {
  }
}

void AsyncGPULoader::initializeFile(std::int32_t fileId, std::uint64_t fileSize, std::uint64_t headerSize,
                                    const std::string& headerJson) {
  if (!initializeDeviceState(fileId, fileSize, headerSize, headerJson)) ++rejectedHeaders_;
}

ChunkChannel::Handle AsyncGPULoader::getChannel() { return channel_; }

void AsyncGPULoader::finish() {
  channel_->close();
  if (workerThread_.joinable()) workerThread_.join();
}

rt::Task<void> AsyncGPULoader::waitAll() {
  if (waited_) co_return;
  waited_ = true;
  // Blocks this thread, not only this task: the copy tasks live on their own.
  finish();
  if (!crew_.fatal) co_return;
  try {
    std::rethrow_exception(crew_.fatal);
  } catch (const FatalError&) {
    throw;
  } catch (...) {
    throw FatalError(errorMessage(std::current_exception()));
  }
}

void AsyncGPULoader::threadWorker(std::int32_t numWorkers) {
  try {
    rt::setThreadName("gpu-loader");
    rt::asio::io_context loop;
    if (!checkCuda(cudaSetDevice(0), "cudaSetDevice")) {
      crew_.recordFatal(std::make_exception_ptr(FatalError("CUDA Error: cudaSetDevice failed in worker")));
      rt::spawn(loop.get_executor(), dropEveryChunk(*channel_, crew_));
    } else if (numWorkers <= 0) {
      safeLogError("[GPULoader] Error: No copy task could start; every chunk is dropped");
      rt::spawn(loop.get_executor(), dropEveryChunk(*channel_, crew_));
    } else {
      crew_.undecided = numWorkers;
      for (std::int32_t i = 0; i < numWorkers; ++i) rt::spawn(loop.get_executor(), gpuLoadChunk(channel_, crew_));
    }
    loop.run();
  } catch (...) {
    // Only fatal errors (the tasks catch their own); still empty the channel
    // so that no broadcast waits for ever.
    crew_.recordFatal(std::current_exception());
    try {
      ChunkCompleteMessage message;
      while (channel_->tryTakeBlocking(message)) crew_.lost.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
    }
  }
}

}  // namespace tavro
