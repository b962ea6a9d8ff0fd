// Messenger and method channels on the Qt event loop: later-turn delivery,
// one answer per call, "not implemented" for missing handlers and dropped
// results, and what happens when either end goes away.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <optional>
#include <vector>

#include "platform/toolkit/method_channel.h"
#include "tests/toolkit/qt_test_support.h"

namespace kvr::toolkit {
namespace {

using qt_test::spinOnce;
using qt_test::waitUntil;

// The constructor body links the two messengers after all three members exist. The client side has
// no handler for "c" until a test sets one.
class LinkedMessengers : public ::testing::Test {
 protected:
  LinkedMessengers() { LocalMessenger::link(host, client); }

  // Calls method on the client's "c" channel from the host and waits for the answer.
  MethodResponse ask(const std::string& method, const EncodableValue& arguments = {}) {
    return qt_test::askAndWait(hostChannel, method, arguments);
  }

  LocalMessenger host;
  LocalMessenger client;
  // Declared after `host`, so it is built on an existing messenger and destroyed before it, since
  // members are destroyed in reverse order.
  MethodChannel hostChannel{host, "c"};
};

TEST_F(LinkedMessengers, DeliversMessagesAndRepliesOnALaterTurn) {
  bool handled = false, replyInsideRespond = false;
  std::optional<Bytes> reply;
  client.setMessageHandler("raw", [&](const Bytes& message, BinaryResponder responder) {
    handled = true;
    EXPECT_EQ(message, (Bytes{1, 2}));
    responder.respond(Bytes{3});
    // Records whether the reply callback had already run while respond() was executing. The test
    // expects it had not, so replies arrive on a later event-loop turn.
    replyInsideRespond = reply.has_value();
  });
  host.send("raw", Bytes{1, 2}, [&](const Bytes& r) { reply = r; });
  // send() returns before the handler runs, so nothing is delivered synchronously.
  EXPECT_FALSE(handled);
  ASSERT_TRUE(waitUntil([&] { return reply.has_value(); }));
  EXPECT_TRUE(handled);
  EXPECT_FALSE(replyInsideRespond);
  EXPECT_EQ(*reply, Bytes{3});
}

TEST_F(LinkedMessengers, KeepsTheOrderOfMessages) {
  std::vector<int> seen;
  // The responder is ignored; only the first byte of each message is recorded.
  client.setMessageHandler("raw", [&](const Bytes& message, BinaryResponder) { seen.push_back(message[0]); });
  // Message i carries the single byte i, so checking seen[i] == i proves delivery follows send
  // order.
  for (std::uint8_t i = 0; i < 20; ++i) host.send("raw", Bytes{i});
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 20; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i], i);
}

// With no handler on "nobody", the raw reply is empty bytes. The same empty reply on channel "c"
// decodes to "not implemented".
TEST_F(LinkedMessengers, AnswersAnEmptyReplyWithoutAHandler) {
  std::optional<Bytes> reply;
  host.send("nobody", Bytes{1}, [&](const Bytes& r) { reply = r; });
  ASSERT_TRUE(waitUntil([&] { return reply.has_value(); }));
  EXPECT_TRUE(reply->empty());
  EXPECT_TRUE(ask("anything").isNotImplemented());
}

