/*
 * Relays the outbound flows of the listed applications outside the tunnel. startProxy turns the
 * provider configuration into application identities, starts the path monitor on the work queue,
 * and asks the system to hand the proxy every outbound TCP and UDP flow; running_ turns true only
 * when that request succeeds. handleNewFlow declines each flow whose running process matches no
 * listed application and passes the rest to createRelay on the work queue, which builds a
 * DirectRelay kept in relays_ under a fresh UUID. A change of the chosen interface closes the
 * relays, and stopProxy clears running_ before tearing down on the queue.
 */
#include "extension/proxy/bypass_proxy_provider.h"

#include <kelvora/build_settings.h>
#include <sys/resource.h>

#include <random>
#include <set>
#include <utility>

#include "platform/codesign/running_code.h"

namespace kvr {
namespace {
using identity::ApplicationIdentity;
using platform::InterfaceType;
using platform::NetworkInterface;
using platform::NetworkPath;
using platform::PathStatus;
using platform::proxy::AppProxyFlow;
using platform::proxy::NetworkRule;
using platform::proxy::OptionalError;
using platform::proxy::TransparentProxyNetworkSettings;

// Builds a random version-4 UUID in uppercase hex with dashes before bytes 4, 6, 8 and 10. Each
// draw from the per-thread device fills four bytes, lowest byte first.
std::string newUUID() {
  static thread_local std::random_device device;
  unsigned char b[16];
  for (int i = 0; i < 16; i += 4) {
    auto v = device();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  // Forces the version nibble to 4 and the top variant bits to 10, as RFC 4122 sets them for
  // random UUIDs.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

// Both directions get the same error, so the application sees one failure reason whichever way it
// reads or writes.
void closeFlow(AppProxyFlow& flow, ProxyError error) {
  flow.closeReadWithError(makeProxyError(error));
  flow.closeWriteWithError(makeProxyError(error));
}

// True when both are absent, or both present with the same index; no other field is compared.
bool sameIndex(const std::optional<NetworkInterface>& a, const std::optional<NetworkInterface>& b) {
  if (!a || !b) return !a && !b;
  return a->index == b->index;
}

}  // namespace

// The code is the enum's case number, e.g. ProxyError::capacity gives 2.
platform::proxy::Error makeProxyError(ProxyError error) {
  return {KVR_REVERSE_DOMAIN_PREFIX ".ProxyError", static_cast<int>(error)};
}

// Only ever raises the soft limit: a failed getrlimit or a soft limit already at the hard one
// leaves it unchanged, and the result of setrlimit is ignored.
void raiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string BypassProxyProvider::workLabel() { return KVR_REVERSE_DOMAIN_PREFIX ".bypass-proxy"; }

// Missing dependencies get their defaults. The constructor is private, so every provider lives in
// a shared_ptr, which the shared_from_this and weak_from_this calls in the methods need.
std::shared_ptr<BypassProxyProvider> BypassProxyProvider::create(std::shared_ptr<platform::proxy::ProxySystem> system,
                                                                 Dependencies dependencies) {
  if (!dependencies.work) dependencies.work = std::make_shared<platform::ThreadQueue>(workLabel());
  if (!dependencies.monitor) dependencies.monitor = platform::makePathMonitor({InterfaceType::other, InterfaceType::loopback});
  if (!dependencies.connections) dependencies.connections = std::make_shared<platform::SocketConnectionFactory>();
  return std::shared_ptr<BypassProxyProvider>(new BypassProxyProvider(std::move(system), std::move(dependencies)));
}

BypassProxyProvider::BypassProxyProvider(std::shared_ptr<platform::proxy::ProxySystem> system, Dependencies dependencies)
    : system_(std::move(system)),
      work_(std::move(dependencies.work)),
      monitor_(std::move(dependencies.monitor)),
      connections_(std::move(dependencies.connections)) {}

// Cancelling stops path updates; the handler holds the provider only weakly in any case.
BypassProxyProvider::~BypassProxyProvider() { monitor_->cancel(); }

// Any flaw gives none: the configuration must be an object with schema 1, list 1 to 128 distinct
// strings under excludedApplications, each a token that parses, and each named application on disk
// must still carry the same identifier, requirement and team.
std::optional<std::vector<ApplicationIdentity>> BypassProxyProvider::readConfiguration() const {
  auto protocol = std::dynamic_pointer_cast<const platform::TunnelProviderProtocol>(system_->protocolConfiguration());
  if (!protocol || !protocol->providerConfiguration) return std::nullopt;
  const auto& configuration = *protocol->providerConfiguration;
  if (!configuration.is_object()) return std::nullopt;

  auto schema = configuration.find("schema");
  if (schema == configuration.end() || !schema->is_number()) return std::nullopt;
  // Compares by the JSON number's kind, so 1, 1u and 1.0 pass while 2 or 1.5 fail.
  if (schema->is_number_float() ? schema->get<double>() != 1.0
                                : (schema->is_number_unsigned() ? schema->get<std::uint64_t>() != 1u
                                                                : schema->get<std::int64_t>() != 1)) {
    return std::nullopt;
  }

  auto list = configuration.find("excludedApplications");
  if (list == configuration.end() || !list->is_array() || list->empty() || list->size() > kMaxApplications) {
    return std::nullopt;
  }
  std::set<std::string> seen;
  std::vector<std::string> tokens;
  for (const auto& entry : *list) {
    if (!entry.is_string()) return std::nullopt;
    // Duplicates are found by exact token text; two different tokens for one application both pass
    // here.
    if (!seen.insert(entry.get<std::string>()).second) return std::nullopt;
    tokens.push_back(entry.get<std::string>());
  }
  std::vector<ApplicationIdentity> identities;
  for (const auto& token : tokens) {
    auto identity = ApplicationIdentity::fromToken(token);
    if (!identity) return std::nullopt;
    identities.push_back(std::move(*identity));
  }
  // The application on disk now must still be the one the token names.
  for (const auto& identity : identities) {
    auto onDisk = ApplicationIdentity::fromApplicationURL(identity.path);
    if (!onDisk || onDisk->identifier != identity.identifier || onDisk->requirement != identity.requirement ||
        onDisk->team != identity.team) {
      return std::nullopt;
    }
  }
  return identities;
}

// The completion is answered once: with a configuration error at once, or later from the settings
// callback. answered marks the point after which the catch no longer answers.
void BypassProxyProvider::startProxy(const nlohmann::json&, platform::proxy::Completion completion) {
  bool answered = false;
  try {
    raiseOpenFileLimit();
    auto identities = readConfiguration();
    if (!identities) {
      answered = true;
      completion(makeProxyError(ProxyError::configuration));
      return;
    }
    applications_ = std::move(*identities);

    std::weak_ptr<BypassProxyProvider> weak = weak_from_this();
    // Held weakly so the monitor does not keep the provider alive; an exception from pathChanged
    // is dropped.
    monitor_->pathUpdateHandler = [weak](const NetworkPath& path) {
      if (auto self = weak.lock()) {
        try {
          self->pathChanged(path);
        } catch (...) {
        }
      }
    };
    // The monitor starts before the settings are applied, so interface_ may already be set when
    // running_ turns true.
    monitor_->start(work_);

    // Every outbound TCP and UDP flow is claimed for a decision; declined ones go into the tunnel.
    TransparentProxyNetworkSettings settings;
    settings.tunnelRemoteAddress = "127.0.0.1";
    NetworkRule tcp;
    tcp.protocol = NetworkRule::Protocol::tcp;
    tcp.direction = NetworkRule::Direction::outbound;
    NetworkRule udp = tcp;
    udp.protocol = NetworkRule::Protocol::udp;
    settings.includedNetworkRules = {tcp, udp};

    auto self = shared_from_this();
    // Shared and exchanged to null, so the completion runs at most once even if the callback is
    // called again.
    auto shared = std::make_shared<platform::proxy::Completion>(std::move(completion));
    answered = true;
    system_->setTunnelNetworkSettings(std::move(settings), [self, shared](OptionalError error) {
      try {
        {
          std::lock_guard lock(self->lock_);
          // An error leaves running_ false, and every later flow is declined.
          self->running_ = !error;
        }
        if (auto done = std::exchange(*shared, nullptr)) done(error);
      } catch (...) {
      }
    });
  } catch (...) {
    if (!answered) {
      try {
        completion(makeProxyError(ProxyError::configuration));
      } catch (...) {
      }
    }
  }
}

// Chooses the first Wi-Fi or wired interface of a satisfied path, in availableInterfaces order, or
// none. Relays close only when the index changes: the same interface reported again keeps them,
// index 5 to 7 or 5 to none closes all.
void BypassProxyProvider::pathChanged(const NetworkPath& path) {
  std::optional<NetworkInterface> candidate;
  if (path.status == PathStatus::satisfied) {
    for (const auto& interface : path.availableInterfaces) {
      if (interface.type == InterfaceType::wifi || interface.type == InterfaceType::wiredEthernet) {
        candidate = interface;
        break;
      }
    }
  }
  std::optional<NetworkInterface> old;
  {
    std::lock_guard lock(lock_);
    old = std::exchange(interface_, candidate);
  }
  if (!sameIndex(old, candidate)) closeAllRelays();
}

// false declines the flow; true claims it, after which it is either relayed or closed with an
// error.
bool BypassProxyProvider::handleNewFlow(std::shared_ptr<AppProxyFlow> flow) {
  try {
    if (!flow) return false;
    bool running;
    std::optional<NetworkInterface> interface;
    {
      std::lock_guard lock(lock_);
      running = running_;
      interface = interface_;
    }
    // Before a successful start and after stopProxy every flow is declined.
    if (!running) return false;
    const auto& meta = flow->metaData();
    if (!meta.sourceAppAuditToken) return false;
    // The process is pinned once for every application it is checked
    // against (matchesFlow would pin it anew for each); one that no longer
    // runs matches none.
    auto code = platform::codesign::RunningCode::fromAuditToken(*meta.sourceAppAuditToken);
    if (!code) return false;
    bool matched = false;
    for (const auto& application : applications_) {
      if (application.matchesCode(*code, meta.sourceAppSigningIdentifier)) {
        matched = true;
        break;
      }
    }
    if (!matched) return false;
    // A matching flow without an interface is claimed and closed rather than declined, which would
    // send it into the tunnel.
    if (!interface) {
      closeFlow(*flow, ProxyError::noInterface);
      return true;
    }
    auto self = shared_from_this();
    // The interface is copied now; createRelay checks it against the one current when the work
    // runs.
    work_->async([self, flow, interface = *interface] {
      try {
        self->createRelay(flow, interface);
      } catch (...) {
        try {
          closeFlow(*flow, ProxyError::stopped);
        } catch (...) {
        }
      }
    });
    return true;
  } catch (...) {
    return false;  // declined: the flow takes its usual way
  }
}

// Runs on the work queue, the only place relays_ is touched.
void BypassProxyProvider::createRelay(std::shared_ptr<AppProxyFlow> flow, NetworkInterface interface) {
  bool running;
  std::optional<NetworkInterface> current;
  {
    std::lock_guard lock(lock_);
    running = running_;
    current = interface_;
  }
  if (!running) return closeFlow(*flow, ProxyError::stopped);
  // Admitted on an interface that has gone since: not relayed on the old one.
  if (!current || current->index != interface.index) return closeFlow(*flow, ProxyError::noInterface);
  // With 512 relays alive a new flow is closed with the capacity error.
  if (relays_.size() >= kMaxRelays) return closeFlow(*flow, ProxyError::capacity);

  const std::string id = newUUID();
  std::weak_ptr<BypassProxyProvider> weak = weak_from_this();
  // The finished callback erases the entry by id; it holds the provider weakly. The entry is
  // stored before start, so a relay that closes during start still finds and erases itself.
  auto relay = DirectRelay::create(
      std::move(flow), std::move(interface), work_,
      [weak, id] {
        if (auto self = weak.lock()) self->relays_.erase(id);
      },
      connections_);
  relays_[id] = relay;
  relay->start();
}

// Copied to a vector first because each close calls finished, which erases from relays_ and would
// break iteration over the map.
void BypassProxyProvider::closeAllRelays() {
  std::vector<std::shared_ptr<DirectRelay>> relays;
  relays.reserve(relays_.size());
  for (auto& [id, relay] : relays_) relays.push_back(relay);
  for (auto& relay : relays) {
    if (!relay->isClosed()) relay->close();
  }
}

// running_ is cleared at once so new flows and queued createRelay calls stop; monitor cancel,
// relay closing and the completion run on the queue after work already queued.
void BypassProxyProvider::stopProxy(int, std::function<void()> completion) {
  try {
    {
      std::lock_guard lock(lock_);
      running_ = false;
    }
    auto self = shared_from_this();
    work_->async([self, completion = std::move(completion)] {
      try {
        self->monitor_->cancel();
        self->closeAllRelays();
      } catch (...) {
      }
      try {
        if (completion) completion();
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

}  // namespace kvr
