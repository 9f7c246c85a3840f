#include "memory/allocator.hpp"

#include "core/types.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace tavro {

namespace {
// Huge pages make first-touch faults of multi-GiB buffers far cheaper; the
// page-aligned interior is advised, the block stays an ordinary malloc block.
void adviseHugePages(std::byte* block, std::uint64_t size) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
}  // namespace

std::byte* allocateRawMemory(std::uint64_t size) {
  if (size > SIZE_MAX) throw Error("Failed to allocate raw memory.");
  auto* block = static_cast<std::byte*>(std::malloc(static_cast<std::size_t>(size)));
  if (block == nullptr) throw Error("Failed to allocate raw memory.");
  adviseHugePages(block, size);
  safeLog("Allocated %d bytes of raw memory at %X", size, static_cast<const void*>(block));
  return block;
}

void freeRawMemory(std::byte* buffer) noexcept { std::free(buffer); }

}  // namespace tavro
