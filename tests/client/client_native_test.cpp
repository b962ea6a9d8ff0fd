// The host channel client against a double of the host on linked
// messengers: what it sends, how it checks every answer, and the tray
// actions the host sends back.
#include <gtest/gtest.h>

#include <kelvora/build_settings.h>

#include <string>
#include <vector>

#include "client/client_native.h"
#include "client/windows_release.h"
#include "platform/clock/manual_clock.h"
#include "tests/client/host_double.h"

namespace kvr::client {
namespace {

using namespace testing;
using toolkit::Bytes;

// Every valid server name below is built from this build-time domain.
const std::string kDomain = KVR_VPN_DOMAIN;

// Members are built in declaration order, so both messengers exist before the host double and
// client that are given them; the constructor body links the two ends only after all four members
// exist.
class NativeVpnTest : public ::testing::Test {
 protected:
  NativeVpnTest() { LocalMessenger::link(hostEnd, appEnd); }

  LocalMessenger hostEnd;
  LocalMessenger appEnd;
  HostDouble host{hostEnd};
  NativeVpn native{appEnd};
};

// Builds a map answer from literal pairs so that table rows can write the host's reply inline.
EncodableMap map(std::initializer_list<std::pair<EncodableValue, EncodableValue>> entries) {
  return EncodableMap(entries);
}

// expected is read only when error is empty; its third field holds the stage detail text and its
// fourth the kept error code.
struct StateCase {
  const char* name;
  EncodableValue answer;
  std::string error;  // expected failure code, empty for success
  TunnelState expected;
};

// A non-map answer gives "invalid_answer", while a map with a missing, miscased or non-text state,
// or a malformed server, gives "invalid_state"; a null answer counts as an empty map and so gives
// "invalid_state". Only "remote_disconnected" and "authentication_failed" are kept as errors. A
// detail appears only for a known stage with an integer code from 1 to 4294967295. When the
// failure stage and code differ from the current ones, both are shown with the failure first; when
// they are equal, the detail appears once.
TEST_F(NativeVpnTest, ChecksEveryStateAnswer) {
  const std::string s12 = "12." + kDomain;
  const std::vector<StateCase> cases = {
      {"connected with server", map({{"state", "connected"}, {"server", s12}}), "", {"connected", s12, {}, {}}},
      {"failed is a state", map({{"state", "failed"}}), "", {"failed", {}, {}, {}}},
      {"null server", map({{"state", "connecting"}, {"server", nullptr}}), "", {"connecting", {}, {}, {}}},
      {"server with leading zero", map({{"state", "connected"}, {"server", "012." + kDomain}}), "invalid_state", {}},
      {"server not a text", map({{"state", "connected"}, {"server", 12}}), "invalid_state", {}},
      {"server with final line break", map({{"state", "connected"}, {"server", s12 + "\n"}}), "invalid_state", {}},
      {"state in other case", map({{"state", "Connected"}}), "invalid_state", {}},
      {"state not a text", map({{"state", 1}}), "invalid_state", {}},
      {"no state", map({{"server", s12}}), "invalid_state", {}},
      {"none counts as the empty map", EncodableValue(), "invalid_state", {}},
      {"not a map", EncodableValue(EncodableList{EncodableValue("connected")}), "invalid_answer", {}},
      {"remote error kept", map({{"state", "disconnected"}, {"error", "remote_disconnected"}}), "",
       {"disconnected", {}, {}, "remote_disconnected"}},
      {"authentication error kept", map({{"state", "disconnected"}, {"error", "authentication_failed"}}), "",
       {"disconnected", {}, {}, "authentication_failed"}},
      {"other error dropped", map({{"state", "disconnected"}, {"error", "timeout"}}), "",
       {"disconnected", {}, {}, {}}},
      {"stage with code", map({{"state", "connecting"}, {"stage", "ras_dial"}, {"nativeCode", 720}}), "",
       {"connecting", {}, "서버 연결 · 오류 720", {}}},
      {"largest code", map({{"state", "connecting"}, {"stage", "preflight"}, {"nativeCode", 4294967295LL}}), "",
       {"connecting", {}, "접속 준비 · 오류 4294967295", {}}},
      {"code too large", map({{"state", "connecting"}, {"stage", "preflight"}, {"nativeCode", 4294967296LL}}), "",
       {"connecting", {}, {}, {}}},
      {"code zero", map({{"state", "connecting"}, {"stage", "ras_dial"}, {"nativeCode", 0}}), "",
       {"connecting", {}, {}, {}}},
      {"code as floating point", map({{"state", "connecting"}, {"stage", "ras_dial"}, {"nativeCode", 720.0}}), "",
       {"connecting", {}, {}, {}}},
      {"no code", map({{"state", "connecting"}, {"stage", "ras_dial"}}), "", {"connecting", {}, {}, {}}},
      {"unknown stage", map({{"state", "connecting"}, {"stage", "dial"}, {"nativeCode", 1}}), "",
       {"connecting", {}, {}, {}}},
      {"failure and stage differ",
       map({{"state", "disconnecting"},
            {"stage", "ras_dial"},
            {"nativeCode", 720},
            {"failureStage", "eap_config"},
            {"failureCode", 5}}),
       "",
       {"disconnecting", {}, "원인: 인증 설정 · 오류 5 / 정리: 서버 연결 · 오류 720", {}}},
      {"failure equal to stage",
       map({{"state", "disconnecting"},
            {"stage", "cleanup"},
            {"nativeCode", 9},
            {"failureStage", "cleanup"},
            {"failureCode", 9}}),
       "",
       {"disconnecting", {}, "연결 복구 · 오류 9", {}}},
      {"failure only", map({{"state", "failed"}, {"failureStage", "journal"}, {"failureCode", 3}}), "",
       {"failed", {}, "복구 기록 · 오류 3", {}}},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row scripts exactly one reply, consumed by the state call that follows.
    host.script("state", {Reply::ok(c.answer)});
    // The outcome carries either a value or an error code, and the checks below read them that
    // way.
    const Outcome<TunnelState> out = finish(native.state());
    EXPECT_EQ(out.error, c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(out.value);
      EXPECT_EQ(*out.value, c.expected);
    }
  }
}

TEST_F(NativeVpnTest, PassesHostErrorsOnAsTheirCodes) {
  // A failure code from the host reaches the caller unchanged.
  host.script("state", {Reply::fail("pass_engine_unavailable")});
  EXPECT_EQ(finish(native.state()).error, "pass_engine_unavailable");
  // No handler on the host for the method.
  EXPECT_EQ(finish(native.capabilities()).error, "not_implemented");
}

// Capabilities always yield a value. A null answer gives all flags false with the fallback reason,
// a flag counts only when it is a real boolean (text "true" and 1 read as false), and a reason
// that is not text is replaced by the fallback.
TEST_F(NativeVpnTest, ReadsCapabilitiesWithoutEverFailing) {
  struct Case {
    const char* name;
    EncodableValue answer;
    Capabilities expected;
  };
  // The reason used whenever the host supplies no usable one.
  const std::string fallback = "이 플랫폼에서는 지원하지 않습니다.";
  const std::vector<Case> cases = {
      {"none", EncodableValue(), {false, false, false, fallback}},
      {"all on", map({{"ikev2", true}, {"chinaBypass", true}, {"applicationBypass", true}, {"reason", "가능"}}),
       {true, true, true, "가능"}},
      {"flags as text or number", map({{"ikev2", "true"}, {"chinaBypass", 1}, {"applicationBypass", true}}),
       {false, false, true, fallback}},
      {"reason not a text", map({{"ikev2", true}, {"reason", 3}}), {true, false, false, fallback}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.script("capabilities", {Reply::ok(c.answer)});
    const Outcome<Capabilities> out = finish(native.capabilities());
    ASSERT_TRUE(out.value) << out.error;
    EXPECT_EQ(*out.value, c.expected);
  }
}

// The id is "mac1:" followed by i, so entries from apps(n) never repeat.
EncodableValue app(int i) { return map({{"id", "mac1:" + std::to_string(i)}, {"name", "앱 " + std::to_string(i)}}); }

EncodableList apps(int n) {
  EncodableList list;
  for (int i = 0; i < n; ++i) list.push_back(app(i));
  return list;
}

// A null answer is an empty list, 4096 entries is the largest accepted list, and one malformed
// entry refuses the whole list with "invalid_apps"; an answer that is not a list gives
// "invalid_answer".
TEST_F(NativeVpnTest, ChecksTheApplicationList) {
  struct Case {
    const char* name;
    EncodableValue answer;
    std::string error;
    std::size_t size;
  };
  EncodableList withoutName = apps(3);
  withoutName.push_back(map({{"id", "mac1:x"}}));
  EncodableList numericId = apps(1);
  numericId.push_back(map({{"id", 5}, {"name", "n"}}));
  const std::vector<Case> cases = {
      {"none", EncodableValue(), "", 0},
      {"4096 entries", apps(4096), "", 4096},
      {"4097 entries", apps(4097), "invalid_apps", 0},
      {"an entry without name", withoutName, "invalid_apps", 0},
      {"an id that is no text", numericId, "invalid_apps", 0},
      {"an entry that is no map", EncodableList{EncodableValue("mac1:x")}, "invalid_apps", 0},
      {"not a list", app(1), "invalid_answer", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.script("installedApplications", {Reply::ok(c.answer)});
    const Outcome<std::vector<ApplicationEntry>> out = finish(native.applications());
    EXPECT_EQ(out.error, c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(out.value);
      EXPECT_EQ(out.value->size(), c.size);
    }
  }
  // The host was asked once per row, refused rows included, so the list is checked after the reply
  // arrives, not before the call.
  EXPECT_EQ(host.count("installedApplications"), static_cast<int>(cases.size()));
}

// A path is kept only when it is text, and an icon only when it is a byte blob no larger than
// kMaxIconBytes; it is stored as base64 of 4·ceil(n/3) characters. Two bytes give 4 characters
// with one padding sign, and one byte gives 4 with two. The extra "other" key is ignored.
TEST_F(NativeVpnTest, KeepsAnApplicationsPathAndIconOnlyWhenUsable) {
  struct Case {
    const char* name;
    EncodableValue path;
    EncodableValue icon;
    std::optional<std::string> expectedPath;
    std::optional<std::size_t> expectedIconChars;
    std::optional<std::string> expectedIcon;
  };
  const std::vector<Case> cases = {
      {"both", "/Applications/A.app", Bytes{0xfb, 0xff}, "/Applications/A.app", 4, "+/8="},
      {"one byte", EncodableValue(), Bytes{0x41}, {}, 4, "QQ=="},
      {"largest icon", EncodableValue(), Bytes(kMaxIconBytes, 7), {}, (kMaxIconBytes + 2) / 3 * 4, {}},
      {"icon too large", EncodableValue(), Bytes(kMaxIconBytes + 1, 7), {}, {}, {}},
      {"icon as a list of numbers", EncodableValue(), EncodableList{1, 2}, {}, {}, {}},
      {"path not a text", 5, EncodableValue(), {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodableMap entry = map({{"id", "mac1:a"}, {"name", "A"}, {"other", 1}});
    // The keys are left out entirely for null cases, so these rows test an absent field rather
    // than an explicit null.
    if (!c.path.isNull()) entry.insert("path", c.path);
    if (!c.icon.isNull()) entry.insert("icon", c.icon);
    host.script("pickApplication", {Reply::ok(entry)});
    const Outcome<std::optional<ApplicationEntry>> out = finish(native.pickApplication());
    ASSERT_TRUE(out.value && *out.value) << out.error;
    const ApplicationEntry& got = **out.value;
    EXPECT_EQ(got.id, "mac1:a");
    EXPECT_EQ(got.name, "A");
    EXPECT_EQ(got.path, c.expectedPath);
    EXPECT_EQ(got.icon.has_value(), c.expectedIconChars.has_value());
    if (got.icon && c.expectedIconChars) {
      EXPECT_EQ(got.icon->size(), *c.expectedIconChars);
    }
    if (c.expectedIcon) {
      EXPECT_EQ(got.icon, c.expectedIcon);
    }
  }
}

TEST_F(NativeVpnTest, PickingNothingIsACancel) {
  // The two replies are served in order to the two calls below.
  host.script("pickApplication", {Reply::ok(), Reply::ok(map({{"name", "A"}}))});
  // A null reply means the pick was cancelled: the outcome holds a value, and that value is an
  // empty optional.
  const Outcome<std::optional<ApplicationEntry>> cancelled = finish(native.pickApplication());
  ASSERT_TRUE(cancelled.value);
  EXPECT_FALSE(*cancelled.value);
  // A map without an id is not a cancel but "invalid_apps".
  EXPECT_EQ(finish(native.pickApplication()).error, "invalid_apps");
}

// Always chinaBypass true, automaticServer false and two applications, so only the credentials and
// server vary between rows.
ClientSettings settingsWith(std::string username, std::string password, std::optional<std::string> server) {
  return ClientSettings(std::move(username), std::move(password), std::move(server), true, false,
                        {"mac1:a", "mac1:b"});
}

TEST_F(NativeVpnTest, SendsTheConnectRequestWithExactlyItsFiveKeys) {
  host.script("connect", {Reply::ok()});
  const std::string server = "7." + kDomain;
  EXPECT_TRUE(finish(native.connect(settingsWith("user", "pass word", server))).value);
  // automaticServer is not sent, and the password goes as given, inner space included.
  const EncodableValue expected = map({{"server", server},
                                       {"username", "user"},
                                       {"password", "pass word"},
                                       {"chinaBypass", true},
                                       {"excludedApplications", EncodableList{"mac1:a", "mac1:b"}}});
  EXPECT_EQ(host.lastArgument("connect"), expected);
}

TEST_F(NativeVpnTest, RefusesToConnectWithoutAccountOrValidServer) {
  host.script("connect", {Reply::ok()});
  // Each row breaks one rule that is checked before any request: no server, a foreign domain, a
  // leading zero, a blank user name, or an empty password.
  const std::vector<std::pair<const char*, ClientSettings>> cases = {
      {"no server", settingsWith("user", "pass", std::nullopt)},
      {"server of another domain", settingsWith("user", "pass", "7.example.org")},
      {"server with leading zero", settingsWith("user", "pass", "07." + kDomain)},
      {"blank user name", settingsWith("   ", "pass", "7." + kDomain)},
      {"empty password", settingsWith("user", "", "7." + kDomain)},
  };
  for (const auto& [name, settings] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(finish(native.connect(settings)).error, "invalid_connection");
  }
  // No connect request reached the host, so all five rows were refused on the client side.
  EXPECT_EQ(host.count("connect"), 0);
}

TEST_F(NativeVpnTest, ConnectPassesTheHostsCodeOn) {
  host.script("connect", {Reply::fail("engine_busy")});
  EXPECT_EQ(finish(native.connect(settingsWith("u", "p", "7." + kDomain))).error, "engine_busy");
}

TEST_F(NativeVpnTest, SendsTheDesktopStateInItsOrderAndSwallowsRefusals) {
  // The three replies are a success, a host refusal and an unknown method, and each call must
  // still report success.
  host.script("desktopState", {Reply::ok(), Reply::fail("invalid_configuration"), Reply::unknown()});
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(finish(native.updateDesktopState(true, false, true, {{"startupLaunch", false}, {"initialized", true}}))
                    .value);
  }
  // The three flags come from the positional arguments, and the last two entries come from the
  // extra map.
  const EncodableValue expected = map({{"canConnect", true},
                                       {"canDisconnect", false},
                                       {"modalActive", true},
                                       {"startupLaunch", false},
                                       {"initialized", true}});
  EXPECT_EQ(host.lastArgument("desktopState"), expected);
  EXPECT_EQ(host.count("desktopState"), 3);
}

TEST_F(NativeVpnTest, AnUndecodableReplyToTheDesktopStateIsAFailure) {
  // Replaces the host double's handler with one that answers two bytes the codec can't read, so
  // the refusals that are swallowed are host answers, not unreadable replies.
  hostEnd.setMessageHandler(kVpnChannel, [](const Bytes&, toolkit::BinaryResponder responder) {
    responder.respond(Bytes{0xff, 0x00});
  });
  EXPECT_EQ(finish(native.updateDesktopState(false, false, false, {})).error, "invalid_reply");
}

TEST_F(NativeVpnTest, ReadsTheLoginItemAnswers) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
    bool expected;
  };
  // true and false are read as given, null reads as false, any other type is "invalid_answer", and
  // a host failure keeps its own code.
  const std::vector<Case> cases = {
      {"true", Reply::ok(true), "", true},
      {"false", Reply::ok(false), "", false},
      {"none counts as false", Reply::ok(), "", false},
      {"a number", Reply::ok(1), "invalid_answer", false},
      {"refused", Reply::fail("startup_unavailable"), "startup_unavailable", false},
  };
  using Ask = QCoro::Task<bool> (NativeVpn::*)();
  // Pairs each host method name with the client member that calls it, so one table covers all
  // three reads.
  const std::vector<std::pair<const char*, Ask>> methods = {{"startupLaunch", &NativeVpn::startupLaunch},
                                                            {"startupEnabled", &NativeVpn::startupEnabled},
                                                            {"startupAutoConnect", &NativeVpn::startupAutoConnect}};
  for (const auto& [method, ask] : methods) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + ": " + c.name);
      host.script(method, {c.reply});
      const Outcome<bool> out = finish((native.*ask)());
      EXPECT_EQ(out.error, c.error);
      if (c.error.empty()) {
        EXPECT_EQ(out.value, c.expected);
      }
    }
  }
}

