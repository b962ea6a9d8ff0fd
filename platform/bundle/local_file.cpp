/*
 * Reads a whole regular file into a string under a byte limit. fstat rejects anything that is not
 * a regular file of at most limit bytes. The buffer starts one byte past the reported size, so a
 * file that grew since fstat shows as extra bytes.
 */
#include "platform/bundle/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kvr::platform {

std::optional<std::string> readLocalFile(const std::filesystem::path& path, std::size_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> content;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
      static_cast<std::size_t>(info.st_size) <= limit) {
    // The file may grow while it is read: one byte more than the limit tells.
    std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < bytes.size() && got <= limit) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      // A full buffer grows by doubling, but never past limit + 1. For example, with limit 10 and
      // a stat size of 4, the buffer starts at 5 and grows to 10, then to 11. An eleventh byte
      // ends the loop with got > limit, and no content is returned.
      if (got == bytes.size() && got <= limit) bytes.resize(std::min(limit + 1, bytes.size() * 2));
    }
    if (!failed && got <= limit) {
      bytes.resize(got);
      content = std::move(bytes);
    }
  }
  ::close(fd);
  return content;
}

}  // namespace kvr::platform
