/*
 * Decides whether a bundle's signature holds. checkStaticValidity reads the manifest and its
 * detached signature, and verifySignature checks them against anchor PEM files loaded afresh on
 * each call. It then decodes the manifest, compares it with a new readBundle walk and builds a
 * Signature. The anchor directory is the only shared state, and a mutex guards it.
 */
#include "platform/codesign/static_code.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/codesign/requirement.h"
#include "platform/codesign/seal.h"

#ifndef KVR_CODESIGN_ANCHOR_DIR
#define KVR_CODESIGN_ANCHOR_DIR "/etc/kelvora/codesign"
#endif

namespace kvr::platform::codesign {
namespace {

constexpr std::size_t kMaxManifest = 64u << 20;
constexpr std::size_t kMaxSignature = 1u << 20;
constexpr std::size_t kMaxAnchorFile = 4u << 20;

std::mutex gAnchorMutex;
std::string gAnchorDirectory = KVR_CODESIGN_ANCHOR_DIR;

// Binds an OpenSSL free function as a unique_ptr deleter, so each Ptr alias releases its object on
// every return path.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// Gives nothing when the file is missing, larger than kMaxAnchorFile or holds no certificate;
// reading stops at the first PEM block that does not parse.
std::vector<CertPtr> loadCertificates(const std::string& path) {
  std::vector<CertPtr> out;
  auto pem = readSmallFile(path, kMaxAnchorFile);
  if (!pem) return out;
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) return out;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
  return out;
}

std::string subjectOU(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Only the first OU entry counts; no OU, or a failed UTF-8 conversion, gives an empty team.
  int index = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// Uses lstat, so a symbolic link to a directory is not a real directory.
bool isRealDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Verifies the detached signature over manifest and the signer's chain to one
// of the anchors. Gives the signer's team and the anchor set the chain ends in.
std::optional<std::pair<std::string, AnchorKind>> verifySignature(const std::string& manifest, const std::string& der) {
  // Anchors are read on every call, so changed PEM files take effect at once. With both files
  // empty or absent, nothing verifies.
  auto platformAnchors = loadCertificates(anchorDirectory() + "/platform.pem");
  auto developerAnchors = loadCertificates(anchorDirectory() + "/developer.pem");
  if (platformAnchors.empty() && developerAnchors.empty()) return std::nullopt;

  BioPtr derBio(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
  if (!derBio) return std::nullopt;
  CmsPtr cms(d2i_CMS_bio(derBio.get(), nullptr));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return std::nullopt;
  // Exactly one signer is allowed, so team and anchor come from a single certificate.
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) return std::nullopt;

  BioPtr content(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
  if (!content) return std::nullopt;
  // The signature itself first; the chain is checked below, where its end is known.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return std::nullopt;
  }
  // CMS_get0_signers returns a new stack of borrowed certificates. The leaf gets its own
  // reference, and the stack is freed without its members, because CertStackPtr's deleter would
  // drop references it does not hold.
  CertStackPtr signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) {
    if (signers) sk_X509_free(signers.release());
    return std::nullopt;
  }
  X509* leaf = sk_X509_value(signers.get(), 0);
  X509_up_ref(leaf);
  sk_X509_free(signers.release());  // get0: the stack is ours, the certificates are not
  CertPtr leafRef(leaf);

  // A code-signing certificate: extended key usage must name code signing.
  if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN)) {
    return std::nullopt;
  }

  // Both anchor sets go into one store; certificates carried in the signature serve only as
  // untrusted intermediates for building the chain.
  StorePtr store(X509_STORE_new());
  if (!store) return std::nullopt;
  for (auto& c : platformAnchors) X509_STORE_add_cert(store.get(), c.get());
  for (auto& c : developerAnchors) X509_STORE_add_cert(store.get(), c.get());
  CertStackPtr untrusted(CMS_get1_certs(cms.get()));
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) return std::nullopt;
  if (X509_verify_cert(ctx.get()) != 1) return std::nullopt;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  if (!chain || sk_X509_num(chain) < 1) return std::nullopt;
  // The chain ends in its trust anchor. A match with any platform anchor makes the kind platform
  // and anything else makes it developer, so a certificate listed in both files counts as
  // platform.
  X509* root = sk_X509_value(chain, sk_X509_num(chain) - 1);
  AnchorKind kind = AnchorKind::developer;
  for (auto& c : platformAnchors) {
    if (X509_cmp(c.get(), root) == 0) kind = AnchorKind::platform;
  }
  return std::make_pair(subjectOU(leaf), kind);
}