// A setter succeeds only when the host answers the same boolean it was sent. A different boolean,
// null or a non-boolean becomes "startup_unavailable", while a host failure keeps its own code.
TEST_F(NativeVpnTest, LoginItemSettersRequireTheValueReadBack) {
  struct Case {
    const char* name;
    bool sent;
    Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"applied on", true, Reply::ok(true), ""},
      {"applied off", false, Reply::ok(false), ""},
      {"host kept it off", true, Reply::ok(false), "startup_unavailable"},
      {"host kept it on", false, Reply::ok(true), "startup_unavailable"},
      {"none", true, Reply::ok(), "startup_unavailable"},
      {"a number", true, Reply::ok(1), "startup_unavailable"},
      {"host's own code", true, Reply::fail("invalid_configuration"), "invalid_configuration"},
  };
  for (const char* method : {"setStartupEnabled", "setStartupAutoConnect"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + ": " + c.name);
      host.script(method, {c.reply});
      // Picks the setter that matches the scripted host method.
      const Outcome<void> out = finish(std::string(method) == "setStartupEnabled"
                                           ? native.setStartupEnabled(c.sent)
                                           : native.setStartupAutoConnect(c.sent));
      EXPECT_EQ(out.error, c.error);
      // The argument sent is the plain boolean, checked even in rows that fail.
      EXPECT_EQ(host.lastArgument(method), EncodableValue(c.sent));
    }
  }
}

