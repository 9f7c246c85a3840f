// The one check of a safetensors header, which decides the rows of a file in
// the downloader and the GPU loader. Input: the data region's size (8 bytes,
// little-endian), then the header text.
#include "core/safetensors.hpp"
#include "fuzz_input.hpp"
#include "runtime/json.hpp"

#include <algorithm>
#include <utility>
#include <vector>

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t dataSize = 0;
  for (std::size_t i = 8; i-- > 0;) dataSize = (dataSize << 8) | data[i];
  const std::string_view header = fuzz::asText(data + 8, size - 8);
  std::vector<TensorInfo> tensors;
  try {
    tensors = parseSafetensorsHeader(header, dataSize);
  } catch (const Error&) {
    return 0;
  }
  // One row per member but "__metadata__", each inside the data region.
  const boost::json::value document = rt::parseJson(header);
  const boost::json::object& members = document.as_object();
  fuzz::require(tensors.size() == members.size() - (members.contains("__metadata__") ? 1 : 0));
  for (const TensorInfo& tensor : tensors) {
    fuzz::require(tensor.name != "__metadata__" && tensor.data_offsets.size() == 2);
    fuzz::require(tensor.data_offsets[0] <= tensor.data_offsets[1] && tensor.data_offsets[1] <= dataSize);
    for (const std::int64_t dim : tensor.shape) fuzz::require(dim >= 0);
  }
  // Ordered by begin, the tensors tile [0, dataSize): each begins where the
  // one before ends, and the last ends at the region's end.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const TensorInfo& tensor : tensors) spans.emplace_back(tensor.data_offsets[0], tensor.data_offsets[1]);
  std::sort(spans.begin(), spans.end());
  std::uint64_t end = 0;
  for (const auto& [first, last] : spans) {
    fuzz::require(first == end);
    end = last;
  }
  fuzz::require(end == dataSize);
  return 0;
}
