// Fuzzes the reading of the bundle's Info.json and the update gate's checks
// of it: nothing may throw or crash, and a dictionary that passes every
// check holds the service's feed and a usable key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/app/update_gate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvr::host;
  const QJsonObject info = infoDictionaryFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto failed = checkInfoDictionary(info);
  if (!failed) {
    if (info.value(QLatin1String(kInfoFeedUrl)).toString() != releaseFeedUrl()) std::abort();
    if (!decodePublicKey(info.value(QLatin1String(kInfoPublicKey)).toString())) std::abort();
  }
  // The gate on the same dictionary, its own signature taken as valid.
  MacUpdater updater(info, [] { return true; }, [](const UpdaterSetup&) { return nullptr; }, nullptr);
  if (updater.controller()) std::abort();
  return 0;
}
