/*
 * Downloads one safetensors file into RAM by byte ranges. FileDownloader::download probes the
 * file, checks and announces its header, allocates the data buffer and splits it into chunks.
 * produceChunks puts one ChunkDownloadTask per chunk on the shared task channel, while download
 * takes exactly one completion per chunk from the file's own completion channel.
 * ChunkDownloaderWorker::run takes tasks, fetches each range into its slice of the buffer,
 * broadcasts stored chunks on the event bus and answers every task it takes. Because download
 * waits for numChunks answers, every failed hand-off and every abandoned task must still post a
 * completion.
 */
#include "net/downloader.hpp"

#include "core/safetensors.hpp"
#include "memory/allocator.hpp"
#include "net/hf_resolver.hpp"
#include "net/http.hpp"
#include "net/refusal.hpp"
#include "runtime/timing.hpp"

#include <algorithm>
#include <chrono>

namespace tavro {

namespace {
// Largest read from a response in one step (64 KiB); also the read size when the response reports
// nothing available.
constexpr std::uint64_t kPiece = 65536;

using Clock = std::chrono::steady_clock;

using rt::gigabitsPerSecond;
using rt::wholeMillisecondsAsSeconds;
}  // namespace

// The chunk plan of one file, shared by call() and its producer task.
struct FileDownloader::Plan {
  std::string url;           // the final URL, after a redirect
  std::string requestToken;  // empty after a redirect
  std::uint64_t dataStart = 0;
  std::uint64_t fileSize = 0;
  Validators validators;     // the probed version, which every chunk must be of
  // Rounded-up count: chunk i covers data bytes from i * chunkSize up to the smaller of (i + 1) *
  // chunkSize and dataSize.
  std::uint64_t numChunks = 0;
  // The downloader's buffer_; the plan only lends it to the tasks as their destinations.
  std::byte* buffer = nullptr;
  // Receives one completion per chunk, from the worker that took its task or from produceChunks
  // when the task could not be queued.
  CompletionChannel::Handle completions;
};

FileDownloader::FileDownloader(std::int32_t fileId, std::string url, std::shared_ptr<const rt::HttpSettings> settings,
                               std::string authToken, ChunkEventBus* eventBus, std::uint64_t chunkSize,
                               TaskChannel::Handle taskChannel, std::uint64_t* globalBytesDownloaded)
    : fileId_(fileId),
      url_(std::move(url)),
      settings_(std::move(settings)),
      authToken_(std::move(authToken)),
      eventBus_(eventBus),
      chunkSize_(chunkSize),
      taskChannel_(std::move(taskChannel)),
      globalBytesDownloaded_(globalBytesDownloaded) {}

// Never rethrows: a changed file and any other failure are only logged, the first with its own
// message.
rt::Task<void> FileDownloader::call() {
  std::exception_ptr failure;
  std::string changed;
  try {
    co_await download();
  } catch (const FileChanged& e) {
    changed = e.what();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!changed.empty()) safeLogError("[File %d] Error: %s", fileId_, changed);
  if (failure) safeLogError("[File %d] Error during download: %s", fileId_, ordinaryMessage(failure));
}

rt::Task<void> FileDownloader::download() {
  const auto started = Clock::now();
  rt::HttpClient client(co_await boost::asio::this_coro::executor, settings_);

  const FileInfo info = co_await fetchFileInfo(client, fileId_, url_, authToken_);
  auto plan = std::make_shared<Plan>();
  plan->url = info.url;
  // The token goes only to the URL it was given for; a redirected URL is requested without it.
  plan->requestToken = info.url == url_ ? authToken_ : std::string();
  plan->validators = info.validators;
  safeLog("[File %d] Total File Size: %.2f Gb", fileId_, static_cast<double>(info.fileSize) / 1073741824.0);
  safeLog("[File %d] Header Size: %d bytes", fileId_, info.headerSize);
  // Checked before the header is fetched, so no request asks for more than kMaxHeaderSize header
  // bytes.
  if (info.headerSize > kMaxHeaderSize) {
    throw Error("The header length " + std::to_string(info.headerSize) + " exceeds the limit of " +
                std::to_string(kMaxHeaderSize) + " bytes");
  }
  // A size below the header's end would wrap every size derived from it.
  if (info.fileSize < 8 || info.headerSize > info.fileSize - 8) {
    throw Error(info.fileSize == 0 ? "The server reported no file size"
                                   : "The reported file size " + std::to_string(info.fileSize) +
                                         " is smaller than the header's end " + std::to_string(info.headerSize) + " + 8");
  }

  // Uses the final URL and the probed validators, so the header comes from the same version as
  // every chunk.
  const std::string header =
      co_await fetchHeader(client, plan->url, info.headerSize, info.fileSize, plan->requestToken, info.validators);
  // The loader runs the same check: a header that passes here lists every
  // tensor there, each inside the file's allocation.
  parseSafetensorsHeader(header, info.fileSize - info.headerSize - 8);
  safeLog("[File %d] Parsed JSON Header successfully.", fileId_);
  // The loader learns of the file before any of its chunks can be broadcast, since chunks are
  // produced only below.
  if (eventBus_ != nullptr) eventBus_->initializeFile(fileId_, info.fileSize, info.headerSize, header);

  plan->dataStart = info.headerSize + 8;
  plan->fileSize = info.fileSize;
  // Example: fileSize 1000 and headerSize 92 give dataStart 100 and dataSize 900; with chunkSize
  // 400 the count below is 2 + 1 = 3, the last chunk holding 100 bytes.
  const std::uint64_t dataSize = info.fileSize - plan->dataStart;
  buffer_ = allocateRawMemory(dataSize);
  plan->buffer = buffer_;
  // Rounded up without (dataSize + chunkSize - 1), which wraps for huge chunk sizes.
  plan->numChunks = dataSize / chunkSize_ + (dataSize % chunkSize_ != 0 ? 1 : 0);
  tasksSpawned_ = 1;
  plan->completions = CompletionChannel::make(kChannelCapacity);

  auto executor = co_await boost::asio::this_coro::executor;
  // The producer holds its own shared reference to the plan, so the plan stays valid however the
  // two tasks interleave.
  rt::spawn(executor, produceChunks(plan));

  std::uint64_t succeeded = 0;
  bool changeReported = false;
  // Exactly numChunks completions are taken; a failed take still uses up one iteration and leaves
  // that chunk uncounted in succeeded.
  for (std::uint64_t i = 0; i < plan->numChunks; ++i) {
    ChunkCompletion completion;
    if (!co_await plan->completions->tryTake(completion)) {
      safeLogError("[File %d] Error waiting for chunk completion: %s", fileId_, rt::kTakeFromEmpty);
      continue;
    }
    // Once per file, however many chunks saw the other version.
    if (!completion.fileChanged.empty() && !changeReported) {
      safeLogError("[File %d] Error: %s", fileId_, completion.fileChanged);
      changeReported = true;
    }
    // Failed and changed-file chunks add no bytes; complete_ below is true only when every chunk
    // succeeded.
    if (!completion.success) continue;
    bytesDownloaded_ += completion.bytesReceived;
    if (globalBytesDownloaded_ != nullptr) *globalBytesDownloaded_ += completion.bytesReceived;
    ++succeeded;
  }
  if (succeeded < plan->numChunks) {
    safeLogError("[File %d] Warning: only %d / %d chunks completed successfully.", fileId_, succeeded, plan->numChunks);
  }
  complete_ = succeeded == plan->numChunks;

  const double seconds = wholeMillisecondsAsSeconds(Clock::now() - started);
  safeLog("[File %d] ------------------------------------------------", fileId_);
  safeLog("[File %d] RAM Download Complete!", fileId_);
  safeLog("[File %d] Time: %.2f seconds", fileId_, seconds);
  safeLog("[File %d] Throughput: %.2f Gbps", fileId_, gigabitsPerSecond(bytesDownloaded_, seconds));
  safeLog("[File %d] ------------------------------------------------", fileId_);
  // Closed only after the last expected completion has been taken.
  plan->completions->close();
}

rt::Task<void> FileDownloader::produceChunks(std::shared_ptr<const Plan> plan) {
  const std::uint64_t numChunks = plan->numChunks;
  for (std::uint64_t i = 0; i < numChunks; ++i) {
    ChunkDownloadTask task;
    task.fileId = fileId_;
    task.url = plan->url;
    // Ranges are absolute file offsets while destination is relative to the buffer: in the example
    // above, chunk 2 asks for bytes 900 to 999 and stores them at buffer + 800.
    task.startByte = plan->dataStart + i * chunkSize_;
    // The last chunk ends at the file's last byte; never startByte + chunkSize, which may wrap.
    task.endByte = task.startByte + std::min(chunkSize_, plan->fileSize - task.startByte) - 1;
    task.chunkIndex = i;
    task.fileSize = plan->fileSize;
    task.validators = plan->validators;
    task.settings = settings_;
    task.authToken = plan->requestToken;
    task.destination = plan->buffer + i * chunkSize_;
    task.eventBus = eventBus_;
    task.completionChannel = plan->completions;
    std::exception_ptr failure;
    try {
      co_await taskChannel_->put(std::move(task));
    } catch (...) {
      failure = std::current_exception();
    }
    // A queued task is answered by the worker that takes it.
    if (!failure) continue;
    safeLogError("[File %d] Failed to push task to channel: %s", fileId_, ordinaryMessage(failure));
    // Nobody will answer this chunk: answer it here so call() does not wait for ever.
    const ChunkCompletion lost{};
    try {
      // A default completion, the one a worker also sends for a task it abandons.
      co_await plan->completions->put(lost);
    } catch (...) {
      ordinaryMessage(std::current_exception());
    }
  }
}

ChunkDownloaderWorker::ChunkDownloaderWorker(TaskChannel::Handle taskChannel) : taskChannel_(std::move(taskChannel)) {}

ChunkDownloaderWorker::~ChunkDownloaderWorker() = default;

rt::Task<void> ChunkDownloaderWorker::run() {
  // A fatal error is kept, not raised at once: every task taken is still
  // answered (later ones without a request), so no file waits for ever.
  std::exception_ptr fatal;
  for (;;) {
    ChunkDownloadTask task;
    // Ends only when the task channel is closed and empty; a kept fatal error is raised after
    // that.
    if (!co_await taskChannel_->tryTake(task)) break;

    ChunkCompletion completion;
    std::exception_ptr failure;
    try {
      // Raises only when a fault is forced at this point; after a fatal error no further fetch is
      // made.
      if (!fatal && rt::forcedFault(rt::FaultPoint::ChunkWorker)) throw FatalError("forced fault in a chunk worker");
      // After a fatal error the completion stays default, so the task is answered as failed
      // without a request.
      if (!fatal) completion = co_await fetchChunk(task);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && isFatal(failure)) {
      fatal = failure;
    } else if (failure) {
      safeLogError("Task %d exception: %s", task.chunkIndex, ordinaryMessage(failure));
    }
    if (fatal) {
      safeLogError("[File %d | Task %d] error: abandoned after a fatal error in its worker", task.fileId, task.chunkIndex);
    }

    std::exception_ptr signalFailure;
    try {
      // Every task taken is answered exactly once, whatever happened above.
      co_await task.completionChannel->put(completion);
    } catch (...) {
      signalFailure = std::current_exception();
    }
    if (signalFailure) {
      safeLogError("Failed to signal completion for Task %d: %s", task.chunkIndex, ordinaryMessage(signalFailure));
    }
  }
  if (fatal) std::rethrow_exception(fatal);
}

rt::Task<ChunkCompletion> ChunkDownloaderWorker::fetchChunk(const ChunkDownloadTask& task) {
  // One client per worker, made on its first task with that task's settings and reused for all
  // later tasks.
  if (!client_) client_ = std::make_unique<rt::HttpClient>(co_await boost::asio::this_coro::executor, task.settings);

  // Inclusive range: startByte 900 and endByte 999 give 100 bytes.
  const std::uint64_t length = task.endByte - task.startByte + 1;
  rt::HttpRequest request{task.url, authorizationHeaders(task.authToken, task.url)};
  request.headers.push_back({"Range", "bytes=" + std::to_string(task.startByte) + "-" + std::to_string(task.endByte)});
  request.headers.push_back({"Connection", "keep-alive"});
  // The server is asked to answer only for the probed version; a mismatch is detected from the
  // response below.
  addPrecondition(request.headers, task.validators);

  ChunkCompletion completion;
  const rt::HttpResponseHandler onResponse = [&](rt::HttpResponse& response) -> rt::Task<void> {
    // A non-empty fileChanged leaves the chunk unsuccessful without reading its body.
    completion.fileChanged = versionMismatch(response.status(), task.validators, validatorsOf(response));
    if (!completion.fileChanged.empty()) {
      safeLogError("[File %d | Task %d] error: %s", task.fileId, task.chunkIndex, completion.fileChanged);
      co_return;
    }
    // Only a 206 partial answer carries the range; any other status is logged with the server's
    // refusal text.
    if (response.status() != 206) {
      const std::string refusal = co_await refusalOf(response);
      safeLogError("[File %d | Task %d] failed with status %d%s", task.fileId, task.chunkIndex, response.status(),
                   refusal);
      co_return;
    }
    std::exception_ptr failure;
    try {
      checkPartialAnswer(response, task.startByte, task.endByte, task.fileSize);
      std::uint64_t stored = 0;
      while (!co_await response.atEnd()) {
        std::uint64_t piece = response.available();
        // Example: 100000 available reads 65536, 1000 reads 1000, 0 reads up to 65536; the min
        // below keeps every write inside this chunk's slice.
        if (piece == 0 || piece >= kPiece) piece = kPiece;
        const std::uint64_t n = std::min(piece, length - stored);
        // n is 0 only once length bytes are stored; a longer body is left for the drain below.
        if (n == 0) break;
        co_await response.readExactly(std::span(task.destination + stored, n));
        stored += n;
      }
      if (stored < length) {
        throw Error("the answer ended after " + std::to_string(stored) + " of " + std::to_string(length) + " bytes");
      }
      completion.bytesReceived = stored;
      completion.success = true;
      // Surplus bytes past the range are read off; a failure there is logged but leaves success
      // set.
      if (!co_await response.atEnd()) co_await response.drain();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      safeLogError("[File %d | Task %d] error: %s", task.fileId, task.chunkIndex, ordinaryMessage(failure));
    }
    // A chunk stored whole is handed on even when dropping a surplus failed.
    if (completion.success && task.eventBus != nullptr) {
      // The offset is the absolute file offset, which the GPU loader checks against its own
      // dataStart.
      const ChunkCompleteMessage message{task.fileId, task.destination, task.startByte, length};
      co_await task.eventBus->broadcast(message);
    }
  };
  // The handler captures completion and task by reference, so both must outlive this await.
  co_await client_->get(request, onResponse);
  co_return completion;
}

rt::Task<void> chunkDownloaderWorkerProc(TaskChannel::Handle taskChannel) {
  // The worker and its client live until run() returns; a fatal error raised by run() passes to
  // whoever awaits this task.
  auto worker = std::make_unique<ChunkDownloaderWorker>(std::move(taskChannel));
  co_await worker->run();
}

}  // namespace tavro
