// BypassProxyProvider: configuration, admission of flows, relay table, path
// changes and stop; on the virtual clock with test connections, flows from
// live child processes of signed test bundles.
#include <gtest/gtest.h>
#include <kelvora/build_settings.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "extension/proxy/bypass_proxy_provider.h"
#include "platform/codesign/running_code.h"
#include "platform/connection/fake_connection.h"
#include "platform/pathmonitor/fake_path_monitor.h"
#include "platform/proxy/fake_app_proxy.h"
#include "tests/codesign/support/test_pki.h"

namespace kvr {
namespace {
namespace fs = std::filesystem;
using identity::ApplicationIdentity;
using platform::InterfaceType;
using platform::NetworkInterface;
using platform::proxy::Bytes;
using platform::proxy::FakeProxySystem;
using platform::proxy::FakeTCPFlow;
using platform::proxy::FakeUDPFlow;
using platform::proxy::FlowEndpoint;
using platform::proxy::FlowMetaData;
using platform::proxy::OptionalError;
using nlohmann::json;

const NetworkInterface kWifi{"wlan0", 4, InterfaceType::wifi};
const NetworkInterface kWired{"eth0", 3, InterfaceType::wiredEthernet};
const NetworkInterface kCellular{"wwan0", 6, InterfaceType::cellular};
const NetworkInterface kOther{"tun0", 7, InterfaceType::other};
const FlowEndpoint kRemote{FlowEndpoint::Kind::host, "198.51.100.2", "443"};

using Child = testing::ChildProcess;

class ProviderTest : public ::testing::Test {
 protected:
  // Builds the shared fixtures once for the whole suite: a root and two leaf signers under it, two
  // bundles each signed by a different leaf, their identity tokens, and a running child process
  // from each bundle's main executable.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    pki_ = new testing::TestPki(dir_->path());
    root_ = pki_->root("root");
    team_ = pki_->leaf(root_, "team", "ABCDE12345");
    otherTeam_ = pki_->leaf(root_, "other", "ZYXWV98765");
    // The root has to be trusted before the identities are read below, because the tokens are
    // computed from the signed bundles.
    pki_->trust("", root_.certificate);
    allowed_ = testing::makeBundle(dir_->path(), "Allowed.app", "Main");
    testing::signBundle(allowed_, team_, "com.example.allowed", "Main");
    other_ = testing::makeBundle(dir_->path(), "Other.app", "Main");
    testing::signBundle(other_, otherTeam_, "com.example.other", "Main");
    // Each token is computed once here and reused as an entry in the excluded-applications list;
    // the dereferences assume both bundles yield a token.
    allowedToken_ = *ApplicationIdentity::fromApplicationURL(allowed_)->token();
    otherToken_ = *ApplicationIdentity::fromApplicationURL(other_)->token();
    // The children stay alive for the whole suite, so a flow built from one carries the audit
    // token of a process that is still running.
    allowedChild_ = new Child(allowed_ + "/Contents/MacOS/Main");
    otherChild_ = new Child(other_ + "/Contents/MacOS/Main");
  }
  // The child processes are deleted before the temporary directory that holds their executables.
  static void TearDownTestSuite() {
    delete allowedChild_;
    delete otherChild_;
    delete pki_;
    delete dir_;
  }
  // Repeats the suite-level trust of the root before every test, so each test starts with the root
  // trusted.
  void SetUp() override { pki_->trust("", root_.certificate); }
  // Stops any provider a test created and drains the queue, so the stop's queued work runs while
  // the fixture's queue, factory and monitor still exist.
  void TearDown() override {
    if (provider_) {
      provider_->stopProxy(0, [] {});
      queue_->drain();
    }
  }

  // Gives the provider configuration in its schema-1 form, listing the given tokens as excluded
  // applications.
  static json configuration(json applications) { return json{{"schema", 1}, {"excludedApplications", std::move(applications)}}; }

  // The kind of protocol configuration the system hands over.
  enum class Protocol { tunnelProvider, other, none };

