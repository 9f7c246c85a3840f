/*
 * Fans each complete chunk out to the registered consumers in registration order, and forwards
 * file setup and the final drain to each in turn. Only the first broadcast raises the first-chunk
 * signal.
 */
#include "core/consumer.hpp"

namespace tavro {

ChunkEventBus::ChunkEventBus(SignalChannel::Handle firstChunkSignal)
    : firstChunkSignal_(std::move(firstChunkSignal)) {}

void ChunkEventBus::registerConsumer(std::shared_ptr<IChunkConsumer> consumer) {
  // A null consumer is dropped, so the loops below never see one.
  if (consumer) consumers_.push_back(std::move(consumer));
}

rt::Task<void> ChunkEventBus::broadcast(ChunkCompleteMessage message) {
  for (const auto& consumer : consumers_) {
    try {
      ChunkChannel::Handle channel = consumer->getChannel();
      co_await channel->put(message);
    } catch (...) {
      ordinaryMessage(std::current_exception());  // a closed channel misses the message
    }
  }
  // The exchange lets only one broadcast put the signal, even when broadcasts run at once; the
  // flag is set first, so a failed put is never retried.
  if (!firstChunkSent_.exchange(true)) {
    try {
      co_await firstChunkSignal_->put(true);
    } catch (...) {
      ordinaryMessage(std::current_exception());
    }
  }
}

void ChunkEventBus::initializeFile(std::int32_t fileId, std::uint64_t fileSize, std::uint64_t headerSize,
                                   const std::string& headerJson) {
  for (const auto& consumer : consumers_) consumer->initializeFile(fileId, fileSize, headerSize, headerJson);
}

rt::Task<void> ChunkEventBus::waitAll() {
  // An error from one consumer ends the loop, leaving later consumers unwaited; drainAfterFailure
  // waits for all.
  for (const auto& consumer : consumers_) co_await consumer->waitAll();
}

rt::Task<void> ChunkEventBus::drainAfterFailure() noexcept {
  for (const auto& consumer : consumers_) {
    try {
      co_await consumer->waitAll();
    } catch (...) {
    }
  }
}

bool ChunkEventBus::anyConsumerLostChunks() const noexcept {
  for (const auto& consumer : consumers_) {
    if (consumer->lostChunks()) return true;
  }
  return false;
}

}  // namespace tavro
