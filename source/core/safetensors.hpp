#pragma once
// The one check of a safetensors header: the downloader and the GPU loader
// both go through it, so a file either has all its rows or none.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// The safetensors reference reader refuses longer headers; a larger length
// prefix is hostile or corrupt, and nothing is allocated for it.
inline constexpr std::uint64_t kMaxHeaderSize = 100'000'000;

// One tensor entry of a safetensors header.
struct TensorInfo {
  std::string name;
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::vector<std::uint64_t> data_offsets;  // [begin, end) within the data region
};

// The tensor entries of a header whose data region holds `dataSize` bytes,
// in the JSON reader's member order ("__metadata__" is passed over, whatever
// it holds). Raises tavro::Error naming the first thing wrong: not a JSON
// object, an entry without a string "dtype", a "shape" of non-negative
// integers or a "data_offsets" pair begin <= end <= dataSize, a byte-sized
// dtype whose bytes differ from its shape's, or tensors that, ordered by their
// begin, do not cover [0, dataSize) exactly (a gap, an overlap, or an end
// short of the region; no tensor at all fits only an empty region).
std::vector<TensorInfo> parseSafetensorsHeader(std::string_view headerJson, std::uint64_t dataSize);

}  // namespace tavro
