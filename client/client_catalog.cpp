/*
 * Fetches the service's server catalog over HTTPS and makes the automatic server choice.
 * ServerCatalog::fetch sends a size-capped GET and turns each transport outcome other than ok into
 * a ClientError. It checks the body is UTF-8 and then hands it to parse.
 * AutomaticServerSelection::choose removes duplicate numbers from the list, shuffles it with the
 * injected picker and keeps two candidates. It asks the service which of the two to use, and takes
 * the first candidate when the answer fails or is malformed. Both classes share a ServiceAccess
 * for host, port, trust anchors and cancellation.
 */
#include "client/client_catalog.h"

#include <QRandomGenerator>
#include <QUrlQuery>
#include <algorithm>
#include <random>
#include <unordered_map>

#include <kelvora/build_settings.h>

#include "client/client_errors.h"

namespace kvr::client {

QUrl ServiceAccess::url(const QString& path) const {
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  // An empty host falls back to the build-time web host. Port -1 leaves the port unset, so the
  // https scheme's default applies.
  url.setHost(host.isEmpty() ? QStringLiteral(KVR_WEB_HOST) : host);
  url.setPort(port);
  url.setPath(path);
  return url;
}

ServerCatalog::ServerCatalog(ServiceAccess access, https::Timeouts timeouts, Clock& clock)
    : access_(std::move(access)),
      timeouts_(timeouts),
      clock_(&clock),
      endpoint_(access_.url(QStringLiteral("/api/v1/vpn/servers/"))) {}

QCoro::Task<std::vector<Server>> ServerCatalog::fetch() const {
  https::Request request;
  request.url = endpoint_;
  request.headers = {{"accept", "application/json"}};
  request.timeouts = timeouts_;
  request.maxBodyBytes = kMaxCatalogBytes;
  request.trustAnchors = access_.trustAnchors;
  request.cancellation = access_.cancellation;
  request.clock = clock_;
  const https::Response response = co_await https::get(std::move(request));
  // Every outcome has a case. A bad status and a declared oversize length both report the catalog
  // as unavailable, while a body that grows past the cap reports it as too large.
  switch (response.outcome) {
    case https::Outcome::ok:
      break;
    case https::Outcome::unexpectedStatus:
    case https::Outcome::declaredTooLarge:
      throw formatError("catalog_unavailable");
    case https::Outcome::bodyTooLarge:
      throw formatError("catalog_too_large");
    case https::Outcome::connectTimeout:
    case https::Outcome::timeout:
      throw ClientError(ClientError::Kind::timeout, "timeout");
    case https::Outcome::networkError:
      throw ClientError(ClientError::Kind::network, "network");
    case https::Outcome::cancelled:
      throw stateError("cancelled");
  }
  // The view points into response.body, which lives to the end of the coroutine, so parse reads
  // valid memory.
  const std::string_view body(response.body.constData(), static_cast<std::size_t>(response.body.size()));
  if (!validUtf8(body)) {
    throw formatError(kInvalidUtf8);
  }
  co_return parse(body);
}

std::size_t AutomaticServerSelection::securePick(std::size_t bound) {
  // QRandomGenerator::system() draws from the operating system's CSPRNG;
  // the standard distribution maps it to the range without bias.
  std::uniform_int_distribution<std::size_t> range(0, bound);
  return range(*QRandomGenerator::system());
}

AutomaticServerSelection::AutomaticServerSelection(ServiceAccess access, https::Timeouts timeouts, Picker pick,
                                                   Clock& clock)
    : access_(std::move(access)), timeouts_(timeouts), pick_(std::move(pick)), clock_(&clock) {}

QUrl AutomaticServerSelection::questionUrl(int first, int second) const {
  QUrl url = access_.url(QStringLiteral("/api/v1/vpn/auto-select/"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("first"), QString::number(first));
  query.addQueryItem(QStringLiteral("second"), QString::number(second));
  url.setQuery(query);
  return url;
}

std::vector<Server> AutomaticServerSelection::candidates(const std::vector<Server>& servers) const {
  std::vector<Server> unique;
  std::unordered_map<int, std::size_t> position;
  for (const Server& server : servers) {
    // The first server with a number records its index. A later one with the same number
    // overwrites that slot, so the last entry wins but keeps the first position. For example,
    // numbers 3, 5, 3 give [second 3, 5].
    const auto [it, added] = position.try_emplace(server.number, unique.size());
    if (added) {
      unique.push_back(server);
    } else {
      unique[it->second] = server;
    }
  }
  // Fisher-Yates: each position from the last down to the second swaps with
  // a uniformly chosen position up to and including it.
  for (std::size_t i = unique.size(); i-- > 1;) {
    const std::size_t j = pick_(i);
    // min clamps any pick above i, so the swap stays in range. With three servers, i=2 draws from
    // 0..2 and then i=1 draws from 0..1.
    std::swap(unique[i], unique[std::min(j, i)]);
  }
  // Only the first two shuffled entries become candidates.
  if (unique.size() > 2) {
    unique.resize(2);
  }
  return unique;
}

namespace {

// The candidate the service's answer names, if the answer is well-formed.
const Server* answered(const QByteArray& body, const std::vector<Server>& pair) {
  const std::string_view text(body.constData(), static_cast<std::size_t>(body.size()));
  if (!validUtf8(text)) {
    return nullptr;
  }
  try {
    const Json doc = decodeJson(text);
    if (!doc.is_object()) {
      return nullptr;
    }
    const auto version = doc.find("version");
    const auto number = doc.find("number");
    // The answer must carry version 1 and a number.
    if (version == doc.end() || !jsonNumberEquals(*version, 1) || number == doc.end()) {
      return nullptr;
    }
    for (const Server& candidate : pair) {
      // A number that names neither candidate is ignored, so the service can only choose between
      // the two it was asked about.
      if (jsonNumberEquals(*number, candidate.number)) {
        return &candidate;
      }
    }
  } catch (const ClientError&) {
  }
  // Decode errors are swallowed above, so every malformed answer ends here as no pick.
  return nullptr;
}

}  // namespace

QCoro::Task<Server> AutomaticServerSelection::choose(std::vector<Server> servers) const {
  std::vector<Server> pair = candidates(servers);
  if (pair.empty()) {
    throw stateError("no_server");
  }
  // A single candidate needs no question to the service.
  if (pair.size() == 1) {
    co_return pair.front();
  }
  https::Request request;
  request.url = questionUrl(pair[0].number, pair[1].number);
  request.timeouts = timeouts_;
  request.maxBodyBytes = kMaxAnswerBytes;
  request.trustAnchors = access_.trustAnchors;
  request.cancellation = access_.cancellation;
  request.clock = clock_;
  const https::Response response = co_await https::get(std::move(request));
  if (response.outcome == https::Outcome::ok) {
    // The returned pointer points into pair, which is still alive here, and the server is copied
    // out by co_return.
    if (const Server* pick = answered(response.body, pair)) {
      co_return *pick;
    }
  }
  // Any non-ok outcome or unusable answer falls back to the first candidate, which is random
  // because the list was shuffled.
  co_return pair.front();
}

}  // namespace kvr::client
