// The service's request handler on arbitrary input: each line is one
// request of the same user, "$ID" stands for a saved profile's identifier,
// so that starts, stops and saves of a real profile are reached. Every
// answer must be a JSON object with "ok".
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "extension/service/service_core.h"
#include "tests/service/fake_backend.h"

namespace {

// A single Harness lives for the whole fuzzing process, so the core's state and any running
// sessions carry over from one input to the next.
struct Harness {
  std::filesystem::path folder;
  std::shared_ptr<kvr::service::testing::FakeSessions> sessions =
      std::make_shared<kvr::service::testing::FakeSessions>();
  std::unique_ptr<kvr::service::ServiceCore> core;
  std::shared_ptr<kvr::service::Client> client = std::make_shared<kvr::service::Client>();
  std::string identifier;

  // One enabled tunnel-provider profile is saved for uid 1000, and its identifier replaces "$ID"
  // in requests. `push` accepts every message.
  Harness() {
    folder = std::filesystem::temp_directory_path() / ("kvr-fuzz-request-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    kvr::service::CoreOptions options;
    options.stateFolder = folder;
    for (auto kind : {kvr::nevpn::ProfileKind::packetTunnel, kvr::nevpn::ProfileKind::appProxy}) {
      options.factories[kind] = kvr::service::testing::FakeSessions::factory(sessions);
    }
    core = std::make_unique<kvr::service::ServiceCore>(options);
    client->uid = 1000;
    client->push = [](const std::string&) { return true; };
    kvr::nevpn::Profile profile;
    profile.enabled = true;
    profile.protocolConfiguration = kvr::nevpn::TunnelProviderProtocol{};
    std::string save = nlohmann::json{{"op", "save"}, {"profile", kvr::nevpn::profileToJson(profile)}}.dump();
    identifier = nlohmann::json::parse(core->handle(client, save))["profile"]["identifier"];
    // The path is rebuilt here because a function passed to `std::atexit` cannot capture.
    std::atexit([] { std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                                 ("kvr-fuzz-request-" + std::to_string(getpid()))); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  // At most 8 requests are handled per input. `start <= input.size()` also lets an empty last line
  // through: "a\n" gives the requests "a" and "".
  for (int count = 0; start <= input.size() && count < 8; ++count) {
    auto end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string request = input.substr(start, end - start);
    // Every "$ID" is replaced, and the search resumes after the replaced position.
    for (auto at = request.find("$ID"); at != std::string::npos; at = request.find("$ID", at + 1)) {
      request.replace(at, 3, harness.identifier);
    }
    // `allow_exceptions` is false, so text that is not JSON parses to a discarded value. That
    // value is not an object, so it also aborts.
    auto answer = nlohmann::json::parse(harness.core->handle(harness.client, request), nullptr, false);
    if (!answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean()) std::abort();
    start = end + 1;
  }
  return 0;
}
