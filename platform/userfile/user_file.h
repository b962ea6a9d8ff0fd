// Files at paths that another user controls (an application bundle, a
// resource folder): what is there may be a FIFO that blocks an open until
// someone writes to it, a link to somewhere else, a device that never ends
// or a sparse file of many gigabytes. These open without blocking, follow
// no final link unless asked, look at the type and size before reading,
// and read no more than the limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

namespace kvr::platform {

struct UserFileRules {
  // The largest content accepted.
  std::size_t maxBytes = 0;
  // Whether a link as the last part of the path is followed.
  bool followLinks = false;
};

// Opens path for reading (close-on-exec) when it is a regular file whose
// size is at most rules.maxBytes; else -1 with error: the open's own error
// (ELOOP for a link not followed), std::errc::invalid_argument for anything
// but a regular file, std::errc::file_too_large for one over the limit.
int openUserFile(const std::string& path, const UserFileRules& rules, std::error_code& error);

// The whole content of such a file, read up to the limit (files that say
// they are empty, as in /proc, are read too): nothing with error set when
// it cannot be opened, fails to read, or holds more than rules.maxBytes
// (std::errc::file_too_large).
std::optional<std::string> readUserFile(const std::string& path, const UserFileRules& rules, std::error_code& error);

// Reads what is left of an open descriptor, up to maxBytes; as above.
std::optional<std::string> readUpTo(int fd, std::size_t maxBytes, std::error_code& error);

}  // namespace kvr::platform
