#pragma once
// The GPU loader: one device allocation per model file, the safetensors
// header's tensor table, and the chunk consumer that copies every complete
// chunk from the RAM buffer to its place in device memory.
#include "core/consumer.hpp"
#include "core/safetensors.hpp"
#include "core/types.hpp"
#include "ffi/cuda.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tavro {

// One model file on the device.
struct DeviceState {
  void* devicePtr = nullptr;     // base of the file's allocation of its data region
  std::uint64_t dataStart = 0;   // headerSize + 8
  double transferSeconds = 0.0;  // added to under the map's mutex by the GPU loader thread
  std::vector<TensorInfo> tensors;
};

// File id -> DeviceState. Hold `mutex` for every insertion, lookup, iteration
// and emptying, never while device memory is allocated or released. No
// pointer into the map is kept past the lock: an entry may be replaced or the
// map emptied at any time, so a user copies what it needs and looks the entry
// up again to change it.
struct DeviceStateMap {
  std::mutex mutex;
  std::unordered_map<std::int32_t, DeviceState> states;
};

// The process-wide map: created on first use, never torn down. Do not use it
// from another translation unit's static initialiser.
extern DeviceStateMap& g_deviceStates;

// Logs "[CUDA Error] <operation>: <text> (Code <rc>)" for a nonzero rc;
// true when rc is 0.
bool checkCuda(cudaError_t rc, std::string_view operation);

// Returns once the stream's queued work is done, polling every 1 ms without
// blocking the thread; raises tavro::Error (message = the logged line) when
// the query fails.
rt::Task<void> awaitStream(cudaStream_t stream);

// Selects device 0, allocates the file's data region (tracked cudaMalloc),
// reads the header and stores the file's DeviceState, replacing an entry of
// the same id. Raises FatalError "CUDA Error: cudaSetDevice failed" or
// "CUDA_OOM" (no entry then). A header that fails parseSafetensorsHeader is
// logged, its file keeps no tensor, and the result is false.
bool initializeDeviceState(std::int32_t fileId, std::uint64_t fileSize, std::uint64_t headerSize,
                           const std::string& headerJson);

// What the copy tasks of one loader share; touched on the loader's thread,
// read by others only after it has been joined (the lost count at any time).
struct CopyCrew {
  std::int32_t undecided = 0;  // tasks that have not yet tried to create their stream
  std::int32_t withStream = 0;
  std::atomic<std::uint64_t> lost{0};
  std::exception_ptr fatal;  // the first fatal failure; later ones are dropped

  void recordFatal(std::exception_ptr failure) noexcept {
    if (!fatal) fatal = std::move(failure);
  }
};

// One copy task: its own stream, then every message until the channel is
// closed and drained. Never raises.
rt::Task<void> gpuLoadChunk(ChunkChannel::Handle channel, CopyCrew& crew);

class AsyncGPULoader : public IChunkConsumer {
 public:
  // Starts the GPU loader thread with `numWorkers` copy tasks. A thread that
  // cannot start raises std::system_error (fatal).
  explicit AsyncGPULoader(std::int32_t numWorkers);
  // Closes the channel and joins the thread if waitAll never ran.
  ~AsyncGPULoader() override;
  AsyncGPULoader(const AsyncGPULoader&) = delete;
  AsyncGPULoader& operator=(const AsyncGPULoader&) = delete;

  void initializeFile(std::int32_t fileId, std::uint64_t fileSize, std::uint64_t headerSize,
                      const std::string& headerJson) override;
  ChunkChannel::Handle getChannel() override;
  // Closes the channel and joins the thread (blocking the calling thread),
  // then raises the thread's fatal failure as FatalError. A second call does
  // nothing.
  rt::Task<void> waitAll() override;
  // A chunk did not reach the device (failed copy, unknown file, offset
  // before the data region, or dropped because nothing could copy it), or a
  // file's header was rejected, so its tensors are missing.
  bool lostChunks() const noexcept override { return lostChunkCount() > 0 || rejectedHeaders_ > 0; }
  std::uint64_t lostChunkCount() const noexcept { return crew_.lost.load(std::memory_order_relaxed); }

 private:
  void threadWorker(std::int32_t numWorkers);
  void finish();

  // Kept until destruction (not dropped in waitAll), so a late getChannel
  // hands out a closed channel rather than nothing.
  ChunkChannel::Handle channel_;
  CopyCrew crew_;
  std::atomic<std::uint32_t> rejectedHeaders_{0};  // written on the streaming thread
  bool waited_ = false;
  std::thread workerThread_;  // last: starts once everything above exists
};

}  // namespace tavro
