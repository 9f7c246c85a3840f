#pragma once
// Files the library writes are opened without following a symbolic link at
// their last component: a link there means "could not open".
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

namespace tavro::rt {

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// errno of an open that found something other than a regular file (a FIFO,
// a device, a directory, a socket).
inline constexpr int kNotRegularFile = EINVAL;

// Opens `path` with the create/truncate meaning of the C `mode` ("w", "wb",
// "rb+", "a", ...; "wx": create, failing with EEXIST when any entry, a
// dangling link included, has the name) and the process's default permissions, never following a
// link at the last component and never blocking on what it opens: anything
// but a regular file is refused with errno kNotRegularFile (a directory may
// give EISDIR first). Returns null with errno set on failure.
UniqueFile openNoFollow(const std::string& path, const char* mode) noexcept;

}  // namespace tavro::rt
