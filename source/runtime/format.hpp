#pragma once
// A type-safe printf-style formatter: each argument keeps its type and every
// conversion checks the type it meets.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavro::rt {

struct FormatArg {
  enum class Kind { Signed, Unsigned, Double, Text, Address } kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view s;
  const void* p = nullptr;
};

template <class T>
FormatArg formatArg(const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return {.kind = FormatArg::Kind::Unsigned, .u = value};
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return {.kind = FormatArg::Kind::Signed, .i = value};
  } else if constexpr (std::is_integral_v<V>) {
    return {.kind = FormatArg::Kind::Unsigned, .u = value};
  } else if constexpr (std::is_floating_point_v<V>) {
    return {.kind = FormatArg::Kind::Double, .d = static_cast<double>(value)};
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return {.kind = FormatArg::Kind::Text, .s = std::string_view(value)};
  } else if constexpr (std::is_pointer_v<V>) {
    return {.kind = FormatArg::Kind::Address, .p = static_cast<const void*>(value)};
  } else {
    static_assert(sizeof(V) == 0, "no conversion for this argument type");
  }
}

// Appends `fmt` with its conversions (%d %s %X %.Nf %%) applied to `args`.
// On a conversion that does not fit its argument, or a wrong argument count,
// raises tavro::Error after appending the text before the conversion.
void formatInto(std::string& out, std::string_view fmt, std::span<const FormatArg> args);

}  // namespace tavro::rt
