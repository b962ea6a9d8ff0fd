// The test double of the secure store (target kvr_keychain_testing, for
// tests only).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain/secure_store.h"

namespace kvr::keychain {

// A store in memory with a control surface for tests. Answers on the caller's
// turn of the event loop.
class MemorySecureStore final : public SecureStore {
 public:
  QCoro::Task<ReadResult> read(std::string key, StoreOptions options) override;
  QCoro::Task<std::optional<StoreError>> write(std::string key, std::string value, StoreOptions options) override;

  // Items by account name and key.
  std::map<std::pair<std::string, std::string>, std::string> items;
  // When set, every read or write fails with this error.
  std::optional<StoreError> failure;
  // Number of reads and writes asked for.
  int reads = 0;
  int writes = 0;
};

}  // namespace kvr::keychain
