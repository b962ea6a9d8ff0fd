// Runs a test's shell command and returns what it printed on standard output.
#pragma once

#include <string>

namespace kvr::testing {

// The command's standard output; empty when it could not be started.
std::string shellOutput(const std::string& command);

}  // namespace kvr::testing
