// Settings, credentials, server names, catalog documents and the random
// candidates.
#include <gtest/gtest.h>

#include <kelvora/build_settings.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client/client.h"

namespace kvr::client {
namespace {

// Every server name in both tables is built as a number, a dot and this build-time domain, so the
// expectations hold for whichever domain the build sets.
const std::string kDomain = KVR_VPN_DOMAIN;

// Concatenates n copies of unit, giving the empty string for n of 0; the tests use it to land
// exactly on a bound, e.g. repeat("a", 257) is one unit past a 256-unit limit.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += unit;
  }
  return out;
}

// The error code a call throws, or "" when it returns.
std::string codeOf(const std::function<void()>& call) {
  // Only ClientError is caught, so a call that throws some other type escapes and fails the test
  // instead of matching an expected code; returning "" for a normal return lets one table mix
  // refused and accepted cases.
  try {
    call();
  } catch (const ClientError& e) {
    return e.code();
  }
  return "";
}

// ---- text ------------------------------------------------------------------

TEST(Utf8, StrictDecodingAndUtf16Counting) {
  // valid must agree for both validUtf8 and decodeUtf8, and units is the UTF-16 length, read only
  // when the bytes decode.
  struct Case {
    std::string bytes;
    bool valid;
    std::size_t units;
  } cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"가", true, 1},
      {"😀", true, 2},
      {"\xF4\x8F\xBF\xBF", true, 2},   // U+10FFFF
      {"\xF4\x90\x80\x80", false, 0},  // above U+10FFFF
      {"\xC0\xAF", false, 0},            // overlong "/"
      {"\xE0\x80\xAF", false, 0},       // overlong, three bytes
      {"\xED\xA0\x80", false, 0},       // a surrogate
      {"\xE3\x80", false, 0},            // cut short
      {"\x80", false, 0},                 // stray continuation byte
      {"\xFF", false, 0},
  };
  // For valid input the two counting paths must agree: "가" decodes to one code point below U+10000
  // and counts 1 unit, while "😀" lies above U+FFFF and counts 2 as a surrogate pair. The ASSERT
  // stops a case before the decoded value is dereferenced when validity disagrees.
  for (const Case& c : cases) {
    EXPECT_EQ(validUtf8(c.bytes), c.valid) << c.bytes;
    const auto points = decodeUtf8(c.bytes);
    ASSERT_EQ(points.has_value(), c.valid) << c.bytes;
    if (points) {
      EXPECT_EQ(utf16Length(*points), c.units) << c.bytes;
      EXPECT_EQ(utf16LengthUnchecked(c.bytes), c.units) << c.bytes;
    }
  }
}

// ---- credentials -----------------------------------------------------------

