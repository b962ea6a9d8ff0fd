#include "extension/tunnel/packet_tunnel_provider.h"

#include <malloc.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include <kelvora/build_settings.h>

#include "extension/engine/engine_core.h"
#include "extension/tunnel/tunnel_configuration.h"
#include "platform/text/prefix_mask.h"

namespace kvr {

using platform::ConnectionState;
using platform::InterfaceType;

namespace {

class TunnelErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "TunnelError"; }
  std::string message(int code) const override {
    switch (static_cast<PacketTunnelProvider::TunnelError>(code)) {
      case PacketTunnelProvider::TunnelError::configuration: return "configuration";
      case PacketTunnelProvider::TunnelError::credentials: return "credentials";
      case PacketTunnelProvider::TunnelError::transport: return "transport";
      case PacketTunnelProvider::TunnelError::negotiation: return "negotiation";
      case PacketTunnelProvider::TunnelError::timeout: return "timeout";
      case PacketTunnelProvider::TunnelError::cancelled: return "cancelled";
      case PacketTunnelProvider::TunnelError::mobikeUnavailable: return "mobikeUnavailable";
      case PacketTunnelProvider::TunnelError::authentication: return "authentication";
      case PacketTunnelProvider::TunnelError::certificate: return "certificate";
      case PacketTunnelProvider::TunnelError::unanswered: return "unanswered";
      case PacketTunnelProvider::TunnelError::resolution: return "resolution";
      case PacketTunnelProvider::TunnelError::unreachable: return "unreachable";
    }
    return "unknown";
  }
};

using TunnelError = PacketTunnelProvider::TunnelError;

const std::vector<int> kIPv4Protocols = {platform::kProtocolIPv4};

constexpr std::uint16_t kIKEPort = 500;
constexpr std::uint16_t kNATPort = 4500;

std::string routeMask(std::ptrdiff_t prefix) {
  return RoutePolicy::formatIPv4(text::ipv4PrefixMask(prefix));
}

platform::IPv4Route routeOf(const IPv4Range& range) {
  return {RoutePolicy::formatIPv4(range.address), routeMask(range.prefix)};
}

bool isAccepted(InterfaceType type) {
  return type == InterfaceType::wifi || type == InterfaceType::wiredEthernet || type == InterfaceType::cellular;
}

}  // namespace

const std::error_category& tunnelErrorCategory() {
  static const TunnelErrorCategory category;
  return category;
}

std::error_code make_error_code(PacketTunnelProvider::TunnelError error) {
  return {static_cast<int>(error), tunnelErrorCategory()};
}

// --- TunnelTransport ---

void TunnelTransport::replace(Flows flows) {
  {
    std::lock_guard lock(lock_);
    connections_.swap(flows);
  }
  for (auto& [port, flow] : flows) flow->cancel();
}

std::shared_ptr<platform::Connection> TunnelTransport::connection(std::uint16_t port) const {
  std::lock_guard lock(lock_);
  auto found = connections_.find(port);
  return found == connections_.end() ? nullptr : found->second;
}

// --- the provider ---

// Decrypted packets from the engine's thread on their way to work. A hand-off
// onto work is posted only when the batch was empty, so under load one task
// carries many packets, each still handled and written on its own, in
// order; past kInboundLimit packets waiting, more are dropped, as a full
// queue drops them.
class PacketTunnelProvider::InboundBatch {
 public:
  // Adds packet; true when the caller must post the hand-off.
  bool add(std::vector<std::uint8_t> packet) {
    std::lock_guard lock(lock_);
    if (packets_.size() >= kInboundLimit) return false;
    packets_.push_back(std::move(packet));
    return !std::exchange(scheduled_, true);
  }

  std::vector<std::vector<std::uint8_t>> take() {
    std::vector<std::vector<std::uint8_t>> taken;
    std::lock_guard lock(lock_);
    taken.swap(packets_);
    scheduled_ = false;
    return taken;
  }

 private:
  std::mutex lock_;
  std::vector<std::vector<std::uint8_t>> packets_;
  bool scheduled_ = false;
};

struct PacketTunnelProvider::BuildState {
  std::set<std::uint16_t> ready;
  bool takenOver = false;
  TunnelTransport::Flows flows;
};