TEST_F(LinkedMessengers, AnswersEachCallOnceByWhatTheHandlerDid) {
  std::vector<MethodResult> kept;
  std::vector<bool> secondAnswers;
  MethodChannel clientChannel(client, "c");
  clientChannel.setMethodCallHandler([&](MethodCall call, MethodResult result) {
    if (call.method == "echo") {
      result.success(call.arguments);
    } else if (call.method == "fail") {
      result.error("bad_thing", "메시지", call.arguments);
    } else if (call.method == "failBare") {
      result.error("bad_thing");
    } else if (call.method == "twice") {
      result.success("first");
      secondAnswers.push_back(result.success("second"));
      secondAnswers.push_back(result.error("late"));
      secondAnswers.push_back(result.notImplemented());
    } else if (call.method == "keep") {
      kept.push_back(result);  // a copy: the handler's own goes out of scope unanswered
    } else if (call.method == "drop") {
      // dropped without an answer
    } else {
      result.notImplemented();
    }
  });

  // The payload nests a list holding an int, a double and a bool inside a map, so "echo" checks a
  // nested value in both directions.
  const EncodableValue payload = EncodableMap{{"state", "connected"}, {"list", EncodableList{1, 2.5, true}}};
  struct Case {
    const char* method;
    MethodResponse expected;
  };
  // "failBare" sets only the code, so the message comes back as nullopt and the details as null.
  // "twice" shows that only the first answer reaches the host. "drop" is answered "not
  // implemented" because its MethodResult goes away unanswered. "State" matches no branch and
  // takes the final else.
  const Case cases[] = {
      {"echo", MethodResponse::success(payload)},
      {"fail", MethodResponse::failure({"bad_thing", "메시지", payload})},
      {"failBare", MethodResponse::failure({"bad_thing", std::nullopt, {}})},
      {"twice", MethodResponse::success("first")},
      {"drop", MethodResponse::notImplemented()},
      {"State", MethodResponse::notImplemented()},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.method, payload), c.expected) << c.method;
  // Every answer after the first on the same result returns false, whatever its kind.
  EXPECT_EQ(secondAnswers, (std::vector<bool>{false, false, false}));

  std::optional<MethodResponse> later;
  // Uses invokeMethod with a callback instead of ask, so the test can check the call stays
  // unanswered while the copy is held.
  hostChannel.invokeMethod("keep", {}, [&](MethodResponse r) { later = std::move(r); });
  ASSERT_TRUE(waitUntil([&] { return kept.size() == 1; }));
  // One more loop turn gives any early answer a chance to arrive before the next check.
  spinOnce();
  EXPECT_FALSE(later.has_value());  // the kept copy holds the answer open
  // The copy still holds the open call, so its first answer is accepted and returns true.
  EXPECT_TRUE(kept[0].success(7));
  EXPECT_TRUE(kept[0].answered());
  ASSERT_TRUE(waitUntil([&] { return later.has_value(); }));
  EXPECT_EQ(*later, MethodResponse::success(7));
}

TEST_F(LinkedMessengers, AnswersNotImplementedToAMessageThatIsNoMethodCall) {
  MethodChannel clientChannel(client, "c");
  bool called = false;
  clientChannel.setMethodCallHandler([&](MethodCall, MethodResult result) {
    called = true;
    result.success();
  });
  std::optional<Bytes> reply;
  // These two bytes do not decode as a method call. The channel replies with empty bytes without
  // calling the handler.
  host.send("c", Bytes{0x03, 0x01}, [&](const Bytes& r) { reply = r; });
  ASSERT_TRUE(waitUntil([&] { return reply.has_value(); }));
  EXPECT_TRUE(reply->empty());
  EXPECT_FALSE(called);
}

TEST_F(LinkedMessengers, CarriesNoMessageOrReplyAboveTheSizeCap) {
  std::vector<std::size_t> received;
  client.setMessageHandler("raw", [&](const Bytes& message, BinaryResponder responder) {
    received.push_back(message.size());
    // A first byte of 1 asks for a reply at the cap, anything else for one byte more.
    responder.respond(Bytes(message[0] == 1 ? kMaxMessageSize : kMaxMessageSize + 1, 0x07));
  });
  // Fields are: the sent size, the first byte choosing the reply size, whether the handler should
  // see the message, and the reply size the sender gets, where 0 means an empty reply. A message
  // one byte over the cap never reaches the handler.
  struct Case {
    std::size_t size;
    std::uint8_t first;
    bool delivered;
    std::size_t replySize;
  } cases[] = {
      {kMaxMessageSize, 1, true, kMaxMessageSize},
      {kMaxMessageSize + 1, 1, false, 0},
      {1, 2, true, 0},  // the reply is above the cap
  };
  for (const Case& c : cases) {
    // Cleared for each case, so each case checks only its own delivery.
    received.clear();
    Bytes message(c.size, 0);
    // Every case sends at least one byte, so the first byte always exists.
    message[0] = c.first;
    std::optional<std::size_t> reply;
    host.send("raw", std::move(message), [&](const Bytes& r) { reply = r.size(); });
    ASSERT_TRUE(waitUntil([&] { return reply.has_value(); })) << c.size;
    EXPECT_EQ(received, c.delivered ? std::vector<std::size_t>{c.size} : std::vector<std::size_t>{}) << c.size;
    EXPECT_EQ(*reply, c.replySize) << c.size;
  }
}

