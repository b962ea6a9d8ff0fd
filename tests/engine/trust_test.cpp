// Trust evaluation of server chains: anchors, intermediates, the host name
// (subjectAltName only), the TLS-server purpose, security level 2. Every
// certificate is made here, at test time.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/trust/trust.h"

namespace kvr::trust {
namespace {

// Deleters so Key and Cert free OpenSSL objects through unique_ptr.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// P-256 EC keys serve every certificate except the one weak RSA case.
Key ecKey() { return Key(EVP_EC_gen("P-256")); }
Key rsaKey(unsigned bits) { return Key(EVP_RSA_gen(bits)); }

// Defaults describe a server leaf: serverAuth, valid from one day ago until 30 days ahead, signed
// with SHA-256.
struct CertRequest {
  std::string cn;
  std::string san;  // "DNS:a,DNS:b" or empty for none
  bool ca = false;
  std::string eku = "serverAuth";  // empty for none
  long notBeforeDays = -1;
  long notAfterDays = 30;
  const EVP_MD* digest = EVP_sha256();
};

// Issues a certificate for key, signed by issuerKey (self-signed when
// issuer is null).
Cert issue(const CertRequest& request, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  // A static counter gives every issued certificate in the process its own serial number.
  static long serial = 1;
  Cert cert(X509_new());
  // Version value 2 is X.509 v3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Days become seconds relative to now: -1 sets the start one day back.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), request.notBeforeDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.notAfterDays * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kelvora Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(request.cn.c_str()), -1, -1, 0);
  // A self-signed certificate names its own subject as issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context's issuer supplies the authority key identifier; a self-signed certificate is its
  // own issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // A failed ASSERT here returns only from the lambda; the test is still marked failed.
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, request.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_key_usage, request.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add(NID_subject_key_identifier, "hash");
  if (issuer) {
    // The authority key identifier is added only when there is a separate issuer to point at.
    add(NID_authority_key_identifier, "keyid");
  }
  if (!request.san.empty()) {
    add(NID_subject_alt_name, request.san);
  }
  // CA certificates never get an extended key usage; an empty eku gives a leaf without one, which
  // the table still expects to be trusted.
  if (!request.ca && !request.eku.empty()) {
    add(NID_ext_key_usage, request.eku);
  }
  // Signed with the issuer's key, or with its own key when self-signed.
  EXPECT_GT(X509_sign(cert.get(), issuerKey ? issuerKey : key, request.digest), 0);
  return cert;
}

// i2d_X509 allocates the output, which is copied into the vector and then freed.
std::vector<std::uint8_t> der(X509* cert) {
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert, &out);
  std::vector<std::uint8_t> bytes(out, out + len);
  OPENSSL_free(out);
  return bytes;
}

// Round-trips through DER so each certificate goes through SecCertificate's parser.
SecCertificate parsed(X509* cert) {
  auto c = SecCertificate::createWithData(der(cert));
  EXPECT_TRUE(c.has_value());
  return *c;
}

constexpr const char* kHost = "1.vpn.kelvora.example";

class TrustTest : public testing::Test {
 protected:
  // Builds two self-signed roots and an intermediate under ca; only ca.pem is configured as the
  // anchor file, and other.pem is ready for tests that switch anchors.
  void SetUp() override {
    caKey = ecKey();
    ca = issue({.cn = "Kelvora Test CA", .ca = true, .eku = ""}, caKey.get(), nullptr, nullptr);
    otherKey = ecKey();
    other = issue({.cn = "Kelvora Other CA", .ca = true, .eku = ""}, otherKey.get(), nullptr, nullptr);
    interKey = ecKey();
    inter = issue({.cn = "Kelvora Intermediate", .ca = true, .eku = ""}, interKey.get(), ca.get(), caKey.get());
    // The process id keeps concurrent test processes from sharing a directory.
    dir = std::filesystem::temp_directory_path() / ("kvr-trust-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    writePem(dir / "ca.pem", ca.get());
    writePem(dir / "other.pem", other.get());
    setAnchorFile((dir / "ca.pem").string());
  }
  void TearDown() override {
    // Anchors go back to the default before the files are removed, so later tests never point at a
    // deleted file.
    setAnchorFile(std::nullopt);
    std::filesystem::remove_all(dir);
  }
  static void writePem(const std::filesystem::path& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  // Chain order is kept, the first entry being the leaf; false is returned when no trust object
  // can be made, and network fetching is off so a missing intermediate cannot be fetched.
  bool evaluate(std::vector<X509*> chain, const std::string& host = kHost, std::string* error = nullptr) {
    std::vector<SecCertificate> certificates;
    for (X509* c : chain) {
      certificates.push_back(parsed(c));
    }
    auto trust = SecTrust::createWithCertificates(std::move(certificates), SecPolicy::ssl(true, host));
    if (!trust) {
      return false;
    }
    trust->setNetworkFetchAllowed(false);
    return trust->evaluate(error);
  }

  Key caKey, otherKey, interKey;
  Cert ca, other, inter;
  std::filesystem::path dir;
};

// One row of the chain table: the leaf request, whether the leaf is signed by the intermediate and
// whether that intermediate is sent, whether the leaf key is 1024-bit RSA, and the expected
// verdict.
struct ChainCase {
  const char* name;
  CertRequest leaf;
  bool viaIntermediate = false;
  bool sendIntermediate = true;
  bool rsa1024 = false;
  bool trusted;
};

class ChainTable : public TrustTest, public testing::WithParamInterface<ChainCase> {};

TEST_P(ChainTable, Evaluates) {
  const ChainCase& c = GetParam();
  Key key = c.rsa1024 ? rsaKey(1024) : ecKey();
  X509* issuer = c.viaIntermediate ? inter.get() : ca.get();
  EVP_PKEY* issuerKey = c.viaIntermediate ? interKey.get() : caKey.get();
  Cert leaf = issue(c.leaf, key.get(), issuer, issuerKey);
  std::vector<X509*> chain{leaf.get()};
  // When the intermediate signs but is not sent, the chain is the leaf alone and has no path to
  // the anchor.
  if (c.viaIntermediate && c.sendIntermediate) {
    chain.push_back(inter.get());
  }
  std::string error;
  EXPECT_EQ(evaluate(chain, kHost, &error), c.trusted) << error;
}

// A server leaf with the given SAN and common name and the CertRequest defaults otherwise.
CertRequest server(std::string san, std::string cn = "gateway") { return CertRequest{.cn = std::move(cn), .san = std::move(san)}; }

INSTANTIATE_TEST_SUITE_P(
    Chains, ChainTable,
    testing::Values(
        ChainCase{"SanMatches", server("DNS:1.vpn.kelvora.example"), false, true, false, true},
        ChainCase{"SanAmongSeveral", server("DNS:2.vpn.kelvora.example,DNS:1.vpn.kelvora.example"), false, true, false, true},
        ChainCase{"SanCaseDiffers", server("DNS:1.VPN.kelvora.example"), false, true, false, true},
        ChainCase{"WildcardSan", server("DNS:*.vpn.kelvora.example"), false, true, false, true},
        ChainCase{"OtherHost", server("DNS:2.vpn.kelvora.example"), false, true, false, false},
        ChainCase{"SuffixOnly", server("DNS:vpn.kelvora.example"), false, true, false, false},
        ChainCase{"CommonNameOnlyNoSan", server("", kHost), false, true, false, false},
        ChainCase{"CommonNameMatchesSanDoesNot", server("DNS:2.vpn.kelvora.example", kHost), false, true, false, false},
        ChainCase{"IpSanOnly", server("IP:198.51.100.1"), false, true, false, false},
        ChainCase{"ViaIntermediate", server("DNS:1.vpn.kelvora.example"), true, true, false, true},
        ChainCase{"IntermediateMissing", server("DNS:1.vpn.kelvora.example"), true, false, false, false},
        ChainCase{"Expired", CertRequest{.cn = "g", .san = "DNS:1.vpn.kelvora.example", .notBeforeDays = -30, .notAfterDays = -1},
                  false, true, false, false},
        ChainCase{"NotYetValid", CertRequest{.cn = "g", .san = "DNS:1.vpn.kelvora.example", .notBeforeDays = 2, .notAfterDays = 30},
                  false, true, false, false},
        ChainCase{"ClientAuthOnly", CertRequest{.cn = "g", .san = "DNS:1.vpn.kelvora.example", .eku = "clientAuth"}, false, true,
                  false, false},
        ChainCase{"NoExtendedKeyUsage", CertRequest{.cn = "g", .san = "DNS:1.vpn.kelvora.example", .eku = ""}, false, true, false,
                  true},
        ChainCase{"Rsa1024BelowLevel2", server("DNS:1.vpn.kelvora.example"), false, true, true, false},
        ChainCase{"Sha1SignatureBelowLevel2",
                  CertRequest{.cn = "g", .san = "DNS:1.vpn.kelvora.example", .digest = EVP_sha1()}, false, true, false, false}),
    [](const testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

TEST_F(TrustTest, LeafMustComeFirst) {
  Key key = ecKey();
  Cert leaf = issue(server("DNS:1.vpn.kelvora.example"), key.get(), inter.get(), interKey.get());
  // The leaf must be first; the same two certificates in reverse order fail.
  EXPECT_TRUE(evaluate({leaf.get(), inter.get()}));
  EXPECT_FALSE(evaluate({inter.get(), leaf.get()}));
}

// Only the configured file supplies anchors; a missing file fails the evaluation and reports an
// error.
TEST_F(TrustTest, AnchorsComeOnlyFromTheConfiguredFile) {
  Key key = ecKey();
  Cert leaf = issue(server("DNS:1.vpn.kelvora.example"), key.get(), ca.get(), caKey.get());
  EXPECT_TRUE(evaluate({leaf.get()}));
  setAnchorFile((dir / "other.pem").string());
  EXPECT_FALSE(evaluate({leaf.get()}));
  // The system's default store does not know the test CA either.
  setAnchorFile(std::nullopt);
  EXPECT_FALSE(evaluate({leaf.get()}));
  setAnchorFile((dir / "missing.pem").string());
  std::string error;
  EXPECT_FALSE(evaluate({leaf.get()}, kHost, &error));
  EXPECT_FALSE(error.empty());
}

// The anchors are kept between evaluations but follow their file: a file
// replaced by other anchors, changed in place, removed or put back is what
// the next evaluation sees.
TEST_F(TrustTest, ChangedAnchorFileIsLoadedAgain) {
  Key key = ecKey();
  Cert leaf = issue(server("DNS:1.vpn.kelvora.example"), key.get(), ca.get(), caKey.get());
  // A copy, so the steps can change it without touching ca.pem.
  const auto anchors = dir / "anchors.pem";
  std::filesystem::copy_file(dir / "ca.pem", anchors);
  setAnchorFile(anchors.string());
  struct Step {
    const char* name;
    std::function<void()> change;
    bool trusted;
  } steps[] = {
      {"as configured", [] {}, true},
      {"replaced by another CA", [&] { std::filesystem::copy_file(dir / "other.pem", anchors, std::filesystem::copy_options::overwrite_existing); }, false},
      {"removed", [&] { std::filesystem::remove(anchors); }, false},
      {"put back", [&] { std::filesystem::copy_file(dir / "ca.pem", anchors); }, true},
      {"other CA appended in place", [&] {
         std::ofstream out(anchors, std::ios::app);
         std::ifstream in(dir / "other.pem");
         out << in.rdbuf();
       }, true},
      {"rewritten in place with the other CA only", [&] { writePem(anchors, other.get()); }, false},
  };
  // Each step is evaluated twice so an answer from kept anchors must match the one after
  // reloading.
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(evaluate({leaf.get()}), step.trusted) << step.name;
    EXPECT_EQ(evaluate({leaf.get()}), step.trusted) << step.name << ", again";
  }
}

TEST_F(TrustTest, SelfSignedLeafIsNotTrusted) {
  Key key = ecKey();
  Cert leaf = issue(server("DNS:1.vpn.kelvora.example"), key.get(), nullptr, nullptr);
  EXPECT_FALSE(evaluate({leaf.get()}));
}

TEST_F(TrustTest, HostNameMustBeUsable) {
  Key key = ecKey();
  Cert leaf = issue(server("DNS:1.vpn.kelvora.example"), key.get(), ca.get(), caKey.get());
  EXPECT_FALSE(evaluate({leaf.get()}, ""));
  // 27 characters including an embedded NUL: the part before the NUL matches the SAN, yet the name
  // is refused.
  EXPECT_FALSE(evaluate({leaf.get()}, std::string("1.vpn.kelvora.example\0.evil", 27)));
}

TEST_F(TrustTest, EmptyChainMakesNoTrustObject) {
  EXPECT_FALSE(SecTrust::createWithCertificates({}, SecPolicy::ssl(true, kHost)).has_value());
}

TEST(SecCertificateTest, AcceptsExactlyOneDerCertificate) {
  Key key = ecKey();
  Cert cert = issue(server("DNS:x.example"), key.get(), nullptr, nullptr);
  auto bytes = der(cert.get());
  EXPECT_TRUE(SecCertificate::createWithData(bytes).has_value());
  auto trailing = bytes;
  trailing.push_back(0);
  EXPECT_FALSE(SecCertificate::createWithData(trailing).has_value());
  // One byte short of a complete certificate.
  EXPECT_FALSE(SecCertificate::createWithData(std::span(bytes.data(), bytes.size() - 1)).has_value());
  EXPECT_FALSE(SecCertificate::createWithData({}).has_value());
  const std::string pem = "-----BEGIN CERTIFICATE-----";
  EXPECT_FALSE(SecCertificate::createWithData(std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size())).has_value());
}

// 8 threads each run 20 evaluations, alternating good and bad chains by the parity of t + i, so
// 160 evaluations share the anchor state at once; mismatches are counted atomically.
TEST_F(TrustTest, EvaluatesFromSeveralThreadsAtOnce) {
  Key key = ecKey();
  Cert good = issue(server("DNS:1.vpn.kelvora.example"), key.get(), inter.get(), interKey.get());
  Cert bad = issue(server("DNS:2.vpn.kelvora.example"), key.get(), inter.get(), interKey.get());
  // DER is encoded once and only read by the threads.
  const auto goodDer = der(good.get()), badDer = der(bad.get()), interDer = der(inter.get());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const bool expectGood = (t + i) % 2 == 0;
        std::vector<SecCertificate> chain{*SecCertificate::createWithData(expectGood ? goodDer : badDer),
                                          *SecCertificate::createWithData(interDer)};
        auto trust = SecTrust::createWithCertificates(std::move(chain), SecPolicy::ssl(true, kHost));
        if (trust->evaluate() != expectGood) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kvr::trust
