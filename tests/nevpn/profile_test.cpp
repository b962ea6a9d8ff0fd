/*
 * Checks the profile JSON codec and two small readers. Each profile kind written by profileToJson
 * and read back by profileFromJson compares equal, and the JSON value types inside
 * providerConfiguration survive the trip. Every malformed field makes profileFromJson return an
 * empty result instead of a partial profile. Kind and status names read back to the same value,
 * and readHelloAnswer turns each answer shape into answered, version and accessDenied without
 * throwing. Three builders give full packet-tunnel, app-proxy and IKEv2 profiles, which the tests
 * round-trip or corrupt one field at a time.
 */
#include <gtest/gtest.h>

#include "platform/nevpn/profile.h"
#include "platform/nevpn/wire.h"

namespace kvr::nevpn {
namespace {

// Fills every field the tunnel-provider checks read, including enforceRoutes, whose absence is one
// of the refused cases.
Profile packetProfile() {
  Profile profile;
  profile.kind = ProfileKind::packetTunnel;
  profile.identifier = "3f1c0d6e-0000-4000-8000-000000000001";
  profile.localizedDescription = "Kelvora Packet IKEv2";
  profile.enabled = true;
  TunnelProviderProtocol protocol;
  protocol.providerBundleIdentifier = "example.kelvora.kelvoraClient.Network";
  protocol.serverAddress = "kr12.vpn.kelvora.example";
  protocol.username = "user";
  // A number and a boolean, whose JSON types KeepsTheKindsOfConfigurationValues checks after a
  // round trip.
  protocol.providerConfiguration = {{"schema", 1}, {"chinaBypass", true}};
  protocol.enforceRoutes = true;
  profile.protocolConfiguration = protocol;
  return profile;
}

// Leaves identifier and enabled at their defaults, so the round trip also covers unset fields.
Profile proxyProfile() {
  Profile profile;
  profile.kind = ProfileKind::appProxy;
  profile.localizedDescription = "Kelvora App Pass";
  TunnelProviderProtocol protocol;
  protocol.providerBundleIdentifier = "example.kelvora.kelvoraClient.Network";
  protocol.serverAddress = "Kelvora App Pass";
  protocol.providerConfiguration = {{"schema", 1}, {"excludedApplications", {"mac1:a", "mac1:b"}}};
  profile.protocolConfiguration = protocol;
  return profile;
}

// Covers non-ASCII text, an on-demand rule, a remote identifier and a binary password reference.
Profile ikev2Profile() {
  Profile profile;
  profile.kind = ProfileKind::ikev2;
  profile.identifier = "x1";
  profile.localizedDescription = "Kelvora IKEv2";
  profile.onDemandRules = {nlohmann::json{{"action", 1}}};
  IKEv2Protocol protocol;
  protocol.serverAddress = protocol.remoteIdentifier = "kr1.vpn.kelvora.example";
  protocol.useExtendedAuthentication = true;
  protocol.username = "사용자";
  // Includes a zero byte and 0xff, so the encoding must carry arbitrary bytes. The refused cases
  // below show it is written as lowercase hex of even length.
  protocol.passwordReference = std::vector<std::uint8_t>{0x00, 0xff, 0x10};
  protocol.includeAllNetworks = true;
  profile.protocolConfiguration = protocol;
  return profile;
}

// bare has only its kind set. Each profile goes through dump and parse, so the codec must also
// survive text.
TEST(ProfileJson, RoundTripsEveryKind) {
  Profile bare;
  bare.kind = ProfileKind::ikev2;
  for (const auto& profile : {packetProfile(), proxyProfile(), ikev2Profile(), bare}) {
    auto text = profileToJson(profile).dump();
    auto back = profileFromJson(nlohmann::json::parse(text));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, profile) << text;
  }
}

// No text in between. is_boolean and is_number_integer fail if true came back as 1 or 1 came back
// as a float.
TEST(ProfileJson, KeepsTheKindsOfConfigurationValues) {
  auto back = profileFromJson(profileToJson(packetProfile()));
  ASSERT_TRUE(back);
  const auto& configuration = back->tunnelProvider()->providerConfiguration;
  EXPECT_TRUE(configuration["chinaBypass"].is_boolean());
  EXPECT_TRUE(configuration["schema"].is_number_integer());
}

// Each case starts from a fresh valid encoding and changes one thing, so a refusal can only come
// from that change.
TEST(ProfileJson, RefusesEachMalformedField) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
  };
  const Case cases[] = {
      {"not an object", [](nlohmann::json& v) { v = nlohmann::json::array(); }},
      {"unknown kind", [](nlohmann::json& v) { v["kind"] = "l2tp"; }},
      {"kind as number", [](nlohmann::json& v) { v["kind"] = 0; }},
      {"enabled as 1", [](nlohmann::json& v) { v["enabled"] = 1; }},
      {"enabled missing", [](nlohmann::json& v) { v.erase("enabled"); }},
      {"identifier with a slash", [](nlohmann::json& v) { v["identifier"] = "../x"; }},
      {"identifier too long", [](nlohmann::json& v) { v["identifier"] = std::string(65, 'a'); }},
      {"description too long", [](nlohmann::json& v) { v["localizedDescription"] = std::string(1025, 'a'); }},
      {"rules not a list", [](nlohmann::json& v) { v["onDemandRules"] = nlohmann::json::object(); }},
      {"rule not an object", [](nlohmann::json& v) { v["onDemandRules"] = {1}; }},
      {"protocol missing", [](nlohmann::json& v) { v.erase("protocol"); }},
      {"protocol of another kind", [](nlohmann::json& v) { v["kind"] = "ikev2"; }},
      {"protocol type unknown", [](nlohmann::json& v) { v["protocol"]["type"] = "ipsec"; }},
      {"server as number", [](nlohmann::json& v) { v["protocol"]["serverAddress"] = 5; }},
      {"username as bool", [](nlohmann::json& v) { v["protocol"]["username"] = false; }},
      {"configuration a list", [](nlohmann::json& v) { v["protocol"]["providerConfiguration"] = {1, 2}; }},
      {"enforceRoutes missing", [](nlohmann::json& v) { v["protocol"].erase("enforceRoutes"); }},
  };
  for (const auto& c : cases) {
    // Encoded again for each case, because change edits value in place.
    auto value = profileToJson(packetProfile());
    c.change(value);
    EXPECT_FALSE(profileFromJson(value)) << c.what;
  }
  // Fields only IKEv2 has, applied to ikev2Profile's encoding. "protocol of another kind" above
  // covers the reverse mismatch.
  const Case ikev2Cases[] = {
      {"reference not hex", [](nlohmann::json& v) { v["protocol"]["passwordReference"] = "zz"; }},
      {"reference odd length", [](nlohmann::json& v) { v["protocol"]["passwordReference"] = "abc"; }},
      {"reference in capitals", [](nlohmann::json& v) { v["protocol"]["passwordReference"] = "AB"; }},
      {"rate out of range", [](nlohmann::json& v) { v["protocol"]["deadPeerDetectionRate"] = 4; }},
      {"rate as float", [](nlohmann::json& v) { v["protocol"]["deadPeerDetectionRate"] = 2.0; }},
      {"tunnel protocol on ikev2", [](nlohmann::json& v) { v["protocol"] = profileToJson(packetProfile())["protocol"]; }},
  };
  for (const auto& c : ikev2Cases) {
    auto value = profileToJson(ikev2Profile());
    c.change(value);
    EXPECT_FALSE(profileFromJson(value)) << c.what;
  }
}

