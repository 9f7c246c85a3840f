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
  enum class Kind { Signed, Unsigned, Double, Text, Address } kind = Kind::Signed;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view s;
  const void* p = nullptr;
};

template <class T>
FormatArg formatArg(const T& value) {
  using V = std::remove_cvref_t<T>;
  FormatArg arg{};
  if constexpr (std::is_integral_v<V> && std::is_signed_v<V> && !std::is_same_v<V, bool>) {
    arg.kind = FormatArg::Kind::Signed;
    arg.i = value;
  } else if constexpr (std::is_integral_v<V>) {
    arg.kind = FormatArg::Kind::Unsigned;
    arg.u = value;
  } else if constexpr (std::is_floating_point_v<V>) {
    arg.kind = FormatArg::Kind::Double;
    arg.d = static_cast<double>(value);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    arg.kind = FormatArg::Kind::Text;
    arg.s = std::string_view(value);
  } else if constexpr (std::is_pointer_v<V>) {
    arg.kind = FormatArg::Kind::Address;
    arg.p = static_cast<const void*>(value);
  } else {
    static_assert(sizeof(V) == 0, "no conversion for this argument type");
  }
  return arg;
}

// Appends `fmt` with its conversions (%d %s %X %.Nf %%) applied to `args`.
// On a conversion that does not fit its argument, or a wrong argument count,
// raises tavro::Error after appending the text before the conversion.
void formatInto(std::string& out, std::string_view fmt, std::span<const FormatArg> args);

}  // namespace tavro::rt
