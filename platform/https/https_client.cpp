#include "platform/https/https_client.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <algorithm>
#include <coroutine>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/https/response_reader.h"

namespace kvr::https {
namespace {

// Decrypted bytes the socket holds before they are read.
constexpr qint64 kReadBufferBytes = 64 * 1024;

bool isToken(const QByteArray& text) {
  return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool isHeaderValue(const QByteArray& text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The request's head: no connection reuse, no coding of the body.
std::optional<QByteArray> requestHead(const QUrl& url, const std::vector<std::pair<QByteArray, QByteArray>>& headers) {
  QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
  if (target.isEmpty()) target = "/";
  if (!target.startsWith('/')) return std::nullopt;
  QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
  if (QHostAddress(QString::fromLatin1(host)).protocol() == QAbstractSocket::IPv6Protocol) host = "[" + host + "]";
  if (url.port() != -1 && url.port() != 443) host += ":" + QByteArray::number(url.port());
  QByteArray head = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept-Encoding: identity\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) {
    if (!isToken(name) || !isHeaderValue(value)) return std::nullopt;
    head += name + ": " + value + "\r\n";
  }
  return head + "\r\n";
}

Outcome outcomeOf(ReadError error) {
  switch (error) {
    case ReadError::declaredTooLarge:
      return Outcome::declaredTooLarge;
    case ReadError::bodyTooLarge:
      return Outcome::bodyTooLarge;
    default:
      return Outcome::networkError;
  }
}

}  // namespace

// One exchange: its TLS connection, the reader of the answer, its timers. It
// records its result once and resumes the awaiting coroutine on a later turn
// of the event loop, or at once when it is cancelled; that coroutine releases
// it with deleteLater.
class Exchange : public QObject {
  Q_OBJECT

 public:
  explicit Exchange(Request request)
      : request_(std::move(request)), clock_(request_.clock ? request_.clock : &systemClock()) {}
  ~Exchange() override { stopTimers(); }

  void start() {
    if (request_.cancellation) {
      if (request_.cancellation->isCancelled()) {
        finish(Outcome::cancelled);
        return;
      }
      request_.cancellation->add(this);
    }
    totalTimer_ = arm(request_.timeouts.total, Outcome::timeout);
    connectTimer_ = arm(request_.timeouts.connect, Outcome::connectTimeout);

    if (!request_.url.isValid() || request_.url.scheme() != QLatin1String("https") || request_.url.host().isEmpty()) {
      finish(Outcome::networkError);
      return;
    }
    std::optional<QByteArray> head = requestHead(request_.url, request_.headers);
    if (!head) {
      finish(Outcome::networkError);
      return;
    }
    requestHead_ = std::move(*head);

    ReaderLimits limits;
    limits.bodyBytes = static_cast<std::uint64_t>(std::max<qint64>(request_.maxBodyBytes, 0));
    reader_.emplace(limits, [this](std::string_view piece) {
      response_.body.append(piece.data(), static_cast<qsizetype>(piece.size()));
    });

    socket_ = new QSslSocket(this);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!request_.trustAnchors.isEmpty()) {
      tls.setCaCertificates(request_.trustAnchors);
    }
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setAllowedNextProtocols({QByteArray(QSslConfiguration::NextProtocolHttp1_1)});
    socket_->setSslConfiguration(tls);
    socket_->setReadBufferSize(kReadBufferBytes);
    connect(socket_, &QSslSocket::encrypted, this, &Exchange::onEncrypted);
    connect(socket_, &QIODevice::readyRead, this, &Exchange::onReadyRead);
    connect(socket_, &QAbstractSocket::errorOccurred, this, &Exchange::onError);
    connect(socket_, &QAbstractSocket::disconnected, this, &Exchange::onClosed);
    // The host name is both the name sent for SNI and the one the
    // certificate must carry.
    socket_->connectToHostEncrypted(request_.url.host(QUrl::FullyEncoded),
                                    static_cast<quint16>(request_.url.port(443)));
  }

  bool isDone() const { return done_; }
  const Response& response() const { return response_; }
  // The coroutine to resume once the exchange is done.
  void setWaiter(std::coroutine_handle<> waiter) { waiter_ = waiter; }
  // True until the awaiting coroutine (if any) has been resumed.
  bool isRunning() const { return !done_ || waiter_; }

  // Ends the exchange now and resumes its coroutine inside this call, also
  // when the exchange had ended and the resumption was still to come.
  void cancel() {
    if (!done_) {
      finish(Outcome::cancelled);
    } else {
      resumeWaiter();
    }
  }

 private:
  // A one-shot timer on the clock that ends the exchange with outcome.
  TimerHandle arm(std::chrono::milliseconds delay, Outcome outcome) {
    QPointer<Exchange> self(this);
    return clock_->after(delay, [self, outcome] {
      if (self) {
        self->finish(outcome);
      }
    });
  }

  void stopTimers() {
    for (TimerHandle* timer : {&connectTimer_, &totalTimer_, &headTimer_, &idleTimer_}) {
      timer->cancel();
    }
  }

