/*
 * Builds an IKEv2 test gateway and tears it down again. The constructor names two namespaces,
 * renders gateway.env, strongswan.conf and swanctl.conf from templates into a temporary folder,
 * and runs gateway.sh up; the destructor runs down. The helpers reach into the namespaces: swanctl
 * over the vici socket, commands through ip netns exec, and UDP sockets made in a namespace by a
 * short-lived thread. ClientTransport keeps one connected flow per gateway port under a mutex, and
 * its receive thread polls them, woken by an eventfd whenever the set changes. The packets helpers
 * build and parse raw IPv4/UDP/DNS bytes.
 */
#include "tests/support/gateway/test_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <kelvora/build_settings.h>

extern char** environ;

namespace kvr::testing {
namespace {

namespace fs = std::filesystem;

// Per-process counter that, together with the pid, keeps the namespace names of gateways alive at
// the same time distinct.
std::atomic<int> gatewayCount{0};

// Runs argv (no shell), returning its exit status and its merged output.
int run(const std::vector<std::string>& argv, std::string* output) {
  // The pipe is close-on-exec, so the child keeps only the dup2'd copies on fds 1 and 2. Once the
  // parent closes its write end, the read loop ends when every other holder has closed it too.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  // Children start with no signal blocked, whatever the caller's thread
  // blocks: the gateway's charon and dnsmasq must go on SIGTERM.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  // Reading to EOF before waitpid keeps a child with a lot of output from blocking on a full pipe;
  // a read cut short by EINTR is retried.
  while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(pipeFds[0]);
  if (output) {
    *output = out;
  }
  if (rc != 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing file reads as an empty string, so failure logs can be gathered without checking first.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates or truncates path (mode applies only on creation) and loops over partial writes; throws
// when open fails or a write returns 0 or less.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    throw std::runtime_error("gateway: cannot write " + path);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("gateway: cannot write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

// Replaces every @key@ with its value. The search resumes after the inserted text, so a value
// containing the token is not expanded again; e.g. {{"DIR","/tmp/x"}} turns "@DIR@/log" into
// "/tmp/x/log".
std::string substitute(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string token = "@" + key + "@";
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
      text.replace(at, token.size(), value);
    }
  }
  return text;
}

// Quotes a value for swanctl.conf.
std::string swanQuoted(const std::string& value) {
  // Backslash-escapes quotes and backslashes, so a"b becomes "a\"b" with surrounding quotes.
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i ? separator : "") + items[i];
  }
  return out;
}

bool onPath(const std::string& name) {
  return run({"sh", "-c", "command -v " + name}, nullptr) == 0;
}

// Creates a socket inside a network namespace: a short-lived thread enters
// it, so the caller's threads stay where they are.
int socketInNamespace(const std::string& ns, int domain, int type) {
  // setns moves only the calling thread, and a socket keeps the namespace it was made in, so the
  // fd stays usable after the thread ends; it stays -1 when the namespace cannot be opened or
  // entered.
  int fd = -1;
  std::thread([&] {
    const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) {
      return;
    }
    if (setns(nsFd, CLONE_NEWNET) == 0) {
      fd = socket(domain, type | SOCK_CLOEXEC, 0);
    }
    close(nsFd);
  }).join();
  return fd;
}

}  // namespace

// Returns the first failing check, cheapest first: root, the TUN device, the charon binary and
// plugins, the tools on PATH, and last an actual namespace creation, which is deleted again at
// once.
std::optional<std::string> TestGateway::unavailableReason() {
  if (geteuid() != 0) {
    return "needs root (network namespaces)";
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    return "no /dev/net/tun";
  }
  for (const char* path : {"/usr/lib/ipsec/charon", "/usr/lib/ipsec/plugins/libstrongswan-openssl.so",
                           "/usr/lib/ipsec/plugins/libstrongswan-kernel-libipsec.so",
                           "/usr/lib/ipsec/plugins/libstrongswan-eap-mschapv2.so"}) {
    if (access(path, R_OK) != 0) {
      return std::string("missing ") + path + " (scripts/bootstrap.sh installs it)";
    }
  }
  for (const char* tool : {"swanctl", "pki", "dnsmasq", "ip"}) {
    if (!onPath(tool)) {
      return std::string("missing ") + tool;
    }
  }
  const std::string probe = "kvrgw-probe-" + std::to_string(getpid());
  if (run({"ip", "netns", "add", probe}, nullptr) != 0) {
    return "cannot create network namespaces";
  }
  run({"ip", "netns", "del", probe}, nullptr);
  return std::nullopt;
}

