#pragma once
// S3's error documents as S3 sends them, for the tests of refused requests.
#include <string>
#include <string_view>

namespace tavro::test {

// The XML declaration, the code and message, then `extra` (the elements a
// given error adds) and the request's ids.
inline std::string s3ErrorDocument(std::string_view code, std::string_view message, std::string_view extra = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) + "</Code><Message>" +
         std::string(message) + "</Message>" + std::string(extra) +
         "<RequestId>4442587FB7D0A2F9</RequestId><HostId>nwQ+/Ga5CXaFxfZMn2cdUHNMdJxv1Ik9Ab6N3Y2xTKyAfzJ9wgy4bBPc"
         "BTEVFlP9tInDthlwrtk=</HostId></Error>";
}

// The session token that the signature error below echoes.
inline constexpr std::string_view kEchoedSessionToken = "FwoGZXIvYXdzEXAMPLESESSIONTOKEN";

// A presigned GET refused for its signature: S3 echoes the key id, the
// string to sign and the canonical request, session token included.
inline std::string signatureDoesNotMatchDocument() {
  const std::string token(kEchoedSessionToken);
  return s3ErrorDocument(
      "SignatureDoesNotMatch",
      "The request signature we calculated does not match the signature you provided. Check your key and signing "
      "method.",
      "<AWSAccessKeyId>ASIAEXAMPLEKEYID</AWSAccessKeyId>"
      "<StringToSign>AWS4-HMAC-SHA256\n20240101T100000Z\n20240101/us-east-1/s3/aws4_request\n"
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08</StringToSign>"
      "<SignatureProvided>3f1c0bb9a1e5d2b8c7f6e5d4c3b2a1908f7e6d5c4b3a29180f7e6d5c4b3a2918</SignatureProvided>"
      "<StringToSignBytes>41 57 53 34 2d 48 4d 41 43</StringToSignBytes>"
      "<CanonicalRequest>GET\n/bucket/model.safetensors\nX-Amz-Algorithm=AWS4-HMAC-SHA256&amp;X-Amz-Credential="
      "ASIAEXAMPLEKEYID%2F20240101%2Fus-east-1%2Fs3%2Faws4_request&amp;X-Amz-Date=20240101T100000Z&amp;"
      "X-Amz-Expires=3600&amp;X-Amz-Security-Token=" +
          token +
          "&amp;X-Amz-SignedHeaders=host\nhost:127.0.0.1:9000\n\nhost\nUNSIGNED-PAYLOAD</CanonicalRequest>"
          "<CanonicalRequestBytes>47 45 54 0a 2f</CanonicalRequestBytes>");
}

}  // namespace tavro::test
