// The update gate's own-signature check, end to end: a program copied into a
// bundle signed with a test PKI checks itself.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "tests/codesign/support/test_pki.h"

namespace {

using namespace kvr::testing;

// Runs the copied probe through the shell with both arguments quoted and returns its exit code, or
// -1 when it did not exit normally, a value no case expects.
int runProbe(const std::string& bundle, const std::string& anchors) {
  const int status = std::system((shellQuote(bundle + "/Contents/MacOS/Kelvora") + " " + shellQuote(anchors)).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Three roots are made and pki.trust is given the platform and developer roots, never the third.
// Only a leaf under the developer root that carries a team identifier, on a bundle unchanged since
// signing, expects exit 0; every other case expects the probe's failure code 3.
TEST(OwnSignature, OnlyAValidSignatureWithATeamPasses) {
  TempDir dir;
  TestPki pki(dir.path() + "/pki");
  const Signer developerRoot = pki.root("Test Developer Root");
  const Signer platformRoot = pki.root("Test Platform Root");
  const Signer otherRoot = pki.root("Untrusted Root");
  pki.trust(platformRoot.certificate, developerRoot.certificate);
  const Signer team = pki.leaf(developerRoot, "Kelvora Signer", "ABCDE12345");
  const Signer noTeam = pki.leaf(developerRoot, "Ad-hoc Signer", "");
  const Signer stranger = pki.leaf(otherRoot, "Stranger", "ZZZZZ99999");

  struct Case {
    const char* why;
    const Signer* signer;  // none: unsigned
    bool tamper;
    int exit;
  };
  const Case cases[] = {
      {"signed with a team", &team, false, 0},
      {"signed without a team", &noTeam, false, 3},
      {"signed under an untrusted root", &stranger, false, 3},
      {"changed after signing", &team, true, 3},
      {"unsigned", nullptr, false, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own numbered bundle, so one case's signature or change never reaches the
    // next.
    const std::string bundle = makeBundle(dir.path(), "Kelvora" + std::to_string(n++) + ".app", "Kelvora", KVR_GATE_PROBE);
    if (c.signer) signBundle(bundle, *c.signer, "example.kelvora.kelvoraClient", "Kelvora");
    // Appends to a resource after signing, so the bundle's contents no longer match what was
    // signed.
    if (c.tamper) std::ofstream(bundle + "/Contents/Resources/data.txt", std::ios::app) << "changed";
    EXPECT_EQ(runProbe(bundle, pki.anchorDirectory()), c.exit) << c.why;
  }
}

}  // namespace
