// kelvora-update-install PACKAGE SIGNATURE
//
// Started by the host through pkexec (which asks for the administrator's
// approval) with the package it downloaded and checked and the release's
// package signature in Base64. Installs a private copy of the package, and
// only when that copy carries the release key's signature (package_install.h).
// Exit status 0 when installed.
#include <unistd.h>

#include <string>

#include "host/update/package_install.h"

int main(int argc, char** argv) {
  using namespace kvr::update;
  if (::geteuid() != 0 || argc != 3) return 2;
  InstallSetup setup;
  setup.packagePath = argv[1];
  setup.signatureBase64 = argv[2];
  setup.publicKey = decodeBase64Exactly(KVR_UPDATE_PUBLIC_KEY, 32);
  setup.privateFolder = KVR_UPDATE_PRIVATE_DIR;
  setup.installer = {"/usr/bin/apt-get", "install", "--yes"};
  return exitStatusOf(installSignedPackage(setup));
}
