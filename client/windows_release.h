// A published release of the Windows build: its version, build number,
// installer size and digest, and the installer's fixed address on the
// service's web host. Parsed strictly from the latest-release document.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/client_text.h"

namespace kvr::client {

// The running Windows version and build that releases are compared with.
inline constexpr std::string_view kWindowsRunningVersion = "0.1.3";
inline constexpr int kWindowsRunningBuild = 7;

// Limits of the release document.
inline constexpr int kMaxWindowsBuild = 65535;
inline constexpr std::int64_t kMaxWindowsInstallerBytes = 64 * 1024 * 1024;

class WindowsRelease {
 public:
  std::string version;      // three dot-separated numbers, e.g. "0.1.4"
  std::string sha256;       // 64 lowercase hexadecimal digits
  int build = 0;            // 1 to 65535
  std::int64_t bytes = 0;   // 1 to 64 MiB, the installer's exact size
  std::string downloadUri;  // the installer's address (see installerAddress)

  // The origin the service's addresses start with: "https://" and the web host.
  static std::string defaultOrigin();

  // The installer's address for a version under origin:
  // origin + "/downloads/releases/windows/<v>/Kelvora-Windows-<v>-x64-Setup.exe".
  static std::string installerAddress(std::string_view origin, std::string_view version);

  // Strict parse of the decoded latest-release document. origin is the
  // scheme and host (with port) the download address must start with.
  // Throws the format errors "invalid_release" or "invalid_version".
  static WindowsRelease parse(const Json& document, std::string_view origin = defaultOrigin());

  // The three numbers of a version text ("0" or 1-5 digits without a
  // leading zero, each below 65536). Throws the format error "invalid_version".
  static std::array<int, 3> versionParts(std::string_view version);

  // True when (major, minor, patch, build) is greater than the running
  // version and build.
  bool newerThan() const;

  // True when the bytes have exactly the release's size and SHA-256 digest.
  bool verifies(std::string_view installer) const;

  bool operator==(const WindowsRelease&) const = default;
};

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace kvr::client
