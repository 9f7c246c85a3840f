#pragma once
// The S3 model source: "s3://bucket/prefix" references, credentials and
// endpoint from the environment, SigV4 presigned URLs, and the resolver that
// lists the bucket once and returns the URLs of its ".safetensors" objects.
#include "net/refusal.hpp"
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
  std::string host;        // the authority: with the port when one is named
  std::string scheme;      // includes "://"
  std::string pathPrefix;  // the endpoint's own path (no trailing "/"), then "/bucket" in path style
  bool operator==(const S3Endpoint&) const = default;
};

// Query parameters; std::map orders keys by their bytes, which is the
// canonical order.
using S3QueryParams = std::map<std::string, std::string>;

// The domain of the regional endpoints: "<bucket>.s3.<region>" + this.
inline constexpr std::string_view kAwsDomainSuffix = ".amazonaws.com";

// Raises tavro::Error "Invalid S3 URL: must start with s3://",
// "Invalid S3 URL: missing bucket name" or, for a bucket holding anything but
// letters, digits, ".", "-" and "_", "Invalid S3 URL: bad bucket name".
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

// What the signature covers as the "host" header: the HTTP client's own Host
// header for the endpoint (rt::hostHeader), so that the two always agree.
std::string signedHost(const S3Endpoint& endpoint);

// What one ListObjectsV2 answer says: its object keys (XML entities and
// character references decoded), in order, and whether more pages follow.
struct ListingPage {
  std::vector<std::string> keys;
  bool truncated = false;
  std::string continuationToken;  // decoded; empty when the answer names none
};

// Scans the answer for "<Key>" ... "</Key>" (the text is not parsed as XML),
// "<IsTruncated>" and "<NextContinuationToken>". Raises tavro::Error for a
// malformed entity or character reference and for a key or token beyond the
// bounds below.
ListingPage parseListing(std::string_view xml);

// S3 allows keys of at most 1024 bytes; anything longer is not a real listing.
inline constexpr std::size_t kMaxS3KeyBytes = 1024;
// Real continuation tokens are a few hundred bytes; each goes into a request line.
inline constexpr std::size_t kMaxContinuationTokenBytes = 8192;
// Pages read of one listing: 100,000 objects at S3's 1000 keys per page, far
// more than any model prefix holds; a server that is never done cannot loop.
inline constexpr std::size_t kMaxListingPages = 100;

// The <Code> and <Message> of an S3 error answer: the document's root
// element must be <Error>. Their text is decoded and trimmed; a document cut
// short keeps the part it has, marked "...". Nothing else of it is taken: an
// answer to a bad signature echoes the request, session token included.
// Entities that a document type defines are never expanded. Anything else
// gives nothing.
RefusalReason s3ErrorOf(std::string_view body);

// One GET of a listing URL, answering the body of a 200 answer as text.
using FetchListObjects =
    std::function<rt::Task<std::string>(std::string url, std::shared_ptr<const rt::HttpSettings> settings)>;

rt::Task<std::string> defaultFetchListObjects(std::string url, std::shared_ptr<const rt::HttpSettings> settings);

// The URLs of the ".safetensors" objects under the reference's prefix, in
// listing order, following continuation tokens to the listing's end; raises
// tavro::Error when there are none or the listing fails.
rt::Task<std::vector<std::string>> resolveS3Url(std::string reference,
                                                std::shared_ptr<const rt::HttpSettings> settings);
rt::Task<std::vector<std::string>> resolveS3Url(std::string reference,
                                                std::shared_ptr<const rt::HttpSettings> settings,
                                                FetchListObjects fetch);

}  // namespace tavro
