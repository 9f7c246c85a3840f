#pragma once
// SHA-256 and HMAC-SHA256 over OpenSSL's EVP interface, for SigV4 signing.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace tavro::rt {

using Sha256Digest = std::array<std::byte, 32>;

Sha256Digest sha256(std::span<const std::byte> data);
Sha256Digest sha256(std::string_view text);

// Raises tavro::Error only when OpenSSL itself fails; the key never appears
// in the message.
Sha256Digest hmacSha256(std::span<const std::byte> key, std::span<const std::byte> data);
Sha256Digest hmacSha256(std::span<const std::byte> key, std::string_view text);

inline std::span<const std::byte> asBytes(std::string_view text) noexcept {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

}  // namespace tavro::rt
