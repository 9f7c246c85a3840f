// The device stand-in: our own libcudart.so.12 for machines without a GPU.
// "Device" memory is host RAM, so a device address can be read directly; each
// stream copies on its own thread so queries really answer "not ready"; and
// chosen calls fail on request (see cudart_sim.h).
#include "cudart_sim.h"

#include "ffi/cuda.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>

namespace {

// Runtime codes, as the real runtime numbers them.
constexpr int kSuccess = 0;
constexpr int kInvalidValue = 1;
constexpr int kOutOfMemory = 2;
constexpr int kInvalidMemcpyDirection = 21;
constexpr int kInvalidDevice = 101;
constexpr int kInvalidResourceHandle = 400;
constexpr int kNotReady = 600;
constexpr int kIllegalAddress = 700;
constexpr int kHostMemoryAlreadyRegistered = 712;
constexpr int kHostMemoryNotRegistered = 713;

enum Entry : std::size_t {
  kSetDevice, kMalloc, kFree, kStreamCreate, kStreamDestroy, kStreamQuery, kHostRegister,
  kHostUnregister, kMemcpyAsync, kGetErrorString, kCuMemAlloc, kCuMemFree, kEntryCount
};
constexpr std::array<std::string_view, kEntryCount> kEntryNames = {
    "cudaSetDevice", "cudaMalloc", "cudaFree", "cudaStreamCreate", "cudaStreamDestroy",
    "cudaStreamQuery", "cudaHostRegister", "cudaHostUnregister", "cudaMemcpyAsync",
    "cudaGetErrorString", "cuMemAlloc", "cuMemFree"};

std::atomic<unsigned long long> g_calls[kEntryCount];
std::atomic<unsigned long long> g_successes[kEntryCount];
std::atomic<unsigned long long> g_unregisteredCopies{0};

// Set once a copy hit an illegal address (or a query was forced to say so).
// As on a real device the context is then lost: every later call answers 700
// until the process ends. Releases still give back the stand-in's host memory,
// threads and ranges, so a test process does not leak them.
std::atomic<bool> g_deviceLost{false};

int loseDevice() {
  g_deviceLost.store(true);
  return kIllegalAddress;
}
bool deviceLost() { return g_deviceLost.load(); }

// The allowance N of `entry` in TAVRO_SIM_FAIL, or -1 when it is not listed.
long long failAllowance(Entry entry) {
  const char* list = std::getenv("TAVRO_SIM_FAIL");
  if (list == nullptr) return -1;
  std::string_view rest(list);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    const std::size_t colon = item.find(':');
    if (item.substr(0, colon) != kEntryNames[entry]) continue;
    if (colon == std::string_view::npos) return 0;
    return std::strtoll(std::string(item.substr(colon + 1)).c_str(), nullptr, 10);
  }
  return -1;
}

// One call of an entry point: counts it and decides a forced failure. A
// listed entry reserves its success slot up front so that concurrent callers
// cannot overshoot the allowance; a call that then fails gives it back.
class Call {
 public:
  explicit Call(Entry entry) : entry_(entry) {
    g_calls[entry].fetch_add(1);
    const long long allowance = failAllowance(entry);
    if (allowance < 0) return;
    reserved_ = true;
    auto& successes = g_successes[entry];
    unsigned long long seen = successes.load();
    do {
      if (static_cast<long long>(seen) >= allowance) {
        admitted_ = false;
        reserved_ = false;
        return;
      }
    } while (!successes.compare_exchange_weak(seen, seen + 1));
  }
  bool admitted() const { return admitted_; }
  int finish(int rc) {
    if (rc == kSuccess && !reserved_) g_successes[entry_].fetch_add(1);
    if (rc != kSuccess && reserved_) g_successes[entry_].fetch_sub(1);
    return rc;
  }

 private:
  Entry entry_;
  bool admitted_ = true;
  bool reserved_ = false;
};

// ---- device memory ------------------------------------------------------

using Ranges = std::map<std::uintptr_t, std::size_t>;  // start -> length

// The device's state. Never destroyed: stream threads may still run while the
// process exits.
struct Device {
  // Copies hold this shared while they check and write their destination;
  // a release holds it exclusively, so it waits for copies in flight, much as
  // the real runtime synchronises the device in cudaFree.
  std::shared_mutex memoryMutex;
  Ranges allocations;
  std::size_t liveBytes = 0;

  std::mutex registeredMutex;
  Ranges registered;
};