  // Replaces the system, monitor and provider with fresh ones. With Protocol::none no protocol
  // configuration is set at all, and with Protocol::other the protocol is not a tunnel-provider
  // one, so the given configuration is dropped.
  void makeProvider(std::optional<json> providerConfiguration, Protocol kind = Protocol::tunnelProvider) {
    system_ = std::make_shared<FakeProxySystem>();
    if (kind == Protocol::tunnelProvider) {
      auto protocol = std::make_shared<platform::TunnelProviderProtocol>();
      protocol->providerConfiguration = std::move(providerConfiguration);
      system_->setProtocolConfiguration(protocol);
    } else if (kind == Protocol::other) {
      system_->setProtocolConfiguration(std::make_shared<platform::ProtocolConfiguration>());
    }
    auto monitor = std::make_unique<platform::FakePathMonitor>(
        std::vector<InterfaceType>{InterfaceType::other, InterfaceType::loopback});
    // A raw pointer is kept because ownership of the monitor moves into the provider; it stays
    // valid only while provider_ lives.
    monitor_ = monitor.get();
    provider_ = BypassProxyProvider::create(system_, {queue_, std::move(monitor), factory_});
  }

  // Starts with the given configuration; gives what the completion received
  // (it must have been called exactly once).
  OptionalError start(std::optional<json> providerConfiguration, Protocol kind = Protocol::tunnelProvider) {
    // The options passed to startProxy are an empty object, so everything the provider reads comes
    // from the protocol configuration. The completion is counted right after startProxy returns,
    // so it must run synchronously inside the call.
    makeProvider(std::move(providerConfiguration), kind);
    OptionalError result;
    int calls = 0;
    provider_->startProxy(json::object(), [&](OptionalError error) {
      result = error;
      ++calls;
    });
    EXPECT_EQ(calls, 1);
    return result;
  }

  // A running provider for the allowed application with a path over kWifi.
  void running() {
    // Path updates reach the provider through the queue, so the new path takes effect only after
    // the drain.
    ASSERT_EQ(start(configuration({allowedToken_})), OptionalError());
    monitor_->setPath(platform::satisfiedPath({kWifi}));
    queue_->drain();
  }

  // The metadata pairs the child's audit token with an identifier that the flow claims. The two
  // are set separately so that tests can make them disagree.
  static std::shared_ptr<FakeTCPFlow> flowFrom(const Child& child, const std::string& identifier = "com.example.allowed") {
    return std::make_shared<FakeTCPFlow>(FlowMetaData{child.auditToken(), identifier}, kRemote);
  }
  static std::shared_ptr<FakeTCPFlow> allowedFlow() { return flowFrom(*allowedChild_); }

  // Both halves of the flow must have been closed, and each with the same proxy error.
  static void expectClosedWith(const FakeTCPFlow& flow, ProxyError error) {
    EXPECT_TRUE(flow.readClosed());
    EXPECT_TRUE(flow.writeClosed());
    EXPECT_EQ(flow.readCloseError(), makeProxyError(error));
    EXPECT_EQ(flow.writeCloseError(), makeProxyError(error));
  }
  // True only when the provider neither opened nor closed the flow, which is how a declined flow
  // looks.
  static bool untouched(const FakeTCPFlow& flow) { return !flow.opened() && !flow.readClosed() && !flow.writeClosed(); }

  // These suite-wide objects are created in SetUpTestSuite and freed in TearDownTestSuite.
  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::TestPki* pki_ = nullptr;
  static inline testing::Signer root_, team_, otherTeam_;
  static inline std::string allowed_, other_, allowedToken_, otherToken_;
  static inline Child* allowedChild_ = nullptr;
  static inline Child* otherChild_ = nullptr;