TestGateway::TestGateway(GatewayOptions options) : options_(std::move(options)) {
  if (options_.serverName.empty()) {
    // Defaults are filled in first, so certificateHostName falls back to the resolved serverName.
    options_.serverName = std::string("1.") + KVR_VPN_DOMAIN;
  }
  if (options_.certificateHostName.empty()) {
    options_.certificateHostName = options_.serverName;
  }
  const int n = gatewayCount.fetch_add(1);
  // e.g. pid 4242 and the first gateway give kvrgw-4242-0-gw and kvrgw-4242-0-cl.
  const std::string base = "kvrgw-" + std::to_string(getpid()) + "-" + std::to_string(n);
  gatewayNs_ = base + "-gw";
  clientNs_ = base + "-cl";
  char templ[] = "/tmp/kvr-gateway-XXXXXX";
  if (!mkdtemp(templ)) {
    throw std::runtime_error("gateway: no temporary directory");
  }
  dir_ = templ;
  fs::create_directories(dir_ + "/swanctl");

  const std::string source = KVR_GATEWAY_SOURCE_DIR;
  writeFile(dir_ + "/gateway.env",
            "GW_NS=" + gatewayNs_ + "\nCLIENT_NS=" + clientNs_ + "\nGW_ADDR=" + kGatewayAddress +
                "\nCLIENT_ADDRS=\"" + kClientAddress + " " + kSecondClientAddress + "\"\nPREFIX=24\nDNS_ADDRS=\"" +
                join(options_.dnsServers, " ") + "\"\nDNS_ANSWER=" + options_.dnsAnswer +
                "\nCERT_HOST=" + options_.certificateHostName + "\nMORE_HOSTS=\"" +
                join(options_.moreServerNames, " ") + "\"\n");
  writeFile(dir_ + "/strongswan.conf", substitute(readFile(source + "/strongswan.conf.in"), {{"DIR", dir_}}));
  // One secrets entry per user, named eap-user0, eap-user1 and so on, with the id and secret
  // quoted for swanctl.
  std::string secrets = "secrets {\n";
  for (std::size_t i = 0; i < options_.users.size(); ++i) {
    secrets += "  eap-user" + std::to_string(i) + " {\n    id = " + swanQuoted(options_.users[i].name) +
               "\n    secret = " + swanQuoted(options_.users[i].password) + "\n  }\n";
  }
  secrets += "}\n";
  // Renders the swanctl template for one certificate host name; every other placeholder is the
  // same in each call.
  auto configuration = [&](const std::string& host) {
    return substitute(readFile(source + "/swanctl.conf.in"), {{"GW_ADDR", kGatewayAddress},
                                                              {"MOBIKE", options_.mobike ? "yes" : "no"},
                                                              {"SEND_CERT", options_.sendCert},
                                                              {"CERT_HOST", host},
                                                              {"LOCAL_TS", options_.localTrafficSelector},
                                                              {"POOL", options_.pool},
                                                              {"DNS_LIST", join(options_.dnsServers, ", ")}});
  };
  std::string conf = configuration(options_.certificateHostName);
  // One connection more for each further name, alike but for its own
  // identity: charon picks the one whose identity the initiator asked for.
  const std::string head = "connections {\n";
  const std::string tail = "\n}\n\npools";
  // Only the body between "connections {" and the closing brace before pools is taken from each
  // extra rendering. It is renamed so that the first extra name becomes kvr-2 and the second
  // kvr-3, and is inserted before the main configuration's own closing brace.
  for (std::size_t i = 0; i < options_.moreServerNames.size(); ++i) {
    const std::string other = configuration(options_.moreServerNames[i]);
    const auto from = other.find(head) + head.size();
    std::string block = other.substr(from, other.find(tail) - from);
    // 7 is the length of "  kvr {", the header being replaced.
    block.replace(block.find("  kvr {"), 7, "  kvr-" + std::to_string(i + 2) + " {");
    conf.insert(conf.find(tail), "\n" + block);
  }
  writeFile(dir_ + "/swanctl/swanctl.conf", conf + secrets);

  std::string output;
  if (run({"bash", source + "/gateway.sh", "up", dir_}, &output) != 0) {
    // The logs are read before down and remove_all, because their folder is deleted next.
    const std::string log = readFile(dir_ + "/charon.out") + readFile(dir_ + "/charon.log");
    run({"bash", source + "/gateway.sh", "down", dir_}, nullptr);
    fs::remove_all(dir_);
    throw std::runtime_error("gateway did not start: " + output + log);
  }
  up_ = true;
}