Device& device() {
  static Device* const instance = new Device;
  return *instance;
}

// The range [start, start + length) lies inside one entry of `ranges`.
bool insideOne(const Ranges& ranges, std::uintptr_t start,
               std::size_t length) {
  auto it = ranges.upper_bound(start);
  if (it == ranges.begin()) return false;
  --it;
  return start - it->first <= it->second && length <= it->second - (start - it->first);
}

std::size_t physicalBytes() {
  static const std::size_t bytes = static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES)) *
                                   static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

int allocate(void** devPtr, std::size_t size) {
  // A request no machine here could hold fails like an exhausted device,
  // without asking malloc (which a sanitizer would turn into an abort).
  if (size > physicalBytes()) return kOutOfMemory;
  void* block = nullptr;
  if (posix_memalign(&block, 256, size) != 0) return kOutOfMemory;
  // Huge pages make the first touch of a large block an order cheaper.
  constexpr std::size_t kHugeBlock = std::size_t{2} << 20;
  if (size >= kHugeBlock) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (base + page - 1) & ~(page - 1);
    const std::uintptr_t last = (base + size) & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  {
    std::unique_lock lock(device().memoryMutex);
    device().allocations.emplace(reinterpret_cast<std::uintptr_t>(block), size);
    device().liveBytes += size;
  }
  *devPtr = block;
  return kSuccess;
}

int release(void* devPtr) {
  {
    Device& dev = device();
    std::unique_lock lock(dev.memoryMutex);
    auto it = dev.allocations.find(reinterpret_cast<std::uintptr_t>(devPtr));
    if (it == dev.allocations.end()) return kInvalidValue;
    dev.liveBytes -= it->second;
    dev.allocations.erase(it);
  }
  std::free(devPtr);
  return kSuccess;
}

// ---- copies ---------------------------------------------------------------

struct Copy {
  void* dst;
  const void* src;
  std::size_t count;
  std::chrono::microseconds delay;
};

int performCopy(const Copy& copy) {
  if (copy.delay.count() > 0) std::this_thread::sleep_for(copy.delay);
  Device& dev = device();
  {
    std::lock_guard lock(dev.registeredMutex);
    if (!insideOne(dev.registered, reinterpret_cast<std::uintptr_t>(copy.src), copy.count)) {
      g_unregisteredCopies.fetch_add(1);
    }
  }
  std::shared_lock lock(dev.memoryMutex);
  if (!insideOne(dev.allocations, reinterpret_cast<std::uintptr_t>(copy.dst), copy.count)) {
    return loseDevice();
  }
  std::memcpy(copy.dst, copy.src, copy.count);
  return kSuccess;
}

std::chrono::microseconds copyDelay() {
  const char* text = std::getenv("TAVRO_SIM_COPY_DELAY_US");
  const long long us = text != nullptr ? std::strtoll(text, nullptr, 10) : 0;
  return std::chrono::microseconds(us > 0 ? us : 0);
}

}  // namespace

// A stream: a queue of copies worked off in order by the stream's own thread.
struct tavro_cuda_stream {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Copy> queue;  // the front copy stays queued while it runs
  int error = kSuccess;    // first failed copy since the last query
  bool closing = false;
  std::thread worker;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return closing || !queue.empty(); });
      if (queue.empty()) return;
      const Copy copy = queue.front();
      lock.unlock();
      const int rc = performCopy(copy);
      lock.lock();
      queue.pop_front();
      if (rc != kSuccess && error == kSuccess) error = rc;
    }
  }

  // Like the real runtime, work queued before the destroy still runs.
  void close() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    wake.notify_one();
    worker.join();
  }
};

namespace {

struct Streams {
  std::mutex mutex;
  std::map<cudaStream_t, std::shared_ptr<tavro_cuda_stream>> live;
};

Streams& streams() {
  static Streams* const instance = new Streams;
  return *instance;
}

std::shared_ptr<tavro_cuda_stream> findStream(cudaStream_t stream) {
  std::lock_guard lock(streams().mutex);
  auto it = streams().live.find(stream);
  return it == streams().live.end() ? nullptr : it->second;
}

const std::atomic<unsigned long long>* counterOf(
    const std::atomic<unsigned long long> (&counters)[kEntryCount], const char* name) {
  if (name == nullptr) return nullptr;
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    if (kEntryNames[i] == name) return &counters[i];
  }
  return nullptr;
}

