/*
 * Tests the identity token: "mac1:" followed by padded standard Base64 of a JSON object with
 * identifier, path, requirement and team. token() returns an empty optional on bad UTF-8 or on a
 * result over 1024 characters. fromToken refuses a wrong prefix, loose Base64, JSON that is not an
 * object or has text after it, and bad member values. Parser tests build tokens by hand with
 * tokenOf and doc, so they can send documents the encoder never writes.
 */
#include <gtest/gtest.h>
#include <kelvora/build_settings.h>

#include <string>

#include "extension/identity/application_identity.h"
#include "extension/identity/token_codec.h"

namespace kvr::identity {
namespace {

// Builds a token without ApplicationIdentity, so odd or malformed JSON reaches fromToken
// unchanged.
std::string tokenOf(const std::string& json) { return "mac1:" + encodeBase64(json); }

// Splices the values in raw, with no escaping, so callers pass JSON-escaped text such as "\\/" for
// a slash.
std::string doc(const std::string& identifier, const std::string& path, const std::string& requirement,
                const std::string& team) {
  return "{\"identifier\":\"" + identifier + "\",\"path\":\"" + path + "\",\"requirement\":\"" + requirement +
         "\",\"team\":\"" + team + "\"}";
}

const std::string kGood = doc("com.example.App", "\\/Applications\\/Example.app", "anchor apple", "ABCDE12345");

TEST(Token, ExactTokenOfAFixedIdentity) {
  // Constructor order is identifier, requirement, path, team, while the JSON lists the members
  // sorted as identifier, path, requirement, team.
  ApplicationIdentity id{"com.example.App",
                         "identifier \"com.example.App\" and anchor apple generic and certificate leaf[subject.OU] = "
                         "\"ABCDE12345\"",
                         "/Applications/Example.app", "ABCDE12345"};
  // Computed independently of this code.
  EXPECT_EQ(id.token(),
            "mac1:eyJpZGVudGlmaWVyIjoiY29tLmV4YW1wbGUuQXBwIiwicGF0aCI6IlwvQXBwbGljYXRpb25zXC9FeGFtcGxlLmFwcCIsInJlcX"
            "VpcmVtZW50IjoiaWRlbnRpZmllciBcImNvbS5leGFtcGxlLkFwcFwiIGFuZCBhbmNob3IgYXBwbGUgZ2VuZXJpYyBhbmQgY2VydGlmaW"
            "NhdGUgbGVhZltzdWJqZWN0Lk9VXSA9IFwiQUJDREUxMjM0NVwiIiwidGVhbSI6IkFCQ0RFMTIzNDUifQ==");
  EXPECT_EQ(ApplicationIdentity::fromToken(*id.token()), id);
}

TEST(Token, JsonHasSortedKeysAndTheEscapes) {
  ApplicationIdentity id{"a\"b\\c\td\x01\x1f\x7f", "r/\xc3\xa9\b\f\n\r", "/x/y.app", ""};
  auto token = id.token();
  ASSERT_TRUE(token);
  auto json = decodeBase64Strict(token->substr(5));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\"identifier\":\"a\\\"b\\\\c\\td\\u0001\\u001f\x7f\",\"path\":\"\\/x\\/y.app\",\"requirement\":\"r\\/"
            "\xc3\xa9\\b\\f\\n\\r\",\"team\":\"\"}");
  EXPECT_EQ(ApplicationIdentity::fromToken(*token), id);
}

TEST(Token, EncodingFailsOnBadTextOrLength) {
  // 0xff never occurs in UTF-8, and the 0xc3 in the path starts a two-byte sequence that "." does
  // not continue, so neither identity encodes.
  EXPECT_FALSE((ApplicationIdentity{"a\xff", "anchor apple", "/x.app", ""}.token()));
  EXPECT_FALSE((ApplicationIdentity{"a", "anchor apple", "/x\xc3.app", ""}.token()));
  // JSON size with an empty requirement; each 'r' adds exactly one byte because 'r' needs no
  // escape.
  const std::size_t fixed = std::string(R"({"identifier":"com.example.App","path":"\/x.app","requirement":"","team":""})").size();
  for (std::size_t n = 700; n < 800; ++n) {
    ApplicationIdentity id{"com.example.App", std::string(n, 'r'), "/x.app", ""};
    // Padded Base64 writes 4 characters for each started group of 3 bytes, plus 5 for the prefix.
    // fixed is 76, so n = 700 gives 776 bytes and (776 + 2) / 3 = 259 groups. That makes 1036 + 5
    // = 1041, past 1024, so no token is expected.
    const std::size_t length = 5 + (fixed + n + 2) / 3 * 4;
    EXPECT_EQ(id.token().has_value(), length <= 1024) << n;
  }
}

TEST(Token, RoundTripAndLongestToken) {
  ApplicationIdentity id{"com.example.App", "anchor apple", "/Applications/Example.app", "ABCDE12345"};
  EXPECT_EQ(ApplicationIdentity::fromToken(*id.token()), id);
  // Grow the path until the token is as long as it can be.
  std::optional<std::string> longest;
  for (std::size_t n = 1; n < 800; ++n) {
    id.path = "/" + std::string(n, 'p') + ".app";
    auto t = id.token();
    if (!t) break;
    longest = t;
  }
  ASSERT_TRUE(longest);
  // Token lengths are 5 plus a multiple of 4, so 1021 is the largest not over 1024; the next size,
  // 1025, is refused.
  EXPECT_EQ(longest->size(), 1021u);
  EXPECT_TRUE(ApplicationIdentity::fromToken(*longest));
}

TEST(Token, LengthIsCheckedBeforeDecoding) {
  // A valid document padded with an extra member to a given JSON size.
  auto padded = [](std::size_t size) {
    std::string json = doc("com.example.App", "\\/x.app", "anchor apple", "");
    // The inserted member ,"pad":"…" has 9 bytes of syntax plus the x's and goes before the
    // closing brace, so the document has exactly the given size.
    json.insert(json.size() - 1, ",\"pad\":\"" + std::string(size - json.size() - 9, 'x') + "\"");
    return json;
  };
  // 765 bytes make 255 groups, so the token has 1020 + 5 = 1025 characters, one past the limit;
  // 762 bytes give 1016 + 5 = 1021. Apart from their size, both documents are valid.
  ASSERT_EQ(tokenOf(padded(765)).size(), 1025u);
  EXPECT_FALSE(ApplicationIdentity::fromToken(tokenOf(padded(765))));
  ASSERT_EQ(tokenOf(padded(762)).size(), 1021u);
  EXPECT_TRUE(ApplicationIdentity::fromToken(tokenOf(padded(762))));
}

TEST(Token, BaseLayerRefusals) {
  const std::string good = tokenOf(kGood);
  ASSERT_TRUE(ApplicationIdentity::fromToken(good));
  std::string body = good.substr(5);
  // Each case breaks one rule: the exact lowercase prefix, no whitespace, the standard alphabet
  // with its padding, a JSON object as the decoded text, and nothing after it.
  const std::string cases[] = {
      "",
      "mac1:",
      "MAC1:" + body,
      "mac2:" + body,
      " mac1:" + body,
      "mac1:" + body + "\n",
      "mac1:" + body.substr(0, 40) + "\n" + body.substr(40),
      "mac1:" + body.substr(0, 40) + " " + body.substr(40),
      "mac1:" + body.substr(0, body.size() - 1),                          // missing padding
      "mac1:" + body.substr(0, body.size() - 4) + "=" + body.substr(body.size() - 3),  // "=" inside
      "mac1:" + std::string(body).replace(body.find('i'), 1, "-"),       // URL-safe alphabet
      "mac1:" + std::string(body).replace(body.find('i'), 1, "_"),
      "mac1:" + std::string(body).replace(body.find('i'), 1, "*"),
      "mac1:====",
      "mac1:" + encodeBase64("[]"),
      "mac1:" + encodeBase64("\"text\""),
      "mac1:" + encodeBase64(kGood.substr(0, kGood.size() - 1)),  // cut JSON
      "mac1:" + encodeBase64(kGood + "x"),
  };
  for (const auto& token : cases) EXPECT_FALSE(ApplicationIdentity::fromToken(token)) << token;
}

TEST(Token, DocumentTable) {
  // The identifier may be the prefix alone or the prefix followed by "x.Other", but not the prefix
  // plus "." or plus ".Network".
  const std::string prefix = KVR_REVERSE_DOMAIN_PREFIX;
  const std::string r599(599, 'r');
  struct Case {
    std::string json;
    bool valid;
  } cases[] = {
      {kGood, true},
      // Members: other order, spaces, other escapes, extra members.
      {"{ \"team\" : \"ABCDE12345\", \"requirement\":\"anchor apple\",\n\"path\":\"/Applications/Example.app\","
       "\"identifier\":\"com.example.App\", \"extra\": [1, {\"x\": null}] }",
       true},
      {doc("com.example.App", "\\u002fA\\/B.app", "anchor \\u0061pple", ""), true},
      {"{\"identifier\":\"com.example.App\",\"path\":\"/A.app\",\"requirement\":\"anchor apple\"}", false},
      {"{\"identifier\":\"com.example.App\",\"path\":\"/A.app\",\"requirement\":\"anchor apple\",\"team\":1}", false},
      {"{\"identifier\":\"com.example.App\",\"path\":\"/A.app\",\"requirement\":\"anchor apple\",\"team\":null}", false},
      {"{\"identifier\":[],\"path\":\"/A.app\",\"requirement\":\"anchor apple\",\"team\":\"\"}", false},
      // Path.
      {doc("a", "A.app", "r", ""), false},
      {doc("a", "/A.app/", "r", ""), false},
      {doc("a", "/x/./A.app", "r", ""), false},
      {doc("a", "/x/../A.app", "r", ""), false},
      {doc("a", "/x//A.app", "r", ""), false},
      {doc("a", "/A.APP", "r", ""), false},
      {doc("a", "/A.App", "r", ""), false},
      {doc("a", "/A", "r", ""), false},
      {doc("a", "/A.app.zip", "r", ""), false},
      {doc("a", "/", "r", ""), false},
      {doc("a", "/x.app/y.app", "r", ""), true},
      {doc("a", "/A.app\\u0000/etc.app", "r", ""), false},
      {doc("a", "/A\\u0000.app", "r", ""), false},
      // Identifier.
      {doc("", "/A.app", "r", ""), false},
      {doc(prefix, "/A.app", "r", ""), true},
      {doc(prefix + ".Network", "/A.app", "r", ""), false},
      {doc(prefix + ".", "/A.app", "r", ""), false},
      {doc(prefix + "x.Other", "/A.app", "r", ""), true},
      // Requirement.
      {doc("a", "/A.app", "", ""), false},
      {doc("a", "/A.app", r599, ""), true},
      {doc("a", "/A.app", r599 + "r", ""), false},
      // Team.
      {doc("a", "/A.app", "r", "ABCDE12345"), true},
      {doc("a", "/A.app", "r", "0123456789"), true},
      {doc("a", "/A.app", "r", "ABCDE1234"), false},
      {doc("a", "/A.app", "r", "ABCDE123456"), false},
      {doc("a", "/A.app", "r", "abcde12345"), false},
      {doc("a", "/A.app", "r", "ABCDE1234\\u00c9"), false},
      {doc("a", "/A.app", "r", "ABCDE12345\\n"), false},
      {doc("a", "/A.app", "r", " ABCDE12345"), false},
  };
  for (const auto& c : cases) {
    auto token = tokenOf(c.json);
    // Keeping every case within 1024 characters means each refusal comes from the content, not
    // from the length limit.
    ASSERT_LE(token.size(), 1024u) << c.json;
    EXPECT_EQ(ApplicationIdentity::fromToken(token).has_value(), c.valid) << c.json;
  }
}

// countCharacters gives a count of user-perceived characters: combining marks, skin-tone modifiers
// and CRLF join the character before them. Invalid UTF-8, such as a lone lead byte or an encoded
// surrogate, gives no value.
TEST(Token, RequirementCountsUserPerceivedCharacters) {
  EXPECT_EQ(countCharacters("abc"), 3u);
  EXPECT_EQ(countCharacters("e\xcc\x81"), 1u);                      // e + combining acute
  EXPECT_EQ(countCharacters("\xed\x95\x9c\xea\xb8\x80"), 2u);          // two Hangul syllables
  EXPECT_EQ(countCharacters("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"), 1u);  // emoji with skin tone
  EXPECT_EQ(countCharacters("\r\n"), 1u);
  EXPECT_FALSE(countCharacters("\xc3"));
  EXPECT_FALSE(countCharacters("\xed\xa0\x80"));  // a surrogate in UTF-8
}

TEST(Token, Base64IsStrict) {
  EXPECT_EQ(encodeBase64(""), "");
  EXPECT_EQ(encodeBase64("f"), "Zg==");
  EXPECT_EQ(encodeBase64("fo"), "Zm8=");
  EXPECT_EQ(encodeBase64("foo"), "Zm9v");
  EXPECT_EQ(encodeBase64("\xff\xfe\xfd"), "//79");
  EXPECT_EQ(decodeBase64Strict("Zg=="), "f");
  EXPECT_EQ(decodeBase64Strict("Zm8="), "fo");
  EXPECT_EQ(decodeBase64Strict("//79"), "\xff\xfe\xfd");
  // These are refused: missing or extra padding, data after padding, whitespace, the URL-safe '-'
  // and '_', and non-ASCII bytes.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zg==Zg==", "Zm8=Zm9v", "Zm 9v", "Zm9v\n", "__79", "--79",
                          "Zm9\xc3\xa9"}) {
    EXPECT_FALSE(decodeBase64Strict(bad)) << bad;
  }
}

}  // namespace
}  // namespace kvr::identity