TEST(ValidCredential, Table) {
  // username picks the user-name rules over the password rules. The rows show where they differ: a
  // text of only blanks, including U+FEFF alone, is refused as a user name but kept as a password.
  // Both share the 256-unit limit counted in UTF-16 units: 128 emoji are 512 bytes but exactly 256
  // units and pass, and one more "a" makes 257 and fails.
  struct Case {
    std::string text;
    bool username;
    bool valid;
  } cases[] = {
      {"u", true, true},
      {"", false, false},
      {repeat("a", 256), true, true},
      {repeat("a", 257), true, false},
      {repeat("가", 256), false, true},     // one unit each
      {repeat("😀", 128), false, true},     // two units each: 256
      {repeat("😀", 128) + "a", false, false},
      {"   ", true, false},
      {"   ", false, true},
      {"\xEF\xBB\xBF", true, false},        // U+FEFF only: blank
      {"\xE3\x80\x80 a", true, true},       // ideographic space, then a letter
      {"a\tb", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\x7F", false, false},
      {"a\xC2\x85", false, false},          // U+0085
      {"a\xC2\x9F", false, false},          // U+009F
      {"a\xC2\xA0", false, true},           // U+00A0 is allowed
      {"a\xE2\x80\x8B", false, true},       // U+200B passes here
      {"a\xE2\x80\xAE", false, true},       // U+202E passes here
      {"\xC3\x28", false, false},           // not UTF-8
  };
  // The username flag is streamed so a failing row shows which rule set was applied.
  for (const Case& c : cases) {
    EXPECT_EQ(validCredential(c.text, c.username), c.valid) << c.text << " username=" << c.username;
  }
}

// ---- settings --------------------------------------------------------------

Json baseDocument() {
  // The minimal document that parses with an account, no server and automaticServer true; every
  // refused case changes exactly one field of it, so a failure points at that field.
  return Json::parse(R"({"schema":1,"username":"u","password":"p","chinaBypass":false,"excludedApplications":[]})");
}

// Each call rebuilds the base, so the cases never share or leak edits between them.
Json withField(const std::string& key, Json value) {
  Json doc = baseDocument();
  doc[key] = std::move(value);
  return doc;
}

// Drops one key from a fresh base to show that the key is required.
Json without(const std::string& key) {
  Json doc = baseDocument();
  doc.erase(key);
  return doc;
}

// Ids are all distinct ("mac1:app0" up to "mac1:app<n-1>"), so only the count limit is exercised:
// 128 passes and 129 is refused, not rejected as a duplicate.
Json applications(std::size_t n) {
  Json list = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    list.push_back("mac1:app" + std::to_string(i));
  }
  return list;
}

// Text that reads as JSON but breaks a rule gives "invalid_settings", while text that is not JSON
// at all gives kInvalidJson. The "150001 units of non-JSON" row still gives "invalid_settings", so
// the length bound is checked before the text is parsed.
TEST(ClientSettingsParse, RefusedDocuments) {
  // A valid server name, used to build near misses such as the same name with a final line break.
  const std::string server = "7." + kDomain;
  struct Case {
    const char* what;
    std::string text;
    const char* code;
  } cases[] = {
      {"schema 2", withField("schema", 2).dump(), "invalid_settings"},
      {"schema text", withField("schema", "1").dump(), "invalid_settings"},
      {"schema true", withField("schema", true).dump(), "invalid_settings"},
      {"schema 1.5", withField("schema", 1.5).dump(), "invalid_settings"},
      {"no schema", without("schema").dump(), "invalid_settings"},
      {"no username", without("username").dump(), "invalid_settings"},
      {"username number", withField("username", 5).dump(), "invalid_settings"},
      {"no password", without("password").dump(), "invalid_settings"},
      {"no chinaBypass", without("chinaBypass").dump(), "invalid_settings"},
      {"chinaBypass 0", withField("chinaBypass", 0).dump(), "invalid_settings"},
      {"chinaBypass null", withField("chinaBypass", nullptr).dump(), "invalid_settings"},
      {"automaticServer text", withField("automaticServer", "true").dump(), "invalid_settings"},
      {"automaticServer 1", withField("automaticServer", 1).dump(), "invalid_settings"},
      {"excluded null", withField("excludedApplications", nullptr).dump(), "invalid_settings"},
      {"excluded missing", without("excludedApplications").dump(), "invalid_settings"},
      {"excluded object", withField("excludedApplications", Json::object()).dump(), "invalid_settings"},
      {"server empty", withField("server", "").dump(), "invalid_settings"},
      {"server bare domain", withField("server", kDomain).dump(), "invalid_settings"},
      {"server line break", withField("server", server + "\n").dump(), "invalid_settings"},
      {"server number", withField("server", 7).dump(), "invalid_settings"},
      {"129 applications", withField("excludedApplications", applications(129)).dump(), "invalid_settings"},
      {"duplicate application", withField("excludedApplications", Json::array({"mac1:a", "mac1:b", "mac1:a"})).dump(),
       "invalid_settings"},
      {"application of 1025 units", withField("excludedApplications", Json::array({repeat("a", 1025)})).dump(),
       "invalid_settings"},
      {"application with tab", withField("excludedApplications", Json::array({"mac1:a\tb"})).dump(),
       "invalid_settings"},
      {"empty application", withField("excludedApplications", Json::array({""})).dump(), "invalid_settings"},
      {"application number", withField("excludedApplications", Json::array({5})).dump(), "invalid_settings"},
      {"username 257", withField("username", repeat("a", 257)).dump(), "invalid_settings"},
      {"username blank", withField("username", "   ").dump(), "invalid_settings"},
      {"username U+FEFF", withField("username", "\xEF\xBB\xBF").dump(), "invalid_settings"},
      {"username NUL", withField("username", std::string("a\0", 2)).dump(), "invalid_settings"},
      {"password empty", withField("password", "").dump(), "invalid_settings"},
      {"password U+0085", withField("password", "p\xC2\x85").dump(), "invalid_settings"},
      {"password DEL", withField("password", "p\x7F").dump(), "invalid_settings"},
      {"top array", "[1]", "invalid_settings"},
      {"top string", "\"x\"", "invalid_settings"},
      {"150001 units of non-JSON", repeat("x", 150001), "invalid_settings"},
      {"150001 units", baseDocument().dump() + repeat(" ", 150001 - baseDocument().dump().size()),
       "invalid_settings"},
      {"truncated", "{\"schema\":1", kInvalidJson},
      {"byte-order mark", "\xEF\xBB\xBF" + baseDocument().dump(), kInvalidJson},
      {"trailing content", baseDocument().dump() + "x", kInvalidJson},
      {"comment", "/*c*/" + baseDocument().dump(), kInvalidJson},
      {"invalid UTF-8", R"({"schema":1,"username":"u)" "\xC3\x28" R"(","password":"p","chinaBypass":false,"excludedApplications":[]})",
       kInvalidJson},
      {"empty text", "", kInvalidJson},
  };
  // Each row's label goes with its failure message, since several rows share the same code.
  for (const Case& c : cases) {
    EXPECT_EQ(codeOf([&] { ClientSettings::parse(c.text); }), c.code) << c.what;
  }
}

