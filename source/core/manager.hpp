#pragma once
// The orchestration of one call's downloads: the channels, the bus and its
// consumers, the chunk workers and one file downloader per URL.
#include "core/consumer.hpp"
#include "core/types.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavro {

class DownloadManager {
 public:
  // Builds the consumers: the disk cache on "cache" (unless disabled; a
  // failure to set it up is logged and it is left out), then the GPU loader.
  DownloadManager(std::vector<std::string> urls, std::shared_ptr<const rt::HttpSettings> settings,
                  std::string authToken, bool useDiskCache, std::uint64_t chunkSize, std::uint32_t downloadWorkers,
                  std::int32_t gpuWorkers);
  // The same with a given consumer list, registered in order.
  DownloadManager(std::vector<std::string> urls, std::shared_ptr<const rt::HttpSettings> settings,
                  std::string authToken, std::uint64_t chunkSize, std::uint32_t downloadWorkers,
                  std::vector<ActiveConsumer> consumers);
  virtual ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Downloads every file, prints the summaries, drains the consumers and
  // stops the calling thread's event loop. Raises only fatal errors, and only
  // once every task it started has ended.
  virtual rt::Task<void> call();

  // After call(): every file and every chunk arrived, and no consumer lost one.
  bool modelComplete() const noexcept { return modelComplete_; }
  std::uint64_t bytesDownloaded() const noexcept { return bytesDownloaded_; }

 private:
  struct Timing;
  struct Started;
  rt::Task<void> watchFirstChunk(std::shared_ptr<Timing> timing, SignalChannel::Handle signal);
  void startTasks(Started& started, const rt::Executor& loop, const std::shared_ptr<Timing>& timing);
  rt::Task<void> abandonQueuedChunks();
  void printBenchmarkSummary(const Timing& timing) const;
  void printTransferTimes() const;

  std::vector<std::string> urls_;
  std::shared_ptr<const rt::HttpSettings> settings_;
  std::string authToken_;
  std::uint64_t bytesDownloaded_ = 0;
  std::uint32_t fibersSpawned_ = 0;
  SignalChannel::Handle firstChunkSignal_;
  std::shared_ptr<ChunkEventBus> eventBus_;
  std::uint64_t chunkSize_;
  std::uint32_t downloadWorkers_;
  TaskChannel::Handle taskChannel_;
  bool modelComplete_ = false;
};

}  // namespace tavro
