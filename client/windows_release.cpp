#include "client/windows_release.h"

#include <openssl/evp.h>

#include <kelvora/build_settings.h>

#include <tuple>

#include "client/client_errors.h"

namespace kvr::client {
namespace {

ClientError invalidRelease() { return formatError("invalid_release"); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// The integer value of a JSON integer within [low, high]; false for any
// other kind (floats such as 5.0 included) or value.
bool integerIn(const Json& value, std::int64_t low, std::int64_t high, std::int64_t& out) {
  if (!value.is_number_integer()) {
    return false;
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(high)) {
      return false;
    }
    out = static_cast<std::int64_t>(u);
  } else {
    out = value.get<std::int64_t>();
  }
  return out >= low && out <= high;
}

const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::string WindowsRelease::defaultOrigin() { return "https://" KVR_WEB_HOST; }

std::string WindowsRelease::installerAddress(std::string_view origin, std::string_view version) {
  std::string address(origin);
  address += "/downloads/releases/windows/";
  address += version;
  address += "/Kelvora-Windows-";
  address += version;
  address += "-x64-Setup.exe";
  return address;
}

std::array<int, 3> WindowsRelease::versionParts(std::string_view version) {
  std::array<int, 3> parts{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (at >= version.size() || version[at] != '.') {
        throw formatError("invalid_version");
      }
      ++at;
    }
    const std::size_t start = at;
    while (at < version.size() && isDigit(version[at]) && at - start < 5) {
      ++at;
    }
    const std::size_t length = at - start;
    if (length == 0 || (length > 1 && version[start] == '0')) {
      throw formatError("invalid_version");
    }
    int value = 0;
    for (std::size_t k = start; k < at; ++k) {
      value = value * 10 + (version[k] - '0');
    }
    if (value > 65535) {
      throw formatError("invalid_version");
    }
    parts[i] = value;
  }
  if (at != version.size()) {
    throw formatError("invalid_version");
  }
  return parts;
}

WindowsRelease WindowsRelease::parse(const Json& document, std::string_view origin) {
  // An object for schema 1 of the x64 Windows build; anything else is not a release.
  if (!document.is_object()) {
    throw invalidRelease();
  }
  const Json* schema = member(document, "schema_version");
  const Json* platform = member(document, "platform");
  const Json* architecture = member(document, "architecture");
  if (schema == nullptr || !jsonNumberEquals(*schema, 1) || platform == nullptr || *platform != "windows" ||
      architecture == nullptr || *architecture != "x64") {
    throw invalidRelease();
  }
  // Every other key is present with the kind it must have.
  const Json* version = member(document, "version");
  const Json* build = member(document, "build");
  const Json* bytes = member(document, "bytes");
  const Json* sha256 = member(document, "sha256");
  const Json* url = member(document, "download_url");
  if (version == nullptr || !version->is_string() || build == nullptr || !build->is_number_integer() ||
      bytes == nullptr || !bytes->is_number_integer() || sha256 == nullptr || !sha256->is_string() ||
      url == nullptr || !url->is_string()) {
    throw invalidRelease();
  }
  // The version must be three numbers; it fixes the one address the installer may come from.
  WindowsRelease release;
  release.version = version->get<std::string>();
  versionParts(release.version);
  const std::string expected = installerAddress(origin, release.version);
  // Build and size within their ranges, the digest as 64 lower-case hex
  // digits, and the address given exactly the expected one.
  std::int64_t buildValue = 0;
  if (!integerIn(*build, 1, kMaxWindowsBuild, buildValue) ||
      !integerIn(*bytes, 1, kMaxWindowsInstallerBytes, release.bytes)) {
    throw invalidRelease();
  }
  release.build = static_cast<int>(buildValue);
  release.sha256 = sha256->get<std::string>();
  if (release.sha256.size() != 64) {
    throw invalidRelease();
  }
  for (char c : release.sha256) {
    if (!isLowerHex(c)) {
      throw invalidRelease();
    }
  }
  if (url->get_ref<const std::string&>() != expected) {
    throw invalidRelease();
  }
  // The download goes to the address built here, not to the document's copy.
  release.downloadUri = expected;
  return release;
}

bool WindowsRelease::newerThan() const {
  std::array<int, 3> mine{};
  try {
    mine = versionParts(version);
  } catch (const ClientError&) {
    return false;  // a release built by hand with a malformed version
  }
  const std::array<int, 3> running = versionParts(kWindowsRunningVersion);
  return std::tie(mine[0], mine[1], mine[2], build) >
         std::tie(running[0], running[1], running[2], kWindowsRunningBuild);
}

bool WindowsRelease::verifies(std::string_view installer) const {
  return static_cast<std::int64_t>(installer.size()) == bytes && sha256Hex(installer) == sha256;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace kvr::client
