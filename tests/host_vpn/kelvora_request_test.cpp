// The host's validation of the connect map: key set, server rule, credential
// rule with user-perceived characters and the Cc/Cf ban, trimming of the
// user name, and the strict boolean.
#include <gtest/gtest.h>
#include <kelvora/build_settings.h>

#include <string>

#include "host/vpn/kelvora_request.h"

namespace kvr::host {
namespace {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

// Feeds KelvoraRequest::init maps built by request and checks whether a request comes back, plus,
// in one case, the exact fields it keeps. Each test is a table of cases run in a loop, with the
// case's text streamed into the failure message so a failing row names itself. The tables cover
// the server name pattern, the length and character limits of the credentials, and the exact key
// set and value kinds of the map.
const std::string kServer = std::string("12.") + KVR_VPN_DOMAIN;

// Builds the five-key map of a valid request; the defaults false and an empty list are what the
// valid cases use, so each case changes only the part it tests.
EncodableMap request(EncodableValue server, EncodableValue username, EncodableValue password,
                     EncodableValue china = false, EncodableValue excluded = EncodableList{}) {
  return EncodableMap{{"server", std::move(server)},
                      {"username", std::move(username)},
                      {"password", std::move(password)},
                      {"chinaBypass", std::move(china)},
                      {"excludedApplications", std::move(excluded)}};
}

// Concatenates n copies, so repeat(e_acute, 256) gives 256 user-perceived characters made of 512
// code points, the two counts the credential rule is told apart by.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(KelvoraRequest, ValidRequestKeepsValuesExactly) {
  // The username has surrounding spaces and the password is only spaces, yet init keeps both byte
  // for byte: nothing stored is trimmed.
  auto valid = KelvoraRequest::init(request(kServer, " alice ", "   "));
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->server, kServer);
  EXPECT_EQ(valid->username, " alice ");
  EXPECT_EQ(valid->password, "   ");
}

TEST(KelvoraRequest, ServerRule) {
  const std::string domain = KVR_VPN_DOMAIN;
  std::string upper = domain;
  // The unsigned char cast keeps bytes above 127 from reaching toupper as negative values, which
  // it does not accept.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string server;
    bool valid;
  };
  // The accepted labels run from 1 to 999999: one to six digits with no leading zero, then a dot
  // and the domain, with nothing before or after.
  const Case cases[] = {
      {"1." + domain, true},
      {"999999." + domain, true},
      {"1000000." + domain, false},  // seven digits
      {"01." + domain, false},       // leading zero
      {"0." + domain, false},
      {"." + domain, false},
      {"1." + upper, false},           // case-sensitive
      {"1." + domain + "\n", false},   // final line break
      {"\n1." + domain, false},
      {"1." + domain + ".", false},
      {"x1." + domain, false},
      {"1" + domain, false},
      {"\xd9\xa1." + domain, false},   // ARABIC-INDIC DIGIT ONE is not an ASCII digit
      {"\xef\xbc\x91." + domain, false},  // FULLWIDTH DIGIT ONE
      {"", false},
  };
  // Username and password stay fixed and valid here, so only the server decides each outcome.
  for (const auto& c : cases) {
    EXPECT_EQ(KelvoraRequest::init(request(c.server, "alice", "pw")).has_value(), c.valid) << c.server;
  }
}

