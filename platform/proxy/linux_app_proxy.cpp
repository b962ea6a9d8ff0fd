#include "platform/proxy/linux_app_proxy.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "platform/dispatch/queue.h"
#include "platform/ne/tunnel_dns.h"
#include "platform/proxy/linux_reactor.h"
#include "platform/proxy/linux_sockets.h"
#include "platform/proxy/linux_tcp_flow.h"
#include "platform/proxy/linux_udp_flow.h"
#include "platform/proxy/socket_owner.h"

namespace kvr::platform::proxy {

using namespace detail;

namespace {

constexpr auto kSweep = std::chrono::seconds(5);
constexpr int kAdmissionLanes = 4;
constexpr std::size_t kReceiveBatch = 32;  // datagrams taken from a UDP listener per call

}  // namespace

struct LinuxProxySystem::State : std::enable_shared_from_this<LinuxProxySystem::State> {
  State(std::shared_ptr<const ProtocolConfiguration> configuration, InterceptOptions options, std::shared_ptr<Reactor> reactor)
      : configuration(std::move(configuration)),
        options(std::move(options)),
        loop(ProxyReactor::create(std::move(reactor))) {}
  // The acceptors end with their listeners; should they not have, here.
  ~State() {
    if (!acceptors.empty()) stopAcceptors();
  }

  const std::shared_ptr<const ProtocolConfiguration> configuration;
  const InterceptOptions options;
  // Where the flows and relays live; claimed flows keep it running after the
  // system is gone.
  const std::shared_ptr<ProxyReactor> loop;
  // The settings, one after another.
  ThreadQueue admission{"kvr.proxy.admission"};

  // Identification and the provider's decision of UDP flows: flows in
  // parallel, each on the lane with the least work waiting, so that one
  // slow check (a large bundle read for the first time) holds up no other
  // flow while a lane is free. A lane serialises its own socket lookups.
  // TCP flows are decided by the acceptors that take them (acceptOn), in
  // parallel the same way.
  struct Lane {
    explicit Lane(std::string label) : queue(std::move(label)) {}
    ThreadQueue queue;
    SocketOwnerLookup owners;
    std::atomic<int> waiting{0};
  };
  std::vector<std::unique_ptr<Lane>> lanes = [] {
    std::vector<std::unique_ptr<Lane>> out;
    for (int i = 0; i < kAdmissionLanes; ++i) out.push_back(std::make_unique<Lane>("kvr.proxy.admission"));
    return out;
  }();

  // Runs work(lookup) on the least busy lane.
  void admitOnLane(std::function<void(SocketOwnerLookup&)> work) {
    Lane* lane = lanes.front().get();
    for (auto& candidate : lanes)
      if (candidate->waiting.load() < lane->waiting.load()) lane = candidate.get();
    ++lane->waiting;
    lane->queue.async([lane, work = std::move(work)] {
      try {
        work(lane->owners);
      } catch (...) {
      }
      --lane->waiting;
    });
  }

  std::mutex mutex;  // guards the fields below
  std::weak_ptr<TransparentProxyProvider> provider;
  bool installed = false, stopped = false;
  Counts counts;

  // On the loop only: whether a UDP flow's socket is still the one admitted.
  SocketOwnerLookup loopOwners;

  // On the loop only.
  std::vector<int> listeners;
  std::vector<int> tcpListeners;      // ... of which TCP, taken by the acceptors
  std::vector<std::thread> acceptors;
  std::vector<SocketAddress> listenerAddresses;
  std::map<SocketAddress, std::shared_ptr<LinuxUDPFlow>> udpFlows;
  std::vector<Bytes> udpBuffers;  // what the UDP listeners receive into
  std::map<LinuxUDPFlow*, std::shared_ptr<UdpTunnelRelay>> udpRelays;
  std::shared_ptr<std::map<TunnelSplice*, std::shared_ptr<TunnelSplice>>> splices =
      std::make_shared<std::map<TunnelSplice*, std::shared_ptr<TunnelSplice>>>();
  int sweepTimer = -1;

