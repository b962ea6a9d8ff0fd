// Test fixtures for code signatures: a throwaway PKI made at run time with the
// openssl command, and signed ".app" bundles built from it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvr::testing {

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Signer {
  std::string key;          // PEM private key file
  std::string certificate;  // PEM certificate file
};

// Root CAs and code-signing leaves, all under one directory. The roots chosen
// as anchors are written to <dir>/anchors/{platform,developer}.pem and the code
// signing layer is pointed there.
class TestPki {
 public:
  explicit TestPki(const std::string& directory);
  // A self-signed root CA under name.
  Signer root(const std::string& name);
  // A code-signing leaf issued by issuer, with the subject OU team (none when
  // empty). Without code-signing usage when codeSigning is false.
  Signer leaf(const Signer& issuer, const std::string& name, const std::string& team, bool codeSigning = true);
  // Writes the anchor files and makes them the process's anchors.
  void trust(const std::string& platformPem, const std::string& developerPem);
  const std::string& anchorDirectory() const { return anchors_; }

 private:
  std::string dir_;
  std::string anchors_;
};

// Makes <directory>/<name> as a bundle: Contents/MacOS/<executableName> (a copy
// of executableSource), Contents/Info.plist and Contents/Resources/data.txt.
std::string makeBundle(const std::string& directory, const std::string& name, const std::string& executableName,
                       const std::string& executableSource = "/bin/sleep");

// Signs the bundle; the executable is Contents/MacOS/<executableName>.
void signBundle(const std::string& bundle, const Signer& signer, const std::string& identifier,
                const std::string& executableName, const std::string& requirement = "");

// A child process running executable (with one argument, the seconds to
// sleep for a copy of sleep), killed and reaped at the end.
class ChildProcess {
 public:
  explicit ChildProcess(const std::string& executable, const std::string& argument = "120");
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  void stop();
  pid_t pid() const { return pid_; }
  // The process's audit token (empty once it is gone).
  std::vector<std::uint8_t> auditToken() const;

 private:
  pid_t pid_ = -1;
};

// Runs a shell command; throws when it fails.
void run(const std::string& command);
// Quotes a text for the shell.
std::string shellQuote(const std::string& text);

}  // namespace kvr::testing