TEST_F(LinkedMessengers, ReportsAnUndecodableReplyAsInvalid) {
  // A reply made only of the success byte with no value after it is refused as Truncated, matching
  // "success without a value" in the envelope tests.
  client.setMessageHandler("c", [](const Bytes&, BinaryResponder responder) { responder.respond(Bytes{0x00}); });
  const MethodResponse r = ask("x");
  EXPECT_TRUE(r.isInvalid());
  EXPECT_EQ(r.decodeError(), DecodeError::Truncated);
}

TEST_F(LinkedMessengers, CallWithoutReplyHandlerStillReachesTheHandler) {
  MethodChannel clientChannel(client, "c");
  std::optional<MethodCall> received;
  bool answered = false;
  clientChannel.setMethodCallHandler([&](MethodCall call, MethodResult result) {
    received = call;
    // `answered` is true because success() still accepts the answer even though the caller set no
    // reply callback.
    answered = result.success();
  });
  hostChannel.invokeMethod("trayAction", "connect");
  ASSERT_TRUE(waitUntil([&] { return received.has_value(); }));
  EXPECT_EQ(*received, (MethodCall{"trayAction", "connect"}));
  EXPECT_TRUE(answered);
}

TEST_F(LinkedMessengers, DestroyedChannelTakesItsHandlerAlong) {
  {
    MethodChannel clientChannel(client, "c");
    clientChannel.setMethodCallHandler([](MethodCall, MethodResult result) { result.success(1); });
    EXPECT_EQ(ask("x"), MethodResponse::success(1));
  }
  // Once the inner scope has destroyed the client channel, the messenger has no handler for "c".
  // The empty reply then decodes as "not implemented".
  EXPECT_TRUE(ask("x").isNotImplemented());
}

TEST_F(LinkedMessengers, HandlerRunsAfterItsChannelWasReplacedMidFlight) {
  MethodChannel clientChannel(client, "c");
  clientChannel.setMethodCallHandler([&](MethodCall, MethodResult result) {
    // Clearing the handler from inside itself does not stop the running call from answering. Only
    // the next call finds no handler.
    clientChannel.setMethodCallHandler({});  // removing itself while running
    result.success("once");
  });
  EXPECT_EQ(ask("x"), MethodResponse::success("once"));
  EXPECT_TRUE(ask("x").isNotImplemented());
}

QCoro::Task<> twoCalls(const MethodChannel* channel, std::vector<MethodResponse>* out) {
  // The second call starts only after the first answer has resumed the coroutine, so `out` fills
  // in call order.
  out->push_back(co_await channel->call("echo", 1));
  out->push_back(co_await channel->call("missing"));
}

