/*
 * Renders a printf-like format string onto the end of an existing string, taking each conversion's
 * value from a span of tagged FormatArg values in order. Literal characters and %% are copied
 * through, while %d, %s, %X and %f or %.Nf each check the kind of their argument. A mismatch,
 * running out of arguments or arguments left over throws Error, and whatever was appended before
 * it stays in the string.
 */
#include "runtime/format.hpp"

#include "runtime/errors.hpp"

#include <charconv>
#include <cstdio>

namespace tavro::rt {

namespace {
void appendUnsigned(std::string& out, std::uint64_t value, int base, bool upper) {
  // Enough for any 64-bit value in base 10 (20 digits) or base 16 (16 digits); to_chars writes
  // lower-case letters, upper-cased here on request.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, base);
  for (char* c = digits; c != end; ++c) out.push_back(upper && *c >= 'a' ? static_cast<char>(*c - 'a' + 'A') : *c);
}

const FormatArg& nextArg(std::span<const FormatArg> args, std::size_t& index) {
  if (index >= args.size()) throw Error("format: too few arguments");
  return args[index++];
}
}  // namespace

void formatInto(std::string& out, std::string_view fmt, std::span<const FormatArg> args) {
  std::size_t argIndex = 0;
  for (std::size_t pos = 0; pos < fmt.size(); ++pos) {
    const char c = fmt[pos];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // A '%' as the last character has no conversion after it to read.
    if (pos + 1 >= fmt.size()) throw Error("format: dangling '%'");
    const char spec = fmt[++pos];
    if (spec == '%') {
      out.push_back('%');
      continue;
    }
    // Plain %f uses six decimals, as printf does.
    int precision = 6;
    char conversion = spec;
    if (spec == '.') {
      std::size_t end = pos + 1;
      while (end < fmt.size() && fmt[end] >= '0' && fmt[end] <= '9') ++end;
      // Needs at least one digit and then an 'f': "%.f" and "%.3d" are refused.
      if (end == pos + 1 || end >= fmt.size() || fmt[end] != 'f') throw Error("format: unsupported conversion");
      // For "%.2f" the digits run from pos + 1 to end, precision becomes 2 and pos lands on the
      // 'f', which the loop's increment steps past; a digit run too large for int leaves precision
      // at 6.
      std::from_chars(fmt.data() + pos + 1, fmt.data() + end, precision);
      pos = end;
      conversion = 'f';
    }
    const FormatArg& arg = nextArg(args, argIndex);
    using K = FormatArg::Kind;
    switch (conversion) {
      case 'd':
        if (arg.kind == K::Signed) {
          if (arg.i < 0) out.push_back('-');
          // Negating in unsigned arithmetic is defined even for the most negative int64, whose
          // magnitude 9223372036854775808 does not fit a signed value.
          appendUnsigned(out, arg.i < 0 ? 0 - static_cast<std::uint64_t>(arg.i) : static_cast<std::uint64_t>(arg.i), 10, false);
        } else if (arg.kind == K::Unsigned) {
          appendUnsigned(out, arg.u, 10, false);
        } else {
          throw Error("format: %d needs an integer");
        }
        break;
      case 's':
        if (arg.kind != K::Text) throw Error("format: %s needs a text");
        out.append(arg.s);
        break;
      case 'X':
        if (arg.kind == K::Address) {
          // %X takes an address or an unsigned integer, never a signed one.
          appendUnsigned(out, reinterpret_cast<std::uintptr_t>(arg.p), 16, true);
        } else if (arg.kind == K::Unsigned) {
          appendUnsigned(out, arg.u, 16, true);
        } else {
          throw Error("format: %X needs an address");
        }
        break;
      case 'f': {
        if (arg.kind != K::Double) throw Error("format: %f needs a double");
        char buffer[64];
        const int n = std::snprintf(buffer, sizeof buffer, "%.*f", precision, arg.d);
        if (n < 0) throw Error("format: cannot render a double");
        // snprintf returns the full length it needed; when that did not fit the 64 bytes, as with
        // a large value's many integer digits, the value is rendered again into a buffer of that
        // length plus the terminator.
        if (static_cast<std::size_t>(n) < sizeof buffer) {
          out.append(buffer, static_cast<std::size_t>(n));
        } else {
          std::string big(static_cast<std::size_t>(n) + 1, '\0');
          std::snprintf(big.data(), big.size(), "%.*f", precision, arg.d);
          out.append(big.data(), static_cast<std::size_t>(n));
        }
        break;
      }
      default:
        throw Error("format: unsupported conversion");
    }
  }
  // Checked only after the whole format, so the text is already appended when leftover arguments
  // raise.
  if (argIndex != args.size()) throw Error("format: too many arguments");
}

}  // namespace tavro::rt
