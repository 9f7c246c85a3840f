#pragma once
// The disk cache: a chunk consumer that writes a copy of every streamed model
// file into a local directory, each chunk at its own offset as it arrives.
#include "core/consumer.hpp"
#include "core/types.hpp"
#include "runtime/event_loop.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tavro {

// cacheDir + "/model-%05d.safetensors" (ids longer than five digits whole),
// without doubling a separator that cacheDir already ends with.
std::string diskCachePath(const std::string& cacheDir, std::int32_t fileId);

// The body of every cache writer task: writes each message's bytes into its
// file (which must exist) until the channel is closed and drained. Ordinary
// failures are logged per chunk; a fatal one stops the writing but not the
// emptying of the channel, and ends the task once the channel is drained.
rt::Task<void> diskCacheWorker(ChunkChannel::Handle channel, std::string cacheDir);

class AsyncDiskCache : public IChunkConsumer {
 public:
  // Creates cacheDir (and missing parents) unless an entry of any kind has
  // that name, then starts numWorkers (>= 1) writers on the current worker
  // pool. Raises tavro::Error when that cannot be done; nothing is left
  // running then.
  AsyncDiskCache(std::string cacheDir, std::int32_t numWorkers);
  // Closes the channel so that writers never outlive a cache whose waitAll
  // was not called; it does not wait for them.
  ~AsyncDiskCache() override;
  AsyncDiskCache(const AsyncDiskCache&) = delete;
  AsyncDiskCache& operator=(const AsyncDiskCache&) = delete;

  ChunkChannel::Handle getChannel() override;
  // Creates or truncates the file's cache file and writes the 8-byte
  // little-endian header length and the header text. Failures are logged.
  void initializeFile(std::int32_t fileId, std::uint64_t fileSize, std::uint64_t headerSize,
                      const std::string& headerJson) override;
  // Closes the channel and waits, cooperatively, for every writer to end. A
  // writer's fatal error is raised once all writers have been joined; after
  // a completed call, further calls do nothing.
  rt::Task<void> waitAll() override;

 private:
  ChunkChannel::Handle channel_;
  std::string cacheDir_;
  std::vector<rt::TaskHandle> workers_;
  bool drained_ = false;
};

}  // namespace tavro
