// The release document's rules, version ordering and the installer check.
#include <gtest/gtest.h>

#include <kelvora/build_settings.h>

#include <optional>
#include <string>

#include "client/client_errors.h"
#include "client/windows_release.h"

namespace kvr::client {
namespace {

// Every document here is checked against this origin. goodDocument builds its address from it, so
// the accepted form is never written by hand.
const std::string kOrigin = "https://" KVR_WEB_HOST;
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";  // of "test"

// A document that parses, with every required key. Each table case changes exactly one key of it,
// so any refusal comes from that change alone. The bytes value 4 matches the length of the text
// whose digest kDigest is.
Json goodDocument(const std::string& version = "0.1.4") {
  Json doc = Json::object();
  doc["schema_version"] = 1;
  doc["platform"] = "windows";
  doc["architecture"] = "x64";
  doc["version"] = version;
  doc["build"] = 8;
  doc["bytes"] = 4;
  doc["sha256"] = kDigest;
  doc["download_url"] = WindowsRelease::installerAddress(kOrigin, version);
  return doc;
}

// Returns "" when parse accepts the document, otherwise the ClientError code. Every refusal must
// also be of the format kind, and checking that here enforces it for every table case. An
// exception of any other type escapes and fails the test.
std::string parseError(const Json& doc) {
  try {
    WindowsRelease::parse(doc, kOrigin);
    return "";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ClientError::Kind::format);
    return e.code();
  }
}

TEST(WindowsRelease, ParsesAGoodDocumentAndKeepsTheExpectedAddress) {
  Json doc = goodDocument();
  // Unknown keys are ignored. The address is checked against the one built from the version, not
  // taken from the document.
  doc["notes"] = "ignored";
  const WindowsRelease release = WindowsRelease::parse(doc, kOrigin);
  EXPECT_EQ(release.version, "0.1.4");
  EXPECT_EQ(release.build, 8);
  EXPECT_EQ(release.bytes, 4);
  EXPECT_EQ(release.sha256, kDigest);
  EXPECT_EQ(release.downloadUri,
            "https://" KVR_WEB_HOST "/downloads/releases/windows/0.1.4/Kelvora-Windows-0.1.4-x64-Setup.exe");
  // The default origin is the service's web host.
  EXPECT_EQ(WindowsRelease::parse(doc), release);
}

// Each case edits one key, or erases it when value is empty, and expects a code. The accepted edge
// values fix the ranges: build 1..65535, bytes 1..67108864 (64 MiB), and schema_version exactly 1,
// where 1.0 counts but 1.5 does not. Counts given as floats, text or null are refused.
TEST(WindowsRelease, DocumentTable) {
  const std::string address = WindowsRelease::installerAddress(kOrigin, "0.1.4");
  struct Case {
    const char* what;
    const char* key;               // the key changed
    std::optional<Json> value;     // its new value; none removes it
    const char* error;             // "" when accepted
  } cases[] = {
      // Limits at their edges.
      {"build 1", "build", Json(1), ""},
      {"build 65535", "build", Json(65535), ""},
      {"bytes 1", "bytes", Json(1), ""},
      {"bytes 64 MiB", "bytes", Json(67108864), ""},
      {"schema 1.0", "schema_version", Json(1.0), ""},
      {"build 0", "build", Json(0), "invalid_release"},
      {"build 65536", "build", Json(65536), "invalid_release"},
      {"build -1", "build", Json(-1), "invalid_release"},
      {"build 8.0", "build", Json(8.0), "invalid_release"},
      {"build as text", "build", Json("8"), "invalid_release"},
      {"build huge", "build", Json(18446744073709551615ULL), "invalid_release"},
      {"bytes 0", "bytes", Json(0), "invalid_release"},
      {"bytes 64 MiB + 1", "bytes", Json(67108865), "invalid_release"},
      {"bytes 4.0", "bytes", Json(4.0), "invalid_release"},
      {"bytes null", "bytes", Json(nullptr), "invalid_release"},
      // Fixed values.
      {"schema 2", "schema_version", Json(2), "invalid_release"},
      {"schema 1.5", "schema_version", Json(1.5), "invalid_release"},
      {"schema as text", "schema_version", Json("1"), "invalid_release"},
      {"platform Windows", "platform", Json("Windows"), "invalid_release"},
      {"platform macos", "platform", Json("macos"), "invalid_release"},
      {"architecture x86", "architecture", Json("x86"), "invalid_release"},
      {"architecture arm64", "architecture", Json("arm64"), "invalid_release"},
      // Digest form.
      {"digest in capitals", "sha256", Json("9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"),
       "invalid_release"},
      {"digest 63 digits", "sha256", Json(kDigest.substr(1)), "invalid_release"},
      {"digest 65 digits", "sha256", Json(kDigest + "0"), "invalid_release"},
      {"digest with g", "sha256", Json("g" + kDigest.substr(1)), "invalid_release"},
      {"digest as number", "sha256", Json(5), "invalid_release"},
      // The address, compared as a whole.
      {"another host", "download_url",
       Json("https://evil.example/downloads/releases/windows/0.1.4/Kelvora-Windows-0.1.4-x64-Setup.exe"),
       "invalid_release"},
      {"http", "download_url", Json("http" + address.substr(5)), "invalid_release"},
      {"x86 installer", "download_url",
       Json(kOrigin + "/downloads/releases/windows/0.1.4/Kelvora-Windows-0.1.4-x86-Setup.exe"), "invalid_release"},
      {"other file name", "download_url",
       Json(kOrigin + "/downloads/releases/windows/0.1.4/Kelvora-Windows-0.1.3-x64-Setup.exe"), "invalid_release"},
      {"other folder", "download_url",
       Json(kOrigin + "/downloads/releases/windows/0.1.3/Kelvora-Windows-0.1.4-x64-Setup.exe"), "invalid_release"},
      {"query added", "download_url", Json(address + "?x=1"), "invalid_release"},
      {"trailing slash", "download_url", Json(address + "/"), "invalid_release"},
      {"capital host", "download_url", Json("https://WWW" + address.substr(11)), "invalid_release"},
      {"port added", "download_url",
       Json(kOrigin + ":443/downloads/releases/windows/0.1.4/Kelvora-Windows-0.1.4-x64-Setup.exe"),
       "invalid_release"},
      {"address as array", "download_url", Json::array({address}), "invalid_release"},
      // The version.
      {"version 01.2.3", "version", Json("01.2.3"), "invalid_version"},
      {"version as number", "version", Json(1), "invalid_release"},
      // Every key is required.
      {"no schema", "schema_version", std::nullopt, "invalid_release"},
      {"no platform", "platform", std::nullopt, "invalid_release"},
      {"no architecture", "architecture", std::nullopt, "invalid_release"},
      {"no version", "version", std::nullopt, "invalid_release"},
      {"no build", "build", std::nullopt, "invalid_release"},
      {"no bytes", "bytes", std::nullopt, "invalid_release"},
      {"no digest", "sha256", std::nullopt, "invalid_release"},
      {"no address", "download_url", std::nullopt, "invalid_release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json doc = goodDocument();
    // Assignment replaces the value and erase removes the key, so the same loop tests both bad
    // values and missing keys.
    if (c.value) {
      doc[c.key] = *c.value;
    } else {
      doc.erase(c.key);
    }
    EXPECT_EQ(parseError(doc), c.error);
  }
  // A document that is not an object is refused as a whole, with the same code.
  for (const Json& notAnObject : {Json::array(), Json("x"), Json(1), Json(nullptr)}) {
    EXPECT_EQ(parseError(notAnObject), "invalid_release");
  }
}

TEST(WindowsRelease, AVersionOtherThanTheAddressesIsRefused) {
  // A version that passes keeps the address in step: the address built for
  // 65535.0.0 is accepted with that version and refused with another.
  Json doc = goodDocument("65535.0.0");
  EXPECT_EQ(parseError(doc), "");
  doc["version"] = "65535.0.1";
  // The refusal is invalid_release, not invalid_version, because 65535.0.1 is itself well formed
  // and only disagrees with the address.
  EXPECT_EQ(parseError(doc), "invalid_release");
}

// Accepted text is exactly three dot-separated decimal parts, each 0..65535, using ASCII digits
// only. A leading zero is not allowed except in 0 itself, and no sign or whitespace is allowed. So
// "1.2.00" and "65536.0.0" are refused, and so is a non-ASCII digit.
TEST(WindowsRelease, VersionParts) {
  struct Case {
    const char* text;
    std::optional<std::array<int, 3>> parts;
  } cases[] = {
      {"0.1.3", std::array{0, 1, 3}},
      {"0.0.0", std::array{0, 0, 0}},
      {"65535.0.0", std::array{65535, 0, 0}},
      {"10.20.30", std::array{10, 20, 30}},
      {"1.65535.65535", std::array{1, 65535, 65535}},
      {"01.2.3", std::nullopt},
      {"1.02.3", std::nullopt},
      {"1.2.00", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"65536.0.0", std::nullopt},
      {"99999.0.0", std::nullopt},
      {"100000.0.0", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1..3", std::nullopt},
      {".1.2", std::nullopt},
      {"1.2.", std::nullopt},
      {"", std::nullopt},
      {"1.2.3\n", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"\xd9\xa1.2.3", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.parts) {
      // versionParts gives the three parts as std::array<int, 3>.
      EXPECT_EQ(WindowsRelease::versionParts(c.text), *c.parts);
    } else {
      // A refused text must throw; returning normally is itself a failure.
      try {
        WindowsRelease::versionParts(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const ClientError& e) {
        EXPECT_EQ(e.code(), "invalid_version");
      }
    }
  }
}

TEST(WindowsRelease, NewerThanTheRunningVersion) {
  // These two checks pin the running version and build that the table below is written against, so
  // a change to those constants fails here first.
  EXPECT_EQ(kWindowsRunningVersion, "0.1.3");
  EXPECT_EQ(kWindowsRunningBuild, 7);
  struct Case {
    const char* version;
    int build;
    bool newer;
  } cases[] = {
      {"0.1.3", 7, false}, {"0.1.3", 8, true},  {"0.1.3", 6, false}, {"0.1.10", 1, true},
      {"0.2.0", 1, true},  {"0.1.2", 99, false}, {"1.0.0", 1, true},  {"0.0.65535", 65535, false},
      {"0.1.4", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " build " + std::to_string(c.build));
    WindowsRelease release;
    release.version = c.version;
    release.build = c.build;
    EXPECT_EQ(release.newerThan(), c.newer);
  }
  // A version that versionParts refuses makes newerThan false rather than throwing.
  WindowsRelease malformed;
  malformed.version = "9.9";
  malformed.build = 9;
  EXPECT_FALSE(malformed.newerThan());
}

// verifies needs both the length to equal bytes and the hex SHA-256 to equal sha256. One byte
// fewer, one byte more, a case change and a trailing NUL all fail.
TEST(WindowsRelease, VerifiesSizeAndDigest) {
  const WindowsRelease release = WindowsRelease::parse(goodDocument(), kOrigin);
  EXPECT_EQ(sha256Hex("test"), kDigest);
  // The standard SHA-256 of empty input, which also shows that sha256Hex writes lowercase hex.
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(release.verifies("test"));
  EXPECT_FALSE(release.verifies("tes"));
  EXPECT_FALSE(release.verifies("testt"));
  EXPECT_FALSE(release.verifies("Test"));
  // The explicit length of 5 keeps the NUL; the literal on its own would stop before it.
  EXPECT_FALSE(release.verifies(std::string_view("test\0", 5)));
  WindowsRelease longer = release;
  longer.bytes = 5;  // the digest matches, the size does not
  EXPECT_FALSE(longer.verifies("test"));
}

}  // namespace
}  // namespace kvr::client
