// Trust evaluation of a server's certificate chain, on OpenSSL.
//
// The shape follows what its callers do: turn DER bytes into certificates,
// build a trust object over the chain (leaf first, the rest untrusted
// intermediates) with a TLS-server policy for a host name, evaluate it.
// Anchors come from the system's default trust paths, or from one PEM file
// named by setAnchorFile() (tests). The host name is matched against the
// subjectAltName only, at OpenSSL security level 2; nothing is fetched from
// the network. Every function is safe to call from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::trust {

// One parsed X.509 certificate.
class SecCertificate {
 public:
  // Parses one DER certificate; none when the bytes are not exactly one.
  static std::optional<SecCertificate> createWithData(std::span<const std::uint8_t> der);

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit SecCertificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// What the chain must be good for.
struct SecPolicy {
  bool server = true;    // TLS server (true) or TLS client (false)
  std::string hostName;  // the name the leaf's subjectAltName must carry (server only)

  // A TLS policy, as for a connection to (server) or from (client) hostName.
  static SecPolicy ssl(bool server, std::string_view hostName);
};

// One evaluation of a chain under a policy.
class SecTrust {
 public:
  // None when the chain is empty.
  static std::optional<SecTrust> createWithCertificates(std::vector<SecCertificate> chain, SecPolicy policy);
  // Fetching of missing issuers or revocation data; only `false` is
  // supported here (nothing is ever fetched), true is ignored.
  void setNetworkFetchAllowed(bool allowed);
  // True when the chain leads to a trust anchor and satisfies the policy;
  // otherwise false, with a short reason in *error when given.
  bool evaluate(std::string* error = nullptr) const;

 private:
  SecTrust(std::vector<SecCertificate> chain, SecPolicy policy) : chain_(std::move(chain)), policy_(std::move(policy)) {}
  std::vector<SecCertificate> chain_;
  SecPolicy policy_;
};

// Anchors for every later evaluation: a PEM file with the trusted CAs, or
// none for the system's default trust paths (the default). The anchors are
// loaded by the first evaluation and kept; an evaluation loads them again
// only when their file (or the system's default file or folder) changed.
void setAnchorFile(std::optional<std::string> path);

}  // namespace kvr::trust
