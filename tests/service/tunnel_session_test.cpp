// The packet-tunnel session with the real TUN device, routes and rules in a
// network namespace of its own (only the loopback in it) and the provider's
// surroundings faked: what its subscriber is told when the network settings
// cannot be applied.
#include "extension/service/tunnel_session.h"

#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "tests/tunnel/provider_harness.h"

using namespace std::chrono_literals;

namespace kvr::service {
namespace {

using test::ProviderHarness;

// Turns one capability of the calling thread off, and on again at the end;
// threads started meanwhile keep it off.
class WithoutCapability {
 public:
  explicit WithoutCapability(int capability) : capability_(capability) { ok_ = set(false); }
  ~WithoutCapability() {
    if (ok_) set(true);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const auto bit = 1u << (capability_ % 32);
    auto& effective = data[capability_ / 32].effective;
    effective = on ? (effective | bit) : (effective & ~bit);
    return syscall(SYS_capset, &header, data) == 0;
  }
  int capability_;
  bool ok_ = false;
};

std::vector<std::string> interfaces() {
  std::vector<std::string> names;
  if (auto* list = if_nameindex()) {
    for (auto* entry = list; entry->if_index != 0; ++entry) names.emplace_back(entry->if_name);
    if_freenameindex(list);
  }
  return names;
}

class TunnelSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The main thread, and every thread it starts, lives in a namespace of
    // its own for the rest of this program: the device, its routes and
    // rules never reach the machine's.
    if (geteuid() == 0) namespaced = unshare(CLONE_NEWNET) == 0;
  }
  void SetUp() override {
    if (!namespaced) GTEST_SKIP() << "needs root for a network namespace of its own";
  }

  static PacketTunnelProvider::Environment environment(ProviderHarness& h) {
    PacketTunnelProvider::Environment environment;
    environment.work = h.work;
    environment.global = h.global;
    environment.resolver = h.resolver;
    environment.connections = h.connections;
    environment.makeMonitor = [&h](std::vector<platform::InterfaceType> prohibited) {
      auto fake = std::make_unique<platform::FakePathMonitor>(std::move(prohibited));
      h.monitor = fake.get();
      return fake;
    };
    environment.makeEngine = [&h] {
      auto engine = std::make_shared<test::FakeEngine>();
      h.engines.push_back(engine);
      return engine;
    };
    return environment;
  }

  static nevpn::Profile profile() {
    nevpn::Profile profile;
    profile.kind = nevpn::ProfileKind::packetTunnel;
    profile.enabled = true;
    nevpn::TunnelProviderProtocol protocol;
    protocol.serverAddress = test::kGatewayName;
    protocol.username = "alice";
    protocol.providerConfiguration = nlohmann::json{{"schema", 1}, {"chinaBypass", false}};
    profile.protocolConfiguration = protocol;
    return profile;
  }

  static inline bool namespaced = false;
};

TEST_F(TunnelSessionTest, SettingsThatCannotBeAppliedEndTheStartWithTheirCause) {
  struct Case {
    const char* name;
    bool withoutNetAdmin;  // the TUN device is refused (EPERM)
    int dnsError;          // the resolver configuration is refused
    int expected;
  };
  const Case cases[] = {
      {"no_net_admin", true, 0, EPERM},
      {"read_only_resolv_conf", false, EROFS, EROFS},
      {"dns_refused", false, EACCES, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderHarness h;
    TunnelSessionOptions options;
    options.tunnel.offloads = false;
    const int dnsError = c.dnsError;
    options.tunnel.applyDNS = [dnsError](const std::string&, const platform::DNSSettings&) {
      return dnsError ? std::error_code(dnsError, std::system_category()) : std::error_code();
    };
    options.environment = [&h] { return environment(h); };

    std::mutex mutex;
    std::vector<std::pair<nevpn::VPNStatus, std::optional<nevpn::VPNError>>> seen;
    auto ended = [&] {
      std::lock_guard lock(mutex);
      return !seen.empty() && seen.back().first == nevpn::VPNStatus::disconnected;
    };
    auto session = tunnelSessionFactory(options)(profile(), 0);
    ASSERT_TRUE(session);
    {
      std::optional<WithoutCapability> without;
      if (c.withoutNetAdmin) {
        without.emplace(CAP_NET_ADMIN);
        ASSERT_TRUE(without->ok());
      }
      // The session's threads start here and keep what the thread had.
      session->start(nlohmann::json{{"password", "pa ss"}}, [&](nevpn::VPNStatus status, std::optional<nevpn::VPNError> reason) {
        std::lock_guard lock(mutex);
        seen.emplace_back(status, std::move(reason));
      });
    }
    h.run();
    h.path({test::kEthernet});
    h.flowsReady();
    h.configured();
    // The settings are applied on a thread of the system's; the answer comes
    // back through the provider's queue.
    for (auto until = std::chrono::steady_clock::now() + 20s; !ended() && std::chrono::steady_clock::now() < until;) {
      h.run();
      std::this_thread::sleep_for(2ms);
    }
    std::lock_guard lock(mutex);
    // Never "connected" (nor "reasserting") on the way: the tunnel never was.
    std::vector<std::string> statuses;
    for (const auto& [status, reason] : seen) statuses.emplace_back(nevpn::statusName(status));
    ASSERT_EQ(statuses, (std::vector<std::string>{"connecting", "disconnected"}));
    EXPECT_FALSE(seen[0].second);
    ASSERT_TRUE(seen[1].second);
    EXPECT_EQ(seen[1].second->domain, nevpn::kVPNConnectionErrorDomain);
    EXPECT_EQ(seen[1].second->code, nevpn::pluginFailed);
    EXPECT_EQ(seen[1].second->message, "system " + std::to_string(c.expected));
    // Nothing of the tunnel stays: no device (its routes went with it).
    EXPECT_EQ(interfaces(), std::vector<std::string>{"lo"});
    ASSERT_TRUE(h.engine());
    EXPECT_GE(h.engine()->stops, 1);
  }
}

}  // namespace
}  // namespace kvr::service