TEST(KelvoraRequest, CredentialRule) {
  const std::string e_acute = "e\xcc\x81";  // e + COMBINING ACUTE ACCENT: one character
  struct Case {
    const char* what;
    std::string username;
    std::string password;
    bool valid;
  };
  // The limit is 256 user-perceived characters, not bytes or code points: 256 Hangul syllables
  // take 768 bytes and still pass, and 257 letters fail. A username of whitespace alone, including
  // no-break or ideographic spaces and tab, is refused, while a password of spaces passes. Format
  // and control characters are refused anywhere in either field, but the line separator is not.
  const Case cases[] = {
      {"256 letters", std::string(256, 'a'), "pw", true},
      {"257 letters", std::string(257, 'a'), "pw", false},
      {"256 accented letters (512 scalars)", repeat(e_acute, 256), "pw", true},
      {"257 accented letters", repeat(e_acute, 257), "pw", false},
      {"256 Hangul syllables", repeat("\xea\xb0\x80", 256), "pw", true},
      {"password 256", "alice", std::string(256, 'p'), true},
      {"password 257", "alice", std::string(257, 'p'), false},
      {"password of accents", "alice", repeat(e_acute, 256), true},
      {"empty user", "", "pw", false},
      {"empty password", "alice", "", false},
      {"spaces only", "   ", "pw", false},
      {"no-break spaces only", "\xc2\xa0\xc2\xa0", "pw", false},
      {"ideographic space and tab only", "\xe3\x80\x80\t", "pw", false},
      {"surrounding space kept", " alice ", "pw", true},
      {"password of spaces", "alice", "    ", true},
      {"ZWJ in user", "al\xe2\x80\x8dice", "pw", false},
      {"BOM in user", "\xef\xbb\xbf" "alice", "pw", false},
      {"BOM in password", "alice", "p\xef\xbb\xbfw", false},
      {"soft hyphen", "al\xc2\xad" "ice", "pw", false},
      {"bidi override", "al\xe2\x80\xae" "ice", "pw", false},
      {"word joiner", "alice", "p\xe2\x81\xa0w", false},
      {"line feed", "alice\n", "pw", false},
      {"tab inside password", "alice", "p\tw", false},
      {"DEL", "alice\x7f", "pw", false},
      {"C1 control", "alice\xc2\x85", "pw", false},
      {"line separator (Zl) is allowed", "alice\xe2\x80\xa8x", "pw", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KelvoraRequest::init(request(kServer, c.username, c.password)).has_value(), c.valid) << c.what;
  }
}

TEST(KelvoraRequest, KeysAndKinds) {
  struct Case {
    const char* what;
    EncodableValue arguments;
    bool valid;
  };
  // sixKeys adds a key to a valid map and fourKeys leaves out excludedApplications, so the map
  // must hold exactly the five keys.
  EncodableMap sixKeys = request(kServer, "alice", "pw");
  sixKeys.insert("extra", true);
  EncodableMap fourKeys{{"server", kServer}, {"username", "alice"}, {"password", "pw"}, {"chinaBypass", false}};
  EncodableMap intKey = fourKeys;
  // intKey brings the count back to five with an integer key, so counting keys alone would not
  // catch it.
  intKey.insert(5, EncodableList{});
  // chinaBypass must be the boolean false: true, numbers, text and null all fail.
  // excludedApplications accepts an empty list of any element kind but no list with entries.
  const Case cases[] = {
      {"valid", request(kServer, "alice", "pw"), true},
      {"not a map", EncodableList{kServer}, false},
      {"null", EncodableValue(), false},
      {"sixth key", sixKeys, false},
      {"key missing", fourKeys, false},
      {"non-text key in place of one", intKey, false},
      {"china true", request(kServer, "alice", "pw", true), false},
      {"china 0", request(kServer, "alice", "pw", 0), false},
      {"china 1", request(kServer, "alice", "pw", 1), false},
      {"china text", request(kServer, "alice", "pw", "false"), false},
      {"china null", request(kServer, "alice", "pw", EncodableValue()), false},
      {"one excluded token", request(kServer, "alice", "pw", false, EncodableList{"mac1:x"}), false},
      {"excluded not a list", request(kServer, "alice", "pw", false, "[]"), false},
      {"empty typed list", request(kServer, "alice", "pw", false, std::vector<std::int32_t>{}), true},
      {"non-empty typed list", request(kServer, "alice", "pw", false, std::vector<std::int32_t>{1}), false},
      {"server not text", request(1, "alice", "pw"), false},
      {"user not text", request(kServer, 1, "pw"), false},
      {"password bytes", request(kServer, "alice", toolkit::Bytes{'p'}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KelvoraRequest::init(c.arguments).has_value(), c.valid) << c.what;
  }
}

}  // namespace
}  // namespace kvr::host
