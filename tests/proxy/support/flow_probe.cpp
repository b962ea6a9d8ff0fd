// A small client for interception tests, run as an application would run:
//   flow_probe tcp ADDRESS PORT BYTES   connects, reads the server's line (the
//       address it sees), sends BYTES of a pattern, ends its sending side,
//       reads the echo; prints "<address> ok" or "<address> bad"
//   flow_probe udp ADDRESS PORT [LOCALPORT]  sends a datagram (from LOCALPORT
//       when given) until one is answered; prints the answer (the address
//       the server sees)
//   flow_probe send ADDRESS PORT BYTES  sends BYTES to a discarding server,
//       ends its side and waits for the server's end; prints the seconds
//   flow_probe receive ADDRESS PORT BYTES  asks a sending server for BYTES and
//       reads them to its end; prints the seconds, then those until the
//       first byte came
//   flow_probe connects ADDRESS PORT N  N times: connects, reads the server's
//       line, closes; prints the seconds
//   flow_probe hold SECONDS              sleeps, holding what it inherited
//   flow_probe traced PROGRAM ARGS...    runs PROGRAM under its own trace
//       (ptrace), passes its output on and exits as it does
//   flow_probe inherit tcp|udp ADDRESS PORT HOLDER  makes a socket, starts
//       HOLDER ("hold") with it, then uses it itself: prints what tcp or udp
//       print
//   flow_probe udp-keep ADDRESS PORT LOCALPORT SECONDS  as udp from a port
//       shared with SO_REUSEPORT, then keeps the socket for SECONDS
//   flow_probe udp-reuse ADDRESS PORT LOCALPORT  as udp, connected, from a
//       port shared with SO_REUSEPORT
//   flow_probe dns ADDRESS PORT udp|tcp  asks the DNS server for the A record
//       of a name (over UDP until answered, or over TCP); prints the address
// Exits 1 when the exchange fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Asks the server who it sees over a UDP socket; 0 when it answered.
int askUdp(int fd, const sockaddr_in& to) {
  timeval shortWait{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
  char reply[256];
  for (int attempt = 0; attempt < 10; ++attempt) {
    sendto(fd, "who", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ssize_t got = recv(fd, reply, sizeof reply - 1, 0);
    if (got > 0) {
      std::printf("%.*s\n", static_cast<int>(got), reply);
      std::fflush(stdout);
      return 0;
    }
  }
  return 1;
}

// Connects, reads the server's line and prints it with " ok"; 0 on success.
int askTcp(int fd, const sockaddr_in& to) {
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 1;
  std::string line;
  char c;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  if (line.empty()) return 1;
  std::printf("%s ok\n", line.c_str());
  return 0;
}

// The first A record of a DNS answer with id 0x4b56, or "".
std::string firstA(const std::vector<unsigned char>& m) {
  if (m.size() < 12 || m[0] != 0x4b || m[1] != 0x56) return "";
  const std::size_t questions = (m[4] << 8) | m[5], answers = (m[6] << 8) | m[7];
  std::size_t at = 12;
  auto skipName = [&] {
    while (at < m.size()) {
      if ((m[at] & 0xC0) == 0xC0) {
        at += 2;
        return;
      }
      if (m[at] == 0) {
        ++at;
        return;
      }
      at += 1 + m[at];
    }
  };
  for (std::size_t q = 0; q < questions; ++q) {
    skipName();
    at += 4;
  }
  for (std::size_t a = 0; a < answers && at < m.size(); ++a) {
    skipName();
    if (at + 10 > m.size()) return "";
    const int type = (m[at] << 8) | m[at + 1];
    const std::size_t length = (m[at + 8] << 8) | m[at + 9];
    at += 10;
    if (at + length > m.size()) return "";
    if (type == 1 && length == 4) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &m[at], text, sizeof text);
      return text;
    }
    at += length;
  }
  return "";
}

// Asks for the A record of private.example.; 0 when answered.
int askDns(const sockaddr_in& to, bool tcp) {
  std::vector<unsigned char> query{0x4b, 0x56, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"private", "example"}) {
    query.push_back(static_cast<unsigned char>(std::strlen(label)));
    query.insert(query.end(), label, label + std::strlen(label));
  }
  query.insert(query.end(), {0, 0, 1, 0, 1});
  int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  timeval wait{tcp ? 10 : 1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::vector<unsigned char> reply(4096);
  std::string address;
  if (tcp) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 1;
    query.insert(query.begin(), {static_cast<unsigned char>(query.size() >> 8), static_cast<unsigned char>(query.size())});
    if (send(fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) return 1;
    std::size_t have = 0;
    for (ssize_t got; (got = recv(fd, reply.data() + have, reply.size() - have, 0)) > 0;) {
      have += static_cast<std::size_t>(got);
      if (have >= 2 && have >= 2u + ((reply[0] << 8) | reply[1])) break;
    }
    if (have < 2) return 1;
    address = firstA(std::vector<unsigned char>(reply.begin() + 2, reply.begin() + static_cast<long>(have)));
  } else {
    for (int attempt = 0; attempt < 10 && address.empty(); ++attempt) {
      sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ssize_t got = recv(fd, reply.data(), reply.size(), 0);
      if (got > 0) address = firstA(std::vector<unsigned char>(reply.begin(), reply.begin() + got));
    }
  }
  if (address.empty()) return 1;
  std::printf("%s\n", address.c_str());
  return 0;
}

