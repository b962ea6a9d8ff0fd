#include "platform/https/https_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QMetaObject>
#include <QSslConfiguration>
#include <algorithm>
#include <coroutine>
#include <utility>

namespace kvr::https {
namespace {

constexpr qint64 kReadBufferBytes = 64 * 1024;

}  // namespace

// One exchange: the manager, its reply, its timers. It records its result
// once and resumes the awaiting coroutine on a later turn of the event loop,
// or at once when it is cancelled; that coroutine releases it with
// deleteLater.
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
    manager_ = new QNetworkAccessManager(this);
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager_->setStrictTransportSecurityEnabled(false);

    totalTimer_ = arm(request_.timeouts.total, Outcome::timeout);
    connectTimer_ = arm(request_.timeouts.connect, Outcome::connectTimeout);

    if (!request_.url.isValid() || request_.url.scheme() != QLatin1String("https")) {
      finish(Outcome::networkError);
      return;
    }
    QNetworkRequest req(request_.url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // The body comes as sent: nothing is decompressed, so a small compressed
    // answer cannot grow past the limits inside the network stack.
    req.setRawHeader("Accept-Encoding", "identity");
    for (const auto& [name, value] : request_.headers) {
      req.setRawHeader(name, value);
    }
    if (!request_.trustAnchors.isEmpty()) {
      QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
      tls.setCaCertificates(request_.trustAnchors);
      req.setSslConfiguration(tls);
    }
    reply_ = manager_->get(req);
    reply_->setReadBufferSize(std::min(kReadBufferBytes, request_.maxBodyBytes + 1));
    connect(reply_, &QNetworkReply::encrypted, this, &Exchange::onEncrypted);
    connect(reply_, &QNetworkReply::metaDataChanged, this, &Exchange::onMetaData);
    connect(reply_, &QNetworkReply::readyRead, this, &Exchange::onReadyRead);
    connect(reply_, &QNetworkReply::finished, this, &Exchange::onFinished);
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
    if (request_.timeouts.head && !headSeen_) {
      headTimer_ = arm(*request_.timeouts.head, Outcome::timeout);
    }
  }

  // Restarts the wait for more body bytes.
  void rearmIdle() {
    if (request_.timeouts.idle) {
      idleTimer_.cancel();
      idleTimer_ = arm(*request_.timeouts.idle, Outcome::timeout);
    }
  }

  void onMetaData() {
    if (done_) {
      return;
    }
    connectTimer_.cancel();
    headTimer_.cancel();
    if (!headSeen_) {
      headSeen_ = true;
      rearmIdle();
    }
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
      return;
    }
    response_.status = status.toInt();
    if (response_.status != 200) {
      finish(Outcome::unexpectedStatus);
      return;
    }
    // An encoding that was not asked for is refused before its body.
    if (reply_->hasRawHeader("Content-Encoding") &&
        reply_->rawHeader("Content-Encoding").trimmed().toLower() != "identity") {
      finish(Outcome::networkError);
      return;
    }
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > request_.maxBodyBytes) {
      finish(Outcome::declaredTooLarge);
    }
  }

  // Takes what has arrived; ends the transfer as soon as the collected bytes
  // would pass the limit.
  bool drain() {
    while (reply_->bytesAvailable() > 0) {
      const qint64 room = request_.maxBodyBytes - response_.body.size();
      if (reply_->bytesAvailable() > room) {
        finish(Outcome::bodyTooLarge);
        return false;
      }
      response_.body += reply_->read(reply_->bytesAvailable());
      rearmIdle();
    }
    return true;
  }

  void onReadyRead() {
    if (!done_) {
      drain();
    }
  }

  void onFinished() {
    if (done_ || !drain()) {
      return;
    }
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    response_.status = status.isValid() ? status.toInt() : 0;
    if (reply_->error() != QNetworkReply::NoError && response_.status == 0) {
      finish(Outcome::networkError);
    } else if (response_.status != 200) {
      finish(Outcome::unexpectedStatus);
    } else if (reply_->error() != QNetworkReply::NoError) {
      finish(Outcome::networkError);
    } else {
      finish(Outcome::ok);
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
    if (reply_) {
      // Drop the connection at once; the reply's own signals no longer matter.
      reply_->disconnect(this);
      if (reply_->isRunning()) {
        reply_->abort();
      }
      reply_->deleteLater();
      reply_ = nullptr;
    }
    if (outcome == Outcome::cancelled) {
      resumeWaiter();
    } else {
      // Not inside the reply's or a timer's signal: on a later turn.
      QMetaObject::invokeMethod(this, [this] { resumeWaiter(); }, Qt::QueuedConnection);
    }
  }

  void resumeWaiter() {
    if (auto waiter = std::exchange(waiter_, nullptr)) waiter.resume();
  }

  Request request_;
  QNetworkAccessManager* manager_ = nullptr;
  QNetworkReply* reply_ = nullptr;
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