TestGateway::~TestGateway() {
  if (up_) {
    run({"bash", std::string(KVR_GATEWAY_SOURCE_DIR) + "/gateway.sh", "down", dir_}, nullptr);
  }
  // Any value of KVR_KEEP_GATEWAY keeps the folder for inspection; down runs either way.
  if (!std::getenv("KVR_KEEP_GATEWAY")) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

// The exit status is ignored; only swanctl's merged output is returned.
std::string TestGateway::swanctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"swanctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--uri");
  argv.push_back("unix://" + dir_ + "/charon.vici");
  std::string output;
  run(argv, &output);
  return output;
}

int TestGateway::runInClient(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{"ip", "netns", "exec", clientNs_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, nullptr);
}

// Binds first, so the local address is fixed, then connects when a remote is given; any failure
// closes the socket and yields -1.
int TestGateway::openUdp(Side side, const std::string& address, std::uint16_t port, const std::string& remote,
                         std::uint16_t remotePort) const {
  const int fd = socketInNamespace(side == Side::client ? clientNs_ : gatewayNs_, AF_INET, SOCK_DGRAM);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  bool ok = inet_pton(AF_INET, address.c_str(), &local.sin_addr) == 1 &&
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
  if (ok && !remote.empty()) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(remotePort);
    ok = inet_pton(AF_INET, remote.c_str(), &peer.sin_addr) == 1 &&
         connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  // Room for ESP bursts.
  const int size = 4 << 20;
  // 4 << 20 is 4 MiB. The FORCE options may exceed the system limit but need CAP_NET_ADMIN;
  // without it the plain option is tried, and the kernel caps that one.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  return fd;
}

int TestGateway::openClientUdp(const std::string& localAddress, std::uint16_t gatewayPort) const {
  return openUdp(Side::client, localAddress, 0, kGatewayAddress, gatewayPort);
}

// ---- ClientTransport ----

ClientTransport::ClientTransport(const TestGateway& gateway, std::string localAddress, Receive receive)
    : gateway_(gateway), receive_(std::move(receive)) {
  // The flows must exist before the thread starts; the non-blocking eventfd wakes the loop when
  // the flows change or shutdown begins.
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  openFlows(localAddress);
  thread_ = std::thread([this] { receiveLoop(); });
}

ClientTransport::~ClientTransport() {
  // running_ is cleared and the loop woken before the join, and the sockets, retired ones
  // included, are closed only after the thread can no longer poll them.
  running_ = false;
  const std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof(one));
  thread_.join();
  for (auto& [port, fd] : flows_) {
    close(fd);
  }
  for (int fd : retired_) {
    close(fd);
  }
  close(wake_);
}

void ClientTransport::openFlows(const std::string& localAddress) {
  // Both new flows are opened before the lock is taken, so on failure the current flows stay in
  // place and only the half-opened ones are closed.
  std::map<std::uint16_t, int> flows;
  for (std::uint16_t port : {std::uint16_t{500}, std::uint16_t{4500}}) {
    const int fd = gateway_.openClientUdp(localAddress, port);
    if (fd < 0) {
      for (auto& [p, f] : flows) {
        close(f);
      }
      throw std::runtime_error("client transport: cannot open a flow from " + localAddress);
    }
    flows[port] = fd;
  }
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [port, fd] : flows_) {
    // Closed by the receive thread's owner at the end: the loop may still poll it.
    retired_.push_back(fd);
  }
  // Swapping under the lock means send and the receive loop see either the old pair or the new
  // one, never a mix.
  flows_ = std::move(flows);
  local_ = localAddress;
}

