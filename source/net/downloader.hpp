#pragma once
// The download of one model file into its RAM buffer, and the chunk workers
// that fetch every chunk of every file.
#include "core/consumer.hpp"
#include "core/types.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tavro {

class FileDownloader {
 public:
  FileDownloader(std::int32_t fileId, std::string url, std::shared_ptr<const rt::HttpSettings> settings,
                 std::string authToken, ChunkEventBus* eventBus, std::uint64_t chunkSize,
                 TaskChannel::Handle taskChannel, std::uint64_t* globalBytesDownloaded);
  virtual ~FileDownloader() = default;
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // Probes, fetches and checks the header, tells the consumers, queues every
  // chunk and awaits their completions. Raises no ordinary error.
  virtual rt::Task<void> call();

  std::int32_t tasksSpawned() const noexcept { return tasksSpawned_; }
  std::byte* buffer() const noexcept { return buffer_; }
  std::uint64_t bytesDownloaded() const noexcept { return bytesDownloaded_; }
  // Every byte of the file arrived.
  bool complete() const noexcept { return complete_; }

 private:
  struct Plan;
  rt::Task<void> download();
  rt::Task<void> produceChunks(std::shared_ptr<const Plan> plan);

  const std::int32_t fileId_;
  const std::string url_;
  const std::shared_ptr<const rt::HttpSettings> settings_;
  const std::string authToken_;
  std::uint64_t bytesDownloaded_ = 0;
  std::int32_t tasksSpawned_ = 0;
  ChunkEventBus* const eventBus_;
  const std::uint64_t chunkSize_;
  std::byte* buffer_ = nullptr;
  TaskChannel::Handle taskChannel_;
  std::uint64_t* const globalBytesDownloaded_;
  bool complete_ = false;
};

class ChunkDownloaderWorker {
 public:
  explicit ChunkDownloaderWorker(TaskChannel::Handle taskChannel);
  virtual ~ChunkDownloaderWorker();
  // Serves tasks until the task channel is closed and drained.
  virtual rt::Task<void> run();

 private:
  rt::Task<ChunkCompletion> fetchChunk(const ChunkDownloadTask& task);

  TaskChannel::Handle taskChannel_;
  std::unique_ptr<rt::HttpClient> client_;  // keeps its connections across chunks
};

// The body of one chunk worker on the worker-thread pool.
rt::Task<void> chunkDownloaderWorkerProc(TaskChannel::Handle taskChannel);

}  // namespace tavro