  // A manual queue runs nothing until drain() is called, so each test decides exactly when the
  // provider's queued work happens.
  std::shared_ptr<platform::ManualQueue> queue_ = std::make_shared<platform::ManualQueue>(BypassProxyProvider::workLabel());
  // Every connection the provider opens is recorded by this factory; tests read its parameters and
  // drive its state through made().
  std::shared_ptr<platform::FakeConnectionFactory> factory_ = std::make_shared<platform::FakeConnectionFactory>();
  std::shared_ptr<FakeProxySystem> system_;
  platform::FakePathMonitor* monitor_ = nullptr;
  std::shared_ptr<BypassProxyProvider> provider_;
};

TEST_F(ProviderTest, StartAppliesTheProxySettings) {
  // The work label is built from the build-time reverse-domain prefix.
  EXPECT_EQ(BypassProxyProvider::workLabel(), KVR_REVERSE_DOMAIN_PREFIX ".bypass-proxy");
  ASSERT_EQ(start(configuration({allowedToken_, otherToken_})), OptionalError());
  auto applied = system_->appliedSettings();
  ASSERT_EQ(applied.size(), 1u);
  // The settings point the tunnel at the loopback address.
  EXPECT_EQ(applied[0].tunnelRemoteAddress, "127.0.0.1");
  ASSERT_EQ(applied[0].includedNetworkRules.size(), 2u);
  using Rule = platform::proxy::NetworkRule;
  // No address and port 0 on both sides, so the two included rules cover all outbound TCP and all
  // outbound UDP.
  EXPECT_EQ(applied[0].includedNetworkRules[0], (Rule{std::nullopt, 0, std::nullopt, 0, Rule::Protocol::tcp, Rule::Direction::outbound}));
  EXPECT_EQ(applied[0].includedNetworkRules[1], (Rule{std::nullopt, 0, std::nullopt, 0, Rule::Protocol::udp, Rule::Direction::outbound}));
  EXPECT_TRUE(applied[0].excludedNetworkRules.empty());
  EXPECT_TRUE(monitor_->isStarted());
  // The applications are listed in the same order as their tokens in the configuration.
  ASSERT_EQ(provider_->applications().size(), 2u);
  EXPECT_EQ(provider_->applications()[0].identifier, "com.example.allowed");
  EXPECT_EQ(provider_->applications()[1].identifier, "com.example.other");
}

TEST_F(ProviderTest, ConfigurationTable) {
  // Dropping the last four characters turns a valid token into one that must be rejected.
  const std::string bad = allowedToken_.substr(0, allowedToken_.size() - 4);
  struct Case {
    const char* what;
    std::optional<json> configuration;
    Protocol protocol;
    bool starts;
  } cases[] = {
      {"valid", configuration({allowedToken_}), Protocol::tunnelProvider, true},
      {"schema 1.0", json{{"schema", 1.0}, {"excludedApplications", {allowedToken_}}}, Protocol::tunnelProvider, true},
      {"extra key", json{{"schema", 1}, {"excludedApplications", {allowedToken_}}, {"chinaBypass", true}}, Protocol::tunnelProvider, true},
      {"not a tunnel-provider protocol", configuration({allowedToken_}), Protocol::other, false},
      {"no protocol configuration", std::nullopt, Protocol::none, false},
      {"no provider configuration", std::nullopt, Protocol::tunnelProvider, false},
      {"configuration not a dictionary", json::array({1}), Protocol::tunnelProvider, false},
      {"schema missing", json{{"excludedApplications", {allowedToken_}}}, Protocol::tunnelProvider, false},
      {"schema 2", json{{"schema", 2}, {"excludedApplications", {allowedToken_}}}, Protocol::tunnelProvider, false},
      {"schema 1.5", json{{"schema", 1.5}, {"excludedApplications", {allowedToken_}}}, Protocol::tunnelProvider, false},
      {"schema text", json{{"schema", "1"}, {"excludedApplications", {allowedToken_}}}, Protocol::tunnelProvider, false},
      {"schema boolean", json{{"schema", true}, {"excludedApplications", {allowedToken_}}}, Protocol::tunnelProvider, false},
      {"applications missing", json{{"schema", 1}}, Protocol::tunnelProvider, false},
      {"applications not a list", json{{"schema", 1}, {"excludedApplications", allowedToken_}}, Protocol::tunnelProvider, false},
      {"no application", configuration(json::array()), Protocol::tunnelProvider, false},
      {"two equal entries", configuration({allowedToken_, allowedToken_}), Protocol::tunnelProvider, false},
      {"an entry not a text", configuration({allowedToken_, 5}), Protocol::tunnelProvider, false},
      {"an invalid token", configuration({allowedToken_, bad}), Protocol::tunnelProvider, false},
  };
  // For every rejected case the start fails with the configuration error and leaves nothing
  // behind: no settings are applied, the monitor is not started, and flows are declined. A schema
  // of 1.0 passes while 1.5, "1" and true fail, so only a numeric value equal to 1 counts. Unknown
  // extra keys are ignored.
  for (const auto& c : cases) {
    auto result = start(c.configuration, c.protocol);
    if (c.starts) {
      EXPECT_EQ(result, OptionalError()) << c.what;
    } else {
      EXPECT_EQ(result, makeProxyError(ProxyError::configuration)) << c.what;
      EXPECT_TRUE(system_->appliedSettings().empty()) << c.what;
      EXPECT_FALSE(monitor_->isStarted()) << c.what;
      EXPECT_FALSE(provider_->handleNewFlow(allowedFlow())) << c.what;
    }
    // Each case is stopped and drained before the next start replaces the provider.
    provider_->stopProxy(0, [] {});
    queue_->drain();
  }
  // The error domain is also derived from the build-time prefix.
  EXPECT_EQ(makeProxyError(ProxyError::configuration).domain, KVR_REVERSE_DOMAIN_PREFIX ".ProxyError");
  EXPECT_EQ(makeProxyError(ProxyError::stopped).code, 4);
}

TEST_F(ProviderTest, UpTo128DistinctApplications) {
  testing::TempDir many;
  json tokens = json::array();
  // All 129 bundles use the same signer but a different identifier each, so they give 129 distinct
  // tokens, one more than the limit.
  for (int i = 0; i < 129; ++i) {
    auto bundle = testing::makeBundle(many.path(), "App" + std::to_string(i) + ".app", "Main");
    testing::signBundle(bundle, team_, "com.example.app" + std::to_string(i), "Main");
    tokens.push_back(*ApplicationIdentity::fromApplicationURL(bundle)->token());
  }
  EXPECT_EQ(start(configuration(tokens)), makeProxyError(ProxyError::configuration));
  // Removing the last token leaves exactly 128, which is accepted, so the limit is inclusive.
  tokens.erase(tokens.size() - 1);
  EXPECT_EQ(start(configuration(tokens)), OptionalError());
  EXPECT_EQ(provider_->applications().size(), 128u);
}

TEST_F(ProviderTest, ApplicationChangedOnDiskFailsTheStart) {
  testing::TempDir dir;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"another requirement",
       [](const std::string& b) {
         // The bundle is re-signed with the same signer and identifier but with an explicit
         // designated requirement, so only the requirement differs.
         testing::signBundle(b, team_, "com.example.changing", "Main", "identifier \"com.example.changing\" and anchor apple generic");
       }},
      {"another team", [](const std::string& b) { testing::signBundle(b, otherTeam_, "com.example.changing", "Main"); }},
      {"a changed file", [](const std::string& b) { std::ofstream(b + "/Contents/Info.plist") << "changed"; }},
      {"removed", [](const std::string& b) { fs::remove_all(b); }},
      {"moved", [](const std::string& b) { fs::rename(b, b + "-moved.app"); }},
  };
  // Each case gets its own bundle, named by its index in cases (0 to 4), so the changes never
  // collide. The token is taken while the bundle is intact, the start succeeds, and only after the
  // stop is the bundle altered. The failed second start therefore shows that the provider checks
  // each token against the bundle on disk at every start.
  for (const auto& c : cases) {
    auto bundle = testing::makeBundle(dir.path(), std::string("Changing-") + std::to_string(&c - cases) + ".app", "Main");
    testing::signBundle(bundle, team_, "com.example.changing", "Main");
    auto token = *ApplicationIdentity::fromApplicationURL(bundle)->token();
    ASSERT_EQ(start(configuration({token})), OptionalError()) << c.what;
    provider_->stopProxy(0, [] {});
    queue_->drain();
    c.change(bundle);
    EXPECT_EQ(start(configuration({token})), makeProxyError(ProxyError::configuration)) << c.what;
  }
  // Re-signed the same way, the token is good again.
  auto bundle = testing::makeBundle(dir.path(), "Same.app", "Main");
  testing::signBundle(bundle, team_, "com.example.same", "Main");
  auto token = *ApplicationIdentity::fromApplicationURL(bundle)->token();
  testing::signBundle(bundle, team_, "com.example.same", "Main");
  EXPECT_EQ(start(configuration({token})), OptionalError());
}