const char* errorText(int code) {
  switch (code) {
    case 0: return "no error";
    case 1: return "invalid argument";
    case 2: return "out of memory";
    case 3: return "initialization error";
    case 17: return "invalid device pointer";
    case 21: return "invalid copy direction for memcpy";
    case 100: return "no CUDA-capable device is detected";
    case 101: return "invalid device ordinal";
    case 400: return "invalid resource handle";
    case 600: return "device not ready";
    case 700: return "an illegal memory access was encountered";
    case 712: return "part or all of the requested memory range is already mapped";
    case 713: return "pointer does not correspond to a registered memory region";
    case 999: return "unknown error";
    default: return "unrecognized error code";
  }
}

}  // namespace

extern "C" {

TAVRO_EXPORT cudaError_t cudaSetDevice(int device) {
  Call call(kSetDevice);
  if (!call.admitted()) return kInvalidDevice;
  if (deviceLost()) return call.finish(kIllegalAddress);
  return call.finish(device == 0 ? kSuccess : kInvalidDevice);
}

TAVRO_EXPORT cudaError_t cudaMalloc(void** devPtr, std::size_t size) {
  Call call(kMalloc);
  if (!call.admitted()) return kOutOfMemory;
  if (deviceLost()) return call.finish(kIllegalAddress);
  if (devPtr == nullptr) return call.finish(kInvalidValue);
  if (size == 0) {
    *devPtr = nullptr;
    return call.finish(kSuccess);
  }
  return call.finish(allocate(devPtr, size));
}

TAVRO_EXPORT cudaError_t cudaFree(void* devPtr) {
  Call call(kFree);
  if (!call.admitted()) return kInvalidValue;
  const int rc = devPtr == nullptr ? kSuccess : release(devPtr);
  return call.finish(deviceLost() ? kIllegalAddress : rc);
}

TAVRO_EXPORT int cuMemAlloc(void** devPtr, std::size_t size) {
  Call call(kCuMemAlloc);
  if (!call.admitted()) return kInvalidValue;
  if (deviceLost()) return call.finish(kIllegalAddress);
  // The driver, unlike the runtime, refuses an empty allocation.
  if (devPtr == nullptr || size == 0) return call.finish(kInvalidValue);
  return call.finish(allocate(devPtr, size));
}

TAVRO_EXPORT int cuMemFree(void* devPtr) {
  Call call(kCuMemFree);
  if (!call.admitted()) return kInvalidValue;
  const int rc = devPtr == nullptr ? kSuccess : release(devPtr);
  return call.finish(deviceLost() ? kIllegalAddress : rc);
}

TAVRO_EXPORT cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  Call call(kStreamCreate);
  if (!call.admitted()) return kInvalidValue;
  if (deviceLost()) return call.finish(kIllegalAddress);
  if (stream == nullptr) return call.finish(kInvalidValue);
  auto created = std::make_shared<tavro_cuda_stream>();
  try {
    created->worker = std::thread([raw = created.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return call.finish(kOutOfMemory);
  }
  {
    std::lock_guard lock(streams().mutex);
    streams().live.emplace(created.get(), created);
  }
  *stream = created.get();
  return call.finish(kSuccess);
}

TAVRO_EXPORT cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  Call call(kStreamDestroy);
  if (!call.admitted()) return kInvalidValue;
  std::shared_ptr<tavro_cuda_stream> found;
  {
    std::lock_guard lock(streams().mutex);
    auto it = streams().live.find(stream);
    if (it == streams().live.end()) return call.finish(kInvalidResourceHandle);
    found = std::move(it->second);
    streams().live.erase(it);
  }
  found->close();
  return call.finish(deviceLost() ? kIllegalAddress : kSuccess);
}

TAVRO_EXPORT cudaError_t cudaStreamQuery(cudaStream_t stream) {
  Call call(kStreamQuery);
  if (!call.admitted()) return loseDevice();
  if (deviceLost()) return call.finish(kIllegalAddress);
  if (stream == nullptr) return call.finish(kSuccess);  // the default stream is synchronous here
  auto found = findStream(stream);
  if (found == nullptr) return call.finish(kInvalidResourceHandle);
  std::lock_guard lock(found->mutex);
  if (found->error != kSuccess) {
    const int error = found->error;
    found->error = kSuccess;
    return call.finish(error);
  }
  return call.finish(found->queue.empty() ? kSuccess : kNotReady);
}

TAVRO_EXPORT cudaError_t cudaHostRegister(void* ptr, std::size_t size, unsigned int /*flags*/) {
  Call call(kHostRegister);
  if (!call.admitted()) return kInvalidValue;
  if (deviceLost()) return call.finish(kIllegalAddress);
  const auto start = reinterpret_cast<std::uintptr_t>(ptr);
  if (ptr == nullptr || size == 0 || start + size < start) return call.finish(kInvalidValue);
  Ranges& registered = device().registered;
  std::lock_guard lock(device().registeredMutex);
  auto next = registered.lower_bound(start);
  const bool overlapsNext = next != registered.end() && next->first < start + size;
  const bool overlapsPrevious =
      next != registered.begin() && std::prev(next)->first + std::prev(next)->second > start;
  if (overlapsNext || overlapsPrevious) return call.finish(kHostMemoryAlreadyRegistered);
  registered.emplace(start, size);
  return call.finish(kSuccess);
}

TAVRO_EXPORT cudaError_t cudaHostUnregister(void* ptr) {
  Call call(kHostUnregister);
  if (!call.admitted()) return kInvalidValue;
  std::lock_guard lock(device().registeredMutex);
  const bool erased = device().registered.erase(reinterpret_cast<std::uintptr_t>(ptr)) == 1;
  if (deviceLost()) return call.finish(kIllegalAddress);
  return call.finish(erased ? kSuccess : kHostMemoryNotRegistered);
}

TAVRO_EXPORT cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, int kind,
                                         cudaStream_t stream) {
  Call call(kMemcpyAsync);
  if (!call.admitted()) return kInvalidValue;
  if (deviceLost()) return call.finish(kIllegalAddress);
  // Only host-to-device copies exist in this system.
  if (kind != tavro::cuda::kMemcpyHostToDevice) return call.finish(kInvalidMemcpyDirection);
  if (count == 0) return call.finish(kSuccess);
  if (dst == nullptr || src == nullptr) return call.finish(kInvalidValue);
  const Copy copy{dst, src, count, copyDelay()};
  if (stream == nullptr) return call.finish(performCopy(copy));
  auto found = findStream(stream);
  if (found == nullptr) return call.finish(kInvalidResourceHandle);
  {
    std::lock_guard lock(found->mutex);
    found->queue.push_back(copy);
  }
  found->wake.notify_one();
  return call.finish(kSuccess);
}

