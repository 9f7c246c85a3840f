#pragma once
// Files the library writes are opened without following a symbolic link at
// their last component: a link there means "could not open".
#include <cstdio>
#include <memory>
#include <string>

namespace tavro::rt {

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` with the create/truncate meaning of the C `mode` ("w", "wb",
// "rb+", "a", ...) and the process's default permissions, never following a
// link at the last component. Returns null with errno set on failure.
UniqueFile openNoFollow(const std::string& path, const char* mode) noexcept;

}  // namespace tavro::rt
