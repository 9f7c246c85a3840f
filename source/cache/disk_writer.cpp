#include "cache/disk_writer.hpp"

#include "runtime/errors.hpp"
#include "runtime/files.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>

namespace tavro {

namespace {

std::string reasonOf(int error) {
  if (error == 0) error = EIO;  // a failed stdio call that left errno alone
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);  // GNU variant: returns the text
}

[[noreturn]] void fail(const std::string& what, int error) { throw Error(what + ": " + reasonOf(error)); }

// Any kind of entry counts, a dangling link included.
bool entryExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

void ensureDirectory(const std::string& dir) {
  if (entryExists(dir)) return;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) throw Error("cannot create directory " + dir + ": " + error.message());
}

rt::UniqueFile openFile(const std::string& path, const char* mode, const char* purpose) {
  errno = 0;
  rt::UniqueFile file = rt::openNoFollow(path, mode);
  if (!file && errno == rt::kNotRegularFile) {
    throw Error(std::string("cannot open ") + path + " for " + purpose + ": not a regular file");
  }
  if (!file) fail(std::string("cannot open ") + path + " for " + purpose, errno);
  // Unbuffered: bytes go from the caller's memory straight to write(2), and
  // a failed write shows at the write rather than at the close.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

void seekTo(std::FILE* file, std::uint64_t offset, const std::string& path) {
  errno = 0;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    fail("cannot seek to offset " + std::to_string(offset) + " in " + path, EOVERFLOW);
  }
  if (::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
    fail("cannot seek to offset " + std::to_string(offset) + " in " + path, errno);
  }
}

void writeAll(std::FILE* file, const void* data, std::size_t size, std::uint64_t offset, const std::string& path) {
  if (size == 0) return;
  errno = 0;
  if (std::fwrite(data, 1, size, file) != size) {
    fail("short write of " + std::to_string(size) + " bytes at offset " + std::to_string(offset) + " to " + path,
         errno);
  }
}

void closeFile(rt::UniqueFile& file, const std::string& path) {
  errno = 0;
  if (std::fclose(file.release()) != 0) fail("cannot close " + path, errno);
}

// One open, seek, write and close per chunk; ordinary failures are logged and
// the chunk is left out, fatal ones leave.
void persistChunk(const std::string& cacheDir, const ChunkCompleteMessage& message) {
  try {
    const std::string path = diskCachePath(cacheDir, message.fileId);
    // Never created here: a missing file means its header could not be written.
    rt::UniqueFile file = openFile(path, "rb+", "update");
    seekTo(file.get(), message.offset, path);
    if (message.data != nullptr) writeAll(file.get(), message.data, message.length, message.offset, path);
    closeFile(file, path);
    safeLog("[DiskCache] File %d: Persisted %d bytes at offset %d", message.fileId, message.length, message.offset);
  } catch (...) {
    const std::string reason = ordinaryMessage(std::current_exception());
    safeLogError("[DiskCache] File write error for file %d: %s", message.fileId, reason);
  }
}

}  // namespace

std::string diskCachePath(const std::string& cacheDir, std::int32_t fileId) {
  char name[48];
  std::snprintf(name, sizeof name, "model-%05d.safetensors", static_cast<int>(fileId));
  std::string path = cacheDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

rt::Task<void> diskCacheWorker(ChunkChannel::Handle channel, std::string cacheDir) {
  std::exception_ptr fatal;
  ChunkCompleteMessage message;
  while (co_await channel->tryTake(message)) {
    // After a fatal error keep emptying the channel, so that broadcasters
    // never wait on a writer that no longer writes.
    if (fatal) continue;
    try {
      persistChunk(cacheDir, message);
    } catch (...) {
      fatal = std::current_exception();
    }
  }
  channel.reset();
  if (fatal) std::rethrow_exception(fatal);
}

AsyncDiskCache::AsyncDiskCache(std::string cacheDir, std::int32_t numWorkers) : cacheDir_(std::move(cacheDir)) {
  if (numWorkers < 1) throw Error("disk cache needs at least one writer, not " + std::to_string(numWorkers));
  rt::WorkerPool* pool = rt::WorkerPool::current();
  if (pool == nullptr) throw Error("disk cache: no worker-thread pool is running");
  ensureDirectory(cacheDir_);

  channel_ = ChunkChannel::make(kChannelCapacity);
  try {
    workers_.reserve(static_cast<std::size_t>(numWorkers));
    // A write blocks its thread, so each writer gets a pool thread of its own
    // turn: the writes proceed side by side.
    for (std::int32_t i = 0; i < numWorkers; ++i) {
      workers_.push_back(rt::spawn(pool->executor(), diskCacheWorker(channel_, cacheDir_)));
    }
  } catch (...) {
    channel_->close();  // the writers already started end on their own
    throw;
  }
}

AsyncDiskCache::~AsyncDiskCache() {
  if (channel_) channel_->close();
}

ChunkChannel::Handle AsyncDiskCache::getChannel() { return channel_; }

void AsyncDiskCache::initializeFile(std::int32_t fileId, std::uint64_t /*fileSize*/, std::uint64_t headerSize,
                                    const std::string& headerJson) {
  try {
    const std::string path = diskCachePath(cacheDir_, fileId);
    // Truncated, not kept: an older, longer file's tail would otherwise
    // survive behind a complete new copy.
    rt::UniqueFile file = openFile(path, "wb", "writing");
    unsigned char prefix[8];
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<unsigned char>(headerSize >> (8 * i));
    writeAll(file.get(), prefix, sizeof prefix, 0, path);
    writeAll(file.get(), headerJson.data(), headerJson.size(), sizeof prefix, path);
    closeFile(file, path);
    safeLog("[DiskCache] File %d: Wrote header to cache file.", fileId);
  } catch (...) {
    const std::string reason = ordinaryMessage(std::current_exception());
    safeLogError("[DiskCache] Error writing header to cache for file %d: %s", fileId, reason);
  }
}

rt::Task<void> AsyncDiskCache::waitAll() {
  if (drained_) co_return;
  channel_->close();
  // Every writer is joined even when one failed, so none outlives the call.
  std::exception_ptr fatal;
  for (const rt::TaskHandle& worker : workers_) {
    try {
      co_await worker.join();
    } catch (...) {
      if (!fatal && isFatal(std::current_exception())) fatal = std::current_exception();
    }
  }
  drained_ = true;
  if (fatal) std::rethrow_exception(fatal);
}

}  // namespace tavro
