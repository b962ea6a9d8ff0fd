// kvr-road-bundle FOLDER PROGRAM: in FOLDER (made if missing), a test PKI and
// the sealed bundle Excluded.app whose executable is a copy of PROGRAM;
// prints the anchor folder and the bundle's path, one a line.
#include <filesystem>
#include <iostream>

#include "tests/codesign/support/test_pki.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kvr-road-bundle FOLDER PROGRAM\n";
    return 2;
  }
  try {
    std::filesystem::create_directories(argv[1]);
    kvr::testing::TestPki pki(argv[1]);
    const kvr::testing::Signer root = pki.root("root");
    pki.trust("", root.certificate);
    const std::string bundle = kvr::testing::makeBundle(argv[1], "Excluded.app", "Probe", argv[2]);
    kvr::testing::signBundle(bundle, pki.leaf(root, "team", "ABCDE12345"), "com.example.excluded", "Probe");
    std::cout << pki.anchorDirectory() << "\n" << bundle << "\n";
  } catch (const std::exception& failure) {
    std::cerr << "kvr-road-bundle: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
