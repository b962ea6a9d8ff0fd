/*
 * Locates the program's resource directory and reads files from it. main returns the test override
 * when one is set; otherwise it returns the resources folder beside the running executable, found
 * once through /proc/self/exe. pathForResource builds name.type in that directory and returns it
 * only when it is a regular file. contentsOf reads a file up to a byte limit.
 */
#include "platform/bundle/bundle.h"

#include "platform/userfile/user_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

namespace kvr::platform {
namespace {

// Guards the override, which a test may set while main reads it.
std::mutex overrideMutex;
std::filesystem::path overrideDirectory;

bool plainComponent(std::string_view s) {
  // Empty names, ".", "..", slashes and NUL are rejected so that name.type stays one entry inside
  // the directory: "../x" fails.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

std::filesystem::path executableDirectory() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return exe.parent_path();
}

}  // namespace

Bundle::Bundle(std::filesystem::path resourceDirectory) : directory_(std::move(resourceDirectory)) {}

Bundle Bundle::main() {
  {
    std::lock_guard lock(overrideMutex);
    if (!overrideDirectory.empty()) return Bundle(overrideDirectory);
  }
  // Computed once, on the first call without an override; a failed link read leaves it empty, and
  // every pathForResource then returns nothing.
  static const std::filesystem::path directory = [] {
    auto dir = executableDirectory();
    return dir.empty() ? dir : dir / "resources";
  }();
  return Bundle(directory);
}

void Bundle::setMainResourceDirectoryForTesting(std::filesystem::path directory) {
  std::lock_guard lock(overrideMutex);
  overrideDirectory = std::move(directory);
}

std::optional<std::filesystem::path> Bundle::pathForResource(std::string_view name, std::string_view type) const {
  if (directory_.empty() || !plainComponent(name) || !plainComponent(type)) return std::nullopt;
  std::string file(name);
  file += '.';
  file += type;
  auto path = directory_ / file;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

std::vector<std::uint8_t> Bundle::contentsOf(const std::filesystem::path& file, std::error_code& error,
                                             std::size_t maxBytes) {
  // Resources may be links; anything but a regular file has no size to
  // check first and counts as too large (a device never ends).
  int fd = openUserFile(file.string(), {maxBytes, true}, error);
  if (error == std::errc::invalid_argument) error = std::make_error_code(std::errc::file_too_large);
  if (fd < 0) return {};
  auto content = readUpTo(fd, maxBytes, error);
  ::close(fd);
  // The descriptor is already closed on both paths; a failed read returns an empty vector, with
  // error as readUpTo left it.
  if (!content) return {};
  return std::vector<std::uint8_t>(content->begin(), content->end());
}

}  // namespace kvr::platform