// Only exact names parse, so the differently cased "PacketTunnel" and the unknown "up" are
// refused.
TEST(ProfileNames, KindsAndStatusesReadBack) {
  for (auto kind : {ProfileKind::packetTunnel, ProfileKind::appProxy, ProfileKind::ikev2}) {
    EXPECT_EQ(kindFromName(kindName(kind)), kind);
  }
  // Casts each integer from 0 to 5 to VPNStatus and checks that its name reads back to it.
  for (int value = 0; value <= 5; ++value) {
    auto status = static_cast<VPNStatus>(value);
    EXPECT_EQ(statusFromName(statusName(status)), status);
  }
  EXPECT_FALSE(kindFromName("PacketTunnel"));
  EXPECT_FALSE(statusFromName("up"));
}

// The answer to "hello" as the activation reads it: malformed parts are no
// answer, never an exception.
TEST(HelloAnswer, ReadStrictly) {
  struct Case {
    const char* bytes;
    bool answered;
    std::string version;
    bool accessDenied;
  };
  // Only ok true with a string version counts as answered. Only the error object with a string
  // domain and a numeric code sets accessDenied; a string code, a missing domain, a bare string,
  // an array or non-JSON sets none of the flags.
  const Case cases[] = {
      {R"({"id":1,"ok":true,"version":"0.1.3"})", true, "0.1.3", false},
      {R"({"id":1,"ok":"yes","version":"0.1.3"})", false, "", false},
      {R"({"id":1,"ok":true,"version":3})", false, "", false},
      {R"({"error":{"domain":"KelvoraService","code":2,"message":"no"}})", false, "", true},
      {R"({"error":{"domain":"KelvoraService","code":"2"}})", false, "", false},
      {R"({"error":{"code":2}})", false, "", false},
      {R"({"error":"accessDenied"})", false, "", false},
      {R"([1,2])", false, "", false},
      {"not json", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto hello = wire::readHelloAnswer(c.bytes);
    EXPECT_EQ(hello.answered, c.answered);
    EXPECT_EQ(hello.version, c.version);
    EXPECT_EQ(hello.accessDenied, c.accessDenied);
  }
}

}  // namespace
}  // namespace kvr::nevpn
