// Fuzzes the service's reading of the vici helper's status lines: every
// line of the input is read as the session reads it. Nothing may throw, and
// a line read must say what its names say when written back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "extension/vici/system_ike_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vici = kvr::vici;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const auto end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    if (auto said = vici::parseHelperLine(line)) {
      const nlohmann::json again{{"status", vici::toString(said->first)}, {"reason", vici::toString(said->second)}};
      if (vici::parseHelperLine(again.dump()) != said) std::abort();
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return 0;
}
