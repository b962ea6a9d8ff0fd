// The program's bundle resources: read-only files that the build installs in
// the folder "resources" next to the executable (kvr_bundle_resources() in
// CMake). A resource is named by a plain name and a type, as "china-ipv4" and
// "txt" for resources/china-ipv4.txt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace kvr::platform {

class Bundle {
 public:
  // A bundle whose resources live in resourceDirectory.
  explicit Bundle(std::filesystem::path resourceDirectory);

  // The running program's bundle: "resources" beside its executable, or the
  // folder set by setMainResourceDirectoryForTesting().
  static Bundle main();
  // Tests only: makes main() use this folder; an empty path restores the default.
  static void setMainResourceDirectoryForTesting(std::filesystem::path directory);

  // The file of resource name.type when it exists as a regular file, else
  // none. A name or type that is empty, ".", "..", or holds '/' or NUL names
  // no resource.
  std::optional<std::filesystem::path> pathForResource(std::string_view name, std::string_view type) const;

  // Largest content contentsOf() reads unless told otherwise.
  static constexpr std::size_t kMaxContentBytes = 16 * 1024 * 1024;

  // The whole content of a resource file; on failure empty with error set.
  // A file longer than maxBytes (or one that never ends, such as a device)
  // fails with std::errc::file_too_large once maxBytes + 1 bytes were read.
  static std::vector<std::uint8_t> contentsOf(const std::filesystem::path& file, std::error_code& error,
                                              std::size_t maxBytes = kMaxContentBytes);

  const std::filesystem::path& resourceDirectory() const { return directory_; }

 private:
  std::filesystem::path directory_;
};

}  // namespace kvr::platform
