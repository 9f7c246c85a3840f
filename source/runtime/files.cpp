#include "runtime/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavro::rt {

namespace {
// The open(2) flags that the C library gives a fopen mode ('x': O_EXCL).
bool flagsOf(const char* mode, int& flags) {
  const bool plus = std::strchr(mode, '+') != nullptr;
  const int exclusive = std::strchr(mode, 'x') != nullptr ? O_EXCL : 0;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; return true;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | exclusive; return true;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND | exclusive; return true;
    default: return false;
  }
}

// 0 when `fd` is a regular file, now in blocking mode; else the errno to report.
int refusalOf(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return kNotRegularFile;
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return errno;
  return 0;
}
}  // namespace

UniqueFile openNoFollow(const std::string& path, const char* mode) noexcept {
  int flags = 0;
  if (!flagsOf(mode, flags)) {
    errno = EINVAL;
    return nullptr;
  }
  // Non-blocking, so that a FIFO without a reader cannot hold the caller;
  // only a regular file is kept.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    // ENXIO: a FIFO without a reader, or a device without a driver.
    if (errno == ENXIO) errno = kNotRegularFile;
    return nullptr;
  }
  const int refused = refusalOf(fd);
  if (refused != 0) {
    ::close(fd);
    errno = refused;
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return UniqueFile(file);
}

}  // namespace tavro::rt
