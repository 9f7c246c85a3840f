#include "core/safetensors.hpp"

#include "runtime/errors.hpp"
#include "runtime/json.hpp"
#include "runtime/url_text.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace tavro {

namespace json = boost::json;

namespace {

// The byte-sized element types of the format and their sizes; other types
// (sub-byte floats and any later addition) are not size-checked.
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 15> kElementSizes{{
    {"BOOL", 1}, {"U8", 1}, {"I8", 1}, {"F8_E4M3", 1}, {"F8_E5M2", 1},
    {"I16", 2}, {"U16", 2}, {"F16", 2}, {"BF16", 2},
    {"I32", 4}, {"U32", 4}, {"F32", 4},
    {"I64", 8}, {"U64", 8}, {"F64", 8},
}};

std::optional<std::uint64_t> elementSize(std::string_view dtype) {
  for (const auto& [name, size] : kElementSizes) {
    if (name == dtype) return size;
  }
  return std::nullopt;
}

[[noreturn]] void reject(std::string_view tensor, const std::string& what) {
  throw Error("tensor \"" + rt::excerpt(tensor) + "\": " + what);
}

const json::value& member(const json::object& entry, std::string_view tensor, std::string_view field) {
  const json::value* value = entry.if_contains(field);
  if (value == nullptr) reject(tensor, "missing \"" + std::string(field) + "\"");
  return *value;
}

const json::array& arrayMember(const json::object& entry, std::string_view tensor, std::string_view field) {
  const json::value& value = member(entry, tensor, field);
  if (!value.is_array()) reject(tensor, "\"" + std::string(field) + "\" is not an array");
  return value.get_array();
}

// Only integers written as such: Boost.JSON reads 2.0 and 1e3 as double and
// 2^63 .. 2^64-1 as uint64, which no dimension may be.
std::vector<std::int64_t> readShape(const json::object& entry, std::string_view tensor) {
  const json::array& shape = arrayMember(entry, tensor, "shape");
  std::vector<std::int64_t> dims;
  dims.reserve(shape.size());
  for (const json::value& dim : shape) {
    if (!dim.is_int64() || dim.get_int64() < 0) {
      reject(tensor, "\"shape\" holds a value that is not a non-negative integer");
    }
    dims.push_back(dim.get_int64());
  }
  return dims;
}

std::uint64_t readOffset(const json::value& value, std::string_view tensor) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  reject(tensor, "\"data_offsets\" holds a value that is not a non-negative integer");
}

std::vector<std::uint64_t> readOffsets(const json::object& entry, std::string_view tensor, std::uint64_t dataSize) {
  const json::array& offsets = arrayMember(entry, tensor, "data_offsets");
  if (offsets.size() != 2) reject(tensor, "\"data_offsets\" does not hold exactly two values");
  const std::uint64_t begin = readOffset(offsets[0], tensor);
  const std::uint64_t end = readOffset(offsets[1], tensor);
  if (begin > end) {
    reject(tensor, "\"data_offsets\" [" + std::to_string(begin) + ", " + std::to_string(end) + "] are reversed");
  }
  if (end > dataSize) {
    reject(tensor, "\"data_offsets\" end " + std::to_string(end) + " lies beyond the data region of " +
                       std::to_string(dataSize) + " bytes");
  }
  return {begin, end};
}

// The shape's byte count; none when it does not fit 64 bits.
std::optional<std::uint64_t> byteCount(const std::vector<std::int64_t>& shape, std::uint64_t elementBytes) {
  // A zero anywhere makes the product 0, however large the dimensions before it.
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
  std::uint64_t bytes = elementBytes;
  for (const std::int64_t dim : shape) {
    if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(dim), &bytes)) return std::nullopt;
  }
  return bytes;
}

// Only the known dtypes reach the message below, so it shows the dtype as is.
void checkSize(const TensorInfo& tensor) {
  const auto elementBytes = elementSize(tensor.dtype);
  if (!elementBytes) return;
  const std::uint64_t span = tensor.data_offsets[1] - tensor.data_offsets[0];
  const auto expected = byteCount(tensor.shape, *elementBytes);
  if (!expected) reject(tensor.name, "the shape's byte count does not fit 64 bits");
  if (*expected != span) {
    reject(tensor.name, "holds " + std::to_string(span) + " bytes, but its dtype " + tensor.dtype +
                            " and shape need " + std::to_string(*expected));
  }
}

TensorInfo readTensor(std::string_view name, const json::value& value, std::uint64_t dataSize) {
  if (!value.is_object()) reject(name, "entry is not an object");
  const json::object& entry = value.get_object();
  TensorInfo tensor;
  tensor.name = name;
  const json::value& dtype = member(entry, name, "dtype");
  if (!dtype.is_string()) reject(name, "\"dtype\" is not a string");
  tensor.dtype.assign(dtype.get_string().data(), dtype.get_string().size());
  tensor.shape = readShape(entry, name);
  tensor.data_offsets = readOffsets(entry, name, dataSize);
  checkSize(tensor);
  return tensor;
}

// As the format's reference reader requires: ordered by where they begin, the
// tensors tile the data region, so the header alone decides its size and no
// byte of it is unaccounted for (nor claimed twice).
void checkCoverage(const std::vector<TensorInfo>& tensors, std::uint64_t dataSize) {
  std::vector<const TensorInfo*> byBegin;
  byBegin.reserve(tensors.size());
  for (const TensorInfo& tensor : tensors) byBegin.push_back(&tensor);
  // Zero-length tensors sort before a tensor that begins where they do; equal
  // pairs keep member order, so a repeated range names its second holder.
  std::stable_sort(byBegin.begin(), byBegin.end(), [](const TensorInfo* a, const TensorInfo* b) {
    return a->data_offsets < b->data_offsets;
  });
  std::uint64_t covered = 0;
  for (const TensorInfo* tensor : byBegin) {
    const std::uint64_t begin = tensor->data_offsets[0];
    if (begin > covered) {
      reject(tensor->name, "begins at " + std::to_string(begin) + ", but the tensors before it end at " +
                               std::to_string(covered));
    }
    if (begin < covered) {
      reject(tensor->name, "begins at " + std::to_string(begin) + ", inside the tensor before it, which ends at " +
                               std::to_string(covered));
    }
    covered = tensor->data_offsets[1];
  }
  if (covered != dataSize) {
    throw Error("the tensors end at " + std::to_string(covered) + ", but the data region holds " +
                std::to_string(dataSize) + " bytes");
  }
}

}  // namespace

std::vector<TensorInfo> parseSafetensorsHeader(std::string_view headerJson, std::uint64_t dataSize) {
  const json::value header = rt::parseJson(headerJson);
  if (!header.is_object()) throw Error("the header is not a JSON object");
  std::vector<TensorInfo> tensors;
  tensors.reserve(header.get_object().size());
  for (const json::key_value_pair& entry : header.get_object()) {
    if (entry.key() == "__metadata__") continue;
    tensors.push_back(readTensor(entry.key(), entry.value(), dataSize));
  }
  checkCoverage(tensors, dataSize);
  return tensors;
}

}  // namespace tavro