// The rows pin how automaticServer is derived: with no server and no flag it is true; with a
// server and no flag, or a null flag, it is false; an explicit flag wins, so a null server with
// the flag false stays false.
TEST(ClientSettingsParse, AcceptedDocuments) {
  const std::string server = "7." + kDomain;
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> server;
    bool automatic;
    std::size_t applications;
  } cases[] = {
      {"minimal", baseDocument().dump(), std::nullopt, true, 0},
      {"server, no automatic flag", withField("server", server).dump(), server, false, 0},
      {"server, automatic null", [&] {
         // An immediately invoked lambda builds a document that needs two changes to the base.
         Json d = withField("server", server);
         d["automaticServer"] = nullptr;
         return d.dump();
       }(), server, false, 0},
      {"server and automatic on", [&] {
         Json d = withField("server", server);
         d["automaticServer"] = true;
         return d.dump();
       }(), server, true, 0},
      {"null server, automatic off", [&] {
         Json d = withField("server", nullptr);
         d["automaticServer"] = false;
         return d.dump();
       }(), std::nullopt, false, 0},
      {"schema 1.0", withField("schema", 1.0).dump(), std::nullopt, true, 0},
      {"128 applications", withField("excludedApplications", applications(128)).dump(), std::nullopt, true, 128},
      {"application with DEL and U+0085",
       withField("excludedApplications", Json::array({"a\x7F", "b\xC2\x85"})).dump(), std::nullopt, true, 2},
      {"application of 1024 units", withField("excludedApplications", Json::array({repeat("a", 1024)})).dump(),
       std::nullopt, true, 1},
      {"unknown keys", withField("future", Json::array({1, 2})).dump(), std::nullopt, true, 0},
      {"150000 units", baseDocument().dump() + repeat(" ", 150000 - baseDocument().dump().size()), std::nullopt,
       true, 0},
  };
  // hasAccount holds in every row because the base always carries username "u" and password "p".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ClientSettings s = ClientSettings::parse(c.text);
    EXPECT_EQ(s.server(), c.server);
    EXPECT_EQ(s.automaticServer(), c.automatic);
    EXPECT_EQ(s.excludedApplications().size(), c.applications);
    EXPECT_TRUE(s.hasAccount());
  }
}

