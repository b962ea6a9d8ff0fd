// The seal of a bundle: its contents as the manifest records them, and the
// walk that reads them from disk. Shared by signing and verification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvr::platform::codesign {

struct BundleContents {
  std::map<std::string, std::string> files;     // relative path -> SHA-256 hex
  std::map<std::string, std::string> symlinks;  // relative path -> link target
};

// What a bundle may hold: entries, bytes in one file, bytes in all.
inline constexpr std::size_t kMaxBundleEntries = 100000;
inline constexpr std::uint64_t kMaxBundleFileBytes = 1ull << 30;
inline constexpr std::uint64_t kMaxBundleBytes = 4ull << 30;

// Walks the bundle without following links. Nothing when the bundle holds
// anything but directories, regular files and relative links that stay inside
// it, holds more than the limits above, or cannot be read. The signature
// files themselves are left out.
std::optional<BundleContents> readBundle(const std::string& bundlePath);

struct Manifest {
  std::string identifier;
  std::string executable;  // relative path
  std::optional<std::string> requirement;
  BundleContents contents;
};

std::string encodeManifest(const Manifest& manifest);
std::optional<Manifest> decodeManifest(const std::string& bytes);

// SHA-256 of everything readable from fd (from offset 0), lower-case hex;
// nothing when more than maxBytes can be read.
std::optional<std::string> digestFile(int fd, std::uint64_t maxBytes = UINT64_MAX);

// Reads a whole regular file (no links followed, never blocking on a FIFO;
// platform/userfile); nothing on failure or above maxSize.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxSize);

}  // namespace kvr::platform::codesign
