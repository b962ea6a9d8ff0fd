/*
 * Keeps items in a map keyed by account name and key. The counters go up before the injected
 * failure is checked, so failed calls are counted too, and a failed write wipes the value it was
 * given.
 */
#include "platform/keychain/memory_secure_store.h"

#include "platform/text/wipe.h"

namespace kvr::keychain {

QCoro::Task<ReadResult> MemorySecureStore::read(std::string key, StoreOptions options) {
  ++reads;
  if (failure) {
    co_return ReadResult{failure, std::nullopt};
  }
  const auto it = items.find({options.accountName, key});
  if (it == items.end()) {
    co_return ReadResult{};
  }
  co_return ReadResult{std::nullopt, it->second};
}

QCoro::Task<std::optional<StoreError>> MemorySecureStore::write(std::string key, std::string value,
                                                                 StoreOptions options) {
  ++writes;
  if (failure) {
    wipe(value);
    co_return failure;
  }
  // A new key first gets an empty entry here. A known key has its old text wiped before the new
  // value is moved in.
  std::string& item = items[{options.accountName, key}];
  wipe(item);
  item = std::move(value);
  co_return std::nullopt;
}

}  // namespace kvr::keychain
