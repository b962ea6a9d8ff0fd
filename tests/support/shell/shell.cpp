/*
 * Runs the command through popen and collects its standard output in 4096-byte chunks until fread
 * returns 0.
 */
#include "tests/support/shell/shell.h"

#include <array>
#include <cstdio>

namespace kvr::testing {

std::string shellOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    pclose(pipe);
  }
  return output;
}

}  // namespace kvr::testing