namespace {

// The tunnel's work queue. Its thread frees what other threads made for it
// (datagrams read, batches gathered), of every small size, and glibc keeps
// up to seven freed blocks of each size per thread until the thread ends:
// after traffic they stayed for the tunnel's whole life, scattered over the
// heap, with the pages under them. So the thread ends after a while without
// work and a fresh one takes its timers; the heap's free pages then go back.
std::shared_ptr<platform::SerialQueue> workQueue() {
  platform::ThreadQueueOptions options;
  options.idleExit = std::chrono::milliseconds(500);
  options.afterIdleExit = [] { malloc_trim(0); };
  return std::make_shared<platform::ThreadQueue>(std::string(KVR_REVERSE_DOMAIN_PREFIX) + ".packet-tunnel", std::move(options));
}

}  // namespace

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::create(std::shared_ptr<platform::TunnelSystem> system,
                                                                   Environment environment) {
  return std::shared_ptr<PacketTunnelProvider>(new PacketTunnelProvider(std::move(system), std::move(environment)));
}

PacketTunnelProvider::PacketTunnelProvider(std::shared_ptr<platform::TunnelSystem> system, Environment environment)
    : PacketTunnelProviderBase(std::move(system)),
      work_(environment.work ? std::move(environment.work) : workQueue()),
      transport_(std::make_shared<TunnelTransport>()),
      global_(environment.global ? std::move(environment.global) : std::make_shared<platform::ThreadGlobalQueue>()),
      resolver_(environment.resolver ? std::move(environment.resolver) : std::make_shared<platform::SystemResolver>()),
      connections_(environment.connections ? std::move(environment.connections)
                                           : std::make_shared<platform::SocketConnectionFactory>(resolver_, global_)),
      makeEngine_(environment.makeEngine ? std::move(environment.makeEngine) : EngineFactory(makeIKEEngine)),
      bundle_(environment.bundle ? std::move(*environment.bundle) : platform::Bundle::main()) {
  auto makeMonitor = environment.makeMonitor ? std::move(environment.makeMonitor) : platform::makePathMonitor;
  monitor_ = makeMonitor({InterfaceType::other, InterfaceType::loopback});
}

PacketTunnelProvider::~PacketTunnelProvider() {
  // The last reference may go on any thread; leave nothing running.
  if (engine_) engine_->stop();
  if (monitor_) monitor_->cancel();
  transport_->replace({});
  for (auto& [port, flow] : pending_) flow->cancel();
  platform::wipe(secret_);
}

void PacketTunnelProvider::guarded(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    try {
      fail(std::make_error_code(std::errc::not_enough_memory));
    } catch (...) {
    }
  } catch (...) {
    try {
      fail(TunnelError::configuration);
    } catch (...) {
    }
  }
}

void PacketTunnelProvider::post(std::function<void(PacketTunnelProvider&)> task) {
  Weak weak = weak_from_this();
  work_->async([weak, task = std::move(task)] {
    if (auto self = weak.lock()) self->guarded([&] { task(*self); });
  });
}

std::shared_ptr<platform::WorkItem> PacketTunnelProvider::postAfter(platform::Duration delay,
                                                                    std::function<void(PacketTunnelProvider&)> task) {
  Weak weak = weak_from_this();
  return work_->asyncAfter(delay, [weak, task = std::move(task)] {
    if (auto self = weak.lock()) self->guarded([&] { task(*self); });
  });
}

// Entries: the hops onto work hold the provider strongly.

void PacketTunnelProvider::startTunnel(platform::StartOptions options, platform::StartCompletion completionHandler) {
  auto self = shared_from_this();
  work_->async([self, options = std::move(options), completion = std::move(completionHandler)]() mutable {
    self->guarded([&] { self->prepareStart(options, std::move(completion)); });
    // Nothing keeps the password but the engine (and, until it starts, secret).
    if (options && options->is_object()) {
      auto found = options->find("password");
      if (found != options->end() && found->is_string()) platform::wipe(found->get_ref<std::string&>());
    }
  });
}

void PacketTunnelProvider::stopTunnel(int, std::function<void()> completionHandler) {
  auto self = shared_from_this();
  work_->async([self, completion = std::move(completionHandler)]() mutable {
    self->guarded([&] { self->finishStop(completion); });
  });
}

