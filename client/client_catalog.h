// The server catalog fetched from the service, and the automatic choice of a
// server between two random candidates.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/client_server.h"
#include "platform/clock/clock.h"
#include "platform/https/https_client.h"

namespace kvr::client {

// Where the service's API is reached and which anchors its certificate is
// checked against. The defaults are the service's web host on port 443 and
// the system's trust store; tests point it at a local server.
struct ServiceAccess {
  QString host;                         // empty: the service's web host
  int port = -1;                        // -1: the HTTPS default port
  QList<QSslCertificate> trustAnchors;  // empty: the system's trust store
  // Ends the fetches early (the app cancels it when it stops); none: they run to their end.
  https::Cancellation* cancellation = nullptr;

  // The HTTPS address of path on the service.
  QUrl url(const QString& path) const;
};

// Largest catalog answer, declared or read.
inline constexpr qint64 kMaxCatalogBytes = 131072;
inline constexpr std::size_t kMaxCatalogServers = 500;

class ServerCatalog {
 public:
  static constexpr https::Timeouts kTimeouts{std::chrono::seconds(5), std::chrono::seconds(8)};

  // The time-outs run on clock.
  explicit ServerCatalog(ServiceAccess access = {}, https::Timeouts timeouts = kTimeouts, Clock& clock = systemClock());

  // The catalog's address: "/api/v1/vpn/servers/" on the service.
  const QUrl& endpoint() const { return endpoint_; }

  // Strict parse of a catalog document: the servers sorted by number.
  // Throws the format errors "invalid_catalog", "duplicate_server" or
  // "invalid_json".
  static std::vector<Server> parse(std::string_view text);

  // Fetches and parses the catalog. Throws ClientError: format errors
  // ("catalog_unavailable", "catalog_too_large", "invalid_utf8" and those of
  // parse), "timeout", "network" and, when the access's cancellation ends
  // it, the state error "cancelled".
  QCoro::Task<std::vector<Server>> fetch() const;

 private:
  ServiceAccess access_;
  https::Timeouts timeouts_;
  Clock* clock_;
  QUrl endpoint_;
};

// The automatic server choice.
class AutomaticServerSelection {
 public:
  static constexpr https::Timeouts kTimeouts{std::chrono::seconds(2), std::chrono::seconds(4)};
  // Largest answer of the choice service.
  static constexpr qint64 kMaxAnswerBytes = 4096;

  // A uniformly random index from 0 to the bound, inclusive.
  using Picker = std::function<std::size_t(std::size_t bound)>;
  // Uniform over the system's cryptographically secure generator.
  static std::size_t securePick(std::size_t bound);

  // The time-outs run on clock.
  explicit AutomaticServerSelection(ServiceAccess access = {}, https::Timeouts timeouts = kTimeouts,
                                    Picker pick = &securePick, Clock& clock = systemClock());

  // The address of the question about two candidates.
  QUrl questionUrl(int first, int second) const;

  // Up to two servers of the list, one per number, in random order.
  std::vector<Server> candidates(const std::vector<Server>& servers) const;

  // One of the candidates: the service's pick, or the first candidate on any
  // failure. Throws the state error "no_server" when the list is empty.
  QCoro::Task<Server> choose(std::vector<Server> servers) const;

 private:
  ServiceAccess access_;
  https::Timeouts timeouts_;
  Picker pick_;
  Clock* clock_;
};

}  // namespace kvr::client