TEST_F(ProviderTest, SettingsErrorIsPassedOnAndFlowsAreDeclined) {
  makeProvider(configuration({allowedToken_}));
  // Settings completion is made to fail with a system error.
  system_->setAutoCompleteSettings(true, platform::proxy::Error{"system", 7});
  std::optional<OptionalError> result;
  provider_->startProxy(json::object(), [&](OptionalError error) { result = error; });
  ASSERT_TRUE(result);
  // The system's own error is passed on unchanged and is not mapped to ProxyError::configuration.
  EXPECT_EQ(*result, (platform::proxy::Error{"system", 7}));
  monitor_->setPath(platform::satisfiedPath({kWifi}));
  queue_->drain();
  auto flow = allowedFlow();
  // Even once a usable path exists, a provider whose settings failed declines flows and leaves
  // them untouched.
  EXPECT_FALSE(provider_->handleNewFlow(flow));
  EXPECT_TRUE(untouched(*flow));
}

TEST_F(ProviderTest, AdmissionTable) {
  // Before the start, and while the settings are being applied.
  makeProvider(configuration({allowedToken_}));
  // A provider that has not been started declines flows.
  EXPECT_FALSE(provider_->handleNewFlow(allowedFlow()));
  // With auto-completion off, the settings stay pending until completeSettings() is called, and so
  // does the start completion.
  system_->setAutoCompleteSettings(false);
  std::optional<OptionalError> result;
  provider_->startProxy(json::object(), [&](OptionalError error) { result = error; });
  monitor_->setPath(platform::satisfiedPath({kWifi}));
  queue_->drain();
  EXPECT_FALSE(result);
  auto early = allowedFlow();
  // A path is known, but the settings are still pending, so the flow is still declined.
  EXPECT_FALSE(provider_->handleNewFlow(early));
  EXPECT_TRUE(untouched(*early));
  // Completing the settings runs the start completion, and from then on flows are admitted.
  ASSERT_TRUE(system_->completeSettings());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, OptionalError());

  // The full audit token of the allowed child; a truncated copy of it is used below.
  const Bytes token = allowedChild_->auditToken();
  struct Case {
    const char* what;
    std::shared_ptr<FakeTCPFlow> flow;
    bool claimed;
  } cases[] = {
      {"no audit token", std::make_shared<FakeTCPFlow>(FlowMetaData{std::nullopt, "com.example.allowed"}, kRemote), false},
      {"empty audit token", std::make_shared<FakeTCPFlow>(FlowMetaData{Bytes{}, "com.example.allowed"}, kRemote), false},
      {"another application", flowFrom(*otherChild_, "com.example.other"), false},
      {"another application claiming the identifier", flowFrom(*otherChild_, "com.example.allowed"), false},
      {"31-byte audit token",
       std::make_shared<FakeTCPFlow>(FlowMetaData{Bytes(token.begin(), token.begin() + 31), "com.example.allowed"}, kRemote),
       false},
      {"the excluded application", allowedFlow(), true},
      {"the excluded application, other identifier", flowFrom(*allowedChild_, "com.example.helper"), true},
  };
  // Admission goes by the audit token of the process, not by the identifier in the metadata.
  // Another application that claims the allowed identifier is declined, while the allowed child is
  // claimed under any identifier. A missing, empty or 31-byte token is declined.
  for (const auto& c : cases) {
    EXPECT_EQ(provider_->handleNewFlow(c.flow), c.claimed) << c.what;
    queue_->drain();
    if (c.claimed) {
      EXPECT_TRUE(c.flow->opened()) << c.what;
    } else {
      EXPECT_TRUE(untouched(*c.flow)) << c.what;
    }
  }
  // Only the two claimed flows became relays.
  EXPECT_EQ(provider_->relayCount(), 2u);
  // A relay's connection is bound to the interface chosen from the current path.
  auto connection = factory_->made().back();
  ASSERT_TRUE(connection->parameters().requiredInterface);
  EXPECT_EQ(*connection->parameters().requiredInterface, kWifi);
}