void PacketTunnelProvider::answerStart(std::optional<std::error_code> error) {
  auto completion = std::exchange(completion_, nullptr);
  if (!completion) return;
  try {
    completion(error);
  } catch (...) {
  }
}

void PacketTunnelProvider::prepareStart(const platform::StartOptions& options, platform::StartCompletion completion) {
  // A completion still stored from an earlier start is answered, not dropped.
  answerStart(make_error_code(TunnelError::cancelled));
  completion_ = std::move(completion);

  auto protocol = std::dynamic_pointer_cast<const platform::TunnelProviderProtocol>(protocolConfiguration());
  if (!protocol) return fail(TunnelError::configuration);
  if (!protocol->serverAddress || !TunnelConfiguration::validServerHostName(*protocol->serverAddress))
    return fail(TunnelError::configuration);
  const auto& configuration = protocol->providerConfiguration;
  if (!configuration || !configuration->is_object()) return fail(TunnelError::configuration);
  auto schema = configuration->find("schema");
  if (schema == configuration->end() || !schema->is_number_integer() ||
      (schema->is_number_unsigned() ? schema->get<std::uint64_t>() != 1 : schema->get<std::int64_t>() != 1))
    return fail(TunnelError::configuration);
  if (!protocol->username || !TunnelConfiguration::validCredential(*protocol->username)) return fail(TunnelError::configuration);
  auto chinaBypass = configuration->find("chinaBypass");
  if (chinaBypass == configuration->end() || !chinaBypass->is_boolean()) return fail(TunnelError::configuration);
  if (!options || !options->is_object()) return fail(TunnelError::credentials);
  auto password = options->find("password");
  if (password == options->end() || !password->is_string() ||
      !TunnelConfiguration::validCredential(password->get_ref<const std::string&>()))
    return fail(TunnelError::credentials);

  gateway_ = *protocol->serverAddress;
  account_ = *protocol->username;
  platform::wipe(secret_);
  secret_ = password->get_ref<const std::string&>();
  china_ = chinaBypass->get<bool>();
  if (!china_) return beginStart();

  auto load = RoutePolicy::loadChinaListResource(bundle_);
  if (load.missing) return fail(TunnelError::configuration);
  if (load.error != std::error_code()) return fail(load.error);  // PolicyError 0 reads as false
  chinaRoutes_ = std::move(load.ranges);
  beginStart();
}

void PacketTunnelProvider::beginStart() {
  const auto generation = ++generation_;
  publishOutbound();
  timeout_ = postAfter(kStartTimeout, [generation](PacketTunnelProvider& self) { self.timedOut(generation); });
  Weak weak = weak_from_this();
  monitor_->pathUpdateHandler = [weak, generation](const platform::NetworkPath& path) {
    if (auto self = weak.lock()) self->guarded([&] { self->pathChanged(path, generation); });
  };
  monitor_->start(work_);
  // The resolution holds the provider strongly until its answer is queued.
  auto self = shared_from_this();
  global_->async([self, gateway = gateway_, generation] {
    std::optional<std::string> address;
    try {
      address = self->resolver_->resolveIPv4(gateway);
    } catch (...) {
    }
    self->work_->async([self, address, generation] { self->guarded([&] { self->gatewayResolved(address, generation); }); });
  });
}

void PacketTunnelProvider::startEngine(const std::string& localAddress, std::int64_t generation) {
  engine_ = makeEngine_();
  Weak weak = weak_from_this();
  auto transport = transport_;
  auto work = work_;
  engine_->sendDatagram = [weak, transport, generation](std::span<const std::uint8_t> datagram, std::uint16_t port) {
    sendToGateway(weak, transport, datagram, port, generation);
  };
  auto inbound = std::make_shared<InboundBatch>();
  engine_->receivePacket = [weak, inbound, generation](std::vector<std::uint8_t> packet) {
    if (!inbound->add(std::move(packet))) return;
    if (auto self = weak.lock())
      self->post([inbound, generation](PacketTunnelProvider& p) { p.tunnelPacketsReceived(inbound->take(), generation); });
  };
  engine_->configured = [weak, generation](std::string address, std::vector<std::string> servers) {
    if (auto self = weak.lock())
      self->post([address = std::move(address), servers = std::move(servers), generation](PacketTunnelProvider& p) {
        p.engineConfigured(address, servers, generation);
      });
  };
  engine_->failed = [weak, generation](EngineFailure failure) {
    if (auto self = weak.lock())
      self->post([failure, generation](PacketTunnelProvider& p) { p.engineFailed(failure, generation); });
  };
  engine_->moved = [weak, generation] {
    if (auto self = weak.lock()) self->post([generation](PacketTunnelProvider& p) { p.engineMoved(generation); });
  };
  bool started = engine_->startServer(gateway_, gatewayAddress_, localAddress, account_, secret_);
  // The password stays with the engine alone.
  platform::wipe(secret_);
  if (!started) fail(TunnelError::negotiation);
}