void ClientTransport::moveTo(const std::string& localAddress) {
  openFlows(localAddress);
  const std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof(one));
}

std::string ClientTransport::localAddress() const {
  std::lock_guard<std::mutex> guard(lock_);
  return local_;
}

// The flow is looked up and used under the lock, so a concurrent moveTo cannot swap it mid-send.
// An unknown port returns false uncounted, and any flow that is found counts in sent_ whether or
// not the whole datagram went out.
bool ClientTransport::send(std::span<const std::uint8_t> datagram, std::uint16_t port) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto flow = flows_.find(port);
  if (flow == flows_.end()) {
    return false;
  }
  const bool ok = ::send(flow->second, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(datagram.size());
  sent_.fetch_add(1);
  return ok;
}

void ClientTransport::receiveLoop() {
  std::vector<std::uint8_t> buffer(65536);
  // Each pass copies the fds and local address under the lock and polls without it, so send never
  // waits on the loop; index 0 is the eventfd, with port 0 as a placeholder.
  while (running_) {
    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    std::vector<std::uint16_t> ports{0};
    std::string local;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (auto& [port, fd] : flows_) {
        fds.push_back({fd, POLLIN, 0});
        ports.push_back(port);
      }
      local = local_;
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      continue;
    }
    // Reading the eventfd resets its counter, and the pass restarts so the fds are read again
    // before any recv.
    if (fds[0].revents & POLLIN) {
      std::uint64_t value;
      (void)!read(wake_, &value, sizeof(value));
      continue;  // the set of flows may have changed
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) {
        continue;
      }
      ssize_t n;
      // Drains each ready socket until recv would block, delivering a copy of each datagram with
      // the flow's port and the local address as of this pass.
      while ((n = recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
        received_.fetch_add(1);
        receive_(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), ports[i], local);
      }
    }
  }
}

// ---- packets ----

std::string writeCharonCmdConfig(const TestGateway& gateway) {
  const std::string conf = gateway.directory() + "/bench-charon-cmd.conf";
  std::ofstream(conf) << "charon-cmd {\n"
                         "  load = random nonce aesni openssl aes sha1 sha2 hmac kdf gmp pem pkcs1 pkcs8 x509 revocation "
                         "constraints pubkey kernel-libipsec kernel-netlink socket-default eap-identity eap-mschapv2\n"
                         "  filelog { stdout { default = 1  flush_line = yes } }\n"
                         "}\n";
  return conf;
}

bool TestGateway::dnsAnswered(std::uint16_t id, const std::string& localAddress) {
  const int fd = openUdp(Side::client, localAddress, 0, "203.0.113.53", 53);
  if (fd < 0) return false;
  timeval wait{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto query = packets::dnsQuery(id, "probe.example");
  bool answered = false;
  for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
    send(fd, query.data(), query.size(), 0);
    std::uint8_t reply[512];
    const ssize_t got = recv(fd, reply, sizeof reply, 0);
    // A reply counts only if it covers a 12-byte DNS header, echoes the id big-endian and has the
    // QR bit set; a timed-out recv gives -1, and the next try resends.
    answered = got >= 12 && reply[0] == (id >> 8) && reply[1] == (id & 0xff) && (reply[2] & 0x80);
  }
  close(fd);
  return answered;
}

std::filesystem::path TestGateway::writeClientEtc() const {
  const fs::path folder = fs::path("/etc/netns") / clientNs_;
  fs::create_directories(folder);
  std::ofstream(folder / "hosts") << kGatewayAddress << " " << options_.serverName << "\n";
  std::ofstream(folder / "resolv.conf") << "nameserver 127.0.0.1\n";
  return folder;
}