  // Renews the table's sign of life every aliveEvery while it is installed
  // (on the settings queue, away from the flows).
  void renewSignOfLife() {
    std::weak_ptr<State> weak = weak_from_this();
    admission.asyncAfter(options.aliveEvery, [weak] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex);
        if (!self->installed || self->stopped) return;
      }
      (void)refreshInterception(self->options);
      self->renewSignOfLife();
    });
  }

  bool isListener(const SocketAddress& address) const {
    for (const auto& listener : listenerAddresses)
      if (listener == address) return true;
    return false;
  }

  // The flow's metadata: who sent it.
  static FlowMetaData identify(SocketOwnerLookup& owners, int protocol, const SocketAddress& source,
                               const SocketAddress& destination, std::uint64_t* inode = nullptr) {
    FlowMetaData meta;
    meta.sourceAppAuditToken = owners.auditToken(protocol, source, destination, inode, &meta.sourceAppSigningIdentifier);
    return meta;
  }

  // Offers a flow to the provider; true when it took it over. A flow to a
  // DNS server of a running tunnel is not offered: it goes into the tunnel
  // whoever sends it (the tunnel's enforcement drops DNS towards those
  // servers on the physical interfaces, the bypass's included, and private
  // names resolve only there). A UDP flow is judged by its first datagram.
  bool offer(const std::shared_ptr<AppProxyFlow>& flow, const SocketAddress& destination) {
    std::shared_ptr<TransparentProxyProvider> current;
    if (isTunnelDNSServer(addressText(destination))) {
      std::lock_guard lock(mutex);
      ++counts.keptInTunnel;
      return false;
    }
    {
      std::lock_guard lock(mutex);
      if (stopped) return false;
      current = provider.lock();
      if (!flow->metaData().sourceAppAuditToken) ++counts.unidentified;
      if (current) ++counts.offered;
    }
    bool claimed = false;
    try {
      claimed = current && current->handleNewFlow(flow);
    } catch (...) {
    }
    if (claimed) {
      std::lock_guard lock(mutex);
      ++counts.claimed;
    }
    return claimed;
  }

  // --- listeners ---

  bool isStopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  // A TCP flow, identified and offered on the calling thread; a declined
  // one is relayed into the tunnel: its connection is started here, at
  // once, and the loop relays it.
  void admitTcp(SocketOwnerLookup& owners, const std::shared_ptr<LinuxTCPFlow>& flow, const SocketAddress& source,
                const SocketAddress& destination) {
    flow->setMetaData(identify(owners, IPPROTO_TCP, source, destination));
    if (offer(flow, destination)) return;
    // Declined: the provider never opens it, so it is the proxy's again.
    const int fd = flow->release();
    if (fd < 0) return;
    const int remote = isStopped() ? -1 : TunnelSplice::dial(flow->remote(), options.tunnelRelayMark);
    if (remote < 0) return abortFd(fd);
    auto self = shared_from_this();
    loop->post([self, fd, remote] {
      if (self->isStopped()) {
        abortFd(remote);
        return abortFd(fd);
      }
      TunnelSplice::start(self->loop, fd, remote, self->splices);
    });
  }

  // An acceptor's thread: takes the TCP listener's connections one by one
  // (the kernel wakes one waiting acceptor per connection) and admits each
  // at once, in parallel with the other acceptors, without a trip through
  // the loop. Ends when the listener is shut down.
  void acceptOn(int listener, std::vector<SocketAddress> own) {
    SocketOwnerLookup owners;
    for (;;) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
        // Out of descriptors or memory: the connection waits in the queue.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        return;  // shut down
      }
      sockaddr_storage local{};
      socklen_t localLength = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
      SocketAddress source = fromSockaddr(peer), destination = fromSockaddr(local);
      if (std::find(own.begin(), own.end(), destination) != own.end()) {  // a connection to a listener itself
        abortFd(fd);
        continue;
      }
      try {
        admitTcp(owners, std::make_shared<LinuxTCPFlow>(loop, fd, destination), source, destination);
      } catch (...) {
      }
    }
  }

  // On the loop: the acceptors of every TCP listener.
  void startAcceptors() {
    for (int fd : tcpListeners) {
      // Blocking: an acceptor waits in accept(2), one woken per connection.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      for (int i = 0; i < kAdmissionLanes; ++i) {
        State* self = this;
        acceptors.emplace_back([self, fd, own = listenerAddresses] { self->acceptOn(fd, own); });
      }
    }
  }

  // On the loop: wakes the acceptors out of accept(2) and waits until each
  // has ended (one in the middle of an admission finishes it first).
  void stopAcceptors() {
    for (int fd : tcpListeners) ::shutdown(fd, SHUT_RDWR);
    for (auto& acceptor : acceptors) {
      if (acceptor.get_id() == std::this_thread::get_id()) {
        acceptor.detach();
      } else if (acceptor.joinable()) {
        acceptor.join();
      }
    }
    acceptors.clear();
  }

  // Takes what waits on a UDP listener, up to kReceiveBatch datagrams a call.
  void receiveUdp(int listener) {
    if (udpBuffers.empty()) udpBuffers.assign(kReceiveBatch, Bytes(kReadSize));
    sockaddr_storage peers[kReceiveBatch];
    char controls[kReceiveBatch][256];
    iovec parts[kReceiveBatch];
    mmsghdr messages[kReceiveBatch];
    for (;;) {
      for (std::size_t i = 0; i < kReceiveBatch; ++i) {
        parts[i] = {udpBuffers[i].data(), udpBuffers[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &peers[i];
        messages[i].msg_hdr.msg_namelen = sizeof peers[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = controls[i];
        messages[i].msg_hdr.msg_controllen = sizeof controls[i];
      }
      const int count = ::recvmmsg(listener, messages, kReceiveBatch, MSG_DONTWAIT, nullptr);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;
      for (int i = 0; i < count; ++i) {
        msghdr& message = messages[i].msg_hdr;
        std::optional<SocketAddress> destination;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
          if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
              (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
            sockaddr_storage original{};
            std::memcpy(&original, CMSG_DATA(c), std::min<std::size_t>(c->cmsg_len - CMSG_LEN(0), sizeof original));
            destination = fromSockaddr(original);
          }
        }
        if (!destination || destination->family == 0 || isListener(*destination)) continue;
        const Bytes& buffer = udpBuffers[static_cast<std::size_t>(i)];
        incoming(fromSockaddr(peers[i]), Bytes(buffer.begin(), buffer.begin() + messages[i].msg_len), *destination);
      }
      if (static_cast<std::size_t>(count) < kReceiveBatch) return;
    }
  }

  // A datagram from an application's socket, from the listener or a reply socket.
  void incoming(const SocketAddress& source, Bytes datagram, const SocketAddress& destination) {
    auto existing = udpFlows.find(source);
    // The source port may belong to another socket by now (the application
    // closed its own and another bound the port, or another joined it with
    // SO_REUSEPORT): that is a new flow, of whichever process sent it. A
    // flow that may leave outside the tunnel is checked at every datagram,
    // the declined ones (which go into the tunnel anyway) after a pause.
    if (existing != udpFlows.end() &&
        (!existing->second->declined() ||
         std::chrono::steady_clock::now() - existing->second->lastActivity() >= options.udpRecheckAfter) &&
        !stillOwned(*existing->second)) {
      retire(existing->second);
      existing = udpFlows.end();
    }
    std::shared_ptr<LinuxUDPFlow> flow;
    if (existing != udpFlows.end()) {
      flow = existing->second;
    } else {
      std::weak_ptr<State> weak = weak_from_this();
      flow = std::make_shared<LinuxUDPFlow>(
          loop, source,
          [weak](LinuxUDPFlow* gone, const SocketAddress& from) {
            auto self = weak.lock();
            if (!self) return;
            self->loop->post([self, gone, from] { self->forget(gone, from); });
          },
          [weak](const SocketAddress& from, Bytes bytes, const SocketAddress& to) {
            if (auto self = weak.lock()) self->incoming(from, std::move(bytes), to);
          });
      udpFlows[source] = flow;
      admit(flow, destination);
    }
    flow->received(std::move(datagram), destination);
  }

  // Whether the flow's source is still the socket admitted (true when
  // admission found none: such a flow goes into the tunnel anyway).
  bool stillOwned(const LinuxUDPFlow& flow) {
    const std::uint64_t inode = flow.inode();
    if (inode == 0) return true;
    auto now = loopOwners.findSocket(IPPROTO_UDP, flow.source(), flow.lastDestination());
    return now && now->inode == inode;
  }

  // On the loop: the table forgets the flow, which ends.
  void retire(std::shared_ptr<LinuxUDPFlow> flow) {
    std::shared_ptr<UdpTunnelRelay> relay;
    if (auto it = udpRelays.find(flow.get()); it != udpRelays.end()) relay = it->second;
    forget(flow.get(), flow->source());
    if (relay) {
      relay->end();
    } else {
      flow->end();
    }
  }

  // Compares the flow's address only.
  void forget(const LinuxUDPFlow* flow, const SocketAddress& source) {
    udpRelays.erase(const_cast<LinuxUDPFlow*>(flow));
    auto it = udpFlows.find(source);
    if (it != udpFlows.end() && it->second.get() == flow) udpFlows.erase(it);
  }

  void admit(std::shared_ptr<LinuxUDPFlow> flow, SocketAddress destination) {
    auto self = shared_from_this();
    admitOnLane([self, flow, destination](SocketOwnerLookup& owners) {
      std::uint64_t inode = 0;
      flow->setMetaData(identify(owners, IPPROTO_UDP, flow->source(), destination, &inode));
      flow->setInode(inode);
      if (self->offer(flow, destination)) return;
      flow->setDeclined();
      self->loop->post([self, flow] {
        auto relay = std::make_shared<UdpTunnelRelay>(self->loop, flow, self->options.tunnelRelayMark);
        self->udpRelays[flow.get()] = relay;
        relay->start();
      });
    });
  }

  // Ends the relays into the tunnel that are idle, and the flows whose
  // socket has gone.
  void sweep() {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<UdpTunnelRelay>> idle;
    for (auto& [flow, relay] : udpRelays)
      if (relay->idle(now)) idle.push_back(relay);
    for (auto& relay : idle) relay->end();
    std::vector<std::shared_ptr<LinuxUDPFlow>> gone;
    for (auto& [source, flow] : udpFlows)
      if (!stillOwned(*flow)) gone.push_back(flow);
    for (auto& flow : gone) retire(flow);
  }

  // Opens a transparent listener; its port, or nothing.
  std::optional<std::uint16_t> listen(int family, int type) {
    int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    int one = 1;
    SocketAddress address;
    address.family = family;
    if (family == AF_INET) {
      const std::uint8_t loopback[4] = {127, 0, 0, 1};
      std::memcpy(address.address.data(), loopback, 4);
    } else {
      address.address[15] = 1;
      ::setsockopt(fd, SOL_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    const int origin = family == AF_INET ? IP_RECVORIGDSTADDR : IPV6_RECVORIGDSTADDR;
    sockaddr_storage local;
    socklen_t length = toSockaddr(address, local);
    bool ok = ::setsockopt(fd, ipLevel(family), transparentOption(family), &one, sizeof one) == 0 &&
              (type != SOCK_DGRAM || ::setsockopt(fd, ipLevel(family), origin, &one, sizeof one) == 0) &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0 &&
              (type != SOCK_STREAM || ::listen(fd, 4096) == 0);
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0;
    if (!ok) {
      ::close(fd);
      return std::nullopt;
    }
    if (type == SOCK_DGRAM) {
      int big = 4 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    if (type == SOCK_STREAM) {
      tcpListeners.push_back(fd);
    } else {
      std::weak_ptr<State> weak = weak_from_this();
      loop->watch(fd, EPOLLIN, [weak, fd](std::uint32_t) {
        if (auto self = weak.lock()) self->receiveUdp(fd);
      });
    }
    listeners.push_back(fd);
    listenerAddresses.push_back(fromSockaddr(bound));
    return listenerAddresses.back().port;
  }

  void closeListeners() {
    stopAcceptors();
    for (int fd : listeners) loop->closeWatched(fd);
    listeners.clear();
    tcpListeners.clear();
    listenerAddresses.clear();
    loop->closeWatched(std::exchange(sweepTimer, -1));
  }

  // On the loop: the listeners and the sweep timer; the ports, or an errno.
  std::variant<InterceptPorts, int> open(bool tcp, bool udp) {
    InterceptPorts ports;
    ports.tcp = tcp;
    ports.udp = udp;
    if (tcp) {
      auto port = listen(AF_INET, SOCK_STREAM);
      if (!port) return errno ? errno : EADDRNOTAVAIL;
      ports.tcp4 = *port;
      ports.tcp6 = listen(AF_INET6, SOCK_STREAM);
    }
    if (udp) {
      auto port = listen(AF_INET, SOCK_DGRAM);
      if (!port) return errno ? errno : EADDRNOTAVAIL;
      ports.udp4 = *port;
      ports.udp6 = listen(AF_INET6, SOCK_DGRAM);
    }
    // IPv6 only when every intercepted protocol has its listener.
    if ((tcp && !ports.tcp6) || (udp && !ports.udp6)) ports.tcp6 = ports.udp6 = std::nullopt;
    startAcceptors();
    sweepTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (sweepTimer >= 0) {
      itimerspec every{};
      every.it_interval.tv_sec = every.it_value.tv_sec = std::chrono::seconds(kSweep).count();
      ::timerfd_settime(sweepTimer, 0, &every, nullptr);
      std::weak_ptr<State> weak = weak_from_this();
      const int timer = sweepTimer;
      loop->watch(timer, EPOLLIN, [weak, timer](std::uint32_t) {
        std::uint64_t expirations;
        (void)!::read(timer, &expirations, sizeof expirations);
        if (auto self = weak.lock()) self->sweep();
      });
    }
    return ports;
  }

  // On the loop: everything the system relays ends.
  void endRelays() {
    auto splicesNow = *splices;
    for (auto& [raw, splice] : splicesNow) splice->abort();
    splices->clear();
    auto relays = std::exchange(udpRelays, {});
    for (auto& [raw, relay] : relays) relay->end();
    auto flows = std::exchange(udpFlows, {});
    for (auto& [source, flow] : flows) flow->end();
  }
};

std::shared_ptr<LinuxProxySystem> LinuxProxySystem::create(std::shared_ptr<const ProtocolConfiguration> configuration,
                                                           InterceptOptions options, std::shared_ptr<Reactor> reactor) {
  return std::shared_ptr<LinuxProxySystem>(
      new LinuxProxySystem(std::move(configuration), std::move(options), std::move(reactor)));
}

LinuxProxySystem::LinuxProxySystem(std::shared_ptr<const ProtocolConfiguration> configuration, InterceptOptions options,
                                   std::shared_ptr<Reactor> reactor)
    : state_(std::make_shared<State>(std::move(configuration), std::move(options), std::move(reactor))) {}

LinuxProxySystem::~LinuxProxySystem() { stop(); }

std::shared_ptr<const ProtocolConfiguration> LinuxProxySystem::protocolConfiguration() const { return state_->configuration; }

void LinuxProxySystem::setProvider(std::weak_ptr<TransparentProxyProvider> provider) {
  std::lock_guard lock(state_->mutex);
  state_->provider = std::move(provider);
}

LinuxProxySystem::Counts LinuxProxySystem::counts() const {
  std::lock_guard lock(state_->mutex);
  return state_->counts;
}

void LinuxProxySystem::setTunnelNetworkSettings(TransparentProxyNetworkSettings settings, Completion completion) {
  bool tcp = false, udp = false, supported = settings.excludedNetworkRules.empty();
  for (const auto& rule : settings.includedNetworkRules) {
    if (rule.remoteNetwork || rule.localNetwork || rule.direction == NetworkRule::Direction::inbound) supported = false;
    tcp = tcp || rule.protocol != NetworkRule::Protocol::udp;
    udp = udp || rule.protocol != NetworkRule::Protocol::tcp;
  }
  auto state = state_;
  state->admission.async([state, tcp, udp, supported, completion = std::move(completion)] {
    OptionalError error;
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped) error = errnoError(ECANCELED);
    }
    if (!error && !supported) error = errnoError(EINVAL);
    if (!error && (tcp || udp)) {
      std::promise<std::variant<InterceptPorts, int>> opened;
      state->loop->post([&] { opened.set_value(state->open(tcp, udp)); });
      auto result = opened.get_future().get();
      if (auto* failed = std::get_if<int>(&result)) {
        error = errnoError(*failed);
      } else {
        std::lock_guard lock(state->mutex);
        if (state->stopped) {
          error = errnoError(ECANCELED);
        } else if (auto installError = installInterception(state->options, std::get<InterceptPorts>(result))) {
          error = errnoError(installError.value());
        } else {
          state->installed = true;
          state->renewSignOfLife();
        }
      }
      if (error) state->loop->post([state] { state->closeListeners(); });
    }
    try {
      completion(error);
    } catch (...) {
    }
  });
}

void LinuxProxySystem::stop() {
  auto state = state_;
  bool installed;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopped) return;
    state->stopped = true;
    installed = std::exchange(state->installed, false);
  }
  if (installed) removeInterception(state->options);
  auto close = [state] {
    state->closeListeners();
    state->endRelays();
  };
  // From the loop itself (a flow's completion) the rest follows its current work.
  if (state->loop->isCurrent()) return state->loop->post(close);
  std::promise<void> done;
  state->loop->post([&] {
    close();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace kvr::platform::proxy