void PacketTunnelProvider::engineFailed(EngineFailure failure, std::int64_t generation) {
  if (generation != generation_) return;
  switch (failure) {
    case EngineFailure::authentication: return fail(TunnelError::authentication);
    case EngineFailure::certificate: return fail(TunnelError::certificate);
    case EngineFailure::unanswered: return fail(TunnelError::unanswered);
    case EngineFailure::negotiation: break;
  }
  fail(TunnelError::negotiation);
}

// The probe that follows a move leaves at once, often before the gateway
// has taken the new address: its answer then goes to the old one and is
// lost. Each time the engine reports that the gateway has taken the move,
// a probe still unanswered goes out again, so the first answer that can
// arrive ends the recovery instead of the next resend two seconds later.
void PacketTunnelProvider::engineMoved(std::int64_t generation) {
  if (generation != generation_ || !probe_ || !engine_) return;
  writeOutbound(probe_->packet);
}

void PacketTunnelProvider::timedOut(std::int64_t generation) {
  if (generation == generation_) fail(TunnelError::timeout);
}

void PacketTunnelProvider::fail(std::error_code error) {
  auto completion = std::exchange(completion_, nullptr);
  tearDown();
  if (completion) {
    try {
      completion(error);
    } catch (...) {
    }
  } else {
    cancelTunnelWithError(error);
  }
}

void PacketTunnelProvider::tearDown() {
  ++generation_;
  ++transportEpoch_;
  active_ = false;
  if (timeout_) timeout_->cancel();
  timeout_.reset();
  probe_.reset();
  if (recovery_) recovery_->cancel();
  recovery_.reset();
  monitor_->cancel();
  // The tunnel ends: the flag goes, but not through setReasserting(false),
  // which tells the system that the tunnel is back.
  clearReasserting();
  auto engine = std::exchange(engine_, nullptr);
  // Waits for a batch being sealed with it.
  publishOutbound();
  if (engine) engine->stop();
  transport_->replace({});
  for (auto& [port, flow] : pending_) flow->cancel();
  pending_.clear();
  platform::wipe(secret_);
}

void PacketTunnelProvider::finishStop(std::function<void()> completion) {
  auto start = std::exchange(completion_, nullptr);
  tearDown();
  if (start) {
    try {
      start(make_error_code(TunnelError::cancelled));
    } catch (...) {
    }
  }
  if (completion) {
    try {
      completion();
    } catch (...) {
    }
  }
}

// --- transport and recovery ---

void PacketTunnelProvider::pathChanged(const platform::NetworkPath& path, std::int64_t generation) {
  if (generation != generation_) return;
  std::optional<platform::NetworkInterface> choice;
  if (path.status == platform::PathStatus::satisfied) {
    for (const auto& interface : path.availableInterfaces) {
      if (isAccepted(interface.type) && path.usesInterfaceType(interface.type)) {
        choice = interface;
        break;
      }
    }
  }
  currentInterface_ = choice;
  std::string key;
  if (choice) key = std::to_string(choice->index) + ":" + resolver_->interfaceIPv4(choice->name).value_or("");
  if (key == pathKey_) return;
  pathKey_ = key;
  if (active_) beginRecovery(generation);
  if (!gatewayAddress_.empty() && choice) openTransport(*choice, generation);
}

void PacketTunnelProvider::gatewayResolved(std::optional<std::string> address, std::int64_t generation) {
  if (generation != generation_) return;
  if (!address) return fail(TunnelError::resolution);
  gatewayAddress_ = *address;
  if (currentInterface_) openTransport(*currentInterface_, generation);
}

