// Root's side of a self-update: installs a package only when the exact bytes
// it installs carry the release key's Ed25519 signature.
//
// The user's process has checked the package already, but it can be swapped
// in the user's folder at any time after that check. So the package is
// copied into a folder only root can write to, the copy is verified there
// against the key fixed in the build, and only that copy goes to the system's
// package installer. Nothing of the user's file is trusted but its bytes at
// the moment of the copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/update/base64.h"

namespace kvr::update {

inline constexpr std::uint64_t kMaxPackageBytes = 512ULL * 1024 * 1024;

enum class InstallOutcome {
  installed,         // the copy verified and the installer succeeded
  badArguments,      // the signature is not 64 bytes in standard Base64, or no key is configured
  unreadable,        // the package is missing, a link, not a regular file, empty or too large
  privateFolder,     // the root-only folder could not be made or is not private
  copyFailed,        // the copy could not be written in full
  signature,         // the copy's signature does not verify
  installerFailed,   // the installer could not run or reported a failure
};

struct InstallSetup {
  std::string packagePath;      // the user's verified package file
  std::string signatureBase64;  // the release's package signature
  std::string publicKey;        // 32 bytes: the release key
  std::string privateFolder;    // made 0700 and owned by this process's user
  // The installer's program (absolute) and arguments; the copy's path is added last.
  std::vector<std::string> installer;
};

InstallOutcome installSignedPackage(const InstallSetup& setup);

// The exit status of the helper program for an outcome (0 only for installed).
int exitStatusOf(InstallOutcome outcome);

}  // namespace kvr::update
