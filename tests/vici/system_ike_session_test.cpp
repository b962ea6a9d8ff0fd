// System IKEv2 sessions through charon's vici socket: how failures are named,
// which connection names pass, and real sessions of Debian's charon (the
// client namespace's IKEv2 service) against the real test gateway.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extension/vici/system_ike_session.h"
#include "tests/support/client_charon/client_charon.h"
#include "tests/support/gateway/test_gateway.h"
#include "tests/support/memory/memory_scan.h"

namespace kvr::vici {
namespace {

using testing::ClientCharon;
using testing::GatewayOptions;
using testing::TestGateway;

// The cases show the order of the rules: a later kernel or CHILD_SA failure outranks earlier
// certificate lines, an EAP failure after a successful server signature is authentication, and an
// empty log falls back to negotiationFailed.
TEST(ClassifyFailure, NamesWhatCharonLogged) {
  struct Case {
    const char* log;
    DisconnectReason reason;
  };
  const Case cases[] = {
      {"server requested EAP_MSCHAPV2 authentication (id 0x02)\n"
       "EAP-MS-CHAPv2 failed with error ERROR_AUTHENTICATION_FAILURE: 'E=691 R=1 C=...'\n"
       "received EAP_FAILURE, EAP authentication failed\n",
       DisconnectReason::authenticationFailed},
      {"received AUTHENTICATION_FAILED notify error\n", DisconnectReason::authenticationFailed},
      {"no trusted ECDSA public key found for '1.vpn.example'\n", DisconnectReason::serverCertificateInvalid},
      {"constraint check failed: identity '2.vpn.example' required\n", DisconnectReason::serverCertificateInvalid},
      {"no issuer certificate found for \"CN=x\"\n", DisconnectReason::serverCertificateInvalid},
      // The certificate was fine, then the user was refused: authentication.
      {"authentication of '1.vpn.example' with ECDSA-256 signature successful\n"
       "received EAP_FAILURE, EAP authentication failed\n",
       DisconnectReason::authenticationFailed},
      {"retransmit 2 of request with message ID 0\ngiving up after 2 retransmits\n",
       DisconnectReason::serverNotResponding},
      {"establishing IKE_SA failed, peer not responding\n", DisconnectReason::serverNotResponding},
      {"received NO_PROPOSAL_CHOSEN notify error\n", DisconnectReason::negotiationFailed},
      {"", DisconnectReason::negotiationFailed},
      // The server was accepted (its status lines are no refusal), then
      // charon could not install the CHILD_SA in the kernel: a failure of
      // the connection, not of the server's certificate.
      {"received end entity cert \"CN=1.vpn.example\"\n"
       "certificate status is not available\n"
       "authentication of '1.vpn.example' with ECDSA-256 signature successful\n"
       "unable to install inbound and outbound IPsec SA (SAD) in kernel\n"
       "failed to establish CHILD_SA, keeping IKE_SA\n",
       DisconnectReason::negotiationFailed},
      {"certificate status is not available\n"
       "unable to install IPsec policies (SPD) in kernel\n",
       DisconnectReason::negotiationFailed},
      {"no issuer certificate found for \"CN=x\"\n"
       "failed to establish CHILD_SA, keeping IKE_SA\n",
       DisconnectReason::negotiationFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyFailure(c.log), c.reason) << c.log;
  }
}

// Alerts not listed here, and the empty name, give no reason at all rather than a default one.
TEST(AlertReason, NamesTheAlertsThatEndAStart) {
  struct Case {
    const char* type;
    std::optional<DisconnectReason> reason;
  };
  const Case cases[] = {
      {"ALERT_LOCAL_AUTH_FAILED", DisconnectReason::authenticationFailed},
      {"ALERT_PEER_AUTH_FAILED", DisconnectReason::serverCertificateInvalid},
      {"ALERT_RETRANSMIT_SEND_TIMEOUT", DisconnectReason::serverNotResponding},
      {"ALERT_PEER_INIT_UNREACHABLE", DisconnectReason::serverNotResponding},
      {"ALERT_INSTALL_CHILD_SA_FAILED", DisconnectReason::negotiationFailed},
      {"ALERT_INSTALL_CHILD_POLICY_FAILED", DisconnectReason::negotiationFailed},
      {"ALERT_RADIUS_NOT_RESPONDING", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alertReason(c.type), c.reason) << c.type;
  }
}

// The cases accept 1 to 64 characters among letters, digits, '_', '.' and '-', and refuse 65
// characters, the empty name, whitespace, braces, quotes and non-ASCII text.
TEST(ConnectionName, AllowsOnlyPlainNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"kelvora-1000", true},  {"a", true},           {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
      {"", false},             {"has space", false},  {"brace{", false},             {"new\nline", false},
      {"quote\"", false},      {"k_1.2-3", true},     {"한글", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validConnectionName(c.name), c.valid) << c.name;
  }
}

// Each case breaks one field of an otherwise good profile, or leaves the password empty; all of
// them must be refused with nullptr.
TEST(SystemIkeSession, RefusesInvalidProfileWithoutStartingAnything) {
  SystemIkeProfile good{"kelvora-test", "1.vpn.example", "alice", true, 30, true};
  struct Case {
    const char* what;
    SystemIkeProfile profile;
    std::string password;
  };
  std::vector<Case> cases;
  auto badName = good;
  badName.connectionName = "bad name";
  cases.push_back({"connection name", badName, "pw"});
  auto noServer = good;
  noServer.serverAddress.clear();
  cases.push_back({"server", noServer, "pw"});
  auto noUser = good;
  noUser.username.clear();
  cases.push_back({"user", noUser, "pw"});
  cases.push_back({"password", good, ""});
  SessionOptions options;
  // The helper path does not exist, so the valid profile at the end still gets nullptr from start.
  options.helperPath = "/nonexistent/kelvora-vici";
  for (const auto& c : cases) {
    EXPECT_EQ(SystemIkeSession::start(options, c.profile, c.password, {}), nullptr) << c.what;
  }
  // A valid profile with a helper that cannot run gives nothing either.
  EXPECT_EQ(SystemIkeSession::start(options, good, "pw", {}), nullptr);
}

// The helper is real but the socket path does not exist, so the session starts and must then end
// by itself as disconnected with serverNotResponding.
TEST(SystemIkeSession, UnreachableServiceEndsDisconnected) {
  SessionOptions options;
  options.helperPath = KVR_VICI_HELPER;
  options.viciUri = "unix:///nonexistent/charon.vici";
  // The callback may run on another thread, so statuses are collected under a mutex and announced
  // through the condition variable.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<SessionStatus> seen;
  auto session = SystemIkeSession::start(options, {"kelvora-test", "1.vpn.example", "alice", true, 30, true}, "pw",
                                         [&](SessionStatus status, DisconnectReason) {
                                           std::lock_guard guard(lock);
                                           seen.push_back(status);
                                           changed.notify_all();
                                         });
  ASSERT_NE(session, nullptr);
  {
    std::unique_lock guard(lock);
    // This wait has no timeout; it ends only once the last status reported is disconnected.
    changed.wait(guard, [&] { return !seen.empty() && seen.back() == SessionStatus::disconnected; });
  }
  EXPECT_EQ(session->reason(), DisconnectReason::serverNotResponding);
  session->stop();
  session->stop();  // twice is fine
}

// Sessions against the real gateway, through Debian's charon in the client
// namespace.
class SystemIkeGatewayTest : public ::testing::Test {
 protected:
  // GTEST_SKIP here skips the test body too; charon is built from the gateway, so the gateway must
  // exist first.
  void SetUp() override {
    if (auto reason = TestGateway::unavailableReason()) GTEST_SKIP() << *reason;
    gateway = std::make_unique<TestGateway>();
    charon = std::make_unique<ClientCharon>(*gateway);
    options.helperPath = KVR_VICI_HELPER;
    options.viciUri = charon->viciUri();
  }
  void TearDown() override {
    // SetUp may have skipped before creating charon, hence the null check before reading its log.
    if (HasFailure() && charon) {
      std::ifstream log(charon->logFile());
      std::stringstream text;
      text << log.rdbuf();
      ADD_FAILURE() << "client charon log:\n" << text.str();
    }
  }