void PacketTunnelProvider::openTransport(const platform::NetworkInterface& interface, std::int64_t generation) {
  if (generation != generation_) return;
  if (engine_ && !active_) return fail(TunnelError::transport);
  const auto epoch = ++transportEpoch_;
  for (auto& [port, flow] : pending_) flow->cancel();
  pending_.clear();
  TunnelTransport::Flows flows;
  for (std::uint16_t port : {kIKEPort, kNATPort}) {
    platform::ConnectionParameters parameters;
    parameters.transport = platform::TransportProtocol::udp;
    parameters.requiredInterface = interface;
    flows[port] = connections_->makeConnection(platform::Endpoint{gatewayAddress_, port}, parameters);
  }
  pending_ = flows;
  auto build = std::make_shared<BuildState>();
  build->flows = flows;
  Weak weak = weak_from_this();
  for (auto& [port, flow] : flows) {
    flow->setStateUpdateHandler([weak, generation, epoch, port = port, build](ConnectionState state, std::error_code error) {
      if (auto self = weak.lock())
        self->guarded([&] { self->connectionStateChanged(state, error, generation, epoch, port, build); });
    });
    flow->setViabilityUpdateHandler([weak, generation, epoch](bool viable) {
      if (auto self = weak.lock()) self->guarded([&] { self->viabilityChanged(viable, generation, epoch); });
    });
    flow->setBetterPathUpdateHandler([weak, generation, epoch](bool available) {
      if (auto self = weak.lock()) self->guarded([&] { self->betterPathChanged(available, generation, epoch); });
    });
    flow->start(work_);
  }
}

void PacketTunnelProvider::connectionStateChanged(ConnectionState state, std::error_code error, std::int64_t generation,
                                                  std::int64_t epoch, std::uint16_t port,
                                                  const std::shared_ptr<BuildState>& build) {
  if (generation != generation_ || epoch != transportEpoch_) return;
  if (state == ConnectionState::waiting || state == ConnectionState::failed) return transportFailed(generation, epoch, error);
  if (state != ConnectionState::ready) return;
  build->ready.insert(port);
  if (build->ready.size() < 2 || build->takenOver) return;
  auto local = build->flows.at(kNATPort)->localEndpoint();
  if (!local || !RoutePolicy::parseIPv4(local->host)) return transportFailed(generation, epoch);
  build->takenOver = true;
  const std::string localAddress = local->host;
  transport_->replace(build->flows);
  pending_.clear();
  if (engine_) {
    if (!engine_->migrateToLocalAddress(localAddress)) return fail(TunnelError::mobikeUnavailable);
    startProbe(generation, epoch);
  } else {
    startEngine(localAddress, generation);
  }
  if (generation != generation_) return;  // the engine's start failed
  for (auto& [flowPort, flow] : build->flows) receiveDatagrams(flow, flowPort, localAddress, generation, epoch);
}

void PacketTunnelProvider::receiveDatagrams(std::shared_ptr<platform::Connection> flow, std::uint16_t port,
                                            std::string localAddress, std::int64_t generation, std::int64_t epoch) {
  Weak weak = weak_from_this();
  auto next = flow;
  next->receiveDatagramViews(kReceiveBatch, [weak, flow = std::move(flow), port, localAddress = std::move(localAddress), generation,
                                             epoch](std::span<const std::span<std::uint8_t>> datagrams, std::error_code error) mutable {
    auto self = weak.lock();
    if (!self) return;
    self->guarded([&] {
      if (generation != self->generation_ || epoch != self->transportEpoch_) return;
      // The engine's reports only queue work: the generation stays for the
      // batch while it is opened; writing what it carried may end it.
      if (self->engine_ && !datagrams.empty()) {
        auto& views = self->openedViews_;
        for (auto datagram : datagrams) views.push_back({datagram.data(), datagram.size(), 0, 0});
        self->engine_->openDatagrams(views, port, localAddress);
        self->deliverOpened(views, generation);
        views.clear();
      }
      if (generation != self->generation_ || epoch != self->transportEpoch_) return;
      if (error) return self->transportFailed(generation, epoch, error);
      self->receiveDatagrams(std::move(flow), port, std::move(localAddress), generation, epoch);
    });
  });
}

void PacketTunnelProvider::viabilityChanged(bool viable, std::int64_t generation, std::int64_t epoch) {
  if (!viable) transportFailed(generation, epoch);
}