TAVRO_EXPORT const char* cudaGetErrorString(cudaError_t error) {
  // Never fails, so never forced to.
  g_calls[kGetErrorString].fetch_add(1);
  g_successes[kGetErrorString].fetch_add(1);
  return errorText(error);
}

// ---- introspection ----------------------------------------------------------

TAVRO_EXPORT size_t tavrosim_live_allocations(void) {
  std::shared_lock lock(device().memoryMutex);
  return device().allocations.size();
}

TAVRO_EXPORT size_t tavrosim_live_bytes(void) {
  std::shared_lock lock(device().memoryMutex);
  return device().liveBytes;
}

TAVRO_EXPORT size_t tavrosim_registered_ranges(void) {
  std::lock_guard lock(device().registeredMutex);
  return device().registered.size();
}

TAVRO_EXPORT size_t tavrosim_live_streams(void) {
  std::lock_guard lock(streams().mutex);
  return streams().live.size();
}

TAVRO_EXPORT int tavrosim_is_device_range(const void* ptr, size_t size) {
  std::shared_lock lock(device().memoryMutex);
  return insideOne(device().allocations, reinterpret_cast<std::uintptr_t>(ptr), size) ? 1 : 0;
}

TAVRO_EXPORT unsigned long long tavrosim_call_count(const char* name) {
  const auto* counter = counterOf(g_calls, name);
  return counter != nullptr ? counter->load() : 0;
}

TAVRO_EXPORT unsigned long long tavrosim_success_count(const char* name) {
  const auto* counter = counterOf(g_successes, name);
  return counter != nullptr ? counter->load() : 0;
}

TAVRO_EXPORT unsigned long long tavrosim_unregistered_copies(void) {
  return g_unregisteredCopies.load();
}

TAVRO_EXPORT int tavrosim_sticky_error(void) { return deviceLost() ? kIllegalAddress : kSuccess; }

TAVRO_EXPORT void tavrosim_clear_sticky_error(void) { g_deviceLost.store(false); }

TAVRO_EXPORT void tavrosim_reset_counters(void) {
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    g_calls[i].store(0);
    g_successes[i].store(0);
  }
  g_unregisteredCopies.store(0);
}

}  // extern "C"
