// Static code signatures of application bundles.
//
// An application is a ".app" directory. Signing seals it: the manifest
// Contents/_CodeSignature/CodeResources lists every file with its SHA-256,
// every symbolic link with its (relative, in-bundle) target, the signing
// identifier, the main executable and optionally an explicit requirement;
// Contents/_CodeSignature/CodeSignature is a detached CMS signature (DER) over
// the manifest's bytes. Trust anchors come from settings files (PEM bundles),
// never from the program: "platform.pem" and "developer.pem" in the anchor
// directory.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace kvr::platform::codesign {

// Which anchor set the signer's chain ends in.
enum class AnchorKind { platform, developer };

// What a valid signature says about its bundle.
struct Signature {
  std::string bundlePath;       // the bundle directory as given
  std::string identifier;       // the signing identifier
  std::string mainExecutable;   // absolute path of the sealed main executable
  std::string mainExecutableDigest;  // its sealed SHA-256, lower-case hex
  std::string team;             // the signer certificate's subject OU, or empty
  AnchorKind anchor = AnchorKind::developer;
  std::string designatedRequirement;  // explicit, else synthesised; canonical text
};

// The directory whose "platform.pem" and "developer.pem" hold the trust
// anchors. Defaults to the build's setting; tests point it elsewhere.
void setAnchorDirectory(const std::string& directory);
std::string anchorDirectory();

// Strict static validity: the signature verifies against the anchors, every
// sealed file is present with its digest, no file is unsealed, every symbolic
// link is sealed and stays inside the bundle, the main executable is sealed.
// bundlePath must be an absolute path without symbolic links. Nothing when any
// check fails.
std::optional<Signature> checkStaticValidity(const std::string& bundlePath);

// Checks der, a detached CMS signature, over manifest and the signer's chain
// to the anchors: the signer's team (subject OU) and the anchor set, or nothing.
std::optional<std::pair<std::string, AnchorKind>> verifyManifestSignature(const std::string& manifest,
                                                                           const std::string& der);

// Where the signature files live inside a bundle.
inline constexpr const char* kSignatureDirectory = "Contents/_CodeSignature";
inline constexpr const char* kManifestFile = "Contents/_CodeSignature/CodeResources";
inline constexpr const char* kSignatureFile = "Contents/_CodeSignature/CodeSignature";

}  // namespace kvr::platform::codesign
