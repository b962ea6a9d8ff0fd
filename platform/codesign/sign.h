// Signing of bundles: seals a ".app" directory (used by the signing tool and
// by tests; the product only verifies).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kvr::platform::codesign {

struct SigningParameters {
  std::string identifier;
  std::string executable;  // relative to the bundle, under Contents/MacOS/
  std::optional<std::string> requirement;  // explicit designated requirement
  std::string keyFile;     // PEM private key of the signer
  std::string certificateFile;  // PEM signer certificate
  std::vector<std::string> chainFiles;  // PEM intermediate certificates
};

// Writes the manifest and its detached signature into the bundle's
// Contents/_CodeSignature/, replacing earlier ones. Returns an error text, or
// nothing on success.
std::optional<std::string> signBundle(const std::string& bundlePath, const SigningParameters& parameters);

}  // namespace kvr::platform::codesign
