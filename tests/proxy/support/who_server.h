// Helpers of the interception tests: a server that tells each client the
// address it sees, and running a program as an application would.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvr::testing {

// Runs argv (argv[0] a path); its standard output without the final line
// breaks, and whether it exited with 0.
std::pair<std::string, bool> runProgram(std::vector<std::string> args);

// In a namespace of the test's: TCP on kPort sends the peer's address and a
// line break, then echoes until the client's end; UDP on kPort answers each
// datagram with the peer's address. TCP on kDiscardPort reads to the end;
// TCP on kSourcePort reads a byte count and a line break, sends that many
// bytes and closes.
class WhoServer {
 public:
  static constexpr std::uint16_t kPort = 11;
  static constexpr std::uint16_t kDiscardPort = 12;
  static constexpr std::uint16_t kSourcePort = 13;
  WhoServer(const std::string& networkNamespace, const std::string& address);
  ~WhoServer();
  WhoServer(const WhoServer&) = delete;
  WhoServer& operator=(const WhoServer&) = delete;
  bool ok() const { return ok_; }

 private:
  int open(int type, std::uint16_t port);
  void serve();

  std::string address_;
  int tcp_ = -1, udp_ = -1, discard_ = -1, source_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::thread thread_;
};

}  // namespace kvr::testing
