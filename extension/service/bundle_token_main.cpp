// kelvora-bundle-token: prints the identity token of a sealed application
// bundle, as the client app makes it from the bundle's signature, on one
// line. kelvora-network-driver runs it for --exclude, so that the driver
// itself maps neither OpenSSL nor ICU on the way to every other start.
//   kelvora-bundle-token BUNDLE [--anchors FOLDER]
// Exit codes: 0 the token was printed, 2 usage or a bundle that the anchors
// do not identify (nothing is printed then).
#include <iostream>
#include <string>

#include "extension/identity/application_identity.h"
#include "platform/codesign/static_code.h"

int main(int argc, char** argv) {
  std::string bundle;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--anchors" && i + 1 < argc) {
      kvr::platform::codesign::setAnchorDirectory(argv[++i]);
    } else if (bundle.empty() && !arg.empty() && arg.rfind("--", 0) != 0) {
      bundle = arg;
    } else {
      std::cerr << "kelvora-bundle-token: unknown argument " << arg << std::endl;
      return 2;
    }
  }
  if (bundle.empty()) {
    std::cerr << "usage: kelvora-bundle-token BUNDLE [--anchors FOLDER]" << std::endl;
    return 2;
  }
  auto identity = kvr::identity::ApplicationIdentity::fromApplicationURL(bundle);
  auto token = identity ? identity->token() : std::nullopt;
  if (!token) return 2;
  std::cout << *token << std::endl;
  return std::cout ? 0 : 2;
}
