#pragma once
// The probes of a model file: its header length, total size and final URL,
// then its JSON header text.
#include "core/types.hpp"
#include "runtime/http_client.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro {

// Ranged GET of bytes 0-7, following at most one redirect (302/307).
// Raises tavro::Error (or the client's error) for a file that cannot be used.
rt::Task<FileInfo> fetchFileInfo(rt::HttpClient& client, std::int32_t fileId, std::string url,
                                 std::string authToken);

// Ranged GET of the header bytes 8 .. headerSize + 7.
rt::Task<std::string> fetchHeader(rt::HttpClient& client, std::string url, std::uint64_t headerSize,
                                  std::string authToken);

// An unsigned decimal that takes the whole text; raises otherwise.
std::uint64_t parseDecimal(std::string_view text);

// The URL cut before its first "?": what log lines may show of a URL, since
// presigned queries carry credentials and signatures.
std::string_view withoutQuery(std::string_view url);

}  // namespace tavro
