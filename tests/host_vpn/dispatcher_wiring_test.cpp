// The program's dispatcher as makeAppleClientVpn wires it: outside an
// application bundle the pass options are absent and refused before any
// engine is asked; other names reach the system engine.
#include <gtest/gtest.h>

#include <QApplication>

#include "host/dispatcher_api.h"
#include "tests/host_vpn/engine_support.h"

namespace kvr::host {
namespace {

using testing::Answer;
using testing::recorder;

// Drives the dispatcher that makeAppleClientVpn builds from a null argument, with call sending one
// method to handle and pumping the Qt event loop until the recorder fills the shared Answer. The
// single case checks the capabilities map and the codes or outcome field that connect, ping and an
// unimplemented method return. main creates the QApplication before RUN_ALL_TESTS, so the event
// loop these waits rely on exists.
std::shared_ptr<Answer> call(VpnDispatcher& dispatcher, std::string method, toolkit::EncodableValue arguments = {}) {
  auto answer = std::make_shared<Answer>();
  auto task = dispatcher.handle({std::move(method), std::move(arguments)}, recorder(answer));
  // The wait is bounded at 100 rounds of up to 10 ms each, so an answer that never comes leaves
  // the Answer empty instead of hanging the test.
  for (int i = 0; i < 100 && !answer->answered(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return answer;
}

TEST(DispatcherWiring, OutsideABundleThePassOptionsAreAbsent) {
  auto dispatcher = makeAppleClientVpn(nullptr);
  ASSERT_TRUE(dispatcher);
  auto capabilities = call(*dispatcher, "capabilities");
  EXPECT_EQ(capabilities->value(),
            toolkit::EncodableValue(toolkit::EncodableMap{{"ikev2", true},
                                                          {"chinaBypass", false},
                                                          {"applicationBypass", false},
                                                          {"reason", "패스 확장이 설치되지 않았습니다."}}));
  EXPECT_EQ(call(*dispatcher, "connect", testing::connectMap(true))->code(), "pass_engine_unavailable");
  // An empty map fails validation with invalid_configuration, while the well-formed China map
  // above gets as far as the missing pass engine.
  EXPECT_EQ(call(*dispatcher, "connect", toolkit::EncodableMap{})->code(), "invalid_configuration");
  EXPECT_EQ(call(*dispatcher, "ping")->field("outcome"), "unavailable");
  EXPECT_EQ(call(*dispatcher, "installWindowsUpdate")->code(), "not_implemented");
}

}  // namespace
}  // namespace kvr::host

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
