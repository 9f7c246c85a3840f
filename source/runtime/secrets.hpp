#pragma once
// The running call's secrets, and the one rule that keeps them out of every
// line the library writes, whatever text carries them: a server's words, a
// URL, the message of an error from a dependency.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::rt {

// A value shorter than this is not registered: masking it would mask
// ordinary words.
inline constexpr std::size_t kMinSecretBytes = 8;
// What a line shows where a secret stood.
inline constexpr std::string_view kRedacted = "[redacted]";

// Registers a call's secrets for the scope's life (empty and short values are
// skipped), each as sent and percent-encoded; the set before it comes back at
// its end. Scopes nest (a test may open one inside a call), never interleave.
class SecretScope {
 public:
  explicit SecretScope(std::initializer_list<std::string_view> secrets);
  ~SecretScope();
  SecretScope(const SecretScope&) = delete;
  SecretScope& operator=(const SecretScope&) = delete;

 private:
  std::shared_ptr<const std::vector<std::string>> previous_;
};

// Replaces with kRedacted, in place: every registered secret in any of its
// forms; in any text, the value of an X-Amz-Signature, X-Amz-Security-Token or
// X-Amz-Credential query parameter ("=" or "%3D") and the token after
// "Authorization: Bearer ". Matches that overlap or touch become one mark;
// a text without any is left byte for byte.
void maskSecrets(std::string& text);
std::string masked(std::string_view text);

}  // namespace tavro::rt