TEST(ClientSettingsParse, CredentialLimitsInUtf16Units) {
  // 128 emoji are 256 UTF-16 units but 512 bytes.
  EXPECT_EQ(ClientSettings::parse(withField("username", repeat("😀", 128)).dump()).username(), repeat("😀", 128));
  // 128 emoji plus "a" is 257 units, one past the limit, even though the accepted 128-emoji name
  // above is already 512 bytes.
  EXPECT_EQ(codeOf([] { ClientSettings::parse(withField("username", repeat("😀", 128) + "a").dump()); }),
            "invalid_settings");
  EXPECT_EQ(ClientSettings::parse(withField("password", "   ").dump()).password(), "   ");
  // The bound on the text counts UTF-16 units too: 60000 Hangul (180000 bytes) pass.
  Json doc = baseDocument();
  // "note" is an unknown key and is ignored; 60000 Hangul syllables are 180000 bytes but 60000
  // units, below the 150000-unit bound.
  doc["note"] = repeat("가", 60000);
  EXPECT_NO_THROW(ClientSettings::parse(doc.dump()));
}

// toJsonText writes the keys in a fixed order with no spaces. Default settings carry empty
// credentials, a null server, chinaBypass false and automaticServer true, so they have no account.
TEST(ClientSettingsJson, ExactCompactText) {
  const ClientSettings empty;
  EXPECT_FALSE(empty.hasAccount());
  EXPECT_EQ(empty.toJsonText(),
            R"({"schema":1,"username":"","password":"","server":null,"chinaBypass":false,"automaticServer":true,"excludedApplications":[]})");

  // Constructor arguments run username, password, server, chinaBypass, automaticServer,
  // applications. The quote and backslash are escaped, DEL is written raw, and the application
  // list keeps its given order, b before a.
  const ClientSettings full("사용자 \"q\"\\", "pw\x7F", "12." + kDomain, true, false, {"mac1:b", "mac1:a"});
  EXPECT_EQ(full.toJsonText(), "{\"schema\":1,\"username\":\"사용자 \\\"q\\\"\\\\\",\"password\":\"pw\x7F\","
                               "\"server\":\"12." + kDomain +
                                   "\",\"chinaBypass\":true,\"automaticServer\":false,"
                                   "\"excludedApplications\":[\"mac1:b\",\"mac1:a\"]}");

  const ClientSettings control("u\x01", "p", std::nullopt, false, true, {});
  EXPECT_NE(control.toJsonText().find("u\\u0001"), std::string::npos);

  const ClientSettings saved("사용자", "비밀번호 😀", "999999." + kDomain, false, true, {"mac1:x"});
  // Writing then parsing gives back equal settings, including non-ASCII credentials and the
  // largest server number.
  EXPECT_EQ(ClientSettings::parse(saved.toJsonText()), saved);

  const ClientSettings broken("u\xC3", "p", std::nullopt, false, true, {});
  // Invalid UTF-8 in a field makes writing throw "invalid_settings" instead of producing text that
  // the parser would refuse.
  EXPECT_EQ(codeOf([&] { (void)broken.toJsonText(); }), "invalid_settings");
}