void PacketTunnelProvider::betterPathChanged(bool available, std::int64_t generation, std::int64_t epoch) {
  if (!available || generation != generation_ || epoch != transportEpoch_) return;
  beginRecovery(generation);
  if (currentInterface_) openTransport(*currentInterface_, generation);
}

thread_local PacketTunnelProvider::Gathered* PacketTunnelProvider::gathering_ = nullptr;

namespace {
// Room for a full read of the packet flow, encrypted.
constexpr std::size_t kGatherReserve = 64 * 1500;
}  // namespace

void PacketTunnelProvider::sendToGateway(const Weak& weak, const std::shared_ptr<TunnelTransport>& transport,
                                         std::span<const std::uint8_t> datagram, std::uint16_t port, std::int64_t generation) {
  if (gathering_) {
    auto& gathered = *gathering_;
    if (gathered.transport == transport.get() && gathered.generation == generation) {
      if (gathered.runs.empty() || gathered.runs.back().first != port) gathered.runs.emplace_back(port, platform::DatagramBatch{});
      auto& run = gathered.runs.back().second;
      if (gathered.packets && gathered.packets->inPool(datagram.data())) {
        // Sealed in its slot: sent from there, the slots kept until then.
        if (!run.keeper) run.keeper = gathered.packets;
        run.borrow(datagram);
        return;
      }
      if (run.bytes.capacity() == 0) run.bytes.reserve(kGatherReserve);
      run.add(datagram);
      KVR_COUNT(copies_out, 1);
      return;
    }
  }
  auto flow = transport->connection(port);
  if (!flow) return;
  flow->sendDatagram(datagram, sendFailure(weak, flow, port, generation));
}

// Only a failure comes back; the failure report holds the flow weakly.
// ENOBUFS says the local queue is full (the flow's caps, or the system's):
// back-pressure, the datagram dropped as a full link would, not a broken
// path to recover from.
platform::Connection::SendCompletion PacketTunnelProvider::sendFailure(const Weak& weak,
                                                                       const std::shared_ptr<platform::Connection>& flow,
                                                                       std::uint16_t port, std::int64_t generation) {
  std::weak_ptr<platform::Connection> weakFlow = flow;
  return [weak, weakFlow, port, generation](std::error_code error) {
    if (error == std::errc::no_buffer_space) return;
    auto failed = weakFlow.lock();
    if (!failed) return;
    if (auto self = weak.lock())
      self->post([failed, port, error, generation](PacketTunnelProvider& p) { p.sendFailed(failed, port, error, generation); });
  };
}

// The datagrams gathered while a batch was forwarded leave in order, sent
// by the thread that forwarded it: the packet flow's reader, which has
// nothing else to do meanwhile.
void PacketTunnelProvider::sendGathered(std::int64_t generation) {
  auto& runs = outbound_.gathered.runs;
  for (auto& [port, batch] : runs) {
    if (auto flow = transport_->connection(port))
      flow->sendDatagramBatchNow(std::move(batch), sendFailure(weak_from_this(), flow, port, generation));
  }
  runs.clear();
}

void PacketTunnelProvider::sendFailed(const std::shared_ptr<platform::Connection>& flow, std::uint16_t port,
                                      std::error_code cause, std::int64_t generation) {
  if (generation != generation_ || !pending_.empty() || transport_->connection(port) != flow) return;
  transportFailed(generation, transportEpoch_, cause);
}

void PacketTunnelProvider::transportFailed(std::int64_t generation, std::int64_t epoch, std::error_code cause) {
  if (generation != generation_ || epoch != transportEpoch_) return;
  // While starting, a refusal by the gateway's host (ICMP port unreachable
  // on the connected flow) says that nothing serves IKE there.
  if (!active_) return fail(cause == std::errc::connection_refused ? TunnelError::unreachable : TunnelError::transport);
  beginRecovery(generation);
  const auto rebuild = ++transportEpoch_;
  postAfter(kRebuildDelay, [generation, rebuild](PacketTunnelProvider& self) { self.rebuildTransport(generation, rebuild); });
}

void PacketTunnelProvider::rebuildTransport(std::int64_t generation, std::int64_t epoch) {
  if (generation != generation_ || epoch != transportEpoch_ || !currentInterface_) return;
  openTransport(*currentInterface_, generation);
}