  void onEncrypted() {
    if (done_) {
      return;
    }
    connectTimer_.cancel();
    if (request_.timeouts.head) {
      headTimer_ = arm(*request_.timeouts.head, Outcome::timeout);
    }
    socket_->write(requestHead_);
  }

  // Restarts the wait for more body bytes.
  void rearmIdle() {
    if (request_.timeouts.idle) {
      idleTimer_.cancel();
      idleTimer_ = arm(*request_.timeouts.idle, Outcome::timeout);
    }
  }

  // Feeds what has arrived to the reader, a buffer at a time, and ends the
  // exchange as soon as the reader has ended.
  void onReadyRead() {
    char buffer[16 * 1024];
    while (!done_ && socket_->bytesAvailable() > 0) {
      const qint64 n = socket_->read(buffer, sizeof buffer);
      if (n <= 0) {
        return;
      }
      const ResponseReader::Phase phase = reader_->feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (headSeen_) {
        rearmIdle();
      }
      settle(phase);
    }
  }

  // The peer closed: what it sent before is read first.
  void onClosed() {
    if (done_ || !reader_) {
      return;
    }
    onReadyRead();
    if (!done_) {
      settle(reader_->end());
    }
  }

  void onError(QAbstractSocket::SocketError error) {
    if (done_) {
      return;
    }
    if (error == QAbstractSocket::RemoteHostClosedError) {
      onClosed();
    } else {
      finish(Outcome::networkError);
    }
  }

  void settle(ResponseReader::Phase phase) {
    if (phase != ResponseReader::Phase::head && !headSeen_) {
      headSeen_ = true;
      connectTimer_.cancel();
      headTimer_.cancel();
      rearmIdle();
    }
    response_.status = reader_->status();
    switch (phase) {
      case ResponseReader::Phase::head:
      case ResponseReader::Phase::body:
        break;
      case ResponseReader::Phase::done:
        finish(response_.status == 200 ? Outcome::ok : Outcome::unexpectedStatus);
        break;
      case ResponseReader::Phase::failed:
        finish(outcomeOf(reader_->error()));
        break;
    }
  }

  void finish(Outcome outcome) {
    if (done_) {
      return;
    }
    done_ = true;
    stopTimers();
    response_.outcome = outcome;
    if (outcome != Outcome::ok) {
      response_.body.clear();
    }
    if (socket_) {
      // Drop the connection at once; the socket's own signals no longer matter.
      socket_->disconnect(this);
      socket_->abort();
      socket_->deleteLater();
      socket_ = nullptr;
    }
    if (outcome == Outcome::cancelled) {
      resumeWaiter();
    } else {
      // Not inside the socket's or a timer's signal: on a later turn.
      QMetaObject::invokeMethod(this, [this] { resumeWaiter(); }, Qt::QueuedConnection);
    }
  }

  void resumeWaiter() {
    if (auto waiter = std::exchange(waiter_, nullptr)) waiter.resume();
  }

  Request request_;
  QByteArray requestHead_;
  QSslSocket* socket_ = nullptr;
  std::optional<ResponseReader> reader_;
  Clock* clock_;
  TimerHandle connectTimer_;
  TimerHandle totalTimer_;
  TimerHandle headTimer_;
  TimerHandle idleTimer_;
  Response response_;
  bool headSeen_ = false;
  bool done_ = false;
  std::coroutine_handle<> waiter_;
};

namespace {

// Suspends get() until its exchange is done.
struct ExchangeDone {
  Exchange* exchange;
  bool await_ready() const noexcept { return exchange->isDone(); }
  void await_suspend(std::coroutine_handle<> waiter) const noexcept { exchange->setWaiter(waiter); }
  void await_resume() const noexcept {}
};

}  // namespace

struct Cancellation::Running {
  std::vector<QPointer<QObject>> exchanges;
};

Cancellation::Cancellation() : running_(std::make_unique<Running>()) {}

Cancellation::~Cancellation() { cancel(); }

void Cancellation::cancel() {
  cancelled_ = true;
  // Finishing resumes awaiting code, which may start (and so add) more.
  while (!running_->exchanges.empty()) {
    std::vector<QPointer<QObject>> running;
    running.swap(running_->exchanges);
    for (const QPointer<QObject>& exchange : running) {
      if (exchange) static_cast<Exchange*>(exchange.data())->cancel();
    }
  }
}

void Cancellation::add(QObject* exchange) {
  // Forget exchanges that have ended, so that a long-lived cancellation stays small.
  auto& exchanges = running_->exchanges;
  std::erase_if(exchanges, [](const QPointer<QObject>& e) { return !e || !static_cast<Exchange*>(e.data())->isRunning(); });
  exchanges.emplace_back(exchange);
}

QCoro::Task<Response> get(Request request) {
  QPointer<Exchange> exchange = new Exchange(std::move(request));
  exchange->start();
  // A named awaiter: g++ 12 destroys aggregate temporaries of co_await twice.
  ExchangeDone done{exchange.data()};
  co_await done;
  Response response = exchange->response();
  // Resumed inside the exchange's call: release it and its connections later.
  exchange->deleteLater();
  co_return response;
}

}  // namespace kvr::https

#include "https_client.moc"
