// Fuzzes what a bundle's seal holds, both written by whoever made the
// bundle: the manifest (CodeResources) and the detached CMS signature over it
// (CodeSignature). A decoded manifest must encode to bytes that decode to
// the same manifest; the signature check must never accept a signer that no
// anchor vouches for.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/codesign/seal.h"
#include "platform/codesign/static_code.h"

namespace {

// An anchor that signed nothing: the signature check runs to its chain step.
constexpr const char* kAnchor = R"(-----BEGIN CERTIFICATE-----
MIIBgzCCASmgAwIBAgIUUIZtAwx83G8Ng4tc+2+wCREJARIwCgYIKoZIzj0EAwIw
FjEUMBIGA1UEAwwLRnV6eiBhbmNob3IwIBcNMjYxMjE3MDMxNTMxWhgPMjEyNjEx
MjMwMzE1MzFaMBYxFDASBgNVBAMMC0Z1enogYW5jaG9yMFkwEwYHKoZIzj0CAQYI
KoZIzj0DAQcDQgAEvswD2MvlLP9pbdP5Z9fiGl56syYvfVJ25mUo2k6pdB5XvWf3
t0d04XIrUKRgXW9gCpT2p/SeNcgX3rj9CV2CUaNTMFEwHQYDVR0OBBYEFB91vJR0
JovnaKFS6SBa9XA7cysgMB8GA1UdIwQYMBaAFB91vJR0JovnaKFS6SBa9XA7cysg
MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIhAPZ9noYZA1nXFhKt
rBB/LRwacJIO4io3Xwg63gXzFR1NAiBXv/6B0ieBHbY7WgD4LEFey6sA24iMgb7H
D8oYv8YLyw==
-----END CERTIFICATE-----
)";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto folder = std::filesystem::temp_directory_path() / ("kvr-fuzz-anchors-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "developer.pem") << kAnchor;
  kvr::platform::codesign::setAnchorDirectory(folder.string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace codesign = kvr::platform::codesign;
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (auto manifest = codesign::decodeManifest(input)) {
    auto again = codesign::decodeManifest(codesign::encodeManifest(*manifest));
    if (!again || codesign::encodeManifest(*again) != codesign::encodeManifest(*manifest)) std::abort();
  }
  // The first two bytes split the rest into manifest and signature.
  if (size >= 2) {
    const std::size_t cut = std::min<std::size_t>((data[0] << 8 | data[1]), size - 2);
    const std::string manifest = input.substr(2, cut);
    const std::string der = input.substr(2 + cut);
    if (codesign::verifyManifestSignature(manifest, der)) std::abort();
  }
  return 0;
}