TEST_F(ProviderTest, InterfaceChoice) {
  // The cases run in order on one provider; each one sets a new path and then admits a fresh flow.
  running();
  struct Case {
    const char* what;
    platform::NetworkPath path;
    std::optional<NetworkInterface> chosen;
  } cases[] = {
      {"wired before wifi", platform::satisfiedPath({kCellular, kWired, kWifi}), kWired},
      {"wifi", platform::satisfiedPath({kWifi}), kWifi},
      {"only cellular", platform::satisfiedPath({kCellular}), std::nullopt},
      {"only other", platform::satisfiedPath({kOther}), std::nullopt},
      {"unsatisfied", platform::NetworkPath{}, std::nullopt},
      {"unsatisfied with an interface",
       platform::NetworkPath{platform::PathStatus::unsatisfied, {kWifi}, {}}, std::nullopt},
  };
  // Wired is chosen even though cellular comes first in the list. Cellular and other interfaces
  // are never chosen, and an unsatisfied path gives no interface even when wifi is listed.
  for (const auto& c : cases) {
    monitor_->setPath(c.path);
    queue_->drain();
    auto flow = allowedFlow();
    // The flow is claimed even when no interface can be chosen; it is then closed rather than
    // declined.
    EXPECT_TRUE(provider_->handleNewFlow(flow)) << c.what;
    queue_->drain();
    if (c.chosen) {
      EXPECT_TRUE(flow->opened()) << c.what;
      EXPECT_EQ(*factory_->made().back()->parameters().requiredInterface, *c.chosen) << c.what;
    } else {
      // Claimed, and ended at once.
      EXPECT_FALSE(flow->opened()) << c.what;
      expectClosedWith(*flow, ProxyError::noInterface);
    }
  }
}

