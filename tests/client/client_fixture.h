// Pieces shared by the controller's and the screen's tests: the local HTTPS
// service's access, catalog documents, settings, host answers and a secure
// store double that journals its reads and writes beside the host's calls.
#pragma once

#include <kelvora/build_settings.h>

#include <QByteArray>
#include <optional>
#include <string>
#include <vector>

#include "client/client_catalog.h"
#include "client/client_settings.h"
#include "platform/keychain/secure_store.h"
#include "tests/client/host_double.h"
#include "tests/client/test_https_server.h"

namespace kvr::client::testing {

// Built once, on first use, for the name localhost and the address 127.0.0.1. Every caller in the
// process then shares the same CA and server certificate, so servers and clients created at
// different times agree on trust.
inline const kvr::testing::TlsTestPki& pki() {
  static const kvr::testing::TlsTestPki made = kvr::testing::makeTlsTestPki({QStringLiteral("localhost")}, {"127.0.0.1"});
  return made;
}

// Points the service at the loopback address on the given port and trusts only the shared test CA,
// so a server started with pki() is accepted.
inline ServiceAccess access(quint16 port) { return ServiceAccess{QStringLiteral("127.0.0.1"), port, {pki().ca}}; }

// Matches the hostname catalogJson writes for each entry: host(7) is "7." followed by
// KVR_VPN_DOMAIN.
inline std::string host(int number) { return std::to_string(number) + "." KVR_VPN_DOMAIN; }

// Writes a version 1 catalog with one entry per number, in the given order, with no sorting or
// removal of duplicates. An empty vector gives an empty servers array.
inline QByteArray catalogJson(std::vector<int> numbers) {
  QByteArray list;
  for (int n : numbers) {
    const QByteArray number = QByteArray::number(n);
    // A comma goes only between entries, because the first entry still sees an empty list.
    list += (list.isEmpty() ? "" : ",") + ("{\"number\":" + number + ",\"name\":\"서버 " + number +
                                          "\",\"hostname\":\"" + number + "." KVR_VPN_DOMAIN "\"}");
  }
  return "{\"version\":1,\"servers\":[" + list + "]}";
}

inline ClientSettings account(std::optional<std::string> server = std::nullopt, bool automatic = true,
                       std::string username = "user") {
  // The password is fixed, the fourth argument is always false and the last one is empty. Only the
  // username, the server and automatic vary.
  return ClientSettings(std::move(username), "pass-word", std::move(server), false, automatic, {});
}

// A host answer in which "state" is always set, while "server" and "error" appear only when they
// are given.
inline EncodableValue stateMap(const char* state, std::optional<std::string> server = std::nullopt,
                        std::optional<std::string> error = std::nullopt) {
  EncodableMap map;
  map.insert("state", state);
  if (server) map.insert("server", *server);
  if (error) map.insert("error", *error);
  return map;
}

// Each capability flag defaults to true, and "reason" is always "ok".
inline EncodableValue caps(bool ikev2 = true, bool china = true, bool apps = true) {
  return EncodableMap{{"ikev2", ikev2}, {"chinaBypass", china}, {"applicationBypass", apps}, {"reason", "ok"}};
}

// The settings item, with a journal of reads and writes shared with the host double.
class JournalStore final : public keychain::SecureStore {
 public:
  // The key and options are ignored, so every key shares the one item. Each read is counted and
  // journalled even when it fails. With failure set, a read returns that error and no item;
  // otherwise it returns the current item, which stays empty until a write succeeds or a test sets
  // it.
  QCoro::Task<keychain::ReadResult> read(std::string, keychain::StoreOptions) override {
    ++reads;
    if (journal) journal->push_back("store.read");
    if (failure) co_return keychain::ReadResult{failure, std::nullopt};
    co_return keychain::ReadResult{std::nullopt, item};
  }
  // Each attempt is counted and journalled first. A set failure is returned and leaves item
  // unchanged.
  QCoro::Task<std::optional<keychain::StoreError>> write(std::string, std::string value,
                                                         keychain::StoreOptions) override {
    ++writes;
    if (journal) journal->push_back("store.write");
    if (failure) co_return failure;
    item = std::move(value);
    co_return std::nullopt;
  }

  std::optional<std::string> item;
  std::optional<keychain::StoreError> failure;
  int reads = 0;
  int writes = 0;
  // Not owned. While it is null, nothing is journalled but the counters still run.
  std::vector<std::string>* journal = nullptr;
};

// Stands in for a confirmation question. It counts each call through asked, which must point to a
// live int, and returns the fixed answer.
inline QCoro::Task<bool> confirmWith(bool answer, int* asked) {
  ++*asked;
  co_return answer;
}

}  // namespace kvr::client::testing
