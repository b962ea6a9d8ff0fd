/*
 * Builds a throw-away two-level PKI in memory with OpenSSL and hands it to Qt as PEM: a
 * self-signed P-256 CA, and a server certificate that the CA signs, both with SHA-256. Every
 * OpenSSL object is held in Owned, a unique_ptr whose Free deleter picks the matching free call by
 * overload, so a throw from check part-way through releases everything made so far. newCertificate
 * fills the common fields and addExtension adds extensions with the issuer as context. The CA's
 * subject key identifier must exist before the server's authority key identifier is added, because
 * "keyid" copies it from the issuer.
 */
#include "tests/client/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kvr::testing {
namespace {

// Overload resolution on the pointer type chooses the free function, so a single deleter type
// serves Owned<T> for all four types.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Turns an OpenSSL failure flag into an exception that names the failed step.
void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test PKI: ") + what);
  }
}

Owned<EVP_PKEY> newKey() {
  // A null result means key generation failed.
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // No config database is used. The set_ctx call then links issuer and subject, so that values
  // such as "hash" and "keyid" can be resolved against them.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // The extension is appended at the end (-1). X509_add_ext stores a copy, so the local object is
  // freed on return.
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

Owned<X509> newCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, long serial) {
  Owned<X509> cert(X509_new());
  check(cert != nullptr, "certificate");
  // The value 2 means an X.509 v3 certificate, which is needed to carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets are in seconds: the validity starts 3600 s before now and ends 86400 s after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                             0);
  // With no issuer, the subject name doubles as the issuer name, so the certificate is
  // self-issued. The result is unsigned, and callers sign it after adding extensions.
  check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  return cert;
}

QByteArray pem(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  // The data pointer refers into the BIO's own buffer, so the QByteArray copy must be made before
  // bio is freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return QByteArray(data, static_cast<qsizetype>(size));
}

QByteArray pem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // Written without a cipher or passphrase, so Qt can read it without a password.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return QByteArray(data, static_cast<qsizetype>(size));
}

}  // namespace

TlsTestPki makeTlsTestPki(const QStringList& dnsNames, const QStringList& ipAddresses) {
  // A process-wide counter, so the certificates get distinct serials across calls: the first call
  // uses 1 and 2, the next uses 3 and 4.
  static long serial = 1;
  Owned<EVP_PKEY> caKey = newKey();
  Owned<X509> ca = newCertificate("Kelvora Test CA", caKey.get(), nullptr, serial++);
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "CA signature");

  Owned<EVP_PKEY> key = newKey();
  Owned<X509> cert = newCertificate("Kelvora Test Server", key.get(), ca.get(), serial++);
  QStringList alt;
  for (const QString& name : dnsNames) {
    alt << QStringLiteral("DNS:") + name;
  }
  for (const QString& ip : ipAddresses) {
    alt << QStringLiteral("IP:") + ip;
  }
  addExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
  // With no names at all, the extension is left out rather than added with an empty value.
  if (!alt.isEmpty()) {
    addExtension(cert.get(), ca.get(), NID_subject_alt_name, alt.join(',').toStdString());
  }
  // Signed with the CA's key, so the result chains to pki.ca.
  check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "server signature");

  TlsTestPki pki;
  pki.ca = QSslCertificate(pem(ca.get()));
  pki.server = QSslCertificate(pem(cert.get()));
  pki.serverKey = QSslKey(pem(key.get()), QSsl::Ec);
  // A null Qt object means the PEM did not import, and one check covers all three objects.
  check(!pki.ca.isNull() && !pki.server.isNull() && !pki.serverKey.isNull(), "Qt import");
  return pki;
}

}  // namespace kvr::testing