namespace packets {

std::vector<std::uint8_t> udp4(const std::string& source, std::uint16_t sourcePort, const std::string& destination,
                               std::uint16_t destinationPort, std::span<const std::uint8_t> payload) {
  // 28 bytes are a 20-byte IPv4 header without options and an 8-byte UDP header. The vector starts
  // zeroed, so identification, fragment fields and the UDP checksum stay 0.
  std::vector<std::uint8_t> p(28 + payload.size());
  const std::size_t total = p.size();
  // 0x45 is version 4 with five 32-bit header words; TTL 64 and protocol 17 (UDP) follow.
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, source.c_str(), &p[12]);
  inet_pton(AF_INET, destination.c_str(), &p[16]);
  std::uint32_t sum = 0;
  // One's-complement sum of the ten header words, taken while the checksum field is still zero,
  // with carries folded back into 16 bits and the result inverted.
  for (int i = 0; i < 20; i += 2) {
    sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  }
  while (sum >> 16) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  const std::uint16_t checksum = static_cast<std::uint16_t>(~sum);
  p[10] = static_cast<std::uint8_t>(checksum >> 8);
  p[11] = static_cast<std::uint8_t>(checksum);
  p[20] = static_cast<std::uint8_t>(sourcePort >> 8);
  p[21] = static_cast<std::uint8_t>(sourcePort);
  p[22] = static_cast<std::uint8_t>(destinationPort >> 8);
  p[23] = static_cast<std::uint8_t>(destinationPort);
  // e.g. a 12-byte payload gives a UDP length of 20 and an IP total length of 40.
  const std::size_t udpLength = 8 + payload.size();
  p[24] = static_cast<std::uint8_t>(udpLength >> 8);
  p[25] = static_cast<std::uint8_t>(udpLength);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

std::vector<std::uint8_t> dnsQuery(std::uint16_t id, const std::string& name) {
  // Header: id big-endian, flags 0x0100 (recursion desired) and one question.
  std::vector<std::uint8_t> q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1,
                              0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // Each dot-separated label becomes its length and then its bytes: "probe.example" becomes 5
  // probe 7 example, followed by the zero terminator and QTYPE A, QCLASS IN.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, 1, 0, 1});
  return q;
}

std::optional<std::string> dnsAnswer(std::span<const std::uint8_t> p, std::uint16_t id) {
  if (p.size() < 28 + 12 || (p[0] >> 4) != 4 || p[9] != 17) {
    return std::nullopt;
  }
  const std::size_t ihl = (p[0] & 0x0F) * 4u;
  // The IHL field gives the header length, so IP options are skipped; the UDP source port must be
  // 53.
  if (p.size() < ihl + 8 + 12 || (p[ihl] << 8 | p[ihl + 1]) != 53) {
    return std::nullopt;
  }
  const auto dns = p.subspan(ihl + 8);
  // A different id, or a packet that is not a response, gives nullopt, so foreign packets stay
  // distinct from answers without an address.
  if ((dns[0] << 8 | dns[1]) != id || !(dns[2] & 0x80)) {
    return std::nullopt;
  }
  const unsigned questions = dns[4] << 8 | dns[5], answers = dns[6] << 8 | dns[7];
  std::size_t at = 12;
  // Skips labels up to a zero byte, or up to a two-byte compression pointer. at may run past the
  // end, which the answer loop's bounds checks catch.
  auto skipName = [&] {
    while (at < dns.size()) {
      const std::uint8_t len = dns[at];
      if (len == 0) {
        ++at;
        return;
      }
      if ((len & 0xC0) == 0xC0) {
        at += 2;
        return;
      }
      at += 1u + len;
    }
  };
  for (unsigned i = 0; i < questions; ++i) {
    skipName();
    at += 4;
  }
  for (unsigned i = 0; i < answers && at < dns.size(); ++i) {
    skipName();
    if (at + 10 > dns.size()) {
      break;
    }
    // After its name, each record has 10 fixed bytes: type, class, TTL, and RDLENGTH at offsets 8
    // and 9.
    const unsigned type = dns[at] << 8 | dns[at + 1], length = dns[at + 8] << 8 | dns[at + 9];
    at += 10;
    // Only a type-1 record with 4 bytes of data is returned; any other record is skipped by its
    // RDLENGTH.
    if (type == 1 && length == 4 && at + 4 <= dns.size()) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &dns[at], text, sizeof(text));
      return std::string(text);
    }
    at += length;
  }
  return std::string();
}

}  // namespace packets
}  // namespace kvr::testing
