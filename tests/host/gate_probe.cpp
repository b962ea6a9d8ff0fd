// Runs the update gate's own-signature check in a process of its own:
//   host_gate_probe ANCHOR_FOLDER
// exits 0 when the check passes, 3 when it fails. Copied into test bundles.
#include "host/app/update_gate.h"
#include "platform/codesign/static_code.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  kvr::platform::codesign::setAnchorDirectory(argv[1]);
  return kvr::host::ownSignatureValid() ? 0 : 3;
}
