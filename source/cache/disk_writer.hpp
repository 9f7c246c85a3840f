#pragma once
// The disk cache: a chunk consumer that writes a copy of every streamed model
// file into a local directory, each chunk at its own offset as it arrives.
// A copy is written under a temporary name of its own and takes the model
// file's name only once every byte of it is written, so the name always
// holds one whole file, whatever other processes or failed calls do.
#include "core/consumer.hpp"
#include "core/types.hpp"
#include "runtime/event_loop.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavro {

// cacheDir + "/model-%05d.safetensors" (ids longer than five digits whole),
// without doubling a separator that cacheDir already ends with.
std::string diskCachePath(const std::string& cacheDir, std::int32_t fileId);

// The copies in progress of one cache, shared by its writers.
class CacheCopies;

class AsyncDiskCache : public IChunkConsumer {
 public:
  // Creates cacheDir (and missing parents) unless an entry of any kind has
  // that name, then starts numWorkers (>= 1) writers on the current worker
  // pool. Raises tavro::Error when that cannot be done; nothing is left
  // running then.
  AsyncDiskCache(std::string cacheDir, std::int32_t numWorkers);
  // Closes the channel so that writers never outlive a cache whose waitAll
  // was not called, and removes every temporary copy still unfinished; it
  // does not wait for the writers.
  ~AsyncDiskCache() override;
  AsyncDiskCache(const AsyncDiskCache&) = delete;
  AsyncDiskCache& operator=(const AsyncDiskCache&) = delete;

  ChunkChannel::Handle getChannel() override;
  // Creates the file's temporary copy (exclusively, never through a link)
  // and writes the 8-byte little-endian header length and the header text.
  // Failures are logged; the file's copy is then abandoned.
  void initializeFile(std::int32_t fileId, std::uint64_t fileSize, std::uint64_t headerSize,
                      const std::string& headerJson) override;
  // Closes the channel and waits, cooperatively, for every writer to end;
  // then renames each complete copy to its model file's name and removes
  // every other. A writer's fatal error is raised once all writers have been
  // joined and the copies settled; after a completed call, further calls do
  // nothing.
  rt::Task<void> waitAll() override;

 private:
  ChunkChannel::Handle channel_;
  std::shared_ptr<CacheCopies> copies_;
  std::vector<rt::TaskHandle> workers_;
  bool drained_ = false;
};

}  // namespace tavro
