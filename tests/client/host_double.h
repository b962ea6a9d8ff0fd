// A double of the host on the real channel layer: it answers the client
// app's calls on "kelvora/vpn" from a scripted table, always on a later turn
// of the event loop, records every call, and can hold a call until the test
// answers it. Also: running a client coroutine to its end from a test.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtCore/qtestsupport_core.h>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/client_errors.h"
#include "client/client_native.h"
#include "platform/toolkit/method_channel.h"

namespace kvr::client::testing {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::LocalMessenger;
using toolkit::MethodCall;
using toolkit::MethodResult;

// One scripted answer.
struct Reply {
  enum class Kind { success, error, notImplemented, hold };
  Kind kind = Kind::success;
  EncodableValue value;
  std::string code;

  static Reply ok(EncodableValue value = {}) { return {Kind::success, std::move(value), {}}; }
  static Reply fail(std::string code) { return {Kind::error, {}, std::move(code)}; }
  static Reply unknown() { return {Kind::notImplemented, {}, {}}; }
  // Kept unanswered until HostDouble::release.
  static Reply held() { return {Kind::hold, {}, {}}; }
};

class HostDouble {
 public:
  explicit HostDouble(toolkit::BinaryMessenger& hostEnd) : channel(hostEnd, kVpnChannel) {
    channel.setMethodCallHandler([this](MethodCall call, MethodResult result) { handle(std::move(call), result); });
  }

  // The answers to method, in order; the last one repeats. A method without
  // a script is answered "not implemented".
  void script(const std::string& method, std::vector<Reply> replies) {
    scripts_[method] = std::deque<Reply>(replies.begin(), replies.end());
  }

  // Answers the oldest held call of method; false when none is held.
  bool release(const std::string& method, const Reply& reply) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->first == method) {
        const MethodResult result = it->second;
        held_.erase(it);
        answer(result, reply);
        return true;
      }
    }
    return false;
  }
  std::size_t heldCalls(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& [m, result] : held_) n += m == method ? 1 : 0;
    return n;
  }

  // Number of calls of method so far.
  int count(const std::string& method) const {
    int n = 0;
    for (const MethodCall& call : calls) n += call.method == method ? 1 : 0;
    return n;
  }
  // The methods called, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const MethodCall& call : calls) names.push_back(call.method);
    return names;
  }
  // The argument of the last call of method.
  EncodableValue lastArgument(const std::string& method) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->method == method) return it->arguments;
    }
    ADD_FAILURE() << "no call of " << method;
    return {};
  }

  // Answers every held call.
  void releaseAll(const Reply& reply) {
    while (!held_.empty()) release(held_.front().first, reply);
  }

  std::vector<MethodCall> calls;
  // When set, every call's method is appended here too.
  std::vector<std::string>* journal = nullptr;
  toolkit::MethodChannel channel;

 private:
  void handle(MethodCall call, const MethodResult& result) {
    calls.push_back(call);
    if (journal) journal->push_back(call.method);
    auto it = scripts_.find(call.method);
    if (it == scripts_.end() || it->second.empty()) {
      later(result, Reply::unknown());
      return;
    }
    const Reply reply = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    if (reply.kind == Reply::Kind::hold) {
      held_.emplace_back(call.method, result);
      return;
    }
    later(result, reply);
  }

  static void later(const MethodResult& result, const Reply& reply) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [result, reply] { answer(result, reply); }, Qt::QueuedConnection);
  }

  static void answer(const MethodResult& result, const Reply& reply) {
    switch (reply.kind) {
      case Reply::Kind::success:
        result.success(reply.value);
        break;
      case Reply::Kind::error:
        result.error(reply.code);
        break;
      case Reply::Kind::notImplemented:
      case Reply::Kind::hold:
        result.notImplemented();
        break;
    }
  }

  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<std::pair<std::string, MethodResult>> held_;
};

// The end of one coroutine: its value, or the code of what it threw.
template <class T>
struct Outcome {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  bool done = false;
  std::optional<Value> value;
  std::string error;  // ClientError or ChannelError code; "unexpected" for anything else
};

template <class T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
  // QCoro::waitFor never returns when the task throws: catch here.
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      out->value = true;
    } else {
      out->value = co_await task;
    }
  } catch (const ClientError& e) {
    out->error = e.code();
  } catch (const ChannelError& e) {
    out->error = e.code();
  } catch (...) {
    out->error = "unexpected";
  }
  out->done = true;
}

// Starts watching a task (which already runs); see finish().
template <class T>
std::shared_ptr<Outcome<T>> watch(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  capture(std::move(task), out);
  return out;
}

// Runs the event loop until done() holds (five seconds at most).
inline bool waitUntil(const std::function<bool()>& done) { return QTest::qWaitFor(done, 5000); }

// Runs the task to its end.
template <class T>
Outcome<T> finish(QCoro::Task<T> task) {
  auto out = watch(std::move(task));
  EXPECT_TRUE(waitUntil([&] { return out->done; })) << "the operation did not end";
  return *out;
}

}  // namespace kvr::client::testing