// Platform-anchored bundles are bound by identifier and the platform anchor clause only. Developer
// ones get the generic anchor clause plus the team's OU, with no team clause when the team is
// empty.
std::string synthesiseRequirement(const std::string& identifier, AnchorKind anchor, const std::string& team) {
  std::string text = "identifier " + quoteRequirementString(identifier);
  if (anchor == AnchorKind::platform) return text + " and anchor apple";
  text += " and anchor apple generic";
  if (!team.empty()) text += " and certificate leaf[subject.OU] = " + quoteRequirementString(team);
  return text;
}

}  // namespace

void setAnchorDirectory(const std::string& directory) {
  std::lock_guard lock(gAnchorMutex);
  gAnchorDirectory = directory;
}

std::string anchorDirectory() {
  std::lock_guard lock(gAnchorMutex);
  return gAnchorDirectory;
}

std::optional<Signature> checkStaticValidity(const std::string& bundlePath) {
  // Relative paths are refused outright; the lstat checks below also refuse a bundle, Contents or
  // signature directory that is a link.
  if (bundlePath.empty() || bundlePath.front() != '/') return std::nullopt;
  if (!isRealDirectory(bundlePath) || !isRealDirectory(bundlePath + "/Contents") ||
      !isRealDirectory(bundlePath + "/" + kSignatureDirectory)) {
    return std::nullopt;
  }
  auto manifestBytes = readSmallFile(bundlePath + "/" + kManifestFile, kMaxManifest);
  auto signatureBytes = readSmallFile(bundlePath + "/" + kSignatureFile, kMaxSignature);
  if (!manifestBytes || !signatureBytes) return std::nullopt;
  // The signature is checked over the raw bytes before they are parsed, so decodeManifest only
  // ever sees signed input.
  auto signer = verifySignature(*manifestBytes, *signatureBytes);
  if (!signer) return std::nullopt;
  auto manifest = decodeManifest(*manifestBytes);
  if (!manifest) return std::nullopt;

  // Strict: exactly the sealed files and links, each as sealed.
  auto contents = readBundle(bundlePath);
  // Map equality fails on any added, missing or changed file or link, and this is what makes the
  // check strict.
  if (!contents || contents->files != manifest->contents.files || contents->symlinks != manifest->contents.symlinks) {
    return std::nullopt;
  }
  // The executable must lie under Contents/MacOS/ and be a sealed regular file, not a link.
  if (manifest->executable.rfind("Contents/MacOS/", 0) != 0) return std::nullopt;
  auto exe = contents->files.find(manifest->executable);
  if (exe == contents->files.end()) return std::nullopt;

  Signature sig;
  sig.bundlePath = bundlePath;
  sig.identifier = manifest->identifier;
  sig.mainExecutable = bundlePath + "/" + manifest->executable;
  sig.mainExecutableDigest = exe->second;
  sig.team = signer->first;
  sig.anchor = signer->second;
  if (manifest->requirement) {
    // An explicit requirement that does not compile makes the bundle invalid; one that compiles is
    // stored as its canonical text.
    auto explicitRequirement = Requirement::compile(*manifest->requirement);
    if (!explicitRequirement) return std::nullopt;
    sig.designatedRequirement = explicitRequirement->text();
  } else {
    sig.designatedRequirement = synthesiseRequirement(sig.identifier, sig.anchor, sig.team);
  }
  return sig;
}

std::optional<std::pair<std::string, AnchorKind>> verifyManifestSignature(const std::string& manifest,
                                                                           const std::string& der) {
  return verifySignature(manifest, der);
}

}  // namespace kvr::platform::codesign
