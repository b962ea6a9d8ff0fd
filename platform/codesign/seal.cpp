/*
 * Turns a bundle directory into the maps that a manifest seals, and turns manifests into text and
 * back. readBundle walks the tree without following links and refuses anything but directories,
 * regular files and in-bundle relative links. It digests each regular file through digestFile,
 * capped at the size fstat reported. Signing and static verification both call readBundle, so a
 * bundle verifies only when a fresh walk gives exactly the maps that the signed manifest holds.
 */
#include "platform/codesign/seal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/codesign/static_code.h"
#include "platform/userfile/user_file.h"

namespace kvr::platform::codesign {
namespace fs = std::filesystem;
namespace {

// Written into every manifest; decodeManifest refuses any other value, so a changed layout needs a
// new number here.
constexpr int kManifestFormat = 1;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A link target stays inside the bundle when it is relative, climbs only with
// leading ".." components through the real directories above the link, and
// never climbs again after that (a later ".." could climb out through a link).
bool linkStaysInside(const fs::path& relLink, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  // Depth counts the directories above the link. For "Contents/Frameworks/L" it is 2, so
  // "../../Resources/x" passes (2, 1, 0, then plain names) and "../../../x" fails at the third
  // "..". "a/../x" fails because its ".." comes after a plain name; empty and "." parts change
  // nothing.
  std::size_t depth = 0;
  for (auto it = relLink.begin(); it != relLink.end(); ++it) ++depth;
  if (depth == 0) return false;
  --depth;  // the link's own name
  bool leading = true;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    std::string_view part(target.data() + start, end - start);
    if (part == "..") {
      if (!leading || depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      leading = false;
    }
    start = end + 1;
  }
  return true;
}

bool isHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> digestFile(int fd, std::uint64_t maxBytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> buf(1 << 16);
  off_t offset = 0;
  for (;;) {
    // pread at an explicit offset leaves the descriptor's file position alone, and the 64 KiB
    // buffer bounds memory for files of any size.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // offset never exceeds maxBytes, because every earlier chunk passed this test, so the
    // subtraction cannot wrap. With maxBytes taken from fstat, a file that grew after fstat fails
    // here.
    if (static_cast<std::uint64_t>(n) > maxBytes - static_cast<std::uint64_t>(offset)) return std::nullopt;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
    offset += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxSize) {
  std::error_code error;
  return readUserFile(path, {maxSize, false}, error);
}

std::optional<BundleContents> readBundle(const std::string& bundlePath) {
  std::error_code ec;
  const fs::path root(bundlePath);
  // symlink_status is used so that a root which is a link to a directory is refused rather than
  // walked.
  auto rootStatus = fs::symlink_status(root, ec);
  if (ec || !fs::is_directory(rootStatus)) return std::nullopt;
  BundleContents contents;
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return std::nullopt;
  // increment(ec) reports errors through ec instead of throwing, and the test at the top of the
  // body catches them. Directories count toward kMaxBundleEntries too.
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec || ++entries > kMaxBundleEntries) return std::nullopt;
    const fs::path rel = it->path().lexically_relative(root);
    const std::string relText = rel.generic_string();
    if (relText.empty()) return std::nullopt;
    auto st = it->symlink_status(ec);
    if (ec) return std::nullopt;
    // The signature files stay out of the maps, since the manifest cannot hold its own digest, but
    // they must still be regular files.
    if (relText == kManifestFile || relText == kSignatureFile) {
      if (!fs::is_regular_file(st)) return std::nullopt;
      continue;
    }
    // Directories are not recorded, so adding or removing an empty directory leaves the seal
    // unchanged.
    if (fs::is_directory(st)) continue;
    if (fs::is_symlink(st)) {
      auto target = fs::read_symlink(it->path(), ec);
      if (ec) return std::nullopt;
      const std::string targetText = target.string();
      if (!linkStaysInside(rel, targetText)) return std::nullopt;
      contents.symlinks.emplace(relText, targetText);
      continue;
    }
    if (!fs::is_regular_file(st)) return std::nullopt;
    // What was a regular file a moment ago may be a FIFO or a link now.
    FdCloser f{openUserFile(it->path().string(), {kMaxBundleFileBytes, false}, ec)};
    if (f.fd < 0) return std::nullopt;
    struct stat fst {};
    if (::fstat(f.fd, &fst) != 0) return std::nullopt;
    // The total uses the size fstat gives before reading, and the same size caps the digest, so a
    // file that grows mid-read fails instead of slipping past the total.
    bytes += static_cast<std::uint64_t>(fst.st_size);
    if (bytes > kMaxBundleBytes) return std::nullopt;
    auto digest = digestFile(f.fd, static_cast<std::uint64_t>(fst.st_size));
    if (!digest) return std::nullopt;
    contents.files.emplace(relText, *digest);
  }
  return contents;
}

std::string encodeManifest(const Manifest& manifest) {
  nlohmann::json j;
  j["format"] = kManifestFormat;
  j["identifier"] = manifest.identifier;
  j["executable"] = manifest.executable;
  if (manifest.requirement) j["requirement"] = *manifest.requirement;
  j["files"] = manifest.contents.files;
  j["symlinks"] = manifest.contents.symlinks;
  // nlohmann::json keeps object keys sorted, so equal manifests encode to equal bytes. The
  // signature covers exactly these bytes, final newline included.
  return j.dump(1) + "\n";
}

std::optional<Manifest> decodeManifest(const std::string& bytes) {
  // Parsing without exceptions gives a discarded value on bad input, and the is_object test
  // rejects it.
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto format = j.find("format");
  if (format == j.end() || !format->is_number_integer() || format->get<long long>() != kManifestFormat) return std::nullopt;
  Manifest m;
  auto text = [&](const char* key, std::string& out) {
    auto v = j.find(key);
    if (v == j.end() || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  if (!text("identifier", m.identifier) || m.identifier.empty()) return std::nullopt;
  if (!text("executable", m.executable) || m.executable.empty()) return std::nullopt;
  if (auto r = j.find("requirement"); r != j.end()) {
    if (!r->is_string()) return std::nullopt;
    m.requirement = r->get<std::string>();
  }
  auto files = j.find("files");
  auto links = j.find("symlinks");
  if (files == j.end() || !files->is_object() || links == j.end() || !links->is_object()) return std::nullopt;
  for (auto& [path, digest] : files->items()) {
    // Digests must be 64 lower-case hex characters, the form digestFile writes. Link targets are
    // not checked here, only later against a fresh readBundle.
    if (!digest.is_string() || !isHex64(digest.get<std::string>())) return std::nullopt;
    m.contents.files.emplace(path, digest.get<std::string>());
  }
  for (auto& [path, target] : links->items()) {
    if (!target.is_string()) return std::nullopt;
    m.contents.symlinks.emplace(path, target.get<std::string>());
  }
  return m;
}

}  // namespace kvr::platform::codesign
