// kvr-who-server NAMESPACE ADDRESS: the interception tests' server (it tells
// each client the address it sees) in a network namespace of the caller's,
// for tests written as scripts; prints "ready" once it listens and serves
// until its standard input ends.
#include <unistd.h>

#include <iostream>

#include "tests/proxy/support/who_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kvr-who-server NAMESPACE ADDRESS\n";
    return 2;
  }
  kvr::testing::WhoServer server(argv[1], argv[2]);
  if (!server.ok()) {
    std::cerr << "kvr-who-server: cannot listen on " << argv[2] << " in " << argv[1] << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
