// The catalog document's parse, apart from the fetch: it builds without
// coroutines (the fuzzer and the benchmark use only this part).
#include <algorithm>
#include <set>

#include "client/client_catalog.h"
#include "client/client_errors.h"

namespace kvr::client {

std::vector<Server> ServerCatalog::parse(std::string_view text) {
  const Json doc = decodeJson(text);
  const auto invalid = [] { return formatError("invalid_catalog"); };
  if (!doc.is_object()) {
    throw invalid();
  }
  const auto version = doc.find("version");
  const auto list = doc.find("servers");
  if (version == doc.end() || !jsonNumberEquals(*version, 1) || list == doc.end() || !list->is_array() ||
      list->size() > kMaxCatalogServers) {
    throw invalid();
  }
  std::vector<Server> servers;
  servers.reserve(list->size());
  std::set<int> numbers;
  for (const Json& element : *list) {
    Server server = Server::fromJson(element);
    if (!numbers.insert(server.number).second) {
      throw formatError("duplicate_server");
    }
    servers.push_back(std::move(server));
  }
  std::sort(servers.begin(), servers.end(), [](const Server& a, const Server& b) { return a.number < b.number; });
  return servers;
}

}  // namespace kvr::client
