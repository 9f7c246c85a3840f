#include "core/manager.hpp"

#include "cache/disk_writer.hpp"
#include "gpu/loader.hpp"
#include "memory/allocator.hpp"
#include "net/downloader.hpp"
#include "net/http.hpp"
#include "runtime/timing.hpp"
#include "runtime/url_text.hpp"

#include <chrono>
#include <new>

namespace tavro {

namespace {
using Clock = std::chrono::steady_clock;
constexpr const char* kRule = "================================================";

std::vector<ActiveConsumer> makeConsumers(bool useDiskCache, std::int32_t gpuWorkers) {
  std::vector<ActiveConsumer> consumers;
  if (useDiskCache) {
    try {
      consumers.push_back({"disk_cache", std::make_shared<AsyncDiskCache>("cache", 4)});
    } catch (...) {
      safeLogError("Failed to instantiate disk_cache: %s", ordinaryMessage(std::current_exception()));
    }
  }
  try {
    consumers.push_back({"gpu_loader", std::make_shared<AsyncGPULoader>(gpuWorkers)});
  } catch (...) {
    // The cache writers end once their channel is closed, so the pool can
    // still be shut down.
    for (const auto& built : consumers) built.consumer->getChannel()->close();
    throw;
  }
  return consumers;
}

}  // namespace

struct DownloadManager::Timing {
  Clock::time_point started = Clock::now();
  double timeToFirstChunk = 0.0;
};

DownloadManager::DownloadManager(std::vector<std::string> urls, std::shared_ptr<const rt::HttpSettings> settings,
                                 std::string authToken, bool useDiskCache, std::uint64_t chunkSize,
                                 std::uint32_t downloadWorkers, std::int32_t gpuWorkers)
    : DownloadManager(std::move(urls), std::move(settings), std::move(authToken), chunkSize, downloadWorkers,
                      makeConsumers(useDiskCache, gpuWorkers)) {}

DownloadManager::DownloadManager(std::vector<std::string> urls, std::shared_ptr<const rt::HttpSettings> settings,
                                 std::string authToken, std::uint64_t chunkSize, std::uint32_t downloadWorkers,
                                 std::vector<ActiveConsumer> consumers)
    : urls_(std::move(urls)),
      settings_(std::move(settings)),
      authToken_(std::move(authToken)),
      firstChunkSignal_(SignalChannel::make(1)),
      eventBus_(std::make_shared<ChunkEventBus>(firstChunkSignal_)),
      chunkSize_(chunkSize),
      downloadWorkers_(downloadWorkers),
      taskChannel_(TaskChannel::make(kChannelCapacity)) {
  for (const auto& entry : consumers) {
    eventBus_->registerConsumer(entry.consumer);
    safeLog("[Manager] Registered consumer: %s", entry.name);
  }
}

DownloadManager::~DownloadManager() = default;

rt::Task<void> DownloadManager::watchFirstChunk(std::shared_ptr<Timing> timing, SignalChannel::Handle signal) {
  bool raised = false;
  if (co_await signal->tryTake(raised)) {
    timing->timeToFirstChunk = rt::wholeMillisecondsAsSeconds(Clock::now() - timing->started);
  }
}

// Every task call() started, to be joined whatever happens.
struct DownloadManager::Started {
  rt::TaskHandle watcher;
  std::vector<rt::TaskHandle> workers;
  std::vector<std::unique_ptr<FileDownloader>> downloaders;
  std::vector<rt::TaskHandle> files;
};

namespace {
// Where call() starts a task: a test build can make memory run out here.
void spawnSite() {
  if (rt::forcedFault(rt::FaultPoint::CallSpawn)) throw std::bad_alloc();
}

// Keeps the first fatal error of a join; ordinary ones are dropped.
void keepFatal(std::exception_ptr& fatal, const std::exception_ptr& error) {
  if (!fatal && isFatal(error)) fatal = error;
}
}  // namespace

// Starts the watcher, the chunk workers and one task per file. The lists are
// reserved first, so a handle once spawned is always stored and joined.
void DownloadManager::startTasks(Started& started, const rt::Executor& loop, const std::shared_ptr<Timing>& timing) {
  rt::WorkerPool* pool = rt::WorkerPool::current();
  if (pool == nullptr) throw FatalError("No worker-thread pool for the call");
  started.workers.reserve(downloadWorkers_);
  started.downloaders.reserve(urls_.size());
  started.files.reserve(urls_.size());

  spawnSite();
  started.watcher = rt::spawn(loop, watchFirstChunk(timing, firstChunkSignal_));
  fibersSpawned_ = downloadWorkers_ + 1;
  for (std::uint32_t i = 0; i < downloadWorkers_; ++i) {
    spawnSite();
    started.workers.push_back(rt::spawn(pool->executor(), chunkDownloaderWorkerProc(taskChannel_)));
  }
  for (std::size_t i = 0; i < urls_.size(); ++i) {
    safeLog("[Manager] Queuing Target URL: %s", rt::printableUrl(urls_[i]));
    spawnSite();
    started.downloaders.push_back(std::make_unique<FileDownloader>(static_cast<std::int32_t>(i + 1), urls_[i],
                                                                   settings_, authToken_, eventBus_.get(),
                                                                   chunkSize_, taskChannel_, &bytesDownloaded_));
    spawnSite();
    started.files.push_back(rt::spawn(loop, started.downloaders.back()->call()));
  }
}

// After a failed start nothing more may be queued, and a worker may be
// missing: what waits in the channel is answered as failed here, so every
// file that was started still ends.
rt::Task<void> DownloadManager::abandonQueuedChunks() {
  taskChannel_->close();
  ChunkDownloadTask task;
  while (co_await taskChannel_->tryTake(task)) {
    try {
      co_await task.completionChannel->put(ChunkCompletion{});
    } catch (...) {
      // The file has stopped waiting; the call ends with its fatal error anyway.
    }
  }
}

rt::Task<void> DownloadManager::call() {
  auto timing = std::make_shared<Timing>();
  const auto loop = co_await boost::asio::this_coro::executor;

  // From here on a failure ends the call only after the channels are closed
  // and every task started is joined.
  Started started;
  std::exception_ptr fatal;
  try {
    startTasks(started, loop, timing);
  } catch (...) {
    fatal = std::current_exception();
  }
  if (fatal) co_await abandonQueuedChunks();

  // A fatal error of one file waits until every file has ended; then the
  // machinery is taken down and the error goes on.
  for (const auto& file : started.files) {
    try {
      co_await file.join();
    } catch (...) {
      keepFatal(fatal, std::current_exception());
    }
  }

  bool complete = !fatal;
  if (!fatal) {
    try {
      for (const auto& downloader : started.downloaders) {
        fibersSpawned_ += static_cast<std::uint32_t>(downloader->tasksSpawned());
        complete = complete && downloader->complete();
      }
      printBenchmarkSummary(*timing);
      safeLog("[Manager] Background consumers (GPU / Disk) are finishing work. Waiting...");
      co_await eventBus_->waitAll();
    } catch (...) {
      keepFatal(fatal, std::current_exception());
    }
  }
  if (fatal) co_await eventBus_->drainAfterFailure();

  if (!fatal) {
    try {
      safeLog("[Manager] Background processing complete.");
      printTransferTimes();
      safeLog("[Manager] System completely loaded! GPU inference could start RIGHT NOW.");
    } catch (...) {
      fatal = std::current_exception();  // the consumers are drained already
    }
  }

  taskChannel_->close();
  firstChunkSignal_->close();
  if (started.watcher.valid()) {
    try {
      co_await started.watcher.join();
    } catch (...) {
      keepFatal(fatal, std::current_exception());
    }
  }
  for (const auto& worker : started.workers) {
    try {
      co_await worker.join();
    } catch (...) {
      keepFatal(fatal, std::current_exception());
    }
  }
  for (const auto& downloader : started.downloaders) freeRawMemory(downloader->buffer());
  modelComplete_ = complete && !fatal && !eventBus_->anyConsumerLostChunks();
  taskChannel_.reset();
  firstChunkSignal_.reset();
  eventBus_.reset();
  rt::stopLoop(loop);  // call() always runs on an io_context
  if (fatal) std::rethrow_exception(fatal);
}

void DownloadManager::printBenchmarkSummary(const Timing& timing) const {
  const double seconds = rt::wholeMillisecondsAsSeconds(Clock::now() - timing.started);
  const double bytes = static_cast<double>(bytesDownloaded_);
  safeLog(kRule);
  safeLog("GLOBAL DOWNLOAD BENCHMARK (RAM LOAD COMPLETE)");
  safeLog(kRule);
  safeLog("Total Files: %d", static_cast<std::int32_t>(urls_.size()));
  safeLog("Total Fibers Spawned: %d", fibersSpawned_);
  safeLog("Total Cumulative Size: %.2f GB", bytes / 1073741824.0);
  safeLog("Time to First Chunk (GPU Start): %.2f seconds", timing.timeToFirstChunk);
  safeLog("Total Time (Network to RAM): %.2f seconds", seconds);
  safeLog("Network Throughput: %.2f Gbps", rt::gigabitsPerSecond(bytesDownloaded_, seconds));
  safeLog(kRule);
}

void DownloadManager::printTransferTimes() const {
  double pcieTotal = 0.0;
  {
    std::lock_guard lock(g_deviceStates.mutex);
    for (const auto& [fileId, state] : g_deviceStates.states) {
      if (!(state.transferSeconds > 0.0)) continue;
      safeLog("[Manager] File %d Total Active PCIe Transfer Time: %.2f seconds", fileId, state.transferSeconds);
      pcieTotal += state.transferSeconds;
    }
  }
  if (pcieTotal > 0.0) {
    safeLog(kRule);
    safeLog("Total Active PCIe Transfer Time (Cumulative): %.2f seconds", pcieTotal);
    safeLog(kRule);
  }
}

}  // namespace tavro
