// Signed, unsigned and damaged ".app" bundles in temporary roots, from a test
// CA made at run time. Copies of one signed template are valid applications
// whose identities differ by path.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/codesign/sign.h"
#include "tests/codesign/support/test_pki.h"

namespace kvr::testing {

class ApplicationFixture {
 public:
  ApplicationFixture() : pki_(pkiDir_.path()) {
    root_ = pki_.root("root");
    team_ = pki_.leaf(root_, "team", "ABCDE12345");
    pki_.trust("", root_.certificate);
    std::ofstream(pkiDir_.path() + "/main") << "#!/bin/sh\nexit 0\n";
    template_ = signedApp(pkiDir_.path(), "Template.app");
  }

  // A bundle, signed unless sign is false; plist replaces its Info.plist.
  std::string app(const std::string& directory, const std::string& name, std::optional<std::string> plist = {},
                  bool sign = true) {
    std::filesystem::create_directories(directory);
    const std::string bundle = makeBundle(directory, name, "Main", pkiDir_.path() + "/main");
    if (plist) {
      std::ofstream(bundle + "/Contents/Info.plist", std::ios::trunc) << *plist;
    }
    if (sign) {
      this->sign(bundle);
    }
    return bundle;
  }
  // Seals the bundle as it is now under a new identifier.
  void sign(const std::string& bundle) { signBundle(bundle, team_, "com.example.app" + std::to_string(++serial_), "Main"); }
  std::string signedApp(const std::string& directory, const std::string& name) { return app(directory, name); }

  // A copy of the signed template at directory/name (its files hard links).
  std::string copy(const std::string& directory, const std::string& name) const {
    const std::filesystem::path to = std::filesystem::path(directory) / name;
    std::filesystem::create_directories(directory);
    std::filesystem::copy(template_, to,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::create_hard_links);
    return to.string();
  }

 private:
  TempDir pkiDir_;
  TestPki pki_;
  Signer root_, team_;
  std::string template_;
  int serial_ = 0;
};

}  // namespace kvr::testing
