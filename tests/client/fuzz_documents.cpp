// Fuzzes the parsers of outside documents: the stored settings text and the
// server catalog. The first byte picks the parser. Accepted documents must
// hold the parsers' promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/client.h"

using namespace kvr::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] & 1) {
      const ClientSettings settings = ClientSettings::parse(text);
      if (!settings.hasAccount() || ClientSettings::parse(settings.toJsonText()) != settings) {
        std::abort();
      }
    } else {
      const auto servers = ServerCatalog::parse(text);
      for (std::size_t i = 0; i < servers.size(); ++i) {
        if (!validServer(servers[i].hostname) || (i > 0 && servers[i - 1].number >= servers[i].number)) {
          std::abort();
        }
      }
    }
  } catch (const ClientError& e) {
    if (e.kind() != ClientError::Kind::format) {
      std::abort();
    }
  }
  return 0;
}
