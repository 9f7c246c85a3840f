#include "core/manager.hpp"

#include "cache/disk_writer.hpp"
#include "gpu/loader.hpp"
#include "memory/allocator.hpp"
#include "net/downloader.hpp"
#include "net/http.hpp"
#include "runtime/url_text.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>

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

std::int64_t elapsedMilliseconds(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Stops the event loop of the calling task's thread; call() always runs on
// an io_context.
void stopLoop(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  static_cast<boost::asio::io_context&>(context).stop();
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
    timing->timeToFirstChunk = static_cast<double>(elapsedMilliseconds(timing->started)) / 1000.0;
  }
}

rt::Task<void> DownloadManager::call() {
  auto timing = std::make_shared<Timing>();
  const auto loop = co_await boost::asio::this_coro::executor;
  rt::WorkerPool* pool = rt::WorkerPool::current();
  if (pool == nullptr) throw FatalError("No worker-thread pool for the call");

  const rt::TaskHandle watcher = rt::spawn(loop, watchFirstChunk(timing, firstChunkSignal_));
  fibersSpawned_ = downloadWorkers_ + 1;
  std::vector<rt::TaskHandle> workers;
  for (std::uint32_t i = 0; i < downloadWorkers_; ++i) {
    workers.push_back(rt::spawn(pool->executor(), chunkDownloaderWorkerProc(taskChannel_)));
  }

  std::vector<std::unique_ptr<FileDownloader>> downloaders;
  std::vector<rt::TaskHandle> files;
  for (std::size_t i = 0; i < urls_.size(); ++i) {
    safeLog("[Manager] Queuing Target URL: %s", rt::printableUrl(urls_[i]));
    downloaders.push_back(std::make_unique<FileDownloader>(static_cast<std::int32_t>(i + 1), urls_[i], settings_,
                                                           authToken_, eventBus_.get(), chunkSize_, taskChannel_,
                                                           &bytesDownloaded_));
    files.push_back(rt::spawn(loop, downloaders.back()->call()));
  }

  // A fatal error of one file waits until every file has ended; then the
  // machinery is taken down and the error goes on.
  std::exception_ptr fatal;
  for (const auto& file : files) {
    try {
      co_await file.join();
    } catch (...) {
      if (isFatal(std::current_exception()) && !fatal) fatal = std::current_exception();
    }
  }

  bool complete = !fatal;
  if (!fatal) {
    for (const auto& downloader : downloaders) {
      fibersSpawned_ += static_cast<std::uint32_t>(downloader->tasksSpawned());
      complete = complete && downloader->complete();
    }
    printBenchmarkSummary(*timing);
    safeLog("[Manager] Background consumers (GPU / Disk) are finishing work. Waiting...");
    try {
      co_await eventBus_->waitAll();
    } catch (...) {
      if (isFatal(std::current_exception())) fatal = std::current_exception();
    }
  }
  if (fatal) co_await eventBus_->drainAfterFailure();

  if (!fatal) {
    safeLog("[Manager] Background processing complete.");
    printTransferTimes();
    safeLog("[Manager] System completely loaded! GPU inference could start RIGHT NOW.");
  }

  taskChannel_->close();
  firstChunkSignal_->close();
  // Ordinary errors of these joins are dropped; a fatal one is kept.
  const auto keepFatal = [&fatal](std::exception_ptr error) {
    if (!fatal && isFatal(error)) fatal = std::move(error);
  };
  try {
    co_await watcher.join();
  } catch (...) {
    keepFatal(std::current_exception());
  }
  for (const auto& worker : workers) {
    try {
      co_await worker.join();
    } catch (...) {
      keepFatal(std::current_exception());
    }
  }
  for (const auto& downloader : downloaders) freeRawMemory(downloader->buffer());
  modelComplete_ = complete && !eventBus_->anyConsumerLostChunks();
  taskChannel_.reset();
  firstChunkSignal_.reset();
  eventBus_.reset();
  stopLoop(loop);
  if (fatal) std::rethrow_exception(fatal);
}

void DownloadManager::printBenchmarkSummary(const Timing& timing) const {
  const std::int64_t ms = elapsedMilliseconds(timing.started);
  const double seconds = static_cast<double>(ms) / 1000.0;
  const double bytes = static_cast<double>(bytesDownloaded_);
  safeLog(kRule);
  safeLog("GLOBAL DOWNLOAD BENCHMARK (RAM LOAD COMPLETE)");
  safeLog(kRule);
  safeLog("Total Files: %d", static_cast<std::int32_t>(urls_.size()));
  safeLog("Total Fibers Spawned: %d", fibersSpawned_);
  safeLog("Total Cumulative Size: %.2f GB", bytes / 1073741824.0);
  safeLog("Time to First Chunk (GPU Start): %.2f seconds", timing.timeToFirstChunk);
  safeLog("Total Time (Network to RAM): %.2f seconds", seconds);
  safeLog("Network Throughput: %.2f Gbps", ((bytes * 8.0) / ((seconds * 1000.0) * 1000.0)) / 1000.0);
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
