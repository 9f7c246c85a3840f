// The "s3://bucket/prefix" reference as the S3 resolver reads it.
#include "fuzz_input.hpp"
#include "net/s3_resolver.hpp"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reference = fuzz::asText(data, size);
  S3URL parsed;
  try {
    parsed = parseS3Url(reference);
  } catch (const Error&) {
    return 0;
  }
  fuzz::require(!parsed.bucket.empty() && parsed.bucket.find('/') == std::string::npos);
  // Bucket and prefix are the reference's own bytes, nothing lost or added.
  const std::string whole = "s3://" + parsed.bucket;
  fuzz::require(reference == whole || reference == whole + "/" + parsed.prefix);
  return 0;
}
