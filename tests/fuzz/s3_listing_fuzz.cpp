// One S3 listing page as the resolver reads it (keys and continuation token,
// entities decoded), and the object and next-page URLs it builds from them.
#include "fuzz_input.hpp"
#include "net/s3_resolver.hpp"

#include <chrono>

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ListingPage page;
  try {
    page = parseListing(fuzz::asText(data, size));
  } catch (const Error&) {
    return 0;
  }
  fuzz::require(page.continuationToken.size() <= kMaxContinuationTokenBytes);
  const S3Endpoint endpoint{"127.0.0.1:9000", "http://", "/bucket"};
  // Keys unsigned (a page holds many; the path is encoded alike either way), the next page signed.
  const AWSCredentials anonymous{};
  const AWSCredentials credentials{"AKIDEXAMPLE", "secret", "", "us-east-1", "http://127.0.0.1:9000", false};
  const std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
  for (const std::string& key : page.keys) {
    fuzz::require(key.size() <= kMaxS3KeyBytes);
    fuzz::requireRequestTo(generatePresignedUrl("GET", endpoint, key, {}, anonymous, 3600, now), "127.0.0.1");
  }
  const S3QueryParams next{{"list-type", "2"}, {"continuation-token", page.continuationToken}};
  fuzz::requireRequestTo(generatePresignedUrl("GET", endpoint, "", next, credentials, 3600, now), "127.0.0.1");
  return 0;
}
