/*
 * Implements the code-signing test fixtures: a throwaway PKI made by running the openssl command
 * through the shell, bundles with fixed contents, signing through the platform signer, and child
 * processes whose audit tokens tests read. TestPki keeps keys, certificates and requests under
 * <dir>/pki and anchors under <dir>/anchors. trust copies the chosen roots there and points the
 * code-signing layer at that directory, so certificates are made with root and leaf before trust
 * or signBundle use them. Every shell command goes through run, with each path and subject quoted
 * by shellQuote.
 */
#include "tests/codesign/support/test_pki.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/codesign/running_code.h"
#include "platform/codesign/sign.h"
#include "platform/codesign/static_code.h"

extern char** environ;

namespace kvr::testing {
namespace fs = std::filesystem;

ChildProcess::ChildProcess(const std::string& executable, const std::string& argument) {
  const char* argv[] = {executable.c_str(), argument.c_str(), nullptr};
  // posix_spawn does not search PATH, so executable must be a path; on failure pid_ stays -1 and
  // stop does nothing.
  if (::posix_spawn(&pid_, executable.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
}

void ChildProcess::stop() {
  // Killing and then reaping leaves no zombie behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Reset so a later stop, such as the destructor's after an explicit stop, never signals a pid
    // the system may have reused.
    pid_ = -1;
  }
}

std::vector<std::uint8_t> ChildProcess::auditToken() const {
  auto token = platform::codesign::AuditToken::forProcess(pid_);
  if (!token) return {};
  auto bytes = token->bytes();
  return {bytes.begin(), bytes.end()};
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kvr-test-XXXXXX").string();
  // mkdtemp replaces XXXXXX in place in the string's buffer, so pattern then names the created
  // directory.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // Resolve links (such as a linked /tmp) so paths compare with derived ones.
  path_ = fs::canonical(pattern).string();
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Example: it's becomes 'it'\''s', which closes the quote, adds an escaped quote and reopens
    // it.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

void run(const std::string& command) {
  // Output is discarded, so the exit status is the only sign of failure.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

TestPki::TestPki(const std::string& directory) : dir_(directory + "/pki"), anchors_(directory + "/anchors") {
  fs::create_directories(dir_);
  fs::create_directories(anchors_);
}

Signer TestPki::root(const std::string& name) {
  Signer s{dir_ + "/" + name + ".key", dir_ + "/" + name + ".pem"};
  // The root is self-signed, valid for two days, and marked as a CA that may sign certificates.
  run("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
      shellQuote(s.key) + " -out " + shellQuote(s.certificate) + " -subj " + shellQuote("/CN=" + name) +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  return s;
}

Signer TestPki::leaf(const Signer& issuer, const std::string& name, const std::string& team, bool codeSigning) {
  // Files are named after name, so a second signer with the same name overwrites the first one's
  // key and certificate.
  Signer s{dir_ + "/" + name + ".key", dir_ + "/" + name + ".pem"};
  const std::string csr = dir_ + "/" + name + ".csr";
  const std::string ext = dir_ + "/" + name + ".ext";
  std::ofstream(ext) << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                     << (codeSigning ? "extendedKeyUsage=codeSigning\n" : "extendedKeyUsage=emailProtection\n");
  std::string subject = "/CN=" + name;
  if (!team.empty()) subject += "/OU=" + team;
  run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + shellQuote(s.key) +
      " -out " + shellQuote(csr) + " -subj " + shellQuote(subject));
  run("openssl x509 -req -days 2 -in " + shellQuote(csr) + " -CA " + shellQuote(issuer.certificate) + " -CAkey " +
      shellQuote(issuer.key) + " -CAcreateserial -out " + shellQuote(s.certificate) + " -extfile " + shellQuote(ext));
  return s;
}

void TestPki::trust(const std::string& platformPem, const std::string& developerPem) {
  auto copyOrEmpty = [](const std::string& from, const std::string& to) {
    std::error_code ec;
    // copy_file with default options fails when the target exists, so the old file goes first; an
    // empty source leaves that anchor absent.
    fs::remove(to, ec);
    if (!from.empty()) fs::copy_file(from, to);
  };
  copyOrEmpty(platformPem, anchors_ + "/platform.pem");
  copyOrEmpty(developerPem, anchors_ + "/developer.pem");
  platform::codesign::setAnchorDirectory(anchors_);
}

std::string makeBundle(const std::string& directory, const std::string& name, const std::string& executableName,
                       const std::string& executableSource) {
  const fs::path bundle = fs::path(directory) / name;
  fs::create_directories(bundle / "Contents/MacOS");
  fs::create_directories(bundle / "Contents/Resources");
  // overwrite_existing lets the same bundle be made again; the two text files are rewritten by
  // ofstream anyway.
  fs::copy_file(executableSource, bundle / "Contents/MacOS" / executableName, fs::copy_options::overwrite_existing);
  std::ofstream(bundle / "Contents/Info.plist") << "<plist><dict/></plist>\n";
  std::ofstream(bundle / "Contents/Resources/data.txt") << "resource\n";
  return bundle.string();
}

void signBundle(const std::string& bundle, const Signer& signer, const std::string& identifier,
                const std::string& executableName, const std::string& requirement) {
  platform::codesign::SigningParameters p;
  p.identifier = identifier;
  p.executable = "Contents/MacOS/" + executableName;
  if (!requirement.empty()) p.requirement = requirement;
  p.keyFile = signer.key;
  p.certificateFile = signer.certificate;
  // The platform signer reports failure as an error text, turned here into an exception.
  if (auto error = platform::codesign::signBundle(bundle, p)) throw std::runtime_error("signing failed: " + *error);
}

}  // namespace kvr::testing