TEST_F(ProviderTest, The513thRelayIsRefusedUntilOneCloses) {
  running();
  std::vector<std::shared_ptr<FakeTCPFlow>> flows;
  // Admission is synchronous, but the relays are created only by the drain that follows.
  for (int i = 0; i < 512; ++i) {
    flows.push_back(allowedFlow());
    ASSERT_TRUE(provider_->handleNewFlow(flows.back()));
  }
  queue_->drain();
  EXPECT_EQ(provider_->relayCount(), 512u);
  auto refused = allowedFlow();
  // When the table is full, the flow is still claimed but closed with the capacity error, and it
  // does not enter the table.
  EXPECT_TRUE(provider_->handleNewFlow(refused));
  queue_->drain();
  expectClosedWith(*refused, ProxyError::capacity);
  EXPECT_EQ(provider_->relayCount(), 512u);
  // One relay ends; the next flow is relayed again.
  factory_->made()[0]->setState(platform::ConnectionState::failed);
  queue_->drain();
  EXPECT_EQ(provider_->relayCount(), 511u);
  EXPECT_TRUE(flows[0]->readClosed());
  EXPECT_EQ(flows[0]->readCloseError(), std::nullopt);
  auto next = allowedFlow();
  EXPECT_TRUE(provider_->handleNewFlow(next));
  queue_->drain();
  EXPECT_TRUE(next->opened());
  EXPECT_FALSE(next->readClosed());
  EXPECT_EQ(provider_->relayCount(), 512u);
}