// Any field left out of the patch keeps the base value, so an empty patch returns settings equal
// to the base.
TEST(ClientSettings, CopyWith) {
  const ClientSettings base("u", "p", "3." + kDomain, false, false, {"mac1:a"});
  EXPECT_EQ(base.copyWith({}), base);
  // The inner braces make the list field present but empty, so the result's list is cleared rather
  // than kept.
  const ClientSettings changed = base.copyWith({.password = "q", .chinaBypass = true, .excludedApplications = {{}}});
  EXPECT_EQ(changed.username(), "u");
  EXPECT_EQ(changed.password(), "q");
  EXPECT_EQ(changed.server(), "3." + kDomain);
  EXPECT_TRUE(changed.chinaBypass());
  EXPECT_FALSE(changed.automaticServer());
  EXPECT_TRUE(changed.excludedApplications().empty());
  // A server of none keeps the saved one.
  EXPECT_EQ(base.copyWith({.server = std::nullopt}).server(), "3." + kDomain);
  // A server given together with automaticServer true still replaces the saved server.
  EXPECT_EQ(base.copyWith({.server = "4." + kDomain, .automaticServer = true}).server(), "4." + kDomain);
}

// ---- server names ----------------------------------------------------------

TEST(ValidServer, Table) {
  // Accepted names are a decimal number from 1 to 999999 with no leading zero, then a dot and
  // exactly kDomain. Changing the domain's first character, dropping or adding a character, adding
  // a trailing dot, space or newline, a leading space, or a non-ASCII digit all fail.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"1." + kDomain, true},
      {"999999." + kDomain, true},
      {"100000." + kDomain, true},
      {"0." + kDomain, false},
      {"01." + kDomain, false},
      {"1234567." + kDomain, false},
      {"1." + std::string(kDomain).replace(0, 1, "V"), false},
      {"1." + kDomain + ".", false},
      {"1." + kDomain + " ", false},
      {"1." + kDomain + "\n", false},
      {" 1." + kDomain, false},
      {kDomain, false},
      {"." + kDomain, false},
      {"1" + kDomain, false},
      {"1x." + kDomain, false},
      {"\xD9\xA1." + kDomain, false},  // ARABIC-INDIC DIGIT ONE
      {"1." + kDomain.substr(0, kDomain.size() - 1), false},
      {"1." + kDomain + "x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validServer(c.text), c.valid) << c.text;
  }
  // serverHostname builds the same form the table accepts.
  EXPECT_EQ(serverHostname(42), "42." + kDomain);
}

// ---- catalog ---------------------------------------------------------------

Json serverObject(long long number, std::string name = "서울") {
  // The host name is derived from the number, so an element is consistent unless a test overwrites
  // a field; the int cast only matters for the 2^64-1 row, whose number is replaced afterwards.
  return Json{{"number", number}, {"name", std::move(name)}, {"hostname", serverHostname(static_cast<int>(number))}};
}

// Both arguments are Json so refused rows can put a wrong type into version or servers.
std::string catalog(Json servers, Json version = 1) {
  return Json{{"version", std::move(version)}, {"servers", std::move(servers)}}.dump();
}

// Numbers run from 1 to count, all distinct, so only the 500-server limit is tested.
Json numbered(int count) {
  Json list = Json::array();
  for (int i = 1; i <= count; ++i) {
    list.push_back(serverObject(i));
  }
  return list;
}