void PacketTunnelProvider::beginRecovery(std::int64_t generation) {
  if (!active_) return;
  setReasserting(true);
  probe_.reset();
  if (recovery_) return;
  recovery_ = postAfter(kRecoveryTimeout, [generation](PacketTunnelProvider& self) { self.timedOut(generation); });
}

void PacketTunnelProvider::sendProbe(std::int64_t generation, std::int64_t epoch, int sends) {
  if (generation != generation_ || epoch != transportEpoch_ || !probe_) return;
  writeOutbound(probe_->packet);
  if (sends < 2) return;
  postAfter(kProbeInterval, [generation, epoch, sends](PacketTunnelProvider& self) { self.sendProbe(generation, epoch, sends - 1); });
}

// --- settings, probe and packet flow ---

void PacketTunnelProvider::engineConfigured(const std::string& virtualAddress, const std::vector<std::string>& dnsServers,
                                            std::int64_t generation) {
  if (generation != generation_) return;
  if (!RoutePolicy::parseIPv4(virtualAddress)) return fail(TunnelError::configuration);
  auto hosts = RoutePolicy::dnsHosts(dnsServers);
  if (!hosts) return fail(hosts.error());
  auto excluded = RoutePolicy::excludingDNS(chinaRoutes_, dnsServers);
  if (!excluded) return fail(excluded.error());

  auto settings = std::make_shared<platform::TunnelNetworkSettings>();
  settings->tunnelRemoteAddress = gatewayAddress_;
  platform::IPv4Settings v4;
  v4.addresses = {virtualAddress};
  v4.subnetMasks = {"255.255.255.255"};
  v4.includedRoutes.push_back(platform::TunnelNetworkSettings::defaultIPv4Route());
  for (const auto& host : *hosts) v4.includedRoutes.push_back(routeOf(host));
  for (const auto& range : *excluded) v4.excludedRoutes.push_back(routeOf(range));
  settings->ipv4Settings = std::move(v4);
  platform::IPv6Settings v6;
  v6.addresses = {"fd00:6b76:7200::1"};
  v6.networkPrefixLengths = {128};
  v6.includedRoutes = {platform::TunnelNetworkSettings::defaultIPv6Route()};
  settings->ipv6Settings = std::move(v6);
  platform::DNSSettings dns;
  dns.servers = dnsServers;
  dns.matchDomains = {""};
  settings->dnsSettings = std::move(dns);
  settings->mtu = 1280;

  Weak weak = weak_from_this();
  setTunnelNetworkSettings(settings, [weak, virtualAddress, dnsServers, generation](std::error_code error) {
    if (auto self = weak.lock())
      self->post([error, virtualAddress, dnsServers, generation](PacketTunnelProvider& p) {
        p.networkSettingsApplied(error, virtualAddress, dnsServers, generation);
      });
  });
}

void PacketTunnelProvider::networkSettingsApplied(std::error_code error, const std::string& virtualAddress,
                                                  const std::vector<std::string>& dnsServers, std::int64_t generation) {
  if (generation != generation_) return;
  if (error) return fail(error);
  virtualIP_ = virtualAddress;
  tunnelDNS_ = dnsServers.front();
  startProbe(generation, transportEpoch_);
}

void PacketTunnelProvider::startProbe(std::int64_t generation, std::int64_t epoch) {
  auto probe = TunnelProbe::buildProbe(virtualIP_, tunnelDNS_);
  if (!probe) return fail(TunnelError::configuration);
  probe_ = std::move(probe);
  sendProbe(generation, epoch, active_ ? kProbeSendsRecovering : kProbeSendsStarting);
}

void PacketTunnelProvider::tunnelPacketReceived(std::vector<std::uint8_t> packet, std::int64_t generation) {
  if (generation != generation_) return;
  if (probe_ && TunnelProbe::matchesReply(packet, *probe_)) {
    probe_.reset();
    if (timeout_) timeout_->cancel();
    if (recovery_) recovery_->cancel();
    recovery_.reset();
    setReasserting(false);
    const bool wasActive = std::exchange(active_, true);
    if (!wasActive) publishOutbound();
    answerStart(std::nullopt);
    if (!wasActive && generation == generation_) readPackets(generation);
    return;
  }
  if (!active_) return;
  // A batch of one, reusing the batch's storage: no copy of the packet.
  oneWrite_.resize(1);
  oneWrite_[0] = std::move(packet);
  packetFlow().writePackets(oneWrite_, kIPv4Protocols);
}