TEST_F(ProviderTest, PathChangeOfIndexClosesEveryRelay) {
  // Three relays are bound to wifi at interface index 4.
  running();
  std::vector<std::shared_ptr<FakeTCPFlow>> flows;
  for (int i = 0; i < 3; ++i) {
    flows.push_back(allowedFlow());
    provider_->handleNewFlow(flows.back());
  }
  queue_->drain();
  ASSERT_EQ(provider_->relayCount(), 3u);
  // The same interface index (another name, more interfaces around it): kept.
  monitor_->setPath(platform::satisfiedPath({kCellular, NetworkInterface{"wlan-renamed", kWifi.index, InterfaceType::wifi}}));
  // Adding a wired interface next to wifi does not close relays whose interface is still present.
  monitor_->setPath(platform::satisfiedPath({kWifi, kWired}));
  queue_->drain();
  EXPECT_EQ(provider_->relayCount(), 3u);
  for (auto& f : flows) EXPECT_FALSE(f->readClosed());
  // Another index: every relay closes, without an error.
  monitor_->setPath(platform::satisfiedPath({kWired}));
  queue_->drain();
  EXPECT_EQ(provider_->relayCount(), 0u);
  for (auto& f : flows) {
    EXPECT_TRUE(f->readClosed() && f->writeClosed());
    EXPECT_EQ(f->readCloseError(), std::nullopt);
  }
  for (auto& c : factory_->made()) EXPECT_TRUE(c->cancelled());
  // The interface disappearing is a change too.
  auto flow = allowedFlow();
  provider_->handleNewFlow(flow);
  queue_->drain();
  ASSERT_EQ(provider_->relayCount(), 1u);
  // An empty, unsatisfied path also removes the relay's interface, so the relay closes.
  monitor_->setPath(platform::NetworkPath{});
  queue_->drain();
  EXPECT_EQ(provider_->relayCount(), 0u);
}

// A flow whose metadata is read while the interface changes: admitted for the
// old interface, its relay is created after the change.
class RacingFlow final : public platform::proxy::AppProxyTCPFlow {
 public:
  // Wraps a test TCP flow and forwards every call to it, except that the first metaData() call
  // runs the race callback.
  RacingFlow(std::shared_ptr<FakeTCPFlow> inner, std::function<void()> race) : inner_(std::move(inner)), race_(std::move(race)) {}
  const FlowMetaData& metaData() const override {
    // std::exchange clears the callback before it runs, so the race happens at most once. The
    // member is mutable because metaData() is const.
    if (auto race = std::exchange(race_, nullptr)) race();
    return inner_->metaData();
  }
  void open(std::optional<FlowEndpoint> local, platform::proxy::Completion c) override { inner_->open(local, std::move(c)); }
  void closeReadWithError(OptionalError e) override { inner_->closeReadWithError(e); }
  void closeWriteWithError(OptionalError e) override { inner_->closeWriteWithError(e); }
  FlowEndpoint remoteEndpoint() const override { return inner_->remoteEndpoint(); }
  void readData(ReadCompletion c) override { inner_->readData(std::move(c)); }
  void writeData(Bytes d, platform::proxy::Completion c) override { inner_->writeData(std::move(d), std::move(c)); }

 private:
  std::shared_ptr<FakeTCPFlow> inner_;
  mutable std::function<void()> race_;
};

TEST_F(ProviderTest, FlowAdmittedBeforeAnInterfaceChangeIsNotRelayedOnTheOldInterface) {
  running();
  auto inner = allowedFlow();
  // The interface changes to wired while the provider reads the flow's metadata, which is after
  // the flow was admitted for wifi.
  auto flow = std::make_shared<RacingFlow>(inner, [this] {
    monitor_->setPath(platform::satisfiedPath({kWired}));
    queue_->drain();
  });
  EXPECT_TRUE(provider_->handleNewFlow(flow));
  queue_->drain();
  // The flow admitted for wifi is closed with noInterface rather than relayed on wired, and no
  // connection is made for it.
  EXPECT_FALSE(inner->opened());
  expectClosedWith(*inner, ProxyError::noInterface);
  EXPECT_TRUE(factory_->made().empty());
  EXPECT_EQ(provider_->relayCount(), 0u);
  // Flows that arrive now use the new interface.
  auto next = allowedFlow();
  EXPECT_TRUE(provider_->handleNewFlow(next));
  queue_->drain();
  EXPECT_EQ(*factory_->made().back()->parameters().requiredInterface, kWired);
}

