/*
 * Computes SHA-256 digests and HMAC-SHA256 tags through OpenSSL's EVP interface. Each call fetches
 * its algorithm and creates its context afresh, and the deleters below free both however the
 * function leaves. Any OpenSSL failure, or a result whose length is not the 32 bytes of
 * Sha256Digest, becomes one Error. The string overloads forward to the byte overloads through
 * asBytes.
 */
#include "runtime/digest.hpp"

#include "runtime/errors.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace tavro::rt {

namespace {

// Deleters that let unique_ptr release each OpenSSL object on every exit path, the throws
// included.
struct MdFree {
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct MacFree {
  void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

// OpenSSL wants a valid pointer even for zero bytes.
const unsigned char* bytesOf(std::span<const std::byte> data) noexcept {
  // A static byte, so the returned pointer stays valid after the call; it is always passed with a
  // size of zero.
  static const unsigned char kNothing = 0;
  return data.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(data.data());
}

}  // namespace

Sha256Digest sha256(std::span<const std::byte> data) {
  const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Sha256Digest digest{};
  unsigned int length = 0;
  // The checks run left to right and stop at the first failure, so the context is never
  // initialised without an algorithm, and a final length other than the array's size also counts
  // as failure.
  if (!md || !ctx || EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytesOf(data), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
      length != digest.size()) {
    throw Error("SHA-256 digest failed");
  }
  return digest;
}

Sha256Digest sha256(std::string_view text) { return sha256(asBytes(text)); }

Sha256Digest hmacSha256(std::span<const std::byte> key, std::span<const std::byte> data) {
  const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) throw Error("HMAC-SHA256 failed");
  const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  // A mutable array because OSSL_PARAM_construct_utf8_string takes a non-const char*; the size 0
  // makes OpenSSL measure the string itself.
  char digestName[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  Sha256Digest digest{};
  std::size_t length = 0;
  // An empty key still gets a non-null pointer from bytesOf, and the final call is given the
  // digest's size as the room for its output.
  if (!ctx || EVP_MAC_init(ctx.get(), bytesOf(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytesOf(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &length, digest.size()) != 1 ||
      length != digest.size()) {
    throw Error("HMAC-SHA256 failed");
  }
  return digest;
}

Sha256Digest hmacSha256(std::span<const std::byte> key, std::string_view text) {
  return hmacSha256(key, asBytes(text));
}

}  // namespace tavro::rt
