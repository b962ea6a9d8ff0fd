// A small client for interception tests, run as an application would run:
//   flow_probe tcp ADDRESS PORT BYTES   connects, reads the server's line (the
//       address it sees), sends BYTES of a pattern, ends its sending side,
//       reads the echo; prints "<address> ok" or "<address> bad"
//   flow_probe udp ADDRESS PORT [LOCALPORT]  sends a datagram (from LOCALPORT
//       when given) until one is answered; prints the answer (the address
//       the server sees)
//   flow_probe send ADDRESS PORT BYTES  sends BYTES to a discarding server,
//       ends its side and waits for the server's end; prints the seconds
//   flow_probe connects ADDRESS PORT N  N times: connects, reads the server's
//       line, closes; prints the seconds
// Exits 1 when the exchange fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
  if (inet_pton(AF_INET, argv[2], &to.sin_addr) != 1) return 2;
  timeval timeout{10, 0};
  if (mode == "udp") {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (argc > 4) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[4])));
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 1;
    }
    timeval shortWait{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
    char reply[256];
    for (int attempt = 0; attempt < 10; ++attempt) {
      sendto(fd, "who", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ssize_t got = recv(fd, reply, sizeof reply - 1, 0);
      if (got > 0) {
        std::printf("%.*s\n", static_cast<int>(got), reply);
        return 0;
      }
    }
    return 1;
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
