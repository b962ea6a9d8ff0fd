/*
 * Opens a path for reading without waiting on a FIFO and, unless allowed, without following a
 * final link, then checks through fstat on the open descriptor that it is a regular file within
 * the size limit. The content is then read in 16 KiB chunks until end of file, and anything past
 * the limit is refused. readUserFile chains the two and closes the descriptor however the read
 * ends. Every function clears the error first and reports failure through it.
 */
#include "platform/userfile/user_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kvr::platform {

int openUserFile(const std::string& path, const UserFileRules& rules, std::error_code& error) {
  error.clear();
  // An embedded NUL would cut the path short at c_str(), so such a path is refused before any
  // open, like an empty one.
  if (path.empty() || path.find('\0') != std::string::npos) {
    error = std::make_error_code(std::errc::invalid_argument);
    return -1;
  }
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer (and
  // is then refused by its type); it does nothing to a regular file's reads.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (rules.followLinks ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error.assign(errno, std::generic_category());
    return -1;
  }
  struct stat info {};
  // Type and size are checked on the descriptor already open, so the file checked is the one later
  // read, whatever the path names by then.
  if (::fstat(fd, &info) != 0) {
    error.assign(errno, std::generic_category());
  } else if (!S_ISREG(info.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
  } else if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > rules.maxBytes) {
    error = std::make_error_code(std::errc::file_too_large);
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

std::optional<std::string> readUpTo(int fd, std::size_t maxBytes, std::error_code& error) {
  error.clear();
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error.assign(errno, std::generic_category());
      return std::nullopt;
    }
    if (n == 0) return content;
    // Comparing with the room left cannot overflow, because content never grows past maxBytes.
    // With maxBytes 20000, reads of 16384 and 3616 fill it exactly and the following 0 accepts the
    // file, while any further byte is refused.
    if (static_cast<std::size_t>(n) > maxBytes - content.size()) {
      error = std::make_error_code(std::errc::file_too_large);
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> readUserFile(const std::string& path, const UserFileRules& rules, std::error_code& error) {
  int fd = openUserFile(path, rules, error);
  if (fd < 0) return std::nullopt;
  auto content = readUpTo(fd, rules.maxBytes, error);
  ::close(fd);
  return content;
}

}  // namespace kvr::platform
