// Fuzzes the host's reading of the network service's messages: the answer
// to "hello" (activation), an answer
// ("ok", "profiles" with profile and status, "profile", "error"), a status
// push and a refusal. Nothing may throw; a profile read from an answer must
// write back to the same JSON form and read again as the same profile.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/nevpn/profile.h"
#include "platform/nevpn/wire.h"

namespace {

using nlohmann::json;
namespace nevpn = kvr::nevpn;

void checkProfile(const json& value) {
  auto profile = nevpn::profileFromJson(value);
  if (!profile) return;
  auto again = nevpn::profileFromJson(nevpn::profileToJson(*profile));
  if (!again || !(*again == *profile)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > nevpn::wire::kMaxMessage) return 0;
  // The answer to "hello" that the extension's activation reads.
  const auto hello = nevpn::wire::readHelloAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (hello.answered && hello.accessDenied) std::abort();
  const json message = json::parse(data, data + size, nullptr, false);
  if (!message.is_object()) return 0;
  (void)nevpn::wire::answeredOk(message);
  if (auto error = message.find("error"); error != message.end()) (void)nevpn::wire::errorFromJson(*error);
  if (auto last = message.find("lastDisconnectError"); last != message.end()) (void)nevpn::wire::errorFromJson(*last);
  if (auto status = message.find("status"); status != message.end() && status->is_string()) {
    if (auto value = nevpn::statusFromName(status->get<std::string>())) {
      if (nevpn::statusFromName(nevpn::statusName(*value)) != value) std::abort();
    }
  }
  if (auto profile = message.find("profile"); profile != message.end()) checkProfile(*profile);
  if (auto profiles = message.find("profiles"); profiles != message.end() && profiles->is_array()) {
    for (const auto& item : *profiles) {
      if (!item.is_object()) continue;
      if (auto profile = item.find("profile"); profile != item.end()) checkProfile(*profile);
      if (auto status = item.find("status"); status != item.end() && status->is_string()) {
        (void)nevpn::statusFromName(status->get<std::string>());
      }
    }
  }
  return 0;
}
