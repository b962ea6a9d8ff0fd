// Reading a small file at a path that someone else may control: never hangs
// on a FIFO or device, never reads more than a limit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kvr::platform {

// The whole content of the regular file at path when it holds at most limit
// bytes; nothing for anything else (missing, unreadable, not a regular file,
// larger than limit). Opened non-blocking, so a FIFO or device never waits.
std::optional<std::string> readLocalFile(const std::filesystem::path& path, std::size_t limit);

}  // namespace kvr::platform