// Calls "trayAction" on the client app from the host and waits for the answer.
toolkit::MethodResponse sendTrayCall(HostDouble& host, const std::string& method, const EncodableValue& argument) {
  // The callback fills answer once the client replies.
  std::optional<toolkit::MethodResponse> answer;
  host.channel.invokeMethod(method, argument, [&](toolkit::MethodResponse r) { answer = std::move(r); });
  EXPECT_TRUE(waitUntil([&] { return answer.has_value(); }));
  // If no answer arrived before the wait ended, an invalid response is returned so that the
  // caller's success check fails.
  return answer.value_or(toolkit::MethodResponse::invalid(toolkit::DecodeError::Truncated));
}

QCoro::Task<void> recordAction(std::vector<std::string>* seen, std::string id) {
  seen->push_back(std::move(id));
  // "account" throws after being recorded, to show that a failing action is still answered.
  if (seen->back() == "account") throw std::runtime_error("page failed");
  co_return;
}

TEST_F(NativeVpnTest, RunsTheKnownTrayActionsAndAnswersEveryCallWithNone) {
  std::vector<std::string> seen;
  // The handler's task is what the client waits on before answering the host.
  native.setDesktopActionHandler([&seen](std::string id) { return recordAction(&seen, std::move(id)); });
  struct Case {
    const char* method;
    EncodableValue argument;
    bool runs;
  };
  // Only seven known ids run the handler. "quit", a miscased id, a non-text or null argument, and
  // another method name are still answered, but run nothing.
  const std::vector<Case> cases = {
      {"trayAction", "connect", true},  {"trayAction", "disconnect", true}, {"trayAction", "pass", true},
      {"trayAction", "servers", true},  {"trayAction", "account", true},    {"trayAction", "back", true},
      {"trayAction", "forward", true},  {"trayAction", "quit", false},      {"trayAction", "Connect", false},
      {"trayAction", 1, false},         {"trayAction", EncodableValue(), false},
      {"otherAction", "connect", false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const toolkit::MethodResponse answer = sendTrayCall(host, c.method, c.argument);
    EXPECT_TRUE(answer.isSuccess());
    // Every call, a failing or ignored action included, is answered with success and a null value.
    EXPECT_TRUE(answer.value().isNull());
    // The known ids accumulate in call order, so seen must match them exactly after each call.
    if (c.runs) expected.push_back(*c.argument.ifString());
    EXPECT_EQ(seen, expected);
  }
}

QCoro::Task<void> slowAction(ManualClock* clock, bool* finished, std::string) {
  // The action finishes only when the manual clock has advanced 500 ms in total.
  co_await clock->sleep(std::chrono::milliseconds(500));
  *finished = true;
}

TEST_F(NativeVpnTest, AnswersATrayActionOnlyWhenItsWorkIsDone) {
  ManualClock clock;
  bool finished = false;
  native.setDesktopActionHandler(
      [&clock, &finished](std::string id) { return slowAction(&clock, &finished, std::move(id)); });
  std::optional<toolkit::MethodResponse> answer;
  host.channel.invokeMethod("trayAction", "connect", [&](toolkit::MethodResponse r) { answer = std::move(r); });
  // At 499 ms the action's task is still waiting, so the host must not have an answer yet.
  clock.advance(std::chrono::milliseconds(499));
  EXPECT_FALSE(answer);
  // The last millisecond completes the action, and the answer may arrive only after that.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(finished);
  ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
  EXPECT_TRUE(answer->isSuccess());
}

TEST_F(NativeVpnTest, WithoutAHandlerTheHostsCallsAreNotHandled) {
  std::vector<std::string> seen;
  native.setDesktopActionHandler([&seen](std::string id) { return recordAction(&seen, std::move(id)); });
  // Setting an empty handler removes the earlier one.
  native.setDesktopActionHandler({});
  // With no handler the call answers "not implemented" and the earlier handler is never invoked.
  EXPECT_TRUE(sendTrayCall(host, "trayAction", "connect").isNotImplemented());
  EXPECT_TRUE(seen.empty());
}

TEST_F(NativeVpnTest, HandsAVerifiedInstallerToTheHostOnly) {
  // The release's size and SHA-256 are taken from these bytes, so the first two calls verify and
  // the third, with one extra byte, does not.
  const QByteArray installer("installer bytes");
  WindowsRelease release;
  release.version = "9.0.0";
  release.build = 1;
  release.bytes = installer.size();
  release.sha256 = sha256Hex(installer.toStdString());
  release.downloadUri = WindowsRelease::installerAddress(WindowsRelease::defaultOrigin(), release.version);

  // This host knows no such method.
  EXPECT_EQ(finish(native.installWindowsUpdate(release, installer)).error, "not_implemented");
  // Even though the host refused, the request was sent and carried the release version.
  EXPECT_EQ(*host.lastArgument("installWindowsUpdate").ifMap()->find("version"), EncodableValue("9.0.0"));
  host.script("installWindowsUpdate", {Reply::ok()});
  // With a scripted success, the same verified installer completes.
  EXPECT_TRUE(finish(native.installWindowsUpdate(release, installer)).value);
  // Bytes that do not verify are never sent.
  EXPECT_EQ(finish(native.installWindowsUpdate(release, installer + "x")).error, "invalid_update");
  // Only two requests reached the host: the bytes that failed to verify gave "invalid_update" and
  // were never sent.
  EXPECT_EQ(host.count("installWindowsUpdate"), 2);
}

}  // namespace
}  // namespace kvr::client
