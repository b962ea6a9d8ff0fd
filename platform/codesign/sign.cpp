/*
 * Seals a bundle: it walks the directory with readBundle and encodes the manifest. It then signs
 * those exact bytes with a detached CMS signature built from the PEM key, certificate and
 * intermediates, and writes both files into the signature directory. It returns an error text at
 * the first step that fails.
 */
#include "platform/codesign/sign.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/codesign/seal.h"
#include "platform/codesign/static_code.h"

namespace kvr::platform::codesign {
namespace fs = std::filesystem;
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// A stream that failed to open or to write leaves flush false, so any failure shows in the result.
bool writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

std::optional<std::string> signBundle(const std::string& bundlePath, const SigningParameters& p) {
  const fs::path root(bundlePath);
  std::error_code ec;
  fs::create_directories(root / kSignatureDirectory, ec);
  if (ec) return "cannot create the signature directory";
  // The old files go first because readBundle refuses them unless they are regular files; after
  // this, a failed run also leaves no stale pair behind.
  fs::remove(root / kManifestFile, ec);
  fs::remove(root / kSignatureFile, ec);

  auto contents = readBundle(bundlePath);
  if (!contents) return "the bundle holds something that cannot be sealed";
  // The executable must be a sealed regular file; a link or a missing path is not in files.
  if (!contents->files.count(p.executable)) return "the main executable is not a file of the bundle";
  Manifest manifest{p.identifier, p.executable, p.requirement, *contents};
  const std::string bytes = encodeManifest(manifest);

  std::unique_ptr<BIO, BioFree> keyBio(BIO_new_file(p.keyFile.c_str(), "r"));
  std::unique_ptr<BIO, BioFree> certBio(BIO_new_file(p.certificateFile.c_str(), "r"));
  if (!keyBio || !certBio) return "cannot read the key or the certificate";
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<X509, CertFree> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!key || !cert) return "cannot parse the key or the certificate";
  std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
  // Every certificate in each chain file is pushed; the stack owns them and StackFree frees them.
  for (const auto& file : p.chainFiles) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) return "cannot read a chain certificate";
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), c);
  }
  std::unique_ptr<BIO, BioFree> content(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  // CMS_DETACHED keeps the manifest out of the signature, and CMS_BINARY signs its bytes without
  // text translation, so a verifier must supply the same bytes unchanged.
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
      CMS_sign(cert.get(), key.get(), chain.get(), content.get(), CMS_DETACHED | CMS_BINARY));
  if (!cms) return "signing failed";
  std::unique_ptr<BIO, BioFree> der(BIO_new(BIO_s_mem()));
  if (!der || i2d_CMS_bio(der.get(), cms.get()) != 1) return "cannot encode the signature";
  char* data = nullptr;
  // data points into the memory BIO, so it is copied into a string before der is freed.
  long len = BIO_get_mem_data(der.get(), &data);
  if (!writeFile(root / kManifestFile, bytes) || !writeFile(root / kSignatureFile, std::string(data, static_cast<std::size_t>(len)))) {
    return "cannot write the signature";
  }
  return std::nullopt;
}

}  // namespace kvr::platform::codesign