void PacketTunnelProvider::tunnelPacketsReceived(std::vector<std::vector<std::uint8_t>> packets, std::int64_t generation) {
  // While the tunnel is active and no probe waits, the packets of one
  // hand-off go to the packet flow in one batch, so that consecutive TCP
  // segments can reach the system together; the others are taken one by
  // one, after the batch before them.
  std::vector<std::vector<std::uint8_t>> batch;
  batch.reserve(packets.size());
  auto flush = [&] {
    if (batch.empty()) return;
    packetFlow().writePackets(batch, std::vector<int>(batch.size(), platform::kProtocolIPv4));
    batch.clear();
  };
  for (auto& packet : packets) {
    if (generation != generation_) break;
    if (probe_ || !active_) {
      flush();
      tunnelPacketReceived(std::move(packet), generation);
    } else {
      batch.push_back(std::move(packet));
    }
  }
  flush();
}

// The packets opened from one batch of datagrams, where they lie: while
// the tunnel is active and no probe waits they go to the packet flow in one
// batch; the others are taken one by one, after the packets before them.
void PacketTunnelProvider::deliverOpened(std::span<const WritablePacket> opened, std::int64_t generation) {
  auto& batch = packetOut_;
  auto flush = [&] {
    if (batch.empty()) return;
    packetFlow().writePacketViews(batch);
    batch.clear();
  };
  for (const auto& packet : opened) {
    if (generation != generation_) break;
    if (packet.size == 0) continue;
    if (probe_ || !active_) {
      flush();
      KVR_COUNT(copies_in, 1);
      tunnelPacketReceived(std::vector<std::uint8_t>(packet.data, packet.data + packet.size), generation);
    } else {
      batch.emplace_back(packet.data, packet.size);
    }
  }
  flush();
}

void PacketTunnelProvider::readPackets(std::int64_t generation) {
  Weak weak = weak_from_this();
  packetFlow().readPacketBatch([weak, generation](platform::PacketBatch packets) {
    if (auto self = weak.lock()) self->forwardPackets(std::move(packets), generation);
  });
}

void PacketTunnelProvider::publishOutbound() {
  std::lock_guard lock(outbound_.lock);
  outbound_.engine = active_ ? engine_ : nullptr;
  outbound_.generation = generation_;
}

void PacketTunnelProvider::writeOutbound(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(outbound_.lock);
  if (engine_) engine_->writePacket(packet);
}

// On the packet flow's thread: the IPv4 packets of a batch go to the
// engine at once, sealed where they lie when the flow left room around
// them; the ESP it sends meanwhile is gathered, borrowed from the batch's
// slots (which the gathered batches keep until sent), and leaves after the
// batch, from this thread too, before the next read. No hand-off to work
// or to a sending thread: each costs a wake-up per batch, more than the
// sealing. Reading ends with the tunnel's generation; a failure here ends
// the tunnel on work.
void PacketTunnelProvider::forwardPackets(platform::PacketBatch batch, std::int64_t generation) {
  auto& out = outbound_;
  std::lock_guard lock(out.lock);
  if (generation != out.generation || !out.engine) return;
  try {
    {
      out.gathered.transport = transport_.get();
      out.gathered.generation = generation;
      out.gathered.packets = std::make_shared<platform::PacketBatch>(std::move(batch));
      gathering_ = &out.gathered;
      struct Stop {
        Outbound& out;
        ~Stop() {
          gathering_ = nullptr;
          out.gathered.packets.reset();
          out.views.clear();
        }
      } stop{out};
      const auto& packets = *out.gathered.packets;
      for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& packet = packets[i];
        if (packet.protocol == platform::kProtocolIPv4) out.views.push_back({packet.data, packet.size, packet.headroom, packet.tailroom});
      }
      if (!out.views.empty()) out.engine->sealPackets(out.views);
    }
    sendGathered(generation);
    readPackets(generation);
  } catch (...) {
    out.gathered.runs.clear();
    const auto error = std::make_error_code(std::errc::not_enough_memory);
    try {
      post([error, generation](PacketTunnelProvider& p) {
        if (generation == p.generation_) p.fail(error);
      });
    } catch (...) {
    }
  }
}

}  // namespace kvr
