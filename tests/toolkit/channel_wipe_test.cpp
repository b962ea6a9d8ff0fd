// A call that carries a secret leaves no copy of it in freed memory: the
// client's argument copy, the encoded message in the messenger and the
// decoded call the handler wipes. The freed-block watch (tests/support/wipe)
// looks into every block given back while the test watches.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "platform/toolkit/method_channel.h"
#include "tests/support/wipe/freed_watch.h"
#include "tests/toolkit/qt_test_support.h"

namespace {

constexpr std::string_view kSecret = kvr::testing::kWatchedSecret;
using kvr::testing::freedWhile;

}  // namespace

namespace kvr::toolkit {
namespace {

QCoro::Task<void> callConnect(std::shared_ptr<MethodChannel> channel, bool* answered) {
  // Built by moves only, as the client's connect request is.
  EncodableMap request;
  request.insert("server", "1.vpn.example");
  request.insert("username", "alice");
  request.insert("password", std::string(kSecret));
  QCoro::Task<MethodResponse> call = channel->call("connect", EncodableValue(std::move(request)));
  co_await call;
  *answered = true;
}

TEST(ChannelWipe, ACallCarryingASecretLeavesNoCopyInFreedMemory) {
  LocalMessenger host;
  LocalMessenger client;
  LocalMessenger::link(host, client);
  MethodChannel hostChannel(host, "kelvora/vpn");
  hostChannel.setMethodCallHandler([](MethodCall call, MethodResult result) {
    // As the host does with the decoded connect map.
    wipeTexts(call.arguments);
    result.success();
  });
  auto clientChannel = std::make_shared<MethodChannel>(client, "kelvora/vpn");

  bool answered = false;
  EXPECT_EQ(freedWhile([&] {
              auto task = callConnect(clientChannel, &answered);
              ASSERT_TRUE(qt_test::waitUntil([&] { return answered; }));
            }),
            0);
}

QCoro::Task<void> readSecret(std::shared_ptr<MethodChannel> channel, bool* answered) {
  QCoro::Task<MethodResponse> call = channel->call("read", EncodableValue("settings"));
  MethodResponse response = co_await call;
  const std::string* text = response.value().ifString();
  EXPECT_TRUE(text && *text == kSecret);
  // As the secure store's client does with the answer it has taken over.
  wipeTexts(const_cast<EncodableValue&>(response.value()));
  *answered = true;
}

TEST(ChannelWipe, AReplyCarryingASecretLeavesNoCopyInFreedMemory) {
  LocalMessenger host;
  LocalMessenger client;
  LocalMessenger::link(host, client);
  MethodChannel hostChannel(host, "kelvora/secure-store");
  hostChannel.setMethodCallHandler([](MethodCall, MethodResult result) {
    EncodableValue secret(std::string{kSecret});
    result.success(secret);
    wipeTexts(secret);
  });
  auto clientChannel = std::make_shared<MethodChannel>(client, "kelvora/secure-store");
  bool answered = false;
  EXPECT_EQ(freedWhile([&] {
              auto task = readSecret(clientChannel, &answered);
              ASSERT_TRUE(qt_test::waitUntil([&] { return answered; }));
            }),
            0);
}

TEST(ChannelWipe, AnOversizedMessageIsWipedBeforeItIsDropped) {
  LocalMessenger host;
  LocalMessenger client;
  LocalMessenger::link(host, client);
  Bytes message(kMaxMessageSize + 1, 'x');
  std::memcpy(message.data(), kSecret.data(), kSecret.size());
  std::optional<Bytes> reply;
  EXPECT_EQ(freedWhile([&] {
              host.send("raw", std::move(message), [&](const Bytes& r) { reply = r; });
              ASSERT_TRUE(qt_test::waitUntil([&] { return reply.has_value(); }));
            }),
            0);
}

}  // namespace
}  // namespace kvr::toolkit