TEST_F(ProviderTest, StopBeforeRelayCreationClosesWithStopped) {
  running();
  auto flow = allowedFlow();
  // The flow is claimed, but its relay is created only on the queue, which has not run yet.
  EXPECT_TRUE(provider_->handleNewFlow(flow));
  bool stopped = false;
  provider_->stopProxy(0, [&] { stopped = true; });
  // Once stopping has begun, new flows are declined at once without touching them.
  EXPECT_FALSE(provider_->handleNewFlow(allowedFlow()));  // declined once stopping
  // The drain closes the pending flow with the stopped error, runs the stop completion, cancels
  // the monitor, and makes no connection.
  queue_->drain();
  expectClosedWith(*flow, ProxyError::stopped);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(factory_->made().empty());
  EXPECT_TRUE(monitor_->isCancelled());
}

TEST_F(ProviderTest, StopClosesEveryRelayBeforeItsCompletion) {
  running();
  std::vector<std::shared_ptr<FakeTCPFlow>> flows;
  for (int i = 0; i < 5; ++i) {
    flows.push_back(allowedFlow());
    provider_->handleNewFlow(flows.back());
  }
  // A UDP flow from the allowed child also becomes a relay, so the count is 6.
  auto udp = std::make_shared<FakeUDPFlow>(FlowMetaData{allowedChild_->auditToken(), "com.example.allowed"});
  EXPECT_TRUE(provider_->handleNewFlow(udp));
  queue_->drain();
  ASSERT_EQ(provider_->relayCount(), 6u);
  bool allClosedAtCompletion = false;
  int calls = 0;
  // The completion checks the state at the moment it runs: no relays are left, and every TCP flow
  // and the UDP flow have been closed.
  provider_->stopProxy(0, [&] {
    ++calls;
    allClosedAtCompletion = provider_->relayCount() == 0 && udp->readClosed();
    for (auto& f : flows) allClosedAtCompletion = allClosedAtCompletion && f->readClosed() && f->writeClosed();
  });
  queue_->drain();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(allClosedAtCompletion);
  // A path update after stop changes nothing.
  monitor_->setPath(platform::satisfiedPath({kWired}));
  // drain() returns how many items it ran; zero here means a path update after the stop queued no
  // work.
  EXPECT_EQ(queue_->drain(), 0u);
}

// Failures inside the system's calls end there.
class ThrowingSystem final : public platform::proxy::ProxySystem {
 public:
  // Reading the protocol configuration throws.
  std::shared_ptr<const platform::ProtocolConfiguration> protocolConfiguration() const override {
    throw std::runtime_error("configuration store unavailable");
  }
  void setTunnelNetworkSettings(platform::proxy::TransparentProxyNetworkSettings, platform::proxy::Completion) override {}
};

class ThrowingFlow final : public platform::proxy::AppProxyFlow {
 public:
  // Reading the metadata throws.
  const FlowMetaData& metaData() const override { throw std::bad_alloc(); }
  void open(std::optional<FlowEndpoint>, platform::proxy::Completion) override {}
  void closeReadWithError(OptionalError) override {}
  void closeWriteWithError(OptionalError) override {}
};

TEST_F(ProviderTest, NoExceptionReachesTheSystem) {
  // This provider shares the fixture's queue and factory.
  auto provider = BypassProxyProvider::create(std::make_shared<ThrowingSystem>(),
                                              {queue_, std::make_unique<platform::FakePathMonitor>(), factory_});
  std::optional<OptionalError> result;
  // The exception from the system is caught inside startProxy and reported through the completion
  // as the configuration error.
  EXPECT_NO_THROW(provider->startProxy(json::object(), [&](OptionalError error) { result = error; }));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, makeProxyError(ProxyError::configuration));

  running();
  // Both a flow whose metadata throws and a null flow are declined without an exception.
  EXPECT_NO_THROW(EXPECT_FALSE(provider_->handleNewFlow(std::make_shared<ThrowingFlow>())));
  EXPECT_NO_THROW(EXPECT_FALSE(provider_->handleNewFlow(nullptr)));
}

TEST_F(ProviderTest, StartRaisesTheOpenFileLimit) {
  struct rlimit original {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // The hard limit must be at least 512, so that a soft limit of 256 sits clearly below it and the
  // raise can be seen.
  if (original.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  struct rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Starting the provider raises the soft limit on open files up to the hard limit.
  start(configuration({allowedToken_}));
  struct rlimit now {};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace kvr
