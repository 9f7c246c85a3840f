#pragma once
// The chunk consumer interface and the bus that fans every complete chunk out
// to the registered consumers.
#include "core/types.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace tavro {

class IChunkConsumer {
 public:
  virtual ~IChunkConsumer() = default;
  // A new handle to the consumer's chunk channel (capacity 100).
  virtual ChunkChannel::Handle getChannel() = 0;
  // Once per file, before any of its chunks. Ordinary failures are logged
  // inside; only fatal errors leave it.
  virtual void initializeFile(std::int32_t fileId, std::uint64_t fileSize, std::uint64_t headerSize,
                              const std::string& headerJson) = 0;
  // Closes the chunk channel and returns once everything queued is processed
  // and the consumer's workers have ended. A second call does nothing.
  virtual rt::Task<void> waitAll() = 0;
  // True when a chunk handed to it did not reach its destination in a way
  // that leaves the model incomplete.
  virtual bool lostChunks() const noexcept { return false; }
};

class ChunkEventBus {
 public:
  explicit ChunkEventBus(SignalChannel::Handle firstChunkSignal);
  virtual ~ChunkEventBus() = default;

  virtual void registerConsumer(std::shared_ptr<IChunkConsumer> consumer);
  // Puts the message into every consumer's channel (waiting while one is
  // full), then raises the first-chunk signal once. Never raises an ordinary
  // error.
  virtual rt::Task<void> broadcast(ChunkCompleteMessage message);
  virtual void initializeFile(std::int32_t fileId, std::uint64_t fileSize, std::uint64_t headerSize,
                              const std::string& headerJson);
  virtual rt::Task<void> waitAll();

  // After a fatal error: drains every consumer, swallowing what they raise,
  // so that no consumer thread or task outlives the call.
  rt::Task<void> drainAfterFailure() noexcept;
  bool anyConsumerLostChunks() const noexcept;

 private:
  SignalChannel::Handle firstChunkSignal_;
  std::atomic<bool> firstChunkSent_{false};
  std::vector<std::shared_ptr<IChunkConsumer>> consumers_;
};

}  // namespace tavro
