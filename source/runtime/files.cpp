#include "runtime/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavro::rt {

namespace {
// The open(2) flags that the C library gives a fopen mode.
bool flagsOf(const char* mode, int& flags) {
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; return true;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; return true;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; return true;
    default: return false;
  }
}
}  // namespace

UniqueFile openNoFollow(const std::string& path, const char* mode) noexcept {
  int flags = 0;
  if (!flagsOf(mode, flags)) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return UniqueFile(file);
}

}  // namespace tavro::rt
