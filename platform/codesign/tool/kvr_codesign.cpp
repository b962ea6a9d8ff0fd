// kvr-codesign: seals an application bundle, or checks one.
//
//   kvr-codesign sign --key KEY.pem --cert CERT.pem [--chain CA.pem]...
//                --identifier ID --executable Contents/MacOS/NAME
//                [--requirement TEXT] BUNDLE.app
//   kvr-codesign verify [--anchors DIR] BUNDLE.app
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/codesign/sign.h"
#include "platform/codesign/static_code.h"

namespace {

// Prints the synopsis to stderr and returns 2, which keeps a usage error apart from the exit
// status 1 of a failed sign or verify.
int usage() {
  std::fputs(
      "usage: kvr-codesign sign --key KEY --cert CERT [--chain CA]... --identifier ID --executable REL "
      "[--requirement TEXT] BUNDLE\n"
      "       kvr-codesign verify [--anchors DIR] BUNDLE\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kvr::platform::codesign;
  // At least a command and one more argument are needed before the options are read.
  if (argc < 3) return usage();
  const std::string command = argv[1];
  SigningParameters p;
  std::string bundle;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument by advancing i; when the option is last it returns nullptr, so no
    // branch matches and the dash-led argument falls through to usage.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--key" && (v = value())) p.keyFile = v;
    else if (arg == "--cert" && (v = value())) p.certificateFile = v;
    else if (arg == "--chain" && (v = value())) p.chainFiles.emplace_back(v);
    else if (arg == "--identifier" && (v = value())) p.identifier = v;
    else if (arg == "--executable" && (v = value())) p.executable = v;
    else if (arg == "--requirement" && (v = value())) p.requirement = v;
    else if (arg == "--anchors" && (v = value())) setAnchorDirectory(v);
    else if (!arg.empty() && arg[0] != '-' && bundle.empty()) bundle = arg;
    else return usage();
  }
  if (bundle.empty()) return usage();
  if (command == "sign") {
    // The chain files and the requirement stay optional for signing.
    if (p.keyFile.empty() || p.certificateFile.empty() || p.identifier.empty() || p.executable.empty()) return usage();
    // A set result carries the error message.
    if (auto error = signBundle(bundle, p)) {
      std::fprintf(stderr, "kvr-codesign: %s\n", error->c_str());
      return 1;
    }
    return 0;
  }
  if (command == "verify") {
    // realpath allocates the absolute path with malloc, hence the free below; a missing bundle
    // exits with 1 and no message.
    char* real = ::realpath(bundle.c_str(), nullptr);
    if (!real) return 1;
    auto sig = checkStaticValidity(real);
    std::free(real);
    if (!sig) {
      std::fputs("kvr-codesign: not validly signed\n", stderr);
      return 1;
    }
    std::printf("identifier=%s\nteam=%s\nrequirement=%s\n", sig->identifier.c_str(), sig->team.c_str(),
                sig->designatedRequirement.c_str());
    return 0;
  }
  return usage();
}
