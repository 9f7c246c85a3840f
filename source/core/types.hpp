#pragma once
// The records that carry a call's work between its parts, and the two
// logging functions every part uses.
#include "runtime/bounded_channel.hpp"
#include "runtime/errors.hpp"
#include "runtime/http_client.hpp"
#include "runtime/logger.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace tavro {

// The files one model may have, from either resolver: every file is a task of
// its own with connections and buffers, all started at once; a real model has
// a few hundred at most.
inline constexpr std::size_t kMaxModelFiles = 10000;

class ChunkEventBus;
class IChunkConsumer;

// What tells one version of a file from another (RFC 9110 validators), as
// an answer gave them, each already checked to be usable.
struct Validators {
  std::string etag;          // a well-formed entity tag as sent, "W/" included; empty: none
  std::string lastModified;  // the exact text; empty: none
  bool weakEtag() const noexcept { return etag.starts_with("W/"); }
};

// The probe result of one model file.
struct FileInfo {
  std::uint64_t headerSize = 0;  // the file's 8-byte little-endian length prefix
  std::uint64_t fileSize = 0;    // 0 when the server gave no size
  std::string url;               // the URL for every later request of the file
  Validators validators;         // of the answer with the bytes, after a redirect
};

struct ChunkCompletion {
  std::uint64_t bytesReceived = 0;
  bool success = false;
  // Set when the answer was of another version of the file than the probe
  // found: the message for the file's one line about it.
  std::string fileChanged{};
};
using CompletionChannel = rt::BoundedChannel<ChunkCompletion>;

// One ranged download of one chunk; offsets are absolute and inclusive.
struct ChunkDownloadTask {
  std::int32_t fileId = 0;
  std::string url;
  std::uint64_t startByte = 0;
  std::uint64_t endByte = 0;
  std::uint64_t chunkIndex = 0;
  std::uint64_t fileSize = 0;  // the probed size, which every answer's Content-Range total must give
  Validators validators;       // the probed version, which every answer must be of
  std::shared_ptr<const rt::HttpSettings> settings;
  std::string authToken;
  std::byte* destination = nullptr;    // inside the file's RAM buffer; not owned
  ChunkEventBus* eventBus = nullptr;   // not owned; null: nothing is broadcast
  CompletionChannel::Handle completionChannel;
};
using TaskChannel = rt::BoundedChannel<ChunkDownloadTask>;

// A complete chunk, sent by value to every consumer. The bytes stay in the
// RAM buffer, which outlives every consumer's waitAll.
struct ChunkCompleteMessage {
  std::int32_t fileId = 0;
  const std::byte* data = nullptr;
  std::uint64_t offset = 0;  // absolute offset of the chunk in the file
  std::uint64_t length = 0;
};
using ChunkChannel = rt::BoundedChannel<ChunkCompleteMessage>;

using SignalChannel = rt::BoundedChannel<bool>;

struct ActiveConsumer {
  std::string name;
  std::shared_ptr<IChunkConsumer> consumer;
};

inline constexpr std::size_t kChannelCapacity = 100;

// Runs `writeLine`, which writes one line of output: a line that cannot be
// formatted or written is lost, and no work fails for it. A fatal error
// still leaves.
template <class WriteLine>
void lineOrNothing(WriteLine&& writeLine) {
  try {
    writeLine();
  } catch (...) {
    if (isFatal(std::current_exception())) throw;
  }
}

// Info-level line; never raises an ordinary error.
template <class... Args>
void safeLog(std::string_view fmt, const Args&... args) {
  lineOrNothing([&] { rt::log::line(rt::log::Level::Info, fmt, args...); });
}

// Error-level line; never raises an ordinary error.
template <class... Args>
void safeLogError(std::string_view fmt, const Args&... args) {
  lineOrNothing([&] { rt::log::line(rt::log::Level::Error, fmt, args...); });
}

}  // namespace tavro
