#include "platform/bundle/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

namespace kvr::platform {
namespace {

std::mutex overrideMutex;
std::filesystem::path overrideDirectory;

bool plainComponent(std::string_view s) {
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
  error.clear();
  std::vector<std::uint8_t> bytes;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error.assign(errno, std::generic_category());
    return {};
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.reserve(std::min(static_cast<std::size_t>(st.st_size), maxBytes));
  }
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error.assign(errno, std::generic_category());
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > maxBytes - bytes.size()) {
      error = std::make_error_code(std::errc::file_too_large);
      ::close(fd);
      return {};
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace kvr::platform
