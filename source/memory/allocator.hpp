#pragma once
// The RAM buffers: one C-heap block per model file holding its data region.
#include <cstddef>
#include <cstdint>

namespace tavro {

// A new block of `size` bytes; raises tavro::Error "Failed to allocate raw
// memory." when the heap has none.
std::byte* allocateRawMemory(std::uint64_t size);

// Releases a block of allocateRawMemory; null does nothing.
void freeRawMemory(std::byte* buffer) noexcept;

}  // namespace tavro