// Shape errors give "invalid_catalog", a repeated number gives "duplicate_server", and non-JSON
// gives kInvalidJson. The last two duplicate rows show that elements are checked in order and the
// first problem decides the code: a repeated 7 at index 1 is reported before the 0 at index 2, but
// a 0 at index 1 is reported before the 7 repeated at index 2.
TEST(ServerCatalogParse, RefusedDocuments) {
  const auto one = [](Json server) { return catalog(Json::array({std::move(server)})); };
  Json fraction = serverObject(5);
  // A number written as 5.0 is refused even though a version of 1.0 is accepted, so server numbers
  // must be JSON integers.
  fraction["number"] = 5.0;
  Json text = serverObject(5);
  text["number"] = "5";
  Json otherHost = serverObject(5);
  otherHost["hostname"] = serverHostname(6);
  Json upperHost = serverObject(5);
  upperHost["hostname"] = "5." + std::string(kDomain).replace(0, 1, "V");
  Json noName = serverObject(5);
  noName.erase("name");
  Json noHost = serverObject(5);
  noHost.erase("hostname");
  Json bigNumber = serverObject(5);
  // The largest unsigned 64-bit value must be refused instead of wrapping into the 1..999999
  // range.
  bigNumber["number"] = 18446744073709551615ull;
  struct Case {
    const char* what;
    std::string text;
    const char* code;
  } cases[] = {
      {"501 servers", catalog(numbered(501)), "invalid_catalog"},
      {"number 0", one(serverObject(0)), "invalid_catalog"},
      {"number 1000000", one(serverObject(1000000)), "invalid_catalog"},
      {"number -1", one(serverObject(-1)), "invalid_catalog"},
      {"number 5.0", one(fraction), "invalid_catalog"},
      {"number text", one(text), "invalid_catalog"},
      {"number 2^64-1", one(bigNumber), "invalid_catalog"},
      {"host name of 6 for 5", one(otherHost), "invalid_catalog"},
      {"host name in other case", one(upperHost), "invalid_catalog"},
      {"no name", one(noName), "invalid_catalog"},
      {"no host name", one(noHost), "invalid_catalog"},
      {"name of 81 units", one(serverObject(5, repeat("가", 79) + "😀")), "invalid_catalog"},
      {"name of spaces", one(serverObject(5, "   ")), "invalid_catalog"},
      {"name of U+3000 and U+FEFF", one(serverObject(5, "\xE3\x80\x80\xEF\xBB\xBF")), "invalid_catalog"},
      {"empty name", one(serverObject(5, "")), "invalid_catalog"},
      {"name with U+0085", one(serverObject(5, "a\xC2\x85")), "invalid_catalog"},
      {"name with DEL", one(serverObject(5, "a\x7F")), "invalid_catalog"},
      {"name with line break", one(serverObject(5, "a\n")), "invalid_catalog"},
      {"element not an object", catalog(Json::array({5})), "invalid_catalog"},
      {"version 2", catalog(numbered(1), 2), "invalid_catalog"},
      {"version text", catalog(numbered(1), "1"), "invalid_catalog"},
      {"no version", Json{{"servers", Json::array()}}.dump(), "invalid_catalog"},
      {"no servers", Json{{"version", 1}}.dump(), "invalid_catalog"},
      {"servers object", Json{{"version", 1}, {"servers", Json::object()}}.dump(), "invalid_catalog"},
      {"top array", "[]", "invalid_catalog"},
      {"duplicate 7", catalog(Json::array({serverObject(7), serverObject(3), serverObject(7, "b")})),
       "duplicate_server"},
      {"duplicate before a broken element", catalog(Json::array({serverObject(7), serverObject(7), serverObject(0)})),
       "duplicate_server"},
      {"broken element before a duplicate", catalog(Json::array({serverObject(7), serverObject(0), serverObject(7)})),
       "invalid_catalog"},
      {"byte-order mark", "\xEF\xBB\xBF" + catalog(numbered(1)), kInvalidJson},
      {"not JSON", "{\"version\":", kInvalidJson},
  };
  // Each row's label goes with its failure message, since many rows share "invalid_catalog".
  for (const Case& c : cases) {
    EXPECT_EQ(codeOf([&] { ServerCatalog::parse(c.text); }), c.code) << c.what;
  }
}