  // Each session is a local of a test body, so it is destroyed before the fixture's lock, changed
  // and seen that this callback uses.
  std::unique_ptr<SystemIkeSession> start(std::string password) {
    return SystemIkeSession::start(options, profile(), password, [this](SessionStatus status, DisconnectReason) {
      std::lock_guard guard(lock);
      seen.push_back(status);
      changed.notify_all();
    });
  }
  SystemIkeProfile profile() const { return {"kelvora-test", gateway->serverName(), "alice", true, 30, true}; }

  // Waits for the session to report status; the bound only keeps a broken
  // peer from hanging the test.
  bool waitFor(SessionStatus status) {
    std::unique_lock guard(lock);
    // wait_for returns the predicate's value, so false means 90 seconds passed; the whole history
    // is searched, so a status reported and then left still counts.
    return changed.wait_for(guard, std::chrono::seconds(90), [&] {
      for (auto s : seen) {
        if (s == status) return true;
      }
      return false;
    });
  }
  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  // Members are destroyed in reverse order, so the client charon goes before the gateway it was
  // built from.
  std::unique_ptr<TestGateway> gateway;
  std::unique_ptr<ClientCharon> charon;
  SessionOptions options;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<SessionStatus> seen;
};

TEST_F(SystemIkeGatewayTest, ConnectsCarriesDnsAndStopsCleanly) {
  auto session = start("correct horse battery");
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(waitFor(SessionStatus::connected)) << "last: " << toString(session->status());
  // The helper that handed the password to charon keeps no copy of it.
  const pid_t helper = testing::childNamed("kelvora-vici");
  ASSERT_GT(helper, 0);
  const auto found = testing::findSecretInMemory(helper, "correct horse battery");
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  // The first status reported must be connecting, before connected.
  EXPECT_EQ(seen.front(), SessionStatus::connecting);
  EXPECT_TRUE(contains(gateway->swanctl({"--list-sas"}), "ESTABLISHED"));
  EXPECT_TRUE(contains(charon->swanctl({"--list-conns"}), "kelvora-test"));

  // The DNS server that the gateway assigned, asked through the tunnel.
  std::ifstream resolv(charon->resolvFile());
  std::stringstream servers;
  servers << resolv.rdbuf();
  EXPECT_TRUE(contains(servers.str(), "203.0.113.53")) << servers.str();
  const int fd = gateway->openUdp(TestGateway::Side::client, "203.0.113.100", 0, "203.0.113.53", 53);
  ASSERT_GE(fd, 0);
  // 0x4b56 is the query's id; dnsAnswer below accepts only an answer carrying the same id.
  auto message = testing::packets::dnsQuery(0x4b56, "check.example");
  // A 5-second receive timeout makes recv return instead of blocking, and up to three attempts
  // cover a lost datagram.
  timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  for (int attempt = 0; attempt < 3 && answer.empty(); ++attempt) {
    ASSERT_EQ(send(fd, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    std::uint8_t buffer[512];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      // The received payload is wrapped as an IPv4 UDP packet so dnsAnswer, which takes a packet,
      // can parse it.
      auto packet = testing::packets::udp4("203.0.113.53", 53, "203.0.113.100", 40000,
                                           std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
      // value_or("") leaves answer empty on a mismatch, so the loop tries again.
      answer = testing::packets::dnsAnswer(packet, 0x4b56).value_or("");
    }
  }
  close(fd);
  EXPECT_EQ(answer, "203.0.113.80");

  // stop returns only once the session is down: status and reason are checked right after it, and
  // none is the reason for a stop by the owner.
  session->stop();
  EXPECT_EQ(session->status(), SessionStatus::disconnected);
  EXPECT_EQ(session->reason(), DisconnectReason::none);
  // After the stop, no SA remains on either side, the connection is unloaded, and charon's log
  // shows the shared key removed.
  EXPECT_FALSE(contains(gateway->swanctl({"--list-sas"}), "ESTABLISHED"));
  EXPECT_FALSE(contains(charon->swanctl({"--list-conns"}), "kelvora-test"));
  EXPECT_FALSE(contains(charon->swanctl({"--list-sas"}), "kelvora-test"));
  std::ifstream log(charon->logFile());
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_TRUE(contains(text.str(), "unloaded shared key with id 'kelvora-test'"));
}

// The session must end on its own, without stop; the later stop must not replace the reason
// already given.
TEST_F(SystemIkeGatewayTest, WrongPasswordEndsWithAuthenticationFailed) {
  auto session = start("wrong horse battery");
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(waitFor(SessionStatus::disconnected));
  EXPECT_EQ(session->reason(), DisconnectReason::authenticationFailed);
  // Failed by itself, the connection is already unloaded.
  EXPECT_FALSE(contains(charon->swanctl({"--list-conns"}), "kelvora-test"));
  session->stop();
  EXPECT_EQ(session->reason(), DisconnectReason::authenticationFailed);
}

TEST_F(SystemIkeGatewayTest, UntrustedServerCertificateIsNamed) {
  // A second charon, trusting only a CA that issued nothing here.
  charon.reset();
  charon = std::make_unique<ClientCharon>(*gateway, gateway->otherCaFile());
  options.viciUri = charon->viciUri();
  auto session = start("correct horse battery");
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(waitFor(SessionStatus::disconnected));
  EXPECT_EQ(session->reason(), DisconnectReason::serverCertificateInvalid);
}

TEST_F(SystemIkeGatewayTest, GatewayDeleteEndsTheSession) {
  auto session = start("correct horse battery");
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(waitFor(SessionStatus::connected));
  // The gateway ends the IKE_SA named "kvr" on its side; the client must report serverDisconnected
  // and unload its connection.
  gateway->swanctl({"--terminate", "--ike", "kvr"});
  ASSERT_TRUE(waitFor(SessionStatus::disconnected));
  EXPECT_EQ(session->reason(), DisconnectReason::serverDisconnected);
  EXPECT_FALSE(contains(charon->swanctl({"--list-conns"}), "kelvora-test"));
}

TEST_F(SystemIkeGatewayTest, IkeServiceDyingEndsTheSession) {
  auto session = start("correct horse battery");
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(waitFor(SessionStatus::connected));
  charon->crash();  // the machine's IKEv2 service dies: no event, only the socket closes
  ASSERT_TRUE(waitFor(SessionStatus::disconnected));
  // With only the socket closing and no event, the reason given is serverNotResponding.
  EXPECT_EQ(session->reason(), DisconnectReason::serverNotResponding);
  session->stop();
}

TEST_F(SystemIkeGatewayTest, StopWhileConnectingEndsTheAttempt) {
  auto session = start("correct horse battery");
  ASSERT_NE(session, nullptr);
  // stop is called before any connected status; it must leave no connection loaded on the client
  // and no established SA on the gateway.
  session->stop();
  EXPECT_EQ(session->status(), SessionStatus::disconnected);
  EXPECT_FALSE(contains(charon->swanctl({"--list-conns"}), "kelvora-test"));
  EXPECT_FALSE(contains(gateway->swanctl({"--list-sas"}), "ESTABLISHED"));
}

}  // namespace
}  // namespace kvr::vici
