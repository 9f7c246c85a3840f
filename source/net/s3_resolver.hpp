#pragma once
// The S3 model source: "s3://bucket/prefix" references, credentials and
// endpoint from the environment, SigV4 presigned URLs, and the resolver that
// lists the bucket once and returns the URLs of its ".safetensors" objects.
#include "runtime/digest.hpp"
#include "runtime/event_loop.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

namespace rt {
struct HttpSettings;
}

// Read from the environment at every resolution. The secret key and the
// session token must never reach a log line, an error message or a file.
struct AWSCredentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;
  std::string region;
  std::string endpointUrl;  // empty: the regional AWS endpoint
  bool useVirtualAddressing = false;

  // Presigning needs both keys; otherwise URLs go out unsigned.
  bool canSign() const noexcept { return !accessKeyId.empty() && !secretAccessKey.empty(); }
};

struct S3URL {
  std::string bucket;  // never empty
  std::string prefix;  // verbatim, may be empty
  bool operator==(const S3URL&) const = default;
};

struct S3Endpoint {
  std::string host;        // with the port when one is named; the signed "host"
  std::string scheme;      // includes "://"
  std::string pathPrefix;  // "/bucket" in path style, empty in virtual-hosted style
  bool operator==(const S3Endpoint&) const = default;
};

// Query parameters; std::map orders keys by their bytes, which is the
// canonical order.
using S3QueryParams = std::map<std::string, std::string>;

// The domain of the regional endpoints: "<bucket>.s3.<region>" + this.
inline constexpr std::string_view kAwsDomainSuffix = ".amazonaws.com";

// Raises tavro::Error "Invalid S3 URL: must start with s3://" or
// "Invalid S3 URL: missing bucket name".
S3URL parseS3Url(std::string_view reference);

AWSCredentials getAWSCredentials();

S3Endpoint buildS3Endpoint(std::string_view bucket, const AWSCredentials& credentials);

// SigV4 URI encoding: unreserved bytes stay, every other byte is %XX.
std::string awsUriEncode(std::string_view text);

// The object's URL (the bucket's root for an empty key), presigned with SigV4
// query parameters when both keys are set, plain otherwise. The overload with
// `now` fixes the signing time; the other reads the system clock.
std::string generatePresignedUrl(std::string_view method, const S3Endpoint& endpoint, std::string_view key,
                                 const S3QueryParams& params, const AWSCredentials& credentials,
                                 std::int32_t expiresSeconds);
std::string generatePresignedUrl(std::string_view method, const S3Endpoint& endpoint, std::string_view key,
                                 const S3QueryParams& params, const AWSCredentials& credentials,
                                 std::int32_t expiresSeconds, std::chrono::system_clock::time_point now);

// SigV4 key derivation.
rt::Sha256Digest getSignatureKey(std::string_view secret, std::string_view dateStamp, std::string_view region,
                                 std::string_view service);

// Two lower-case hexadecimal digits per byte.
std::string toHexString(std::span<const std::byte> bytes);

// One GET of a listing URL, answering the body of a 200 answer as text.
using FetchListObjects =
    std::function<rt::Task<std::string>(std::string url, std::shared_ptr<const rt::HttpSettings> settings)>;

rt::Task<std::string> defaultFetchListObjects(std::string url, std::shared_ptr<const rt::HttpSettings> settings);

// The URLs of the ".safetensors" objects under the reference's prefix, in
// listing order; raises tavro::Error when there are none or the listing fails.
rt::Task<std::vector<std::string>> resolveS3Url(std::string reference,
                                                std::shared_ptr<const rt::HttpSettings> settings);
rt::Task<std::vector<std::string>> resolveS3Url(std::string reference,
                                                std::shared_ptr<const rt::HttpSettings> settings,
                                                FetchListObjects fetch);

}  // namespace tavro