TEST(ServerCatalogParse, AcceptedDocuments) {
  // 500 servers is the largest accepted count, and an empty list is also accepted.
  EXPECT_EQ(ServerCatalog::parse(catalog(numbered(500))).size(), 500u);
  EXPECT_TRUE(ServerCatalog::parse(catalog(Json::array())).empty());
  EXPECT_EQ(ServerCatalog::parse(catalog(numbered(1), 1.0)).size(), 1u);

  // The 80-unit name is one unit under the refused 81-unit name, which is 79 syllables plus the
  // two-unit emoji.
  const std::string name80 = repeat("가", 78) + "😀";  // 78 + 2 units
  // A name with leading and trailing spaces is accepted because it is not blank.
  const std::string padded = "  도쿄 ";
  Json extra = serverObject(999999, name80);
  // An unknown key such as "load" is ignored.
  extra["load"] = 0.5;
  // The servers come back sorted by number whatever their order in the document: 30, 999999, 2,
  // 17, 1 become 1, 2, 17, 30, 999999.
  const auto servers =
      ServerCatalog::parse(catalog(Json::array({serverObject(30, padded), extra, serverObject(2), serverObject(17),
                                                serverObject(1)})));
  ASSERT_EQ(servers.size(), 5u);
  std::vector<int> numbers;
  for (const Server& s : servers) {
    numbers.push_back(s.number);
    EXPECT_EQ(s.hostname, serverHostname(s.number));
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 17, 30, 999999}));
  EXPECT_EQ(servers[3].name, padded);  // kept as sent
  EXPECT_EQ(servers[4].name, name80);
}

// ---- automatic choice: candidates ------------------------------------------

Server server(int number, std::string name = "s") { return Server{number, std::move(name), serverHostname(number)}; }

// The injected source is asked for an index up to an inclusive bound for each i from n-1 down to
// 1, and that index is the swap partner. For four servers the bounds are 3, 2, 1, and the first
// two of the shuffled list are returned.
TEST(AutomaticServerSelection, CandidatesFollowFisherYates) {
  std::vector<std::size_t> bounds;
  // One scripted index for each of the three calls, used in order.
  std::vector<std::size_t> picks = {0, 1, 0};
  // Each call records its bound and pops the next scripted index.
  AutomaticServerSelection selection({}, AutomaticServerSelection::kTimeouts, [&](std::size_t bound) {
    bounds.push_back(bound);
    const std::size_t pick = picks.front();
    picks.erase(picks.begin());
    return pick;
  });
  // [1,2,3,4]: i=3 swaps with 0 -> [4,2,3,1]; i=2 swaps with 1 -> [4,3,2,1]; i=1 with 0 -> [3,4,2,1].
  const auto chosen = selection.candidates({server(1), server(2), server(3), server(4)});
  EXPECT_EQ(bounds, (std::vector<std::size_t>{3, 2, 1}));
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].number, 3);
  EXPECT_EQ(chosen[1].number, 4);
}

// A source that returns its bound swaps every element with itself, so the order is unchanged and
// only the removal of repeated numbers shows. For a repeated number the later entry's value is
// kept ("new", "two"); two copies of one server give a single candidate, and no servers give none.
TEST(AutomaticServerSelection, CandidatesKeepOneServerPerNumber) {
  const AutomaticServerSelection keepOrder({}, AutomaticServerSelection::kTimeouts,
                                           [](std::size_t bound) { return bound; });
  const auto chosen = keepOrder.candidates({server(1, "old"), server(2), server(1, "new"), server(2, "two")});
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0], server(1, "new"));
  EXPECT_EQ(chosen[1], server(2, "two"));
  EXPECT_EQ(keepOrder.candidates({server(5), server(5)}).size(), 1u);
  EXPECT_TRUE(keepOrder.candidates({}).empty());
}

// A bound of 0 yields 0. With a default-constructed selection, 3000 draws over three servers must
// produce all six ordered pairs; each pair has probability 1/6, so missing one has chance at most
// 6·(5/6)^3000, which is negligible.
TEST(AutomaticServerSelection, SecurePickCoversTheRange) {
  EXPECT_EQ(AutomaticServerSelection::securePick(0), 0u);
  const AutomaticServerSelection selection;
  std::set<std::pair<int, int>> seen;
  for (int i = 0; i < 3000; ++i) {
    const auto chosen = selection.candidates({server(1), server(2), server(3)});
    ASSERT_EQ(chosen.size(), 2u);
    seen.insert({chosen[0].number, chosen[1].number});
  }
  // Every ordered pair of three servers shows up (each has probability 1/6).
  EXPECT_EQ(seen.size(), 6u);
}

}  // namespace
}  // namespace kvr::client
