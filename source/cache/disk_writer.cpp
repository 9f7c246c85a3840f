#include "cache/disk_writer.hpp"

#include "runtime/errors.hpp"
#include "runtime/files.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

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

[[noreturn]] void failOpen(const std::string& path, const char* purpose, int error) {
  if (error == rt::kNotRegularFile) {
    throw Error(std::string("cannot open ") + path + " for " + purpose + ": not a regular file");
  }
  fail(std::string("cannot open ") + path + " for " + purpose, error);
}

// Unbuffered: bytes go from the caller's memory straight to write(2), and a
// failed write shows at the write rather than at the close.
rt::UniqueFile unbuffered(rt::UniqueFile file) {
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

rt::UniqueFile openFile(const std::string& path, const char* mode, const char* purpose) {
  errno = 0;
  rt::UniqueFile file = rt::openNoFollow(path, mode);
  if (!file) failOpen(path, purpose, errno);
  return unbuffered(std::move(file));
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

std::string cacheFileName(std::int32_t fileId) {
  char name[48];
  std::snprintf(name, sizeof name, "model-%05d.safetensors", static_cast<int>(fileId));
  return name;
}

std::string inDirectory(const std::string& dir, const std::string& name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

// A name that no other process or copy uses: another call in this
// directory, here or elsewhere, writes the same model file under its own.
std::string temporaryPath(const std::string& cacheDir, std::int32_t fileId) {
  static std::atomic<std::uint64_t> serial{0};
  std::string name(1, '.');
  name.append(cacheFileName(fileId)).append(1, '.').append(std::to_string(::getpid()));
  name.append(1, '.').append(std::to_string(serial.fetch_add(1))).append(".tmp");
  return inDirectory(cacheDir, name);
}

// Attempts at a fresh temporary name while older ones exist (left by a
// process that ended before it could remove them, and had our pid).
constexpr int kTemporaryNameAttempts = 100;

// Creates a new temporary file for the copy; `path` is its name.
rt::UniqueFile createTemporary(const std::string& cacheDir, std::int32_t fileId, std::string& path) {
  for (int attempt = 1;; ++attempt) {
    path = temporaryPath(cacheDir, fileId);
    errno = 0;
    rt::UniqueFile file = rt::openNoFollow(path, "wbx");
    if (file) return unbuffered(std::move(file));
    if (errno != EEXIST || attempt == kTemporaryNameAttempts) failOpen(path, "writing", errno);
  }
}

// Writes the length prefix and the header text into a new temporary file;
// returns its name. Nothing is left behind on failure.
std::string writeHeaderCopy(const std::string& cacheDir, std::int32_t fileId, std::uint64_t headerSize,
                            const std::string& headerJson) {
  std::string path;
  rt::UniqueFile file = createTemporary(cacheDir, fileId, path);
  try {
    unsigned char prefix[8];
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<unsigned char>(headerSize >> (8 * i));
    writeAll(file.get(), prefix, sizeof prefix, 0, path);
    writeAll(file.get(), headerJson.data(), headerJson.size(), sizeof prefix, path);
    closeFile(file, path);
  } catch (...) {
    file.reset();
    ::unlink(path.c_str());
    throw;
  }
  return path;
}

// One open, seek, write and close per chunk, so that a model of many files
// holds no descriptor between chunks.
void writeChunk(const std::string& path, const ChunkCompleteMessage& message) {
  if (message.data == nullptr && message.length != 0) {
    throw Error("chunk of " + std::to_string(message.length) + " bytes without data");
  }
  // Never created here: the header's write made the file.
  rt::UniqueFile file = openFile(path, "rb+", "update");
  seekTo(file.get(), message.offset, path);
  if (message.data != nullptr) writeAll(file.get(), message.data, message.length, message.offset, path);
  closeFile(file, path);
}

// Removes a temporary copy; one that is gone already is no matter.
void removeTemporary(std::int32_t fileId, const std::string& path) {
  if (path.empty() || ::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const std::string reason = "cannot remove " + path + ": " + reasonOf(errno);
  safeLogError("[DiskCache] File write error for file %d: %s", fileId, reason);
}

}  // namespace

// Each file's copy: counted bytes decide when it is whole, since chunks
// never overlap. One mutex guards the table; it is never held over a write.
class CacheCopies {
 public:
  explicit CacheCopies(std::string cacheDir) : cacheDir_(std::move(cacheDir)) {}

  // Writes the file's header into a new temporary copy. Raises an ordinary
  // error when it cannot; the copy is abandoned then.
  void begin(std::int32_t fileId, std::uint64_t fileSize, std::uint64_t headerSize, const std::string& headerJson) {
    // Entered, abandoned, before anything can fail: a file whose header
    // fails is still settled (and reported) with the others. A repeated
    // call starts the copy afresh.
    std::string earlier;
    {
      const std::lock_guard lock(mutex_);
      Copy& copy = copies_[fileId];
      earlier = std::exchange(copy.path, {});
      copy = Copy{};
      copy.fileSize = fileSize;
    }
    removeTemporary(fileId, earlier);
    // The prefix must name the text that follows it, and both fit the file.
    if (headerJson.size() != headerSize) {
      throw Error("the header text has " + std::to_string(headerJson.size()) + " bytes, its length names " +
                  std::to_string(headerSize));
    }
    if (fileSize < 8 || headerSize > fileSize - 8) {
      throw Error("a header of " + std::to_string(headerSize) + " bytes does not fit a file of " +
                  std::to_string(fileSize) + " bytes");
    }
    std::string path = writeHeaderCopy(cacheDir_, fileId, headerSize, headerJson);
    const std::lock_guard lock(mutex_);
    Copy& copy = copies_[fileId];
    copy.path = std::move(path);
    copy.dataStart = 8 + headerSize;
    copy.written = copy.dataStart;
    copy.failed = false;
  }

  // Writes one chunk into its file's copy. Ordinary failures are logged and
  // abandon the copy; chunks of an abandoned copy are left out silently.
  void write(const ChunkCompleteMessage& message) {
    std::string path;
    try {
      if (!pathFor(message, path)) return;
      writeChunk(path, message);
    } catch (...) {
      const std::string reason = ordinaryMessage(std::current_exception());
      abandon(message.fileId);
      safeLogError("[DiskCache] File write error for file %d: %s", message.fileId, reason);
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      copies_.at(message.fileId).written += message.length;
    }
    safeLog("[DiskCache] File %d: Persisted %d bytes at offset %d", message.fileId, message.length, message.offset);
  }

  // Once no writer runs: gives each whole copy its model file's name and
  // removes every other copy.
  void finish() {
    const std::lock_guard lock(mutex_);
    for (auto& [fileId, copy] : copies_) {
      if (copy.settled) continue;
      copy.settled = true;
      if (!copy.failed && copy.written == copy.fileSize) {
        publish(fileId, copy.path);
      } else {
        removeTemporary(fileId, copy.path);
        safeLogError("[DiskCache] File %d: Incomplete copy discarded (%d of %d bytes written)", fileId,
                     copy.written, copy.fileSize);
      }
    }
  }

  // Removes every unsettled copy, even while writers still run: they find
  // their copy abandoned, and a write already under way goes to a file no
  // name reaches.
  void discardAll() noexcept {
    const std::lock_guard lock(mutex_);
    for (auto& [fileId, copy] : copies_) {
      if (copy.settled) continue;
      copy.settled = copy.failed = true;
      if (!copy.path.empty()) ::unlink(copy.path.c_str());
    }
  }

 private:
  struct Copy {
    std::string path;  // empty until the header is written
    std::uint64_t fileSize = 0;
    std::uint64_t dataStart = 0;
    std::uint64_t written = 0;  // header included
    bool failed = true;
    bool settled = false;
  };

  // The copy's path, or false when the chunk's copy is abandoned. Raises when
  // the chunk does not belong to its file's data region.
  bool pathFor(const ChunkCompleteMessage& message, std::string& path) {
    const std::lock_guard lock(mutex_);
    const auto found = copies_.find(message.fileId);
    if (found == copies_.end()) throw Error("no cache copy of the file was begun");
    const Copy& copy = found->second;
    if (copy.failed) return false;
    if (message.offset < copy.dataStart || message.offset > copy.fileSize ||
        message.length > copy.fileSize - message.offset) {
      throw Error("a chunk of " + std::to_string(message.length) + " bytes at offset " +
                  std::to_string(message.offset) + " lies outside the data region of a file of " +
                  std::to_string(copy.fileSize) + " bytes");
    }
    path = copy.path;
    return true;
  }

  void abandon(std::int32_t fileId) {
    const std::lock_guard lock(mutex_);
    const auto found = copies_.find(fileId);
    if (found != copies_.end()) found->second.failed = true;
  }

  // rename(2) replaces whatever entry has the final name (a link or a FIFO
  // itself, never what it leads to) in one step.
  void publish(std::int32_t fileId, const std::string& path) {
    const std::string target = diskCachePath(cacheDir_, fileId);
    if (::rename(path.c_str(), target.c_str()) == 0) {
      safeLog("[DiskCache] File %d: Complete cache file at %s", fileId, target);
      return;
    }
    const std::string reason = "cannot rename " + path + " to " + target + ": " + reasonOf(errno);
    removeTemporary(fileId, path);
    safeLogError("[DiskCache] File write error for file %d: %s", fileId, reason);
  }

  const std::string cacheDir_;
  std::mutex mutex_;
  std::map<std::int32_t, Copy> copies_;
};

std::string diskCachePath(const std::string& cacheDir, std::int32_t fileId) {
  return inDirectory(cacheDir, cacheFileName(fileId));
}

namespace {
// The body of every cache writer task: writes each message's bytes into its
// file's copy until the channel is closed and drained. Ordinary failures are
// logged per chunk; a fatal one stops the writing but not the emptying of
// the channel, and ends the task once the channel is drained.
rt::Task<void> diskCacheWorker(ChunkChannel::Handle channel, std::shared_ptr<CacheCopies> copies) {
  std::exception_ptr fatal;
  ChunkCompleteMessage message;
  while (co_await channel->tryTake(message)) {
    // After a fatal error keep emptying the channel, so that broadcasters
    // never wait on a writer that no longer writes.
    if (fatal) continue;
    try {
      copies->write(message);
    } catch (...) {
      fatal = std::current_exception();
    }
  }
  channel.reset();
  if (fatal) std::rethrow_exception(fatal);
}
}  // namespace

AsyncDiskCache::AsyncDiskCache(std::string cacheDir, std::int32_t numWorkers) {
  if (numWorkers < 1) throw Error("disk cache needs at least one writer, not " + std::to_string(numWorkers));
  rt::WorkerPool* pool = rt::WorkerPool::current();
  if (pool == nullptr) throw Error("disk cache: no worker-thread pool is running");
  ensureDirectory(cacheDir);
  copies_ = std::make_shared<CacheCopies>(std::move(cacheDir));

  channel_ = ChunkChannel::make(kChannelCapacity);
  try {
    workers_.reserve(static_cast<std::size_t>(numWorkers));
    // A write blocks its thread, so each writer gets a pool thread of its own
    // turn: the writes proceed side by side.
    for (std::int32_t i = 0; i < numWorkers; ++i) {
      workers_.push_back(rt::spawn(pool->executor(), diskCacheWorker(channel_, copies_)));
    }
  } catch (...) {
    channel_->close();  // the writers already started end on their own
    throw;
  }
}

AsyncDiskCache::~AsyncDiskCache() {
  if (channel_) channel_->close();
  if (copies_) copies_->discardAll();
}

ChunkChannel::Handle AsyncDiskCache::getChannel() { return channel_; }

void AsyncDiskCache::initializeFile(std::int32_t fileId, std::uint64_t fileSize, std::uint64_t headerSize,
                                    const std::string& headerJson) {
  try {
    copies_->begin(fileId, fileSize, headerSize, headerJson);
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
  // A copy left unsettled by a fatal error here is removed by the destructor.
  copies_->finish();
  drained_ = true;
  if (fatal) std::rethrow_exception(fatal);
}

}  // namespace tavro
