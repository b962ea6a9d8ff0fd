#include "platform/trust/trust.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

namespace kvr::trust {

struct SecCertificate::Impl {
  X509* x509 = nullptr;
  ~Impl() { X509_free(x509); }
};

namespace {

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// What a file or folder of anchors looked like when it was loaded; a change
// of any field means it changed (a missing one reads as all zero).
struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modified = 0;
  long long changed = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const std::string& path) {
  struct stat info{};
  if (path.empty() || stat(path.c_str(), &info) != 0) return {};
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
          info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec};
}

std::string environmentOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// The anchors are loaded once and kept until their file (or the system's
// default file and folder) changes: loading the whole system store costs
// far more than an evaluation. Stores are shared by concurrent evaluations
// (OpenSSL locks a store's own cache).
std::mutex anchorLock;
std::optional<std::string> anchorFile;
std::shared_ptr<X509_STORE> cachedStore;
std::vector<Stamp> cachedStamps;

std::vector<Stamp> currentStampsLocked() {
  if (anchorFile) return {stampOf(*anchorFile)};
  return {stampOf(environmentOr(X509_get_default_cert_file_env(), X509_get_default_cert_file())),
          stampOf(environmentOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()))};
}

// The store for the current anchors, loaded afresh only when they changed;
// nullptr when they cannot be loaded.
std::shared_ptr<X509_STORE> currentStore() {
  std::lock_guard<std::mutex> lock(anchorLock);
  auto stamps = currentStampsLocked();
  if (cachedStore && stamps == cachedStamps) return cachedStore;
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreDeleter());
  if (!store) return nullptr;
  const int loaded = anchorFile ? X509_STORE_load_file(store.get(), anchorFile->c_str()) : X509_STORE_set_default_paths(store.get());
  if (loaded != 1) return nullptr;
  cachedStore = store;
  cachedStamps = std::move(stamps);
  return store;
}
struct ContextDeleter {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
struct StackDeleter {
  // The stack holds borrowed certificates: free the stack only.
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

void setError(std::string* error, std::string text) {
  if (error) {
    *error = std::move(text);
  }
}

}  // namespace

std::optional<SecCertificate> SecCertificate::createWithData(std::span<const std::uint8_t> der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::nullopt;
  }
  const unsigned char* cursor = der.data();
  X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (!x509) {
    return std::nullopt;
  }
  auto impl = std::make_shared<Impl>();
  impl->x509 = x509;
  if (cursor != der.data() + der.size()) {
    return std::nullopt;  // trailing bytes: not one certificate
  }
  return SecCertificate(std::move(impl));
}

SecPolicy SecPolicy::ssl(bool server, std::string_view hostName) { return SecPolicy{server, std::string(hostName)}; }

std::optional<SecTrust> SecTrust::createWithCertificates(std::vector<SecCertificate> chain, SecPolicy policy) {
  if (chain.empty()) {
    return std::nullopt;
  }
  return SecTrust(std::move(chain), std::move(policy));
}

void SecTrust::setNetworkFetchAllowed(bool) {}

bool SecTrust::evaluate(std::string* error) const {
  if (policy_.server && (policy_.hostName.empty() || policy_.hostName.find('\0') != std::string::npos)) {
    setError(error, "no host name");
    return false;
  }
  const auto store = currentStore();
  if (!store) {
    setError(error, "trust anchors unavailable");
    return false;
  }
  std::unique_ptr<STACK_OF(X509), StackDeleter> untrusted(sk_X509_new_null());
  if (!untrusted) {
    setError(error, "out of memory");
    return false;
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    if (!sk_X509_push(untrusted.get(), chain_[i].impl().x509)) {
      setError(error, "out of memory");
      return false;
    }
  }
  std::unique_ptr<X509_STORE_CTX, ContextDeleter> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), chain_.front().impl().x509, untrusted.get()) != 1) {
    setError(error, "out of memory");
    return false;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_auth_level(param, 2);
  if (X509_STORE_CTX_set_purpose(ctx.get(), policy_.server ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT) != 1) {
    setError(error, "purpose unavailable");
    return false;
  }
  if (policy_.server) {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, policy_.hostName.data(), policy_.hostName.size()) != 1) {
      setError(error, "invalid host name");
      return false;
    }
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    setError(error, X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
    return false;
  }
  return true;
}

void setAnchorFile(std::optional<std::string> path) {
  std::lock_guard<std::mutex> lock(anchorLock);
  anchorFile = std::move(path);
  cachedStore.reset();
  cachedStamps.clear();
}

}  // namespace kvr::trust