int bindReused(int fd, const char* port) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  return bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "hold") {
    // With ADDRESS PORT FD: first a flow of its own (quietly), then a byte on FD.
    if (argc >= 6) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[4])));
      if (inet_pton(AF_INET, argv[3], &to.sin_addr) != 1) return 2;
      if (!std::freopen("/dev/null", "w", stdout)) return 1;
      int own = socket(AF_INET, SOCK_DGRAM, 0);
      askUdp(own, to);
      close(own);
      const int done = std::atoi(argv[5]);
      if (write(done, "x", 1) != 1) return 1;
      close(done);
    }
    sleep(static_cast<unsigned>(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "traced") {
    pid_t child = fork();
    if (child == 0) {
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      execv(argv[2], argv + 2);
      _exit(127);
    }
    for (;;) {
      int status = 0;
      if (waitpid(child, &status, 0) != child) return 1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 1;
      const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
  }
  if (mode == "inherit" && argc >= 6) {
    const std::string kind = argv[2];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[4])));
    if (inet_pton(AF_INET, argv[3], &to.sin_addr) != 1) return 2;
    int fd = socket(AF_INET, kind == "udp" ? SOCK_DGRAM : SOCK_STREAM, 0);
    int done[2];
    if (pipe(done) != 0) return 1;
    pid_t holder = fork();
    if (holder == 0) {
      close(done[0]);
      const std::string doneFd = std::to_string(done[1]);
      execl(argv[5], argv[5], "hold", "20", argv[3], argv[4], doneFd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The holder runs its own program, has had a flow of its own, and holds
    // the socket too.
    close(done[1]);
    char byte;
    if (read(done[0], &byte, 1) != 1) return 1;
    int result = kind == "udp" ? askUdp(fd, to) : askTcp(fd, to);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    return result;
  }
  if (argc < 4) return 2;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
  if (inet_pton(AF_INET, argv[2], &to.sin_addr) != 1) return 2;
  timeval timeout{10, 0};
  if (mode == "udp-keep" && argc >= 6) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (bindReused(fd, argv[4]) != 0 || askUdp(fd, to) != 0) return 1;
    sleep(static_cast<unsigned>(std::atoi(argv[5])));
    return 0;
  }
  if (mode == "dns" && argc >= 5) return askDns(to, std::string(argv[4]) == "tcp");
  if (mode == "udp-reuse" && argc >= 5) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (bindReused(fd, argv[4]) != 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
    return askUdp(fd, to);
  }
  if (mode == "udp") {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (argc > 4) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[4])));
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 1;
    }
    return askUdp(fd, to);
  }
  auto seconds = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  };
  if (mode == "send" && argc >= 5) {
    std::size_t left = std::strtoul(argv[4], nullptr, 10);
    std::vector<char> chunk(1 << 16, 'k');
    auto begin = std::chrono::steady_clock::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
    while (left > 0) {
      ssize_t n = send(fd, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
      if (n <= 0) return 1;
      left -= static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    while (recv(fd, chunk.data(), chunk.size(), 0) > 0) {
    }
    std::printf("%.6f\n", seconds(begin));
    return 0;
  }
  if (mode == "receive" && argc >= 5) {
    const std::string request = std::string(argv[4]) + "\n";
    std::size_t left = std::strtoul(argv[4], nullptr, 10);
    std::vector<char> chunk(1 << 18);
    auto begin = std::chrono::steady_clock::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 1;
    double first = -1;
    while (left > 0) {
      ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) return 1;
      if (first < 0) first = seconds(begin);
      left -= std::min(left, static_cast<std::size_t>(n));
    }
    std::printf("%.6f %.6f\n", seconds(begin), first);
    return 0;
  }
  if (mode == "connects" && argc >= 5) {
    const long count = std::strtol(argv[4], nullptr, 10);
    auto begin = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
      char c;
      while (recv(fd, &c, 1, 0) == 1 && c != '\n') {
      }
      close(fd);
    }
    std::printf("%.6f\n", seconds(begin));
    return 0;
  }
  if (mode != "tcp" || argc < 5) return 2;
  const std::size_t size = std::strtoul(argv[4], nullptr, 10);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
  std::string line;
  char c;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  std::vector<unsigned char> sent(size), echoed;
  for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<unsigned char>((i * 7 + 3) & 0xff);
  // Reads and writes alternate so that neither side's buffer fills.
  std::size_t offset = 0;
  std::vector<unsigned char> buffer(65536);
  while (offset < size) {
    ssize_t n = send(fd, sent.data() + offset, std::min<std::size_t>(size - offset, 65536), MSG_NOSIGNAL);
    if (n <= 0) return 1;
    offset += static_cast<std::size_t>(n);
    ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) echoed.insert(echoed.end(), buffer.begin(), buffer.begin() + got);
  }
  shutdown(fd, SHUT_WR);
  for (;;) {
    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    echoed.insert(echoed.end(), buffer.begin(), buffer.begin() + got);
  }
  std::printf("%s %s\n", line.c_str(), echoed == sent ? "ok" : "bad");
  return echoed == sent ? 0 : 1;
}