TEST_F(LinkedMessengers, CallResumesACoroutineWithTheAnswer) {
  MethodChannel clientChannel(client, "c");
  clientChannel.setMethodCallHandler([](MethodCall call, MethodResult result) {
    if (call.method == "echo") result.success(call.arguments);
    // every other call is dropped and so answered "not implemented"
  });
  std::vector<MethodResponse> answers;
  twoCalls(&hostChannel, &answers);  // runs on by itself; nothing awaits it
  // The coroutine has suspended at its first co_await. Answers come on later turns, so none are
  // recorded yet.
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(waitUntil([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers[0], MethodResponse::success(1));
  EXPECT_TRUE(answers[1].isNotImplemented());
}

QCoro::Task<> oneCall(const MethodChannel* channel, std::string method, std::vector<MethodResponse>* out) {
  out->push_back(co_await channel->call(std::move(method)));
}

// An app that goes ends the calls it still waits for: each awaiting
// coroutine resumes inside endAwaitedReplies with "not implemented", and
// answers that come later find nobody.
TEST_F(LinkedMessengers, EndingAwaitedRepliesResumesTheWaitingCallsAtOnce) {
  std::vector<MethodResult> held;
  MethodChannel clientChannel(client, "c");
  // Every MethodResult is kept unanswered, so both calls stay open until the test acts.
  clientChannel.setMethodCallHandler([&](MethodCall, MethodResult result) { held.push_back(result); });
  std::vector<MethodResponse> answers;
  oneCall(&hostChannel, "first", &answers);
  oneCall(&hostChannel, "second", &answers);
  ASSERT_TRUE(waitUntil([&] { return held.size() == 2; }));
  EXPECT_TRUE(answers.empty());
  host.endAwaitedReplies();
  // endAwaitedReplies resumed both coroutines before returning, so both answers are present
  // without any loop turn.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].isNotImplemented());
  EXPECT_TRUE(answers[1].isNotImplemented());
  // The held results still accept an answer. The two spins below give those late replies time to
  // arrive, and the count staying at 2 shows they reached no one.
  for (const MethodResult& r : held) EXPECT_TRUE(r.success(1));
  spinOnce();
  spinOnce();
  EXPECT_EQ(answers.size(), 2u);

  // Calls made afterwards wait and are answered as usual.
  oneCall(&hostChannel, "third", &answers);
  ASSERT_TRUE(waitUntil([&] { return held.size() == 3; }));
  held.back().success(3);
  ASSERT_TRUE(waitUntil([&] { return answers.size() == 3; }));
  EXPECT_EQ(answers[2], MethodResponse::success(3));
}

TEST(MessengerLifetime, CallsToAnEndThatIsGoneAreAnsweredNotImplemented) {
  LocalMessenger host;
  auto client = std::make_unique<LocalMessenger>();
  LocalMessenger::link(host, *client);
  client->setMessageHandler("c", [](const Bytes&, BinaryResponder responder) { responder.respond(Bytes{9}); });
  MethodChannel channel(host, "c");

  std::vector<MethodResponse> answers;
  auto record = [&](MethodResponse r) { answers.push_back(std::move(r)); };
  channel.invokeMethod("queued before the end went", {}, record);
  // Destroying the client after the first call was queued makes both calls, the one before and the
  // one after, get the same "not implemented" answer.
  client.reset();
  channel.invokeMethod("sent after", {}, record);
  // Neither answer is given inside invokeMethod, not even for the call made after the client was
  // gone.
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(waitUntil([&] { return answers.size() == 2; }));
  EXPECT_TRUE(answers[0].isNotImplemented());
  EXPECT_TRUE(answers[1].isNotImplemented());
}

TEST(MessengerLifetime, AnswerToASenderThatIsGoneIsDropped) {
  auto host = std::make_unique<LocalMessenger>();
  LocalMessenger client;
  LocalMessenger::link(*host, client);
  std::vector<BinaryResponder> kept;
  client.setMessageHandler("c", [&](const Bytes&, BinaryResponder responder) { kept.push_back(responder); });
  bool replied = false;
  host->send("c", Bytes{1}, [&](const Bytes&) { replied = true; });
  ASSERT_TRUE(waitUntil([&] { return kept.size() == 1; }));
  host.reset();
  // respond() still returns true after the sender is destroyed, but the sender's reply callback
  // never runs.
  EXPECT_TRUE(kept[0].respond(Bytes{2}));
  spinOnce();
  EXPECT_FALSE(replied);
}

TEST(MessengerLifetime, ChannelOnAMessengerThatIsGoneAnswersNotImplementedLater) {
  auto messenger = std::make_unique<LocalMessenger>();
  MethodChannel channel(*messenger, "c");
  channel.setMethodCallHandler([](MethodCall, MethodResult) {});
  messenger.reset();
  std::optional<MethodResponse> answer;
  channel.invokeMethod("x", {}, [&](MethodResponse r) { answer = std::move(r); });
  // Even with its messenger gone, the channel answers on a later turn, not inside invokeMethod.
  EXPECT_FALSE(answer.has_value());
  ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
  EXPECT_TRUE(answer->isNotImplemented());
}

}  // namespace
}  // namespace kvr::toolkit
